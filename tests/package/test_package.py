"""The Debian package that scripts/package builds: its contents, and the unpacked program, manual
page and completion at work. WRENHOLLOW_PACKAGE names the .deb."""
import gzip
import hashlib
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from test_completion import bash_complete, make_state, shell_env, INSTALLED  # noqa: E402

NAME = "wrenhollow-emulator-launcher"
PUBLISHER = "wrenhollow-emulator-publish"
MULTIARCH = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], stdout=subprocess.PIPE,
                           text=True, check=True).stdout.strip()
GUI_MODULE = "usr/lib/%s/%s/libwrenhollow-gui.so" % (MULTIARCH, NAME)
FILES = {
    "usr/bin/" + NAME,
    GUI_MODULE,
    "usr/share/man/man1/%s.1.gz" % NAME,
    "usr/share/bash-completion/completions/" + NAME,
    "usr/share/zsh/vendor-completions/_" + NAME,
    "usr/share/fish/vendor_completions.d/%s.fish" % NAME,
    "usr/bin/" + PUBLISHER,
    "usr/share/man/man1/%s.1.gz" % PUBLISHER,
    "usr/share/bash-completion/completions/" + PUBLISHER,
    "usr/share/zsh/vendor-completions/_" + PUBLISHER,
    "usr/share/fish/vendor_completions.d/%s.fish" % PUBLISHER,
    "usr/share/doc/%s/copyright" % NAME,
    "usr/share/doc/%s/changelog.gz" % NAME,
}
GLOBAL_OPTIONS = ["--state", "--index-url", "--default-id", "--fallback-url", "--app-version",
                  "--ca-bundle", "--mirror", "--trust-key", "--retry", "--retry-max-time",
                  "--limit-rate", "--netrc-file", "--quiet", "--verbose", "--help", "--version"]
COMMAND_OPTIONS = ["--ssh-port", "--auto", "--url", "--sha256", "--update", "--json", "--offline",
                   "--dry-run", "--all-partials", "--unpublished", "--unused-for",
                   "--with-saved-state"]
COMMANDS = ["gui", "fetch", "list", "verify", "repair", "prune", "remove", "reset", "migrate",
            "help"]
ENVIRONMENT = ["WRENHOLLOW_EMULATOR_HOME", "XDG_DATA_HOME", "WRENHOLLOW_EMULATOR_INDEX_URL",
               "WRENHOLLOW_EMULATOR_MIRRORS", "WRENHOLLOW_EMULATOR_TRUST_KEYS",
               "WRENHOLLOW_EMULATOR_LAUNCHER_SCALE", "SSL_CERT_FILE",
               "CURL_CA_BUNDLE", "COLUMNS", "XDG_CONFIG_HOME", "WRENHOLLOW_EMULATOR_SYSTEM_CONFIG"]
EXIT_CODES = ["0", "1", "2", "3", "4", "5", "6", "10", "20", "130", "143"]


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION (\S+)", f.read()).group(1)


def run(argv, **kwargs):
    return subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=120, **kwargs)


@pytest.fixture(scope="module")
def deb():
    path = os.environ.get("WRENHOLLOW_PACKAGE", "")
    if not path:
        pytest.skip("WRENHOLLOW_PACKAGE does not name a package built by scripts/package")
    return path


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    r = run(["dpkg-deb", "-x", deb, str(root)])
    assert r.returncode == 0, r.stderr
    return root


def test_control_fields(deb):
    fields = {}
    for name in ("Package", "Version", "Section", "Maintainer", "Depends", "Description"):
        r = run(["dpkg-deb", "-f", deb, name])
        assert r.returncode == 0, r.stderr
        fields[name] = r.stdout.strip()
    assert (fields["Package"], fields["Version"], fields["Section"]) == (
        NAME, project_version(), "utils")
    assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields["Maintainer"])
    # Computed from the binary's libraries, so the run-time libraries must be there.
    for library in ("libc6", "libcurl4", "libsdl2-2.0-0", "libstdc++6"):
        assert re.search(r"(^|, )%s( |,|$)" % re.escape(library), fields["Depends"]), fields
    assert "\n " in fields["Description"]


