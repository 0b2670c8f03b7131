"""Kills the launcher after each of its file-system operations in turn (a preloaded shim sends
SIGKILL after the N-th one, for every N until a run completes) and checks that the next ordinary
run recovers: the right bytes under the right id, metadata and checksum file that describe them,
the saved state kept, and the remembered id naming an image that exists.

Usage: crash_walk.py OPERATION, one of the names in OPERATIONS; exit 5 when it cannot run here."""

import errno
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

SUPPORT_DIR = os.environ.get("WRENHOLLOW_TEST_SUPPORT_DIR",
                             os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                          "support"))
sys.path.insert(0, SUPPORT_DIR)

from fetch_helpers import Site, image_bytes  # noqa: E402

LAUNCHER = os.environ.get("WRENHOLLOW_LAUNCHER", "")
SHIM = os.environ.get("WRENHOLLOW_FS_SHIM", "")
SKIP = 5
MAX_POINTS = 400
SIZE = 96 * 1024


def sha(data):
    return hashlib.sha256(data).hexdigest()


def env(state, **shim):
    e = {k: v for k, v in os.environ.items()
         if not k.startswith("WRENHOLLOW_") and k not in ("XDG_DATA_HOME", "DISPLAY")}
    if shim:
        e["LD_PRELOAD"] = SHIM
        e["WRENHOLLOW_SHIM_ROOT"] = str(state)
        for key, value in shim.items():
            e["WRENHOLLOW_SHIM_" + key.upper()] = str(value)
    return e


def run(state, args, **shim):
    return subprocess.run([LAUNCHER, "--state", str(state), *args], env=env(state, **shim),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)


def ok(result, stdout=None):
    assert result.returncode == 0, (result.returncode, result.stderr)
    if stdout is not None:
        assert result.stdout == stdout.encode(), (result.stdout, result.stderr)


def read(path):
    try:
        return pathlib.Path(path).read_bytes()
    except OSError:
        return None


def last_id(state):
    text = (read(state / "settings") or b"").decode()
    for line in text.splitlines():
        if line.startswith("last_id="):
            return line[len("last_id="):]
    return ""


def meta(d):
    text = read(d / "meta.json")
    return json.loads(text) if text else None


def committed(d, published):
    """Checks that the install in `d` is whole: bytes, checksum and metadata agree. `published`
    maps a digest to the meta.json url of that image. Returns the digest, None if uncommitted."""
    checksum = read(d / "base.qcow2.sha256")
    if checksum is None:
        return None
    digest = sha(read(d / "base.qcow2") or b"")
    assert checksum == (digest + "  base.qcow2\n").encode(), d
    assert digest in published, d
    m = meta(d)
    assert m is not None and m["url"] == published[digest], (d, m)
    return digest


def walk(template, operation, recover):
    """Copies `template` for each kill point, runs `operation` killed there, then `recover`."""
    points = 0
    for n in range(1, MAX_POINTS):
        work = pathlib.Path(tempfile.mkdtemp(prefix="walk", dir=template.parent))
        state = work / "state"
        shutil.copytree(template, state, symlinks=True)
        r = operation(state, n)
        if r.returncode != -9:
            assert r.returncode == 0, (n, r.returncode, r.stderr)
            shutil.rmtree(work)
            break
        points += 1
        try:
            recover(state)
        except AssertionError as e:
            raise AssertionError("killed after operation %d: %s" % (n, e)) from e
        shutil.rmtree(work)
    assert points > 3, points
    print("%d kill points recovered" % points)


def publish(site, name, seed):
    data = image_bytes(SIZE, seed)
    site.publish(name, data)
    return data


def alpha_site(site, data, version="1", name="img"):
    entry = site.entry("alpha", name, data, version=version)
    return site.write_index([entry], latest="alpha", name="index-%s.json" % name), entry["url"]


def first_download(root, site):
    data = publish(site, "img", 1)
    index, url = alpha_site(site, data)
    template = root / "template"
    ok(run(template, ["migrate"]))

    def recover(state):
        ok(run(state, ["--index-url", index, "fetch"]), "id=alpha\n")
        d = state / "images" / "alpha"
        assert committed(d, {sha(data): url}) == sha(data)
        assert last_id(state) == "alpha"
        assert not (d / "base.qcow2.part").exists() and not (d / "base.qcow2.part.meta").exists()

    walk(template, lambda s, n: run(s, ["--index-url", index, "fetch"], kill_after=n), recover)


