"""The configuration files: the defaults of the global options from the user's file and the
system's, under the environment and the command line; every bad file is one warning and the run
goes on."""

import json
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile

import pytest

from conftest import LAUNCHER, base_env, run
from cli_state_helpers import entry, write_index
from fetch_helpers import image_bytes, messages, succeeded

LAYERS = ["line", "env", "user", "system", "default"]


@pytest.fixture
def homes(tmp_path, launcher):
    """The user's and the system's configuration files (not yet written) and an environment
    that reads them and nothing else of the machine's."""
    home = tmp_path / "home"
    user = tmp_path / "xdg-config" / "wrenhollow-emulator" / "config"
    system = tmp_path / "etc" / "wrenhollow-emulator" / "config"
    for path in (home, user.parent, system.parent):
        path.mkdir(parents=True)
    env = base_env(HOME=str(home), XDG_CONFIG_HOME=str(tmp_path / "xdg-config"),
                   XDG_DATA_HOME=str(tmp_path / "data"),
                   WRENHOLLOW_EMULATOR_SYSTEM_CONFIG=str(system))
    # Files its group may write are ignored, so the tests' files are written as a 022 umask
    # writes them, whatever the machine's.
    umask = os.umask(0o022)
    yield tmp_path, user, system, env
    os.umask(umask)


def layered_run(tmp_path, user, system, env, option, values, top, args):
    """Runs `args` with `option` given by every layer from `top` down; `values` maps a layer to
    the value it gives."""
    given = LAYERS[LAYERS.index(top):]
    env = dict(env)
    line = []
    if "line" in given:
        line = ["--" + option, values["line"]]
    if "env" in given:
        env[{"state": "WRENHOLLOW_EMULATOR_HOME",
             "index-url": "WRENHOLLOW_EMULATOR_INDEX_URL"}[option]] = values["env"]
    for layer, path in (("user", user), ("system", system)):
        if layer in given:
            path.write_text("# %s defaults\n\n%s = %s\n" % (layer, option, values[layer]))
        elif path.exists():
            path.unlink()
    return run(line + args, env=env, cwd=tmp_path)


