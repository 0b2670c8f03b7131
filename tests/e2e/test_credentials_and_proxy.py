"""Credentials from a netrc file and a forward proxy: a server that demands basic auth, netrc
files that are not what they should be, and proxies that are down or want credentials. No
password ever shows in a message, in the state directory or in `list --json`."""

import hashlib
import os
import shutil
import subprocess
import tempfile

import pytest

from conftest import base_env, run
from fetch_helpers import (closed_port_url, failed, image_bytes, installed_bytes, messages, sha256,
                           succeeded)
from forward_proxy import start_proxy
from hostile_helpers import TlsSite, certs  # noqa: F401 (a fixture)

SECRET = "s3cr3t-pass"
# How the loopback server is told the password without it showing in a URL.
AUTH = "auth=user:" + hashlib.sha256(SECRET.encode()).hexdigest()
DATA = image_bytes(300 * 1024, 400)
# Retries in these tests wait this long.
QUICK = {"WRENHOLLOW_EMULATOR_RETRY_WAIT_MS": "50"}


@pytest.fixture
def guarded(site):
    """The image behind basic auth as "user" with SECRET; the index and checksum too."""
    site.publish("img", DATA)
    entry = site.entry("alpha", "img", DATA, path="/f/%s/img" % AUTH)
    site.write_index([entry])
    site.index_url = site.url("/f/%s/index.json" % AUTH)
    return site


def no_proxy_env(**extra):
    env = base_env(**extra)
    for name in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTPS_PROXY", "ALL_PROXY",
                 "NO_PROXY", "HTTP_PROXY"):
        env.pop(name, None)
    return env


def launch(state, args, env=None, home=None, timeout=60):
    env = env if env is not None else no_proxy_env(**QUICK)
    if home is not None:
        env["HOME"] = str(home)
    return run(args, state=state, env=env, timeout=timeout)


def assert_no_secret(state, *outputs):
    for output in outputs:
        assert SECRET.encode() not in output
    for root, _, files in os.walk(state):
        for name in files:
            assert SECRET.encode() not in open(os.path.join(root, name), "rb").read(), name


def test_netrc_credentials_reach_a_guarded_server(launcher, state, guarded, tmp_path):
    netrc = tmp_path / "netrc"
    netrc.write_text("machine 127.0.0.1\n  login user\n  password %s\n" % SECRET)
    r = launch(state, ["--index-url", guarded.index_url, "--netrc-file", str(netrc), "-v",
                       "fetch", "alpha"])
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == DATA
    assert "> Authorization: Basic ****" in messages(r.stderr)
    listed = launch(state, ["--index-url", guarded.index_url, "--netrc-file", str(netrc),
                            "list", "--json"])
    assert listed.returncode == 0, listed.stderr
    assert_no_secret(state, r.stdout, r.stderr, listed.stdout, listed.stderr)


def test_home_netrc_is_read_and_the_default_block_serves_any_host(launcher, state, guarded,
                                                                  tmp_path):
    (tmp_path / ".netrc").write_text("machine elsewhere login x password y\n"
                                     "default login user password %s\n" % SECRET)
    r = launch(state, ["--index-url", guarded.index_url, "fetch", "alpha"], home=tmp_path)
    succeeded(r, "alpha")
    assert_no_secret(state, r.stdout, r.stderr)


def test_without_credentials_the_server_refuses_and_nothing_is_retried(launcher, state, guarded,
                                                                       tmp_path):
    r = launch(state, ["--index-url", guarded.url("/index.json"), "fetch", "alpha"],
               home=tmp_path)
    assert failed(r, 4).startswith("download failed: ")
    assert not any("retrying" in m for m in messages(r.stderr))
    assert len(guarded.image_gets("img")) == 1


def test_credentials_in_the_url_win_over_the_netrc(launcher, state, guarded, tmp_path):
    netrc = tmp_path / "netrc"
    netrc.write_text("machine 127.0.0.1 login user password wrong\n")
    url = guarded.url("/f/%s/img" % AUTH).replace("://", "://user:%s@" % SECRET)
    r = launch(state, ["--netrc-file", str(netrc), "fetch", "--url", url, "--sha256",
                       sha256(DATA)])
    succeeded(r, "custom")
    listed = launch(state, ["list", "--json"])
    assert_no_secret(state, r.stdout, r.stderr, listed.stdout)
    # Named at once the next time: the image is known by its URL without the credentials.
    again = launch(state, ["fetch", "--url", url, "--sha256", sha256(DATA)])
    succeeded(again, "custom")
    assert len(guarded.image_gets("img")) == 1