def update(root, site):
    old = publish(site, "v1", 1)
    new = publish(site, "v2", 2)
    old_index, old_url = alpha_site(site, old, "1", "v1")
    index, url = alpha_site(site, new, "2", "v2")
    template = root / "template"
    ok(run(template, ["--index-url", old_index, "fetch"]), "id=alpha\n")
    published = {sha(old): old_url, sha(new): url}

    def recover(state):
        d = state / "images" / "alpha"
        ok(run(state, ["--index-url", index, "fetch"]), "id=alpha\n")
        assert committed(d, published) is not None
        ok(run(state, ["--index-url", index, "fetch", "--update"]), "id=alpha\n")
        assert committed(d, published) == sha(new)
        assert meta(d)["version"] == "2"
        again = run(state, ["--index-url", index, "fetch", "--update"])
        ok(again, "id=alpha\n")
        assert b"image is up to date" in again.stderr

    walk(template, lambda s, n: run(s, ["--index-url", index, "fetch", "--update"],
                                    kill_after=n), recover)


def custom_redownload(root, site):
    a = publish(site, "a.img", 1)
    b = publish(site, "b.img", 2)
    url_a, url_b = site.url("/a.img"), site.url("/b.img")
    template = root / "template"
    ok(run(template, ["fetch", "--url", url_a]), "id=custom\n")
    published = {sha(a): url_a, sha(b): url_b}

    def recover(state):
        d = state / "images" / "custom"
        ok(run(state, ["fetch", "--url", url_a]), "id=custom\n")
        assert committed(d, published) == sha(a)
        ok(run(state, ["fetch", "--url", url_b]), "id=custom\n")
        assert committed(d, published) == sha(b)

    walk(template, lambda s, n: run(s, ["fetch", "--url", url_b], kill_after=n), recover)


def old_layout(state, data):
    images = state / "images"
    images.mkdir(parents=True)
    (images / "wrenhollow.qcow2").write_bytes(data)
    (images / "wrenhollow.qcow2.sha256").write_text(sha(data) + "  wrenhollow.qcow2\n")
    (state / "disk.qcow2").write_bytes(b"user changes")
    (state / "image-id").write_text("release 1\n")


def migrate(root, site):
    data = image_bytes(SIZE, 3)
    template = root / "template"
    old_layout(template, data)

    def recover(state):
        ok(run(state, ["migrate"]))
        d = state / "images" / "legacy"
        assert read(d / "base.qcow2") == data
        assert read(d / "base.qcow2.sha256") == (sha(data) + "  base.qcow2\n").encode()
        assert read(d / "disk.qcow2") == b"user changes"
        assert read(d / "image-id") == b"release 1\n"
        left = sorted(p.name for p in (state / "images").iterdir())
        assert left == ["legacy"], left
        assert read(state / "layout") == b"2\n"
        assert last_id(state) == "legacy"

    walk(template, lambda s, n: run(s, ["migrate"], kill_after=n), recover)


def legacy_takeover(root, site):
    data = publish(site, "img", 4)
    index, url = alpha_site(site, data)
    template = root / "template"
    old_layout(template, data)
    ok(run(template, ["migrate"]))

    def recover(state):
        r = run(state, ["--index-url", index, "fetch"])
        chosen = r.stdout.decode().strip()[len("id="):]
        ok(r)
        assert chosen in ("alpha", "legacy"), r.stdout
        assert last_id(state) == chosen
        ok(run(state, ["--index-url", index, "list"]))
        d = state / "images" / "alpha"
        assert not (state / "images" / "legacy").exists()
        assert committed(d, {sha(data): url}) == sha(data)
        assert read(d / "disk.qcow2") == b"user changes"
        assert last_id(state) == "alpha"
        assert site.image_gets("img") == []

    walk(template, lambda s, n: run(s, ["--index-url", index, "list"], kill_after=n), recover)


