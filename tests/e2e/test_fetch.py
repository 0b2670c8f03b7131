"""The fetch command end to end: arguments, the automatic choice, updates, URL images, exit
codes, the progress display and the "id=" contract, against the loopback test server."""

import errno
import os
import pty
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import base_env, run
from fetch_helpers import (closed_port_url, failed, fetch_argv, image_bytes, image_dir, install,
                           installed_bytes, messages, mismatch, read_until, settings_text, sha256,
                           succeeded, write_index)


def fetch(state, index_url, *args, options=()):
    return run(["--index-url", index_url, *options, "fetch", *args], state=state, timeout=60)


@pytest.mark.parametrize("args, word", [
    (["--bogus"], "--bogus"),
    ([""], ""),
    (["--url"], "--url"),
    (["alpha", "--url"], "--url"),
    (["alpha", "--help"], "--help"),
    (["--sha256"], "--sha256"),
    (["--update", "-x", "alpha"], "-x"),
])
def test_bad_arguments_are_usage_errors(launcher, state, site, args, word):
    index = site.write_index([])
    r = fetch(state, index, *args)
    failed(r, 2)
    assert messages(r.stderr) == ["fetch: unknown option " + word]
    assert site.requests() == []


def test_installed_image_is_named_without_contacting_the_server(launcher, state, site):
    old = image_bytes(2000, 1)
    install(state, "alpha", old)
    install(state, "beta", image_bytes(2000, 2))
    newer = image_bytes(2000, 3)
    site.publish("alpha", newer)
    index = site.write_index([site.entry("alpha", "alpha", newer), site.entry("beta", "beta", old)])

    succeeded(fetch(state, index, "alpha"), "alpha")
    assert settings_text(state) == "last_id=alpha\n"
    succeeded(fetch(state, index), "alpha")
    # Later words win: an id after --auto counts, one before it does not.
    succeeded(fetch(state, index, "--auto", "beta"), "beta")
    succeeded(fetch(state, index, "alpha", "--auto"), "beta")
    # "--url" with an empty word leaves the URL empty: catalog mode.
    succeeded(fetch(state, index, "--url", "", "alpha"), "alpha")
    assert site.requests() == []
    assert installed_bytes(state, "alpha") == old


def test_an_id_line_that_cannot_be_written_is_a_failure(launcher, state, site):
    install(state, "alpha", image_bytes(2000, 1))
    index = site.write_index([])
    with open("/dev/full", "wb") as full:
        r = subprocess.run(fetch_argv(launcher, state, index, ["alpha"]), env=base_env(),
                           stdout=full, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           timeout=60)
    assert r.returncode == 1, r.stderr
    assert messages(r.stderr) == ["cannot write to standard output: " + os.strerror(errno.ENOSPC)]


@pytest.mark.parametrize("settings, options, latest, chosen", [
    ("last_id=zed\n", ["--default-id", "yew"], "xen", "zed"),
    (None, ["--default-id", "yew"], "xen", "yew"),
    (None, ["--default-id", "nope"], "xen", "xen"),
    (None, [], None, "wid"),
])
def test_automatic_choice_order(launcher, state, site, settings, options, latest, chosen):
    entries = []
    for seed, image_id in enumerate(["wid", "xen", "yew", "zed"]):
        data = image_bytes(3000, 10 + seed)
        site.publish(image_id, data)
        entries.append(site.entry(image_id, image_id, data))
    index = site.write_index(entries, latest=latest)
    if settings is not None:
        state.mkdir(parents=True)
        (state / "settings").write_text(settings)

    r = fetch(state, index, options=options)
    succeeded(r, chosen)
    entry = next(e for e in entries if e["id"] == chosen)
    assert "downloading %s (%s)" % (entry["label"], entry["url"]) in messages(r.stderr)
    assert sha256(installed_bytes(state, chosen)) == entry["sha256"]
    assert settings_text(state) == "last_id=%s\n" % chosen


