"""The list command: rows and statuses, the table and JSON formats, offline mode, bad input."""
import json
import os
import re

import pytest

from conftest import run
from cli_state_helpers import digest, entry, install, write_index

KEYS = ["channel", "downloaded", "fetched_bytes", "has_state", "id", "installed_version", "label",
        "last_used", "partial_size", "path", "signed", "size", "status", "url", "version"]
ROW = re.compile(rb"(\S+) +(Not downloaded|Downloaded|Update available|No longer published) +"
                 rb"(\S+) +(-|\d+ B|\d+ KB|\d+ MB|\d+\.\d GB)\n")
# Nothing on the loopback discard port answers, so a refresh from it fails at once.
UNREACHABLE = "http://127.0.0.1:9/index.json"


def list_cmd(state, index_url, *args, options=(), env=None):
    return run(["--index-url", index_url, *options, "list", *args], state=state, env=env)


def list_json(state, index_url, *args, options=()):
    r = list_cmd(state, index_url, "--json", *args, options=options)
    assert r.returncode == 0, r.stderr
    rows = json.loads(r.stdout)
    for row in rows:
        assert list(row) == KEYS
    return rows, r.stderr


NEW_KEYS = ("fetched_bytes", "installed_version", "last_used", "partial_size", "path", "signed")


def first_keys(rows):
    """The rows with only the keys every version of the output has."""
    return [{k: v for k, v in r.items() if k not in NEW_KEYS} for r in rows]


def without_new_key_lines(text):
    return b"".join(line for line in text.splitlines(keepends=True)
                    if not any(line.startswith(b'    "%s": ' % k.encode()) for k in NEW_KEYS))


def summary(rows):
    return [(r["id"], r["status"], r["downloaded"], r["has_state"]) for r in rows]


@pytest.fixture
def catalog(tmp_path, state):
    """An index publishing a to e, with a and b installed, and two installed local-only images."""
    install(state, "a", b"A", saved=["disk.qcow2"])
    install(state, "b", b"old B", saved=["uboot-env.img"])
    install(state, "d", b"D")
    install(state, "e", b"E", checksum=b"")
    install(state, "zeta", b"Z", meta={"label": "Zeta", "version": "9"})
    install(state, "Alpha", b"AL")
    (state / "images" / "c").mkdir()
    (state / "images" / "c" / "base.qcow2.part").write_bytes(b"x" * 1000)
    images = [entry("a", b"A"), entry("b", b"new B"), entry("c", b"C"),
              entry("d", b"other D", sha256=""), entry("e", b"E")]
    return write_index(tmp_path / "index.json", images)


def test_statuses_online_then_offline(state, catalog):
    rows, err = list_json(state, catalog)
    assert err == b""
    assert summary(rows) == [
        ("a", "Downloaded", True, True),
        ("b", "Update available", True, True),
        ("c", "Not downloaded", False, False),
        ("d", "Downloaded", True, False),  # published without a digest: never an update
        ("e", "Not downloaded", False, False),  # empty checksum file: never committed
        ("Alpha", "No longer published", True, False),
        ("zeta", "No longer published", True, False),
    ]
    # The refresh cached the index; offline nothing is compared and unpublished rows go away.
    rows, err = list_json(state, UNREACHABLE, "--offline")
    assert err == b""
    assert summary(rows) == [
        ("a", "Downloaded", True, True),
        ("b", "Downloaded", True, True),
        ("d", "Downloaded", True, False),
        ("e", "Not downloaded", False, False),
        ("Alpha", "Downloaded", True, False),
        ("zeta", "Downloaded", True, False),
    ]
    # A failed refresh falls back to the same cache and says why.
    rows_failed, err = list_json(state, UNREACHABLE)
    assert rows_failed == rows
    assert re.fullmatch(rb"wrenhollow-emulator: cannot fetch the image index: [^\n]+\n", err)


