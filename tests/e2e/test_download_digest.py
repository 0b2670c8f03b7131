"""The digest is computed while the bytes arrive: a resumed, restarted or twice interrupted
download installs exactly the published image, and kept bytes that changed on disk between two
runs are caught as a mismatch, never installed."""

import os

import pytest

from conftest import run
from fetch_helpers import (failed, image_bytes, image_dir, installed_bytes, mismatch, sha256,
                           succeeded)

SIZE = 3 * 1024 * 1024 + 12345


def partial(state, data, size, record_digest):
    d = image_dir(state, "alpha")
    d.mkdir(parents=True, exist_ok=True)
    (d / "base.qcow2.part").write_bytes(data[:size])
    (d / "base.qcow2.part.meta").write_text(record_digest + "\n")
    return d


def assert_installed(state, data):
    d = image_dir(state, "alpha")
    assert installed_bytes(state, "alpha") == data
    left = sorted(n for n in os.listdir(d))
    assert left == ["base.qcow2", "base.qcow2.sha256", "last-used", "meta.json"]


@pytest.mark.parametrize("path, ranges", [
    ("/img", ["bytes=%d-" % (SIZE // 2)]),
    # The server ignores the range: the whole file again, hashed from its first byte.
    ("/f/norange/img", ["bytes=%d-" % (SIZE // 2), None]),
])
def test_kept_half_is_hashed_with_the_rest(state, site, path, ranges):
    data = image_bytes(SIZE, 11)
    digest = site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data, path=path)])
    partial(state, data, SIZE // 2, digest)
    r = run(["--index-url", index, "fetch", "alpha"], state=state)
    succeeded(r, "alpha")
    assert [g["headers"].get("Range") for g in site.image_gets("img")] == ranges
    assert_installed(state, data)


def test_interrupted_twice_then_resumed(state, site):
    data = image_bytes(SIZE, 12)
    site.publish("img", data)
    drop = site.write_index([site.entry("alpha", "img", data, path="/f/drop=1000000/img")],
                            name="drop.json")
    index = site.write_index([site.entry("alpha", "img", data)])
    sizes = []
    for _ in range(2):
        assert failed(run(["--index-url", drop, "--retry", "0", "fetch", "alpha"], state=state), 4)
        sizes.append((image_dir(state, "alpha") / "base.qcow2.part").stat().st_size)
    assert 0 < sizes[0] < sizes[1] < SIZE
    site.clear()
    succeeded(run(["--index-url", index, "fetch", "alpha"], state=state), "alpha")
    assert [g["headers"].get("Range") for g in site.image_gets("img")] == ["bytes=%d-" % sizes[1]]
    assert_installed(state, data)


def test_kept_bytes_changed_on_disk_are_a_mismatch(state, site):
    data = image_bytes(SIZE, 13)
    digest = site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data)])
    damaged = bytearray(data[:SIZE // 2])
    damaged[1234] ^= 0x01
    d = partial(state, bytes(damaged), SIZE // 2, digest)
    r = run(["--index-url", index, "fetch", "alpha"], state=state)
    assert failed(r, 5) == mismatch(digest, sha256(bytes(damaged) + data[SIZE // 2:]))
    assert installed_bytes(state, "alpha") is None
    assert sorted(os.listdir(d)) == []
    succeeded(run(["--index-url", index, "fetch", "alpha"], state=state), "alpha")
    assert_installed(state, data)


def test_link_at_the_partial_name_is_replaced_not_followed(state, site, tmp_path):
    data = image_bytes(SIZE, 14)
    digest = site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data)])
    victim = tmp_path / "victim"
    victim.write_bytes(data[:SIZE // 2])
    d = partial(state, b"", 0, digest)
    (d / "base.qcow2.part").unlink()
    (d / "base.qcow2.part").symlink_to(victim)
    r = run(["--index-url", index, "fetch", "alpha"], state=state)
    succeeded(r, "alpha")
    assert [g["headers"].get("Range") for g in site.image_gets("img")] == [None]
    assert victim.read_bytes() == data[:SIZE // 2]
    assert_installed(state, data)
