#!/usr/bin/python3
"""Processor cost of the chooser window under Xvfb: idle, and while a download runs.

1. Idle: an interactive window (no unattended script) with a few installed images and no index
   URL, left alone for 5 s. Its CPU time (utime + stime of /proc/<pid>/stat) should grow by less
   than 10 ms: the loop sleeps in the event queue and nothing animates.
2. Downloading: the window downloads an image from the loopback test server, throttled so that
   the transfer outlasts the measurement. Over 5 s, the launcher process (window and download
   thread together) should use less than 5 % of one core, and the window should still redraw at
   least every 250 ms plus the time to draw a frame. Redraws are counted with strace on the
   window's thread: each loop iteration waits once in the event queue (a poll with a timeout)
   and then draws one frame.

3. Frame cost against the number of rows: the processor time of one frame with 100,000 rows
   and a filter typed into the window against one row, in the same invocation. Unattended runs
   draw one frame per idle iteration; two runs of different lengths per catalog give the cost of
   a frame without the start-up. The filter is typed through the X server (xdotool) in every
   run, so that its cost cancels out as the start-up's does.

Usage: bench/gui_idle.py [LAUNCHER]   (default: $WRENHOLLOW_LAUNCHER, else build/...)
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))

from gui_helpers import Xvfb, XInput, entry, install, publish, write_index  # noqa: E402
import test_server  # noqa: E402
from processes import stop_process as stop  # noqa: E402

SECONDS = 5.0
IDLE_GOAL_MS = 10.0
DOWNLOAD_GOAL_PERCENT = 5.0
REDRAW_GOAL_MS = 250.0
MANY_ROWS = 100000
FRAME_RATIO_GOAL = 1.3
SHORT_RUN, LONG_RUN = 400, 1000
TITLE = "Wrenhollow Emulator 0.1.0"
TICKS = os.sysconf("SC_CLK_TCK")


def launcher_path():
    if len(sys.argv) > 1:
        return sys.argv[1]
    default = os.path.join(HERE, "..", "build", "wrenhollow-emulator-launcher")
    return os.environ.get("WRENHOLLOW_LAUNCHER") or default


def cpu_ms(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line; the text after ")" starts at 3.
    return (int(fields[11]) + int(fields[12])) * 1000.0 / TICKS


def start_window(launcher, state, index_url, display, runtime, smoke=None, keys=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("WRENHOLLOW_")}
    env.update(DISPLAY=display, XDG_RUNTIME_DIR=runtime, WRENHOLLOW_EMULATOR_LAUNCHER_SCALE="1")
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("SDL_VIDEODRIVER", None)
    if smoke:
        env["WRENHOLLOW_LAUNCHER_SMOKE"] = smoke
        env["WRENHOLLOW_LAUNCHER_SMOKE_KEYS"] = keys or ""
    return subprocess.Popen([launcher, "--state", state, "--index-url", index_url, "gui"],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def measure_idle(launcher, top, display, runtime):
    state = os.path.join(top, "idle-state")
    for name in ("alpha", "beta", "gamma"):
        install(pathlib.Path(state), name, name.encode() * 100)
    proc = start_window(launcher, state, "", display, runtime)
    try:
        time.sleep(1.5)  # start-up, the first frames and the (instant) refresh
        if proc.poll() is not None:
            raise RuntimeError("the window ended early with %d" % proc.returncode)
        before = cpu_ms(proc.pid)
        time.sleep(SECONDS)
        return cpu_ms(proc.pid) - before
    finally:
        stop(proc)


def wait_times(pid, seconds):
    """Time stamps of the waits with a timeout made by thread `pid`, traced for `seconds`."""
    if not shutil.which("strace"):
        return None
    trace = subprocess.run(
        ["timeout", "-s", "INT", str(seconds), "strace", "-q", "-ttt", "-p", str(pid),
         "-e", "trace=poll"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    stamps = []
    for line in trace.stderr.splitlines():
        m = re.match(r"(\d+\.\d+) poll\((.*), (-?\d+)\)\s+=", line)
        # The event queue waits with a timeout; X11 round trips wait without one (-1) and
        # non-blocking checks pass 0.
        if m and int(m.group(3)) > 0:
            stamps.append(float(m.group(1)))
    return stamps


def measure_download(launcher, top, display, runtime):
    root = os.path.join(top, "www")
    os.makedirs(root)
    data = os.urandom(4 << 20)
    rel = publish(pathlib.Path(root), "big", data)
    server = test_server.start_server(root)
    state = os.path.join(top, "download-state")
    try:
        # 150 KB/s: the 4 MB transfer lasts about 28 s, longer than the measurement.
        write_index(pathlib.Path(root) / "index.json",
                    [entry("big", server.url("/f/rate=150000/" + rel), data)])
        proc = start_window(launcher, state, server.url("/index.json"), display, runtime,
                            smoke="3", keys="enter")
        try:
            part = os.path.join(state, "images", "big", "base.qcow2.part")
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and proc.poll() is None:
                if os.path.exists(part) and os.path.getsize(part) > 0:
                    break
                time.sleep(0.05)
            else:
                raise RuntimeError("the download did not start")
            time.sleep(1.0)
            before = cpu_ms(proc.pid)
            t0 = time.monotonic()
            stamps = wait_times(proc.pid, SECONDS)
            if stamps is None:
                time.sleep(SECONDS)
            elapsed = time.monotonic() - t0
            used = cpu_ms(proc.pid) - before
            if proc.poll() is not None:
                raise RuntimeError("the window ended during the measurement")
            return used / (elapsed * 1000.0) * 100.0, stamps
        finally:
            stop(proc)
    finally:
        server.stop()


def type_filter(display, proc, text):
    """Puts `text` into the window's filter as a person would: Ctrl+F, then the keys."""
    x = XInput(display)
    try:
        left, top = x.wait_for_window(TITLE, proc)
        x.move(left + 300, top + 49)
    finally:
        x.close()
    env = dict(os.environ, DISPLAY=display)
    subprocess.run(["xdotool", "key", "ctrl+f"], env=env, check=True, timeout=30)
    subprocess.run(["xdotool", "type", "--delay", "30", text], env=env, check=True, timeout=30)


