"""The remove, reset and migrate commands."""
import errno
import os
import shutil
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import LAUNCHER, base_env, run
from cli_state_helpers import install, tree

SAVED = ["disk.qcow2", "uboot-env.img", "image-id"]


def prepared(state):
    r = run(["migrate"], state=state)
    assert r.returncode == 0, r.stderr
    return state


def check(r, code, message):
    assert (r.returncode, r.stdout) == (code, b""), r.stderr
    assert r.stderr == b"wrenhollow-emulator: " + message.encode() + b"\n"


@pytest.mark.parametrize("command", ["remove", "reset"])
@pytest.mark.parametrize("args", [[], ["a", "b"], ["a", "a"], ["a", ""]])
def test_exactly_one_id(state, command, args):
    install(state, "a", saved=["disk.qcow2"])
    install(state, "b")
    before = tree(prepared(state))
    check(run([command, *args], state=state), 2, command + ": expected one image id")
    assert tree(state) == before


@pytest.mark.parametrize("bad", ["../x", "a/b", "", ".hidden", "a b", "x" * 65, "caf\xe9", "..",
                                 "."])
def test_unacceptable_ids(tmp_path, state, bad):
    # Directories that such ids could reach must survive.
    install(tmp_path, "x", saved=["disk.qcow2"])
    install(state, ".hidden", saved=["disk.qcow2"])
    (state / "images" / "a b").mkdir()
    prepared(state)
    before = tree(tmp_path)
    check(run(["remove", bad], state=state), 3, "invalid image id")
    check(run(["reset", bad], state=state), 3, "no such image: " + bad)
    assert tree(tmp_path) == before


def test_remove_deletes_everything_of_one_image(state):
    install(state, "gone", saved=SAVED, part=b"partial", meta={"label": "Gone"})
    (state / "images" / "gone" / "base.qcow2.part.meta").write_bytes(b"resume")
    (state / "images" / "gone" / "nested" / "deeper").mkdir(parents=True)
    install(state, "kept", saved=SAVED)
    kept = tree(state / "images" / "kept")
    check(run(["remove", "gone"], state=state), 0, "removed gone")
    assert not os.path.lexists(state / "images" / "gone")
    assert tree(state / "images" / "kept") == kept
    check(run(["remove", "gone"], state=state), 3, "no such image: gone")
    check(run(["remove", "never"], state=state), 3, "no such image: never")


@pytest.mark.parametrize("content", [["base.qcow2.part"], ["disk.qcow2"], ["uboot-env.img"], []])
def test_remove_of_a_directory_without_an_installed_image(state, content):
    d = state / "images" / "half"
    d.mkdir(parents=True)
    for name in content:
        (d / name).write_bytes(b"bytes")
    check(run(["reset", "half"], state=state), 3, "no such image: half")
    assert sorted(os.listdir(d)) == sorted(content)
    check(run(["remove", "half"], state=state), 0, "removed half")
    assert not d.exists()


@pytest.mark.parametrize("settings, after", [
    (b"last_id=x\nssh_port=2222\n", b"ssh_port=2222\n"),
    (b"last_id=x\n", b""),
    (b" last_id = x \r\n# note\nssh_port=off\n", b"ssh_port=off\n"),
])
def test_remove_forgets_the_last_chosen_image(state, settings, after):
    install(state, "x")
    install(state, "y")
    (prepared(state) / "settings").write_bytes(settings)
    check(run(["reset", "x"], state=state), 0, "saved state of x was reset")
    assert (state / "settings").read_bytes() == settings
    check(run(["remove", "y"], state=state), 0, "removed y")
    assert (state / "settings").read_bytes() == settings
    check(run(["remove", "x"], state=state), 0, "removed x")
    assert (state / "settings").read_bytes() == after


def test_remove_without_settings_writes_none(state):
    install(state, "x")
    check(run(["remove", "x"], state=state), 0, "removed x")
    assert not (state / "settings").exists()


@pytest.mark.parametrize("saved", [[], ["disk.qcow2"], ["uboot-env.img"], ["image-id"], SAVED])
def test_reset_deletes_only_the_saved_state(state, saved):
    install(state, "x", saved=saved, part=b"partial", meta={"label": "X"})
    (state / "images" / "x" / "base.qcow2.part.meta").write_bytes(b"resume")
    install(state, "other", saved=SAVED)
    other = tree(state / "images" / "other")
    check(run(["reset", "x"], state=state), 0, "saved state of x was reset")
    assert sorted(os.listdir(state / "images" / "x")) == [
        "base.qcow2", "base.qcow2.part", "base.qcow2.part.meta", "base.qcow2.sha256", "meta.json"]
    assert (state / "images" / "x" / "base.qcow2").read_bytes() == b"qcow2 image"
    assert tree(state / "images" / "other") == other
    check(run(["reset", "x"], state=state), 0, "saved state of x was reset")


def test_reset_of_an_image_that_is_not_installed(state):
    check(run(["reset", "x"], state=state), 3, "no such image: x")
    d = install(state, "dirbase", saved=["disk.qcow2"])
    (d / "base.qcow2").unlink()
    (d / "base.qcow2").mkdir()
    check(run(["reset", "dirbase"], state=state), 3, "no such image: dirbase")
    assert (d / "disk.qcow2").exists()