def control_field(deb, name):
    r = run(["dpkg-deb", "-f", deb, name])
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_built_using_names_the_installed_imgui_source(deb):
    r = run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}", "libimgui-dev"])
    assert r.returncode == 0, r.stderr
    source, version = r.stdout.split()
    assert control_field(deb, "Built-Using") == "%s (= %s)" % (source, version)
    r = run(["dpkg-deb", "-I", deb])
    assert re.search(r"^ Built-Using: ", r.stdout, re.M), r.stdout


def deb822_paragraphs(text):
    """The paragraphs of a Debian control-style file as dicts; continuation lines joined by
    newlines. Fails on a line that is neither a field nor a continuation."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, last = {}, None
        for line in block.split("\n"):
            if line[:1] in (" ", "\t"):
                assert last, "continuation without a field: %r" % line
                fields[last] += "\n" + line[1:]
            else:
                name, sep, value = line.partition(":")
                assert sep and re.fullmatch(r"[A-Za-z][A-Za-z0-9-]*", name), line
                assert name not in fields, "field given twice: " + name
                fields[name], last = value.strip(), name
        paragraphs.append(fields)
    return paragraphs


def test_copyright_is_machine_readable_with_the_imgui_notice(deb, unpacked):
    path = unpacked / "usr" / "share" / "doc" / NAME / "copyright"
    header, *rest = deb822_paragraphs(path.read_text())
    assert header["Format"] == \
        "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
    assert header["Upstream-Name"] == NAME
    files = [p for p in rest if "Files" in p]
    licences = {p["License"].split("\n")[0]: p["License"] for p in rest if "Files" not in p}
    # The project's own code: the maintainer named by the build holds it, under the root LICENSE.
    own = files[0]
    assert (own["Files"], own["License"]) == ("*", "Expat")
    assert own["Copyright"] == "2026 " + control_field(deb, "Maintainer")
    imgui = [p for p in files if "Omar Cornut" in p.get("Copyright", "")]
    assert len(imgui) == 1, files
    assert imgui[0]["Copyright"] == "2014-2022 Omar Cornut"
    assert imgui[0]["License"] == "Expat"
    assert {"libimgui.a", "imgui_impl_sdlrenderer.cpp"} <= set(imgui[0]["Files"].split())
    # Every licence named has its text, and it is the MIT text of the root LICENSE.
    assert {p["License"].split("\n")[0] for p in files} <= set(licences)
    with open(os.path.join(ROOT, "LICENSE")) as f:
        mit = f.read()
    def words(text):
        return re.sub(r"[\s.]+", " ", text).strip()

    body = licences["Expat"].split("\n", 1)[1]
    assert words(body) in words(mit)
    assert words(body).startswith("Permission is hereby granted")


def test_lintian_finds_no_error_or_warning(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    r = run(["lintian", "--pedantic", "--display-info", deb])
    tags = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert tags == [] and r.returncode == 0, r.stdout + r.stderr


def test_file_list_holds_exactly_what_is_installed(deb):
    r = run(["dpkg-deb", "-c", deb])
    assert r.returncode == 0, r.stderr
    files, modes = set(), {}
    for line in r.stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        path = path[2:] if path.startswith("./") else path
        if not mode.startswith("d"):
            files.add(path)
            modes[path] = mode
    assert files == FILES
    assert modes["usr/bin/" + NAME] == "-rwxr-xr-x"
    assert modes["usr/bin/" + PUBLISHER] == "-rwxr-xr-x"
    assert {m for p, m in modes.items() if not p.startswith("usr/bin/")} == {"-rw-r--r--"}


def test_unpacked_program_runs(unpacked, tmp_path):
    program = str(unpacked / "usr" / "bin" / NAME)
    env = shell_env(tmp_path)
    r = run([program, "--version"], env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, project_version() + "\n", "")

    state = tmp_path / "state"
    r = run([program, "--state", str(state), "list", "--offline"], env=env)
    assert (r.returncode, r.stdout) == (0, "")
    assert r.stderr == "wrenhollow-emulator: offline and no images downloaded\n"

    # An install is complete with its checksum file, which lands last.
    (state / "images" / "alpha").mkdir(parents=True)
    (state / "images" / "alpha" / "base.qcow2").write_bytes(b"qcow")
    (state / "images" / "alpha" / "base.qcow2.sha256").write_text(
        hashlib.sha256(b"qcow").hexdigest() + "  base.qcow2\n")
    r = run([program, "--state", str(state), "list", "--offline"], env=env)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    assert [line.split()[:2] for line in r.stdout.splitlines()] == [["ID", "STATUS"],
                                                                    ["alpha", "Downloaded"]]


def test_unpacked_window_loads_its_module_and_only_it_links_sdl(unpacked, tmp_path):
    program = str(unpacked / "usr" / "bin" / NAME)
    linked = run(["ldd", program]).stdout
    assert "libcurl" in linked and "libSDL2" not in linked, linked
    assert "libSDL2" in run(["ldd", str(unpacked / GUI_MODULE)]).stdout
    # Without a display the window reports that, which it can only do once its module loaded.
    env = {k: v for k, v in shell_env(tmp_path).items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    r = run([program, "--state", str(tmp_path / "state"), "--index-url", "file:///nonexistent",
             "gui"], env=env)
    assert r.returncode == 20, r.stderr
    assert r.stderr.startswith("wrenhollow-emulator: cannot open a window: "), r.stderr


def test_unpacked_publisher_runs_and_its_manual_renders(unpacked, tmp_path):
    program = str(unpacked / "usr" / "bin" / PUBLISHER)
    r = run([program, "--version"], env=shell_env(tmp_path))
    assert (r.returncode, r.stdout, r.stderr) == (0, project_version() + "\n", "")
    page = unpacked / "usr" / "share" / "man" / "man1" / (PUBLISHER + ".1.gz")
    r = run(["groff", "-man", "-ww", "-z"], input=gzip.decompress(page.read_bytes()).decode())
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    for option in ("--base-url", "--key", "--expires", "--zsync", "--no-zsync", "--dry-run"):
        assert option.replace("-", "\\-") in gzip.decompress(page.read_bytes()).decode(), option


def test_manual_renders_without_warnings_and_covers_the_command_line(unpacked, tmp_path):
    page = unpacked / "usr" / "share" / "man" / "man1" / (NAME + ".1.gz")
    with gzip.open(page, "rt") as f:
        source = f.read()
    r = run(["groff", "-man", "-ww", "-z"], input=source)
    assert (r.returncode, r.stderr) == (0, "")

    env = shell_env(tmp_path, MANWIDTH="80", MAN_KEEP_FORMATTING="", PAGER="cat")
    r = run(["man", "-l", str(page)], env=env)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    text = r.stdout
    for section in ("NAME", "SYNOPSIS", "OPTIONS", "COMMANDS", "OUTPUT", "EXIT STATUS",
                    "ENVIRONMENT", "FILES", "EXAMPLES"):
        assert re.search(r"^%s$" % section, text, re.M), section
    commands = text[text.index("\nCOMMANDS\n"):text.index("\nOUTPUT\n")]
    for command in COMMANDS:
        assert re.search(r"^ {7}%s\b" % command, commands, re.M), command
    for word in GLOBAL_OPTIONS + COMMAND_OPTIONS + ENVIRONMENT:
        assert word in text, word
    exits = text[text.index("\nEXIT STATUS\n"):text.index("\nENVIRONMENT\n")]
    assert re.findall(r"^ {7}(\d+) ", exits, re.M) == EXIT_CODES
    assert project_version() in text.splitlines()[-1]


def test_unpacked_bash_completion(unpacked, tmp_path):
    script = unpacked / "usr" / "share" / "bash-completion" / "completions" / NAME
    state = make_state(tmp_path / "state")
    (tmp_path / "home").mkdir()
    env = shell_env(tmp_path)
    assert bash_complete(["fe"], tmp_path, env, script) == ["fetch"]
    assert bash_complete(["--state", str(state), "remove", ""], tmp_path, env, script) == INSTALLED
