"""Ctrl-C and SIGTERM during a download on a terminal: the download stops, the progress line is
ended, the partial file is kept and the next fetch resumes it with a range request."""

import fcntl
import os
import pty
import re
import signal
import subprocess
import termios
import time

import pytest

from conftest import base_env
from fetch_helpers import fetch_argv, image_bytes, image_dir, messages, read_until, sha256

SIZE = 4 * 1024 * 1024


def on_terminal(slave):
    """Makes the pseudo-terminal the child's controlling terminal, as a shell would."""
    def setup():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    return setup


@pytest.mark.parametrize("how, code", [("ctrl-c", 130), ("sigterm", 143), ("twice", -2)])
def test_interrupted_download_is_kept_and_resumed(launcher, state, site, how, code):
    data = image_bytes(SIZE, 90)
    site.publish("img", data)
    slow = site.write_index([site.entry("alpha", "img", data, path="/f/rate=262144/img")])
    master, slave = pty.openpty()
    p = subprocess.Popen(fetch_argv(launcher, state, slow, ["alpha"]), env=base_env(),
                         stdin=slave, stdout=subprocess.PIPE, stderr=slave,
                         preexec_fn=on_terminal(slave))
    os.close(slave)
    try:
        deadline = time.monotonic() + 30
        # Wait for a line that shows the rate and the time left.
        output = read_until(master, p, rb"Downloading +\d+%  [^\r]+ / 4 MB   [0-9.]+ KB/s   "
                                       rb"\d+s left", deadline)
        assert b" left" in output, output
        if how == "ctrl-c":
            os.write(master, b"\x03")
        elif how == "sigterm":
            p.send_signal(signal.SIGTERM)
        else:
            p.send_signal(signal.SIGINT)
            time.sleep(0.05)  # pace: two signals sent at once would merge into one
            p.send_signal(signal.SIGINT)
        output += read_until(master, p, None, deadline)
        stdout, _ = p.communicate(timeout=30)
    finally:
        p.kill()
        os.close(master)
    assert p.returncode == code
    assert stdout == b""
    part = image_dir(state, "alpha") / "base.qcow2.part"
    kept = part.stat().st_size
    assert 0 < kept < SIZE
    assert (image_dir(state, "alpha") / "base.qcow2.part.meta").read_text() == sha256(data) + "\n"
    text = output.decode().replace("\r\n", "\n")
    if how != "twice":
        # The progress line is ended before the one message about what was kept.
        last = text.rstrip("\n").split("\n")[-1]
        assert re.fullmatch(r"wrenhollow-emulator: interrupted; [0-9.]+ (KB|MB) kept for the "
                            r"next fetch of alpha", last), text
        assert text.endswith("\n")

    site.clear()
    fast = site.write_index([site.entry("alpha", "img", data)])
    r = subprocess.run(fetch_argv(launcher, state, fast, ["alpha"]), env=base_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=60)
    assert (r.returncode, r.stdout) == (0, b"id=alpha\n"), r.stderr
    assert "resuming with " in "\n".join(messages(r.stderr))
    assert [g["headers"].get("Range") for g in site.image_gets("img")] == ["bytes=%d-" % kept]
    assert (image_dir(state, "alpha") / "base.qcow2").read_bytes() == data
