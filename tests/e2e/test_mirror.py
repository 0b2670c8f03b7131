"""Image bytes from a mirror, trust from the origin: the loopback test server is the origin and
a real nginx with proxy_cache, started by the test, is the mirror."""

import json

import pytest

from conftest import base_env, run
from fetch_helpers import (Site, closed_port_url, failed, image_bytes, image_dir, installed_bytes,
                           messages, mismatch, sha256, succeeded)
from nginx_mirror import NginxMirror, nginx_binary


@pytest.fixture
def nginx(tmp_path):
    if nginx_binary() is None:
        pytest.skip("nginx is not installed (scripts/setup installs it)")
    started = []

    def start(upstream, name="mirror"):
        mirror = NginxMirror(tmp_path / name, upstream)
        started.append(mirror)
        return mirror

    yield start
    for mirror in started:
        mirror.stop()


def publish_alpha(site, size=300000, seed=1):
    data = image_bytes(size, seed)
    site.publish("alpha.qcow2", data)
    index = site.write_index([site.entry("alpha", "alpha.qcow2", data)])
    return data, index


def rule(site, mirror):
    return "%s=%s" % (site.url("/"), mirror.url("/"))


def fetch(state, index, *options, env=None):
    return run(["--index-url", index, *options, "fetch", "alpha"], state=state, env=env,
               timeout=60)


def image_requests(site):
    return [r for r in site.requests() if r["path"] == "/alpha.qcow2"]


def test_two_launchers_share_one_origin_transfer(launcher, tmp_path, site, nginx):
    data, index = publish_alpha(site)
    mirror = nginx(site.url(""))
    first, second = tmp_path / "state1", tmp_path / "state2"

    succeeded(fetch(first, index, "--mirror", rule(site, mirror)), "alpha")
    # The second machine takes its rule from the environment.
    env = base_env(WRENHOLLOW_EMULATOR_MIRRORS="  " + rule(site, mirror) + "\n")
    succeeded(fetch(second, index, env=env), "alpha")

    for state in (first, second):
        assert installed_bytes(state, "alpha") == data
        meta = json.loads((image_dir(state, "alpha") / "meta.json").read_text())
        assert meta["url"] == site.url("/alpha.qcow2")
    assert len(image_requests(site)) == 1
    assert [r["path"] for r in site.requests()].count("/alpha.qcow2.sha256") == 2
    assert [(e["request"], e["cache"]) for e in mirror.log()] == [
        ("GET /alpha.qcow2 HTTP/1.1", "MISS"), ("GET /alpha.qcow2 HTTP/1.1", "HIT")]
    listed = run(["--index-url", index, "list", "--json"], state=second)
    assert listed.returncode == 0, listed.stderr
    assert site.url("/alpha.qcow2") in listed.stdout.decode()
    assert mirror.url("/") not in listed.stdout.decode()


@pytest.mark.parametrize("cache", ["HIT", "MISS"])
def test_resume_through_the_mirror_is_a_range_request_it_answers(launcher, tmp_path, site, nginx,
                                                                 cache):
    data, index = publish_alpha(site, size=400000, seed=2)
    mirror = nginx(site.url(""))
    if cache == "HIT":
        succeeded(fetch(tmp_path / "warm", index, "--mirror", rule(site, mirror)), "alpha")

    # What an interrupted download leaves: the first part of the image and its resume record.
    state = tmp_path / "state"
    part = image_dir(state, "alpha") / "base.qcow2.part"
    part.parent.mkdir(parents=True)
    part.write_bytes(data[:150000])
    (image_dir(state, "alpha") / "base.qcow2.part.meta").write_text(sha256(data) + "\n")
    succeeded(fetch(state, index, "--mirror", rule(site, mirror)), "alpha")

    assert installed_bytes(state, "alpha") == data
    assert mirror.log()[-1] == {"request": "GET /alpha.qcow2 HTTP/1.1", "status": "206",
                                "range": "bytes=150000-", "cache": cache}
    # The cache fills itself with the whole image, whatever range was asked of it.
    assert [r["headers"].get("Range") for r in image_requests(site)] == [None]


