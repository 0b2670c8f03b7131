"""The documents stay true to the program: names and paths ARCHITECTURE.md points at exist, every
variable the code reads and every configuration key is documented in README.md and the manual,
every fuzz harness is run, and README's examples that need no network run as written."""
import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import LAUNCHER, base_env, run

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
MANUAL = os.path.join(ROOT, "docs", "wrenhollow-emulator-launcher.1.in")


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def files_under(folder, suffixes):
    for dirpath, _, names in os.walk(os.path.join(ROOT, folder)):
        for name in names:
            if name.endswith(suffixes):
                yield os.path.join(dirpath, name)


def source_text():
    """Everything a name in ARCHITECTURE.md may be found in: src/ and the build files."""
    texts = [open(p, encoding="utf-8").read()
             for p in files_under("src", (".cc", ".h", ".in", "CMakeLists.txt"))]
    for build_file in ("CMakeLists.txt", "fuzz/CMakeLists.txt", "tests/CMakeLists.txt"):
        texts.append(read(build_file))
    return "\n".join(texts)


def manual_text(section, manual=MANUAL):
    """The roff text of one .SH section of the manual, with "\\-" read as "-"."""
    text = open(manual, encoding="utf-8").read().replace("\\-", "-")
    match = re.search(r"^\.SH %s\n(.*?)^\.SH " % re.escape(section), text, re.S | re.M)
    assert match, section
    return match.group(1)


def markdown_section(text, heading):
    match = re.search(r"^#+ %s\n(.*?)(?=^#+ )" % re.escape(heading), text, re.S | re.M)
    assert match, heading
    return match.group(1)


def unresolved_architecture_names():
    text = read("ARCHITECTURE.md")
    code = source_text()
    repo_files = {}
    for folder in ("src", "tests", "fuzz", "scripts", "bench"):
        for path in files_under(folder, ""):
            repo_files.setdefault(os.path.basename(path), path)
    missing = []
    scripts_line = False
    for line in text.splitlines():
        # The bullet on scripts/ names the scripts, over its continuation lines too.
        if not line.startswith("  "):
            scripts_line = line.startswith("- `scripts/`")
        for name in re.findall(r"`([^`\n]+)`", line):
            if " " in name or "<" in name or name.startswith(("/", "../", ".")):
                continue  # a phrase, a placeholder or a system path, not a name of ours
            name = name.removesuffix("()")
            if scripts_line and "/" not in name:
                ok = os.path.isfile(os.path.join(ROOT, "scripts", name))
            elif name.startswith("e2e."):
                ok = os.path.isfile(os.path.join(ROOT, "tests", "e2e", name[4:] + ".py"))
            elif name.startswith("-"):
                flag = re.sub(r"^-D|=.*$", "", name)
                ok = flag in code
            elif "://" not in name and re.search(r"\.(cc|h|py|txt)$|/$", name):
                ok = any(os.path.exists(os.path.join(ROOT, base, name))
                         for base in ("", "src")) or ("/" not in name and name in repo_files)
            else:
                ok = all(re.search(r"(?<![\w-])%s(?![\w-])" % re.escape(part), code)
                         for part in name.split("::"))
            if not ok:
                missing.append(name)
    return missing


def test_every_path_and_name_in_architecture_exists():
    assert unresolved_architecture_names() == []


def variables_the_code_reads(publisher=False):
    """The variables the launcher reads, or with `publisher` those the publisher reads."""
    names = set()
    for path in files_under("src", (".cc", ".h")):
        if (os.path.relpath(path, ROOT).split(os.sep)[1] == "publish") != publisher:
            continue
        code = open(path, encoding="utf-8").read()
        names.update(re.findall(r"\b(?:getenv|env_value)\(\"([A-Za-z_][A-Za-z0-9_]*)\"\)", code))
    return names


