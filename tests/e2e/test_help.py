"""Help per command: "<command> --help", "-h" and "help [COMMAND]" print on standard output, exit 0
and touch neither the state directory nor the network."""

import json
import os
import re

import pytest

from conftest import base_env, run

COMMANDS = ["gui", "fetch", "list", "info", "verify", "repair", "remove", "reset", "prune", "migrate",
            "help"]


@pytest.fixture
def quiet_dir(tmp_path, launcher):
    (tmp_path / "home").mkdir()
    return tmp_path


def run_in(cwd, args):
    # An index URL nothing answers: any network access would show as a failure or a delay.
    env = base_env(HOME=str(cwd / "home"), WRENHOLLOW_EMULATOR_INDEX_URL="http://127.0.0.1:9/i")
    return run(args, env=env, cwd=cwd, timeout=20)


def assert_untouched(cwd):
    assert sorted(os.listdir(cwd)) == ["home"]
    assert os.listdir(cwd / "home") == []


@pytest.mark.parametrize("command", COMMANDS)
def test_each_command_has_its_help(quiet_dir, command):
    texts = set()
    for args in ([command, "--help"], [command, "-h"], ["help", command]):
        r = run_in(quiet_dir, args)
        assert (r.returncode, r.stderr) == (0, b""), args
        texts.add(r.stdout)
    assert len(texts) == 1
    text = texts.pop().decode()
    lines = text.splitlines()
    assert lines[0].startswith("Usage: wrenhollow-emulator-launcher ")
    assert (" %s" % command) in lines[0]
    assert "Prints" in text
    assert all(len(line) <= 80 for line in lines), text
    assert_untouched(quiet_dir)


def test_help_alone_is_the_usage_text(quiet_dir):
    r = run_in(quiet_dir, ["help"])
    assert (r.returncode, r.stderr) == (0, b"")
    assert r.stdout == run_in(quiet_dir, ["--help"]).stdout
    assert_untouched(quiet_dir)


@pytest.mark.parametrize("args, message", [
    (["help", "bogus"], "help: unknown command bogus"),
    (["help", "fetch", "list"], "help: expected at most one command"),
])
def test_help_of_no_command_is_a_usage_error(quiet_dir, args, message):
    r = run_in(quiet_dir, args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr.decode() == "wrenhollow-emulator: %s\n" % message
    assert_untouched(quiet_dir)


def test_the_list_above_is_every_command_of_the_usage_text(quiet_dir):
    """A command added to the program and missing from COMMANDS fails here."""
    text = run_in(quiet_dir, ["--help"]).stdout.decode()
    section = text.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
    listed = []
    for name in re.findall(r"^  ([a-z][a-z-]*)\b", section, re.M):
        if name not in listed:
            listed.append(name)
    assert listed == COMMANDS


@pytest.mark.parametrize("command", ["verify", "prune"])
def test_help_lists_the_json_keys_in_the_printed_order(tmp_path, launcher, command):
    from cli_state_helpers import install
    state = tmp_path / "state"
    d = install(state, "alpha")
    (d.parent / "beta").mkdir()
    (d.parent / "beta" / "base.qcow2.part").write_bytes(b"partial")
    text = run(["help", command]).stdout.decode()
    documented = re.findall(r'"([a-z_]+)"', re.search(r"\{([^}]*)\}", text).group(1))
    args = {"verify": ["verify", "--json"], "prune": ["prune", "--dry-run", "--json"]}[command]
    r = run(args, state=state, env=base_env(WRENHOLLOW_EMULATOR_INDEX_URL="http://127.0.0.1:9/i"))
    assert r.returncode == 0, r.stderr
    printed = json.loads(r.stdout)
    assert printed and all(list(row) == documented for row in printed), (documented, r.stdout)
