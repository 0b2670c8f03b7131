"""A first download that fails before any byte is kept leaves no image directory behind; one
that kept bytes keeps them for the resume, and a directory that was there before stays."""

import os

import pytest

from conftest import run
from fetch_helpers import failed, image_bytes, image_dir, install, sha256


def fetch(state, index, *args):
    return run(["--index-url", index, "fetch", *args], state=state, timeout=60)


@pytest.mark.parametrize("case, code", [
    ("404", 4),
    ("checksum mismatch", 5),
    ("server error", 4),
])
def test_a_failed_first_download_leaves_no_directory(state, site, case, code):
    data = image_bytes(5000, 1)
    site.publish("img", data)
    path = {"404": "/missing", "checksum mismatch": "/img", "server error": "/f/status=500/img"}
    e = dict(site.entry("alpha", "img", data), url=site.url(path[case]))
    if case == "checksum mismatch":
        # The document beside the image names other bytes than the ones served.
        (site.root / "img.sha256").write_text(sha256(b"other bytes") + "  img\n")
    else:
        e["sha256"] = sha256(data)
    index = site.write_index([e])
    failed(fetch(state, index, "alpha"), code)
    assert not os.path.lexists(image_dir(state, "alpha"))
    assert os.listdir(state / "images") == []


def test_a_url_image_that_is_not_there_leaves_nothing(state, site):
    r = fetch(state, site.write_index([]), "--url", site.url("/nothing.qcow2"), "--sha256",
              "ab" * 32)
    failed(r, 4)
    assert not os.path.lexists(image_dir(state, "custom"))


def test_bytes_kept_for_a_resume_keep_their_directory(state, site):
    data = image_bytes(300000, 2)
    site.publish("img", data)
    index = site.write_index([dict(site.entry("alpha", "img", data),
                                   url=site.url("/f/drop=100000/img"))])
    # No retry, which would resume the download to its end.
    failed(run(["--index-url", index, "--retry", "0", "fetch", "alpha"], state=state,
               timeout=60), 4)
    assert (image_dir(state, "alpha") / "base.qcow2.part").stat().st_size == 100000


def test_a_failed_update_leaves_the_installed_image(state, site):
    install(state, "alpha", b"old bytes", saved=["disk.qcow2"])
    data = image_bytes(5000, 3)
    index = site.write_index([dict(site.entry("alpha", "img", data), url=site.url("/missing"))])
    r = fetch(state, index, "--update", "alpha")
    assert r.returncode == 0, r.stderr
    assert sorted(os.listdir(image_dir(state, "alpha"))) == [
        "base.qcow2", "base.qcow2.sha256", "disk.qcow2", "last-used"]
