"""The chooser window's downloads and dialogs, driven by scripted keys: Download & boot, a failing
download, closing or interrupting it during a download and resuming it, and deletion through the
dialog."""
import os
import signal
import subprocess
import time

import pytest

from conftest import run
from gui_helpers import (XInput, digest, display, entry, gui_argv, gui_env,  # noqa: F401
                         install, publish, write_index)
from waiting import wait_until

DATA = bytes(range(256)) * 768  # 192 KiB
TITLE = "Wrenhollow Emulator 0.1.0"


def gui(state, index_url, env):
    return run(["--index-url", index_url, "gui"], state=state, env=env, timeout=60)


def image_files(state, image_id):
    d = state / "images" / image_id
    return sorted(os.listdir(d)) if d.exists() else None


def image_gets(site, image_id):
    return [r for r in site.requests()
            if r["method"] == "GET" and r["path"].endswith("/%s.qcow2" % image_id)]


def test_download_and_boot_of_a_row_not_downloaded(state, tmp_path, display, site, launcher):
    install(state, "have", b"HAVE")
    rel = publish(site.root, "net", DATA)
    write_index(site.root / "index.json", [
        entry("have", "http://127.0.0.1:9/have", b"HAVE"),
        entry("net", site.url("/" + rel), DATA)])
    r = gui(state, site.url("/index.json"), gui_env(display, tmp_path, keys="down,enter"))
    assert (r.returncode, r.stdout) == (0, b"id=net\nssh_port=2222\n"), r.stderr
    assert (state / "images" / "net" / "base.qcow2").read_bytes() == DATA
    assert (state / "images" / "net" / "base.qcow2.sha256").read_text().split()[0] == digest(DATA)
    assert (state / "settings").read_text() == "last_id=net\nssh_port=2222\n"
    assert len(image_gets(site, "net")) == 1


def test_download_from_file_urls(state, tmp_path, display, launcher):
    www = tmp_path / "www"
    rel = publish(www, "local-file", DATA)
    index = write_index(www / "index.json",
                        [entry("local-file", "file://%s/%s" % (www, rel), DATA)])
    r = gui(state, "file://%s" % index, gui_env(display, tmp_path, keys="enter"))
    assert (r.returncode, r.stdout) == (0, b"id=local-file\nssh_port=2222\n"), r.stderr
    assert (state / "images" / "local-file" / "base.qcow2").read_bytes() == DATA


def test_failed_download_prints_nothing_and_boots_nothing(state, tmp_path, display, site,
                                                          launcher):
    rel = publish(site.root, "bad", DATA)
    # The checksum document names another file, so verification fails.
    (site.root / (rel + ".sha256")).write_text(digest(b"other") + "  base.qcow2\n")
    write_index(site.root / "index.json", [entry("bad", site.url("/" + rel), DATA)])
    r = gui(state, site.url("/index.json"), gui_env(display, tmp_path, keys="enter"))
    assert (r.returncode, r.stdout) == (10, b""), r.stderr
    # No empty directory is left behind by a download that kept nothing.
    assert image_files(state, "bad") is None
    assert not (state / "settings").exists()


def wait_for_growth(part, proc, deadline):
    """The size of `part` once it has grown after it first held bytes, as a download writes it."""
    first = None
    while time.monotonic() < deadline and proc.poll() is None:
        size = part.stat().st_size if part.exists() else 0
        if size > 0 and first is None:
            first = size
        elif first is not None and size > first:
            return size
        time.sleep(0.05)  # pace: the poll interval of a bounded wait
    raise AssertionError("the partial download did not grow (exit %s)" % proc.poll())


def close_with_escape(display, proc):
    try:
        keys = XInput(display)
    except OSError as e:
        pytest.skip(str(e))
    try:
        x, y = keys.wait_for_window(TITLE, proc)
        # Keys go to the window under the pointer, as there is no window manager.
        keys.move(x + 300, y + 49)
        keys.key("Escape")
    finally:
        keys.close()


