#!/usr/bin/python3
"""Times `list --json` on a catalog of 1,000 and of 10,000 images and prints the ratio.

Each catalog has N published images (a file-URL index) and N installed ones: half of the
installed images are published ones (their checksums are compared), half are local-only (their
meta.json is read). Ten times the images should cost at most about twelve times the time.

Usage: bench/list_bench.py [LAUNCHER]   (default: $WRENHOLLOW_LAUNCHER, else build/...)
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SIZES = (1000, 10000)
REPEATS = 3
GOAL = 12.0


def launcher_path():
    if len(sys.argv) > 1:
        return sys.argv[1]
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                           "wrenhollow-emulator-launcher")
    return os.environ.get("WRENHOLLOW_LAUNCHER") or default


def make_state(top, n):
    """A state directory and index URL for a catalog of `n` published and `n` installed images."""
    state = os.path.join(top, "state-%d" % n)
    images = []
    for i in range(n):
        data = b"image %d" % i
        images.append({"id": "img-%06d" % i, "channel": "stable", "label": "Image %d" % i,
                       "version": "1.%d" % i, "url": "http://127.0.0.1:9/img-%06d.qcow2" % i,
                       "sha256": hashlib.sha256(data).hexdigest(), "size": 1 << 30,
                       "last_modified": "2024-05-01T12:34:56Z"})
    installed = ["img-%06d" % i for i in range(n // 2)] + ["local-%06d" % i for i in range(n // 2)]
    for i, image_id in enumerate(installed):
        d = os.path.join(state, "images", image_id)
        os.makedirs(d)
        data = b"image %d" % i
        with open(os.path.join(d, "base.qcow2"), "wb") as f:
            f.write(data)
        with open(os.path.join(d, "base.qcow2.sha256"), "w") as f:
            f.write(hashlib.sha256(data).hexdigest() + "  base.qcow2\n")
        meta = {"channel": "stable", "downloaded_at": "2024-05-01T12:34:56Z", "id": image_id,
                "label": "Installed %s" % image_id, "size": len(data),
                "url": "http://127.0.0.1:9/%s.qcow2" % image_id, "version": "0.%d" % i}
        with open(os.path.join(d, "meta.json"), "w") as f:
            json.dump(meta, f, indent=2, sort_keys=True)
    index = os.path.join(top, "index-%d.json" % n)
    with open(index, "w") as f:
        json.dump({"images": images, "latest_release": images[-1]["id"]}, f, indent=2)
    return state, "file://" + index


def time_list(launcher, state, url, n):
    argv = [launcher, "--state", state, "--index-url", url, "list", "--json"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("WRENHOLLOW_")}
    best = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=600)
        elapsed = time.perf_counter() - start
        if r.returncode != 0 or r.stderr:
            sys.exit("list failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
        rows = json.loads(r.stdout)
        if len(rows) != n + n // 2:
            sys.exit("expected %d rows, got %d" % (n + n // 2, len(rows)))
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    launcher = launcher_path()
    if not os.access(launcher, os.X_OK):
        sys.exit("no launcher at %s (build it, or pass its path)" % launcher)
    top = tempfile.mkdtemp(prefix="wrenhollow-list-bench-")
    try:
        times = {}
        for n in SIZES:
            state, url = make_state(top, n)
            times[n] = time_list(launcher, state, url, n)
            print("list --json, %6d published + %6d installed: %8.3f s (best of %d)"
                  % (n, n, times[n], REPEATS))
        ratio = times[SIZES[1]] / times[SIZES[0]]
        verdict = "ok" if ratio <= GOAL else "ABOVE GOAL"
        print("ratio %d/%d: %.2f (goal <= %.0f): %s" % (SIZES[1], SIZES[0], ratio, GOAL, verdict))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
