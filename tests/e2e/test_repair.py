"""repair: the installed version's bytes downloaded again and installed over damaged ones, with
the saved state and "meta.json" left as they were; refused when the server publishes other bytes
now, and for images it cannot repair."""

import fcntl
import os

import pytest

from conftest import run
from fetch_helpers import image_bytes, image_dir, install, messages, sha256

SAVED = {"disk.qcow2": b"overlay made on these bytes", "uboot-env.img": b"bootcmd=run x\n"}


def launcher_run(state, index, *args):
    return run(["--index-url", index, *args], state=state, timeout=60)


def tamper(state, image_id):
    path = image_dir(state, image_id) / "base.qcow2"
    data = bytearray(path.read_bytes())
    data[100] ^= 0xFF
    path.write_bytes(bytes(data))


def add_saved_state(state, image_id):
    for name, data in SAVED.items():
        (image_dir(state, image_id) / name).write_bytes(data)


def assert_saved_state_intact(state, image_id):
    for name, data in SAVED.items():
        assert (image_dir(state, image_id) / name).read_bytes() == data, name


def test_a_tampered_image_is_repaired_with_its_saved_state(launcher, state, site):
    data = image_bytes(300000, 1)
    site.publish("alpha", data)
    index = site.write_index([site.entry("alpha", "alpha", data)])
    assert launcher_run(state, index, "fetch", "alpha").returncode == 0
    add_saved_state(state, "alpha")
    meta = (image_dir(state, "alpha") / "meta.json").read_bytes()
    tamper(state, "alpha")
    r = launcher_run(state, index, "verify", "alpha")
    assert (r.returncode, r.stdout) == (5, b"alpha: FAILED\n")
    assert '"repair alpha"' in messages(r.stderr)[-1]

    site.clear()
    r = launcher_run(state, index, "repair", "alpha")
    assert (r.returncode, r.stdout) == (0, b"alpha: repaired\n"), r.stderr
    assert site.image_gets("alpha"), site.paths()
    assert (image_dir(state, "alpha") / "base.qcow2").read_bytes() == data
    assert_saved_state_intact(state, "alpha")
    assert (image_dir(state, "alpha") / "meta.json").read_bytes() == meta
    assert (image_dir(state, "alpha") / "base.qcow2.sha256").read_text() == (
        sha256(data) + "  base.qcow2\n")
    assert not (image_dir(state, "alpha") / "base.qcow2.part").exists()
    r = launcher_run(state, index, "verify", "alpha")
    assert (r.returncode, r.stdout) == (0, b"alpha: OK\n")


def test_the_cached_index_serves_when_the_server_is_away(launcher, state, site, tmp_path):
    data = image_bytes(5000, 2)
    site.publish("alpha", data)
    index = site.write_index([site.entry("alpha", "alpha", data)])
    assert launcher_run(state, index, "fetch", "alpha").returncode == 0
    add_saved_state(state, "alpha")
    tamper(state, "alpha")
    # The index document is gone, the image is still served.
    os.unlink(site.root / "index.json")
    r = launcher_run(state, index, "repair", "alpha")
    assert (r.returncode, r.stdout) == (0, b"alpha: repaired\n"), r.stderr
    assert messages(r.stderr)[0].startswith("cannot fetch the image index: ")
    assert_saved_state_intact(state, "alpha")


def test_custom_is_repaired_from_its_recorded_url(launcher, state, site):
    data = image_bytes(20000, 3)
    site.publish("mine.qcow2", data)
    url = site.url("/mine.qcow2")
    # No index at all: the URL "meta.json" recorded is the only source.
    index = site.url("/no-index.json")
    assert launcher_run(state, index, "fetch", "--url", url).returncode == 0
    add_saved_state(state, "custom")
    tamper(state, "custom")
    site.clear()
    r = launcher_run(state, index, "repair", "custom")
    assert (r.returncode, r.stdout) == (0, b"custom: repaired\n"), r.stderr
    assert "/no-index.json" not in site.paths()
    assert (image_dir(state, "custom") / "base.qcow2").read_bytes() == data
    assert_saved_state_intact(state, "custom")


def install_damaged(state, site, image_id, data):
    """Publishes and installs `data` as `image_id`, with saved state, then damages its bytes;
    returns the index URL."""
    site.publish(image_id, data)
    index = site.write_index([site.entry(image_id, image_id, data)])
    assert launcher_run(state, index, "fetch", image_id).returncode == 0
    add_saved_state(state, image_id)
    tamper(state, image_id)
    return index


def test_other_published_bytes_are_an_update_not_a_repair(launcher, state, site):
    old = image_bytes(5000, 4)
    index = install_damaged(state, site, "alpha", old)
    damaged = (image_dir(state, "alpha") / "base.qcow2").read_bytes()
    new = image_bytes(5000, 5)
    site.publish("alpha", new)
    index = site.write_index([site.entry("alpha", "alpha", new)])
    site.clear()
    r = launcher_run(state, index, "repair", "alpha")
    assert (r.returncode, r.stdout) == (3, b"")
    assert '"fetch --update alpha"' in messages(r.stderr)[-1]
    assert (image_dir(state, "alpha") / "base.qcow2").read_bytes() == damaged
    assert_saved_state_intact(state, "alpha")
    assert not site.image_gets("alpha")