def test_local_only_rows(tmp_path, state):
    install(state, "legacy", b"L" * 3000, meta={"label": "Mine", "version": "1", "size": 1})
    install(state, "plain", b"P" * 5)
    install(state, "meta", b"M" * 7, meta={"id": "other", "channel": "beta", "label": "Shown",
                                             "version": "2.0", "url": "http://h/m", "size": 99})
    install(state, "typed", b"T", meta={"label": 5, "version": None, "url": [], "size": 1.5})
    install(state, "empty-label", b"E", meta={"label": ""})
    rows, _ = list_json(state, write_index(tmp_path / "i.json", []))
    assert first_keys(rows) == [
        {"channel": "", "downloaded": True, "has_state": False, "id": "empty-label",
         "label": "empty-label", "size": 1, "status": "No longer published", "url": "",
         "version": ""},
        {"channel": "", "downloaded": True, "has_state": False, "id": "legacy",
         "label": "Previously downloaded", "size": 3000, "status": "No longer published",
         "url": "", "version": "1"},
        {"channel": "beta", "downloaded": True, "has_state": False, "id": "meta",
         "label": "Shown", "size": 7, "status": "No longer published", "url": "http://h/m",
         "version": "2.0"},
        {"channel": "", "downloaded": True, "has_state": False, "id": "plain", "label": "plain",
         "size": 5, "status": "No longer published", "url": "", "version": ""},
        {"channel": "", "downloaded": True, "has_state": False, "id": "typed", "label": "typed",
         "size": 1, "status": "No longer published", "url": "", "version": ""},
    ]


def test_rows_follow_the_index_then_the_byte_order_of_local_ids(tmp_path, state):
    for image_id in ["b", "a1", "a", "Z", "_", "-"]:  # "-" reads as an option: never an id
        install(state, image_id)
    index = write_index(tmp_path / "i.json", [entry(x) for x in ["q", "b", "p", "a"]])
    rows, _ = list_json(state, index)
    assert [r["id"] for r in rows] == ["q", "b", "p", "a", "Z", "_", "a1"]


def test_fallback_row(tmp_path, state):
    fallback = ["--fallback-url", "http://127.0.0.1:9/default.qcow2", "--app-version", "7.1"]
    expected = [{"channel": "", "downloaded": False, "has_state": False, "id": "legacy",
                 "label": "Default image", "size": 0, "status": "Not downloaded",
                 "url": "http://127.0.0.1:9/default.qcow2", "version": "7.1"}]
    assert first_keys(list_json(state, UNREACHABLE, "--offline", options=fallback)[0]) == expected
    rows, err = list_json(state, UNREACHABLE, options=fallback)
    assert first_keys(rows) == expected and err.startswith(b"wrenhollow-emulator: cannot fetch the image index")
    r = list_cmd(state, UNREACHABLE, "--offline", options=fallback)
    assert r.stdout == (b"ID                     STATUS               VERSION                             SIZE\n"
                        b"legacy                 Not downloaded       7.1                                    -\n")
    # Not offered once the index was fetched, even if it publishes nothing.
    assert list_json(state, write_index(tmp_path / "i.json", []), options=fallback)[0] == []
    # Nor when an installed image gives the catalog a row of its own.
    install(state, "mine")
    rows, _ = list_json(state, UNREACHABLE, "--offline", options=fallback)
    assert [r["id"] for r in rows] == ["mine"]


SMALL_TABLE = (
    b"ID                     STATUS               VERSION                             SIZE\n"
    b"alpha                  Downloaded           2024.05.1                           2 KB\n"
    b"beta-with-a-very-long-id Not downloaded       -                                 1.5 GB\n"
    b"gamma                  Not downloaded       3.0-rc1+build.7-with-a-long-suffix      3 MB\n"
    b"tiny                   Not downloaded       1                                  512 B\n"
    b"zero                   Not downloaded       1                                      -\n"
    b"old                    No longer published  -                                    2 B\n"
)

SMALL_JSON = """[
  {
    "channel": "stable",
    "downloaded": true,
    "has_state": true,
    "id": "alpha",
    "label": "Bücherwurm \\"β\\" ✓",
    "size": 1536,
    "status": "Downloaded",
    "url": "http://127.0.0.1:9/alpha.qcow2",
    "version": "2024.05.1"
  },
  {
    "channel": "",
    "downloaded": false,
    "has_state": false,
    "id": "beta-with-a-very-long-id",
    "label": "beta-with-a-very-long-id",
    "size": 1610612736,
    "status": "Not downloaded",
    "url": "http://127.0.0.1:9/beta\\\\x.qcow2",
    "version": ""
  },
  {
    "channel": "edge",
    "downloaded": false,
    "has_state": false,
    "id": "gamma",
    "label": "Tab\\there",
    "size": 3145728,
    "status": "Not downloaded",
    "url": "http://127.0.0.1:9/gamma.qcow2",
    "version": "3.0-rc1+build.7-with-a-long-suffix"
  },
  {
    "channel": "",
    "downloaded": false,
    "has_state": false,
    "id": "tiny",
    "label": "tiny",
    "size": 512,
    "status": "Not downloaded",
    "url": "http://127.0.0.1:9/tiny.qcow2",
    "version": "1"
  },
  {
    "channel": "",
    "downloaded": false,
    "has_state": false,
    "id": "zero",
    "label": "zero",
    "size": 0,
    "status": "Not downloaded",
    "url": "http://127.0.0.1:9/zero.qcow2",
    "version": "1"
  },
  {
    "channel": "",
    "downloaded": true,
    "has_state": false,
    "id": "old",
    "label": "old",
    "size": 2,
    "status": "No longer published",
    "url": "",
    "version": ""
  }
]
""".encode()


