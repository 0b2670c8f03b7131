"""Output that does not arrive is a failure of every command that writes it: a full disk, a
closed pipe or a closed descriptor all end with exit 1 and the system's reason."""

import errno
import os
import subprocess

import pytest

from cli_state_helpers import install
from conftest import base_env

REASONS = {"full": os.strerror(errno.ENOSPC), "pipe": os.strerror(errno.EPIPE)}

# A prepared state with an installed, remembered image and an unfinished download, so that each
# command has something to print.
COMMANDS = {
    "list": ["list", "--offline"],
    "verify": ["verify"],
    "prune": ["prune"],
    "fetch": ["fetch"],
}


def prepare(state):
    install(state, "chosen", part=None)
    install(state, "other")
    (state / "images" / "unfinished").mkdir(parents=True)
    (state / "images" / "unfinished" / "base.qcow2.part").write_bytes(b"x" * 100)
    (state / "settings").write_text("last_id=chosen\n")


def run_into(launcher, state, args, where):
    if where == "full":
        with open("/dev/full", "wb") as out:
            return subprocess.run([launcher, "--state", str(state), *args], env=base_env(),
                                  stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  timeout=60)
    read_end, write_end = os.pipe()
    os.close(read_end)
    try:
        return subprocess.run([launcher, "--state", str(state), *args], env=base_env(),
                              stdout=write_end, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=60)
    finally:
        os.close(write_end)


@pytest.mark.parametrize("where", sorted(REASONS))
@pytest.mark.parametrize("command", sorted(COMMANDS))
def test_lost_output_fails_with_the_reason(launcher, state, command, where):
    prepare(state)
    r = run_into(launcher, state, COMMANDS[command], where)
    assert r.returncode == 1, r.stderr
    last = r.stderr.splitlines()[-1]
    assert last == ("wrenhollow-emulator: cannot write to standard output: " +
                    REASONS[where]).encode(), r.stderr


def test_closed_standard_output_never_lends_its_descriptor(launcher, state):
    prepare(state)
    # The settings file is written while the id is announced: with descriptor 1 closed it would
    # be the first file opened, and take the "id=" line.
    (state / "settings").write_text("last_id=other\n")
    r = subprocess.run([launcher, "--state", str(state), "fetch", "chosen"], env=base_env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=60,
                       preexec_fn=lambda: os.close(1))
    assert r.returncode == 1, r.stderr
    assert r.stderr.splitlines()[-1] == ("wrenhollow-emulator: cannot write to standard output: " +
                                         os.strerror(errno.EBADF)).encode()
    assert (state / "settings").read_bytes() == b"last_id=chosen\n"
    for name in os.listdir(state / "images" / "chosen"):
        assert b"id=chosen" not in (state / "images" / "chosen" / name).read_bytes(), name


def test_commands_that_print_nothing_are_not_failed_by_a_closed_output(launcher, state):
    prepare(state)
    r = subprocess.run([launcher, "--state", str(state), "reset", "chosen"], env=base_env(),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       stdin=subprocess.DEVNULL, timeout=60, preexec_fn=lambda: os.close(1))
    assert r.returncode == 0, r.stderr
