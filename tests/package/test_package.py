"""The Debian packages that scripts/package builds: their contents, and the unpacked program,
window, manual page and completion at work. WRENHOLLOW_PACKAGE names the launcher's .deb,
WRENHOLLOW_GUI_PACKAGE the window's."""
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
GUI_NAME = NAME + "-gui"
GUI_MODULE = "usr/lib/%s/%s/libwrenhollow-gui.so" % (MULTIARCH, NAME)
FILES = {
    "usr/bin/" + NAME,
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
GUI_FILES = {
    GUI_MODULE,
    "usr/share/doc/%s/copyright" % GUI_NAME,
    "usr/share/doc/%s/changelog.gz" % GUI_NAME,
}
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
def gui_deb():
    path = os.environ.get("WRENHOLLOW_GUI_PACKAGE", "")
    if not path:
        pytest.skip("WRENHOLLOW_GUI_PACKAGE does not name a package built by scripts/package")
    return path


def unpack(debs, root):
    for deb in debs:
        r = run(["dpkg-deb", "-x", deb, str(root)])
        assert r.returncode == 0, r.stderr
    return root


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    """The launcher's package alone."""
    return unpack([deb], tmp_path_factory.mktemp("unpacked"))


@pytest.fixture(scope="module")
def unpacked_both(deb, gui_deb, tmp_path_factory):
    return unpack([deb, gui_deb], tmp_path_factory.mktemp("unpacked-both"))


def usage_sections(program):
    """The commands and the global options (with --help and --version) that `program`'s usage
    text lists, and the options of each command that its "help COMMAND" lists: the lists the
    manual is checked against, so that an option the program gains cannot be left out."""
    r = run([program, "--help"])
    assert r.returncode == 0, r.stderr
    options = r.stdout.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    global_options = re.findall(r"^  (--[a-z-]+)\b", options, re.M) + ["--help", "--version"]
    section = r.stdout.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
    commands = []
    for name in re.findall(r"^  ([a-z][a-z-]*)\b", section, re.M):
        if name not in commands:
            commands.append(name)
    command_options = []
    for command in commands:
        r = run([program, "help", command])
        assert r.returncode == 0, r.stderr
        for option in re.findall(r"(--[a-z][a-z0-9-]*)", r.stdout):
            if option not in command_options + global_options:
                command_options.append(option)
    return commands, global_options, command_options


def depends(deb, field="Depends"):
    return [d.strip().split(" ")[0] for d in control_field(deb, field).split(",") if d.strip()]


def test_control_fields(deb, gui_deb):
    for path, name in ((deb, NAME), (gui_deb, GUI_NAME)):
        fields = {}
        for field in ("Package", "Version", "Section", "Maintainer", "Description"):
            fields[field] = control_field(path, field)
        assert (fields["Package"], fields["Version"], fields["Section"]) == (
            name, project_version(), "utils")
        assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", fields["Maintainer"])
        assert "\n " in fields["Description"]
    # Computed from each binary's libraries: the display stack only for the window's package.
    launcher = depends(deb)
    for library in ("libc6", "libcurl4", "libstdc++6"):
        assert library in launcher, launcher
    assert not {"libsdl2-2.0-0", "libstb0"} & set(launcher), launcher
    assert control_field(deb, "Recommends") == "%s (= %s)" % (GUI_NAME, project_version())
    window = depends(gui_deb)
    assert {"libsdl2-2.0-0", NAME} <= set(window), window
    assert re.search(r"(^|, )%s \(= %s\)" % (re.escape(NAME), re.escape(project_version())),
                     control_field(gui_deb, "Depends"))


def control_field(deb, name):
    r = run(["dpkg-deb", "-f", deb, name])
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def test_built_using_names_the_installed_imgui_source(deb, gui_deb):
    r = run(["dpkg-query", "-W", "-f=${source:Package} ${source:Version}", "libimgui-dev"])
    assert r.returncode == 0, r.stderr
    source, version = r.stdout.split()
    # Dear ImGui is linked into the window's module only.
    assert control_field(gui_deb, "Built-Using") == "%s (= %s)" % (source, version)
    r = run(["dpkg-deb", "-I", gui_deb])
    assert re.search(r"^ Built-Using: ", r.stdout, re.M), r.stdout
    assert not re.search(r"^ Built-Using: ", run(["dpkg-deb", "-I", deb]).stdout, re.M)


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


@pytest.mark.parametrize("package", [NAME, GUI_NAME])
def test_copyright_is_machine_readable_with_the_imgui_notice(deb, unpacked_both, package):
    path = unpacked_both / "usr" / "share" / "doc" / package / "copyright"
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


def test_lintian_finds_no_error_or_warning(deb, gui_deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    r = run(["lintian", "--pedantic", "--display-info", deb, gui_deb])
    tags = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert tags == [] and r.returncode == 0, r.stdout + r.stderr


def test_file_list_holds_exactly_what_is_installed(deb, gui_deb):
    for path, expected in ((deb, FILES), (gui_deb, GUI_FILES)):
        r = run(["dpkg-deb", "-c", path])
        assert r.returncode == 0, r.stderr
        files, modes = set(), {}
        for line in r.stdout.splitlines():
            mode, owner, _size, _date, _time, name = line.split(None, 5)
            assert owner == "root/root", line
            name = name[2:] if name.startswith("./") else name
            if not mode.startswith("d"):
                files.add(name)
                modes[name] = mode
        assert files == expected
        executables = {"usr/bin/" + NAME, "usr/bin/" + PUBLISHER} & files
        assert {modes[p] for p in executables} <= {"-rwxr-xr-x"}
        assert {m for p, m in modes.items() if p not in executables} == {"-rw-r--r--"}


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


def no_display_env(tmp_path):
    env = {k: v for k, v in shell_env(tmp_path).items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    return env


def test_unpacked_window_loads_its_module_and_only_it_links_sdl(unpacked_both, tmp_path):
    program = str(unpacked_both / "usr" / "bin" / NAME)
    linked = run(["ldd", program]).stdout
    assert "libcurl" in linked and "libSDL2" not in linked, linked
    assert "libSDL2" in run(["ldd", str(unpacked_both / GUI_MODULE)]).stdout
    # Without a display the window reports that, which it can only do once its module loaded.
    r = run([program, "--state", str(tmp_path / "state"), "--index-url", "file:///nonexistent",
             "gui"], env=no_display_env(tmp_path))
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


def test_without_the_window_package_gui_names_it(unpacked, tmp_path):
    program = str(unpacked / "usr" / "bin" / NAME)
    r = run([program, "--state", str(tmp_path / "state"), "--index-url", "file:///nonexistent",
             "gui"], env=no_display_env(tmp_path))
    assert (r.returncode, r.stdout) == (20, "")
    assert r.stderr == ("wrenhollow-emulator: gui: the window is not installed; install the "
                        "package %s\n" % GUI_NAME)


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
    command_names, global_options, command_options = usage_sections(
        str(unpacked / "usr" / "bin" / NAME))
    assert {"fetch", "gui", "info"} <= set(command_names) and "--connections" in global_options
    commands = text[text.index("\nCOMMANDS\n"):text.index("\nOUTPUT\n")]
    for command in command_names:
        assert re.search(r"^ {7}%s\b" % command, commands, re.M), command
    for word in global_options + command_options + ENVIRONMENT:
        assert word in text, word
    # The window's real place, and the tool that makes the images it lists.
    assert "/usr/lib/%s/%s/\n" % (MULTIARCH, NAME) in text and "libwrenhollow-gui.so" in text
    assert "multiarch" not in text
    see_also = text[text.index("\nSEE ALSO\n"):]
    assert "qemu-img(1)" in see_also, see_also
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
    # Every command and global option of the packaged program's usage text is offered.
    commands, global_options, _ = usage_sections(str(unpacked / "usr" / "bin" / NAME))
    offered = bash_complete(["--"], tmp_path, env, script)
    assert [o for o in global_options if o not in offered] == []
    assert bash_complete([""], tmp_path, env, script) == sorted(commands)
