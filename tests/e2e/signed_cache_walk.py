"""Kills a refresh of a signed index after each of its file-system operations in turn (as
crash_walk.py does for installs) and checks, after each, that the cache is still trusted with the
index's origin down (an installed image repairs from the cached signed digest, the cached rows
are shown as signed) and that the next good refresh keeps exactly the new pair.

Usage: signed_cache_walk.py from_pair|from_earlier, the cache the walk starts from: this build's
pair or an earlier build's "index.json" and "index.json.minisig"; exit 5 when it cannot run
here."""

import json
import shutil
import sys
import time

import crash_walk
from crash_walk import SKIP, ok, publish, run, walk
from fetch_helpers import closed_port_url  # noqa: E402 (crash_walk set the path)
from signing import SigningKey, cached_index as cached_pair


def publish_index(site, key, data, ids, timestamp):
    doc = {"images": [site.entry(i, "img", data) for i in ids]}
    path = site.root / "index.json"
    path.write_bytes(json.dumps(doc, indent=1).encode())
    signature = key.sign_file(str(path), timestamp=timestamp)
    return site.url("/index.json"), (path.read_bytes(), signature)


def signed_rows(state, options, words=()):
    r = run(state, [*options, "list", "--json", *words])
    ok(r)
    return [(row["id"], row["signed"]) for row in json.loads(r.stdout)]


def refresh(root, site, form):
    if shutil.which("minisign") is None:
        print("skipped: minisign is not installed")
        sys.exit(SKIP)
    key = SigningKey(str(root))
    trust = ["--trust-key", key.public_key]
    data = publish(site, "img", 1)
    now = int(time.time())
    url, first = publish_index(site, key, data, ["a"], now - 200)
    template = root / "template"
    ok(run(template, ["--index-url", url, *trust, "fetch", "a"]), "id=a\n")
    if form == "earlier":
        for p in template.iterdir():
            if p.name.startswith("signed-index"):
                p.unlink()
        (template / "index.json").write_bytes(first[0])
        (template / "index.json.minisig").write_bytes(first[1])
    url, second = publish_index(site, key, data, ["a", "b"], now - 100)
    down = ["--index-url", closed_port_url("/index.json"), *trust]

    def recover(state):
        assert cached_pair(state) in (list(first), list(second)), cached_pair(state)
        assert signed_rows(state, down, ["--offline"]) == [("a", True)]
        r = run(state, [*down, "repair", "a"])
        ok(r, "a: repaired\n")
        assert crash_walk.read(state / "images" / "a" / "base.qcow2") == data
        assert signed_rows(state, ["--index-url", url, *trust]) == [("a", True), ("b", True)]
        assert cached_pair(state) == list(second)
        bodies = [p.name for p in state.iterdir() if p.name.startswith("signed-index.")
                  and p.name.endswith(".json")]
        assert len(bodies) == 1, bodies
        assert not (state / "index.json.minisig").exists()

    walk(template, lambda s, n: run(s, ["--index-url", url, *trust, "list"], kill_after=n),
         recover)


def from_pair(root, site):
    refresh(root, site, "pair")


def from_earlier(root, site):
    refresh(root, site, "earlier")


if __name__ == "__main__":
    crash_walk.OPERATIONS = {f.__name__: f for f in (from_pair, from_earlier)}
    sys.exit(crash_walk.main())
