"""prune: unfinished downloads and empty image directories go; installed images, saved state,
"local" and a download that another launcher holds stay."""

import fcntl
import subprocess
import os

import pytest

from cli_state_helpers import install, tree
from conftest import run
from fetch_helpers import messages


def make_state(state):
    install(state, "installed", b"image", saved=["disk.qcow2"], part=b"update in progress")
    (state / "images" / "installed" / "base.qcow2.part.meta").write_text("x" * 64 + "\n")
    half = state / "images" / "half"
    half.mkdir()
    (half / "base.qcow2.part").write_bytes(b"12345")
    (half / "base.qcow2.part.meta").write_text("y" * 64 + "\n")
    (state / "images" / "empty").mkdir()
    saved = state / "images" / "saved-only"
    saved.mkdir()
    (saved / "uboot-env.img").write_bytes(b"env")
    (saved / "base.qcow2.part").write_bytes(b"123")
    (state / "local").mkdir()
    (state / "local" / "disk.qcow2").write_bytes(b"local state")


EXPECTED = b"empty 0\nhalf 70\ninstalled 83\nsaved-only 3\n"


@pytest.mark.parametrize("dry_run", [False, True])
def test_prune_deletes_only_unfinished_downloads(state, dry_run):
    run(["migrate"], state=state)
    make_state(state)
    before = tree(state)
    r = run(["prune"] + (["--dry-run"] if dry_run else []), state=state)
    assert (r.returncode, r.stdout, r.stderr) == (0, EXPECTED, b"")
    if dry_run:
        assert tree(state) == before
        return
    assert tree(state / "images") == [
        "installed", "installed/base.qcow2", "installed/base.qcow2.sha256", "installed/disk.qcow2",
        "saved-only", "saved-only/uboot-env.img"]
    assert (state / "local" / "disk.qcow2").exists()
    r = run(["prune"], state=state)
    assert (r.returncode, r.stdout) == (0, b"")


def test_a_download_under_way_is_left_alone(state):
    run(["migrate"], state=state)
    busy = state / "images" / "busy"
    busy.mkdir()
    (busy / "base.qcow2.part").write_bytes(b"1234")
    fd = os.open(busy, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        r = run(["prune"], state=state)
    finally:
        os.close(fd)
    assert (r.returncode, r.stdout) == (0, b"")
    assert messages(r.stderr) == ["skipping busy: another launcher is downloading it"]
    assert (busy / "base.qcow2.part").exists()


@pytest.mark.parametrize("args", [["--all"], ["half"], ["--dry-run", "x"]])
def test_bad_arguments(state, args):
    r = run(["prune", *args], state=state)
    assert (r.returncode, r.stdout) == (2, b"")


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait(timeout=30)
    return p.pid


def test_temporaries_of_gone_launchers_are_deleted_and_named(state):
    run(["migrate"], state=state)
    install(state, "kept", b"image")
    gone = dead_pid()
    stale = state / "images" / "kept" / ("meta.json.tmp%d" % gone)
    stale.write_bytes(b"{}")
    live = state / "images" / "kept" / ("meta.json.tmp%d" % os.getpid())
    live.write_bytes(b"{}")
    # A directory that holds nothing but a dead writer's temporary is empty in all but name.
    (state / "images" / "only-tmp").mkdir()
    (state / "images" / "only-tmp" / ("base.qcow2.sha256.tmp%d" % gone)).write_bytes(b"x" * 10)
    root_tmp = state / ("settings.tmp%d" % gone)
    root_tmp.write_bytes(b"last_id=x\n")
    r = run(["prune"], state=state)
    assert (r.returncode, r.stdout) == (0, b"kept 2\nonly-tmp 10\n"), r.stderr
    said = messages(r.stderr)
    for path in (root_tmp, stale, state / "images" / "only-tmp" /
                 ("base.qcow2.sha256.tmp%d" % gone)):
        assert "deleted %s: a temporary file of a launcher that is no longer running" % path \
            in said, said
    assert not stale.exists() and not root_tmp.exists()
    assert not (state / "images" / "only-tmp").exists()
    assert live.exists() and (state / "images" / "kept" / "base.qcow2").exists()