# Closing ends the window at once; a signal ends it as it ends fetch: the download stops first.
@pytest.mark.parametrize("how, code, message", [
    ("escape", 10, None),
    ("sigterm", 143, "wrenhollow-emulator: interrupted"),
    ("sigint", 130, "wrenhollow-emulator: interrupted"),
])
def test_ending_during_a_download_keeps_the_partial_file_and_the_next_run_resumes(
        state, tmp_path, display, site, launcher, how, code, message):
    rel = publish(site.root, "big", DATA)
    slow = entry("big", site.url("/f/rate=16000/" + rel), DATA)
    write_index(site.root / "index.json", [slow])
    proc = subprocess.Popen(gui_argv(state, site.url("/index.json")),
                            env=gui_env(display, tmp_path, keys="enter"), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        part = state / "images" / "big" / "base.qcow2.part"
        wait_for_growth(part, proc, time.monotonic() + 60)
        if how == "escape":
            close_with_escape(display, proc)
        else:
            proc.send_signal(signal.SIGTERM if how == "sigterm" else signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert (proc.returncode, out) == (code, b""), err
    text = err.decode(errors="replace")
    if message:
        assert text.splitlines()[-1:] == [message], text
    else:
        assert "interrupted" not in text, text
    kept = part.stat().st_size
    assert 0 < kept < len(DATA)
    assert "base.qcow2.part.meta" in image_files(state, "big")

    write_index(site.root / "index.json", [entry("big", site.url("/" + rel), DATA)])
    site.clear()
    r = gui(state, site.url("/index.json"), gui_env(display, tmp_path, keys="enter"))
    assert (r.returncode, r.stdout) == (0, b"id=big\nssh_port=2222\n"), r.stderr
    assert (state / "images" / "big" / "base.qcow2").read_bytes() == DATA
    gets = image_gets(site, "big")
    assert len(gets) == 1
    assert gets[0]["headers"].get("Range") == "bytes=%d-" % kept


@pytest.mark.parametrize("keys, gone, out, code", [
    ("delete,enter", ["a"], b"", 10),
    # Escape closes only the dialog; the window then still takes keys.
    ("delete,escape,down,enter", [], b"id=b\nssh_port=2222\n", 0),
    ("delete,escape,escape,enter", [], b"", 10),
    # The selected row vanished, so the remembered image is selected again.
    ("down,delete,enter,enter", ["b"], b"id=a\nssh_port=2222\n", 0),
])
def test_delete_through_the_dialog(state, tmp_path, display, launcher, keys, gone, out, code):
    install(state, "a", b"A", saved=["disk.qcow2"])
    install(state, "b", b"B")
    install(state, "c", b"C")
    (state / "settings").write_text("last_id=a\nssh_port=2222\n")
    r = gui(state, "", gui_env(display, tmp_path, keys=keys))
    assert (r.returncode, r.stdout) == (code, out), r.stderr
    assert [i for i in "abc" if image_files(state, i) is None] == gone
    if gone == ["a"]:
        assert (state / "settings").read_text() == "ssh_port=2222\n"


def test_delete_key_acts_only_on_rows_with_something_on_disk(state, tmp_path, display, launcher):
    www = tmp_path / "www"
    paused_rel = publish(www, "paused", DATA)
    fresh_rel = publish(www, "fresh", DATA)
    index = write_index(www / "index.json", [
        entry("paused", "file://%s/%s" % (www, paused_rel), DATA),
        entry("fresh", "file://%s/%s" % (www, fresh_rel), DATA)])
    (state / "images" / "paused").mkdir(parents=True)
    (state / "images" / "paused" / "base.qcow2.part").write_bytes(DATA[:5000])
    (state / "index.json").write_bytes(index.read_bytes())
    # The unfinished download is deleted; on the row without one, Delete opens no dialog, so
    # the Enter after it downloads and boots that row.
    keys = "delete,enter,down,delete,enter"
    r = gui(state, "file://%s" % index, gui_env(display, tmp_path, keys=keys))
    assert (r.returncode, r.stdout) == (0, b"id=fresh\nssh_port=2222\n"), r.stderr
    assert image_files(state, "paused") is None
