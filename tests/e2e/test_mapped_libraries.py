"""Only the window maps the display, input and audio libraries: every other command starts
without them, which keeps its start-up short."""
import os
import re
import shutil
import signal
import socket
import subprocess

import pytest

from conftest import LAUNCHER, base_env
from gui_helpers import display, gui_env  # noqa: F401
from waiting import wait_until

# A library's file name as /proc/PID/maps and ldd show it, alone or at the end of its path.
WINDOW_LIBRARIES = re.compile(r"(?<![^/\s])lib(SDL2|X11|wayland-[a-z]+|pulse)[-.][^/\s]*")


class SilentServer:
    """Takes one connection on loopback, reads the request and never answers, so that the
    client waits there; the test ends the client and then closes this."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        self.url = "http://127.0.0.1:%d/index.json" % self.listener.getsockname()[1]
        self.connection = None

    def wait_for_request(self):
        self.connection, _ = self.listener.accept()
        self.connection.settimeout(60)
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = self.connection.recv(4096)
            assert chunk, "the launcher closed the connection before its request ended"
            request += chunk
        return request

    def close(self):
        if self.connection is not None:
            self.connection.close()
        self.listener.close()


@pytest.fixture
def silent_server():
    server = SilentServer()
    yield server
    server.close()


def maps_while_waiting(argv, env, server):
    """The libraries the process has mapped once it waits on the server's answer."""
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        server.wait_for_request()
        with open("/proc/%d/maps" % proc.pid) as f:
            return f.read()
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=60)


def window_libraries(maps):
    return sorted(set(m.group(0) for m in WINDOW_LIBRARIES.finditer(maps)))


@pytest.mark.parametrize("command", [["fetch"], ["list"], ["list", "--json"]])
def test_commands_but_gui_map_no_window_library(launcher, tmp_path, silent_server, command):
    argv = [launcher, "--state", str(tmp_path / "state"), "--index-url", silent_server.url,
            *command]
    maps = maps_while_waiting(argv, base_env(), silent_server)
    assert "libcurl" in maps
    assert window_libraries(maps) == []


def test_the_program_links_no_window_library(launcher):
    if shutil.which("ldd") is None:
        pytest.skip("ldd is not installed")
    linked = subprocess.run(["ldd", launcher], stdout=subprocess.PIPE, check=True).stdout.decode()
    assert "libcurl" in linked
    assert window_libraries(linked) == []


def test_the_window_maps_sdl(launcher, display, tmp_path, silent_server):  # noqa: F811
    argv = [launcher, "--state", str(tmp_path / "state"), "--index-url", silent_server.url, "gui"]
    maps = maps_while_waiting(argv, gui_env(display, tmp_path, smoke=None), silent_server)
    assert any("libSDL2" in name for name in window_libraries(maps)), maps