def test_altered_bytes_and_their_own_checksum_end_in_a_mismatch(launcher, tmp_path, site, nginx):
    data, index = publish_alpha(site, seed=3)
    # A stale or hostile copy: other bytes under the same name, with a checksum that fits them.
    elsewhere = Site(tmp_path / "elsewhere")
    try:
        elsewhere.publish("alpha.qcow2", image_bytes(len(data), 4))
        mirror = nginx(elsewhere.url(""))
        state = tmp_path / "state"
        r = fetch(state, index, "--mirror", rule(site, mirror))

        last = failed(r, 5)
        assert last == (mismatch(sha256(data), sha256(image_bytes(len(data), 4)))
                        + " from mirror " + mirror.url("/alpha.qcow2"))
        assert not (image_dir(state, "alpha") / "base.qcow2").exists()
        assert not (image_dir(state, "alpha") / "base.qcow2.part").exists()
        assert not (image_dir(state, "alpha") / "base.qcow2.part.meta").exists()
        # The digest was asked of the origin only.
        assert [r["path"] for r in site.requests()] == ["/index.json", "/alpha.qcow2.sha256"]
        assert [e["request"] for e in mirror.log()] == ["GET /alpha.qcow2 HTTP/1.1"]
    finally:
        elsewhere.stop()


@pytest.fixture
def empty_site(tmp_path):
    """A second loopback server that publishes nothing."""
    s = Site(tmp_path / "empty")
    yield s
    s.stop()


@pytest.mark.parametrize("how", ["down", "404"])
def test_a_mirror_that_is_down_or_lacks_the_image_falls_back_once(launcher, tmp_path, site, nginx,
                                                                 empty_site, how):
    data, index = publish_alpha(site, seed=5)
    if how == "down":
        base = closed_port_url("/")
        to = base.replace("http://", "http://fleet:s3cret@")
        why = base + "alpha.qcow2 cannot be reached ("
    else:
        to = nginx(empty_site.url("")).url("/")
        why = to + "alpha.qcow2 answered 404"
    state = tmp_path / "state"
    rule = site.url("/") + "=" + to
    if how == "down":
        # Credentials come through the variable only; the command line refuses them.
        refused = fetch(state, index, "--mirror", rule)
        assert refused.returncode == 2 and refused.stdout == b""
        assert messages(refused.stderr) == [
            "--mirror: credentials are not taken on the command line, where every user can read "
            "them; put the rule in WRENHOLLOW_EMULATOR_MIRRORS"]
        assert b"s3cret" not in refused.stderr
        r = fetch(state, index, env=base_env(WRENHOLLOW_EMULATOR_MIRRORS=rule))
    else:
        r = fetch(state, index, "--mirror", rule)

    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == data
    notes = [m for m in messages(r.stderr) if m.startswith("mirror ")]
    assert len(notes) == 1 and notes[0].startswith("mirror " + why), notes
    assert notes[0].endswith("; falling back to the origin")
    assert b"s3cret" not in r.stderr
    assert len(image_requests(site)) == 1


@pytest.mark.parametrize("value", ["http://a/", "http://a/=file:///srv/mirror/",
                                   "file:///srv/=http://m/", "=http://m/"])
def test_bad_rules_are_usage_errors(launcher, state, site, value):
    index = site.write_index([])
    r = run(["--index-url", index, "--mirror", value, "fetch", "alpha"], state=state)
    last = failed(r, 2)
    assert last.startswith("invalid mirror rule ")
    r = run(["--index-url", index, "fetch", "alpha"], state=state,
            env=base_env(WRENHOLLOW_EMULATOR_MIRRORS="http://a/=http://b/ " + value))
    last = failed(r, 2)
    assert last.startswith("WRENHOLLOW_EMULATOR_MIRRORS: invalid mirror rule ")
    assert site.requests() == []
    assert not state.exists()
