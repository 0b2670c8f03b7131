"""A download over a flaky network: retries that resume where the bytes end, Retry-After, stalls,
permanent failures, Ctrl-C during the wait, and the options that shape a transfer."""

import email.utils
import os
import pty
import re
import signal
import subprocess
import time
import urllib.parse

import pytest

from conftest import base_env, run
from fetch_helpers import (closed_port_url, failed, fetch_argv, image_bytes, image_dir,
                           installed_bytes, messages, mismatch, read_until, sha256, succeeded)

SIZE = 3 * 1024 * 1024
DROP = 1000000
# Retries in these tests wait this long, where the wait itself is not what is looked at.
QUICK = {"WRENHOLLOW_EMULATOR_RETRY_WAIT_MS": "50"}
RESENT = "* no answer over the kept connection; sending again on a new one"


def fetch(state, site, path, *args, options=(), env=None, timeout=60, data=None):
    data = data if data is not None else site.data
    index = site.write_index([site.entry("alpha", "img", data, path=path)])
    return run(["--index-url", index, *options, "fetch", "alpha", *args], state=state,
               env=base_env(**(env or {})), timeout=timeout)


@pytest.fixture
def published(site):
    site.data = image_bytes(SIZE, 300)
    site.publish("img", site.data)
    return site


def retry_lines(stderr):
    return [m for m in messages(stderr) if "; retrying in " in m]


def test_two_drops_resume_with_one_range_each_and_no_byte_twice(launcher, state, published):
    site = published
    # The launcher's own back-off, doubling from its first second.
    r = fetch(state, site, "/f/drop=%d,times=2/img" % DROP,
              env={"WRENHOLLOW_EMULATOR_RETRY_WAIT_MS": None})
    succeeded(r, "alpha")
    assert installed_bytes(state, "alpha") == site.data
    assert retry_lines(r.stderr) == ["connection reset; retrying in 1 s (attempt 2 of 4)",
                                     "connection reset; retrying in 2 s (attempt 3 of 4)"]
    gets = site.image_gets("img")
    # Each attempt asks for exactly what the ones before did not deliver.
    starts = [int(g["headers"]["Range"][len("bytes="):-1]) if g["headers"].get("Range") else 0
              for g in gets]
    sent = [g["sent"] for g in gets]
    assert len(gets) == 3
    assert starts == [0, sent[0], sent[0] + sent[1]]
    assert sum(sent) == SIZE
    assert not (image_dir(state, "alpha") / "base.qcow2.part").exists()


def test_503_then_200_honours_retry_after(launcher, state, published):
    r = fetch(state, published, "/f/status=503,retry-after=1,times=1/img")
    succeeded(r, "alpha")
    assert retry_lines(r.stderr) == ["server answered 503; retrying in 1 s (attempt 2 of 4)"]
    assert installed_bytes(state, "alpha") == published.data


def test_retry_after_as_a_date(launcher, state, published):
    when = email.utils.formatdate(time.time() + 2, usegmt=True)
    path = "/f/status=503,retry-after=%s,times=1/img" % urllib.parse.quote(when, safe="")
    r = fetch(state, published, path)
    succeeded(r, "alpha")
    [line] = retry_lines(r.stderr)
    m = re.fullmatch(r"server answered 503; retrying in (\d) s \(attempt 2 of 4\)", line)
    assert m and int(m.group(1)) <= 3, line


@pytest.mark.parametrize("path, options, attempts", [
    # A Retry-After of a day is cut to what --retry-max-time leaves.
    ("/f/status=503,retry-after=99999/img", ["--retry-max-time", "2"], None),
    # A server that never recovers is asked --retry more times, no more.
    ("/f/status=503/img", ["--retry", "2"], 3),
    ("/f/status=429/img", ["--retry", "1"], 2),
])
def test_a_server_that_never_recovers_is_given_up_on(launcher, state, published, path, options,
                                                     attempts):
    began = time.monotonic()
    r = fetch(state, published, path, options=options, env=QUICK, timeout=60)
    message = failed(r, 4)
    gets = published.image_gets("img")
    assert message.startswith("download failed: ")
    assert message.endswith("(after %d attempts)" % len(gets)), message
    if attempts is not None:
        assert len(gets) == attempts
    else:
        # Bounded by the 2 s: the huge Retry-After was never waited for.
        assert time.monotonic() - began < 30
        assert 2 <= len(gets) <= 3


@pytest.mark.parametrize("path", ["/f/status=404/img", "/f/status=403/img",
                                  "/f/status=401/img", "/f/redirect=50/img"])
def test_permanent_failures_are_not_retried(launcher, state, published, path):
    r = fetch(state, published, path, env=QUICK)
    assert failed(r, 4).startswith("download failed: ")
    assert retry_lines(r.stderr) == []
    # A redirect chain is one attempt: five redirects followed, the sixth refused.
    assert len(published.image_gets("img")) == (6 if "redirect" in path else 1)


def test_a_digest_mismatch_is_not_retried(launcher, state, published):
    other = sha256(image_bytes(SIZE, 301))
    r = run(["fetch", "--url", published.url("/img"), "--sha256", other], state=state,
            env=base_env(**QUICK), timeout=60)
    assert failed(r, 5) == mismatch(other, sha256(published.data))
    assert retry_lines(r.stderr) == []
    assert len(published.image_gets("img")) == 1


def test_retry_zero_turns_retries_off(launcher, state, published):
    r = fetch(state, published, "/f/status=503/img", options=["--retry", "0"])
    assert failed(r, 4).startswith("download failed: ")
    assert retry_lines(r.stderr) == []
    assert len(published.image_gets("img")) == 1