def test_every_variable_the_code_reads_is_in_both_environment_lists():
    names = variables_the_code_reads()
    assert {"WRENHOLLOW_EMULATOR_HOME", "WRENHOLLOW_LAUNCHER_SMOKE", "HOME"} <= names, names
    manual = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", manual_text("ENVIRONMENT")))
    readme = set(re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`",
                            markdown_section(read("README.md"), "Environment variables")))
    assert sorted(names - manual) == [], "missing from the manual's ENVIRONMENT"
    assert sorted(names - readme) == [], "missing from README's environment variables"


def test_every_variable_the_publisher_reads_is_in_its_manual_and_readme():
    names = variables_the_code_reads(publisher=True)
    assert "WRENHOLLOW_PUBLISH_PASSWORD_FILE" in names, names
    manual = set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", manual_text(
        "ENVIRONMENT", os.path.join(ROOT, "docs", "wrenhollow-emulator-publish.1.in"))))
    readme = set(re.findall(r"`([A-Za-z_][A-Za-z0-9_]*)`",
                            markdown_section(read("README.md"), "Publishing images")))
    assert sorted(names - manual) == [], "missing from the publisher's manual's ENVIRONMENT"
    assert sorted(names - readme) == [], "missing from README's Publishing images"


def global_options():
    """The long names of the global options, as the program's usage text lists them."""
    usage = run(["--help"]).stdout.decode()
    options = usage.split("\nOptions:\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^  --([a-z][a-z-]*)", options, re.M)


def documented_keys():
    readme = read("README.md")
    par = re.search(r"the key being the long name of a global option without its dashes\n"
                    r"\((.*?)\)", readme, re.S).group(1)
    manual = manual_text("FILES")
    block = re.search(r"without its dashes\n(.*?)\n\.BR? yes", manual, re.S).group(1)
    manual_keys = re.findall(r"(?<![\w.-])([a-z][a-z-]+)(?=\"?[ ,\n]|$)",
                             re.sub(r"^\.\w+ ?", "", block, flags=re.M).replace('"', " "))
    manual_keys = [k for k in manual_keys if k not in ("and", "the", "switches", "with")]
    readme_keys = [k for k in re.findall(r"`([a-z][a-z-]*)`", par) if k not in ("yes", "no")]
    return readme_keys, manual_keys


def test_every_configuration_key_is_in_both_lists_and_taken(tmp_path, launcher):
    options = global_options()
    assert "state" in options and "quiet" in options, options
    readme_keys, manual_keys = documented_keys()
    assert sorted(readme_keys) == sorted(options), "README's configuration keys"
    assert sorted(manual_keys) == sorted(options), "the manual's configuration keys"

    # Each key is one the configuration file takes: at worst its value is refused, never the key.
    config = tmp_path / "config" / "wrenhollow-emulator" / "config"
    config.parent.mkdir(parents=True)
    config.write_text("".join("%s = no\n" % key for key in options))
    r = run(["--state", str(tmp_path / "state"), "list", "--offline"], cwd=tmp_path,
            env=base_env(XDG_CONFIG_HOME=str(tmp_path / "config"), HOME=str(tmp_path)))
    assert b"unknown key" not in r.stderr, r.stderr


def test_scripts_fuzz_runs_every_harness_in_fuzz():
    harnesses = sorted(os.path.basename(p)[:-len("_fuzz.cc")]
                       for p in files_under("fuzz", ("_fuzz.cc",)))
    assert len(harnesses) >= 10, harnesses
    listed = subprocess.run(["bash", os.path.join(ROOT, "scripts", "fuzz"), "--list"],
                            stdout=subprocess.PIPE, check=True, timeout=60).stdout.decode().split()
    assert sorted(listed) == harnesses
    targets = re.search(r"set\(WRENHOLLOW_FUZZ_TARGETS ([^)]*)\)", read("fuzz", "CMakeLists.txt"))
    assert sorted(targets.group(1).split()) == harnesses, "fuzz/CMakeLists.txt builds them all"
    for name in harnesses:
        assert os.listdir(os.path.join(ROOT, "fuzz", "corpus", name)), name


def test_unit_tests_mirror_the_source_tree():
    tests_cmake = read("tests", "CMakeLists.txt")
    for folder in sorted(os.listdir(os.path.join(ROOT, "src"))):
        if not os.path.isdir(os.path.join(ROOT, "src", folder)):
            continue
        tests = [p for p in files_under(os.path.join("tests", folder), ("_test.cc",))]
        assert tests, "no unit test of src/%s in tests/%s/" % (folder, folder)
        assert "add_subdirectory(%s)" % folder in tests_cmake, folder


def runnable_blocks(text):
    """The shell blocks README marks as runnable, in order."""
    return re.findall(r"^<!-- runnable[^\n]*-->\n```sh\n(.*?)^```", text, re.S | re.M)


def test_readme_examples_run_as_written(tmp_path, launcher):
    if shutil.which("minisign") is None:
        pytest.skip("minisign is not installed (scripts/setup installs it)")
    readme = read("README.md")
    blocks = runnable_blocks(readme)
    assert len(blocks) >= 2, "the marked blocks of README.md"
    script = "set -e\n" + "\n".join(blocks)
    env = base_env(HOME=str(tmp_path),
                   PATH=os.path.dirname(os.path.abspath(LAUNCHER)) + ":" + os.environ["PATH"])
    work = tmp_path / "work"
    work.mkdir()
    r = subprocess.run(["bash", "-c", script], cwd=work, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=300)
    output = r.stdout.decode() + r.stderr.decode()
    assert r.returncode == 0, output
    # What a comment says a command prints, it prints.
    for promised in re.findall(r"# prints (.*)$", "\n".join(blocks), re.M):
        assert promised.strip() in output, (promised, output)

    # The image's record holds exactly the keys both documents list.
    metas = list((work / "state" / "images").glob("*/meta.json"))
    assert metas, output
    keys = sorted(json.loads(metas[0].read_text()))
    tree_line = re.search(r"^\s+meta\.json\s+(.*)$", readme, re.M).group(1)
    assert sorted(re.split(r",\s*", tree_line.strip())) == keys
    manual = manual_text("FILES")
    listed = re.search(r"/meta\.json\n.*?keys\n\.BR (.*?)\n", manual, re.S).group(1)
    assert sorted(re.findall(r"[a-z_]+", listed.replace(" and ", " "))) == keys, listed