def make_bad_netrc(kind, tmp_path):
    path = tmp_path / "netrc"
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "zero":
        path.symlink_to("/dev/zero")
    elif kind == "huge":
        path.write_text("machine a login b password c\n" * 5000)
    elif kind == "directory":
        path.mkdir()
    elif kind == "missing":
        pass
    elif kind == "unreadable":
        path.write_text("machine a login b password c\n")
        path.chmod(0)
    elif kind == "no password":
        path.write_text("machine 127.0.0.1 login user\nmachine other login x password y\n")
    return path


@pytest.mark.parametrize("kind, reason", [
    ("fifo", "not a regular file"),
    ("zero", "not a regular file"),
    ("directory", "not a regular file"),
    ("huge", "larger than 64 KB"),
    ("missing", "No such file or directory"),
    ("unreadable", "Permission denied"),
    ("no password", "machine 127.0.0.1 has a login but no password"),
])
def test_an_unusable_netrc_file_is_refused_at_once(launcher, state, guarded, tmp_path, kind,
                                                   reason):
    if kind == "unreadable" and os.geteuid() == 0:
        pytest.skip("root reads any file")
    path = make_bad_netrc(kind, tmp_path)
    r = launch(state, ["--index-url", guarded.index_url, "--netrc-file", str(path), "fetch",
                       "alpha"], timeout=20)
    failed(r, 2)
    [message] = messages(r.stderr)
    assert message.startswith(("cannot read the netrc file %s: " % path,
                               "netrc file %s: " % path)), message
    assert message.endswith(reason), message
    assert guarded.requests() == []
    assert not (state / "images").exists()


def test_an_unreadable_netrc_file_as_an_unprivileged_user(launcher):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to act as another user")
    # Outside pytest's private temporary directory, so that an unprivileged user can reach it.
    top = tempfile.mkdtemp(prefix="wrenhollow-netrc-")
    try:
        os.chmod(top, 0o755)
        netrc = os.path.join(top, "netrc")
        with open(netrc, "w") as f:
            f.write("machine a login u password %s\n" % SECRET)
        os.chmod(netrc, 0o600)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", launcher,
                            "--state", os.path.join(top, "state"), "--netrc-file", netrc, "list"],
                           env=no_proxy_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, timeout=20)
        assert r.returncode == 2, r.stderr
        assert messages(r.stderr) == ["cannot read the netrc file %s: Permission denied" % netrc]
        assert SECRET.encode() not in r.stderr
    finally:
        shutil.rmtree(top)


def test_an_unusable_home_netrc_is_reported_and_passed_by(launcher, state, site, tmp_path):
    os.mkfifo(tmp_path / ".netrc")
    site.publish("img", DATA)
    index = site.write_index([site.entry("alpha", "img", DATA)])
    r = launch(state, ["--index-url", index, "fetch", "alpha"], home=tmp_path, timeout=20)
    succeeded(r, "alpha")
    assert messages(r.stderr)[0] == ("cannot read the netrc file %s: a FIFO, not a regular file; "
                                     "going on without it" % (tmp_path / ".netrc"))


def proxied(proxy_url, **extra):
    env = no_proxy_env(**QUICK, **extra)
    env["http_proxy"] = proxy_url
    return env


def test_a_download_goes_through_the_proxy(launcher, state, site):
    site.publish("img", DATA)
    proxy = start_proxy()
    try:
        r = launch(state, ["fetch", "--url", site.url("/img"), "--sha256", sha256(DATA)],
                   env=proxied(proxy.url()))
        succeeded(r, "custom")
        assert [q["target"] for q in proxy.requests()] == [site.url("/img")]
    finally:
        proxy.stop()


def test_a_proxy_that_wants_credentials(launcher, state, site):
    site.publish("img", DATA)
    proxy = start_proxy(credentials="pu:%s" % SECRET)
    try:
        args = ["fetch", "--url", site.url("/img"), "--sha256", sha256(DATA)]
        r = launch(state, args, env=proxied(proxy.url()))
        assert failed(r, 4) == ("download failed: proxy requires authentication (407) at "
                                + proxy.url())
        # An answer, not a flaky link: asked once.
        assert len(proxy.requests()) == 1
        r = launch(state, args, env=proxied(proxy.url("pu:" + SECRET)))
        succeeded(r, "custom")
        assert_no_secret(state, r.stdout, r.stderr)
    finally:
        proxy.stop()