def test_reset_that_cannot_delete(state):
    d = install(state, "x", saved=["image-id"])
    (d / "uboot-env.img").mkdir()
    (d / "uboot-env.img" / "inside").write_bytes(b"")
    (d / "disk.qcow2").write_bytes(b"changes")
    r = run(["reset", "x"], state=state)
    assert (r.returncode, r.stdout) == (1, b"")
    prefix = "wrenhollow-emulator: cannot delete %s: " % (d / "uboot-env.img")
    assert r.stderr.startswith(prefix.encode()) and r.stderr.count(b"\n") == 1
    assert len(r.stderr) > len(prefix) + 1
    # Deleted in order, stopping at the failure.
    assert not (d / "disk.qcow2").exists()
    assert (d / "image-id").exists()


def unprivileged_remove(state, image_id):
    """Runs "remove" where the image directory's content cannot be deleted."""
    d = state / "images" / image_id
    if os.geteuid() != 0:
        d.chmod(0o500)
        try:
            return run(["remove", image_id], state=state)
        finally:
            d.chmod(0o755)
    if not shutil.which("setpriv"):
        pytest.skip("running as root without setpriv")
    os.chmod(state / "images", 0o777)
    cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", LAUNCHER,
           "--state", str(state), "remove", image_id]
    return subprocess.run(cmd, env=base_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=60)


def test_remove_that_cannot_delete(launcher):
    # Outside pytest's private temporary directory, so that an unprivileged user can reach it.
    top = tempfile.mkdtemp(prefix="wrenhollow-remove-")
    try:
        os.chmod(top, 0o755)
        state = prepared(Path(top) / "state")
        os.chmod(state, 0o755)
        install(state, "x", saved=["disk.qcow2"])
        (state / "settings").write_bytes(b"last_id=x\n")
        r = unprivileged_remove(state, "x")
        assert (r.returncode, r.stdout) == (3, b""), r.stderr
        prefix = "wrenhollow-emulator: cannot delete %s: " % (state / "images" / "x")
        assert r.stderr.startswith(prefix.encode()) and r.stderr.count(b"\n") == 1
        assert r.stderr == prefix.encode() + os.strerror(errno.EACCES).encode() + b"\n"
        assert (state / "images" / "x" / "base.qcow2").exists()
        assert (state / "settings").read_bytes() == b"last_id=x\n"
    finally:
        for root, dirs, _ in os.walk(top):
            for name in dirs:
                os.chmod(os.path.join(root, name), stat.S_IRWXU)
        shutil.rmtree(top)


def test_deletion_never_follows_links(tmp_path, state):
    outside = tmp_path / "outside"
    install(outside, "target", saved=SAVED)
    (outside / "file").write_bytes(b"precious")
    before = tree(outside)
    target = outside / "images" / "target"

    d = install(state, "linked")
    os.symlink(outside / "file", d / "disk.qcow2")
    os.symlink(target, d / "uboot-env.img")
    os.symlink(outside / "file", d / "image-id")
    check(run(["reset", "linked"], state=state), 0, "saved state of linked was reset")
    assert sorted(os.listdir(d)) == ["base.qcow2", "base.qcow2.sha256"]
    assert tree(outside) == before

    os.symlink(target, d / "dir-link")
    os.symlink(outside / "file", d / "file-link")
    os.symlink(outside / "nowhere", d / "dangling")
    os.symlink("loop", d / "loop")
    check(run(["remove", "linked"], state=state), 0, "removed linked")
    assert not os.path.lexists(d)
    assert tree(outside) == before

    # An image directory that is itself a link loses only the link.
    os.symlink(target, state / "images" / "alias")
    check(run(["reset", "alias"], state=state), 0, "saved state of alias was reset")
    assert (target / "base.qcow2").exists()
    assert tree(target) == ["base.qcow2", "base.qcow2.sha256"]
    check(run(["remove", "alias"], state=state), 0, "removed alias")
    assert not os.path.lexists(state / "images" / "alias")
    assert tree(target) == ["base.qcow2", "base.qcow2.sha256"]
    assert (outside / "file").read_bytes() == b"precious"

    os.symlink(outside / "nowhere", state / "images" / "dangling")
    check(run(["remove", "dangling"], state=state), 3, "no such image: dangling")
    check(run(["reset", "dangling"], state=state), 3, "no such image: dangling")


def test_migrate_of_a_current_state_directory(state):
    r = run(["migrate"], state=state)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert tree(state) == ["images", "layout"]
    install(state, "x", saved=SAVED)
    before = tree(state)
    r = run(["migrate", "again", "--json"], state=state)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert tree(state) == before


@pytest.mark.parametrize("setup, message", [
    # A file where the saved state of the old layout is to go: its directory cannot be made.
    (lambda s: ((s / "images").mkdir(parents=True),
                (s / "disk.qcow2").write_bytes(b"saved disk"),
                (s / "images" / "legacy").write_bytes(b"in the way")),
     "cannot create {s}/images/legacy: Not a directory"),
    # A file where the legacy image directory belongs: the failed creation is named, not a
    # write into it.
    (lambda s: ((s / "images").mkdir(parents=True),
                (s / "images" / "wrenhollow.qcow2").write_bytes(b"old image"),
                (s / "images" / "legacy").write_bytes(b"in the way")),
     "cannot create {s}/images/legacy: Not a directory"),
])
def test_migrate_failure(state, setup, message):
    state.mkdir()
    setup(state)
    for args in (["migrate"], ["remove", "x"], ["reset", "x"], ["list", "--offline"]):
        check(run(args, state=state), 1, message.format(s=state))
    assert not (state / "layout").exists()
