"""Each notice names what happened, when it happens: a mirror passed by is told before the
origin's bytes come, only a real update says "by delta", a resumed download says it resumes and
a repair that it repairs, a mirror rule that could never be used is refused when it is read, a
URL image already held under another URL is recorded under the new one, and a launcher stopped
while it waited claims no bytes of the other one's."""

import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import time

import pytest

from conftest import base_env, run
from fetch_helpers import (fetch_argv, image_bytes, image_dir, installed_bytes, messages, sha256,
                           start_fetch)
from test_delta_update import changed_image, publish, write_index, IMAGE_SIZE

LABEL = "Alpha image"


def delta_entry(site, data):
    return {"id": "alpha", "label": LABEL, "url": site.url("/alpha.qcow2"), "sha256": sha256(data),
            "size": len(data), "zsync": "alpha.qcow2.zsync"}


def needs_zsyncmake():
    if shutil.which("zsyncmake") is None:
        pytest.skip("zsyncmake is not installed (scripts/setup installs zsync)")


def real_update(site, state):
    """An installed old image and a published new one with its control file."""
    needs_zsyncmake()
    root = pathlib.Path(site.root)
    old = image_bytes(IMAGE_SIZE, 41)
    new = changed_image(old, 0.05, 42)
    publish(root, old, site.url("/alpha.qcow2"))
    first = run(["--index-url", write_index(root, [delta_entry(site, old)]), "fetch", "alpha"],
                state=state)
    assert first.returncode == 0, first.stderr
    publish(root, new, site.url("/alpha.qcow2"))
    return ["--index-url", write_index(root, [delta_entry(site, new)]), "fetch", "--update",
            "alpha"], new


def resumed_first_download(site, state):
    """Half of the image on disk, nothing installed, a control file published."""
    needs_zsyncmake()
    root = pathlib.Path(site.root)
    data = image_bytes(IMAGE_SIZE, 43)
    publish(root, data, site.url("/alpha.qcow2"))
    d = image_dir(state, "alpha")
    d.mkdir(parents=True)
    (d / "base.qcow2.part").write_bytes(data[:IMAGE_SIZE // 2])
    (d / "base.qcow2.part.meta").write_text(sha256(data) + "\n")
    return ["--index-url", write_index(root, [delta_entry(site, data)]), "fetch", "alpha"], data


def repair_by_blocks(site, state):
    """An installed image with a few damaged bytes, its control file published."""
    needs_zsyncmake()
    root = pathlib.Path(site.root)
    data = image_bytes(IMAGE_SIZE, 44)
    publish(root, data, site.url("/alpha.qcow2"))
    index = write_index(root, [delta_entry(site, data)])
    first = run(["--index-url", index, "fetch", "alpha"], state=state)
    assert first.returncode == 0, first.stderr
    image = image_dir(state, "alpha") / "base.qcow2"
    with open(image, "r+b") as f:
        f.seek(IMAGE_SIZE // 3)
        f.write(b"\0" * 4096)
    return ["--index-url", index, "repair", "alpha"], data


def mirror_that_answers_404(site, state):
    data = image_bytes(1 << 20, 45)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data, path="/f/rate=1048576/img")])
    rule = site.url("/") + "=" + site.url("/nothing-here/")
    return ["--index-url", index, "--mirror", rule, "fetch", "alpha"], data


def password_with_a_slash(site, state):
    index = site.write_index([])
    return ["--index-url", index, "fetch", "alpha"], None


MIRRORS = {"password_with_a_slash": "http://o.example/=http://fleet:pa/ss@127.0.0.1:9/"}