def remove(root, site):
    a = publish(site, "a.img", 5)
    b = publish(site, "b.img", 6)
    entries = [site.entry("alpha", "a.img", a), site.entry("beta", "b.img", b)]
    index = site.write_index(entries, latest="beta")
    template = root / "template"
    ok(run(template, ["--index-url", index, "fetch", "beta"]), "id=beta\n")
    ok(run(template, ["--index-url", index, "fetch", "alpha"]), "id=alpha\n")
    (template / "images" / "beta" / "disk.qcow2").write_bytes(b"beta changes")
    published = {sha(a): entries[0]["url"], sha(b): entries[1]["url"]}

    def recover(state):
        r = run(state, ["remove", "alpha"])
        assert r.returncode in (0, 3), r.stderr
        assert not (state / "images" / "alpha").exists()
        assert last_id(state) != "alpha"
        site.clear()
        ok(run(state, ["--index-url", index, "fetch"]), "id=beta\n")
        assert site.image_gets("a.img") == []
        assert committed(state / "images" / "beta", published) == sha(b)
        assert read(state / "images" / "beta" / "disk.qcow2") == b"beta changes"

    walk(template, lambda s, n: run(s, ["remove", "alpha"], kill_after=n), recover)


def trace_of(state, args, name):
    trace = state.parent / name
    ok(run(state, args, trace=trace))
    return [line.split("\t") for line in trace.read_text().splitlines()]


def check_flush_order(ops):
    """Every file renamed was flushed after it was last opened for writing, before its rename,
    and the target's directory was flushed after the rename."""
    renames = 0
    for i, (name, *paths) in enumerate(ops):
        if name != "rename":
            continue
        src, dst = paths
        before = ops[:i]
        opened = max([j for j, (n, *p) in enumerate(before) if n == "open" and p[0] == src] or [-1])
        assert any(n in ("fsync", "fdatasync") and p[0] == src for n, *p in before[opened + 1:]), \
            "not flushed before its rename: " + src
        parent = os.path.dirname(dst)
        assert any(n == "fsync" and p[0] == parent for n, *p in ops[i + 1:]), \
            "directory not flushed after the rename: " + dst
        renames += 1
    return renames


def order(root, site):
    old = publish(site, "v1", 1)
    new = publish(site, "v2", 2)
    old_index, _ = alpha_site(site, old, "1", "v1")
    index, _ = alpha_site(site, new, "2", "v2")
    state = root / "state"
    first = trace_of(state, ["--index-url", old_index, "fetch"], "first.trace")
    again = trace_of(state, ["--index-url", old_index, "fetch"], "again.trace")
    updated = trace_of(state, ["--index-url", index, "fetch", "--update"], "update.trace")
    # record, meta.json, base.qcow2, checksum file and settings
    assert check_flush_order(first) >= 5, first
    assert check_flush_order(updated) >= 4, updated
    # Named at once: nothing is written, the settings file included.
    assert again == [], again
    image = str(state / "images" / "alpha" / "base.qcow2")
    checksum = image + ".sha256"
    landed = [p[-1] for n, *p in updated if n == "rename"]
    assert landed.index(image) < landed.index(checksum), landed


def flush_failure(root, site):
    a = publish(site, "a.img", 1)
    publish(site, "b.img", 2)
    url_a, url_b = site.url("/a.img"), site.url("/b.img")
    template = root / "template"
    ok(run(template, ["fetch", "--url", url_a]), "id=custom\n")
    d = template / "images" / "custom"
    before = {name: read(d / name) for name in ("base.qcow2", "base.qcow2.sha256", "meta.json")}
    for call in ("fsync", "fdatasync"):
        state = root / call
        shutil.copytree(template, state)
        r = run(state, ["fetch", "--url", url_b], fail=call)
        assert r.returncode == 1, (call, r.returncode, r.stderr)
        assert r.stdout == b"", call
        d = state / "images" / "custom"
        after = {name: read(d / name) for name in before}
        assert after == before, call
        assert read(d / "base.qcow2") == a
        ok(run(state, ["fetch", "--url", url_a]), "id=custom\n")


SAVED = {"disk.qcow2": b"user changes", "uboot-env.img": b"boot env"}
NONE_SAVED = {name: None for name in SAVED}
FILES = ("base.qcow2", "base.qcow2.sha256", "meta.json", *SAVED)
LOST = b"the image it was replacing is gone"


def files_of(d):
    return {name: read(d / name) for name in FILES}


def saved_state(d):
    return {name: read(d / name) for name in SAVED}


