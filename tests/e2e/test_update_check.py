"""`fetch --update` that could not learn whether an update exists says so, and still names the
installed image with exit 0, so that the wrapper boots it: whatever kept the fresh index away
(no answer, a refused or missing signature, a rollback, an expiry, no room for the download)."""
import json
import shutil
import subprocess
import time

import pytest

from conftest import base_env, run
from fetch_helpers import closed_port_url, fetch_argv, image_bytes, messages, succeeded
from signing import make_key

EXPIRED = "2001-02-03T04:05:06Z"
CHECK = "could not check for an update: "


def signed_site(site, key, data, timestamp, **top):
    doc = {"images": [site.entry("a", "img", data)]}
    doc.update(top)
    path = site.root / "index.json"
    path.write_bytes(json.dumps(doc).encode())
    key.sign_file(str(path), timestamp=timestamp)
    return site.url("/index.json")


def break_index(case, site, key, newer, now):
    """Serves, for `case`, an index offering the update `newer` that the launcher cannot take;
    returns the index URL to use and the reason it should give."""
    url = site.url("/index.json")
    if case == "unreachable":
        return closed_port_url("/index.json"), "Failed to connect to 127.0.0.1"
    if case == "expired":
        signed_site(site, key, newer, now, expires=EXPIRED)
        return url, "the image index expired on " + EXPIRED
    if case == "rollback":
        signed_site(site, key, newer, now - 1000)
        return url, "index is older than the one already seen"
    signed_site(site, key, newer, now)
    if case == "missing signature":
        (site.root / "index.json.minisig").unlink()
        return url, "index signature is not valid: cannot fetch " + url + ".minisig"
    if case == "refused signature":
        (site.root / "index.json").write_bytes(b'{"images": []}')
        return url, "index signature is not valid: signature does not match"
    raise AssertionError(case)


@pytest.mark.parametrize("case", ["unreachable", "refused signature", "missing signature",
                                  "rollback", "expired"])
def test_an_update_that_could_not_be_checked_names_the_installed_image(state, site, tmp_path,
                                                                       case):
    key = make_key(str(tmp_path))
    keys = ["--trust-key", key.public_key]
    old, new = image_bytes(4000, 1), image_bytes(4000, 2)
    site.publish("img", old)
    now = int(time.time())
    url = signed_site(site, key, old, now - 100)
    succeeded(run(["--index-url", url, *keys, "fetch", "a"], state=state, timeout=60), "a")

    site.publish("img", new)
    url, reason = break_index(case, site, key, new, now)
    site.clear()
    r = run(["--index-url", url, *keys, "fetch", "a", "--update"], state=state, timeout=60)
    succeeded(r, "a")
    found = messages(r.stderr)
    assert len(found) == 1 and found[0].startswith(CHECK + reason), found
    assert site.image_gets("img") == []
    assert (state / "images" / "a" / "base.qcow2").read_bytes() == old


# In a private mount namespace: the installed image is copied onto a small tmpfs, which is then
# filled, so that the index download of the update finds no room.
FULL_DISK_SCRIPT = """
mount -t tmpfs -o size=1m tmpfs "$1" || exit 99
shift
cp -a "$TEMPLATE" "$STATE" || exit 98
head -c 2M /dev/zero > "$FILLER" 2>/dev/null
"$@" 2>"$ERR"; echo "exit=$?"
"""


def test_no_room_for_the_index_download_is_an_update_not_checked(launcher, tmp_path, site):
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare for a private size-limited tmpfs")
    data = image_bytes(64 * 1024, 3)
    site.publish("img", data)
    index = site.write_index([site.entry("a", "img", data)])
    template = tmp_path / "template"
    succeeded(run(["--index-url", index, "fetch", "a"], state=template, timeout=60), "a")
    mnt = tmp_path / "small"
    mnt.mkdir()
    state = mnt / "state"
    err = tmp_path / "update.err"
    env = base_env(TEMPLATE=str(template), STATE=str(state), FILLER=str(mnt / "filler"),
                   ERR=str(err))
    site.clear()
    r = subprocess.run(["unshare", "-rm", "sh", "-c", FULL_DISK_SCRIPT, "sh", str(mnt),
                        *fetch_argv(launcher, state, index, ["a", "--update"])],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if r.returncode in (98, 99) or b"exit=" not in r.stdout:
        pytest.skip("cannot mount a private tmpfs here: " + r.stderr.decode(errors="replace"))
    assert r.stdout.decode().splitlines() == ["id=a", "exit=0"], (r.stdout, err.read_bytes())
    found = messages(err.read_bytes())
    assert len(found) == 1 and found[0].startswith(CHECK + "cannot write "), found
    assert found[0].endswith(": No space left on device"), found
    assert site.paths() == ["/index.json"]
