"""Helpers of the hostile-server tests: a launcher run that reports the child's peak memory,
TLS material for the loopback server, and checks of what a failed download leaves behind."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import test_server
from conftest import LAUNCHER, base_env
from fetch_helpers import Site, sha256

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))


class Outcome:
    def __init__(self, returncode, stdout, stderr, peak_rss, seconds, timed_out):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.peak_rss = peak_rss  # bytes
        self.seconds = seconds
        self.timed_out = timed_out


def launch(args, state, timeout=30, env=None):
    """Runs the launcher and reaps it with wait4, so the peak RSS is this child's alone."""
    argv = [LAUNCHER, "--state", str(state), *args]
    if env is None:
        # The bundle variables of the developer's shell would change which CA is tried first.
        env = base_env(SSL_CERT_FILE=None, CURL_CA_BUNDLE=None)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        began = time.monotonic()
        child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        reaped = threading.Event()
        killed = []

        def kill():
            if not reaped.is_set():
                killed.append(True)
                os.kill(child.pid, signal.SIGKILL)

        timer = threading.Timer(timeout, kill)
        timer.start()
        try:
            _, status, usage = os.wait4(child.pid, 0)
        finally:
            reaped.set()
            timer.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
        seconds = time.monotonic() - began
        out.seek(0)
        err.seek(0)
        return Outcome(child.returncode, out.read(), err.read(), usage.ru_maxrss * 1024, seconds,
                       bool(killed))


class TlsSite(Site):
    """A Site whose server speaks TLS with the given certificate."""

    def __init__(self, root, certfile, keyfile):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.server = test_server.start_server(str(root), certfile, keyfile)


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to make the test certificates")
    out = tmp_path_factory.mktemp("certs")
    subprocess.run(["sh", os.path.join(SUPPORT_DIR, "make_certs.sh"), str(out)], check=True,
                   timeout=60)
    return out


def image_files(state, image_id):
    d = state / "images" / image_id
    return sorted(p.name for p in d.iterdir()) if d.is_dir() else []


def assert_installed(state, image_id, data):
    d = state / "images" / image_id
    assert (d / "base.qcow2").read_bytes() == data
    assert (d / "base.qcow2.sha256").read_text() == sha256(data) + "  base.qcow2\n"
    assert not (d / "base.qcow2.part").exists()


def assert_nothing_installed(state, image_id, size_limit):
    """No image, and a partial download (if any) no larger than `size_limit` bytes."""
    d = state / "images" / image_id
    assert not (d / "base.qcow2").exists(), image_files(state, image_id)
    assert not (d / "base.qcow2.sha256").exists()
    part = d / "base.qcow2.part"
    if part.exists():
        assert part.stat().st_size <= size_limit