def test_bytes_that_do_not_match_are_not_installed(launcher, state, site):
    good = image_bytes(5000, 6)
    site.publish("alpha", good)
    index = site.write_index([site.entry("alpha", "alpha", good)])
    assert launcher_run(state, index, "fetch", "alpha").returncode == 0
    tamper(state, "alpha")
    damaged = (image_dir(state, "alpha") / "base.qcow2").read_bytes()
    # The server now sends other bytes under the same published digest.
    with open(site.root / "alpha", "wb") as f:
        f.write(image_bytes(5000, 7))
    r = launcher_run(state, index, "repair", "alpha")
    assert (r.returncode, r.stdout) == (5, b"")
    assert messages(r.stderr)[-1].startswith("checksum mismatch for the downloaded image")
    assert (image_dir(state, "alpha") / "base.qcow2").read_bytes() == damaged


@pytest.mark.parametrize("case", ["not installed", "custom without url", "partial only",
                                  "unpublished", "no checksum file"])
def test_what_cannot_be_repaired(launcher, state, site, case):
    index = site.write_index([])
    run(["migrate"], state=state)
    image_id, code, message = {
        "not installed": ("ghost", 3, "no such image: ghost"),
        "custom without url": ("custom", 3, "cannot repair custom: no URL was recorded for it"),
        "partial only": ("half", 3, "no such image: half"),
        "unpublished": ("gone", 3, "cannot repair gone: the index does not publish it"),
        "no checksum file": ("bare", 1, None),
    }[case]
    if case == "custom without url":
        install(state, "custom", b"C", meta={"label": "Custom image"}, saved=["disk.qcow2"])
    elif case == "partial only":
        (state / "images" / "half").mkdir()
        (state / "images" / "half" / "base.qcow2.part").write_bytes(b"12")
    elif case == "unpublished":
        install(state, "gone", b"G")
    elif case == "no checksum file":
        install(state, "bare", b"B")
        (image_dir(state, "bare") / "base.qcow2.sha256").unlink()
    r = launcher_run(state, index, "repair", image_id)
    assert (r.returncode, r.stdout) == (code, b"")
    if message is not None:
        assert messages(r.stderr) == [message]
    else:
        assert '"fetch bare"' in messages(r.stderr)[-1]


def test_an_image_under_another_launchers_lock_is_refused(launcher, state, site):
    data = image_bytes(5000, 8)
    site.publish("alpha", data)
    index = site.write_index([site.entry("alpha", "alpha", data)])
    assert launcher_run(state, index, "fetch", "alpha").returncode == 0
    tamper(state, "alpha")
    fd = os.open(image_dir(state, "alpha"), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        site.clear()
        r = launcher_run(state, index, "repair", "alpha")
    finally:
        os.close(fd)
    assert (r.returncode, r.stdout) == (1, b"")
    assert messages(r.stderr) == ["cannot repair alpha: another launcher is working on it"]
    assert site.requests() == []


@pytest.mark.parametrize("args, message", [
    ([], "repair: expected one image id"),
    (["a", "b"], "repair: expected one image id"),
    (["--all"], "repair: unknown option --all"),
])
def test_usage_errors(launcher, state, args, message):
    r = run(["--index-url", "http://127.0.0.1:9/i.json", "repair", *args], state=state)
    assert (r.returncode, r.stdout, messages(r.stderr)) == (2, b"", [message])


def test_a_commit_record_that_does_not_parse_is_repaired(launcher, state, site):
    data = image_bytes(300000, 9)
    index = install_damaged(state, site, "big", data)
    (image_dir(state, "big") / "base.qcow2.sha256").write_text("garbage\n")
    r = launcher_run(state, index, "verify", "big")
    assert (r.returncode, r.stdout) == (5, b"big: FAILED\n")
    site.clear()
    r = launcher_run(state, index, "repair", "big")
    assert (r.returncode, r.stdout) == (0, b"big: repaired\n"), r.stderr
    assert site.image_gets("big"), site.paths()
    assert (image_dir(state, "big") / "base.qcow2").read_bytes() == data
    assert (image_dir(state, "big") / "base.qcow2.sha256").read_text() == (
        sha256(data) + "  base.qcow2\n")
    # Nothing says which bytes the saved state was made on: it goes, and the user is told.
    assert "system image changed; saved state was reset" in messages(r.stderr)
    assert not (image_dir(state, "big") / "disk.qcow2").exists()
    r = launcher_run(state, index, "verify", "big")
    assert (r.returncode, r.stdout) == (0, b"big: OK\n")