def test_a_stalled_transfer_is_retried_from_what_arrived(launcher, state, published):
    env = dict(QUICK, WRENHOLLOW_EMULATOR_STALL_SECONDS="2")
    r = fetch(state, published, "/f/stall_at=100000,stall=30,times=1/img", env=env)
    succeeded(r, "alpha")
    [line] = retry_lines(r.stderr)
    assert line.startswith("transfer stalled; retrying in "), line
    assert [g["headers"].get("Range") for g in published.image_gets("img")] == \
        [None, "bytes=100000-"]
    assert installed_bytes(state, "alpha") == published.data


def test_refused_connections_are_retried_then_reported(launcher, state, published):
    url = closed_port_url("/img")
    # The real waits, 1 s then 2 s: each notice is shown before the next attempt.
    r = run(["--retry", "2", "fetch", "--url", url, "--sha256", sha256(published.data)],
            state=state, env=base_env(WRENHOLLOW_EMULATOR_RETRY_WAIT_MS=None), timeout=60)
    message = failed(r, 4)
    assert message.startswith("download failed: ") and message.endswith("(after 3 attempts)")
    assert [m.split(";")[0] for m in retry_lines(r.stderr)] == ["connection refused"] * 2


def test_ctrl_c_during_the_wait_ends_at_once(launcher, state, published):
    index = published.write_index([published.entry(
        "alpha", "img", published.data, path="/f/status=503,retry-after=120/img")])
    master, slave = pty.openpty()
    p = subprocess.Popen(fetch_argv(launcher, state, index, ["alpha"]), env=base_env(),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave)
    os.close(slave)
    try:
        deadline = time.monotonic() + 30
        output = read_until(master, p, rb"retrying in 120 s \(attempt 2 of 4\)", deadline)
        assert b"retrying in 120 s" in output, output
        interrupted = time.monotonic()
        p.send_signal(signal.SIGINT)
        output += read_until(master, p, None, deadline)
        p.communicate(timeout=30)
        # Far from the 120 s asked for: the wait ends with the interrupt.
        assert time.monotonic() - interrupted < 20
    finally:
        p.kill()
        os.close(master)
    assert p.returncode == 130
    assert b"wrenhollow-emulator: interrupted" in output
    assert len(published.image_gets("img")) == 1


@pytest.mark.parametrize("option, value, message", [
    ("--retry", "-1", 'invalid --retry value "-1": expected a count from 0 to 1000'),
    ("--retry", "x", 'invalid --retry value "x": expected a count from 0 to 1000'),
    ("--retry", "1001", 'invalid --retry value "1001": expected a count from 0 to 1000'),
    ("--retry-max-time", "99999999999999999999",
     'invalid --retry-max-time value "99999999999999999999": expected seconds from 0 to 86400 '
     '(0: no limit)'),
    ("--retry-max-time", "1e3",
     'invalid --retry-max-time value "1e3": expected seconds from 0 to 86400 (0: no limit)'),
    ("--limit-rate", "0",
     'invalid --limit-rate value "0": expected bytes per second above 0, such as 500K, 20M or 1G'),
    ("--limit-rate", "5Q",
     'invalid --limit-rate value "5Q": expected bytes per second above 0, such as 500K, 20M or 1G'),
    ("--limit-rate", "",
     'invalid --limit-rate value "": expected bytes per second above 0, such as 500K, 20M or 1G'),
    ("--netrc-file", "", 'invalid --netrc-file value "": expected a file name'),
])
def test_bad_option_values_are_usage_errors(launcher, state, published, option, value, message):
    r = fetch(state, published, "/img", options=[option, value])
    failed(r, 2)
    assert messages(r.stderr) == [message]
    assert published.requests() == []
    assert not state.exists()


def test_limit_rate_slows_the_download(launcher, state, published):
    # 3 MiB at 1 MiB/s cannot take less than about two seconds whatever the machine.
    began = time.monotonic()
    r = fetch(state, published, "/img", options=["--limit-rate", "1M"])
    succeeded(r, "alpha")
    assert time.monotonic() - began >= 2.0
    assert installed_bytes(state, "alpha") == published.data


def test_quiet_shows_errors_only(launcher, state, published):
    r = fetch(state, published, "/f/status=503,times=1/img", options=["-q"], env=QUICK)
    succeeded(r, "alpha")
    assert r.stderr == b""
    r = fetch(state.parent / "other", published, "/f/status=404/img", options=["--quiet"])
    assert failed(r, 4).startswith("download failed: ")
    assert len(messages(r.stderr)) == 1


def test_verbose_shows_each_request_and_status(launcher, state, published):
    r = fetch(state, published, "/f/drop=%d,times=1/img" % DROP, options=["-v"], env=QUICK)
    succeeded(r, "alpha")
    lines = messages(r.stderr)
    image = "/f/drop=%d,times=1/img" % DROP
    # The checksum document's path carries the fault too, so the server resets the connection
    # it came over 0.2 s after answering. When the image's request was sent on that kept
    # connection first, the trace says so and shows the request again over a new one; the
    # server saw the request once.
    resent = lines.count(RESENT)
    assert resent <= 1, lines
    assert lines.count("> GET %s HTTP/1.1" % image) == 2 + resent, lines
    assert len(published.image_gets("img")) == 2
    assert "> Range: bytes=%d-" % DROP in lines, lines
    assert "< HTTP/1.1 200 OK" in lines and "< HTTP/1.1 206 Partial Content" in lines, lines
    # The index and the checksum document are shown too.
    assert "> GET /index.json HTTP/1.1" in lines and "> GET %s.sha256 HTTP/1.1" % image in lines
