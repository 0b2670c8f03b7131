"""Updates that fetch only what changed: control files made by the real zsyncmake, the image
served by the loopback test server and by a real nginx, bytes counted by the server."""

import json
import pathlib
import random
import email.utils
import re
import shutil
import signal
import subprocess
import time
import urllib.parse

import pytest

from conftest import base_env, run
from fetch_helpers import (Site, image_bytes, image_dir, installed_bytes, messages, sha256,
                           start_fetch, succeeded)
from nginx_server import NginxServer, nginx_binary
from waiting import wait_until

CLUSTER = 64 * 1024
IMAGE_SIZE = 16 << 20
# For servers that answer several ranges with the whole file: stopping it at its headers still
# costs what the server's socket buffers took in already (up to 4 MiB each on Linux, and loopback
# fills them at once), a share of a small image that a real one never shows.
LARGE_IMAGE_SIZE = 128 << 20
FALLBACK = "downloading the whole image"


@pytest.fixture(autouse=True)
def needs_zsyncmake():
    if shutil.which("zsyncmake") is None:
        pytest.skip("zsyncmake is not installed (scripts/setup installs zsync)")


def changed_image(old, share, seed):
    """`old` with `share` of its 64 KiB clusters rewritten."""
    rng = random.Random(seed)
    data = bytearray(old)
    clusters = len(old) // CLUSTER
    for c in rng.sample(range(clusters), max(1, int(clusters * share))):
        data[c * CLUSTER:(c + 1) * CLUSTER] = rng.randbytes(CLUSTER)
    return bytes(data)


