"""Start-up: global options, usage and version texts, the state directory and the dispatch."""
import errno
import os
import re

import pytest

from conftest import base_env, run

USAGE = """\
wrenhollow-emulator-launcher 0.1.0

Usage: wrenhollow-emulator-launcher [options] <command>

Options:
  --state DIR         state directory (default $WRENHOLLOW_EMULATOR_HOME,
                      else $XDG_DATA_HOME/wrenhollow-emulator,
                      else ~/.local/share/wrenhollow-emulator)
  --index-url URL     image index (default $WRENHOLLOW_EMULATOR_INDEX_URL,
                      else {url})
  --default-id ID     image to preselect when none was used before
  --fallback-url URL  image to offer when the index cannot be fetched
  --app-version STR   emulator version, shown in the window title
  --ca-bundle FILE    CA certificates to use if the host has none
  --mirror FROM=TO    download images whose URL begins with FROM from TO
                      (repeatable; default $WRENHOLLOW_EMULATOR_MIRRORS)
  --trust-key KEY     minisign key or key file that signs the index
                      (repeatable; also $WRENHOLLOW_EMULATOR_TRUST_KEYS)
  --retry N           try a failed image download again N times (default 3)
  --retry-max-time S  retry for at most S seconds in all (default 0: no limit)
  --limit-rate RATE   download images at most RATE bytes a second (500K, 20M)
  --connections N     download an image over N connections (default 4 for
                      images of 256 MiB or more, else 1)
  --netrc-file FILE   server credentials (default ~/.netrc when it exists)
  --quiet (-q)        no progress and no notices; errors are still shown
  --verbose (-v)      show each HTTP request and response status

Their defaults are read from $XDG_CONFIG_HOME/wrenhollow-emulator/config (else
~/.config/wrenhollow-emulator/config), then /etc/wrenhollow-emulator/config:
lines "name = value", the name without its dashes; the command line and
the variables come first.

Commands:
  gui [--ssh-port N|off] [--verbose]
                                choose an image in a window
  fetch [ID|--auto|--url URL] [--update]
                                make sure an image is downloaded
  fetch --url URL --sha256 HEX  download an image of known SHA-256
  list [--json] [--offline]     show images and their status
  info ID [--json]              show everything known of one image
  verify [ID] [--json]          re-check installed images
  repair ID                     download a damaged image's bytes again
  remove ID                     delete an image and its saved state
  reset ID                      delete an image's saved state
  prune [SELECTOR...] [--with-saved-state] [--dry-run] [--json] [ID...]
                                delete unfinished downloads and unused images
  migrate                       convert an old state directory
  help [COMMAND]                show the usage of a command

gui and fetch print "id=<image id>" on success. Exit codes: 0 ok, 1 error,
2 usage, 3 image unavailable, 4 network, 5 checksum, 6 disk space,
10 window closed, 20 no display.
"""

BUILT_IN_URL = re.compile(rb"https://[A-Za-z0-9.-]+/emulator/wrenhollow-qemuarm/index\.json")


def usage_url(text):
    """The URL in the usage text, after checking every other byte of it."""
    lines = text.split(b"\n")
    assert len(lines) == 53 and lines[-1] == b""
    match = re.fullmatch(rb"                      else (.*)\)", lines[9])
    assert match and BUILT_IN_URL.fullmatch(match.group(1)), lines[9]
    url = match.group(1)
    assert text == USAGE.format(url=url.decode()).encode()
    return url


@pytest.fixture
def quiet_dir(tmp_path, launcher):
    """A working directory and HOME in which nothing may appear."""
    (tmp_path / "home").mkdir()
    return tmp_path


def run_in(cwd, args, **env):
    return run(args, env=base_env(HOME=str(cwd / "home"), **env), cwd=cwd)


def assert_untouched(cwd):
    assert sorted(os.listdir(cwd)) == ["home"]
    assert os.listdir(cwd / "home") == []


def test_help_goes_to_stdout_and_usage_errors_to_stderr(quiet_dir):
    for args in (["--help"], ["-h"], ["--help", "--bogus"], ["-h", "list"],
                 ["--state", "x", "--help", "list"]):
        r = run_in(quiet_dir, args)
        assert (r.returncode, r.stderr) == (0, b""), args
        url = usage_url(r.stdout)
    for args in ([], ["--state"], ["--bogus"], ["-x"], ["--index-url"],
                 ["--state", "d", "--ca-bundle"], ["--state", "d"],
                 ["--state", "d", "--default-id", ""]):
        r = run_in(quiet_dir, args)
        assert (r.returncode, r.stdout) == (2, b""), args
        assert usage_url(r.stderr) == url, args
    assert_untouched(quiet_dir)


def test_usage_always_shows_the_built_in_index_url(quiet_dir):
    plain = usage_url(run_in(quiet_dir, ["--help"]).stdout)
    for args, env in ((["--help"], {"WRENHOLLOW_EMULATOR_INDEX_URL": "file:///other.json"}),
                      (["--index-url", "http://127.0.0.1:1/i.json", "--help"], {}),
                      ([], {"WRENHOLLOW_EMULATOR_INDEX_URL": "file:///other.json"})):
        r = run_in(quiet_dir, args, **env)
        assert usage_url(r.stdout or r.stderr) == plain


@pytest.mark.parametrize("args", [["--version"], ["--app-version", "9.9-custom", "--version"],
                                  ["--state", "x", "--version", "list"]])
def test_version_is_the_launcher_version(quiet_dir, args):
    r = run_in(quiet_dir, args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"0.1.0\n", b"")
    assert_untouched(quiet_dir)