def run_frames(launcher, state, index_url, display, runtime, frames, typed):
    """Processor time in ms of an unattended run that counts `frames` idle frames, with `typed`
    typed into the filter."""
    proc = start_window(launcher, state, index_url, display, runtime, smoke=str(frames))
    try:
        type_filter(display, proc, typed)
        _, status, usage = os.wait4(proc.pid, 0)
    except BaseException:
        stop(proc)
        raise
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 10:
        raise RuntimeError("the window ended with %d" % proc.returncode)
    return (usage.ru_utime + usage.ru_stime) * 1000.0


def frame_ms(launcher, top, display, runtime, rows, typed):
    """Processor time of one frame with a catalog of `rows` published images and `typed` in the
    filter."""
    www = pathlib.Path(top) / ("rows-%d" % rows)
    index = write_index(www / "index.json",
                        [entry("img%06d" % i, "http://127.0.0.1:9/img", b"img")
                         for i in range(rows)])
    state = str(www / "state")
    url = "file://%s" % index
    # The first run writes the index cache that the others then also read at start-up.
    run_frames(launcher, state, url, display, runtime, SHORT_RUN, typed)
    short = run_frames(launcher, state, url, display, runtime, SHORT_RUN, typed)
    long = run_frames(launcher, state, url, display, runtime, LONG_RUN, typed)
    return max(0.0, long - short) / (LONG_RUN - SHORT_RUN)


def main():
    launcher = launcher_path()
    if not os.path.exists(launcher):
        sys.exit("launcher not found: %s" % launcher)
    if not shutil.which("Xvfb"):
        sys.exit("Xvfb is not installed")
    if not shutil.which("xdotool"):
        sys.exit("xdotool is not installed")
    top = tempfile.mkdtemp(prefix="gui-idle-bench-")
    runtime = os.path.join(top, "runtime")
    os.mkdir(runtime, 0o700)
    x = Xvfb()
    display = x.start()
    ok = True
    try:
        # The one row matches its filter; of the many, "img0123" leaves a hundred.
        one = frame_ms(launcher, top, display, runtime, 1, "img0")
        many = frame_ms(launcher, top, display, runtime, MANY_ROWS, "img0123")
        ratio = many / one if one > 0 else float("inf")
        print("frame: %.2f ms with %d rows and a filter against %.2f ms with 1 row (ratio %.2f, "
              "goal <= %.1f)" % (many, MANY_ROWS, one, ratio, FRAME_RATIO_GOAL))
        ok &= ratio <= FRAME_RATIO_GOAL
        idle = measure_idle(launcher, top, display, runtime)
        print("idle window: %.1f ms of CPU time in %.0f s (goal < %.0f ms)"
              % (idle, SECONDS, IDLE_GOAL_MS))
        ok &= idle < IDLE_GOAL_MS
        percent, stamps = measure_download(launcher, top, display, runtime)
        print("downloading: %.2f %% of one core (goal < %.0f %%)"
              % (percent, DOWNLOAD_GOAL_PERCENT))
        ok &= percent < DOWNLOAD_GOAL_PERCENT
        if stamps is None:
            print("redraws: not counted (strace is missing)")
        elif len(stamps) < 2:
            print("redraws: fewer than two waits traced")
            ok = False
        else:
            gaps = [(b - a) * 1000.0 for a, b in zip(stamps, stamps[1:])]
            print("redraws: %d in %.1f s, longest gap %.0f ms (goal: a wait of at most %.0f ms, "
                  "then one frame)" % (len(stamps), stamps[-1] - stamps[0], max(gaps),
                                       REDRAW_GOAL_MS))
            ok &= max(gaps) < REDRAW_GOAL_MS + 50.0
    finally:
        x.stop()
        shutil.rmtree(top, ignore_errors=True)
    print("result: %s" % ("ok" if ok else "goal missed"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
