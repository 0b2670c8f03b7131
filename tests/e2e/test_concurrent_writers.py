"""Two launchers changing one image directory at once: every writer holds the directory's lock,
so each pair of commands ends with each command succeeding or answering "busy", and the image
directory left whole. Each pair runs 20 times."""

import fcntl
import os
import subprocess
import time

import pytest

from cli_state_helpers import install
from conftest import base_env
from fetch_helpers import image_bytes, image_dir, installed_bytes, messages, read_until

TRIALS = 20
SIZE = 256 * 1024
# About a quarter of a second per download, so that the two commands overlap.
SLOW = "/f/rate=1048576/"


def launch(launcher, state, args, index=None):
    argv = [launcher, "--state", str(state)]
    if index is not None:
        argv += ["--index-url", index]
    return subprocess.Popen(argv + args, env=base_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(p):
    try:
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    return p.returncode, out, err


def wait_for_partial(state, p):
    """Waits until the fetch `p` has begun to write its partial file (or has ended)."""
    part = image_dir(state, "alpha") / "base.qcow2.part"
    deadline = time.monotonic() + 60
    while not part.exists() and p.poll() is None and time.monotonic() < deadline:
        time.sleep(0.002)  # pace: the poll interval of a bounded wait


def fetched_cleanly(result):
    """A fetch that named its image without failing on the way."""
    code, out, err = result
    assert (code, out) == (0, b"id=alpha\n"), result
    said = messages(err)
    assert not [m for m in said if m.startswith(("cannot", "download failed", "keeping"))], said


def busy_or_ok(result, ok_message, busy_line):
    code, out, err = result
    if code == 0:
        assert ok_message in messages(err), err
    else:
        assert (code, messages(err)) == (3, [busy_line]), (code, out, err)


def committed(state, data):
    d = image_dir(state, "alpha")
    if not d.exists():
        return False
    assert installed_bytes(state, "alpha") == data
    assert (d / "base.qcow2.sha256").exists()
    return True


@pytest.fixture
def versions(site):
    old = image_bytes(SIZE, 1)
    new = image_bytes(SIZE, 2)
    site.publish("v1", old)
    site.publish("v2", new)
    index = site.write_index([site.entry("alpha", "v2", new, path=SLOW + "v2")], name="new.json")
    return old, new, index


def test_fetch_and_remove(launcher, tmp_path, versions):
    old, new, index = versions
    for n in range(TRIALS):
        state = tmp_path / ("s%d" % n)
        install(state, "alpha", old)
        fetch = launch(launcher, state, ["fetch", "--update"], index)
        if n % 2:
            wait_for_partial(state, fetch)
        remove = launch(launcher, state, ["remove", "alpha"])
        fetched, removed = finish(fetch), finish(remove)
        fetched_cleanly(fetched)
        busy_or_ok(removed, "removed alpha", "alpha: busy")
        # Removed before the update took the lock, or after it: never half an image.
        if image_dir(state, "alpha").exists():
            assert committed(state, new)


def test_fetch_and_reset(launcher, tmp_path, versions):
    old, new, index = versions
    for n in range(TRIALS):
        state = tmp_path / ("s%d" % n)
        install(state, "alpha", old, saved=["disk.qcow2"])
        fetch = launch(launcher, state, ["fetch", "--update"], index)
        if n % 2:
            wait_for_partial(state, fetch)
        reset = launch(launcher, state, ["reset", "alpha"])
        fetched, was_reset = finish(fetch), finish(reset)
        fetched_cleanly(fetched)
        busy_or_ok(was_reset, "saved state of alpha was reset", "alpha: busy")
        assert committed(state, new)
        assert not (image_dir(state, "alpha") / "disk.qcow2").exists()


def test_update_and_verify(launcher, tmp_path, versions):
    old, new, index = versions
    for n in range(TRIALS):
        state = tmp_path / ("s%d" % n)
        install(state, "alpha", old)
        fetch = launch(launcher, state, ["fetch", "--update"], index)
        wait_for_partial(state, fetch)
        verified = []
        # Checked again and again until the update is over, its install included.
        while fetch.poll() is None and len(verified) < 500:
            verified.append(finish(launch(launcher, state, ["verify", "alpha"])))
        fetched_cleanly(finish(fetch))
        for code, out, err in verified:
            # Never FAILED: the image is judged before or after the update, or not at all.
            assert (code, out) in ((0, b"alpha: OK\n"), (3, b"alpha: busy\n")), (code, out, err)
        assert committed(state, new)


def test_fetch_and_prune(launcher, tmp_path, site):
    data = image_bytes(SIZE, 3)
    site.publish("img", data)
    # The checksum document takes a while: a prune meanwhile must keep the partial file that
    # the fetch is about to resume.
    index = site.write_index([site.entry("alpha", "img", data, path="/f/stall=0.2/img")])
    half = SIZE // 2
    for n in range(TRIALS):
        state = tmp_path / ("s%d" % n)
        d = image_dir(state, "alpha")
        d.mkdir(parents=True)
        (d / "base.qcow2.part").write_bytes(data[:half])
        (d / "base.qcow2.part.meta").write_text(site.entry("alpha", "img", data)["sha256"] + "\n")
        site.clear()
        fetch = launch(launcher, state, ["fetch", "alpha"], index)
        deadline = time.monotonic() + 60
        # Asked for under the lock: from then on the partial file is the fetch's.
        while (not [r for r in site.requests() if r["path"].endswith(".sha256")]
               and fetch.poll() is None and time.monotonic() < deadline):
            time.sleep(0.002)  # pace: the poll interval of a bounded wait
        code, out, err = finish(launch(launcher, state, ["prune"]))
        fetched_cleanly(finish(fetch))
        # Skipped while the fetch holds it (or nothing left to prune once it is done).
        assert (code, out) == (0, b""), err
        said = messages(err)
        assert said[-1:] == ["freed 0 B"], err
        assert said[:-1] in ([], ["skipping alpha: another launcher is downloading it"]), err
        assert committed(state, data)
        gets = [r["headers"].get("Range") for r in site.requests() if r["path"].endswith("/img")]
        assert gets == ["bytes=%d-" % half], gets


def test_prune_and_a_waiting_fetch(launcher, tmp_path, site):
    data = image_bytes(SIZE, 4)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data, path=SLOW + "img")])
    for n in range(TRIALS):
        state = tmp_path / ("s%d" % n)
        first = launch(launcher, state, ["fetch", "alpha"], index)
        waiter = launch(launcher, state, ["fetch", "alpha"], index)
        prunes = []
        # Prunes while the two fetches run: one holds the directory, the other waits for it.
        while first.poll() is None or waiter.poll() is None:
            prunes.append(finish(launch(launcher, state, ["prune"])))
            if len(prunes) > 200:
                break
        for p in (first, waiter):
            fetched_cleanly(finish(p))
        for code, _, err in prunes:
            assert code == 0, err
        assert committed(state, data)


def test_a_waiter_whose_directory_its_holder_deleted_starts_afresh(launcher, tmp_path, site):
    data = image_bytes(SIZE, 5)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data)])
    for n in range(TRIALS):
        state = tmp_path / ("s%d" % n)
        d = image_dir(state, "alpha")
        d.mkdir(parents=True)
        # Held as a prune holds an empty directory it is about to delete.
        fd = os.open(d, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(fd, fcntl.LOCK_EX)
        waiter = launch(launcher, state, ["fetch", "alpha"], index)
        seen = read_until(waiter.stderr.fileno(), waiter, rb"waiting for another launcher",
                          time.monotonic() + 60)
        os.rmdir(d)
        os.close(fd)
        code, out, err = finish(waiter)
        assert (code, out) == (0, b"id=alpha\n"), seen + err
        assert committed(state, data)
