"""verify: installed images re-read and compared with their checksum files, in the manner of
"sha256sum -c"; no network access and nothing changed on disk."""

import fcntl
import json
import os
import re

import pytest

from cli_state_helpers import digest, install, tree
from conftest import run
from fetch_helpers import messages

GOOD = b"good image bytes"


def verify(state, *args):
    # Any network access would go to a closed port and show in the messages.
    return run(["--index-url", "http://127.0.0.1:9/i.json", "verify", *args], state=state)


@pytest.mark.parametrize("checksum, why", [
    ((digest(b"other bytes") + "  base.qcow2\n").encode(), "does not match its checksum"),
    (b"", "holds no SHA-256 digest"),
    ((digest(GOOD)[:63] + "g").encode(), "holds no SHA-256 digest"),
    (None, "cannot read "),
])
def test_each_image_is_ok_or_failed_with_the_reason(state, checksum, why):
    run(["migrate"], state=state)
    install(state, "alpha", GOOD)
    bad = install(state, "beta", GOOD, checksum=checksum if checksum is not None else b"x")
    if checksum is None:
        (bad / "base.qcow2.sha256").unlink()
    # Upper case, as hashing tools of several platforms print it, is the same digest.
    install(state, "gamma", GOOD, checksum=(digest(GOOD).upper() + "\r\n").encode())
    (state / "images" / "partial").mkdir()
    (state / "images" / "partial" / "base.qcow2.part").write_bytes(b"half")
    before = tree(state)

    r = verify(state)
    assert r.returncode == 5, r.stderr
    assert r.stdout == b"alpha: OK\nbeta: FAILED\ngamma: OK\n"
    # The progress is a message per tenth too; the one other message is the reason.
    found = [m for m in messages(r.stderr) if not re.fullmatch(r"\w+: Verifying \d+%", m)]
    assert len(found) == 1 and found[0].startswith("beta: ") and why in found[0], found
    assert tree(state) == before

    r = verify(state, "alpha")
    assert (r.returncode, r.stdout) == (0, b"alpha: OK\n")


def test_damaged_bytes_are_found(state):
    d = install(state, "alpha", GOOD)
    (d / "base.qcow2").write_bytes(b"GOOD image bytes")
    r = verify(state)
    assert (r.returncode, r.stdout) == (5, b"alpha: FAILED\n")


@pytest.mark.parametrize("args, code, message", [
    ([], 0, None),
    (["missing"], 3, "no such image: missing"),
    (["partial"], 3, "no such image: partial"),
    (["a", "b"], 2, "verify: expected at most one image id"),
    (["--all"], 2, "verify: unknown option --all"),
])
def test_exit_codes_without_images(state, args, code, message):
    (state / "images" / "partial").mkdir(parents=True)
    (state / "images" / "partial" / "base.qcow2.part").write_bytes(b"half")
    r = verify(state, *args)
    assert (r.returncode, r.stdout) == (code, b"")
    assert messages(r.stderr) == ([message] if message else [])


def test_progress_goes_to_standard_error(state):
    install(state, "alpha", bytes(3 * 1024 * 1024))
    r = verify(state)
    assert (r.returncode, r.stdout) == (0, b"alpha: OK\n")
    lines = r.stderr.decode().splitlines()
    # Not a terminal: one message per tenth, with the program prefix and the image id.
    assert lines and all(re.fullmatch(r"wrenhollow-emulator: alpha: Verifying \d+%", line)
                         for line in lines), lines


def test_json_output_names_each_result(state):
    run(["migrate"], state=state)
    install(state, "alpha", GOOD)
    bad = install(state, "beta", GOOD)
    (bad / "base.qcow2").write_bytes(b"BAD image bytes!")
    install(state, "gamma", GOOD)
    fd = os.open(state / "images" / "gamma", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        r = verify(state, "--json")
    finally:
        os.close(fd)
    assert r.returncode == 5, r.stderr
    rows = json.loads(r.stdout)
    assert [(row["id"], row["result"]) for row in rows] == [
        ("alpha", "ok"), ("beta", "failed"), ("gamma", "busy")]
    assert [list(row) for row in rows] == [["id", "reason", "result"]] * 3
    assert rows[0]["reason"] == "" and "does not match its checksum" in rows[1]["reason"]
    assert rows[2]["reason"] == "another launcher is working on it"
    # Laid out as list --json is.
    assert r.stdout.startswith(b'[\n  {\n    "id": "alpha",\n    "reason": "",\n')

    r = verify(state, "missing", "--json")
    assert r.returncode == 3
    assert json.loads(r.stdout) == [{"id": "missing", "reason": "not installed",
                                     "result": "missing"}]
    r = verify(state, "alpha", "--json")
    assert (r.returncode, json.loads(r.stdout)) == (0, [{"id": "alpha", "reason": "",
                                                         "result": "ok"}])


def test_a_busy_image_is_judged_later(state):
    install(state, "alpha", GOOD)
    fd = os.open(state / "images" / "alpha", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        r = verify(state)
    finally:
        os.close(fd)
    assert (r.returncode, r.stdout, messages(r.stderr)) == (3, b"alpha: busy\n", [])
