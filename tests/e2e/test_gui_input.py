"""The chooser window under real pointer and key input (XTEST): clicks, double-clicks, the buttons
that have no shortcut, and deletions made while a background task runs."""
import os
import signal
import subprocess
import time

import pytest

from gui_helpers import (XInput, digest, display, entry, gui_argv, gui_env,  # noqa: F401
                         install, publish, write_index, SCREEN_H, SCREEN_W)
from waiting import settled, wait_until

TITLE = "Wrenhollow Emulator 0.1.0"
DATA = bytes(range(256)) * 768  # 192 KiB

# Positions inside the window at scale 1, as the layout places them.
HEADER_LINE = (300, 49)
BUTTON_Y = 363
# The first two buttons are as wide as "Download & boot" and "Cancel download", whatever they say.
UPDATE_BUTTON = (232, BUTTON_Y)
DISCARD_BUTTON = (382, BUTTON_Y)
CANCEL_BUTTON = UPDATE_BUTTON
SSH_CHECKBOX = (23, 395)
PORT_FIELD = (386, 395)  # right of the text, so the cursor lands at its end


def row_position(i):
    return (60, 133 + 25 * i)


class Window:
    """The launcher's window in a process of its own, with input sent to it."""

    def __init__(self, display, state, tmp_path, index_url="", smoke="3000", keys=None,
                 scale="1", screenshot=None):
        env = gui_env(display, tmp_path, smoke=smoke, keys=keys, scale=scale,
                      screenshot=screenshot)
        try:
            self.input = XInput(display)
        except OSError as e:
            pytest.skip(str(e))
        self.proc = subprocess.Popen(gui_argv(state, index_url), env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.origin = self.input.wait_for_window(TITLE, self.proc)
        # Keys go to the window under the pointer, as there is no window manager.
        self.move(*HEADER_LINE)

    def _at(self, x, y):
        return self.origin[0] + x, self.origin[1] + y

    def move(self, x, y):
        self.input.move(*self._at(x, y))

    def click(self, x, y):
        self.input.click(*self._at(x, y))
        self.move(*HEADER_LINE)

    def double_click(self, x, y):
        self.input.double_click(*self._at(x, y))

    def key(self, name):
        self.input.key(name)

    def finish(self, timeout=30):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.input.close()
        return self.proc.returncode, out, err


@pytest.fixture
def windows():
    opened = []
    yield opened
    for w in opened:
        if w.proc.poll() is None:
            w.proc.kill()
            w.proc.wait()
        w.input.close()


def open_window(windows, *args, **kwargs):
    w = Window(*args, **kwargs)
    windows.append(w)
    return w


def wait_for(predicate, window, timeout=30):
    return wait_until(predicate, timeout, alive=lambda: window.proc.poll() is None)


def settled_window(window, accept=lambda rows: True, width=660, height=440):
    """The window's picture once it stops changing and `accept` takes it (None: it never did)."""
    return settled(lambda: window.input.capture(window.origin[0], window.origin[1], width, height),
                   accept, alive=lambda: window.proc.poll() is None)


def button_enabled(rows, position):
    """Whether the button at `position` is drawn enabled: a disabled one's label is dimmed."""
    x, y = position
    return max(min(rows[row][3 * col: 3 * col + 3])
               for row in range(y - 8, y + 8) for col in range(x - 40, x + 40)) > 200


@pytest.mark.parametrize("scale, size, minimum", [
    ("1", (660, 440), (520, 320)),
    ("2", (1320, 880), (1040, 640)),
])
def test_window_is_centred_with_its_minimum_size(state, tmp_path, display, launcher, windows,
                                                 scale, size, minimum):
    w = open_window(windows, display, state, tmp_path, scale=scale)
    assert w.input.geometry(TITLE) == (size, minimum)
    assert w.origin == ((SCREEN_W - size[0]) // 2, (SCREEN_H - size[1]) // 2)
    w.key("Escape")
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err


def test_click_selects_without_booting(state, tmp_path, display, launcher, windows):
    for image_id in "abc":
        install(state, image_id, image_id.encode())
    w = open_window(windows, display, state, tmp_path)
    w.click(*row_position(2))
    w.key("Up")
    w.key("Return")
    code, out, err = w.finish()
    assert (code, out) == (0, b"id=b\nssh_port=2222\n"), err


def test_double_click_boots(state, tmp_path, display, launcher, windows):
    for image_id in "abc":
        install(state, image_id, image_id.encode())
    w = open_window(windows, display, state, tmp_path)
    w.double_click(*row_position(2))
    code, out, err = w.finish()
    assert (code, out) == (0, b"id=c\nssh_port=2222\n"), err


@pytest.mark.parametrize("actions, code, out", [
    # While the field is edited, Down and Enter act on the field, not on the table.
    ([("click", PORT_FIELD)] + [("key", "BackSpace")] * 4 +
     [("key", "2"), ("key", "2"), ("key", "Down"), ("key", "Return"), ("key", "Down"),
      ("key", "Return")], 0, b"id=b\nssh_port=22\n"),
    # An emptied field stops the boot with the port error; the window stays.
    ([("click", PORT_FIELD)] + [("key", "BackSpace")] * 4 +
     [("key", "Return"), ("key", "Return"), ("key", "Escape")], 10, b""),
    ([("click", SSH_CHECKBOX), ("key", "Return")], 0, b"id=a\nssh_port=off\n"),
])
def test_ssh_port_field_and_checkbox(state, tmp_path, display, launcher, windows, actions, code,
                                     out):
    for image_id in "abc":
        install(state, image_id, image_id.encode())
    w = open_window(windows, display, state, tmp_path)
    for kind, arg in actions:
        if kind == "click":
            w.click(*arg)
        else:
            w.key(arg)
    result = w.finish()
    assert result[:2] == (code, out), result[2]
    if code == 10:
        assert not (state / "settings").exists()


def test_discard_changes_through_the_dialog(state, tmp_path, display, launcher, windows):
    d = install(state, "a", b"A", saved=["disk.qcow2", "uboot-env.img", "image-id"])
    install(state, "b", b"B", saved=["disk.qcow2"])
    w = open_window(windows, display, state, tmp_path)
    w.click(*DISCARD_BUTTON)
    w.key("Escape")  # cancels the dialog only
    w.click(*DISCARD_BUTTON)
    w.key("Return")
    w.key("Escape")
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err
    assert sorted(os.listdir(d)) == ["base.qcow2", "base.qcow2.sha256", "meta.json"]
    assert (state / "images" / "b" / "disk.qcow2").exists()


def test_update_with_saved_state_asks_then_replaces_the_image(state, tmp_path, display, site,
                                                              launcher, windows):
    d = install(state, "a", b"old A", saved=["disk.qcow2"])
    rel = publish(site.root, "a", DATA)
    write_index(site.root / "index.json", [entry("a", site.url("/" + rel), DATA)])
    w = open_window(windows, display, state, tmp_path, index_url=site.url("/index.json"))
    assert wait_for(lambda: (state / "index.json").exists(), w)
    assert settled_window(w, lambda rows: button_enabled(rows, UPDATE_BUTTON))
    w.click(*UPDATE_BUTTON)
    assert not image_requests(site, "a")  # the dialog comes first
    w.key("Return")
    assert wait_for(lambda: not (d / "disk.qcow2").exists() and
                    (d / "base.qcow2").read_bytes() == DATA, w)
    w.key("Escape")
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err
    assert (d / "base.qcow2.sha256").read_text().split()[0] == digest(DATA)


def image_requests(site, image_id):
    return [r for r in site.requests() if r["path"].endswith("/%s.qcow2" % image_id)]


def index_requests(site):
    return [r for r in site.requests() if r["path"].endswith("index.json")]


def test_delete_another_image_during_a_download(state, tmp_path, display, site, launcher,
                                                windows):
    install(state, "a", b"A")
    rel = publish(site.root, "big", DATA)
    write_index(site.root / "index.json", [
        entry("big", site.url("/f/rate=32000/" + rel), DATA),
        entry("a", "http://127.0.0.1:9/a", b"A")])
    # The first frames show only "a"; after the refresh, Up and Enter start Download & boot of
    # "big".
    w = open_window(windows, display, state, tmp_path, index_url=site.url("/index.json"),
                    smoke="3", keys="up,enter")
    part = state / "images" / "big" / "base.qcow2.part"
    assert wait_for(lambda: part.exists() and part.stat().st_size > 0, w)
    w.key("F5")  # no refresh while a task runs
    w.key("Down")
    w.key("Delete")
    w.key("Return")
    assert wait_for(lambda: not (state / "images" / "a").exists(), w, timeout=5)
    assert part.exists() and part.stat().st_size < len(DATA)
    code, out, err = w.finish()
    assert (code, out) == (0, b"id=big\nssh_port=2222\n"), err
    assert (state / "images" / "big" / "base.qcow2").read_bytes() == DATA
    assert len(index_requests(site)) == 1


def test_delete_during_the_refresh(state, tmp_path, display, site, launcher, windows):
    install(state, "a", b"A")
    install(state, "b", b"B")
    write_index(site.root / "index.json", [
        entry("a", "http://127.0.0.1:9/a", b"A"), entry("b", "http://127.0.0.1:9/b", b"B")],
        latest="b")
    (state / "settings").write_text("last_id=a\n")
    w = open_window(windows, display, state, tmp_path,
                    index_url=site.url("/f/stall=4/index.json"), smoke="3", keys="enter")
    w.key("Delete")
    w.key("Return")
    assert wait_for(lambda: not (state / "images" / "a").exists(), w, timeout=5)
    assert not (state / "index.json").exists()  # the refresh was still running
    code, out, err = w.finish()
    # The row list rebuilt from the fresh index keeps the selection that replaced the deleted row.
    assert (code, out) == (0, b"id=b\nssh_port=2222\n"), err
    assert (state / "index.json").exists()


def test_cancel_download_keeps_the_partial_file_and_boots_nothing(state, tmp_path, display,
                                                                  site, launcher, windows):
    rel = publish(site.root, "big", DATA)
    write_index(site.root / "index.json",
                [entry("big", site.url("/f/rate=16000/" + rel), DATA)])
    w = open_window(windows, display, state, tmp_path, index_url=site.url("/index.json"),
                    smoke="3", keys="enter")
    part = state / "images" / "big" / "base.qcow2.part"
    assert wait_for(lambda: part.exists() and part.stat().st_size > 0, w)
    w.click(*CANCEL_BUTTON)
    # Once the download has stopped, the unattended script resumes and ends the run.
    code, out, err = w.finish(timeout=20)
    assert (code, out) == (10, b""), err
    assert 0 < part.stat().st_size < len(DATA)
    assert (state / "images" / "big" / "base.qcow2.part.meta").exists()


# A refresh cannot be stopped, so neither a close nor a signal waits for it.
@pytest.mark.parametrize("how, want", [("escape", 10), ("sigterm", 143)])
def test_closing_during_the_refresh_does_not_wait_for_it(state, tmp_path, display, site,
                                                         launcher, windows, how, want):
    write_index(site.root / "index.json", [])
    w = open_window(windows, display, state, tmp_path,
                    index_url=site.url("/f/stall=20/index.json"))
    start = time.monotonic()
    if how == "escape":
        w.key("Escape")
    else:
        w.proc.send_signal(signal.SIGTERM)
    code, out, err = w.finish()
    assert (code, out) == (want, b""), err
    assert time.monotonic() - start < 10
    assert not (state / "index.json").exists()


# An idle window sleeps in SDL's wait for events; a signal still ends it, as it ends fetch.
@pytest.mark.parametrize("sig, want", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_ends_an_idle_window(state, tmp_path, display, launcher, windows, sig, want):
    w = open_window(windows, display, state, tmp_path, smoke=None)
    w.proc.send_signal(sig)
    code, out, err = w.finish()
    assert (code, out) == (want, b""), err
    assert err.decode(errors="replace").splitlines()[-1:] == ["wrenhollow-emulator: interrupted"]