def test_exact_table_and_json(tmp_path, state):
    install(state, "alpha", b"A", saved=["disk.qcow2"])
    install(state, "old", b"OL")
    index = write_index(tmp_path / "i.json", [
        entry("alpha", b"A", size=1536, channel="stable", label='Bücherwurm "β" ✓',
              version="2024.05.1"),
        entry("beta-with-a-very-long-id", size=1610612736, url="http://127.0.0.1:9/beta\\x.qcow2"),
        entry("gamma", size=3145728, channel="edge", label="Tab\there",
              version="3.0-rc1+build.7-with-a-long-suffix"),
        entry("tiny", size=512, version="1"),
        entry("zero", size=0, version="1"),
    ])
    r = list_cmd(state, index)
    assert (r.returncode, r.stdout, r.stderr) == (0, SMALL_TABLE, b"")
    r = list_cmd(state, index, "--json")
    assert (r.returncode, without_new_key_lines(r.stdout), r.stderr) == (0, SMALL_JSON, b"")


@pytest.mark.parametrize("offline, args, message", [
    (False, [], b"wrenhollow-emulator: no images published\n"),
    (True, ["--offline"], b"wrenhollow-emulator: offline and no images downloaded\n"),
])
def test_empty_catalog(tmp_path, state, offline, args, message):
    index = write_index(tmp_path / "i.json", [entry("published")])
    if not offline:
        index = write_index(tmp_path / "i.json", [])
    else:
        assert list_cmd(state, index).returncode == 0  # caches a non-empty index
    r = list_cmd(state, index, *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", message)
    r = list_cmd(state, index, "--json", *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"[]\n", b"")


@pytest.mark.parametrize("body, reason", [
    (None, None),
    (b"[]", b"index is not valid JSON"),
    (b"{\"images\": []} // comment", b"index is not valid JSON"),
    (b"{\"images\": {}}", b"index has no image list"),
])
def test_failed_refresh_warns_and_lists_what_is_installed(tmp_path, state, body, reason):
    install(state, "kept")
    url = "file://" + str(tmp_path / "missing.json")
    if body is not None:
        (tmp_path / "bad.json").write_bytes(body)
        url = "file://" + str(tmp_path / "bad.json")
    prefix = b"wrenhollow-emulator: cannot fetch the image index: "
    r = list_cmd(state, url, "--json")
    assert r.returncode == 0
    assert [x["id"] for x in json.loads(r.stdout)] == ["kept"]
    assert r.stderr.startswith(prefix) and r.stderr.count(b"\n") == 1
    if reason is not None:
        assert r.stderr == prefix + reason + b"\n"
    r = list_cmd(state, url)
    assert r.stdout.splitlines()[1].startswith(b"kept ")
    assert r.stderr.startswith(prefix) and r.stderr.count(b"\n") == 1
    assert not (state / "index.json").exists()


def test_no_index_url(state):
    prefix = b"wrenhollow-emulator: cannot fetch the image index: "
    r = run(["--index-url", "", "list"], state=state)
    assert (r.returncode, r.stdout) == (0, b"")
    assert r.stderr == (prefix + b"no index URL configured\n"
                        b"wrenhollow-emulator: offline and no images downloaded\n")


@pytest.fixture
def server(site):
    """The loopback server publishing an index of one image as /index.json."""
    site.write_index([entry("served")])
    return site


def test_offline_never_contacts_the_server(state, server):
    url = server.url("/index.json")
    for args in (["--offline"], ["--json", "--offline"], ["--offline", "--json", "--offline"]):
        r = list_cmd(state, url, *args)
        assert (r.returncode, r.stderr) == (0, b"" if "--json" in args else
                                            b"wrenhollow-emulator: offline and no images "
                                            b"downloaded\n")
    assert server.requests() == []
    rows, err = list_json(state, url)
    assert err == b"" and [r["id"] for r in rows] == ["served"]
    assert [q["path"] for q in server.requests()] == ["/index.json"]
    server.clear()
    # The cache now holds the index; offline it still shows only what is installed.
    for args in (["--json", "--offline"], ["--offline", "--json"], ["--json", "--json",
                                                                       "--offline"]):
        r = list_cmd(state, url, *args)
        assert (r.returncode, r.stdout, r.stderr) == (0, b"[]\n", b"")
    assert server.requests() == []


def test_server_failure_is_a_warning(state, server):
    install(state, "served", b"other")
    r = list_cmd(state, server.url("/f/status=500/index.json"), "--json")
    assert r.returncode == 0
    assert [x["status"] for x in json.loads(r.stdout)] == ["Downloaded"]
    assert r.stderr.startswith(b"wrenhollow-emulator: cannot fetch the image index: ")
    assert r.stderr.count(b"\n") == 1


@pytest.mark.parametrize("args", [["--JSON"], [""], ["--json", "-x"], ["--offline=1"],
                                  ["json"], ["--offline", "--help"]])
def test_unknown_argument(state, server, args):
    r = list_cmd(state, server.url("/index.json"), *args)
    assert (r.returncode, r.stdout) == (2, b"")
    bad = [a for a in args if a not in ("--json", "--offline")][0]
    assert r.stderr == b"wrenhollow-emulator: list: unknown option " + bad.encode() + b"\n"
    assert server.requests() == []
    assert not (state / "index.json").exists()


def make_hostile_state(state, outside):
    """Images with damaged files, odd names and links of every kind; returns the listed ids."""
    outside.mkdir()
    (outside / "file").write_bytes(b"outside")
    install(outside, "target")
    images = state / "images"
    metas = {
        "m-garbage": b"\x00\xff{not json",
        "m-array": b"[1, 2]",
        "m-trailing": b'{"label": "x"} {}',
        "m-empty": b"",
        "m-types": b'{"label": {"a": 1}, "version": 3, "size": -4, "url": null}',
        "m-big": b'{"size": 184467440737095516150}',
        "m-control": b'{"label": "a\\u0000b\\u001b[31m", "version": "1\\n2\\u0007\\u001b[2J"}',
        "m-latin1": b'{"label": "caf\xe9"}',
    }
    for image_id, text in metas.items():
        install(state, image_id, meta=text)
    checksums = {"c-empty": b"", "c-blank": b" \t\r\n", "c-binary": bytes(range(256)),
                 "c-long": b"f" * 100000, "c-crlf": b"\r\n\r\n" + digest(b"qcow2 image").encode() + b"  base.qcow2\r\n"}
    for image_id, text in checksums.items():
        install(state, image_id, checksum=text)
    for odd in [".hidden", "a b", "x" * 65, "caf\xe9", "back\\slash", "-", "x" * 64, "new\nline"]:
        install(state, odd)
    (images / "plain-file").write_bytes(b"not a directory")
    (images / "no-base").mkdir()
    (images / "no-base" / "base.qcow2.part").write_bytes(b"part")
    (images / "base-dir").mkdir()
    (images / "base-dir" / "base.qcow2").mkdir()
    os.symlink(outside / "file", images / "link-to-file")
    os.symlink(outside / "images" / "target", images / "link-to-dir")
    os.symlink(outside / "nowhere", images / "dangling")
    os.symlink("loop", images / "loop")
    d = install(state, "base-link")
    (d / "base.qcow2").unlink()
    os.symlink(outside / "file", d / "base.qcow2")
    d = install(state, "base-dangling")
    (d / "base.qcow2").unlink()
    os.symlink(outside / "nowhere", d / "base.qcow2")
    d = install(state, "base-loop")
    (d / "base.qcow2").unlink()
    os.symlink("base.qcow2", d / "base.qcow2")
    d = install(state, "links-inside")
    os.symlink("meta.json", d / "meta.json")
    os.symlink(outside / "nowhere", d / "disk.qcow2")
    os.symlink("uboot-env.img", d / "uboot-env.img")
    return sorted(list(metas) + list(checksums) + [
        "x" * 64, "link-to-dir", "base-link", "links-inside"])


def test_hostile_state_directory(tmp_path, state):
    listed = make_hostile_state(state, tmp_path / "outside")
    index = write_index(tmp_path / "i.json", [entry("c-crlf"), entry("served")])
    for url, extra in ((index, ()), (UNREACHABLE, ("--offline",))):
        r = list_cmd(state, url, "--json", *extra)
        assert (r.returncode, r.stderr) == (0, b""), r.stderr
        rows = json.loads(r.stdout.decode("utf-8"))
        local = [row for row in rows if row["id"] != "served"]
        assert sorted(row["id"] for row in local) == listed
        assert all(list(row) == KEYS for row in rows)
        by_id = {row["id"]: row for row in rows}
        assert by_id["m-control"]["version"] == "1\n2\u0007\u001b[2J"
        assert by_id["link-to-dir"]["size"] == len(b"qcow2 image")
        assert by_id["base-link"]["size"] == len(b"outside")
        assert not by_id["links-inside"]["has_state"]
        if url == index:
            assert by_id["c-crlf"]["status"] == "Downloaded"

        r = list_cmd(state, url, *extra)
        assert (r.returncode, r.stderr) == (0, b"")
        lines = r.stdout.splitlines(keepends=True)
        assert lines[0] == (b"ID                     STATUS               VERSION       "
                            b"                      SIZE\n")
        assert len(lines) == len(rows) + 1
        for line in lines[1:]:
            assert ROW.fullmatch(line), line
        assert b"\x1b" not in r.stdout and b"\x00" not in r.stdout

    # Nothing was changed by listing, and the targets outside are as they were.
    assert (tmp_path / "outside" / "file").read_bytes() == b"outside"
    assert (tmp_path / "outside" / "images" / "target" / "base.qcow2").exists()
    assert os.path.islink(state / "images" / "loop")


def test_directories_where_files_belong(tmp_path, state):
    d = install(state, "checksum-dir")
    (d / "base.qcow2.sha256").unlink()
    (d / "base.qcow2.sha256").mkdir()
    d = install(state, "meta-dir")
    (d / "meta.json").mkdir()
    (state / "index.json").mkdir()
    index = write_index(tmp_path / "i.json", [entry("checksum-dir")])
    for args in (["--json", "--offline"], ["--json"]):
        r = list_cmd(state, index, *args)
        assert (r.returncode, r.stderr) == (0, b""), r.stderr
        rows = json.loads(r.stdout)
        assert [(x["id"], x["label"]) for x in rows] == [("checksum-dir", "checksum-dir"),
                                                         ("meta-dir", "meta-dir")]
    # A directory where the checksum file belongs: the install never committed.
    assert rows[0]["status"] == "Not downloaded"


def test_invalid_utf8_from_the_command_line(tmp_path, state):
    opts = [b"--fallback-url", b"http://127.0.0.1:9/\xff\xfe.qcow2", b"--app-version", b"\xc3("]
    r = run([b"--index-url", b"", *opts, b"list", b"--json", b"--offline"], state=state)
    assert (r.returncode, r.stderr) == (0, b"")
    rows = json.loads(r.stdout.decode("utf-8"))
    assert rows[0]["url"] == "http://127.0.0.1:9/\ufffd\ufffd.qcow2"
    assert rows[0]["version"].endswith("(") and "\ufffd" in rows[0]["version"]
    r = run([b"--index-url", b"", *opts, b"list", b"--offline"], state=state)
    assert r.returncode == 0
    assert r.stdout.splitlines()[1].startswith(b"legacy                 Not downloaded       \xc3(")


def test_json_names_the_installed_file_version_and_partial_download(tmp_path, state):
    install(state, "a", b"A", meta={"version": "0.9"})
    install(state, "gone", b"G", meta={"version": "0.1", "label": "Gone"})
    install(state, "plain", b"P")
    d = state / "images" / "c"
    d.mkdir(parents=True)
    (d / "base.qcow2.part").write_bytes(b"x" * 1000)
    index = write_index(tmp_path / "index.json",
                        [entry("a", b"A", version="1.0"), entry("c", b"C"), entry("plain", b"P")])
    rows, _ = list_json(state, index)
    got = [(r["id"], r["path"], r["installed_version"], r["partial_size"], r["version"])
           for r in rows]
    base = os.path.join(str(state), "images", "%s", "base.qcow2")
    assert got == [("a", base % "a", "0.9", 0, "1.0"), ("c", None, None, 1000, ""),
                   ("plain", base % "plain", None, 0, ""), ("gone", base % "gone", "0.1", 0, "0.1")]


def test_metadata_without_its_checksum_file_is_not_installed(tmp_path, state):
    # What an install cut short between "meta.json" and its commit record leaves.
    d = install(state, "alpha", b"old bytes", meta={"version": "2", "label": "Alpha"})
    (d / "base.qcow2.sha256").unlink()
    index = write_index(tmp_path / "i.json", [entry("alpha", b"new bytes")])
    rows, _ = list_json(state, index)
    assert [(r["id"], r["status"], r["downloaded"], r["installed_version"], r["path"])
            for r in rows] == [("alpha", "Not downloaded", False, None, None)]
