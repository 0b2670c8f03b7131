"""The state directory is brought to the current layout before any command runs."""
import hashlib
import os
import shutil

import pytest

from conftest import run

OLD_IMAGE = b"old image bytes\n"
OLD_DIGEST = hashlib.sha256(OLD_IMAGE).hexdigest()


def tree(root):
    """Every entry below `root` as a relative path, links not followed."""
    names = set()
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            names.add(os.path.relpath(os.path.join(dirpath, name), root))
    return names


def make_old_layout(state, checksum=True, image_id=b"wrenhollow-qemuarm 1.0\n"):
    images = state / "images"
    images.mkdir(parents=True)
    (images / "wrenhollow.qcow2").write_bytes(OLD_IMAGE)
    if checksum:
        (images / "wrenhollow.qcow2.sha256").write_text(OLD_DIGEST + "  wrenhollow.qcow2\n")
    (images / "wrenhollow.qcow2.part").write_bytes(b"unfinished")
    (images / "wrenhollow.qcow2.sha256.new").write_text("0" * 64 + "\n")
    (state / "disk.qcow2").write_bytes(b"saved disk")
    (state / "uboot-env.img").write_bytes(b"saved env")
    if image_id is not None:
        (state / "image-id").write_bytes(image_id)


def expect_silent_success(result):
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")


@pytest.mark.parametrize("args", [["migrate"], ["migrate", "extra", "words", "--help"]])
def test_fresh_directory_gets_images_and_marker(state, args):
    expect_silent_success(run(args, state=state))
    assert tree(state) == {"images", "layout"}
    assert (state / "layout").read_bytes() == b"2\n"


@pytest.mark.parametrize("args,code", [(["no-such-command"], 2), (["remove", "nothere"], 3)])
def test_any_command_prepares_the_directory(state, args, code):
    make_old_layout(state)
    result = run(args, state=state)
    assert result.returncode == code, result.stderr
    assert (state / "layout").read_bytes() == b"2\n"
    assert (state / "images" / "legacy" / "base.qcow2").read_bytes() == OLD_IMAGE
    assert not (state / "images" / "wrenhollow.qcow2").exists()


@pytest.mark.parametrize("checksum", [True, False])
def test_old_image_becomes_legacy(state, checksum):
    make_old_layout(state, checksum=checksum)
    expect_silent_success(run(["migrate"], state=state))
    legacy = state / "images" / "legacy"
    assert tree(state) == {
        "images", "layout", "settings", "images/legacy", "images/legacy/base.qcow2",
        "images/legacy/base.qcow2.sha256", "images/legacy/disk.qcow2",
        "images/legacy/uboot-env.img", "images/legacy/image-id"}
    assert (legacy / "base.qcow2.sha256").read_text() == OLD_DIGEST + "  base.qcow2\n"
    assert (legacy / "base.qcow2").read_bytes() == OLD_IMAGE
    assert (legacy / "disk.qcow2").read_bytes() == b"saved disk"
    assert (legacy / "image-id").read_bytes() == b"wrenhollow-qemuarm 1.0\n"
    assert (state / "settings").read_text() == "last_id=legacy\n"


def test_local_saved_state_goes_to_local(state):
    make_old_layout(state, image_id=b"local my.qcow2\n")
    (state / "settings").write_text("last_id=beta\nssh_port=2222\n")
    expect_silent_success(run(["migrate"], state=state))
    assert tree(state / "local") == {"disk.qcow2", "uboot-env.img", "image-id"}
    assert (state / "images" / "legacy" / "base.qcow2").read_bytes() == OLD_IMAGE
    assert not (state / "images" / "legacy" / "disk.qcow2").exists()
    assert (state / "settings").read_text() == "last_id=beta\nssh_port=2222\n"


def test_saved_state_without_image_is_not_an_installed_image(state):
    state.mkdir()
    (state / "disk.qcow2").write_bytes(b"saved disk")
    expect_silent_success(run(["migrate"], state=state))
    assert tree(state) == {"images", "layout", "images/legacy", "images/legacy/disk.qcow2"}


def test_marker_stops_migration_for_good(state):
    make_old_layout(state)
    (state / "layout").write_bytes(b"")
    before = tree(state)
    expect_silent_success(run(["migrate"], state=state))
    assert tree(state) == before
    assert (state / "layout").read_bytes() == b""


def test_an_old_image_that_is_a_directory_is_passed_by(state):
    (state / "images" / "wrenhollow.qcow2").mkdir(parents=True)
    (state / "disk.qcow2").write_bytes(b"saved disk")
    result = run(["migrate"], state=state)
    assert (result.returncode, result.stdout) == (0, b"")
    path = os.path.join(str(state), "images", "wrenhollow.qcow2")
    assert result.stderr == ("wrenhollow-emulator: warning: %s is a directory, not a regular "
                             "file; not taken over as an image\n" % path).encode()
    assert (state / "layout").exists()
    assert (state / "images" / "wrenhollow.qcow2").is_dir()
    assert not (state / "images" / "legacy" / "base.qcow2").exists()
    # The saved state moves as it does without an image.
    assert (state / "images" / "legacy" / "disk.qcow2").read_bytes() == b"saved disk"


def test_unreadable_old_image_stops_the_run(state):
    if os.geteuid() == 0:
        pytest.skip("root reads files without read permission")
    make_old_layout(state, checksum=False)
    (state / "images" / "wrenhollow.qcow2").chmod(0)
    result = run(["list", "--offline"], state=state)
    path = os.path.join(str(state), "images", "wrenhollow.qcow2")
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr == ("wrenhollow-emulator: cannot read %s\n" % path).encode()
    assert not (state / "layout").exists()


def test_interrupted_migration_completes_next_run(state):
    make_old_layout(state)
    block = state / "images" / "legacy" / "disk.qcow2"
    (block / "inside").mkdir(parents=True)
    result = run(["migrate"], state=state)
    assert result.returncode == 1
    prefix = "wrenhollow-emulator: cannot move %s: " % os.path.join(str(state), "disk.qcow2")
    assert result.stderr.decode().startswith(prefix), result.stderr
    assert not (state / "layout").exists()
    assert (state / "image-id").exists()

    shutil.rmtree(block)
    expect_silent_success(run(["migrate"], state=state))
    legacy = state / "images" / "legacy"
    assert (state / "layout").read_bytes() == b"2\n"
    assert tree(legacy) == {"base.qcow2", "base.qcow2.sha256", "disk.qcow2", "uboot-env.img",
                            "image-id"}
    assert not (state / "disk.qcow2").exists()
    assert (state / "settings").read_text() == "last_id=legacy\n"