def test_update_downloads_only_when_the_catalog_reports_one(launcher, state, site):
    old, new = image_bytes(4000, 20), image_bytes(5000, 21)
    install(state, "alpha", old)
    install(state, "gone", image_bytes(100, 22))
    (image_dir(state, "alpha") / "disk.qcow2").write_bytes(b"changes")
    site.publish("alpha", old)
    index = site.write_index([site.entry("alpha", "alpha", old)])

    for image_id in ("alpha", "gone"):
        r = fetch(state, index, image_id, "--update")
        succeeded(r, image_id)
        assert messages(r.stderr) == ["image is up to date"]
    assert site.image_gets("alpha") == []

    site.publish("alpha", new)
    index = site.write_index([site.entry("alpha", "alpha", new)])
    r = fetch(state, index, "--update", "alpha")
    succeeded(r, "alpha")
    assert "system image changed; saved state was reset" in messages(r.stderr)
    assert installed_bytes(state, "alpha") == new
    assert not (image_dir(state, "alpha") / "disk.qcow2").exists()


def test_remembered_legacy_image_is_followed_to_its_published_id(launcher, state, site):
    old = image_bytes(3000, 25)
    install(state, "legacy", old)
    (state / "settings").write_text("last_id=legacy\n")
    (state / "layout").write_text("2\n")
    site.publish("alpha", old)
    other = image_bytes(3000, 26)
    site.publish("beta", other)
    index = site.write_index([site.entry("alpha", "alpha", old), site.entry("beta", "beta", other)],
                             latest="beta")
    # The refresh renames "legacy" to "alpha"; the choice follows it instead of falling
    # through to the latest release.
    r = fetch(state, index, "--update")
    succeeded(r, "alpha")
    assert messages(r.stderr) == ["image is up to date"]
    assert installed_bytes(state, "beta") is None


def test_failed_update_keeps_the_installed_image(launcher, state, site):
    old = image_bytes(4000, 30)
    install(state, "alpha", old)
    new = image_bytes(4000, 31)
    site.publish("alpha", image_bytes(4000, 32), document=sha256(new) + "\n")
    index = site.write_index([site.entry("alpha", "alpha", new)])
    r = fetch(state, index, "alpha", "--update")
    succeeded(r, "alpha")
    assert messages(r.stderr)[-2:] == [mismatch(sha256(new), sha256(image_bytes(4000, 32))),
                                       "keeping the image already downloaded"]
    assert installed_bytes(state, "alpha") == old


def test_url_image_is_the_custom_image(launcher, state, site):
    first, second = image_bytes(6000, 40), image_bytes(6000, 41)
    site.publish("one", first)
    site.publish("two", second)
    index = site.write_index([])
    url_one, url_two = site.url("/one"), site.url("/two")

    r = fetch(state, index, "ignored-id", "--url", url_one)
    succeeded(r, "custom")
    assert messages(r.stderr)[0] == "downloading " + url_one
    assert installed_bytes(state, "custom") == first
    assert settings_text(state) is None

    site.clear()
    succeeded(fetch(state, index, "--url", url_one), "custom")
    # "--update" after "--url" is the URL, not the flag: the installed image is named at once.
    succeeded(fetch(state, index, "--url", "--update", "--url", url_one), "custom")
    assert site.requests() == []

    (image_dir(state, "custom") / "disk.qcow2").write_bytes(b"changes")
    r = fetch(state, index, "--url", url_two)
    succeeded(r, "custom")
    assert "system image changed; saved state was reset" in messages(r.stderr)
    assert installed_bytes(state, "custom") == second
    assert settings_text(state) is None

    # The same URL again with --update while the server has lost it: keep what is there.
    os.remove(site.root / "two.sha256")
    os.remove(site.root / "two")
    r = fetch(state, index, "--url", url_two, "--update")
    succeeded(r, "custom")
    assert messages(r.stderr)[-1] == "keeping the image already downloaded"
    # Only a network failure falls back to it: a wrong image is reported as such.
    site.publish("two", image_bytes(6000, 42), document=sha256(image_bytes(6000, 43)) + "\n")
    r = fetch(state, index, "--url", url_two, "--update")
    failed(r, 5)
    assert messages(r.stderr)[-1] == mismatch(sha256(image_bytes(6000, 43)),
                                              sha256(image_bytes(6000, 42)))
    assert installed_bytes(state, "custom") == second
    # Another URL that fails has nothing to keep.
    r = fetch(state, index, "--url", site.url("/missing"))
    failed(r, 4)
    assert messages(r.stderr)[-1].startswith("cannot fetch %s.sha256: " % site.url("/missing"))
    # A digest given for the same URL names other bytes than those kept: nothing to fall back on.
    os.remove(site.root / "two")
    r = fetch(state, index, "--url", url_two, "--sha256", sha256(b"newer"))
    failed(r, 4)
    assert messages(r.stderr)[-1].startswith("download failed: ")
    assert installed_bytes(state, "custom") == second


