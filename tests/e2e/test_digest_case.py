"""A SHA-256 in upper case, as hashing tools of several platforms print it, is the same digest:
taken from the index, a checksum document or --sha256, and kept in lower case."""

import json
import os

import pytest

from conftest import run
from fetch_helpers import image_bytes, image_dir, installed_bytes, messages, sha256, succeeded


def from_index(site, data):
    site.publish("img", data)
    os.unlink(os.path.join(site.root, "img.sha256"))
    index = site.write_index([site.entry("alpha", "img", data, sha256=sha256(data).upper())])
    return ["--index-url", index, "fetch", "alpha"], "alpha", index


def from_checksum_document(site, data):
    # As certutil or Get-FileHash give it, with a Windows line end.
    site.publish("img", data, document="%s *img\r\n" % sha256(data).upper())
    entry = site.entry("alpha", "img", data)
    del entry["sha256"]
    index = site.write_index([entry])
    return ["--index-url", index, "fetch", "alpha"], "alpha", index


def from_the_command_line(site, data):
    site.publish("img", data)
    os.unlink(os.path.join(site.root, "img.sha256"))
    return ["fetch", "--url", site.url("/img"), "--sha256", sha256(data).upper()], "custom", None


@pytest.mark.parametrize("source", [from_index, from_checksum_document, from_the_command_line])
def test_an_upper_case_digest_is_the_same_digest(launcher, state, site, source):
    data = image_bytes(200000, 60)
    args, image_id, index = source(site, data)
    r = run(args, state=state)
    succeeded(r, image_id)
    assert installed_bytes(state, image_id) == data
    checksum = (image_dir(state, image_id) / "base.qcow2.sha256").read_text()
    assert checksum == "%s  base.qcow2\n" % sha256(data)

    verify = run(["verify", image_id], state=state)
    assert verify.returncode == 0 and verify.stdout == ("%s: OK\n" % image_id).encode()
    if index is not None:
        # The installed image is the published one, not an update of it.
        rows = json.loads(run(["--index-url", index, "list", "--json"], state=state).stdout)
        assert [(row["id"], row["status"]) for row in rows] == [("alpha", "Downloaded")]
        update = run(["--index-url", index, "fetch", "--update", "alpha"], state=state)
        succeeded(update, "alpha")
        assert messages(update.stderr) == ["image is up to date"]