@pytest.mark.parametrize("top", LAYERS)
def test_each_layer_overrides_the_next_for_the_state_directory(homes, top):
    tmp_path, user, system, env = homes
    values = {layer: str(tmp_path / ("state-" + layer)) for layer in LAYERS[:-1]}
    r = layered_run(tmp_path, user, system, env, "state", values, top, ["migrate"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    made = sorted(p.name for p in tmp_path.iterdir() if (p / "layout").exists())
    made += ["default"] if (tmp_path / "data" / "wrenhollow-emulator" / "layout").exists() else []
    assert made == ["default" if top == "default" else "state-" + top]


@pytest.mark.parametrize("top", LAYERS[:-1])
def test_each_layer_overrides_the_next_for_the_index(homes, top):
    tmp_path, user, system, env = homes
    values = {}
    for layer in LAYERS[:-1]:
        values[layer] = write_index(tmp_path / ("index-" + layer + ".json"),
                                    [entry("from-" + layer)])
    r = layered_run(tmp_path, user, system, env, "index-url", values, top,
                    ["--state", str(tmp_path / "state"), "list", "--json"])
    assert (r.returncode, r.stderr) == (0, b"")
    assert [row["id"] for row in json.loads(r.stdout)] == ["from-" + top]


def test_mirror_is_repeatable_and_a_higher_layer_replaces_its_rules(homes, site):
    tmp_path, user, system, env = homes
    data = image_bytes(4000, 1)
    os.mkdir(site.root / "copy")
    site.publish("copy/alpha.qcow2", data)
    index = site.write_index([dict(site.entry("alpha", "alpha.qcow2", data),
                                   url=site.url("/origin/alpha.qcow2"))])
    origin, copy = site.url("/origin/"), site.url("/copy/")
    system.write_text("mirror = %s=%s\n" % (origin, site.url("/system/")))
    user.write_text("mirror = http://elsewhere.invalid/=%s\nmirror = %s=%s\n" %
                    (site.url("/unused/"), origin, copy))
    state = tmp_path / "state"
    r = run(["--state", str(state), "--index-url", index, "fetch", "alpha"], env=env, timeout=60)
    succeeded(r, "alpha")
    gets = [p for p in site.paths() if p.endswith("/alpha.qcow2")]
    assert gets == ["/copy/alpha.qcow2"], site.paths()


def test_a_line_without_dashes_spelled_with_crlf_and_comments(homes):
    tmp_path, user, system, env = homes
    index = write_index(tmp_path / "i.json", [entry("crlf")])
    user.write_bytes(b"# comment\r\n\r\n   index-url   =   " + index.encode() + b"  \r\n")
    r = run(["--state", str(tmp_path / "state"), "list", "--json"], env=env)
    assert (r.returncode, r.stderr) == (0, b"")
    assert [row["id"] for row in json.loads(r.stdout)] == ["crlf"]


def test_the_later_of_a_repeated_key_wins(homes):
    tmp_path, user, system, env = homes
    first = write_index(tmp_path / "first.json", [entry("first")])
    later = write_index(tmp_path / "later.json", [entry("later")])
    user.write_text("index-url = %s\nindex-url = %s\n" % (first, later))
    r = run(["--state", str(tmp_path / "state"), "list", "--json"], env=env)
    assert (r.returncode, r.stderr) == (0, b"")
    assert [row["id"] for row in json.loads(r.stdout)] == ["later"]


def test_a_bad_line_is_one_warning_and_the_rest_applies(homes):
    tmp_path, user, system, env = homes
    index = write_index(tmp_path / "i.json", [entry("rest")])
    line_error = run(["--mirror", "no-rule", "list"], env=env)
    assert line_error.returncode == 2
    [same] = messages(line_error.stderr)
    user.write_text("colour = blue\nmirror = no-rule\njust words\n--index-url = x\n"
                    "index-url = %s\n" % index)
    r = run(["--state", str(tmp_path / "state"), "list", "--json"], env=env)
    assert r.returncode == 0, r.stderr
    assert messages(r.stderr) == ["%s:1: unknown key colour" % user,
                                  "%s:2: %s" % (user, same),
                                  "%s:3: expected key = value" % user,
                                  "%s:4: unknown key --index-url" % user]
    assert [row["id"] for row in json.loads(r.stdout)] == ["rest"]


def make_fifo(path):
    os.mkfifo(path)


def make_zero_link(path):
    os.symlink("/dev/zero", path)


def make_huge(path):
    with open(path, "wb") as f:
        f.truncate(16 << 30)


def make_binary(path):
    path.write_bytes(b"index-url = http://127.0.0.1:9/\x00\x01\x02\xff\n")


@pytest.mark.parametrize("make, why", [
    (make_fifo, "a FIFO, not a regular file"),
    (make_zero_link, "a character device, not a regular file"),
    (os.mkdir, "a directory, not a regular file"),
    (make_huge, "larger than 1 MB"),
    (make_binary, "binary data"),
])
def test_a_file_that_is_not_a_small_text_file_is_one_warning(homes, make, why):
    tmp_path, user, system, env = homes
    index = write_index(tmp_path / "i.json", [entry("system")])
    system.write_text("index-url = %s\n" % index)
    make(user)
    r = run(["--state", str(tmp_path / "state"), "list", "--json"], env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert messages(r.stderr) == ["%s: %s, ignored" % (user, why)]
    # The other file still applies.
    assert [row["id"] for row in json.loads(r.stdout)] == ["system"]


def test_a_bad_value_in_the_system_file_names_that_file(homes):
    tmp_path, user, system, env = homes
    system.write_text("\n\nmirror = http://a/=ftp://b/\n")
    r = run(["--state", str(tmp_path / "state"), "migrate"], env=env)
    assert r.returncode == 0
    assert messages(r.stderr) == [
        "%s:3: invalid mirror rule http://a/=ftp://b/: TO is not an http or https URL" % system]


def test_help_reads_no_configuration(homes):
    tmp_path, user, system, env = homes
    user.write_text("colour = blue\n")
    for args in (["--help"], ["list", "--help"], ["--version"]):
        r = run(args, env=env)
        assert (r.returncode, r.stderr) == (0, b""), args


def test_without_xdg_config_home_the_file_is_under_home(homes):
    tmp_path, user, system, env = homes
    env = dict(env)
    del env["XDG_CONFIG_HOME"]
    index = write_index(tmp_path / "i.json", [entry("home")])
    path = tmp_path / "home" / ".config" / "wrenhollow-emulator" / "config"
    path.parent.mkdir(parents=True)
    path.write_text("index-url = %s\n" % index)
    user.write_text("index-url = http://127.0.0.1:9/not-read.json\n")
    r = run(["--state", str(tmp_path / "state"), "list", "--json"], env=env)
    assert (r.returncode, r.stderr) == (0, b"")
    assert [row["id"] for row in json.loads(r.stdout)] == ["home"]


@pytest.mark.parametrize("option, bad", [("mirror", "no-rule"), ("trust-key", "not-a-key"),
                                         ("retry", "-1"), ("limit-rate", "5Q")])
def test_a_refused_value_has_the_command_lines_message_with_file_and_line(homes, option, bad):
    tmp_path, user, system, env = homes
    line_error = run(["--" + option, bad, "list"], env=env)
    assert line_error.returncode == 2
    [same] = messages(line_error.stderr)
    user.write_text("# first\n%s = %s\n" % (option, bad))
    r = run(["--state", str(tmp_path / "state"), "migrate"], env=env)
    assert (r.returncode, messages(r.stderr)) == (0, ["%s:2: %s" % (user, same)])


def test_a_switch_takes_yes_or_no(homes, site):
    tmp_path, user, system, env = homes
    data = image_bytes(3000, 2)
    site.publish("alpha.qcow2", data)
    index = site.write_index([site.entry("alpha", "alpha.qcow2", data)])
    system.write_text("quiet = maybe\n")
    user.write_text("quiet = yes\n")
    r = run(["--state", str(tmp_path / "state"), "--index-url", index, "fetch", "alpha"], env=env,
            timeout=60)
    succeeded(r, "alpha")
    # The bad line is a warning still; the download's notices and progress are left out.
    assert messages(r.stderr) == [
        '%s:1: invalid --quiet value "maybe": expected true or false' % system]


def write_owned(path, text, mode, uid):
    path.write_text(text)
    os.chmod(path, mode)
    if uid != os.geteuid():
        os.chown(path, uid, -1)


# (file, mode, owner, why it is ignored or None). 65534 stands for any other user; run as
# root, the user's file may belong to root only.
@pytest.mark.parametrize("which, mode, owner, why", [
    ("system", 0o644, 0, None),
    ("system", 0o664, 0, "writable by its group"),
    ("system", 0o646, 0, "writable by every user"),
    ("system", 0o666, 0, "writable by every user"),
    ("system", 0o644, 65534, "owned by uid 65534, not by root"),
    ("system", 0o600, 65534, "owned by uid 65534, not by root"),
    ("user", 0o600, 0, None),
    ("user", 0o640, 0, None),
    ("user", 0o620, 0, "writable by its group"),
    ("user", 0o602, 0, "writable by every user"),
    ("user", 0o600, 65534, "owned by uid 65534, not by this user (uid 0) or root"),
])
def test_a_file_another_user_could_have_written_is_ignored(homes, which, mode, owner, why):
    if os.geteuid() != 0:
        pytest.skip("needs root to give a file to another user")
    tmp_path, user, system, env = homes
    if which == "system":
        write_owned(system, "state = %s\n" % (tmp_path / "state-system"), mode, owner)
    else:
        write_owned(system, "state = %s\n" % (tmp_path / "state-lower"), 0o644, 0)
        write_owned(user, "state = %s\n" % (tmp_path / "state-user"), mode, owner)
    r = run(["migrate"], env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    path = system if which == "system" else user
    assert messages(r.stderr) == ([] if why is None else ["%s: %s, ignored" % (path, why)])
    made = sorted(p.name for p in tmp_path.iterdir() if (p / "layout").exists())
    made += ["default"] if (tmp_path / "data" / "wrenhollow-emulator" / "layout").exists() else []
    # Ignored, the file sets nothing: the default or the system file's directory is used.
    assert made == (["state-" + which] if why is None else
                    ["default"] if which == "system" else ["state-lower"])


def test_as_another_user_a_file_of_root_or_its_own_applies_and_others_do_not(homes):
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        pytest.skip("needs root and setpriv to act as another user")
    # Outside pytest's private temporary directory, so that an unprivileged user can reach it.
    top = pathlib.Path(tempfile.mkdtemp(prefix="wrenhollow-config-"))
    try:
        os.chmod(top, 0o755)
        config = top / "xdg" / "wrenhollow-emulator" / "config"
        config.parent.mkdir(parents=True)
        for path in (top / "xdg", config.parent):
            os.chmod(path, 0o755)
        env = base_env(HOME=str(top), XDG_CONFIG_HOME=str(top / "xdg"),
                       XDG_DATA_HOME=str(top / "data"),
                       WRENHOLLOW_EMULATOR_SYSTEM_CONFIG=str(top / "none"))
        for path in (top / "data", top / "state"):
            path.mkdir()
            os.chown(path, 65534, 65534)
        default = top / "data" / "wrenhollow-emulator" / "layout"
        for owner, applies in ((65534, True), (0, True), (1, False)):
            write_owned(config, "state = %s\n" % (top / "state"), 0o644, owner)
            r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                LAUNCHER, "migrate"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=20)
            assert r.returncode == 0, r.stderr
            said = messages(r.stderr)
            if applies:
                assert said == [], r.stderr
                assert (top / "state" / "layout").exists() and not default.exists()
            else:
                assert said == ["%s: owned by uid 1, not by this user (uid 65534) or root, "
                                "ignored" % config], r.stderr
                assert default.exists()
    finally:
        shutil.rmtree(top)