def test_remembered_id_is_written_only_when_it_changes(launcher, state, site):
    install(state, "alpha", image_bytes(100, 90))
    install(state, "beta", image_bytes(100, 91))
    url = site.url("/custom")
    install(state, "custom", image_bytes(100, 92), meta={"url": url})
    index = site.write_index([])
    by_hand = b"# chosen by hand\n last_id = alpha \r\nssh_port=2222\n"
    (state / "settings").write_bytes(by_hand)
    cases = [
        (["alpha"], "alpha", by_hand),
        ([], "alpha", by_hand),
        (["--url", url], "custom", by_hand),
        (["custom"], "custom", by_hand),
        (["beta"], "beta", b"last_id=beta\nssh_port=2222\n"),
    ]
    for args, image_id, settings in cases:
        succeeded(fetch(state, index, *args), image_id)
        assert (state / "settings").read_bytes() == settings, args
    assert site.requests() == []


def test_messages_from_the_index_stay_on_one_line(launcher, state, site):
    data = image_bytes(1000, 95)
    site.publish("img", data)
    label = "Evil\nwrenhollow-emulator: fake\x1b[2J\ttab\x7f"
    index = site.write_index([site.entry("alpha", "img", data, label=label)])
    r = fetch(state, index, "alpha")
    succeeded(r, "alpha")
    assert r.stderr.startswith(b"wrenhollow-emulator: downloading Evil?wrenhollow-emulator: "
                               b"fake?[2J?tab? (" + site.url("/img").encode() + b")\n")
    assert b"\x1b" not in r.stderr and b"\x7f" not in r.stderr


def test_a_download_thread_that_cannot_start(launcher):
    if os.geteuid() != 0 or not (shutil.which("setpriv") and shutil.which("prlimit")):
        pytest.skip("needs root, setpriv and prlimit to run with a one-process limit")
    # Outside pytest's private temporary directory, so that an unprivileged user can reach it.
    top = Path(tempfile.mkdtemp(prefix="wrenhollow-nproc-"))
    try:
        top.chmod(0o777)
        data = image_bytes(1000, 96)
        (top / "img").write_bytes(data)
        (top / "img.sha256").write_text(sha256(data) + "  img\n")
        index = write_index(top / "index.json", [{"id": "alpha", "url": "file://%s/img" % top}])
        # A user of its own (no other test's processes count) allowed one process, which the
        # launcher already is.
        uid = 60000 + os.getpid() % 4000
        argv = ["prlimit", "--nproc=1:1", "setpriv", "--reuid=%d" % uid, "--regid=%d" % uid,
                "--clear-groups", *fetch_argv(launcher, top / "state", index, ["alpha"])]
        # The leak checker needs a thread of its own at exit, which the limit does not allow.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        r = subprocess.run(argv, env=base_env(ASAN_OPTIONS=asan), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=60)
        failed(r, 1)
        assert messages(r.stderr)[-1].startswith("cannot start the download: ")
    finally:
        shutil.rmtree(top)


def test_exit_codes_of_failed_downloads(launcher, tmp_path, site):
    data = image_bytes(3000, 50)
    site.publish("img", data)
    wrong = image_bytes(3000, 51)
    site.publish("bad", wrong, document=sha256(data) + "\n")
    entries = [
        site.entry("net", "img", data, path="/f/status=503/img"),
        site.entry("sum", "bad", data),
        site.entry("space", "img", data, size=1 << 60),
        site.entry("blocked", "img", data),
    ]
    index = site.write_index(entries)
    cases = [
        ("net", 4, lambda m: m.startswith("download failed: ")),
        ("sum", 5, lambda m: m == mismatch(sha256(data), sha256(wrong))),
        ("space", 6, lambda m: m.startswith("not enough disk space: ")),
        ("blocked", 1, lambda m: m.startswith("cannot create ")),
        ("missing", 3, lambda m: m == "no such image: missing (see --list)"),
    ]
    for image_id, code, check in cases:
        state = tmp_path / ("state-" + image_id)
        if image_id == "blocked":
            (state / "images").mkdir(parents=True)
            (state / "images" / "blocked").write_text("a file where the directory goes")
        r = fetch(state, index, image_id)
        failed(r, code)
        assert check(messages(r.stderr)[-1]), (image_id, r.stderr)
        assert settings_text(state) is None

    r = fetch(tmp_path / "state-empty", site.write_index([]))
    failed(r, 3)
    assert messages(r.stderr) == ["no image available"]