def installed_with_saved_state(root, site, args):
    """A template with `args` fetched and saved state beside it; returns its image directory."""
    template = root / "template"
    r = run(template, args)
    ok(r)
    d = template / "images" / r.stdout.decode().strip()[len("id="):]
    for name, data in SAVED.items():
        (d / name).write_bytes(data)
    return template, d


def versions(site):
    old = publish(site, "v1", 1)
    new = publish(site, "v2", 2)
    old_index, old_url = alpha_site(site, old, "1", "v1")
    index, url = alpha_site(site, new, "2", "v2")
    return old, new, old_index, index, {sha(old): old_url, sha(new): url}


def update_saved_state(root, site):
    """An update killed at each step: saved work stays with the image it was made on while that
    image is the committed one, and is gone whenever the new image is committed."""
    old, new, old_index, index, published = versions(site)
    template, _ = installed_with_saved_state(root, site, ["--index-url", old_index, "fetch"])

    def recover(state):
        d = state / "images" / "alpha"
        now = committed(d, published)
        # While the old bytes are there, committed or not, the work made on them is too.
        if read(d / "base.qcow2") == old:
            assert saved_state(d) == SAVED, "the update lost the saved state before replacing"
        if now == sha(new):
            assert saved_state(d) == NONE_SAVED, "saved state beside the image that replaced it"
        ok(run(state, ["--index-url", index, "fetch", "--update"]), "id=alpha\n")
        assert committed(d, published) == sha(new)
        assert saved_state(d) == NONE_SAVED
        assert meta(d)["version"] == "2"

    walk(template, lambda s, n: run(s, ["--index-url", index, "fetch", "--update"],
                                    kill_after=n), recover)


def check_failed_update(r, d, before, new, published, code_if_lost):
    """After an update that met an injected failure: committed with the saved state reset, or
    kept exactly as before with the fallback named, or lost in one line with a failing code."""
    now = committed(d, published)
    if now == sha(new):
        ok(r, "id=alpha\n")
        assert saved_state(d) == NONE_SAVED
        return
    if LOST in r.stderr:
        assert r.returncode == code_if_lost and r.stdout == b"", (r.returncode, r.stderr)
        assert r.stderr.count(LOST) == 1
        assert now is None
        return
    assert files_of(d) == before, r.stderr
    assert b"keeping the image already downloaded" in r.stderr, r.stderr
    ok(r, "id=alpha\n")


def update_flush_failures(root, site):
    """EIO, then ENOSPC, at each flush of an update in turn: the saved state survives every
    failed step and is reset by every committed one; a flush failing after the commit is a
    warning."""
    old, new, old_index, index, published = versions(site)
    template, d = installed_with_saved_state(root, site, ["--index-url", old_index, "fetch"])
    before = files_of(d)
    points = 0
    for errname, code in (("EIO", 1), ("ENOSPC", 6)):
        for n in range(1, 60):
            state = root / ("%s-%d" % (errname, n))
            shutil.copytree(template, state)
            r = run(state, ["--index-url", index, "fetch", "--update"], fail_flush=n,
                    errno=errname)
            d = state / "images" / "alpha"
            try:
                check_failed_update(r, d, before, new, published, code)
            except AssertionError as e:
                raise AssertionError("%s at flush %d: %s" % (errname, n, e)) from e
            reached = r.stderr.count(b"wrenhollow-emulator: ") > 2 or b"warning: " in r.stderr
            shutil.rmtree(state)
            if committed(d, published) == sha(new) and not reached:
                break
            points += 1
    assert points > 6, points
    print("%d flush failures checked" % points)


