#!/usr/bin/python3
"""Start-up of a command that every wrapper run pays: `fetch` of an installed image (named at
once, no network), against `curl --version`, alternately in the same invocation, medians
compared (goal <= 0.90). A REFERENCE launcher (a build of an earlier commit) runs alongside.
Also lists the libraries the launcher links (goal: no SDL, X11, Wayland or PulseAudio library)
and counts those mapped by the running `fetch`.

Usage: bench/startup_bench.py [LAUNCHER] [REFERENCE]   (default: $WRENHOLLOW_LAUNCHER, else
build/...); RUNS (default 51) sets the runs of each side.
"""
import hashlib
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

GOAL = 0.90
WINDOW_LIBRARIES = re.compile(r"(?<![^/\s])lib(SDL2|X11|wayland-[a-z]+|pulse)[-.][^/\s]*")


def launcher_path():
    if len(sys.argv) > 1:
        return sys.argv[1]
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                           "wrenhollow-emulator-launcher")
    return os.environ.get("WRENHOLLOW_LAUNCHER") or default


def make_state(top):
    state = os.path.join(top, "state")
    d = os.path.join(state, "images", "bench")
    os.makedirs(d)
    data = b"qcow2 image"
    with open(os.path.join(d, "base.qcow2"), "wb") as f:
        f.write(data)
    with open(os.path.join(d, "base.qcow2.sha256"), "w") as f:
        f.write(hashlib.sha256(data).hexdigest() + "  base.qcow2\n")
    with open(os.path.join(state, "settings"), "w") as f:
        f.write("last_id=bench\n")
    return state


def timed(argv, env, expect=None):
    start = time.perf_counter()
    r = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if r.returncode != 0 or (expect is not None and r.stdout != expect):
        sys.exit("%s failed (%d): %s" % (argv[0], r.returncode, r.stderr.decode(errors="replace")))
    return elapsed


def initialised_libraries(argv, env):
    """The libraries the loader initialises in one run, as LD_DEBUG=libs reports them."""
    r = subprocess.run(argv, env=dict(env, LD_DEBUG="libs"), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    return sorted(set(re.findall(rb"calling init: (\S+)", r.stderr)))


def main():
    launcher = launcher_path()
    reference = sys.argv[2] if len(sys.argv) > 2 else None
    runs = int(os.environ.get("RUNS", "51"))
    top = tempfile.mkdtemp(prefix="wrenhollow-startup-bench-")
    state = make_state(top)
    env = {k: v for k, v in os.environ.items() if not k.startswith("WRENHOLLOW_")}
    env["WRENHOLLOW_EMULATOR_INDEX_URL"] = "http://127.0.0.1:9/index.json"
    sides = {"launcher": [launcher, "--state", state, "fetch"],
             "curl --version": ["curl", "--version"]}
    if reference:
        sides["reference"] = [reference, "--state", state, "fetch"]
    times = {name: [] for name in sides}
    for _ in range(runs):
        for name, argv in sides.items():
            expect = b"id=bench\n" if name != "curl --version" else None
            times[name].append(timed(argv, env, expect))
    medians = {name: statistics.median(t) for name, t in times.items()}
    for name, m in medians.items():
        print("%-16s median %.2f ms over %d runs" % (name, m * 1000, runs))
    ratio = medians["launcher"] / medians["curl --version"]
    print("fetch of an installed image / curl --version: %.3f (goal <= %.2f): %s"
          % (ratio, GOAL, "ok" if ratio <= GOAL else "ABOVE GOAL"))
    if reference:
        print("launcher / reference: %.3f" % (medians["launcher"] / medians["reference"]))
    for name in [n for n in ("launcher", "reference") if n in sides]:
        argv = sides[name]
        linked = subprocess.run(["ldd", argv[0]], stdout=subprocess.PIPE, text=True).stdout
        window = sorted(set(m.group(0) for m in WINDOW_LIBRARIES.finditer(linked)))
        loaded = initialised_libraries(argv, env)
        print("%s: ldd lists %d libraries, %d of the window's%s; %d initialised at run time"
              % (name, len(linked.strip().splitlines()), len(window),
                 (" (" + ", ".join(window) + ")") if window else "", len(loaded)))
    subprocess.run(["rm", "-rf", top])


if __name__ == "__main__":
    main()
