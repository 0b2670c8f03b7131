#!/usr/bin/env python3
"""Times the publisher against the standard tools, in the same invocation:

  fresh:     publishing a site of one new 1 GiB image (SHA-256, .sha256 document, zsync control
             file, index) / `sha256sum` then `zsyncmake` on the same file (goal <= 0.6)
  unchanged: republishing a site of 100 unchanged images, index signed again (goal < 0.2 s)

Each figure is the median of RUNS (default 3) runs, the file read from the page cache by every
side alike (each is read once before timing). SIZE_MIB (default 1024) sets the image size.

Usage: bench/publish_bench.py [PUBLISHER]   (default: $WRENHOLLOW_PUBLISH, else build/...)
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv, **kwargs):
    started = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   **kwargs)
    return time.monotonic() - started


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            piece = min(left, 16 << 20)
            f.write(os.urandom(piece))
            left -= piece


def fresh_ratio(publisher, scratch, size, runs):
    site = os.path.join(scratch, "fresh")
    os.makedirs(site)
    image = os.path.join(site, "big.qcow2")
    write_random(image, size)
    with open(os.path.join(site, "index.json"), "w") as f:
        json.dump({"images": [{"id": "big", "url": "big.qcow2"}]}, f)
    subprocess.run(["cat", image], check=True, stdout=subprocess.DEVNULL)
    ours, theirs = [], []
    for _ in range(runs):
        # A fresh publish: no cache, nothing written before.
        for name in (".wrenhollow-publish-cache", "big.qcow2.sha256", "big.qcow2.zsync"):
            if os.path.exists(os.path.join(site, name)):
                os.unlink(os.path.join(site, name))
        ours.append(timed([publisher, site]))
        theirs.append(timed(["sh", "-c", 'sha256sum "$1" > "$1.ref.sha256" && '
                                         'zsyncmake -u big.qcow2 -o "$1.ref.zsync" "$1"',
                             "sh", image]))
    mine, ref = statistics.median(ours), statistics.median(theirs)
    print("fresh %d MiB: publish %.2f s, sha256sum + zsyncmake %.2f s, ratio %.3f (goal <= 0.6)"
          % (size >> 20, mine, ref, mine / ref))


def unchanged_time(publisher, scratch, runs):
    site = os.path.join(scratch, "many")
    os.makedirs(site)
    keys = os.path.join(scratch, "keys")
    os.makedirs(keys)
    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(keys, "site.pub"), "-s",
                    os.path.join(keys, "site.key")], check=True, stdout=subprocess.DEVNULL)
    entries = []
    for k in range(100):
        name = "image%03d.qcow2" % k
        write_random(os.path.join(site, name), 1 << 20)
        entries.append({"id": "image%03d" % k, "url": name})
    with open(os.path.join(site, "index.json"), "w") as f:
        json.dump({"images": entries}, f)
    argv = [publisher, site, "--key", os.path.join(keys, "site.key"), "--expires", "30d"]
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    times = [timed(argv) for _ in range(runs)]
    print("unchanged 100 images: republish and sign again %.3f s (goal < 0.2 s)"
          % statistics.median(times))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    publisher = (sys.argv[1] if len(sys.argv) > 1 else os.environ.get(
        "WRENHOLLOW_PUBLISH",
        os.path.join(here, "..", "build", "src", "publish", "wrenhollow-emulator-publish")))
    if not os.access(publisher, os.X_OK):
        sys.exit("publish_bench: no publisher at %s (build it first)" % publisher)
    for tool in ("sha256sum", "zsyncmake", "minisign"):
        if shutil.which(tool) is None:
            sys.exit("publish_bench: %s is missing (scripts/setup installs it)" % tool)
    runs = int(os.environ.get("RUNS", "3"))
    size = int(os.environ.get("SIZE_MIB", "1024")) << 20
    scratch = tempfile.mkdtemp(prefix="wrenhollow-publish-bench.")
    try:
        fresh_ratio(os.path.abspath(publisher), scratch, size, runs)
        unchanged_time(os.path.abspath(publisher), scratch, runs)
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
