"""Two launchers fetching the same image at once: one downloads, the other says it waits for it
and then finds the image installed."""

import os

import pytest

from fetch_helpers import image_bytes, image_dir, installed_bytes, sha256, start_fetch
from waiting import wait_until

from conftest import base_env


def test_two_fetches_of_one_image_download_it_once(launcher, state, site):
    data = image_bytes(1024 * 1024, 3)
    site.publish("img", data)
    # Throttled to about two seconds, so the two runs overlap.
    index = site.write_index([site.entry("alpha", "img", data, path="/f/rate=524288/img")])
    runs = [start_fetch(launcher, state, index, ["alpha"], env=base_env()) for _ in range(2)]
    results = []
    for p in runs:
        try:
            out, err = p.communicate(timeout=60)
        finally:
            p.kill()
        results.append((p.returncode, out, err))

    for code, out, err in results:
        assert code == 0, err
        assert out == b"id=alpha\n"
    # The one that waited says so, once.
    waits = [err.count(b"wrenhollow-emulator: waiting for another launcher to finish downloading "
                       b"alpha\n") for _, _, err in results]
    assert sorted(waits) == [0, 1], results
    assert installed_bytes(state, "alpha") == data
    assert len(site.image_gets("img")) == 1
    left = sorted(os.listdir(image_dir(state, "alpha")))
    assert left == ["base.qcow2", "base.qcow2.sha256", "last-used", "meta.json"]


@pytest.mark.parametrize("args", [["alpha"], []], ids=["named", "remembered"])
def test_a_fetch_names_an_image_being_updated_only_once_the_update_committed(
        launcher, state, site, args):
    old = image_bytes(64 * 1024, 4)
    site.publish("old", old)
    index = site.write_index([site.entry("alpha", "old", old)])
    first = start_fetch(launcher, state, index, ["alpha"], env=base_env())
    out, err = first.communicate(timeout=60)
    assert (first.returncode, out) == (0, b"id=alpha\n"), err
    new = image_bytes(1024 * 1024, 5)
    site.publish("new", new)
    # Throttled to about four seconds, so that the second fetch starts while the update runs.
    index = site.write_index([site.entry("alpha", "new", new, path="/f/rate=262144/new")])
    checksum = image_dir(state, "alpha") / "base.qcow2.sha256"
    part = image_dir(state, "alpha") / "base.qcow2.part"
    updating = start_fetch(launcher, state, index, ["--update", "alpha"], env=base_env())
    try:
        assert wait_until(lambda: part.exists() and part.stat().st_size > 0,
                          alive=lambda: updating.poll() is None), "the update never began"
        second = start_fetch(launcher, state, index, args, env=base_env())
        try:
            out, err = second.communicate(timeout=60)
        finally:
            second.kill()
        # When it names the image, the new one is committed in place of the old.
        assert checksum.read_text() == sha256(new) + "  base.qcow2\n"
        assert (second.returncode, out) == (0, b"id=alpha\n"), err
        assert err.count(b"wrenhollow-emulator: waiting for another launcher to finish "
                         b"downloading alpha\n") == 1, err
        out, err = updating.communicate(timeout=60)
    finally:
        updating.kill()
    assert (updating.returncode, out) == (0, b"id=alpha\n"), err
    assert installed_bytes(state, "alpha") == new
