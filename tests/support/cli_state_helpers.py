"""Builds state directories and image indexes for the command-line tests."""
import hashlib
import json
import os


def digest(data):
    return hashlib.sha256(data).hexdigest()


def install(state, image_id, data=b"qcow2 image", checksum=None, meta=None, saved=(), part=None):
    """Puts an installed image into `state`: base.qcow2, its checksum file and optional extras.

    `checksum` is the checksum file's whole content (default: the digest line of `data`);
    `meta` a dict written as meta.json, or bytes written as they are; `saved` names saved-state
    files to create; `part` the bytes of an unfinished download."""
    d = state / "images" / image_id
    d.mkdir(parents=True, exist_ok=True)
    (d / "base.qcow2").write_bytes(data)
    if checksum is None:
        checksum = (digest(data) + "  base.qcow2\n").encode()
    (d / "base.qcow2.sha256").write_bytes(checksum)
    if meta is not None:
        text = meta if isinstance(meta, bytes) else json.dumps(meta, ensure_ascii=False).encode()
        (d / "meta.json").write_bytes(text)
    for name in saved:
        (d / name).write_bytes(b"saved")
    if part is not None:
        (d / "base.qcow2.part").write_bytes(part)
    return d


def entry(image_id, data=b"qcow2 image", **fields):
    """An index element publishing `data` under `image_id`."""
    e = {"id": image_id, "url": "http://127.0.0.1:9/%s.qcow2" % image_id,
         "sha256": digest(data), "size": len(data)}
    e.update(fields)
    return e


def write_index(path, images, latest=None):
    """Writes an index document to `path` and returns its file URL."""
    doc = {"images": images}
    if latest is not None:
        doc["latest_release"] = latest
    path.write_text(json.dumps(doc, ensure_ascii=False, indent=1), encoding="utf-8")
    return "file://" + str(path)


def tree(path):
    """Every path below `path` (links not followed), relative, sorted."""
    found = []
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(root, name), path))
    return sorted(found)
