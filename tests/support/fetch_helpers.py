"""Helpers of the fetch end-to-end tests: a published site on the loopback test server, the
image files as the launcher installs them, and the launcher's fetch command line."""

import os
import pathlib
import random
import re
import select
import socket
import subprocess
import time

import test_server
from cli_state_helpers import digest as sha256, install, write_index  # noqa: F401 (re-exported)


def image_bytes(size, seed):
    return random.Random(seed).randbytes(size)


class Site:
    """Files under `root` served over loopback HTTP, with an index document."""

    def __init__(self, root):
        self.root = root
        os.makedirs(root, exist_ok=True)
        self.server = test_server.start_server(str(root))

    def url(self, path):
        return self.server.url(path)

    def publish(self, name, data, document=None):
        """Serves `data` as /name with its checksum document /name.sha256; returns the digest."""
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)
        digest = sha256(data)
        if document is None:
            document = "%s  %s\n" % (digest, name)
        with open(os.path.join(self.root, name + ".sha256"), "w") as f:
            f.write(document)
        return digest

    def entry(self, image_id, name, data, path=None, **fields):
        entry = {"id": image_id, "label": image_id.capitalize() + " image",
                 "url": self.url(path or "/" + name), "sha256": sha256(data), "size": len(data)}
        entry.update(fields)
        return entry

    def write_index(self, entries, latest=None, name="index.json"):
        write_index(pathlib.Path(self.root, name), entries, latest)
        return self.url("/" + name)

    def requests(self):
        return self.server.requests()

    def paths(self):
        return [r["path"] for r in self.server.requests()]

    def image_gets(self, name):
        """Requests for the image file `name` itself (not its checksum document)."""
        return [r for r in self.server.requests() if r["path"].endswith("/" + name)]

    def clear(self):
        self.server.clear()

    def stop(self):
        self.server.stop()


def mismatch(expected, got):
    """The message of a downloaded image whose digest `got` is not the `expected` one."""
    return "checksum mismatch for the downloaded image: expected %s, got %s" % (expected, got)


_refusing_sockets = []


def closed_port_url(path):
    """A loopback URL on a port that refuses connections: bound and never listened on, and kept
    bound until the test process ends, so that no other test's server can take it meanwhile."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    _refusing_sockets.append(sock)
    return "http://127.0.0.1:%d%s" % (sock.getsockname()[1], path)


def image_dir(state, image_id):
    return state / "images" / image_id


def installed_bytes(state, image_id):
    path = image_dir(state, image_id) / "base.qcow2"
    return path.read_bytes() if path.exists() else None


def settings_text(state):
    path = state / "settings"
    return path.read_text() if path.exists() else None


def fetch_argv(launcher, state, index_url, args, options=()):
    return [launcher, "--state", str(state), "--index-url", index_url, *options, "fetch", *args]


def start_fetch(launcher, state, index_url, args=(), options=(), env=None, stderr=None):
    """Starts a fetch in the background; stdout and stderr are pipes unless `stderr` is given."""
    return subprocess.Popen(fetch_argv(launcher, state, index_url, args, options), env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=stderr if stderr is not None else subprocess.PIPE)


def succeeded(result, image_id):
    """Checks the "id=" contract of a fetch that succeeded with `image_id`."""
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("id=%s\n" % image_id).encode()


def failed(result, code):
    """Checks that a fetch failed with `code` and wrote nothing on stdout; its last message."""
    assert result.returncode == code, result.stderr
    assert result.stdout == b""
    found = messages(result.stderr)
    return found[-1] if found else None


def messages(stderr_bytes):
    """The launcher's diagnostic lines, without their prefix; other lines are left out."""
    prefix = "wrenhollow-emulator: "
    return [line[len(prefix):] for line in stderr_bytes.decode("utf-8", "replace").splitlines()
            if line.startswith(prefix)]


def read_until(master, p, pattern, deadline):
    """What a pseudo-terminal's `master` side shows until `pattern` appears (None: until the
    child `p` ends), or until the monotonic `deadline`."""
    output = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
            if pattern is not None and re.search(pattern, output):
                return output
        elif p.poll() is not None:
            break
    return output
