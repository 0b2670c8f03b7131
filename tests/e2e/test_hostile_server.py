"""The launcher against a server that misbehaves: endless bodies, endless redirects, stalls,
resets, wrong lengths and ranges, bad certificates, absurd sizes and file URLs. Every run must end
with a clear message and the right exit code, within bounded memory, and must never install bytes
that were not verified or replace the index cache with a document that did not parse."""

import json
import os
import urllib.parse

import pytest

from fetch_helpers import failed, image_bytes, messages, sha256, succeeded
from hostile_helpers import (TlsSite, assert_installed, assert_nothing_installed,  # noqa: F401
                             certs, image_files, launch)

MiB = 1 << 20
# A fault check, not a benchmark: a body held in memory or a leak per block would exceed it.
# Sanitizer runtimes keep shadow memory and quarantines of their own.
MEMORY_BOUND = (800 if os.environ.get("WRENHOLLOW_TEST_SANITIZER") else 200) * MiB
SIZE = 256 * 1024
HALF = SIZE // 2


def checked(outcome):
    assert not outcome.timed_out, "the launcher was still running: %r" % outcome.stderr[-500:]
    assert outcome.peak_rss < MEMORY_BOUND, "peak RSS %d MiB" % (outcome.peak_rss // MiB)
    return outcome


def list_json(state, index_url, options=(), timeout=30):
    return checked(launch(["--index-url", index_url, *options, "list", "--json"], state,
                          timeout=timeout))


def fetch(state, index_url, image_id, options=(), timeout=30):
    return checked(launch(["--index-url", index_url, *options, "fetch", image_id], state,
                          timeout=timeout))


def fetch_entry(state, site, entry, options=(), timeout=30):
    return fetch(state, site.write_index([entry]), entry["id"], options, timeout)


def file_url(path):
    return "file://" + urllib.parse.quote(str(path))


def redirect_to(url):
    return "/f/location=%s/img" % urllib.parse.quote(url, safe="")


@pytest.fixture
def data(site):
    payload = image_bytes(SIZE, 7)
    site.publish("img", payload)
    return payload


@pytest.mark.parametrize("path, reason", [
    ("/f/endless/index.json", lambda m: "32 MiB" in m),
    ("/f/redirect=50/index.json", lambda m: "redirect" in m.lower()),
    ("/f/drop=10/index.json", lambda m: m != ""),
    ("/f/nolength,extra=100/index.json", lambda m: m == "index is not valid JSON"),
    ("/img", lambda m: m == "index is not valid JSON"),
    ("file-redirect", lambda m: "file" in m.lower()),
])
def test_hostile_index_is_a_warning_and_keeps_the_cache(launcher, state, site, data, path,
                                                         reason):
    good = site.write_index([site.entry("a", "img", data)])
    assert [row["id"] for row in json.loads(list_json(state, good).stdout)] == ["a"]
    cache = (state / "index.json").read_bytes()
    if path == "file-redirect":
        path = "/f/location=%s/index.json" % urllib.parse.quote(
            file_url(site.root / "index.json"), safe="")

    # The index transfer has a 20 s limit whatever the server does.
    r = list_json(state, site.url(path), timeout=20)
    assert r.returncode == 0, r.stderr
    warnings = messages(r.stderr)
    assert len(warnings) == 1 and warnings[0].startswith("cannot fetch the image index: ")
    assert reason(warnings[0][len("cannot fetch the image index: "):]), warnings
    # Offline, only installed images are listed; the output is still valid JSON.
    assert json.loads(r.stdout) == []
    assert (state / "index.json").read_bytes() == cache


def test_five_redirects_are_followed(launcher, state, site, data):
    site.write_index([site.entry("a", "img", data, path="/f/redirect=5/img")])
    r = fetch(state, site.url("/f/redirect=5/index.json"), "a")
    succeeded(r, "a")
    assert messages(r.stderr)[0].startswith("downloading ")
    assert_installed(state, "a", data)


@pytest.mark.parametrize("faults, reason", [
    ("endless", lambda m: "64 MiB" in m),
    ("drop=20", lambda m: m != ""),
    ("redirect=50", lambda m: "redirect" in m.lower()),
])
def test_unusable_checksum_document_without_an_index_digest(launcher, state, site, data,
                                                            faults, reason):
    entry = site.entry("a", "img", data, path="/f/%s/img" % faults, sha256="")
    r = fetch_entry(state, site, entry)
    message = failed(r, 4)
    prefix = "cannot fetch %s.sha256: " % entry["url"]
    assert message.startswith(prefix) and reason(message[len(prefix):]), message
    assert not any(p.endswith("/img") for p in site.paths())
    assert image_files(state, "a") == []


@pytest.mark.parametrize("path, size, limit", [
    # The checksum document is endless too, so the index's digest is used; the image body is
    # endless and must stop at the size the index gives.
    ("/f/endless/img", SIZE, SIZE),
    # The checksum document is cut as well: again the index's digest.
    ("/f/drop=20/img", SIZE, 20),
    ("/f/redirect=50/img", SIZE, 0),
    ("file-redirect", SIZE, 0),
    # The server announces more than the index's size, or announces nothing and sends more.
    ("/img", HALF, HALF),
    ("/f/nolength/img", HALF, HALF),
])
def test_failed_image_transfer_installs_nothing(launcher, state, site, data, path, size,
                                                limit):
    if path == "file-redirect":
        path = redirect_to(file_url(site.root / "img"))
    entry = site.entry("a", "img", data, path=path, size=size)
    # A cut body is tried again by default; here the first attempt's leftovers are the point.
    options = ("--retry", "0") if "drop=" in path else ()
    r = fetch_entry(state, site, entry, options=options, timeout=20)
    message = failed(r, 4)
    assert message.startswith("download failed: "), message
    assert_nothing_installed(state, "a", limit)


def test_reset_mid_image_then_the_next_run_resumes(launcher, state, site, data):
    r = fetch_entry(state, site, site.entry("a", "img", data, path="/f/drop=%d/img" % HALF),
                    options=("--retry", "0"))
    assert failed(r, 4).startswith("download failed: ")
    part = state / "images" / "a" / "base.qcow2.part"
    assert part.read_bytes() == data[:HALF]
    assert_nothing_installed(state, "a", HALF)

    site.clear()
    r = fetch_entry(state, site, site.entry("a", "img", data))
    succeeded(r, "a")
    assert_installed(state, "a", data)
    ranges = [g["headers"].get("Range") for g in site.image_gets("img")]
    assert ranges == ["bytes=%d-" % HALF]


# What libcurl makes of a 206 whose range starts elsewhere depends on the offsets (with the
# remaining length equal to the offset it takes the file as complete); verification must catch
# whatever it leaves.
@pytest.mark.parametrize("partial", [0, SIZE // 3, HALF])
def test_wrong_content_range_never_installs_wrong_bytes(launcher, state, site, data, partial):
    d = state / "images" / "a"
    if partial:
        d.mkdir(parents=True)
        (d / "base.qcow2.part").write_bytes(data[:partial])
        (d / "base.qcow2.part.meta").write_text(sha256(data) + "\n")
    r = fetch_entry(state, site, site.entry("a", "img", data, path="/f/badrange/img"))
    if r.returncode == 0:
        assert_installed(state, "a", data)
    else:
        assert r.returncode in (4, 5), r.stderr
        assert r.stdout == b""
        assert_nothing_installed(state, "a", SIZE)


# Below one byte per second the transfer fails only after the 60 s low-speed window, too long
# for this suite: these cases stall for less than that and must then complete.
@pytest.mark.parametrize("path, size", [
    ("/f/stall=1.5,rate=131072/img", SIZE),
    ("/f/extra=100000/img", SIZE),
    ("/f/nolength/img", 0),
    ("/img", 0),
    ("/img", SIZE + 1000),
])
def test_slow_or_odd_but_honest_answers_install_the_published_bytes(launcher, state, site,
                                                                    data, path, size):
    r = fetch_entry(state, site, site.entry("a", "img", data, path=path, size=size))
    succeeded(r, "a")
    assert_installed(state, "a", data)


def test_largest_size_is_a_disk_space_failure(launcher, state, site, data):
    r = fetch_entry(state, site, site.entry("a", "img", data, size=18446744073709551615))
    message = failed(r, 6)
    assert message.startswith("not enough disk space: "), message
    assert message.endswith(" free in " + str(state)), message
    assert site.image_gets("img") == []
    assert_nothing_installed(state, "a", 0)


@pytest.mark.parametrize("cert, with_ca, reason", [
    ("good", True, None),
    ("good", False, "issuer"),
    ("selfsigned", False, "self"),
    ("selfsigned", True, "self"),
    ("wronghost", True, "127.0.0.1"),
    ("expired", True, "expired"),
])
def test_certificates(launcher, state, tmp_path, site, data, certs, cert, with_ca, reason):
    tls = TlsSite(tmp_path / "tls", str(certs / (cert + ".pem")), str(certs / (cert + ".key")))
    try:
        tls.publish("img", data)
        entry = tls.entry("a", "img", data)
        options = ["--ca-bundle", str(certs / "ca.pem")] if with_ca else []
        tls_index = tls.write_index([entry])

        listed = list_json(state, tls_index, options)
        assert listed.returncode == 0, listed.stderr
        cached = (state / "index.json").exists()
        # The image itself on the same server, under an index that is always reachable.
        fetched = fetch(state, site.write_index([entry]), "a", options)
    finally:
        tls.stop()

    if reason is None:
        assert messages(listed.stderr) == []
        assert [row["id"] for row in json.loads(listed.stdout)] == ["a"]
        succeeded(fetched, "a")
        assert_installed(state, "a", data)
        return
    warnings = messages(listed.stderr)
    assert len(warnings) == 1 and warnings[0].startswith("cannot fetch the image index: SSL")
    assert reason in warnings[0], warnings
    assert not cached
    message = failed(fetched, 4)
    assert message.startswith("download failed: SSL") and reason in message, message
    assert_nothing_installed(state, "a", 0)


def test_file_urls_only_from_a_local_index(launcher, state, site, data):
    local = file_url(site.root / "img")
    http_index = site.write_index([
        {"id": "a", "url": local, "sha256": sha256(data), "size": SIZE},
        {"id": "b", "url": "FILE://" + local[len("file://"):], "sha256": sha256(data)},
        site.entry("c", "img", data),
    ])
    assert [row["id"] for row in json.loads(list_json(state, http_index).stdout)] == ["c"]
    for image_id in ("a", "b"):
        r = fetch(state, http_index, image_id)
        assert failed(r, 3) == "no such image: %s (see --list)" % image_id
        assert image_files(state, image_id) == []

    site.write_index([{"id": "a", "url": local, "sha256": sha256(data), "size": SIZE}],
                     name="local.json")
    r = fetch(state, file_url(site.root / "local.json"), "a")
    succeeded(r, "a")
    assert_installed(state, "a", data)

    r = checked(launch(["--index-url", http_index, "fetch", "--url", local], state))
    succeeded(r, "custom")
    assert_installed(state, "custom", data)
    assert not any(p.endswith("/img") for p in site.paths())
