"""A download in segments over several connections: each segment's bytes once, a kill and a
resume that keep every whole segment, servers that refuse segments or send wrong bytes, the rate
limit over all connections, and the --connections option."""

import os
import re
import shutil
import signal
import subprocess
import time

import pytest

from conftest import base_env, run
from fetch_helpers import (failed, image_bytes, image_dir, installed_bytes, messages, mismatch,
                           sha256, start_fetch, succeeded)
from nginx_server import NginxServer, nginx_binary

SEGMENT = 1024 * 1024
SIZE = 8 * SEGMENT
QUICK = {"WRENHOLLOW_EMULATOR_RETRY_WAIT_MS": "50"}
FALLBACK = " does not serve the image in segments; downloading over one connection"


def fetch(state, site, path, *options, env=None, timeout=120):
    index = site.write_index([site.entry("alpha", "img", site.data, path=path)])
    return run(["--index-url", index, *options, "fetch", "alpha"], state=state,
               env=base_env(**(env or {})), timeout=timeout)


@pytest.fixture
def published(site):
    site.data = image_bytes(SIZE, 27)
    site.publish("img", site.data)
    return site


def asked_range(get):
    """(first, last) of a request's Range header; (0, None) without one."""
    header = get["headers"].get("Range")
    if not header:
        return 0, None
    m = re.fullmatch(r"bytes=(\d+)-(\d*)", header)
    return int(m.group(1)), int(m.group(2)) if m.group(2) else None


def covered(gets):
    """The file offsets of the body bytes the server sent, as a list of (start, end) spans."""
    return [(asked_range(g)[0], asked_range(g)[0] + g["sent"]) for g in gets]


def whole_segments(state):
    record = image_dir(state, "alpha") / "base.qcow2.part.meta"
    try:
        words = record.read_text().split()
    except OSError:
        return None
    if len(words) != 7 or words[1] != "segments":
        return None
    return {i for i, mark in enumerate(words[6]) if mark == "1"}


