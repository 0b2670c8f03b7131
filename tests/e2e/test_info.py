"""info: everything known of one image, as lines and as one JSON object."""
import json

import pytest

from cli_state_helpers import digest, install
from conftest import run
from fetch_helpers import image_bytes, messages
from signing import make_key

PUBLISHED = image_bytes(3000, 1)
OLD = image_bytes(2000, 2)


def info(state, index_url, image_id, *options, json_output=True):
    r = run(["--index-url", index_url, *options, "info", image_id] +
            (["--json"] if json_output else []), state=state, timeout=60)
    return r


def info_json(state, index_url, image_id, *options):
    r = info(state, index_url, image_id, *options)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture
def scene(site, state):
    """A published image installed at an older version with saved state and last use, a
    published one half downloaded, one only on disk and a custom one."""
    site.publish("img", PUBLISHED)
    entries = [site.entry("pub", "img", PUBLISHED, version="2.0", channel="stable",
                          label="Published image"),
               site.entry("half", "img", PUBLISHED, version="2.0")]
    index = site.write_index(entries)
    install(state, "pub", OLD, meta={"id": "pub", "label": "Published image", "version": "1.0",
                                     "size": len(OLD)}, saved=("disk.qcow2", "uboot-env.img"))
    (state / "images" / "pub" / "disk.qcow2").write_bytes(b"x" * 4096)
    (state / "images" / "pub" / "last-used").write_text("2026-01-01T00:00:00Z\n")
    (state / "images" / "half").mkdir(parents=True)
    (state / "images" / "half" / "base.qcow2.part").write_bytes(PUBLISHED[:1234])
    install(state, "mine", OLD, meta={"id": "mine", "label": "My image", "version": "0.9",
                                      "channel": "dev", "size": len(OLD)})
    install(state, "custom", OLD, meta={"id": "custom", "label": "Custom image",
                                        "url": "https://u:secret@example.invalid/x.qcow2",
                                        "size": len(OLD)}, saved=("disk.qcow2",))
    return index


def test_each_field_of_each_kind_of_image(scene, site, state):
    url = site.url("/img")
    cases = {
        "pub": {"label": "Published image", "id": "pub", "status": "Update available",
                "version": "2.0", "channel": "stable", "url": url,
                "published_size": len(PUBLISHED), "published_sha256": digest(PUBLISHED),
                "installed_version": "1.0", "installed_sha256": digest(OLD),
                "path": str(state / "images" / "pub" / "base.qcow2"),
                "saved_state": [{"name": "disk.qcow2", "size": 4096},
                                {"name": "uboot-env.img", "size": 5}],
                "partial_size": 0, "last_used": "2026-01-01T00:00:00Z",
                "index_signed": False, "index_fresh": True, "index_expires": None},
        "half": {"id": "half", "status": "Not downloaded", "version": "2.0",
                 "published_size": len(PUBLISHED), "published_sha256": digest(PUBLISHED),
                 "installed_version": None, "installed_sha256": None, "path": None,
                 "saved_state": [], "partial_size": 1234, "last_used": None},
        "mine": {"label": "My image", "status": "No longer published", "version": "0.9",
                 "channel": "dev", "published_size": None, "published_sha256": None,
                 "installed_version": "0.9", "installed_sha256": digest(OLD),
                 "saved_state": [], "partial_size": 0, "last_used": None},
        "custom": {"label": "Custom image", "url": "https://example.invalid/x.qcow2",
                   "published_size": None, "installed_sha256": digest(OLD),
                   "saved_state": [{"name": "disk.qcow2", "size": 5}]},
    }
    for image_id, want in cases.items():
        got = info_json(state, scene, image_id)
        assert {k: got.get(k, "<absent>") for k in want} == want, image_id
        assert list(got) == sorted(got)
        r = info(state, scene, image_id, json_output=False)
        assert r.returncode == 0 and r.stderr == b"", r.stderr
        lines = dict(line.split(":", 1) for line in r.stdout.decode().splitlines())
        assert lines["Id"].strip() == image_id
        assert b"secret" not in r.stdout
    text = info(state, scene, "pub", json_output=False).stdout.decode()
    for line in ("Saved state:        disk.qcow2 (4 KB), uboot-env.img (5 B)",
                 "Installed version:  1.0", "Last used:          2026-01-01T00:00:00Z",
                 "Partial download:   none", "Index:              not signed, fetched now"):
        assert line in text.splitlines(), text
    text = info(state, scene, "half", json_output=False).stdout.decode()
    assert "Partial download:   1 KB (1234 bytes)" in text.splitlines(), text


def test_a_signed_index_and_one_from_the_cache(scene, site, state, tmp_path):
    key = make_key(str(tmp_path))
    key.sign_file(str(site.root / "index.json"))
    got = info_json(state, scene, "pub", "--trust-key", key.public_key)
    assert (got["index_signed"], got["index_fresh"]) == (True, True)
    site.stop()
    r = info(state, scene, "pub", "--trust-key", key.public_key)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert (got["index_signed"], got["index_fresh"]) == (True, False)
    assert messages(r.stderr)[0].startswith("cannot fetch the image index: ")


@pytest.mark.parametrize("args, code, message", [
    (["nothing"], 3, "no such image: nothing"),
    (["partial-less"], 3, "no such image: partial-less"),
    ([], 2, "info: expected an image id"),
    (["pub", "other"], 2, "info: unknown option other"),
    (["pub", "--bogus"], 2, "info: unknown option --bogus"),
])
def test_unknown_images_and_usage_errors(scene, state, args, code, message):
    (state / "images" / "partial-less").mkdir()
    r = run(["--index-url", scene, "info", *args], state=state, timeout=60)
    assert (r.returncode, r.stdout, messages(r.stderr)) == (code, b"", [message])