def zsyncmake(root, name, url):
    subprocess.run(["zsyncmake", "-u", url, "-o", str(root / (name + ".zsync")), str(root / name)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return root / (name + ".zsync")


def publish(root, data, url):
    (root / "alpha.qcow2").write_bytes(data)
    return zsyncmake(root, "alpha.qcow2", url)


def entry(url, data, **fields):
    e = {"id": "alpha", "label": "Alpha image", "url": url, "sha256": sha256(data),
         "size": len(data), "zsync": "alpha.qcow2.zsync"}
    e.update(fields)
    return e


def write_index(root, entries):
    (root / "index.json").write_text(json.dumps({"images": entries}))
    return "file://" + str(root / "index.json")


def fetch(state, index, *args):
    return run(["--index-url", index, "fetch", "alpha", *args], state=state, timeout=120)


def ranges_of(request, first_only=False):
    """The (first, last) ranges a request's Range header asks for."""
    header = request["headers"].get("Range", "")
    assert header.startswith("bytes="), request
    found = [tuple(int(n) for n in item.split("-")) for item in header[len("bytes="):].split(",")]
    return found[:1] if first_only else found


def range_bytes(requests, first_only=False):
    """Bytes the Range headers of `requests` ask for; with `first_only`, what the test server
    sends when it is not told to answer with multipart bodies: the first range of each."""
    return sum(last - first + 1 for r in requests for first, last in ranges_of(r, first_only))


def json_row(state, index):
    out = run(["--index-url", index, "list", "--json"], state=state)
    assert out.returncode == 0, out.stderr
    return [r for r in json.loads(out.stdout) if r["id"] == "alpha"][0]


@pytest.fixture
def old_and_new():
    old = image_bytes(IMAGE_SIZE, 1)
    return old, changed_image(old, 0.05, 2)


def install_old(site_root, site, state, old):
    (site_root / "old.qcow2").write_bytes(old)
    index = write_index(site_root, [entry(site.url("/old.qcow2"), old, zsync="")])
    succeeded(fetch(state, index), "alpha")


@pytest.fixture
def nginx_site(tmp_path, request):
    """nginx serving tmp_path/www; a parameter adds to its server block."""
    if nginx_binary() is None:
        pytest.skip("nginx is not installed (scripts/setup installs it)")
    root = tmp_path / "www"
    root.mkdir()
    extra = getattr(request, "param", "")
    server = NginxServer(tmp_path / "nginx", "root %s; %s" % (root, extra),
                         http_extra="log_format sent '$request_uri $status $body_bytes_sent';\n"
                                    "  access_log {work}/access.log sent;")
    yield root, server
    server.stop()


def nginx_image_bytes(server):
    """Body bytes nginx sent for the image, by its access log."""
    log = pathlib.Path(server.work, "access.log")
    total = 0
    for line in log.read_text().splitlines() if log.exists() else []:
        uri, status, sent = line.split()
        if uri == "/alpha.qcow2":
            total += int(sent)
    return total


# "max_ranges 1" answers several ranges with the whole file and single ones with their part,
# as object stores do.
@pytest.mark.parametrize("nginx_site,size", [("", IMAGE_SIZE), ("max_ranges 1;", LARGE_IMAGE_SIZE)],
                         indirect=["nginx_site"])
def test_update_through_nginx_fetches_a_tenth_at_most(tmp_path, nginx_site, size, launcher):
    root, server = nginx_site
    old = image_bytes(size, 1)
    new = changed_image(old, 0.05, 2)
    state = tmp_path / "state"
    (root / "alpha.qcow2").write_bytes(old)
    succeeded(fetch(state, write_index(root, [entry(server.url("/alpha.qcow2"), old,
                                                    zsync="")])), "alpha")
    before = nginx_image_bytes(server)
    publish(root, new, server.url("/alpha.qcow2"))
    index = write_index(root, [entry(server.url("/alpha.qcow2"), new)])

    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    sent = nginx_image_bytes(server) - before
    assert 0 < sent <= size // 10, messages(result.stderr)
    lines = messages(result.stderr)
    plan = [m for m in lines if m.startswith("Updating Alpha image: ")]
    assert len(plan) == 1 and re.fullmatch(
        r"Updating Alpha image: 9\d%% reused, fetching [\d.]+ [KM]B of %d MB" % (size >> 20),
        plan[0]), lines
    assert not any(FALLBACK in m for m in lines), lines
    assert "updated by delta: fetched" in " ".join(lines)
    row = json_row(state, index)
    assert 0 < row["fetched_bytes"] <= size // 10
    assert row["fetched_bytes"] <= sent


def test_update_from_a_single_range_server(tmp_path, site, state, old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    publish(root, new, site.url("/alpha.qcow2"))
    index = write_index(root, [entry(site.url("/alpha.qcow2"), new)])
    site.clear()

    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    asked = range_bytes(site.image_gets("alpha.qcow2"), first_only=True)
    assert 0 < asked <= IMAGE_SIZE // 10
    # The first request asks for several ranges; the single part it gets makes the rest one each.
    gets = site.image_gets("alpha.qcow2")
    assert "," in gets[0]["headers"]["Range"]
    assert all("," not in g["headers"]["Range"] for g in gets[1:])
    assert json_row(state, index)["fetched_bytes"] == asked


def test_multipart_from_the_test_server(tmp_path, site, state, old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    url = site.url("/f/multipart/alpha.qcow2")
    publish(root, new, url)
    index = write_index(root, [entry(url, new)])
    site.clear()

    succeeded(fetch(state, index, "--update"), "alpha")
    assert installed_bytes(state, "alpha") == new
    gets = site.image_gets("alpha.qcow2")
    assert len(gets) == 1 and range_bytes(gets) <= IMAGE_SIZE // 10


def update_served_with(site, state, old_and_new, faults):
    """Installs the old image, publishes the new one served with `faults`; its index."""
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    url = site.url("/f/%s/alpha.qcow2" % faults)
    publish(root, new, url)
    index = write_index(root, [entry(url, new)])
    site.clear()
    return index


@pytest.mark.parametrize("faults,size", [
    ("mp=order", IMAGE_SIZE),          # parts in another order than asked
    ("coalesce=70000", IMAGE_SIZE),    # ranges one cluster apart merged into one part
    ("coalesce=70000,pad=100", IMAGE_SIZE),  # and parts start and end away from the asked bytes
    ("multi=200", LARGE_IMAGE_SIZE),   # several ranges get the whole file, single ones their part
    ("multi=416", IMAGE_SIZE),         # several ranges refused, single ones served
])
def test_update_from_servers_that_answer_ranges_their_own_way(tmp_path, site, state, faults,
                                                              size):
    old = image_bytes(size, 1)
    new = changed_image(old, 0.05, 2)
    index = update_served_with(site, state, (old, new), faults)
    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    assert not any(FALLBACK in m for m in messages(result.stderr)), messages(result.stderr)
    # Counted by the server: whatever it sent for the image, a whole file stopped included.
    gets = site.image_gets("alpha.qcow2")
    sent = sum(g["sent"] for g in gets)
    assert 0 < sent <= size // 10, sent
    # Each whole file sent for ranges was stopped long before its end.
    assert all(g["sent"] < size // 4 for g in gets if g.get("status") == 200), gets


def test_single_ranges_then_the_whole_file_restart_cleanly(tmp_path, site, state, old_and_new):
    """A server that serves three single ranges and then only the whole file: the ranges it
    sent are not asked for again, the whole download starts from zero and installs the image."""
    index = update_served_with(site, state, old_and_new, "ranges_until=3")
    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == old_and_new[1]
    lines = messages(result.stderr)
    assert [m for m in lines if FALLBACK in m] == [
        "no delta update (the server ignores range requests): downloading the whole image"], lines
    gets = site.image_gets("alpha.qcow2")
    ranged = [ranges_of(g)[0] for g in gets if "Range" in g["headers"]]
    assert len(ranged) == len(set(ranged)) + 1, ranged  # only the refused one asked twice
    whole = [g for g in gets if "Range" not in g["headers"]]
    assert len(whole) == 1 and whole[0]["sent"] == IMAGE_SIZE
    # The two whole files sent for the fourth range were stopped long before their end.
    stopped = [g for g in gets if "Range" in g["headers"] and g["status"] == 200]
    assert len(stopped) == 2 and all(g["sent"] < IMAGE_SIZE // 2 for g in stopped), stopped


def http_date(seconds_ahead):
    return urllib.parse.quote(email.utils.formatdate(time.time() + seconds_ahead, usegmt=True),
                              safe="")


@pytest.mark.parametrize("retry_after,least", [("2", 1.5), (None, 1.0)])
def test_retry_after_of_a_range_request_is_waited_for(tmp_path, site, state, retry_after, least,
                                                      old_and_new):
    # The date form: three seconds from now, to the second.
    value = retry_after or http_date(3)
    index = update_served_with(site, state, old_and_new,
                               "status=503,retry-after=%s,ranged,times=1" % value)
    result = run(["--index-url", index, "fetch", "alpha", "--update"], state=state,
                 env=base_env(WRENHOLLOW_EMULATOR_RETRY_WAIT_MS="50"), timeout=120)
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == old_and_new[1]
    gets = site.image_gets("alpha.qcow2")
    assert len(gets) >= 2 and ranges_of(gets[0]) == ranges_of(gets[1])
    # Loosely: the 50 ms backoff alone would ask again at once.
    assert gets[1]["at"] - gets[0]["at"] >= least, (gets[0]["at"], gets[1]["at"])


def interrupt_delta(root, site, state, launcher, new, sig, code):
    """Starts a delta update to `new` and stops it with `sig` between ranges; the ranges that
    were answered whole before the signal."""
    # One range a request, each sent slowly, so that the run is stopped between ranges.
    slow = site.url("/f/rate=400000/alpha.qcow2")
    publish(root, new, slow)
    index = write_index(root, [entry(slow, new)])
    site.clear()

    p = start_fetch(launcher, state, index, ["alpha", "--update"])
    try:
        assert wait_until(lambda: len(site.image_gets("alpha.qcow2")) >= 4, 60)
        p.send_signal(sig)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert p.returncode == code, err
    # Each request but the last was answered whole before the signal.
    first_run = site.image_gets("alpha.qcow2")[:-1]
    done = [r for g in first_run for r in ranges_of(g, first_only=True)]
    assert len(done) >= 3
    assert (image_dir(state, "alpha") / "base.qcow2.part").exists()
    site.clear()
    return done


@pytest.mark.parametrize("sig,code", [(signal.SIGINT, 130), (signal.SIGKILL, -signal.SIGKILL)])
def test_interrupted_delta_resumes_without_refetching(tmp_path, site, state, launcher, sig, code,
                                                      old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    done = interrupt_delta(root, site, state, launcher, new, sig, code)

    fast = site.url("/alpha.qcow2")
    index = write_index(root, [entry(fast, new)])
    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    again = [r for g in site.image_gets("alpha.qcow2") for r in ranges_of(g, first_only=True)]
    for first, last in again:
        assert all(last < a or first > b for a, b in done), (done, again)
    fetched = sum(b - a + 1 for a, b in again + done)
    assert fetched <= IMAGE_SIZE // 10


def test_interrupted_delta_then_a_whole_download(tmp_path, site, state, launcher, old_and_new):
    """The blocks of a delta sit anywhere in the partial file: a download that is no delta (the
    index no longer names a control file) does not take them for its first bytes."""
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    interrupt_delta(root, site, state, launcher, new, signal.SIGKILL, -signal.SIGKILL)

    result = fetch(state, write_index(root, [entry(site.url("/alpha.qcow2"), new, zsync="")]),
                   "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new


def test_dropped_connection_keeps_what_arrived(tmp_path, site, state, old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    dropping = site.url("/f/drop=30000/alpha.qcow2")
    publish(root, new, dropping)
    site.clear()

    index = write_index(root, [entry(dropping, new, zsync=site.url("/alpha.qcow2.zsync"))])
    result = fetch(state, index, "--update")
    # The old image stays in use; what arrived stays in the partial file.
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == old
    assert any(m.startswith("download failed") for m in messages(result.stderr))
    first, _ = ranges_of(site.image_gets("alpha.qcow2")[0])[0]
    site.clear()

    result = fetch(state, write_index(root, [entry(site.url("/alpha.qcow2"), new)]), "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    again = [r for g in site.image_gets("alpha.qcow2") for r in ranges_of(g, first_only=True)]
    # The whole 4 KiB blocks among the 30000 bytes that arrived are not asked for again.
    kept_end = first + 30000 // 4096 * 4096
    assert all(last < first or start >= kept_end for start, last in again), (first, again)


def test_dropped_range_request_is_retried_from_where_its_bytes_end(tmp_path, site, state,
                                                                  old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    flaky = site.url("/f/drop=30000,times=1/alpha.qcow2")
    publish(root, new, flaky)
    index = write_index(root, [entry(flaky, new, zsync=site.url("/alpha.qcow2.zsync"))])
    site.clear()

    result = run(["--index-url", index, "fetch", "alpha", "--update"], state=state,
                 env=base_env(WRENHOLLOW_EMULATOR_RETRY_WAIT_MS="50"), timeout=120)
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    lines = messages(result.stderr)
    assert len([m for m in lines if "retrying" in m]) == 1, lines
    assert not any(FALLBACK in m for m in lines), lines
    gets = site.image_gets("alpha.qcow2")
    first, last = ranges_of(gets[0])[0]
    # The retry asks for the rest of the range the cut request was sending, no byte before.
    resumed, _ = ranges_of(gets[1])[0]
    assert first < resumed <= first + 30000 and resumed <= last


def test_resumed_plain_download_reuses_the_partial(tmp_path, site, state, launcher):
    """A partial file of the same digest, without any older image, is a seed too."""
    new = image_bytes(IMAGE_SIZE, 5)
    root = pathlib.Path(site.root)
    publish(root, new, site.url("/alpha.qcow2"))
    part_dir = image_dir(state, "alpha")
    part_dir.mkdir(parents=True)
    (part_dir / "base.qcow2.part").write_bytes(new[:IMAGE_SIZE // 2])
    (part_dir / "base.qcow2.part.meta").write_text(sha256(new) + "\n")
    index = write_index(root, [entry(site.url("/alpha.qcow2"), new)])
    site.clear()

    result = fetch(state, index)
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    assert range_bytes(site.image_gets("alpha.qcow2"), first_only=True) == IMAGE_SIZE // 2


def control_variants(control, new):
    """(name, control text or None to keep it) for each control file the launcher must refuse."""
    head, _, body = control.partition(b"\n\n")
    lines = head.split(b"\n")

    def with_header(name, value):
        out = [ln for ln in lines if not ln.startswith(name + b":")]
        out.insert(1, name + b": " + value)
        return b"\n".join(out) + b"\n\n" + body

    return {
        "truncated": control[:len(control) // 2],
        "headers_only": head + b"\n",
        "length_zero": with_header(b"Length", b"0"),
        "blocksize_zero": with_header(b"Blocksize", b"0"),
        "blocksize_absurd": with_header(b"Blocksize", b"3000"),
        "hash_lengths_out_of_range": with_header(b"Hash-Lengths", b"2,9,17"),
        "fewer_blocks_than_length": with_header(b"Length", str(len(new) * 2).encode()),
        "not_a_control_file": b"<html>not found</html>\n",
    }


BAD_CONTROLS = ["truncated", "headers_only", "length_zero", "blocksize_zero", "blocksize_absurd",
                "hash_lengths_out_of_range", "fewer_blocks_than_length", "not_a_control_file"]


@pytest.mark.parametrize("kind", BAD_CONTROLS)
def test_bad_control_file_falls_back_to_the_whole_download(tmp_path, site, state, kind,
                                                          old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    control = publish(root, new, site.url("/alpha.qcow2"))
    control.write_bytes(control_variants(control.read_bytes(), new)[kind])
    index = write_index(root, [entry(site.url("/alpha.qcow2"), new)])

    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    lines = messages(result.stderr)
    assert [m for m in lines if FALLBACK in m] == [
        "no delta update (the control file does not parse): downloading the whole image"], lines


def test_control_file_of_another_size_falls_back(tmp_path, site, state, old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    (root / "other.qcow2").write_bytes(new + b"x")
    zsyncmake(root, "other.qcow2", site.url("/alpha.qcow2"))
    publish(root, new, site.url("/alpha.qcow2"))
    index = write_index(root, [entry(site.url("/alpha.qcow2"), new, zsync="other.qcow2.zsync")])

    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    assert ("no delta update (the control file describes another size): downloading the whole "
            "image") in messages(result.stderr)


def test_control_file_of_other_bytes_never_installs_them(tmp_path, site, state, old_and_new):
    """The control file describes the old image (the right size, another digest): every block
    is found, nothing is fetched, and the final digest turns the result down."""
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    zsyncmake(root, "old.qcow2", site.url("/alpha.qcow2"))
    publish(root, new, site.url("/alpha.qcow2"))
    index = write_index(root, [entry(site.url("/alpha.qcow2"), new, zsync="old.qcow2.zsync")])
    site.clear()

    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    lines = messages(result.stderr)
    assert "Updating Alpha image: 100% reused, fetching 0 B of 16 MB" in lines
    assert ("no delta update (the updated image's checksum differs): downloading the whole "
            "image") in lines
    assert [g["headers"].get("Range") for g in site.image_gets("alpha.qcow2")] == [None]


def test_url_line_pointing_elsewhere_is_ignored(tmp_path, site, state, old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    publish(root, new, "http://127.0.0.1:9/elsewhere.qcow2")
    index = write_index(root, [entry(site.url("/alpha.qcow2"), new)])
    site.clear()

    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    assert not any(FALLBACK in m for m in messages(result.stderr))
    assert 0 < range_bytes(site.image_gets("alpha.qcow2"), first_only=True) <= IMAGE_SIZE // 10


@pytest.mark.parametrize("faults,reason", [
    ("norange", "the server ignores range requests"),
    ("badrange", "the server's range response is not the ranges asked for"),
    ("mp=boundary", "the server's range response is not the ranges asked for"),
    ("mp=overlap", "the server's range response is not the ranges asked for"),
    ("mp=exceed", "the server's range response is not the ranges asked for"),
])
def test_bad_range_answers_fall_back(tmp_path, site, state, faults, reason, old_and_new):
    index = update_served_with(site, state, old_and_new, faults)
    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == old_and_new[1]
    lines = messages(result.stderr)
    assert [m for m in lines if FALLBACK in m] == [
        "no delta update (%s): downloading the whole image" % reason], lines


def test_endless_control_file_falls_back(tmp_path, site, state, old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    publish(root, new, site.url("/alpha.qcow2"))
    index = write_index(root, [entry(site.url("/alpha.qcow2"), new,
                                     zsync="/f/endless/alpha.qcow2.zsync")])

    result = fetch(state, index, "--update")
    succeeded(result, "alpha")
    assert installed_bytes(state, "alpha") == new
    assert ("no delta update (the control file cannot be fetched): downloading the whole image"
            in messages(result.stderr))


def test_saved_state_is_never_a_seed(tmp_path, site, state, old_and_new):
    """Only the old image and the partial file are read: a saved state holding the new bytes
    does not save a single range."""
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    (image_dir(state, "alpha") / "disk.qcow2").write_bytes(new)
    publish(root, new, site.url("/alpha.qcow2"))
    index = write_index(root, [entry(site.url("/alpha.qcow2"), new)])
    site.clear()

    succeeded(fetch(state, index, "--update"), "alpha")
    asked = range_bytes(site.image_gets("alpha.qcow2"), first_only=True)
    assert asked >= IMAGE_SIZE // 25


def test_a_mirror_without_the_control_file_gives_way_to_the_origins_delta(tmp_path, site, state,
                                                                          old_and_new):
    old, new = old_and_new
    root = pathlib.Path(site.root)
    install_old(root, site, state, old)
    publish(root, new, site.url("/alpha.qcow2"))
    index = write_index(root, [entry(site.url("/alpha.qcow2"), new)])
    mirror = Site(tmp_path / "mirror")  # serves nothing: 404 for every path
    try:
        site.clear()
        result = run(["--mirror", "%s=%s" % (site.url("/"), mirror.url("/")), "--index-url",
                      index, "fetch", "alpha", "--update"], state=state, timeout=120)
        succeeded(result, "alpha")
        assert installed_bytes(state, "alpha") == new
        lines = messages(result.stderr)
        assert [m for m in lines if "falling back to the origin" in m] == [
            "mirror %s answered 404; falling back to the origin" % mirror.url("/alpha.qcow2")]
        assert not any(FALLBACK in m for m in lines), lines
        # Only the changed ranges came, from the origin; the mirror was asked once.
        assert 0 < range_bytes(site.image_gets("alpha.qcow2"), first_only=True) <= IMAGE_SIZE // 10
        assert [r["path"] for r in mirror.requests()] == ["/alpha.qcow2.zsync"]
    finally:
        mirror.stop()