def test_a_proxy_that_is_down_is_named_without_its_credentials(launcher, state, site):
    site.publish("img", DATA)
    proxy = start_proxy()
    dead = proxy.url("pu:" + SECRET)
    proxy.stop()
    r = launch(state, ["--retry", "1", "fetch", "--url", site.url("/img"), "--sha256",
                       sha256(DATA)], env=proxied(dead))
    message = failed(r, 4)
    assert message == ("download failed: proxy %s refused the connection (after 2 attempts)"
                       % proxy.url())
    assert SECRET.encode() not in r.stderr
    assert site.requests() == []


def test_the_process_list_shows_no_password(launcher, state, guarded):
    url = guarded.url("/f/%s,rate=100000/img" % AUTH).replace("://", "://user:%s@" % SECRET)
    p = subprocess.Popen([launcher, "--state", str(state), "fetch", "--url", url, "--sha256",
                          sha256(DATA)], env=no_proxy_env(), stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The first line comes after the arguments were read.
        first = p.stderr.readline()
        assert first.startswith(b"wrenhollow-emulator: downloading "), first
        with open("/proc/%d/cmdline" % p.pid, "rb") as f:
            cmdline = f.read()
        assert SECRET.encode() not in cmdline
        assert b"user:" + b"*" * len(SECRET) + b"@" in cmdline
    finally:
        p.kill()
        p.communicate(timeout=30)


@pytest.fixture
def tls_site(tmp_path, certs):
    """The image on a loopback HTTPS server whose certificate the throwaway CA signed."""
    s = TlsSite(tmp_path / "tls", str(certs / "good.pem"), str(certs / "good.key"))
    s.publish("img", DATA)
    yield s
    s.stop()


# (the credentials the proxy wants, those it is given, the launcher's last message or None for
# a success, how many requests the proxy sees with --retry 2: an answer is asked once, a 502 is
# tried again).
PROXY_ANSWERS = {
    "tunnel or relay": (None, None, None, None),
    "407 without credentials": ("pu:" + SECRET, None, "proxy requires authentication (407) at "
                                "{proxy}", 1),
    "407 with wrong credentials": ("pu:" + SECRET, "pu:wrong", "proxy requires authentication "
                                   "(407) at {proxy}", 1),
    "502 from the proxy": (None, None, "The requested URL returned error: 502 (after 3 attempts)",
                           3),
}


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("answer", list(PROXY_ANSWERS))
def test_the_proxy_answers_read_alike_over_http_and_https(launcher, state, site, tls_site, certs,
                                                          scheme, answer):
    wanted, given, message, requests = PROXY_ANSWERS[answer]
    server = tls_site if scheme == "https" else site
    site.publish("img", DATA)
    url = server.url("/img")
    if answer.startswith("502"):
        url = closed_port_url("/img").replace("http:", scheme + ":")
    proxy = start_proxy(credentials=wanted)
    try:
        env = proxied(proxy.url(given))
        env["https_proxy"] = proxy.url(given)
        r = launch(state, ["--retry", "2", "--ca-bundle", str(certs / "ca.pem"), "fetch", "--url",
                           url, "--sha256", sha256(DATA)], env=env)
        if message is None:
            succeeded(r, "custom")
        else:
            assert failed(r, 4) == "download failed: " + message.format(proxy=proxy.url()), \
                r.stderr
        assert requests is None or len(proxy.requests()) == requests, proxy.requests()
        assert proxy.requests(), "the transfer did not go through the proxy"
        assert_no_secret(state, r.stdout, r.stderr)
    finally:
        proxy.stop()


@pytest.mark.parametrize("no_proxy, host", [
    ("127.0.0.0/8", "127.0.0.1"),
    ("10.0.0.0/8 127.0.0.1/32", "127.0.0.1"),
    ("example.org,127.0.0.1", "127.0.0.1"),
    (".localhost", "localhost"),
])
@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_host_no_proxy_exempts_is_not_blamed_on_the_proxy(launcher, state, scheme, no_proxy,
                                                           host):
    proxy = start_proxy()
    try:
        url = closed_port_url("/img").replace("http:", scheme + ":").replace("127.0.0.1", host)
        env = proxied(proxy.url())
        env["https_proxy"] = proxy.url()
        env["no_proxy"] = no_proxy
        r = launch(state, ["--retry", "0", "fetch", "--url", url, "--sha256", sha256(DATA)],
                   env=env)
        message = failed(r, 4)
        # The transfer went straight to the host, and so does the message.
        assert proxy.requests() == []
        assert "proxy" not in message and message.startswith("download failed: "), message
    finally:
        proxy.stop()
