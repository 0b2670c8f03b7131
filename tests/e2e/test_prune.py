"""prune: unfinished downloads and empty image directories go; installed images, saved state,
"local" and a download that another launcher holds stay."""

import fcntl
import json
import subprocess
import os

import pytest

from cli_state_helpers import entry, install, tree, write_index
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


# Images of a state directory that the selectors tell apart, each with what it holds.
LONG_AGO = "2020-06-01T00:00:00Z\n"


def selector_state(state, tmp_path):
    """Published, unpublished, long unused, custom, legacy and saved-state images; returns the
    index URL that publishes "fresh" and "old"."""
    run(["migrate"], state=state)
    install(state, "fresh", b"published and used")
    install(state, "old", b"published, long unused")
    (state / "images" / "old" / "last-used").write_text(LONG_AGO)
    install(state, "gone", b"no longer published")
    install(state, "stale", b"unpublished and long unused")
    (state / "images" / "stale" / "last-used").write_text(LONG_AGO)
    install(state, "kept-state", b"unpublished with saved state", saved=["disk.qcow2"])
    install(state, "remembered", b"unpublished, the last choice")
    (state / "images" / "remembered" / "last-used").write_text(LONG_AGO)
    install(state, "custom", b"from a URL", meta={"url": "http://127.0.0.1:9/c.qcow2"})
    install(state, "legacy", b"the old layout's image")
    # Installed long ago and never named since: its install time counts.
    old_install = state / "images" / "legacy" / "base.qcow2"
    os.utime(old_install, (1e9, 1e9))
    half = state / "images" / "half"
    half.mkdir()
    (half / "base.qcow2.part").write_bytes(b"12345")
    (state / "settings").write_text("last_id=remembered\n")
    return write_index(tmp_path / "index.json", [entry("fresh", b"published and used"),
                                                 entry("old", b"published, long unused")])


def dir_bytes(state, image_id):
    d = state / "images" / image_id
    return sum(p.stat().st_size for p in d.rglob("*") if p.is_file() and not p.is_symlink())


def prune(state, index, *args):
    return run(["--index-url", index, "prune", *args], state=state)


KEEPING_STATE = "keeping kept-state: it has saved state (see --with-saved-state)"
KEEPING_LAST = "keeping remembered: it is the last chosen image"


@pytest.mark.parametrize("args, gone, notes", [
    (["--unpublished"], ["gone", "stale"], [KEEPING_STATE, KEEPING_LAST]),
    (["--unpublished", "--with-saved-state"], ["gone", "kept-state", "stale"], [KEEPING_LAST]),
    (["--unpublished", "custom", "legacy"], ["custom", "legacy"], []),
    (["--unused-for", "30"], ["legacy", "old", "stale"], [KEEPING_LAST]),
    (["--unused-for", "30", "--unpublished"], ["stale"], [KEEPING_LAST]),
    (["--unused-for", "0", "fresh", "kept-state"], ["fresh"], [KEEPING_STATE]),
    (["--unused-for", "100000"], [], []),
    (["--all-partials", "--unpublished"], ["gone", "half", "stale"], [KEEPING_STATE, KEEPING_LAST]),
])
@pytest.mark.parametrize("dry_run", [True, False])
def test_selectors_and_their_dry_runs(state, tmp_path, args, gone, notes, dry_run):
    index = selector_state(state, tmp_path)
    sizes = {i: dir_bytes(state, i) if i != "half" else 5 for i in gone}
    # The refresh keeps the index as its cache; only the images are prune's.
    before = tree(state / "images")
    r = prune(state, index, *args, *(["--dry-run"] if dry_run else []))
    assert r.returncode == 0, r.stderr
    word = "would remove " if dry_run else ""
    assert r.stdout == b"".join(b"%s%s %d\n" % (word.encode(), i.encode(), sizes[i])
                                for i in gone)
    total = sum(sizes.values())
    last = ("would free " if dry_run else "freed ") + ("%d B" % total)
    assert messages(r.stderr) == notes + [last]
    if dry_run:
        assert tree(state / "images") == before
        return
    left = [name for name in os.listdir(state / "images")]
    for image_id in ["fresh", "old", "gone", "stale", "kept-state", "remembered", "custom",
                     "legacy", "half"]:
        assert (image_id in left) == (image_id not in gone or image_id == "half" and
                                      "--all-partials" not in args), image_id
    # Saved state of a kept image and the settings stay as they were.
    assert (state / "images" / "remembered" / "base.qcow2").exists()
    assert (state / "settings").read_text() == "last_id=remembered\n"


