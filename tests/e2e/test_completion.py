"""Shell completion scripts: commands, options and image ids read from a scratch state directory."""
import os
import pty
import re
import shutil
import subprocess
import time

import pytest

from conftest import run  # also puts the support directory on the path
from fetch_helpers import read_until
from processes import stop_process

COMPLETIONS = os.environ.get(
    "WRENHOLLOW_COMPLETIONS_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "completions"))
BASH = os.path.join(COMPLETIONS, "bash", "wrenhollow-emulator-launcher")
ZSH_DIR = os.path.join(COMPLETIONS, "zsh")
FISH = os.path.join(COMPLETIONS, "fish", "wrenhollow-emulator-launcher.fish")
PROG = "wrenhollow-emulator-launcher"

COMMANDS = ["fetch", "gui", "help", "info", "list", "migrate", "prune", "remove", "repair",
            "reset", "verify"]
INSTALLED = ["alpha", "beta.2", "custom", "legacy"]
PUBLISHED = ["pub-1", "pub+2"]

# Names the scripts must never offer; the $(...) ones also catch a script that evaluates them.
HOSTILE = ["$(touch pwned)", "`touch pwned`", "bad name", ".hidden", "local", "x" * 65]


def make_state(root):
    """A state directory with installed images, directories that are not, and a cached index."""
    images = root / "images"
    for name in INSTALLED + HOSTILE:
        (images / name).mkdir(parents=True)
        (images / name / "base.qcow2").write_bytes(b"qcow")
    (images / "partial").mkdir()
    (images / "partial" / "base.qcow2.part").write_bytes(b"q")
    (images / "dir-base" / "base.qcow2").mkdir(parents=True)
    entries = ['{"id": "%s", "url": "u"}' % i for i in PUBLISHED + ["alpha", "legacy", "custom"]]
    entries += ['{"id": "%s", "url": "u"}' % i for i in HOSTILE]
    (root / "index.json").write_text(
        '{"latest_release": "pub-1", "images": [\n%s\n]}\n' % ",\n".join(entries))
    return root


def shell_env(tmp_path, **extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path / "home"),
           "LANG": "C.UTF-8", "TERM": "dumb"}
    env.update(extra)
    return env