def test_four_connections_fetch_each_byte_once(launcher, state, published):
    r = fetch(state, published, "/img", "--connections", "4")
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == published.data
    gets = published.image_gets("img")
    # Every request asks for one whole segment, and together they send the image once.
    assert sorted(asked_range(g) for g in gets) == [
        (i * SEGMENT, (i + 1) * SEGMENT - 1) for i in range(SIZE // SEGMENT)]
    assert sum(g["sent"] for g in gets) == SIZE
    # Each connection keeps its handle from one segment to the next, and the first of them takes
    # the connection the index and the checksum document came over: at least three segment
    # connections, no more than four connections in all.
    assert 2 < published.server.connections() <= 4
    assert not (image_dir(state, "alpha") / "base.qcow2.part").exists()
    assert not (image_dir(state, "alpha") / "base.qcow2.part.meta").exists()


def test_one_connection_is_one_plain_request(launcher, state, published):
    r = fetch(state, published, "/img", "--connections", "1")
    succeeded(r, "alpha")
    [get] = published.image_gets("img")
    assert "Range" not in get["headers"] and get["sent"] == SIZE
    # A small image takes one connection by default.
    state2 = state.parent / "default"
    published.clear()
    succeeded(fetch(state2, published, "/img"), "alpha")
    assert [asked_range(g) for g in published.image_gets("img")] == [(0, None)]


@pytest.mark.parametrize("fault", ["norange", "badrange,times=1"])
def test_a_server_refusing_segments_falls_back_to_one_connection(launcher, state, published,
                                                                 fault):
    path = "/f/%s/img" % fault
    r = fetch(state, published, path, "--connections", "4")
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == published.data
    notices = [m for m in messages(r.stderr) if m.endswith(FALLBACK)]
    assert notices == [published.url(path) + FALLBACK]


# Servers that coalesce ranges, or answer several ranges with the whole file or 416 while single
# ones get their part: segments ask for one range each, so each byte comes once.
@pytest.mark.parametrize("fault", ["coalesce=70000,pad=100", "multi=200", "multi=416"])
def test_four_connections_through_servers_of_every_range_kind(launcher, state, published, fault):
    r = fetch(state, published, "/f/%s/img" % fault, "--connections", "4")
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == published.data
    assert not any(m.endswith(FALLBACK) for m in messages(r.stderr))
    assert sum(g["sent"] for g in published.image_gets("img")) == SIZE


def test_four_connections_through_nginx_serving_one_range_a_request(launcher, state, tmp_path):
    if nginx_binary() is None:
        pytest.skip("nginx is not installed (scripts/setup installs it)")
    root = tmp_path / "www"
    root.mkdir()
    data = image_bytes(SIZE, 29)
    (root / "img").write_bytes(data)
    (root / "index.json").write_text(
        '{"images": [{"id": "alpha", "label": "Alpha", "url": "%s", "sha256": "%s", "size": %d}]}'
        % ("{url}", sha256(data), SIZE))
    server = NginxServer(tmp_path / "nginx", "root %s; max_ranges 1;" % root,
                         http_extra="log_format sent '$request_uri $status $body_bytes_sent';\n"
                                    "  access_log {work}/access.log sent;")
    try:
        index = root / "index.json"
        index.write_text(index.read_text().replace("{url}", server.url("/img")))
        r = run(["--index-url", "file://%s" % index, "--connections", "4", "fetch", "alpha"],
                state=state)
        succeeded(r, "alpha")
        assert installed_bytes(state, "alpha") == data
        lines = (tmp_path / "nginx" / "access.log").read_text().split("\n")
        sent = [line.split() for line in lines if line.startswith("/img ")]
        assert len(sent) > 1 and all(status == "206" for _, status, _ in sent), sent
        assert sum(int(n) for _, _, n in sent) == SIZE
    finally:
        server.stop()


def test_retry_after_of_a_segment_is_waited_for(launcher, state, published):
    path = "/f/status=503,retry-after=2,ranged,times=1/img"
    r = fetch(state, published, path, "--connections", "4", env=QUICK)
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == published.data
    gets = published.image_gets("img")
    refused = gets[0]
    again = [g for g in gets[1:] if asked_range(g)[0] == asked_range(refused)[0]]
    # Loosely: the 50 ms backoff alone would ask again at once.
    assert again and again[0]["at"] - refused["at"] >= 1.5, (refused, again)


def test_single_ranges_then_the_whole_file_restart_cleanly(launcher, state, site):
    # A whole file stopped at its headers still counts as sent for what the socket buffers took
    # in: the server's send buffer (up to 4 MiB by default, filled at once on loopback) and the
    # receive window of a connection that has read segments, a few MiB in all. An image of
    # 32 segments makes that a small share of it.
    size = 4 * SIZE
    site.data = image_bytes(size, 30)
    site.publish("img", site.data)
    r = fetch(state, site, "/f/ranges_until=3/img", "--connections", "4", env=QUICK)
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == site.data
    gets = site.image_gets("img")
    # Each whole file sent for a range was stopped long before its end, and the image came whole
    # once, from its first byte.
    stopped = [g for g in gets if "Range" in g["headers"] and g["status"] == 200]
    assert stopped and all(g["sent"] < size // 4 for g in stopped), stopped
    whole = [g for g in gets if "Range" not in g["headers"]]
    assert len(whole) == 1 and whole[0]["sent"] == size


def test_wrong_bytes_in_one_segment_are_never_installed(launcher, state, published):
    r = fetch(state, published, "/f/flip=%d/img" % (5 * SEGMENT + 77), "--connections", "4")
    wrong = bytearray(published.data)
    wrong[5 * SEGMENT + 77] ^= 0xFF
    assert failed(r, 5) == mismatch(sha256(published.data), sha256(bytes(wrong)))
    assert installed_bytes(state, "alpha") is None
    assert not (image_dir(state, "alpha") / "base.qcow2.part").exists()


def test_a_segment_cut_short_is_retried_from_where_it_ended(launcher, state, published):
    r = fetch(state, published, "/f/cut=300000,times=2/img", "--connections", "4", env=QUICK)
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == published.data
    gets = published.image_gets("img")
    assert sum(g["sent"] for g in gets) == SIZE
    spans = sorted(covered(gets))
    assert all(a[1] <= b[0] for a, b in zip(spans, spans[1:])), spans


def test_the_rate_limit_holds_for_all_connections_together(launcher, state, published):
    # 8 MiB at 2 MiB/s in all cannot take less than about three seconds, whatever the machine;
    # four connections each held to 2 MiB/s would take one.
    began = time.monotonic()
    r = fetch(state, published, "/img", "--connections", "4", "--limit-rate", "2M")
    succeeded(r, "alpha")
    assert time.monotonic() - began >= 3.0
    assert installed_bytes(state, "alpha") == published.data


def test_a_plain_partial_file_goes_on_in_segments(launcher, state, published):
    done = 3 * SEGMENT + 12345
    folder = image_dir(state, "alpha")
    folder.mkdir(parents=True)
    (folder / "base.qcow2.part").write_bytes(published.data[:done])
    (folder / "base.qcow2.part.meta").write_text(sha256(published.data) + "\n")
    r = fetch(state, published, "/img", "--connections", "4")
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == published.data
    gets = published.image_gets("img")
    assert min(asked_range(g)[0] for g in gets) == done
    assert sum(g["sent"] for g in gets) == SIZE - done


def test_kills_and_resumes_lose_no_whole_segment(launcher, state, site):
    # 16 segments over 4 connections held to 500 kB/s each: they end in four rounds, and each
    # run is killed as soon as a round more is whole, with at least one round still to go.
    site.data = image_bytes(2 * SIZE, 28)
    site.publish("img", site.data)
    path = "/f/rate=500000/img"
    index = site.write_index([site.entry("alpha", "img", site.data, path=path)])
    kept_before = set()
    for _ in range(3):
        site.clear()
        p = start_fetch(launcher, state, index, ["alpha"], ["--connections", "4"],
                        env=base_env())
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and p.poll() is None:
            kept = whole_segments(state)
            if kept is not None and len(kept) > len(kept_before):
                break
            time.sleep(0.02)  # pace: the poll interval of a bounded wait
        assert p.poll() is None, p.communicate()
        os.kill(p.pid, signal.SIGKILL)
        p.communicate()
        kept = whole_segments(state)
        assert kept_before < kept
        # Nothing of a segment that was whole when this run began was asked for again.
        for start, end in covered(site.image_gets("img")):
            for i in kept_before:
                assert end <= i * SEGMENT or start >= (i + 1) * SEGMENT, (start, end, i)
        kept_before = kept
    site.clear()
    r = run(["--index-url", index, "--connections", "4", "fetch", "alpha"], state=state)
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == site.data
    gets = site.image_gets("img")
    assert sum(g["sent"] for g in gets) == 2 * SIZE - len(kept_before) * SEGMENT
    for start, end in covered(gets):
        for i in kept_before:
            assert end <= i * SEGMENT or start >= (i + 1) * SEGMENT, (start, end, i)


@pytest.mark.parametrize("value", ["0", "-1", "x", "17", "99999999999999999999", ""])
def test_bad_connections_are_usage_errors(launcher, state, published, value):
    r = fetch(state, published, "/img", "--connections", value)
    failed(r, 2)
    assert messages(r.stderr) == [
        'invalid --connections value "%s": expected a count from 1 to 16' % value]
    assert published.requests() == []
    assert not state.exists()



def test_a_segment_answered_503_prints_the_retry_line_of_one_connection(launcher, state,
                                                                        published):
    r = fetch(state, published, "/f/status=503,times=1/img", "--connections", "4", env=QUICK)
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == published.data
    retries = [m for m in messages(r.stderr) if "; retrying in " in m]
    assert retries == ["server answered 503; retrying in 0 s (attempt 2 of 4)"], r.stderr


def mounted_tmpfs(path, size):
    """Mounts a tmpfs of `size` at `path`; False where this process may not mount one."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        return False
    path.mkdir(parents=True)
    return subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", str(path)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=30).returncode == 0


def test_a_resume_in_segments_needs_room_for_the_rest_only(launcher, tmp_path, site):
    # 40 segments of 1 MiB, 28 of them whole: the rest and the margin fit the disk, the whole
    # image and the margin do not.
    size, whole = 40 * SEGMENT, 28
    disk = tmp_path / "disk"
    if not mounted_tmpfs(disk, 110 * SEGMENT):
        pytest.skip("mounting a tmpfs needs root")
    try:
        data = image_bytes(size, 29)
        site.publish("img", data)
        index = site.write_index([site.entry("alpha", "img", data)])
        state = disk / "state"
        folder = image_dir(state, "alpha")
        folder.mkdir(parents=True)
        with open(folder / "base.qcow2.part", "wb") as f:
            for i in range(whole):
                f.seek(i * SEGMENT)
                f.write(data[i * SEGMENT:(i + 1) * SEGMENT])
        (folder / "base.qcow2.part.meta").write_text(
            "%s\nsegments 0 %d %d\nwhole %s\n" % (sha256(data), SEGMENT, size,
                                                 "1" * whole + "0" * (40 - whole)))
        free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
        assert (size - whole * SEGMENT) + 64 * SEGMENT <= free < size + 64 * SEGMENT
        r = run(["--index-url", index, "--connections", "4", "fetch", "alpha"], state=state)
        succeeded(r, "alpha")
        assert "resuming with 28 MB in place" in messages(r.stderr)
        assert installed_bytes(state, "alpha") == data
        assert sum(g["sent"] for g in site.image_gets("img")) == size - whole * SEGMENT
    finally:
        subprocess.run(["umount", str(disk)], timeout=30)
