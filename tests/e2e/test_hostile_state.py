"""The launcher against a state directory and an index that try to exhaust it: huge or endless
small files, FIFOs, hostile index documents, a read-only state directory and a closed standard
output. Every run must end by itself, within bounded memory, with the same outcome as when the
file was simply missing."""

import json
import os
import resource
import signal
import subprocess
import tempfile
import threading

import pytest

from cli_state_helpers import digest, entry, install, write_index
from conftest import LAUNCHER, base_env, run

MiB = 1 << 20
SANITIZED = bool(os.environ.get("WRENHOLLOW_TEST_SANITIZER"))
# A body parsed into a full document, or a device read to its end, needs gigabytes.
PEAK_BOUND = (800 if SANITIZED else 64) * MiB
ADDRESS_LIMIT = 1 << 30


def limit_memory():
    # Sanitizer runtimes reserve terabytes of address space up front.
    if not SANITIZED:
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))


def launch(args, state, timeout=30, stdout=None):
    """Runs the launcher under a memory limit; returns (exit code, stdout, stderr, peak RSS)."""
    argv = [LAUNCHER, "--state", str(state), *args]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = subprocess.Popen(argv, env=base_env(), stdin=subprocess.DEVNULL,
                                 stdout=out if stdout is None else stdout, stderr=err,
                                 preexec_fn=limit_memory)
        timer = threading.Timer(timeout, lambda: os.kill(child.pid, signal.SIGKILL))
        timer.start()
        try:
            _, status, usage = os.wait4(child.pid, 0)
        finally:
            timer.cancel()
        out.seek(0)
        err.seek(0)
        return (os.waitstatus_to_exitcode(status), out.read(), err.read(),
                usage.ru_maxrss * 1024)


