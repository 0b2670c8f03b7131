"""The terminal progress line fits the terminal: under a pseudo-terminal of 40 and of 200
columns every rewrite of the line stays one column short of the width, dropping the time left,
then the rate, rather than wrapping."""

import fcntl
import os
import pty
import struct
import subprocess
import termios
import time

import pytest

from conftest import base_env
from fetch_helpers import fetch_argv, image_bytes, read_until

SIZE = 1024 * 1024


def progress_on_terminal(launcher, state, site, columns, env=None):
    data = image_bytes(SIZE, 500)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data, path="/f/rate=262144/img")])
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    p = subprocess.Popen(fetch_argv(launcher, state, index, ["alpha"]),
                         env=env or base_env(COLUMNS=None), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    try:
        output = read_until(master, p, None, time.monotonic() + 60)
        stdout, _ = p.communicate(timeout=30)
    finally:
        p.kill()
        os.close(master)
    assert (p.returncode, stdout) == (0, b"id=alpha\n")
    text = output.decode().replace("\r\n", "\n")
    # Each rewrite of the line: what follows a carriage return up to the next one or a newline.
    return [part.split("\n")[0] for part in text.split("\r")[1:] if part.strip()]


@pytest.mark.parametrize("columns", [40, 200])
def test_every_rewrite_fits_the_terminal(launcher, state, site, columns):
    lines = progress_on_terminal(launcher, state, site, columns)
    downloading = [l for l in lines if l.startswith("Downloading")]
    assert len(downloading) >= 3, lines
    assert all(len(l) == columns - 1 for l in lines), [len(l) for l in lines]
    shown = [l.rstrip() for l in downloading]
    if columns == 40:
        # "Downloading  50%  512 KB / 1 MB   256 KB/s" does not fit: the rate goes, and with it
        # the time left.
        assert not any("/s" in l or "left" in l for l in shown), shown
    else:
        assert any("/s" in l and l.endswith(" left") for l in shown), shown


def test_columns_variable_without_a_window_size(launcher, state, site):
    # A pseudo-terminal of 0 columns reports no size: $COLUMNS is next.
    lines = progress_on_terminal(launcher, state, site, 0, env=base_env(COLUMNS="50"))
    assert lines and all(len(l) == 49 for l in lines), [len(l) for l in lines]
