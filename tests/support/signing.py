"""Throwaway minisign key pairs, and signatures made with the real minisign tool."""

import os
import shutil
import subprocess
import tempfile
import time

MINISIGN_TIMEOUT = 60


def require_minisign():
    """Skips the calling test when the minisign tool is not installed."""
    if shutil.which("minisign") is None:
        import pytest
        pytest.skip("minisign is not installed")


def _minisign(args):
    subprocess.run(["minisign"] + args, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=MINISIGN_TIMEOUT)


class SigningKey:
    """A key pair without a password in `directory`: NAME.pub and NAME.key."""

    def __init__(self, directory, name="publisher"):
        self.pub_path = os.path.join(directory, name + ".pub")
        self.key_path = os.path.join(directory, name + ".key")
        _minisign(["-G", "-W", "-p", self.pub_path, "-s", self.key_path])
        with open(self.pub_path, encoding="ascii") as f:
            self.pub_text = f.read()
        # The base64 line, as --trust-key and minisign -P take it.
        self.public_key = self.pub_text.splitlines()[1]

    def sign_file(self, path, timestamp=None, trusted_comment=None, legacy=False,
                  signature_path=None):
        """Writes the signature of the file at `path` (default PATH.minisig) and returns its text.

        The trusted comment is `trusted_comment` when given, else "timestamp:<timestamp>
        file:<name>" with the current time when `timestamp` is None. `legacy` makes the "Ed"
        form, which signs the file itself; the default "ED" form signs its BLAKE2b-512.
        """
        if trusted_comment is None:
            if timestamp is None:
                timestamp = int(time.time())
            trusted_comment = "timestamp:%d file:%s" % (timestamp, os.path.basename(path))
        signature_path = signature_path or path + ".minisig"
        args = ["-S", "-s", self.key_path, "-m", path, "-x", signature_path,
                "-t", trusted_comment]
        if legacy:
            args.insert(1, "-l")
        _minisign(args)
        with open(signature_path, "rb") as f:
            return f.read()

    def sign_bytes(self, data, **options):
        """The signature (bytes of a ".minisig" file) of `data`; options as for sign_file."""
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, options.pop("name", "index.json"))
            with open(path, "wb") as f:
                f.write(data)
            return self.sign_file(path, **options)


def make_key(directory, name="publisher"):
    """A fresh SigningKey in `directory`; skips the test when minisign is missing."""
    require_minisign()
    return SigningKey(directory, name)


def cached_index(state):
    """[bytes, signature] of the index cached in the state directory `state` (None for a file
    that is not there): the pair "signed-index" names (its first line the file of the bytes, the
    rest the signature), else "index.json" with an earlier build's "index.json.minisig"."""
    def read(path):
        return path.read_bytes() if path.exists() else None
    pair = state / "signed-index"
    if pair.exists():
        name, signature = pair.read_bytes().split(b"\n", 1)
        return [read(state / name.decode()), signature]
    return [read(state / "index.json"), read(state / "index.json.minisig")]