def bounded(args, state, timeout=30):
    code, out, err, peak = launch(args, state, timeout)
    assert code >= 0, "killed by signal %d: %r" % (-code, err[-300:])
    assert peak < PEAK_BOUND, "peak RSS %d MiB" % (peak // MiB)
    return code, out, err


def hostile_body(name):
    """Index documents under the old 64 MiB cap that expand when parsed as a whole."""
    size = 63 * MiB
    if name == "empty_objects":
        return b'{"images":[' + b"{}," * (size // 3) + b"{}]}"
    if name == "empty_arrays":
        return b'{"images":[' + b"[]," * (size // 3) + b"[]]}"
    if name == "numbers":
        return b'{"images":[' + b"1," * (size // 2) + b"1]}"
    if name == "deep":
        return b'{"images":[' + b"[" * (size // 2) + b"]" * (size // 2) + b"]}"
    if name == "small_empty_objects":
        return b'{"images":[' + b"{}," * (8 * MiB) + b"{}]}"
    if name == "huge_label":
        return b'{"images":[{"id":"a","url":"u","label":"' + b"x" * (30 * MiB) + b'"}]}'
    # Under the caps, accepted: the elements it builds are dropped.
    assert name == "unusable_elements"
    return b'{"images":[' + b'{"id":"","n":1},' * (MiB // 2) + b"{}]}"


BODIES = ["deep", "empty_arrays", "empty_objects", "huge_label", "numbers", "small_empty_objects",
          "unusable_elements"]


@pytest.fixture(scope="module")
def bodies(tmp_path_factory):
    top = tmp_path_factory.mktemp("bodies")
    paths = {}
    for name in BODIES:
        paths[name] = top / (name + ".json")
        paths[name].write_bytes(hostile_body(name))
    return paths


@pytest.mark.parametrize("name", BODIES)
def test_hostile_index_body_is_bounded(tmp_path, state, bodies, name):
    install(state, "kept")
    good = write_index(tmp_path / "good.json", [entry("kept")])
    code, _, err = bounded(["--index-url", good, "list", "--json"], state)
    assert (code, err) == (0, b"")
    cached = (state / "index.json").read_bytes()

    code, out, err = bounded(["--index-url", "file://" + str(bodies[name]), "list", "--json"],
                             state)
    assert code == 0
    rows = json.loads(out)
    if name == "unusable_elements":
        assert err == b"" and [(r["id"], r["status"]) for r in rows] == [("kept", "No longer published")]
        assert (state / "index.json").stat().st_size == bodies[name].stat().st_size
        return
    assert err.startswith(b"wrenhollow-emulator: cannot fetch the image index: ")
    assert err.count(b"\n") == 1
    # A refused body is never cached: the last good index stays.
    assert (state / "index.json").read_bytes() == cached
    assert [r["id"] for r in rows] == ["kept"]


@pytest.mark.parametrize("name", ["empty_objects", "deep", "small_empty_objects", "huge_label",
                                  "unusable_elements"])
def test_hostile_cache_is_bounded(state, bodies, name):
    install(state, "kept")
    state.joinpath("index.json").write_bytes(bodies[name].read_bytes())
    code, out, err = bounded(["list", "--offline", "--json"], state)
    assert (code, err) == (0, b"")
    assert [r["id"] for r in json.loads(out)] == ["kept"]


def make_fifo(path):
    os.mkfifo(path)


def make_zero_link(path):
    os.symlink("/dev/zero", path)


def make_huge(path):
    with open(path, "wb") as f:
        f.truncate(1 << 34)


def make_directory(path):
    os.mkdir(path)


HOSTILE_FILES = {"fifo": make_fifo, "zero_link": make_zero_link, "huge": make_huge,
                 "directory": make_directory}


def small_file_case(tmp_path, state, name):
    """Prepares `state` so that the run reads `name`; returns (its path, the run's arguments)."""
    data = b"published image"
    www = tmp_path / "www"
    www.mkdir()
    (www / "img.qcow2").write_bytes(data)
    (www / "img.qcow2.sha256").write_text(digest(data) + "  img.qcow2\n")
    index = write_index(tmp_path / "index.json",
                        [entry("img", data, url="file://" + str(www / "img.qcow2"))])
    if name == "image-id":
        (state / "images").mkdir(parents=True)
        (state / "images" / "wrenhollow.qcow2").write_bytes(b"old image")
        return state / "image-id", ["list", "--offline", "--json"]
    run(["list", "--offline"], state=state)
    if name == "settings":
        return state / "settings", ["--index-url", index, "fetch"]
    if name == "index.json":
        install(state, "img", data)
        return state / "index.json", ["list", "--offline", "--json"]
    if name == "meta.json":
        d = install(state, "local-only")
        return d / "meta.json", ["--index-url", index, "list", "--json"]
    if name == "base.qcow2.sha256":
        d = install(state, "img", data)
        os.remove(d / name)
        return d / name, ["--index-url", index, "list", "--json"]
    d = state / "images" / "img"
    d.mkdir(parents=True)
    (d / "base.qcow2.part").write_bytes(data[:4])
    return d / name, ["--index-url", index, "fetch", "img"]


@pytest.mark.parametrize("kind", sorted(HOSTILE_FILES))
@pytest.mark.parametrize("name", ["settings", "meta.json", "index.json", "base.qcow2.sha256",
                                  "base.qcow2.part.meta", "image-id"])
def test_small_file_that_is_not_small_reads_as_missing(tmp_path, name, kind):
    if (name, kind) == ("base.qcow2.part.meta", "directory"):
        pytest.skip("the download rewrites its resume record, and cannot replace a directory")
    outcomes = []
    for variant in ("missing", kind):
        top = tmp_path / variant
        top.mkdir()
        state = top / "state"
        path, args = small_file_case(top, state, name)
        if variant != "missing":
            HOSTILE_FILES[kind](path)
        code, out, err = bounded(args, state, timeout=20)
        top_bytes = str(top).encode()
        outcomes.append((code, out.replace(top_bytes, b"TOP"), err.replace(top_bytes, b"TOP")))
    assert outcomes[1] == outcomes[0]


def test_reset_on_a_read_only_state_directory(state):
    install(state, "clean")
    install(state, "changed", saved=["disk.qcow2"])
    run(["list", "--offline"], state=state)
    probe = subprocess.run(["unshare", "-rm", "sh", "-c",
                            'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"',
                            str(state)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=30)
    if probe.returncode != 0:
        pytest.skip("no user and mount namespaces for a read-only bind mount")

    def reset_read_only(image_id):
        script = ('mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && '
                  'exec "$1" --state "$0" reset "$2"')
        return subprocess.run(["unshare", "-rm", "sh", "-c", script, str(state), LAUNCHER,
                               image_id], env=base_env(), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)

    r = reset_read_only("clean")
    assert (r.returncode, r.stdout) == (0, b"")
    assert r.stderr == b"wrenhollow-emulator: saved state of clean was reset\n"
    r = reset_read_only("missing")
    assert (r.returncode, r.stderr) == (3, b"wrenhollow-emulator: no such image: missing\n")
    r = reset_read_only("changed")
    assert r.returncode == 1
    assert r.stderr.startswith(b"wrenhollow-emulator: cannot delete ")
    assert r.stderr.endswith(b": Read-only file system\n")


def test_fetch_into_a_closed_pipe(state):
    install(state, "chosen")
    state.joinpath("settings").write_text("last_id=chosen\n")
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        code, out, err, _ = launch(["fetch"], state, stdout=write_end)
    finally:
        os.close(write_end)
    assert code == 1
    assert err == b"wrenhollow-emulator: cannot write to standard output: Broken pipe\n"
