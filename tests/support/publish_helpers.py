"""The publisher as the tests run it: a site folder with its index, images made by qemu-img, and
a snapshot of every byte of the site."""

import json
import os
import random
import pathlib
import shutil
import subprocess

import pytest

PUBLISHER = os.environ.get("WRENHOLLOW_PUBLISH", "")
TIMEOUT = 300


def publisher_env(**extra):
    """The test's environment without the project's variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("WRENHOLLOW_")}
    env.update(extra)
    return env


def publish(site, *args, env=None, **kwargs):
    """Runs the publisher on `site`; returns CompletedProcess with text output."""
    return subprocess.run([PUBLISHER, str(site), *args], env=env or publisher_env(),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=TIMEOUT, **kwargs)


def published(site, *args, **kwargs):
    result = publish(site, *args, **kwargs)
    assert result.returncode == 0, result.stderr
    return result


def write_site_index(site, entries, **top):
    doc = dict(top)
    doc["images"] = entries
    (pathlib.Path(site) / "index.json").write_text(json.dumps(doc, indent=1))


def read_site_index(site):
    return json.loads((pathlib.Path(site) / "index.json").read_text())


def raw_disk(size, seed):
    """A disk's bytes: random 64 KiB clusters with every fourth one left empty."""
    rng = random.Random(seed)
    cluster = 65536
    return b"".join(bytes(cluster) if k % 4 == 3 else rng.randbytes(cluster)
                    for k in range(size // cluster))


def changed_disk(data, share, seed):
    """`data` with `share` of its clusters rewritten."""
    rng = random.Random(seed)
    out = bytearray(data)
    clusters = len(data) // 65536
    for c in rng.sample(range(clusters), max(1, int(clusters * share))):
        out[c * 65536:(c + 1) * 65536] = rng.randbytes(65536)
    return bytes(out)


def make_qcow2(path, data):
    """A qcow2 image of the disk `data`, converted by qemu-img from a raw file beside it."""
    raw = pathlib.Path(str(path) + ".raw-source")
    raw.write_bytes(data)
    try:
        subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", "qcow2", str(raw),
                        str(path)], check=True, timeout=TIMEOUT)
    finally:
        raw.unlink()


def require_tools(*names):
    for name in names:
        if shutil.which(name) is None:
            pytest.skip("%s is not installed (scripts/setup installs it)" % name)


def snapshot(root):
    """Every file and link below `root` with its bytes (or target) and mode."""
    found = {}
    for path in sorted(pathlib.Path(root).rglob("*")):
        rel = str(path.relative_to(root))
        st = path.lstat()
        if path.is_symlink():
            found[rel] = ("link", os.readlink(path))
        elif path.is_file():
            found[rel] = ("file", path.read_bytes(), st.st_mode, st.st_mtime_ns)
        else:
            found[rel] = ("other", st.st_mode)
    return found


def signed_timestamp(site):
    """The "timestamp:" of the trusted comment of the site's index signature."""
    text = (pathlib.Path(site) / "index.json.minisig").read_text()
    comment = [line for line in text.splitlines() if line.startswith("trusted comment: ")][0]
    fields = dict(f.split(":", 1) for f in comment[len("trusted comment: "):].split("\t"))
    return int(fields["timestamp"])


@pytest.fixture
def publisher():
    """The built publisher, with the tools its tests compare it with; else the test is skipped."""
    if not PUBLISHER or not os.path.exists(PUBLISHER):
        pytest.skip("WRENHOLLOW_PUBLISH does not name the built publisher")
    require_tools("qemu-img", "minisign")
    return PUBLISHER


@pytest.fixture
def key(tmp_path):
    """A key pair without a password: keys/publisher.key and keys/publisher.pub."""
    from signing import SigningKey
    keys = tmp_path / "keys"
    keys.mkdir()
    return SigningKey(str(keys))