def test_no_space_message(launcher, state, site):
    data = image_bytes(1000, 52)
    site.publish("img", data)
    index = site.write_index([site.entry("space", "img", data, size=1 << 50)])
    r = fetch(state, index, "space")
    failed(r, 6)
    needed = "needs 1048576.0 GB plus a 64 MiB margin"  # 1 PiB, and the room kept free
    assert re.fullmatch(r"not enough disk space: %s, [0-9.]+ (B|KB|MB|GB) free in %s"
                        % (re.escape(needed), re.escape(str(state))),
                        messages(r.stderr)[-1]), r.stderr


def test_line_mode_progress(launcher, state, site):
    data = image_bytes(256 * 1024, 60)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data,
                                         path="/f/stall=0.6,rate=131072/img")])
    r = fetch(state, index, "alpha")
    succeeded(r, "alpha")
    lines = r.stderr.decode().splitlines()
    # Each progress line is a message naming the image.
    assert all(line.startswith("wrenhollow-emulator: ") for line in lines), lines
    progress = [m[len("alpha: "):] for m in messages(r.stderr)
                if re.fullmatch(r"alpha: (Downloading|Verifying) \d+%", m)]
    assert progress[0] == "Downloading 0%"
    seen = {}
    for line in progress:
        m = re.fullmatch(r"(Downloading|Verifying) (\d+)%", line)
        assert m, line
        label, percent = m.group(1), int(m.group(2))
        assert percent <= 100
        # One line per tenth and phase: the tenths of a phase only ever grow.
        assert percent // 10 > seen.get(label, -1), progress
        seen[label] = percent // 10
    assert [p.split()[0] for p in progress] == sorted((p.split()[0] for p in progress),
                                                      key=["Downloading", "Verifying"].index)
    # A two-second transfer polled every 200 ms passes through several tenths.
    assert len(progress) >= 4


def test_terminal_progress_shows_unknown_total(launcher, state, site):
    data = image_bytes(64 * 1024, 61)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data, size=0,
                                         path="/f/nolength,stall=0.7/img")])
    master, slave = pty.openpty()
    p = subprocess.Popen(fetch_argv(launcher, state, index, ["alpha"]),
                         env=base_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=slave)
    os.close(slave)
    output = read_until(master, p, None, time.monotonic() + 30)
    os.close(master)
    stdout, _ = p.communicate(timeout=30)
    assert p.returncode == 0
    assert stdout == b"id=alpha\n"
    text = output.decode().replace("\r\n", "\n")
    assert "\rDownloading   0%  0 B / ?   " in text
    # The rewritten line ends with a newline once the download is over.
    last = text.rindex("\r")
    assert "\n" in text[last:]


def test_index_unreachable_uses_fallback_or_reports_missing(launcher, tmp_path, site):
    data = image_bytes(5000, 70)
    site.publish("fallback", data)
    dead = closed_port_url("/index.json")

    state = tmp_path / "state-fallback"
    r = fetch(state, dead, options=["--fallback-url", site.url("/fallback")])
    succeeded(r, "legacy")
    msgs = messages(r.stderr)
    assert msgs[0].startswith("cannot fetch the image index: ")
    assert msgs[1] == "downloading Default image (%s)" % site.url("/fallback")
    assert installed_bytes(state, "legacy") == data

    state = tmp_path / "state-nothing"
    r = fetch(state, dead)
    failed(r, 3)
    assert messages(r.stderr)[1:] == ["no image available"]

    # Published in the cached index but not installed: no row while offline.
    state = tmp_path / "state-cached"
    index = site.write_index([site.entry("alpha", "fallback", data)])
    succeeded(fetch(state, index, "alpha"), "alpha")
    shutil.rmtree(image_dir(state, "alpha"))
    r = fetch(state, dead, "alpha")
    failed(r, 3)
    assert messages(r.stderr)[1:] == ["no such image: alpha (see --list)"]