@pytest.mark.parametrize("args, bad", [
    (["--bogus", "list"], "--bogus"),
    (["--bogus", "word", "--help"], "--bogus"),
    (["--stat=x", "list"], "--stat=x"),
    (["--verbose=1", "list"], "--verbose=1"),
    (["-s", "x", "list"], "-s"),
    (["--state", "d", "--STATE", "x", "list"], "--STATE"),
    (["-", "x", "list"], "-"),
])
def test_unknown_option_before_the_command(quiet_dir, args, bad):
    r = run_in(quiet_dir, args)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == b"wrenhollow-emulator: unknown option " + bad.encode() + b"\n"
    assert_untouched(quiet_dir)


@pytest.mark.parametrize("word", ["bogus", "", "LIST", "list ", "Migrate"])
def test_unknown_command_still_prepares_the_state_directory(state, word):
    r = run([word], state=state)
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == b"wrenhollow-emulator: unknown command " + word.encode() + b"\n"
    assert (state / "images").is_dir() and os.listdir(state / "images") == []
    assert (state / "layout").read_bytes() == b"2\n"
    assert sorted(os.listdir(state)) == ["images", "layout"]


def test_migrate_ignores_its_arguments(state):
    r = run(["migrate", "--help", "extra", ""], state=state)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert (state / "layout").read_bytes() == b"2\n"
    r = run(["migrate"], state=state)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")


def test_option_values_are_taken_whatever_they_look_like(quiet_dir):
    # "--help" after "--state" is the directory, and the last "--state" wins.
    r = run_in(quiet_dir, ["--state", "first", "--default-id", "", "--state", "--help", "list",
                           "--offline"])
    assert r.returncode == 0, r.stderr
    assert (quiet_dir / "--help" / "layout").read_bytes() == b"2\n"
    assert not (quiet_dir / "first").exists()
    # Options after the command word are the command's.
    r = run_in(quiet_dir, ["--state", "--help", "list", "--offline", "--help"])
    assert (r.returncode, r.stdout) == (2, b"")
    assert r.stderr == b"wrenhollow-emulator: list: unknown option --help\n"


def state_dir_of(cwd, env):
    """Runs "migrate" with `env` and returns the directory that received the layout marker."""
    r = run(["migrate"], env=base_env(**env), cwd=cwd)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    found = [os.path.relpath(root, cwd) for root, _, files in os.walk(cwd) if "layout" in files]
    assert len(found) == 1, found
    return found[0]


@pytest.mark.parametrize("env, expected", [
    ({"WRENHOLLOW_EMULATOR_HOME": "emu", "XDG_DATA_HOME": "xdg", "HOME": "h"}, "emu"),
    ({"WRENHOLLOW_EMULATOR_HOME": "", "XDG_DATA_HOME": "xdg", "HOME": "h"},
     "xdg/wrenhollow-emulator"),
    ({"XDG_DATA_HOME": "xdg", "HOME": "h"}, "xdg/wrenhollow-emulator"),
    ({"WRENHOLLOW_EMULATOR_HOME": "", "XDG_DATA_HOME": "", "HOME": "h"},
     "h/.local/share/wrenhollow-emulator"),
    ({"HOME": "h"}, "h/.local/share/wrenhollow-emulator"),
    ({"HOME": ""}, ".local/share/wrenhollow-emulator"),
    ({"HOME": None}, ".local/share/wrenhollow-emulator"),
    ({"WRENHOLLOW_EMULATOR_HOME": "~", "HOME": "h"}, "~"),
])
def test_state_directory_from_the_environment(tmp_path, launcher, env, expected):
    env.setdefault("WRENHOLLOW_EMULATOR_HOME", None)
    env.setdefault("XDG_DATA_HOME", None)
    assert state_dir_of(tmp_path, env) == expected


@pytest.mark.parametrize("env, shown", [
    ({"HOME": None}, "./.local/share/wrenhollow-emulator/images"),
    ({"HOME": ""}, ".local/share/wrenhollow-emulator/images"),
    ({"WRENHOLLOW_EMULATOR_HOME": ".local//x/../y"}, ".local//x/../y/images"),
])
def test_state_directory_path_is_used_as_composed(tmp_path, launcher, env, shown):
    # A regular file where the directory should be makes the launcher name the path it tried.
    (tmp_path / ".local").write_bytes(b"")
    r = run(["migrate"], env=base_env(**env), cwd=tmp_path)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.startswith(b"wrenhollow-emulator: cannot create " + shown.encode() + b": ")


@pytest.mark.parametrize("args", [["migrate"], ["list"], ["list", "--offline"], ["remove", "x"],
                                  ["reset", "x"], ["fetch"], ["gui"], ["bogus"]])
def test_state_directory_that_cannot_be_created(tmp_path, launcher, args):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"not a directory")
    state = blocker / "state"
    r = run(args, state=state, env=base_env(WRENHOLLOW_EMULATOR_INDEX_URL="http://127.0.0.1:9/"))
    assert (r.returncode, r.stdout) == (1, b"")
    line = re.fullmatch(rb"wrenhollow-emulator: cannot create (.*): ([^\n]+)\n", r.stderr)
    assert line, r.stderr
    assert line.group(1) == str(state / "images").encode()
    assert line.group(2) == os.strerror(errno.ENOTDIR).encode()
    assert blocker.read_bytes() == b"not a directory"
    assert sorted(os.listdir(tmp_path)) == ["file"]
