#!/usr/bin/python3
"""Times `list --json` on catalogs of 1,000, 10,000 and 100,000 images and prints the ratios.

Each catalog has N published images (a file-URL index) and N installed ones: half of the
installed images are published ones (their checksums are compared), half are local-only (their
meta.json is read); some have saved state, some published ones an unfinished download. Ten times
the images should cost at most about twelve times the time.

It prints the user and the system time of each catalog (goal at 100,000: system time below user
time). With a reference launcher (a build of an earlier commit) it runs that one alternately with
this one on the same catalogs, compares the medians (goal at 100,000: at most 0.75 of the
reference's time) and the peak memory, and checks that the table and the JSON keys both versions
write are byte for byte the same.

Usage: bench/list_bench.py [LAUNCHER] [REFERENCE]   (default: $WRENHOLLOW_LAUNCHER, else build/...)
"""
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = (1000, 10000, 100000)
REPEATS = int(os.environ.get("RUNS", "5"))
GOAL = 12.0
GOAL_AGAINST_REFERENCE = 0.75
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
    """One run: (seconds, peak RSS in bytes, user seconds, system seconds, stdout)."""
    # A child of this process would start with this process's memory in its peak, so the
    # peak comes from time(1), whose child starts small.
    fd, peak_file = tempfile.mkstemp()
    os.close(fd)
    argv = [TIME, "-f", "%M %U %S", "-o", peak_file,
            launcher, "--state", state, "--index-url", url, "list", *args]
    env = {k: v for k, v in os.environ.items() if not k.startswith("WRENHOLLOW_")}
    try:
        start = time.perf_counter()
        r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=600)
        elapsed = time.perf_counter() - start
        with open(peak_file) as f:
            peak, user, system = f.read().split()[-3:]
    finally:
        os.remove(peak_file)
    if r.returncode != 0 or r.stderr:
        sys.exit("list failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")))
    return elapsed, int(peak) * 1024, float(user), float(system), r.stdout


class Timing:
    """The runs of one launcher: each run's times, the highest peak, the last output."""

    def __init__(self):
        self.elapsed, self.user, self.system, self.peak, self.stdout = [], [], [], 0, b""


def time_list(launchers, state, url, n):
    """Runs each of `launchers` REPEATS times, alternately; a Timing for each."""
    timings = [Timing() for _ in launchers]
    for _ in range(REPEATS):
        for launcher, t in zip(launchers, timings):
            elapsed, rss, user, system, t.stdout = run_list(launcher, state, url, ["--json"])
            rows = json.loads(t.stdout)
            if len(rows) != n + n // 2:
                sys.exit("expected %d rows, got %d" % (n + n // 2, len(rows)))
            t.elapsed.append(elapsed)
            t.user.append(user)
            t.system.append(system)
            t.peak = max(t.peak, rss)
    return timings


NEW_KEY_LINE = re.compile(
    rb'^    "(path|installed_version|partial_size|signed|fetched_bytes|last_used)": .*\n', re.M)


def same_output(launcher, reference, state, url, json_out, ref_json_out):
    """The table byte for byte, and the JSON once the keys only the newer version has are cut."""
    table = run_list(launcher, state, url, [])[-1]
    ref_table = run_list(reference, state, url, [])[-1]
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
            timings = time_list([p for p in (launcher, reference) if p], state, url, n)
            ours = timings[0]
            times[n] = statistics.median(ours.elapsed)
            user, system = statistics.median(ours.user), statistics.median(ours.system)
            print("list --json, %6d published + %6d installed: %8.3f s (median of %d), "
                  "user %.2f s, system %.2f s, peak %4d MiB"
                  % (n, n, times[n], REPEATS, user, system, ours.peak >> 20))
            if n == SIZES[-1]:
                print("  system / user: %.2f (goal < 1): %s"
                      % (system / user, "ok" if system < user else "ABOVE GOAL"))
                # What one directory costs, to set beside the cost of each of its lookups and opens.
                dirs = len(os.listdir(os.path.join(state, "images")))
                print("  system time per image directory: %.1f us (%d directories), user %.1f us"
                      % (system / dirs * 1e6, dirs, user / dirs * 1e6))
            if reference:
                ref = timings[1]
                ref_time = statistics.median(ref.elapsed)
                same = same_output(launcher, reference, state, url, ours.stdout, ref.stdout)
                ref_user, ref_system = statistics.median(ref.user), statistics.median(ref.system)
                print("  reference:                            %8.3f s, user %.2f s, system "
                      "%.2f s, peak %4d MiB; time ratio %.2f (user %.2f, system %.2f), "
                      "memory ratio %.2f, output %s"
                      % (ref_time, ref_user, ref_system, ref.peak >> 20, times[n] / ref_time,
                         user / ref_user if ref_user else 0.0,
                         system / ref_system if ref_system else 0.0, ours.peak / ref.peak,
                         "same" if same else "DIFFERENT"))
                if n == SIZES[-1]:
                    ratio = times[n] / ref_time
                    print("  time / reference: %.2f (goal <= %.2f): %s"
                          % (ratio, GOAL_AGAINST_REFERENCE,
                             "ok" if ratio <= GOAL_AGAINST_REFERENCE else "ABOVE GOAL"))
            shutil.rmtree(state, ignore_errors=True)
        for small, large in zip(SIZES, SIZES[1:]):
            ratio = times[large] / times[small]
            verdict = "ok" if ratio <= GOAL else "ABOVE GOAL"
            print("ratio %d/%d: %.2f (goal <= %.0f): %s" % (large, small, ratio, GOAL, verdict))
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
