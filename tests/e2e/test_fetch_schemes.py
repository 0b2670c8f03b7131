"""Every scheme an index may name, on each side of the size from which an image goes over several
connections: a file:// image is copied whole (with resume), an http:// or https:// one of that
size comes in segments, and every fetch installs the published bytes."""

import hashlib
import os
import pathlib

import pytest

from conftest import base_env, run
from fetch_helpers import Site, image_dir, succeeded, write_index
from hostile_helpers import TlsSite, certs  # noqa: F401 (the fixture)

SEGMENTED_FROM = 256 * 1024 * 1024  # the size from which a download goes in segments by default
SMALL = 3 * 1024 * 1024 + 17
CHUNK = 1024 * 1024


def write_image(path, size, seed):
    """Writes `size` bytes that differ from chunk to chunk; returns their SHA-256."""
    block = hashlib.sha256(b"%d" % seed).digest() * (CHUNK // 32)
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        for i in range(0, size, CHUNK):
            piece = (b"%012d" % i + block)[:min(CHUNK, size - i)]
            f.write(piece)
            digest.update(piece)
    return digest.hexdigest()


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


@pytest.fixture(params=["file", "http", "https"])
def scheme(request, tmp_path):
    """(scheme, root, url_of, site, environment) for images published under `root`."""
    root = tmp_path / "www"
    os.makedirs(root, exist_ok=True)
    if request.param == "file":
        yield "file", root, lambda name: (root / name).as_uri(), None, {}
        return
    if request.param == "http":
        site, env = Site(root), {}
    else:
        c = request.getfixturevalue("certs")
        site = TlsSite(root, str(c / "good.pem"), str(c / "good.key"))
        env = {"SSL_CERT_FILE": str(c / "ca.pem"), "CURL_CA_BUNDLE": None}
    yield request.param, root, lambda name: site.url("/" + name), site, env
    site.stop()


@pytest.mark.parametrize("size", [SMALL, SEGMENTED_FROM + 4096 + 3])
def test_every_scheme_and_size_installs_the_published_bytes(launcher, state, scheme, size):
    name, root, url_of, site, env = scheme
    digest = write_image(root / "img", size, size)
    (root / "img.sha256").write_text("%s  img\n" % digest)
    write_index(pathlib.Path(root, "index.json"), [
        {"id": "alpha", "label": "Alpha image", "url": url_of("img"), "sha256": digest,
         "size": size}])
    r = run(["--index-url", url_of("index.json"), "fetch", "alpha"], state=state,
            env=base_env(**env), timeout=600)
    succeeded(r, "alpha")
    installed = image_dir(state, "alpha") / "base.qcow2"
    assert installed.stat().st_size == size
    assert file_digest(installed) == digest
    if site is not None:
        gets = [g for g in site.requests() if g["path"] == "/img"]
        ranged = [g for g in gets if "Range" in g["headers"]]
        # A large image comes in segments, each byte once; a small one in one plain request.
        assert sum(g["sent"] for g in gets) == size
        assert (len(ranged) > 1) == (size >= SEGMENTED_FROM)


def test_a_file_image_resumes_from_the_bytes_in_place(launcher, state, tmp_path):
    root = tmp_path / "www"
    os.makedirs(root)
    size = SMALL
    digest = write_image(root / "img", size, 5)
    write_index(root / "index.json", [
        {"id": "alpha", "label": "Alpha image", "url": (root / "img").as_uri(), "sha256": digest,
         "size": size}])
    # An earlier run kept the first 1 MiB and 5 bytes, and a record that names the digest.
    part = image_dir(state, "alpha") / "base.qcow2.part"
    os.makedirs(part.parent)
    with open(root / "img", "rb") as f:
        part.write_bytes(f.read(CHUNK + 5))
    (part.parent / "base.qcow2.part.meta").write_text(digest + "\n")
    r = run(["--index-url", (root / "index.json").as_uri(), "fetch", "alpha"], state=state,
            timeout=120)
    succeeded(r, "alpha")
    assert "resuming with 1 MB in place" in r.stderr.decode()
    assert file_digest(image_dir(state, "alpha") / "base.qcow2") == digest
