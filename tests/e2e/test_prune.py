"""prune: unfinished downloads and empty image directories go; installed images, saved state,
"local" and a download that another launcher holds stay."""

import fcntl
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
    if dry_run:
        assert (r.returncode, r.stdout) == (0, b"".join(
            b"would remove " + line for line in EXPECTED.splitlines(keepends=True)))
        assert messages(r.stderr) == ["would free 156 B"]
    else:
        assert (r.returncode, r.stdout) == (0, EXPECTED)
        assert messages(r.stderr) == ["freed 156 B"]
    if dry_run:
        assert tree(state) == before
        return
    assert tree(state / "images") == [
        "installed", "installed/base.qcow2", "installed/base.qcow2.sha256", "installed/disk.qcow2",
        "saved-only", "saved-only/uboot-env.img"]
    assert (state / "local" / "disk.qcow2").exists()
    r = run(["prune"], state=state)
    assert (r.returncode, r.stdout, messages(r.stderr)) == (0, b"", ["freed 0 B"])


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
    assert messages(r.stderr) == ["skipping busy: another launcher is downloading it", "freed 0 B"]
    assert (busy / "base.qcow2.part").exists()


@pytest.mark.parametrize("args", [["--all"], ["half"], ["--dry-run", "x"]])
def test_bad_arguments(state, args):
    r = run(["prune", *args], state=state)
    assert (r.returncode, r.stdout) == (2, b"")
