#!/usr/bin/python3
"""Times `fetch` of a 1 GiB image over loopback HTTP from the tests' server in two cases, each
side RUNS times (default 3), alternately, medians compared:

  dropped:    the connection is cut three times (after 256 MiB of each of the first three
              responses), against the same fetch undisturbed; the retry waits are set to 0 so
              only the work counts (goal: ratio <= 1.10), and the bytes the server sent for the
              image add up to its size exactly (no byte fetched twice).
  limit-rate: `--limit-rate 50M`; the rate from the start to the first "Verifying" line, against
              50 MiB/s (goal: within 3%).

Usage: bench/flaky_fetch_bench.py [LAUNCHER]   (default: $WRENHOLLOW_LAUNCHER, else build/...)
CASES (default "dropped limit-rate") picks the cases. STATE_ROOT (default: the scratch directory)
is where the state directory goes: on a tmpfs such as /dev/shm the disk's flush times, which vary
by a second from run to run on a shared machine, leave the comparison.
"""

import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))

import test_server  # noqa: E402

SIZE = 1 << 30
CUT = 256 << 20
RATE = 50 << 20


def make_image(site):
    path = os.path.join(site, "image.qcow2")
    digest = hashlib.sha256()
    with open(path, "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(SIZE >> 20):
            # Each MiB differs, so that no two parts of the file share a digest.
            chunk = i.to_bytes(8, "little") + block[8:]
            digest.update(chunk)
            f.write(chunk)
    return digest.hexdigest()


def write_index(site, name, url, digest):
    with open(os.path.join(site, name), "w") as f:
        json.dump({"images": [{"id": "bench", "label": "Bench image", "url": url,
                               "sha256": digest, "size": SIZE}]}, f)


def fetch(launcher, state, index_url, options=(), env=None):
    """Seconds of one fetch, and the seconds until its first "Verifying" line."""
    shutil.rmtree(state, ignore_errors=True)
    subprocess.run(["sync"], check=True)
    began = time.monotonic()
    p = subprocess.Popen([launcher, "--state", state, "--index-url", index_url, *options,
                          "fetch", "bench"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, env=env)
    verifying = None
    lines = []
    for line in p.stderr:
        lines.append(line)
        if verifying is None and b"Verifying" in line:
            verifying = time.monotonic() - began
    out = p.stdout.read()
    p.wait()
    took = time.monotonic() - began
    if p.returncode != 0 or out != b"id=bench\n":
        sys.exit("flaky_fetch_bench: fetch failed:\n" + b"".join(lines).decode())
    shutil.rmtree(state, ignore_errors=True)
    return took, verifying, lines


def sent_for_image(server):
    gets = [r for r in server.requests() if r["path"].endswith("/image.qcow2")]
    return sum(r["sent"] for r in gets), len(gets)


def main():
    launcher = sys.argv[1] if len(sys.argv) > 1 else os.environ.get(
        "WRENHOLLOW_LAUNCHER", os.path.join(ROOT, "build", "wrenhollow-emulator-launcher"))
    if not os.access(launcher, os.X_OK):
        sys.exit("flaky_fetch_bench: no launcher at %s (build it first)" % launcher)
    runs = int(os.environ.get("RUNS", "3"))
    cases = os.environ.get("CASES", "dropped limit-rate").split()
    scratch = tempfile.mkdtemp(prefix="wrenhollow-flaky-bench.")
    server = None
    try:
        site = os.path.join(scratch, "site")
        os.mkdir(site)
        print("flaky_fetch_bench: generating a 1 GiB image", file=sys.stderr)
        digest = make_image(site)
        server = test_server.start_server(site)
        write_index(site, "plain.json", server.url("/image.qcow2"), digest)
        write_index(site, "cut.json", server.url("/f/cut=%d,times=3/image.qcow2" % CUT), digest)
        state_root = os.environ.get("STATE_ROOT") or scratch
        state = tempfile.mkdtemp(prefix="wrenhollow-flaky-state.", dir=state_root)
        env = dict(os.environ, WRENHOLLOW_EMULATOR_RETRY_WAIT_MS="0")

        if "dropped" in cases:
            plain, cut = [], []
            for i in range(runs):
                server.clear()
                p, _, _ = fetch(launcher, state, server.url("/plain.json"), env=env)
                server.clear()
                c, _, lines = fetch(launcher, state, server.url("/cut.json"), env=env)
                sent, gets = sent_for_image(server)
                print("dropped run %d: undisturbed %.3f s, three cuts %.3f s (%d requests, %d "
                      "bytes sent for %d)" % (i + 1, p, c, gets, sent, SIZE))
                if sent != SIZE or gets != 4:
                    sys.exit("flaky_fetch_bench: the image was not fetched exactly once")
                plain.append(p)
                cut.append(c)
            pm, cm = statistics.median(plain), statistics.median(cut)
            print("dropped: three cuts %.3f s, undisturbed %.3f s, ratio %.3f (goal <= 1.10)"
                  % (cm, pm, cm / pm))

        if "limit-rate" in cases:
            rates = []
            for i in range(runs):
                took, verifying, _ = fetch(launcher, state, server.url("/plain.json"),
                                           options=["--limit-rate", "50M"])
                rate = SIZE / verifying
                print("limit-rate run %d: %.3f s in all, %.3f s to verify, %.2f MiB/s"
                      % (i + 1, took, verifying, rate / (1 << 20)))
                rates.append(rate)
            rm = statistics.median(rates)
            print("limit-rate: %.2f MiB/s against 50 MiB/s, off by %.2f%% (goal within 3%%)"
                  % (rm / (1 << 20), abs(rm - RATE) / RATE * 100))
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(scratch, ignore_errors=True)
        if "state" in locals():
            shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    main()
