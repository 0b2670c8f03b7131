#!/usr/bin/python3
"""Times `list --json` on catalogs of 1,000, 10,000 and 100,000 images and prints the ratios.

Each catalog has N published images (a file-URL index) and N installed ones: half of the
installed images are published ones (their checksums are compared), half are local-only (their
meta.json is read); some have saved state, some published ones an unfinished download. Ten times
the images should cost at most about twelve times the time.

With a reference launcher (a build of an earlier commit) it also runs that one on the same
catalogs, prints the time and peak-memory ratios, and checks that the table and the JSON keys
both versions write are byte for byte the same.

Usage: bench/list_bench.py [LAUNCHER] [REFERENCE]   (default: $WRENHOLLOW_LAUNCHER, else build/...)
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SIZES = (1000, 10000, 100000)
REPEATS = 3
GOAL = 12.0
TIME = "/usr/bin/time"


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
        if i % 7 == 0:
            with open(os.path.join(d, "disk.qcow2"), "wb") as f:
                f.write(b"changes")
    for i in range(n // 2, n, 10):
        d = os.path.join(state, "images", "img-%06d" % i)
        os.makedirs(d)
        with open(os.path.join(d, "base.qcow2.part"), "wb") as f:
            f.write(b"x" * i)
    index = os.path.join(top, "index-%d.json" % n)
    with open(index, "w") as f:
        json.dump({"images": images, "latest_release": images[-1]["id"]}, f, indent=2)
    return state, "file://" + index


def run_list(launcher, state, url, args):
    """One run: (seconds, peak RSS in bytes, stdout)."""
    # A child of this process would start with this process's memory in its peak, so the
    # peak comes from time(1), whose child starts small.
    fd, peak_file = tempfile.mkstemp()
    os.close(fd)
    argv = [TIME, "-f", "%M", "-o", peak_file,
            launcher, "--state", state, "--index-url", url, "list", *args]
    env = {k: v for k, v in os.environ.items() if not k.startswith("WRENHOLLOW_")}
    try:
        start = time.perf_counter()
        r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=600)
        elapsed = time.perf_counter() - start
        with open(peak_file) as f:
            peak = int(f.read().split()[-1]) * 1024
    finally:
        os.remove(peak_file)
    if r.returncode != 0 or r.stderr:
        sys.exit("list failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
    return elapsed, peak, r.stdout


def time_list(launcher, state, url, n):
    best, peak, stdout = None, 0, b""
    for _ in range(REPEATS):
        elapsed, rss, stdout = run_list(launcher, state, url, ["--json"])
        rows = json.loads(stdout)
        if len(rows) != n + n // 2:
            sys.exit("expected %d rows, got %d" % (n + n // 2, len(rows)))
        best = elapsed if best is None else min(best, elapsed)
        peak = max(peak, rss)
    return best, peak, stdout


NEW_KEY_LINE = re.compile(rb'^    "(path|installed_version|partial_size|signed)": .*\n', re.M)


def same_output(launcher, reference, state, url, json_out, ref_json_out):
    """The table byte for byte, and the JSON once the keys only the newer version has are cut."""
    table = run_list(launcher, state, url, [])[2]
    ref_table = run_list(reference, state, url, [])[2]
    return table == ref_table and NEW_KEY_LINE.sub(b"", json_out) == NEW_KEY_LINE.sub(b"", ref_json_out)


def main():
    launcher = launcher_path()
    reference = sys.argv[2] if len(sys.argv) > 2 else None
    if not os.access(TIME, os.X_OK):
        sys.exit("%s is needed to measure the peak memory (package time)" % TIME)
    for path in filter(None, (launcher, reference)):
        if not os.access(path, os.X_OK):
            sys.exit("no launcher at %s (build it, or pass its path)" % path)
    top = tempfile.mkdtemp(prefix="wrenhollow-list-bench-")
    try:
        times = {}
        for n in SIZES:
            state, url = make_state(top, n)
            times[n], peak, out = time_list(launcher, state, url, n)
            print("list --json, %6d published + %6d installed: %8.3f s (best of %d), peak %4d MiB"
                  % (n, n, times[n], REPEATS, peak >> 20))
            if reference:
                ref_time, ref_peak, ref_out = time_list(reference, state, url, n)
                same = same_output(launcher, reference, state, url, out, ref_out)
                print("  reference:                            %8.3f s, peak %4d MiB; "
                      "time ratio %.2f, memory ratio %.2f, output %s"
                      % (ref_time, ref_peak >> 20, times[n] / ref_time, peak / ref_peak,
                         "same" if same else "DIFFERENT"))
            shutil.rmtree(state, ignore_errors=True)
        for small, large in zip(SIZES, SIZES[1:]):
            ratio = times[large] / times[small]
            verdict = "ok" if ratio <= GOAL else "ABOVE GOAL"
            print("ratio %d/%d: %.2f (goal <= %.0f): %s" % (large, small, ratio, GOAL, verdict))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
