"""The index body is never held whole: hostile bodies of 40 MiB (refused at the size cap) and just
under the cap (refused or parsed without keeping anything), and a real index of 100,000 images,
each measured as the child's peak resident memory during `list --json`."""
import json
import os
import subprocess
import tempfile

import pytest

from conftest import LAUNCHER, base_env

MiB = 1 << 20
TIME = "/usr/bin/time"
HOSTILE_BOUND = 64 * MiB
REAL_BOUND = 106 * MiB


def peak_of_list(state, index_url, keys=()):
    """(exit code, stdout, peak RSS in bytes) of `list --json`; time(1) reports the peak of the
    launcher alone, where a child forked from this process would start with its memory."""
    if not os.access(TIME, os.X_OK):
        pytest.skip("%s is needed to measure the peak memory" % TIME)
    if os.environ.get("WRENHOLLOW_TEST_SANITIZER"):
        pytest.skip("sanitizer runtimes keep memory of their own")
    fd, peak_file = tempfile.mkstemp()
    os.close(fd)
    options = []
    for k in keys:
        options += ["--trust-key", k]
    try:
        r = subprocess.run([TIME, "-f", "%M", "-o", peak_file, LAUNCHER, "--state", str(state),
                            "--index-url", index_url, *options, "list", "--json"],
                           env=base_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        with open(peak_file) as f:
            peak = int(f.read().split()[-1]) * 1024
    finally:
        os.remove(peak_file)
    return r, peak


def hostile_body(element, size):
    count = (size - 20) // (len(element) + 1)
    return b'{"images": [' + b",".join([element] * count) + b"]}"


@pytest.mark.parametrize("size", [40 * MiB, 31 * MiB], ids=["over the cap", "under the cap"])
@pytest.mark.parametrize("element", [b"{}", b"[]", b"1"], ids=["objects", "arrays", "numbers"])
def test_a_hostile_body_stays_below_64_mib(launcher, state, site, element, size):
    (site.root / "index.json").write_bytes(hostile_body(element, size))
    r, peak = peak_of_list(state, site.url("/index.json"))
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == []
    assert peak < HOSTILE_BOUND, "peak RSS %d MiB" % (peak // MiB)
    print("peak RSS %d MiB" % (peak // MiB))
    # Long runs of brackets are refused as they stream by; whatever the outcome, the temporary
    # the body streamed into is gone.
    kept = size < 32 * MiB and element == b"1"
    assert sorted(p.name for p in state.iterdir() if p.name.startswith("index.json")) == (
        ["index.json"] if kept else [])


def real_index(n):
    images = [{"id": "img-%06d" % i, "channel": "stable", "label": "Image %d" % i,
               "version": "1.%d" % i, "url": "http://127.0.0.1:9/img-%06d.qcow2" % i,
               "sha256": "%064x" % i, "size": 1 << 30, "last_modified": "2024-05-01T12:34:56Z"}
              for i in range(n)]
    return json.dumps({"images": images, "latest_release": images[-1]["id"]}, indent=2).encode()


def test_a_real_index_of_100000_images(launcher, state, site, tmp_path):
    body = real_index(100000)
    assert len(body) < 32 * MiB
    (site.root / "index.json").write_bytes(body)
    r, peak = peak_of_list(state, site.url("/index.json"))
    assert r.returncode == 0, r.stderr
    assert len(json.loads(r.stdout)) == 100000
    assert peak <= REAL_BOUND, "peak RSS %d MiB" % (peak // MiB)
    print("peak RSS %d MiB" % (peak // MiB))
    # The cache keeps the exact bytes.
    assert (state / "index.json").read_bytes() == body


# The legacy form signs the bytes themselves, so its check holds the body once.
@pytest.mark.parametrize("legacy", [False, True], ids=["hashed", "legacy"])
def test_a_signed_real_index_of_100000_images(launcher, state, site, tmp_path, legacy):
    from signing import cached_index, make_key
    key = make_key(str(tmp_path), "publisher")
    body = real_index(100000)
    (site.root / "index.json").write_bytes(body)
    key.sign_file(str(site.root / "index.json"), legacy=legacy)
    r, peak = peak_of_list(state, site.url("/index.json"), [key.public_key])
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    assert len(json.loads(r.stdout)) == 100000
    assert peak <= REAL_BOUND, "peak RSS %d MiB" % (peak // MiB)
    assert cached_index(state) == [body, (site.root / "index.json.minisig").read_bytes()]
    print("peak RSS %d MiB" % (peak // MiB))
