"""The chooser window: options, display errors, unattended runs, keyboard boots, SSH port rules,
preselection and screenshots."""
import ctypes.util
import fcntl
import os
import re
import subprocess

import pytest

from conftest import base_env, run
from gui_helpers import (bmp_to_png, display, entry, gui_argv, gui_env, install,  # noqa: F401
                         read_bmp, write_index)


def gui(state, env, *args, index_url="", options=()):
    return run(["--index-url", index_url, *options, "gui", *args], state=state, env=env,
               timeout=60)


def settings(state):
    return (state / "settings").read_text()


@pytest.mark.parametrize("args, bad", [
    (["--ssh-port"], "--ssh-port"),
    (["--port", "22"], "--port"),
    (["--ssh-port="], "--ssh-port"),
    (["--ssh-port=22", "--ssh-port="], "--ssh-port"),
    (["--ssh-port", "22", "--ssh-port"], "--ssh-port"),
    (["--ssh-port", "22", "extra"], "extra"),
    (["--verbose", "--ssh-port"], "--ssh-port"),
    (["--verbose=1"], "--verbose=1"),
])
def test_bad_options_exit_2_before_any_window(state, args, bad):
    # No display at all: an attempt to open the window would end with 20 instead.
    r = gui(state, base_env(), *args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == b"wrenhollow-emulator: gui: unknown option %s\n" % bad.encode()


@pytest.mark.parametrize("driver", [None, "x11"])
def test_without_a_display_exits_20(state, tmp_path, driver):
    # A valid runtime directory keeps the Wayland client library from adding its own complaint.
    r = gui(state, base_env(SDL_VIDEODRIVER=driver, WAYLAND_DISPLAY=None,
                            XDG_RUNTIME_DIR=str(tmp_path)))
    assert (r.returncode, r.stdout) == (20, b"")
    assert r.stderr.startswith(b"wrenhollow-emulator: cannot open a window: "), r.stderr


# Without a runtime directory the display client libraries add complaints of their own, which
# only say again, pointing at the wrong fix, that there is no display.
@pytest.mark.parametrize("driver, why", [
    (None, "no display available"),
    ("x11", "x11 not available"),
    ("wayland", "wayland not available"),
])
def test_without_a_display_one_line_unless_verbose(state, driver, why):
    env = base_env(SDL_VIDEODRIVER=driver, WAYLAND_DISPLAY=None, XDG_RUNTIME_DIR=None)
    r = gui(state, env)
    assert (r.returncode, r.stdout) == (20, b"")
    assert r.stderr == b"wrenhollow-emulator: cannot open a window: %s\n" % why.encode()
    verbose = gui(state, env, "--verbose")
    assert (verbose.returncode, verbose.stdout) == (20, b"")
    lines = verbose.stderr.decode(errors="replace").splitlines()
    assert lines[-1:] == ["wrenhollow-emulator: cannot open a window: " + why], lines
    assert all(line.startswith("wrenhollow-emulator: ") for line in lines), lines
    # The Wayland client library complains about the runtime directory (x11 never loads it).
    if driver != "x11" and ctypes.util.find_library("wayland-client"):
        assert any("XDG_RUNTIME_DIR" in line for line in lines[:-1]), lines


def test_a_display_less_driver_asked_for_by_name_is_used(state, tmp_path):
    install(state, "a", b"A")
    env = base_env(SDL_VIDEODRIVER="offscreen", WAYLAND_DISPLAY=None, XDG_RUNTIME_DIR=str(tmp_path),
                   WRENHOLLOW_LAUNCHER_SMOKE="3", WRENHOLLOW_LAUNCHER_SMOKE_KEYS="enter")
    r = gui(state, env)
    assert (r.returncode, r.stdout) == (0, b"id=a\nssh_port=2222\n"), r.stderr


def test_unattended_run_waits_for_the_refresh_then_closes(state, tmp_path, display):
    import test_server
    root = tmp_path / "www"
    index = write_index(root / "index.json", [entry("a", "http://127.0.0.1:9/a", b"A")])
    server = test_server.start_server(str(root))
    try:
        r = gui(state, gui_env(display, tmp_path),
                index_url=server.url("/f/stall=1.5/index.json"))
    finally:
        server.stop()
    assert (r.returncode, r.stdout) == (10, b""), r.stderr
    # The cache is written by the refresh, which a window closed early would have abandoned.
    assert (state / "index.json").read_bytes() == index.read_bytes()


@pytest.mark.parametrize("keys, chosen", [
    ("enter", "a"),
    ("down,enter", "b"),
    ("up,enter", "a"),
    ("down,down,down,down,enter", "c"),
    ("down,down,up,enter", "b"),
    ("f5,down,enter", "b"),
])
def test_keyboard_moves_the_selection_and_boots(state, tmp_path, display, keys, chosen):
    for image_id in "abc":
        install(state, image_id, image_id.encode())
    r = gui(state, gui_env(display, tmp_path, keys=keys))
    assert (r.returncode, r.stdout) == (0, b"id=%s\nssh_port=2222\n" % chosen.encode()), r.stderr
    assert settings(state) == "last_id=%s\nssh_port=2222\n" % chosen


def test_a_boot_records_the_last_use_of_that_image_only(state, tmp_path, display):
    for image_id in "ab":
        install(state, image_id, image_id.encode())
    commit = (state / "images" / "b" / "base.qcow2.sha256").read_bytes()
    r = gui(state, gui_env(display, tmp_path, keys="down,enter"))
    assert (r.returncode, r.stdout) == (0, b"id=b\nssh_port=2222\n"), r.stderr
    assert not (state / "images" / "a" / "last-used").exists()
    when = (state / "images" / "b" / "last-used").read_text()
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n", when), when
    assert (state / "images" / "b" / "base.qcow2.sha256").read_bytes() == commit


def test_an_image_another_launcher_holds_is_not_named(state, tmp_path, display):
    install(state, "a", b"A")
    fd = os.open(state / "images" / "a", os.O_RDONLY | os.O_DIRECTORY)
    try:
        # As an update under way holds it: its base may be replaced any moment.
        fcntl.flock(fd, fcntl.LOCK_EX)
        r = gui(state, gui_env(display, tmp_path, keys="enter"))
    finally:
        os.close(fd)
    # The unattended run then ends as a closed window, not as a boot.
    assert (r.returncode, r.stdout) == (10, b""), r.stderr
    assert not (state / "settings").exists()
    r = gui(state, gui_env(display, tmp_path, keys="enter"))
    assert (r.returncode, r.stdout) == (0, b"id=a\nssh_port=2222\n"), r.stderr


def test_a_choice_that_cannot_be_printed_keeps_the_window_open(state, tmp_path, display):
    install(state, "a", b"A")
    with open("/dev/full", "wb") as full:
        r = subprocess.run(gui_argv(state, ""), env=gui_env(display, tmp_path, keys="enter"),
                           stdout=full, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           timeout=60)
    # The unattended run then ends as a closed window, not as a boot.
    assert r.returncode == 10, r.stderr


def test_escape_closes_without_a_choice(state, tmp_path, display):
    install(state, "a", b"A")
    r = gui(state, gui_env(display, tmp_path, keys="escape,enter"))
    assert (r.returncode, r.stdout) == (10, b"")
    assert not (state / "settings").exists()


@pytest.mark.parametrize("saved, args, port", [
    ("off", [], "off"),
    ("0", [], "2222"),
    ("70000", [], "2222"),
    ("x", [], "2222"),
    ("", [], "2222"),
    ("22abc", [], "22"),
    ("080", [], "80"),
    ("2022", [], "2022"),
    ("2022", ["--ssh-port", "2200"], "2200"),
    ("2022", ["--ssh-port", ""], "2022"),
    ("off", ["--ssh-port", "22"], "22"),
    (None, ["--ssh-port", "22", "--ssh-port", "2200"], "2200"),
    (None, ["--ssh-port", "off"], "off"),
    # A flag between the options; "--ssh-port" takes whatever word follows it.
    (None, ["--verbose", "--ssh-port", "2200", "--verbose"], "2200"),
])
def test_ssh_port_from_settings_and_option(state, tmp_path, display, saved, args, port):
    install(state, "a", b"A")
    if saved is not None:
        state.mkdir(exist_ok=True)
        (state / "settings").write_text("ssh_port=%s\n" % saved)
    r = gui(state, gui_env(display, tmp_path, keys="enter"), *args)
    assert (r.returncode, r.stdout) == (0, b"id=a\nssh_port=%s\n" % port.encode()), r.stderr
    assert settings(state) == "last_id=a\nssh_port=%s\n" % port


@pytest.mark.parametrize("last_id, default_id, latest, chosen", [
    ("c", "b", "a", "c"),
    ("", "b", "c", "b"),
    (None, None, "c", "c"),
    ("zz", "yy", None, "a"),
    ("old", "b", "c", "old"),  # an installed image the index no longer lists
])
def test_preselection_order(state, tmp_path, display, last_id, default_id, latest, chosen):
    images = []
    for image_id in "abc":
        data = image_id.encode()
        install(state, image_id, data)
        images.append(entry(image_id, "http://127.0.0.1:9/" + image_id, data))
    install(state, "old", b"OLD")
    index = write_index(tmp_path / "index.json", images, latest=latest)
    # The first frames come from the cache; a later refresh keeps the selection made then.
    (state / "index.json").write_bytes(index.read_bytes())
    if last_id is not None:
        (state / "settings").write_text("last_id=%s\n" % last_id)
    options = ["--default-id", default_id] if default_id else []
    r = gui(state, gui_env(display, tmp_path, keys="enter"), index_url="file://%s" % index,
            options=options)
    assert (r.returncode, r.stdout) == (0, b"id=%s\nssh_port=2222\n" % chosen.encode()), r.stderr


@pytest.mark.parametrize("scale, size", [
    ("1", (660, 440)),
    ("2", (1320, 880)),
    ("0.5", (330, 220)),
    # Out of range: the display's own scale, 1 on the virtual screen.
    ("0.4", (660, 440)),
    ("5", (660, 440)),
])
def test_screenshot_has_the_window_size(state, tmp_path, display, scale, size):
    install(state, "a", b"A", label="Alpha image", saved=["disk.qcow2"])
    shot = tmp_path / "window.bmp"
    r = gui(state, gui_env(display, tmp_path, scale=scale, screenshot=shot))
    assert r.returncode == 10, r.stderr
    width, height, rows = read_bmp(shot)
    assert (width, height) == size
    # The background colour of the panel's theme shows, not an empty or black frame.
    assert len(set(rows[height // 2])) > 1
    if os.environ.get("WRENHOLLOW_KEEP_SCREENSHOTS"):
        bmp_to_png(shot, os.path.join(os.environ["WRENHOLLOW_KEEP_SCREENSHOTS"],
                                      "scale-%s.png" % scale))


def test_screenshot_path_that_cannot_be_written_is_skipped(state, tmp_path, display):
    install(state, "a", b"A")
    shot = tmp_path / "missing-dir" / "window.bmp"
    r = gui(state, gui_env(display, tmp_path, screenshot=shot))
    assert (r.returncode, r.stdout) == (10, b"")
    assert not shot.exists()