# What the user reads: `before` lines in this order (each a prefix), none holding `never`.
CASES = {
    "real_update": (real_update, 0,
                    ["Updating %s: " % LABEL, "updated by delta: fetched "], ["Resuming"]),
    "resumed_first_download": (resumed_first_download, 0,
                               ["Resuming %s: 50%% reused, fetching 8 MB of 16 MB" % LABEL],
                               ["by delta", "Updating"]),
    "repair_by_blocks": (repair_by_blocks, 0,
                         ["repairing alpha from ", "Repairing %s: 99%% reused, fetching " % LABEL],
                         ["by delta", "Updating"]),
    "mirror_that_answers_404": (mirror_that_answers_404, 0,
                                ["mirror " + "{site}nothing-here/f/rate=1048576/img answered 404; "
                                 "falling back to the origin", "alpha: Verifying 100%"], []),
    "password_with_a_slash": (password_with_a_slash, 2,
                              ["WRENHOLLOW_EMULATOR_MIRRORS: invalid mirror rule "
                               "http://o.example/=http://127.0.0.1:9/: TO cannot be used, its "
                               "password holds an unencoded \"/\" (write it as %2F)"],
                              ["pa/ss", "fleet"]),
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_each_notice_names_what_happened_when_it_happens(launcher, state, site, case):
    setup, code, before, never = CASES[case]
    args, data = setup(site, state)
    env = base_env()
    if case in MIRRORS:
        env["WRENHOLLOW_EMULATOR_MIRRORS"] = MIRRORS[case]
    site.clear()
    r = run(args, state=state, env=env, timeout=180)
    said = messages(r.stderr)
    assert r.returncode == code, said
    at = 0
    for expected in before:
        expected = expected.replace("{site}", site.url("/"))
        found = [i for i in range(at, len(said)) if said[i].startswith(expected)]
        assert found, (expected, said[at:])
        at = found[0] + 1
    for word in never:
        assert not any(word in line for line in said), (word, said)
    if data is not None:
        assert installed_bytes(state, "alpha") == data


def test_a_url_image_held_under_another_url_is_recorded_under_the_new_one(launcher, state, site):
    data = image_bytes(300000, 46)
    site.publish("old.qcow2", data)
    site.publish("new.qcow2", data)
    digest = sha256(data)
    old_url, new_url = site.url("/old.qcow2"), site.url("/new.qcow2")
    first = run(["fetch", "--url", old_url, "--sha256", digest], state=state)
    assert first.returncode == 0, first.stderr
    site.clear()

    r = run(["fetch", "--url", new_url, "--sha256", digest.upper()], state=state)
    assert r.returncode == 0 and r.stdout == b"id=custom\n", r.stderr
    assert messages(r.stderr) == [
        "custom: already downloaded with this SHA-256; its URL is now " + new_url]
    assert site.requests() == []
    meta = json.loads((image_dir(state, "custom") / "meta.json").read_text())
    assert meta["url"] == new_url
    # Now the URL the record names: named at once, without a word.
    again = run(["fetch", "--url", new_url], state=state)
    assert again.returncode == 0 and messages(again.stderr) == [], again.stderr
    assert site.requests() == []


def read_lines_until(stream, text, deadline):
    """What `stream` gave until a line holding `text` arrived, or until `deadline`."""
    got = b""
    while text not in got and time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.2)
        if ready:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            got += chunk
    return got


def test_a_launcher_stopped_while_waiting_claims_none_of_the_others_bytes(launcher, state, site):
    data = image_bytes(4 << 20, 47)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data, path="/f/rate=262144/img")])
    first = start_fetch(launcher, state, index, ["alpha"], env=base_env())
    waiter = None
    try:
        part = image_dir(state, "alpha") / "base.qcow2.part"
        deadline = time.monotonic() + 60
        while not (part.exists() and part.stat().st_size > 0) and time.monotonic() < deadline:
            time.sleep(0.05)  # pace: polling for the first launcher's bytes
        assert part.exists(), first.stderr
        waiter = subprocess.Popen(fetch_argv(launcher, state, index, ["alpha"]), env=base_env(),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        said = read_lines_until(waiter.stderr, b"waiting for another launcher", deadline)
        assert b"waiting for another launcher to finish downloading alpha" in said, said
        waiter.send_signal(signal.SIGINT)
        out, err = waiter.communicate(timeout=60)
        assert waiter.returncode == 130
        assert out == b""
        lines = messages(said + err)
        assert lines[-1] == \
            "interrupted while waiting for another launcher to finish downloading alpha", lines
        assert not any("kept" in line for line in lines), lines
        # The first launcher goes on and installs the image.
        first_out, _ = first.communicate(timeout=120)
        assert first.returncode == 0 and first_out == b"id=alpha\n"
        assert installed_bytes(state, "alpha") == data
    finally:
        for p in (first, waiter):
            if p is not None:
                p.kill()
                p.wait()