def write_failures(root, site):
    """A full disk, a full quota or EIO on each file an install writes: exit 6 for the first two
    wherever they happen, the system's reason named, and the image already there kept with its
    saved state."""
    a = publish(site, "a.img", 1)
    b = publish(site, "b.img", 2)
    url_a, url_b = site.url("/a.img"), site.url("/b.img")
    template, d = installed_with_saved_state(root, site, ["fetch", "--url", url_a])
    before = files_of(d)
    for name in ("base.qcow2.part.meta", "base.qcow2.part", "meta.json", "base.qcow2.sha256"):
        for errname, code, reason in (("ENOSPC", 6, os.strerror(errno.ENOSPC)),
                                      ("EDQUOT", 6, os.strerror(errno.EDQUOT)),
                                      ("EIO", 1, os.strerror(errno.EIO))):
            state = root / ("%s-%s" % (name, errname))
            shutil.copytree(template, state)
            r = run(state, ["fetch", "--url", url_b], fail_write=name, errno=errname)
            where = "%s on %s: " % (errname, name)
            assert (r.returncode, r.stdout) == (code, b""), where + r.stderr.decode()
            last = r.stderr.decode().splitlines()[-1]
            if name == "base.qcow2.part" and errname != "EIO":
                assert "download of unknown size" in last, where + last
            else:
                assert last.endswith(reason), where + last
            d = state / "images" / "custom"
            assert files_of(d) == before, where + r.stderr.decode()
            assert read(d / "base.qcow2") == a
            shutil.rmtree(state)
    # Of known size, a download the disk cut short is kept to resume.
    index, _ = alpha_site(site, b, "2", "b.img")
    state = root / "known-size"
    r = run(state, ["--index-url", index, "fetch", "alpha"], fail_write="base.qcow2.part",
            errno="ENOSPC")
    assert (r.returncode, r.stdout) == (6, b""), r.stderr
    assert r.stderr.decode().splitlines()[-1].endswith("kept to resume once space is freed")
    assert (state / "images" / "alpha" / "base.qcow2.part.meta").exists()
    ok(run(state, ["--index-url", index, "fetch", "alpha"]), "id=alpha\n")


def delta_walk(root, site, with_control_after):
    """An update by delta killed at each step; the next run, whose index names the control file
    again or no longer, installs the new image."""
    if shutil.which("zsyncmake") is None:
        print("skipped: zsyncmake is not installed (scripts/setup installs zsync)")
        sys.exit(SKIP)
    old = publish(site, "v1", 1)
    new = bytearray(old)
    for block in (3, 11, 17):
        new[block * 4096:(block + 1) * 4096] = image_bytes(4096, 10 + block)
    new = bytes(new)
    site.publish("v2", new)
    www = pathlib.Path(site.root)
    subprocess.run(["zsyncmake", "-u", site.url("/v2"), "-o", str(www / "v2.zsync"),
                    str(www / "v2")], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    old_index, old_url = alpha_site(site, old, "1", "v1")
    url = site.url("/v2")
    index = site.write_index([site.entry("alpha", "v2", new, version="2",
                                         zsync=site.url("/v2.zsync"))],
                             latest="alpha", name="index-delta.json")
    after = index if with_control_after else alpha_site(site, new, "2", "v2")[0]
    template = root / "template"
    ok(run(template, ["--index-url", old_index, "fetch"]), "id=alpha\n")
    published = {sha(old): old_url, sha(new): url}

    def recover(state):
        d = state / "images" / "alpha"
        ok(run(state, ["--index-url", after, "fetch", "--update"]), "id=alpha\n")
        assert committed(d, published) == sha(new)
        assert not (d / "base.qcow2.part").exists() and not (d / "base.qcow2.part.meta").exists()

    walk(template, lambda s, n: run(s, ["--index-url", index, "fetch", "--update"],
                                    kill_after=n), recover)


def delta_update(root, site):
    delta_walk(root, site, with_control_after=True)


def delta_then_whole(root, site):
    delta_walk(root, site, with_control_after=False)


OPERATIONS = {f.__name__: f for f in (first_download, update, custom_redownload, migrate,
                                      legacy_takeover, remove, order, flush_failure,
                                      update_saved_state, update_flush_failures, write_failures,
                                      delta_update, delta_then_whole)}


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in OPERATIONS:
        print("usage: crash_walk.py " + "|".join(OPERATIONS), file=sys.stderr)
        return 2
    if os.environ.get("WRENHOLLOW_TEST_SANITIZER"):
        print("skipped: the shim cannot be preloaded into a sanitizer build")
        return SKIP
    if not (os.path.exists(LAUNCHER) and os.path.exists(SHIM)):
        print("skipped: WRENHOLLOW_LAUNCHER or WRENHOLLOW_FS_SHIM is missing")
        return SKIP
    root = pathlib.Path(tempfile.mkdtemp(prefix="crash-walk-"))
    site = Site(root / "www")
    try:
        OPERATIONS[sys.argv[1]](root, site)
    finally:
        site.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
