"""Two launchers fetching the same image at once: one downloads, the other says it waits for it
and then finds the image installed."""

import os

from fetch_helpers import image_bytes, image_dir, installed_bytes, start_fetch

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
