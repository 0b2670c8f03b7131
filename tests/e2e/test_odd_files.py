"""Files the launcher reads that are not regular files (a FIFO, a device, a directory) are
refused or passed by with a message naming them and what they are; none blocks a command."""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import base_env, run
from fetch_helpers import image_bytes, messages, sha256, succeeded

OLD_IMAGE = b"old image bytes\n"


def make_fifo(path):
    os.mkfifo(path)


def make_zero_link(path):
    os.symlink("/dev/zero", path)


def make_directory(path):
    path.mkdir()


KINDS = [(make_fifo, "a FIFO"), (make_zero_link, "a character device"),
         (make_directory, "a directory")]
KIND_IDS = ["fifo", "zero", "directory"]


@pytest.mark.parametrize("args", [["migrate"], ["list", "--offline", "--json"]],
                         ids=["migrate", "list"])
@pytest.mark.parametrize("make, kind", KINDS, ids=KIND_IDS)
def test_an_old_image_that_is_not_a_regular_file_is_passed_by_with_one_warning(state, make, kind,
                                                                             args):
    images = state / "images"
    images.mkdir(parents=True)
    make(images / "wrenhollow.qcow2")
    (state / "disk.qcow2").write_bytes(b"saved disk")
    r = run(args, state=state, timeout=30)
    assert r.returncode == 0, r.stderr
    assert messages(r.stderr) == [
        "warning: %s is %s, not a regular file; not taken over as an image"
        % (images / "wrenhollow.qcow2", kind)]
    assert (state / "layout").exists()
    assert not (images / "legacy" / "base.qcow2").exists()
    # Said once: the layout is current now.
    r = run(args, state=state, timeout=30)
    assert (r.returncode, messages(r.stderr)) == (0, [])


@pytest.mark.parametrize("make, kind", KINDS, ids=KIND_IDS)
def test_an_old_checksum_file_that_is_not_a_regular_file_is_passed_by(state, make, kind):
    images = state / "images"
    images.mkdir(parents=True)
    (images / "wrenhollow.qcow2").write_bytes(OLD_IMAGE)
    make(images / "wrenhollow.qcow2.sha256")
    r = run(["migrate"], state=state, timeout=30)
    assert r.returncode == 0, r.stderr
    assert messages(r.stderr) == [
        "warning: %s is %s, not a regular file; the image is hashed instead"
        % (images / "wrenhollow.qcow2.sha256", kind)]
    assert (images / "legacy" / "base.qcow2.sha256").read_text() == (
        sha256(OLD_IMAGE) + "  base.qcow2\n")


def test_a_directory_migration_cannot_create_is_named_as_itself(state):
    images = state / "images"
    images.mkdir(parents=True)
    (images / "wrenhollow.qcow2").write_bytes(OLD_IMAGE)
    # A file where the new image directory goes: its creation fails, not a later write in it.
    (images / "legacy").write_bytes(b"in the way")
    r = run(["migrate"], state=state, timeout=30)
    assert (r.returncode, messages(r.stderr)) == (
        1, ["cannot create %s: Not a directory" % (images / "legacy")]), r.stderr
    assert (images / "wrenhollow.qcow2").read_bytes() == OLD_IMAGE
    assert not (state / "layout").exists()


def test_a_read_only_images_directory_is_named_when_migration_cannot_create_in_it(launcher):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to act as another user")
    # Outside pytest's private temporary directory, so that an unprivileged user can reach it.
    top = pathlib.Path(tempfile.mkdtemp(prefix="wrenhollow-migrate-"))
    try:
        state = top / "state"
        images = state / "images"
        images.mkdir(parents=True)
        (images / "wrenhollow.qcow2").write_bytes(OLD_IMAGE)
        for path in (top, state, images, images / "wrenhollow.qcow2"):
            os.chown(path, 65534, 65534)
        os.chmod(top, 0o755)
        os.chmod(images, 0o555)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            launcher, "--state", str(state), "migrate"], env=base_env(),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=30)
        assert (r.returncode, messages(r.stderr)) == (
            1, ["cannot create %s: Permission denied" % (images / "legacy")]), r.stderr
    finally:
        os.chmod(top / "state" / "images", 0o755)
        shutil.rmtree(top)


@pytest.mark.parametrize("make, kind", KINDS, ids=KIND_IDS)
def test_a_ca_bundle_that_is_not_a_regular_file_is_refused(state, site, tmp_path, make, kind):
    bundle = tmp_path / "bundle.pem"
    make(bundle)
    data = image_bytes(4096, 1)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data)])
    r = run(["--index-url", index, "--ca-bundle", str(bundle), "fetch", "alpha"], state=state,
            timeout=30)
    assert (r.returncode, r.stdout, messages(r.stderr)) == (
        2, b"", ["--ca-bundle: %s is %s, not a regular file" % (bundle, kind)])
    assert site.requests() == []
    # From the environment the bundle is passed by and the system's is used.
    for variable in ("SSL_CERT_FILE", "CURL_CA_BUNDLE"):
        r = run(["--index-url", index, "fetch", "alpha"], state=state, timeout=30,
                env=base_env(**{variable: str(bundle)}))
        succeeded(r, "alpha")
        assert messages(r.stderr)[0] == (
            "%s: %s is %s, not a regular file; not used" % (variable, bundle, kind))


@pytest.mark.parametrize("make, kind", KINDS[:2], ids=KIND_IDS[:2])
def test_a_cached_index_that_is_not_a_regular_file_is_replaced_by_the_refresh(state, site, make,
                                                                            kind):
    data = image_bytes(4096, 2)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data)])
    state.mkdir(parents=True, exist_ok=True)
    make(state / "index.json")
    r = run(["--index-url", index, "fetch", "alpha"], state=state, timeout=30)
    succeeded(r, "alpha")
    cached = state / "index.json"
    assert cached.is_file() and not cached.is_symlink()
    assert cached.read_bytes() == (pathlib.Path(site.root) / "index.json").read_bytes()
