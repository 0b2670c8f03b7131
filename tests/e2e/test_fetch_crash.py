"""A fetch that dies at any point leaves files from which the next run installs exactly the
published image, and never an installed image with other bytes."""

import hashlib
import os
import threading

from conftest import base_env, run
from fetch_helpers import image_bytes, image_dir, installed_bytes, messages, start_fetch
from waiting import wait_until

SIZE = 3 * 1024 * 1024
RATE = 1024 * 1024


class InstalledImageWatch:
    """Polls "base.qcow2" while fetches run and notes any content that was never published."""

    def __init__(self, path, published):
        self.path = path
        self.published = published
        self.foreign = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.wait(0.005):
            try:
                with open(self.path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                continue
            if digest not in self.published:
                self.foreign.append(digest)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=10)
        return self.foreign


def wait_for(predicate, timeout):
    # Polled often: the moments these tests kill at last only a few milliseconds.
    return wait_until(predicate, timeout, interval=0.001)


def part_size(state):
    try:
        return os.path.getsize(image_dir(state, "alpha") / "base.qcow2.part")
    except OSError:
        return -1


def setup_site(site):
    data = image_bytes(SIZE, 7)
    digest = site.publish("img", data)
    slow = site.write_index([site.entry("alpha", "img", data, path="/f/rate=%d/img" % RATE)],
                            name="slow.json")
    fast = site.write_index([site.entry("alpha", "img", data)], name="fast.json")
    return data, digest, slow, fast


def finish(launcher, state, site, index, data):
    site.clear()
    r = run(["--index-url", index, "fetch", "alpha"], state=state, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"id=alpha\n"
    assert installed_bytes(state, "alpha") == data
    # A temporary file of a killed atomic write may remain; nothing else may.
    left = sorted(n for n in os.listdir(image_dir(state, "alpha")) if ".tmp" not in n)
    assert left == ["base.qcow2", "base.qcow2.sha256", "last-used", "meta.json"]
    return site.image_gets("img")


def kill(process):
    process.kill()
    process.wait(timeout=10)


def test_killed_early_and_midway_then_resumed(launcher, state, site):
    data, digest, slow, fast = setup_site(site)
    watch = InstalledImageWatch(image_dir(state, "alpha") / "base.qcow2", {digest})

    p = start_fetch(launcher, state, slow, ["alpha"], env=base_env())
    # Early: the resume record is down and the transfer has barely begun.
    assert wait_for(lambda: (image_dir(state, "alpha") / "base.qcow2.part.meta").exists(), 30)
    kill(p)
    assert installed_bytes(state, "alpha") is None

    p = start_fetch(launcher, state, slow, ["alpha"], env=base_env())
    assert wait_for(lambda: part_size(state) >= SIZE // 3, 30)
    kill(p)
    offset = part_size(state)
    assert 0 < offset < SIZE
    assert data.startswith((image_dir(state, "alpha") / "base.qcow2.part").read_bytes())

    gets = finish(launcher, state, site, fast, data)
    assert [g["headers"].get("Range") for g in gets] == ["bytes=%d-" % offset]
    assert watch.stop() == []


def test_killed_while_verifying_then_verified_again(launcher, state, site):
    data, digest, slow, fast = setup_site(site)
    watch = InstalledImageWatch(image_dir(state, "alpha") / "base.qcow2", {digest})
    p = start_fetch(launcher, state, slow, ["alpha"], env=base_env())
    # The whole file on disk: the transfer is over and the hash is running (or just done).
    assert wait_for(lambda: part_size(state) == SIZE or installed_bytes(state, "alpha"), 30)
    kill(p)
    complete_partial = part_size(state) == SIZE

    gets = finish(launcher, state, site, fast, data)
    if complete_partial:
        assert gets == []
    assert watch.stop() == []


def test_dropped_connection_fails_with_network_code_and_resumes(launcher, state, site):
    data, digest, _, fast = setup_site(site)
    drop = site.write_index([site.entry("alpha", "img", data, path="/f/drop=1000000/img")],
                            name="drop.json")
    watch = InstalledImageWatch(image_dir(state, "alpha") / "base.qcow2", {digest})
    r = run(["--index-url", drop, "--retry", "0", "fetch", "alpha"], state=state, timeout=60)
    assert r.returncode == 4, r.stderr
    assert r.stdout == b""
    assert messages(r.stderr)[-1].startswith("download failed: ")
    offset = part_size(state)
    assert 0 < offset <= 1000000

    gets = finish(launcher, state, site, fast, data)
    assert [g["headers"].get("Range") for g in gets] == ["bytes=%d-" % offset]
    assert watch.stop() == []