def bash_complete(words, cwd, env, script_path=BASH):
    """Completes the last of `words` the way bash does: through the function `complete` names."""
    script = r'''
source "$1"; shift
registered=$(complete -p wrenhollow-emulator-launcher) || exit 9
function=${registered#*-F }; function=${function%% *}
COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
"$function" wrenhollow-emulator-launcher "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''
    r = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", script_path, PROG] + words,
                       cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=30, text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    return sorted(w for w in r.stdout.split("\n") if w)


def fish_complete(words, cwd, env):
    line = " ".join(words)
    r = subprocess.run(["fish", "--no-config", "-c", 'source $argv[1]; complete -C"$argv[2]"',
                        FISH, PROG + " " + line], cwd=cwd, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30, text=True)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    return sorted({w.split("\t")[0] for w in r.stdout.split("\n") if w})


def cases(state):
    """(words after the program name, expected completions); the last word is being completed."""
    s = str(state)
    return [
        (["fe"], ["fetch"]),
        ([""], COMMANDS),
        (["--st"], ["--state"]),
        (["--state", s, "remove", ""], INSTALLED),
        (["--state", s, "reset", "a"], ["alpha"]),
        (["--state", s, "remove", "alpha", ""], []),
        (["--state", s, "verify", ""], INSTALLED),
        (["--state", s, "fetch", ""], sorted(set(INSTALLED + PUBLISHED))),
        (["--state", s, "fetch", "--url", ""], []),
        (["--state", s, "fetch", "--u"], ["--update", "--url"]),
        (["--state", s, "list", "--"], ["--help", "--json", "--offline"]),
        # After another argument "--help" is an unknown option, not a request for help.
        (["--state", s, "list", "--json", "--"], ["--json", "--offline"]),
        (["--state", s, "gui", "--ssh-port", ""], ["off"]),
        (["--state", s, "prune", "--d"], ["--dry-run"]),
        (["--state", s, "gui", "--s"], ["--ssh-port"]),
        (["--state", s, "help", "re"], ["remove", "repair", "reset"]),
        (["--state", s, "repair", ""], INSTALLED),
        (["--state", s, "prune", "--u"], ["--unpublished", "--unused-for"]),
        (["--state", s, "prune", "--unused-for", ""], []),
        (["--state", s, "verify", "--j"], ["--json"]),
        (["--state", s, "info", ""], sorted(set(INSTALLED + PUBLISHED))),
        (["--state", s, "info", "--json", "a"], ["alpha"]),
        (["--state", s, "info", "alpha", ""], []),
        (["--state", s, "info", "--"], ["--help", "--json"]),
        (["--state", s, "info", "alpha", "--"], ["--json"]),
        # An option given as --name=value is one word.
        (["--state=" + s, "remove", ""], INSTALLED),
        (["--retry=5", "--state", s, "rem"], ["remove"]),
        (["--retry=5", "rem"], ["remove"]),
        # "fetch" is the value of --index-url here, so the command word is still to come.
        (["--index-url", "fetch", "fe"], ["fetch"]),
        (["--state", s, "--mirror", "a=b", "rem"], ["remove"]),
    ]


def state_dir_cases(tmp_path):
    """(environment, words): every way of naming the state directory leads to the same ids."""
    home = tmp_path / "home"
    return [
        ({"WRENHOLLOW_EMULATOR_HOME": str(tmp_path / "state")}, ["remove", ""]),
        ({"XDG_DATA_HOME": str(tmp_path / "xdg")}, ["remove", ""]),
        ({"WRENHOLLOW_EMULATOR_HOME": "", "XDG_DATA_HOME": str(tmp_path / "xdg")}, ["remove", ""]),
        ({}, ["remove", ""]),
        ({"WRENHOLLOW_EMULATOR_HOME": str(tmp_path / "elsewhere")},
         ["--state", str(tmp_path / "state"), "remove", ""]),
        ({}, ["--state", "~/.local/share/wrenhollow-emulator", "remove", ""]),
    ], [tmp_path / "state", tmp_path / "xdg" / "wrenhollow-emulator",
        home / ".local" / "share" / "wrenhollow-emulator"]


@pytest.fixture
def scratch(tmp_path):
    state = make_state(tmp_path / "state")
    (tmp_path / "home").mkdir()
    return tmp_path, state


SHELLS = [("bash", bash_complete), ("fish", fish_complete)]


@pytest.mark.parametrize("shell,complete", SHELLS, ids=[s for s, _ in SHELLS])
def test_commands_options_and_ids(scratch, shell, complete):
    if shutil.which(shell) is None:
        pytest.skip(shell + " is not installed")
    tmp_path, state = scratch
    for words, expected in cases(state):
        assert complete(words, tmp_path, shell_env(tmp_path)) == expected, words
    assert not (tmp_path / "pwned").exists()


@pytest.mark.parametrize("shell,complete", SHELLS, ids=[s for s, _ in SHELLS])
def test_state_directory_resolved_as_the_launcher_does(scratch, shell, complete):
    if shutil.which(shell) is None:
        pytest.skip(shell + " is not installed")
    tmp_path, state = scratch
    settings, copies = state_dir_cases(tmp_path)
    for copy in copies[1:]:
        shutil.copytree(state, copy)
    for extra, words in settings:
        got = complete(words, tmp_path, shell_env(tmp_path, **extra))
        assert got == INSTALLED, (extra, words)


def test_bash_counts_words_split_at_colons_and_equals_as_one(scratch):
    """bash splits COMP_WORDS at ":" and "=", so a URL or a FROM=TO rule arrives in pieces."""
    tmp_path, state = scratch
    s = str(state)
    cases = [
        (["--index-url", "https", ":", "//h/i.json", "--state", s, "re"],
         ["remove", "repair", "reset"]),
        (["--mirror", "https", ":", "//a/", "=", "https", ":", "//b/", "--state", s, "remove", ""],
         INSTALLED),
        (["--state", s, "fetch", "--url", "https", ":", ""], []),
        (["--mirror", "a", "=", ""], []),
    ]
    for words, expected in cases:
        assert bash_complete(words, tmp_path, shell_env(tmp_path)) == expected, words


def test_no_state_directory_offers_no_ids(tmp_path):
    env = shell_env(tmp_path, WRENHOLLOW_EMULATOR_HOME=str(tmp_path / "missing"))
    for words in (["remove", ""], ["fetch", ""]):
        assert bash_complete(words, tmp_path, env) == []


def zsh_on_a_terminal(tmp_path):
    """An interactive zsh on a pseudo-terminal with the completion scripts loaded."""
    master, slave = pty.openpty()
    p = subprocess.Popen(["zsh", "-f", "-i"], stdin=slave, stdout=slave, stderr=slave,
                         cwd=tmp_path, env=shell_env(tmp_path), start_new_session=True)
    os.close(slave)
    # The quotes keep the echoed line from matching what the command prints.
    os.write(master, ("PS1=''; fpath=(%s $fpath); autoload -U compinit; compinit -u -D; "
                      "unsetopt beep; print RE''ADY\n" % ZSH_DIR).encode())
    return master, p


def test_zsh_offers_installed_ids(scratch):
    """Drives an interactive zsh through a pseudo-terminal and reads the completion listing."""
    if shutil.which("zsh") is None:
        pytest.skip("zsh is not installed")
    tmp_path, state = scratch
    master, p = zsh_on_a_terminal(tmp_path)
    try:
        # Each step waits for what it expects; the deadline only bounds a failure.
        deadline = time.monotonic() + 120
        out = read_until(master, p, rb"READY", deadline)
        os.write(master, b"wrenhollow-emulator-launcher --state %s remove \t" % str(state).encode())
        every_id = b"(?s)" + b"".join(b"(?=.*%s)" % re.escape(i.encode()) for i in INSTALLED)
        out += read_until(master, p, every_id, deadline)
        os.write(master, b"\x15wrenhollow-emulator-launcher fe\t")
        out += read_until(master, p, rb"fetch", deadline)
        os.write(master, b"\x15exit\n")
        out += read_until(master, p, None, deadline)
        assert p.wait(timeout=max(1, deadline - time.monotonic())) == 0
    finally:
        stop_process(p)
        os.close(master)
    text = out.decode("utf-8", "replace")
    words = set(re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", " ", text).split())
    assert set(INSTALLED) <= words and "fetch" in words, text
    assert "partial" not in words and "pwned" not in text
    assert not (tmp_path / "pwned").exists()


def usage_words():
    """The command names and the value-taking global options that the built program's usage
    text lists, in its order."""
    r = run(["--help"])
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    options = text.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    commands = text.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
    names = []
    for name in re.findall(r"^  ([a-z][a-z-]*)\b", commands, re.M):
        if name not in names:
            names.append(name)
    return names, re.findall(r"^  (--[a-z-]+) ", options, re.M)


def zsh_array(name):
    """The words before ":" in the zsh script's array `name`."""
    with open(os.path.join(ZSH_DIR, "_" + PROG)) as f:
        body = f.read().split("\n  %s=(\n" % name, 1)[1].split("\n  )\n", 1)[0]
    return [re.match(r"""\s*['"]([^:]+):""", line).group(1) for line in body.splitlines()]


def test_the_scripts_offer_every_command_and_option_of_the_usage_text(scratch, launcher):
    """A command or a global option added to the program and missing from a script fails here."""
    tmp_path, state = scratch
    commands, options = usage_words()
    assert commands and options
    assert sorted(commands) == COMMANDS
    for shell, complete in SHELLS:
        if shutil.which(shell) is None:
            continue
        env = shell_env(tmp_path)
        assert complete([""], tmp_path, env) == COMMANDS, shell
        assert complete(["--state", str(state), "help", ""], tmp_path, env) == COMMANDS, shell
        offered = complete(["--"], tmp_path, env)
        assert [o for o in options if o not in offered] == [], shell
    assert sorted(zsh_array("commands")) == COMMANDS
    assert [o for o in options if o not in zsh_array("options")] == []