# In a private mount namespace: a 1 MiB tmpfs fills during the download; after it grows the next
# fetch resumes. The shell prints each fetch's exit code and the partial file's size.
DISK_FULL_SCRIPT = """
mount -t tmpfs -o size=1m tmpfs "$1" || exit 99
shift
"$@" 2>"$FIRST_ERR"; echo "first=$?"
stat -c "part=%s" "$STATE/images/alpha/base.qcow2.part"
mount -o remount,size=16m "$1" 2>/dev/null || mount -o remount,size=16m tmpfs "$MNT" || exit 99
"$@" 2>/dev/null; echo "second=$?"
cmp -s "$STATE/images/alpha/base.qcow2" "$IMAGE" && echo installed
"""


def disk_full_run(launcher, tmp_path, site, data, size):
    """Runs fetch alpha twice on a private 1 MiB tmpfs, then on 16 MiB; returns the printed
    key=value lines and the last message of the first run."""
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare for a private size-limited tmpfs")
    mnt = tmp_path / "small"
    mnt.mkdir()
    site.publish("img", data)
    (tmp_path / "image").write_bytes(data)
    index = site.write_index([site.entry("alpha", "img", data, size=size)])
    state = mnt / "state"
    env = base_env(STATE=str(state), MNT=str(mnt), IMAGE=str(tmp_path / "image"),
                   FIRST_ERR=str(tmp_path / "first.err"))
    r = subprocess.run(["unshare", "-rm", "sh", "-c", DISK_FULL_SCRIPT, "sh", str(mnt),
                        *fetch_argv(launcher, state, index, ["alpha"])],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if r.returncode == 99 or b"first=" not in r.stdout:
        pytest.skip("cannot mount a private tmpfs here: " + r.stderr.decode(errors="replace"))
    out = dict(line.split("=", 1) for line in r.stdout.decode().split() if "=" in line)
    return out, messages((tmp_path / "first.err").read_bytes())[-1], r.stdout, state


def test_unknown_size_stops_while_the_margin_is_free(launcher, tmp_path, site):
    # Of unknown size, nothing starts when only the margin or less is free: no byte written.
    data = image_bytes(3 * 1024 * 1024, 80)
    out, last, stdout, state = disk_full_run(launcher, tmp_path, site, data, 0)
    assert out["first"] == "6", stdout
    assert re.fullmatch(r"not enough disk space: needs 0 B plus a 64 MiB margin, [0-9.]+ (KB|MB) "
                        r"free in %s"
                        % re.escape(str(state)), last), last
    assert "part" not in out
    assert out["second"] == "6", stdout
    assert site.image_gets("img") == []


ENDLESS_SCRIPT = """
mnt="$1"
mount -t tmpfs -o size=80m tmpfs "$mnt" || exit 99
shift
"$@" 2>"$FIRST_ERR"; echo "first=$?"
ls -A "$STATE/images/custom" | tr '\\n' ' '; echo
df -k --output=avail "$mnt" | tail -1 | sed 's/^ */avail=/'
"""


def test_endless_body_of_unknown_size_stops_before_the_margin_and_is_deleted(launcher, tmp_path,
                                                                              site):
    if shutil.which("unshare") is None:
        pytest.skip("needs unshare for a private size-limited tmpfs")
    mnt = tmp_path / "small"
    mnt.mkdir()
    state = mnt / "state"
    err = tmp_path / "first.err"
    site.publish("img", b"served without end")
    url = site.url("/f/endless/img")
    argv = [launcher, "--state", str(state), "fetch", "--url", url, "--sha256", "0" * 64]
    r = subprocess.run(["unshare", "-rm", "sh", "-c", ENDLESS_SCRIPT, "sh", str(mnt), *argv],
                       env=base_env(STATE=str(state), FIRST_ERR=str(err)),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if r.returncode == 99 or b"first=" not in r.stdout:
        pytest.skip("cannot mount a private tmpfs here: " + r.stderr.decode(errors="replace"))
    text = r.stdout.decode()
    assert "first=6" in text, (text, err.read_bytes())
    # The margin is still free when it stops, and the bytes of unknown worth are gone.
    avail = int(re.search(r"avail=(\d+)", text).group(1))
    assert avail * 1024 >= 64 * 1024 * 1024, text
    assert "base.qcow2.part " not in text, text
    last = messages(err.read_bytes())
    assert len([m for m in last if m.startswith("not enough disk space")]) == 1, last
    assert re.fullmatch(r"not enough disk space: a download of unknown size reached [0-9.]+ MB "
                        r"with less than a 64 MiB margin left free in %s; the partial download was "
                        r"deleted" % re.escape(str(state)), last[-1]), last


@pytest.mark.parametrize("given, code, message", [
    ("good", 0, None),
    ("GOOD", 0, None),
    ("other", 5, mismatch(sha256(b"other"), "<data>")),
    ("g" * 64, 2, "fetch: --sha256 needs 64 hexadecimal digits"),
    ("abc", 2, "fetch: --sha256 needs 64 hexadecimal digits"),
])
def test_url_image_with_a_given_digest(launcher, state, site, given, code, message):
    data = image_bytes(200 * 1024, 95)
    # No checksum document is published: the digest comes from the command line only.
    (site.root / "img").write_bytes(data)
    digests = {"good": sha256(data), "GOOD": sha256(data).upper(), "other": sha256(b"other")}
    r = fetch(state, site.write_index([]), "--url", site.url("/img"),
              "--sha256", digests.get(given, given))
    assert r.returncode == code, r.stderr
    assert not any(p.endswith(".sha256") for p in site.paths())
    # Every line on standard error is a message, the line-mode progress included.
    for line in r.stderr.decode().splitlines():
        assert line.startswith("wrenhollow-emulator: "), line
    if code == 0:
        assert r.stdout == b"id=custom\n"
        assert installed_bytes(state, "custom") == data
    else:
        assert messages(r.stderr)[-1] == message.replace("<data>", sha256(data))
        assert installed_bytes(state, "custom") is None


def test_given_digest_needs_a_url(launcher, state, site):
    r = fetch(state, site.write_index([]), "alpha", "--sha256", "a" * 64)
    failed(r, 2)
    assert messages(r.stderr) == ["fetch: --sha256 needs --url"]
    assert site.requests() == []


def test_an_image_without_its_checksum_file_is_never_kept_as_downloaded(state, site):
    # Foreign bytes after a crash or a tamper: no commit record, so nothing to fall back to.
    d = install(state, "alpha", b"foreign bytes")
    (d / "base.qcow2.sha256").unlink()
    data = image_bytes(4096, 21)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data, path="/f/status=500/img")])
    for args in (["alpha"], ["alpha", "--update"]):
        r = run(["--index-url", index, "fetch", *args], state=state, timeout=60)
        assert failed(r, 4).startswith("download failed: "), r.stderr
        assert "keeping the image already downloaded" not in messages(r.stderr)


