"""One connection per host for the transfers of a command: the index, its signature or the
checksum document, and the image over one connection to their server (HTTP and HTTPS, and a
private CA given by option after one refused attempt), a mirror over its own, a server that closes the connection after each answer costing only new connections, and the
range requests of a download in segments in the verbose trace."""

import hashlib

import pytest

from conftest import base_env, run
from fetch_helpers import Site, image_bytes, installed_bytes, messages, succeeded
from hostile_helpers import TlsSite, certs  # noqa: F401 (the fixture)
from signing import SigningKey, require_minisign

SIZE = 300000
SEGMENT = 1024 * 1024
RESENT = "* no answer over the kept connection; sending again on a new one"


def fetch(state, index, *options, env=None):
    return run(["--index-url", index, *options, "fetch", "alpha"], state=state,
               env=base_env(**(env or {})), timeout=60)


def retries(stderr):
    return [m for m in messages(stderr) if "; retrying in " in m]


def resends_follow_their_request(lines):
    """Whether each note of a request sent again comes after that request's line, with no
    answer between, and before the same request line again."""
    trace = [line for line in lines if line.startswith(("> GET ", "< HTTP/")) or line == RESENT]
    for i, line in enumerate(trace):
        if line != RESENT:
            continue
        before = [t for t in trace[:i] if t != RESENT]
        after = [t for t in trace[i + 1:] if t != RESENT]
        if not before or not before[-1].startswith("> GET ") or after[:1] != before[-1:]:
            return False
    return True


@pytest.fixture(params=["http", "https"])
def served(request, tmp_path):
    """(site, environment): a loopback site over the parameter's scheme, and the environment
    under which the launcher trusts its certificate from the first attempt on."""
    if request.param == "http":
        s, env = Site(tmp_path / "www"), {}
    else:
        c = request.getfixturevalue("certs")
        s = TlsSite(tmp_path / "www", str(c / "good.pem"), str(c / "good.key"))
        # The bundle of the environment comes before the system's, so no attempt is refused.
        env = {"SSL_CERT_FILE": str(c / "ca.pem"), "CURL_CA_BUNDLE": None}
    yield s, env
    s.stop()


# A signed index gives the digest itself, so the checksum document is asked for only without.
@pytest.mark.parametrize("signed", [False, True])
def test_the_documents_and_the_image_over_one_connection(launcher, state, tmp_path, served,
                                                         signed):
    site, env = served
    data = image_bytes(SIZE, 7)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data)])
    options = []
    if signed:
        require_minisign()
        key = SigningKey(str(tmp_path))
        key.sign_file(str(site.root / "index.json"))
        options = ["--trust-key", key.public_key]

    r = fetch(state, index, *options, env=env)
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == data
    second = "/index.json.minisig" if signed else "/img.sha256"
    assert site.paths() == ["/index.json", second, "/img"]
    assert site.server.connections() == 1


def test_a_private_ca_given_by_option_costs_one_refused_connection(launcher, state, tmp_path,
                                                                   certs):
    site = TlsSite(tmp_path / "www", str(certs / "good.pem"), str(certs / "good.key"))
    try:
        data = image_bytes(SIZE, 9)
        site.publish("img", data)
        index = site.write_index([site.entry("alpha", "img", data)])
        # The host's bundle does not hold the test CA: the index's first attempt is refused, and
        # from then on the server is tried under the given bundle first, over the kept connection.
        env = {"SSL_CERT_FILE": str(certs / "selfsigned.pem"), "CURL_CA_BUNDLE": None}
        r = fetch(state, index, "--ca-bundle", str(certs / "ca.pem"), env=env)
        succeeded(r, "alpha")
        assert installed_bytes(state, "alpha") == data
        assert site.paths() == ["/index.json", "/img.sha256", "/img"]
        assert site.server.connections() == 2
    finally:
        site.stop()


def test_a_mirror_host_gets_a_connection_of_its_own(launcher, state, tmp_path, site):
    data = image_bytes(SIZE, 8)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data)])
    mirror = Site(tmp_path / "mirror")
    try:
        mirror.publish("img", data)
        r = fetch(state, index, "--mirror", "%s=%s" % (site.url("/"), mirror.url("/")))
        succeeded(r, "alpha")
        assert installed_bytes(state, "alpha") == data
        # The documents come from the origin over one connection; the image over the mirror's.
        assert site.paths() == ["/index.json", "/img.sha256"]
        assert mirror.paths() == ["/img"]
        assert (site.server.connections(), mirror.server.connections()) == (1, 1)
    finally:
        mirror.stop()


# Each fault ends every answer whole and then the connection without announcing it: "cut" closes
# it at once, "drop" resets it 0.2 s later, so a request may already be on its way (sent again)
# or fail to be written (sent once, on a new connection), and "extra" first sends bytes past the
# announced length, which the next request on it would read.
@pytest.mark.parametrize("fault", ["cut=99999999", "drop=99999999", "extra=100000"])
def test_a_server_that_closes_after_each_answer(launcher, state, site, fault):
    data = image_bytes(SIZE, 9)
    site.publish("img", data)
    prefix = "/f/%s" % fault
    site.write_index([site.entry("alpha", "img", data, path=prefix + "/img")])
    r = fetch(state, site.url(prefix + "/index.json"), "-v")
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == data
    # Each document was answered once, each over a new connection, and nothing failed.
    assert site.paths() == [prefix + "/index.json", prefix + "/img.sha256", prefix + "/img"]
    assert site.server.connections() == 3
    assert retries(r.stderr) == []
    lines = messages(r.stderr)
    # The trace shows every request that went out, and says "sending again" only after one.
    requests = [line for line in lines if line.startswith("> GET ")]
    assert len(requests) == 3 + lines.count(RESENT), lines
    assert resends_follow_their_request(lines), lines


def test_range_requests_show_in_the_trace_without_credentials(launcher, state, site):
    data = image_bytes(2 * SEGMENT, 10)
    site.publish("img", data)
    guarded = "/f/auth=u:%s/img" % hashlib.sha256(b"pw").hexdigest()
    entry = site.entry("alpha", "img", data, path=guarded)
    entry["url"] = entry["url"].replace("://", "://u:pw@")
    index = site.write_index([entry])
    r = fetch(state, index, "-v", "--connections", "2")
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == data
    assert sorted(g["headers"].get("Range") for g in site.image_gets("img")) == [
        "bytes=0-%d" % (SEGMENT - 1), "bytes=%d-%d" % (SEGMENT, 2 * SEGMENT - 1)]
    lines = messages(r.stderr)
    assert lines.count("> GET %s HTTP/1.1" % guarded) == 2, lines
    assert "> Range: bytes=0-%d" % (SEGMENT - 1) in lines, lines
    assert "> Range: bytes=%d-%d" % (SEGMENT, 2 * SEGMENT - 1) in lines, lines
    assert lines.count("< HTTP/1.1 206 Partial Content") == 2, lines
    # The checksum document's request and the two ranges' carry the credentials, masked.
    assert lines.count("> Authorization: Basic ****") == 3, lines
    assert not any("pw" in line for line in lines if line.startswith(("> ", "< "))), lines