def test_json_output_names_what_went(state, tmp_path):
    index = selector_state(state, tmp_path)
    r = prune(state, index, "--all-partials", "--unpublished", "--json", "--dry-run")
    assert r.returncode == 0, r.stderr
    rows = json.loads(r.stdout)
    assert rows == [
        {"bytes": dir_bytes(state, "gone"), "id": "gone", "what": "image"},
        {"bytes": 5, "id": "half", "what": "partial"},
        {"bytes": dir_bytes(state, "stale"), "id": "stale", "what": "image"},
    ]
    # Laid out as list --json is: two spaces, one member a line, keys in byte order.
    assert r.stdout.startswith(b'[\n  {\n    "bytes": ')
    assert r.stdout.endswith(b'\n  }\n]\n')
    r = prune(state, index, "--json")
    assert (r.returncode, json.loads(r.stdout)) == (0, [{"bytes": 5, "id": "half",
                                                         "what": "partial"}])
    r = prune(state, index, "--json")
    assert (r.returncode, r.stdout) == (0, b"[]\n")


def test_unpublished_needs_the_index(state, tmp_path):
    selector_state(state, tmp_path)
    before = tree(state)
    r = prune(state, "http://127.0.0.1:9/index.json", "--unpublished")
    assert (r.returncode, r.stdout) == (4, b"")
    assert messages(r.stderr)[-1] == (
        "prune: --unpublished needs the current index; nothing was deleted")
    assert tree(state) == before


@pytest.mark.parametrize("args, message", [
    (["--unused-for", "-1"], "prune: --unused-for needs a whole number of days, not -1"),
    (["--unused-for", "x"], "prune: --unused-for needs a whole number of days, not x"),
    (["--unused-for", "1.5"], "prune: --unused-for needs a whole number of days, not 1.5"),
    (["--unused-for"], "prune: --unused-for needs a whole number of days"),
    (["--unused-for", "3", "--unused-for", "5"],
     "prune: --unused-for given twice with different days"),
    (["--with-saved-state"], "prune: --with-saved-state needs --unpublished or --unused-for"),
    (["--all-partials", "old"], "prune: an image id needs --unpublished or --unused-for"),
    (["--unpublished", "a/b"], "prune: invalid image id a/b"),
])
def test_bad_selectors_change_nothing(state, tmp_path, args, message):
    index = selector_state(state, tmp_path)
    before = tree(state)
    r = prune(state, index, *args)
    assert (r.returncode, r.stdout, messages(r.stderr)) == (2, b"", [message])
    assert tree(state) == before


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
    # The index body of a refresh that was killed.
    index_download = state / ("index.json.download%d" % gone)
    index_download.write_bytes(b'{"images": [')
    live_download = state / ("index.json.download%d" % os.getpid())
    live_download.write_bytes(b'{"images": [')
    # A temporary inside an image that stays is named by its path, never as the image.
    r = run(["prune", "--dry-run"], state=state)
    assert (r.returncode, r.stdout) == (0, b"would remove images/kept/meta.json.tmp%d 2\n"
                                           b"would remove only-tmp 10\n" % gone), r.stderr
    r = run(["prune", "--dry-run", "--json"], state=state)
    assert json.loads(r.stdout)[0] == {"bytes": 2, "id": "kept", "what": "temporary",
                                       "path": "images/kept/meta.json.tmp%d" % gone}
    r = run(["prune"], state=state)
    assert (r.returncode, r.stdout) == (0, b"images/kept/meta.json.tmp%d 2\nonly-tmp 10\n"
                                        % gone), r.stderr
    said = messages(r.stderr)
    for path in (index_download, root_tmp, stale, state / "images" / "only-tmp" /
                 ("base.qcow2.sha256.tmp%d" % gone)):
        assert "deleted %s: a temporary file of a launcher that is no longer running" % path \
            in said, said
    assert not stale.exists() and not root_tmp.exists() and not index_download.exists()
    assert live_download.exists()
    assert not (state / "images" / "only-tmp").exists()
    assert live.exists() and (state / "images" / "kept" / "base.qcow2").exists()