@pytest.mark.parametrize("checksum, meta", [
    (None, None),
    (b"garbage\n", None),
    (None, {"label": "Old", "url": "http://127.0.0.1:9/old.qcow2"}),
    (b"", {"label": "Old"}),
], ids=["no record", "garbled record", "recorded url", "empty record"])
def test_an_unpublished_directory_without_a_commit_record_is_no_image(state, site, checksum,
                                                                      meta):
    d = install(state, "x", b"leftover bytes", checksum=checksum or b"", meta=meta)
    if checksum is None:
        (d / "base.qcow2.sha256").unlink()
    data = image_bytes(4096, 22)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data)])
    site.clear()
    for args in (["x"], ["x", "--update"]):
        r = fetch(state, index, *args)
        assert (r.returncode, r.stdout, messages(r.stderr)) == (
            3, b"", ["no such image: x (see --list)"]), r.stderr
    assert site.paths() == ["/index.json"] * 2


@pytest.mark.parametrize("garbage", [b"garbage\n", b"", b"g" * 64 + b"  base.qcow2\n"])
def test_a_commit_record_that_does_not_parse_is_downloaded_again(state, site, garbage):
    data = image_bytes(300000, 23)
    site.publish("big", data)
    index = site.write_index([site.entry("big", "big", data)])
    succeeded(fetch(state, index, "big"), "big")
    path = image_dir(state, "big") / "base.qcow2"
    damaged = bytearray(path.read_bytes())
    damaged[100] ^= 0xFF
    path.write_bytes(bytes(damaged))
    (image_dir(state, "big") / "base.qcow2.sha256").write_bytes(garbage)
    site.clear()
    succeeded(fetch(state, index, "big"), "big")
    assert site.image_gets("big"), site.paths()
    assert installed_bytes(state, "big") == data
    assert (image_dir(state, "big") / "base.qcow2.sha256").read_text() == (
        sha256(data) + "  base.qcow2\n")
