"""The publisher: a folder of qcow2 images becomes a signed site that minisign, sha256sum and
zsync accept, that the launcher installs over HTTP and from a file URL alike, and that updates
by delta after a republish."""

import json
import os
import pathlib
import re
import subprocess
import time

import pytest

from conftest import run
from fetch_helpers import installed_bytes, messages, succeeded
from nginx_server import NginxServer, nginx_binary
from publish_helpers import (key, publisher,  # noqa: F401 (fixtures)
                             PUBLISHER, changed_disk, make_qcow2, publish, published, raw_disk,
                             read_site_index, require_tools, signed_timestamp, write_site_index)
from signing import SigningKey

IMAGE_MIB = 16


def change_image(path, seed):
    """The image at `path` made again from its disk with 3% of the disk's clusters changed."""
    data = changed_disk(DISKS[path.name], 0.03, seed)
    DISKS[path.name] = data
    make_qcow2(path, data)


DISKS = {}


@pytest.fixture
def site(tmp_path, launcher, publisher):
    """A site of two images, "alpha" under img/ and "beta" beside the index, relative URLs."""
    root = tmp_path / "www" / "site"
    (root / "img").mkdir(parents=True)
    for path, seed in ((root / "img" / "alpha.qcow2", 1), (root / "beta.qcow2", 2)):
        DISKS[path.name] = raw_disk(IMAGE_MIB << 20, seed)
        make_qcow2(path, DISKS[path.name])
    write_site_index(root, [
        {"id": "alpha", "label": "Alpha", "version": "1", "channel": "stable",
         "url": "img/alpha.qcow2", "notes": {"kept": True}},
        {"id": "beta", "label": "Beta", "url": "beta.qcow2"},
    ], latest_release="alpha")
    return root


def serve(tmp_path, root):
    if nginx_binary() is None:
        pytest.skip("nginx is not installed (scripts/setup installs it)")
    return NginxServer(tmp_path / "nginx", "root %s;" % root,
                       http_extra="log_format sent '$request_uri $status $body_bytes_sent';\n"
                                  "  access_log {work}/access.log sent;")


def bytes_sent(server, uri):
    log = pathlib.Path(server.work, "access.log")
    lines = log.read_text().splitlines() if log.exists() else []
    return sum(int(sent) for got, _, sent in (line.split() for line in lines) if got == uri)


def fetch(state, index_url, key, *args):
    return run(["--index-url", index_url, "--trust-key", key.pub_path, "fetch", *args],
               state=state, timeout=300)


def test_standard_tools_accept_what_it_writes(tmp_path, site, key):
    result = published(site, "--key", key.key_path, "--expires", "30d")
    lines = result.stdout.splitlines()
    assert lines[:2] == ["alpha: %s, hashed" % lines[0].split(": ")[1].split(",")[0],
                         "beta: %s, hashed" % lines[1].split(": ")[1].split(",")[0]], lines
    assert re.fullmatch(r"signed index\.json, expires \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", lines[2])
    subprocess.run(["minisign", "-V", "-p", key.pub_path, "-m", str(site / "index.json")],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)
    for folder, name in ((site / "img", "alpha.qcow2"), (site, "beta.qcow2")):
        subprocess.run(["sha256sum", "-c", name + ".sha256"], cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
    doc = read_site_index(site)
    alpha = doc["images"][0]
    # The publisher's own keys are kept where they were, in their order.
    assert list(alpha)[:6] == ["id", "label", "version", "channel", "url", "notes"]
    assert alpha["notes"] == {"kept": True} and doc["latest_release"] == "alpha"
    assert alpha["url"] == "img/alpha.qcow2" and alpha["zsync"] == "alpha.qcow2.zsync"
    assert alpha["size"] == (site / "img" / "alpha.qcow2").stat().st_size
    assert (site / "img" / "alpha.qcow2.sha256").read_text() == alpha["sha256"] + "  alpha.qcow2\n"
    assert key.key_path not in result.stdout + result.stderr
    assert not any(p.name.endswith(".key") for p in site.rglob("*"))


def test_zsync_rebuilds_the_new_image_from_its_control_file(tmp_path, site, key):
    require_tools("zsync")
    server = serve(tmp_path, site)
    try:
        old = tmp_path / "old.qcow2"
        old.write_bytes((site / "beta.qcow2").read_bytes())
        change_image(site / "beta.qcow2", 3)
        published(site, "--key", key.key_path)
        out = tmp_path / "rebuilt.qcow2"
        subprocess.run(["zsync", "-q", "-i", str(old), "-o", str(out),
                        server.url("/beta.qcow2.zsync")], cwd=tmp_path, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=120)
        assert out.read_bytes() == (site / "beta.qcow2").read_bytes()
        assert bytes_sent(server, "/beta.qcow2") < (site / "beta.qcow2").stat().st_size // 10
    finally:
        server.stop()


def test_the_same_site_over_http_and_from_a_file_url_installs_the_same_bytes(tmp_path, site,
                                                                          key):
    published(site, "--key", key.key_path, "--expires", "7d")
    server = serve(tmp_path, tmp_path / "www")
    try:
        over_http = tmp_path / "state-http"
        from_file = tmp_path / "state-file"
        for image in ("alpha", "beta"):
            succeeded(fetch(over_http, server.url("/site/index.json"), key, image), image)
            succeeded(fetch(from_file, (site / "index.json").as_uri(), key, image), image)
            assert installed_bytes(over_http, image) == installed_bytes(from_file, image)
        assert installed_bytes(over_http, "alpha") == (site / "img" / "alpha.qcow2").read_bytes()
        row = json.loads(run(["--index-url", server.url("/site/index.json"), "--trust-key",
                              key.pub_path, "list", "--json"], state=over_http).stdout)
        assert [r["url"] for r in row if r["id"] == "alpha"] == [
            server.url("/site/img/alpha.qcow2")]
    finally:
        server.stop()


# Entries of an index served over HTTP whose URL does not resolve to http or https.
DROPPED = ["file:../../etc/passwd", "file:///etc/passwd", "FILE:img/alpha.qcow2",
           "ftp://127.0.0.1/alpha.qcow2", "gopher://127.0.0.1/alpha.qcow2",
           "scp://127.0.0.1/alpha.qcow2"]


def test_urls_that_climb_out_of_an_http_site_to_a_file_are_dropped(tmp_path, site, key):
    published(site, "--key", key.key_path)
    doc = read_site_index(site)
    for k, url in enumerate(DROPPED):
        doc["images"].append(dict(doc["images"][0], id="bad%d" % k, url=url))
    (site / "index.json").write_text(json.dumps(doc))
    subprocess.run(["minisign", "-S", "-s", key.key_path, "-m", str(site / "index.json"),
                    "-t", "timestamp:%d\tfile:index.json" % (time.time() + 5)], check=True,
                   stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=60)
    server = serve(tmp_path, tmp_path / "www")
    try:
        state = tmp_path / "state"
        listed = run(["--index-url", server.url("/site/index.json"), "--trust-key", key.pub_path,
                      "list", "--json"], state=state)
        assert listed.returncode == 0, listed.stderr
        assert sorted(r["id"] for r in json.loads(listed.stdout)) == ["alpha", "beta"]
        for k in range(len(DROPPED)):
            result = fetch(state, server.url("/site/index.json"), key, "bad%d" % k)
            assert result.returncode == 3, (DROPPED[k], result.stderr)
        # The same index read from its file keeps its file URLs only.
        local = run(["--index-url", (site / "index.json").as_uri(), "--trust-key", key.pub_path,
                     "list", "--json"], state=tmp_path / "state-file")
        kept = sorted(r["id"] for r in json.loads(local.stdout))
        assert kept == ["alpha", "bad0", "bad1", "bad2", "beta"], local.stderr
    finally:
        server.stop()


def test_a_control_file_url_that_is_not_http_means_no_delta(tmp_path, site, key):
    published(site, "--key", key.key_path)
    server = serve(tmp_path, tmp_path / "www")
    state = tmp_path / "state"
    try:
        index_url = server.url("/site/index.json")
        succeeded(fetch(state, index_url, key, "beta"), "beta")
        fifo = tmp_path / "control.fifo"
        os.mkfifo(fifo)
        change_image(site / "beta.qcow2", 4)
        published(site, "--key", key.key_path)
        for control in (str(site / "beta.qcow2.zsync"), str(fifo)):
            doc = read_site_index(site)
            doc["images"][1]["zsync"] = pathlib.Path(control).as_uri()
            (site / "index.json").write_text(json.dumps(doc))
            subprocess.run(["minisign", "-S", "-s", key.key_path, "-m", str(site / "index.json"),
                            "-t", "timestamp:%d\tfile:index.json" % (time.time() + 60)],
                           check=True, stdout=subprocess.DEVNULL, timeout=60)
            before = bytes_sent(server, "/site/beta.qcow2")
            result = run(["-v", "--index-url", index_url, "--trust-key", key.pub_path, "fetch",
                          "--update", "beta"], state=state, timeout=120)
            succeeded(result, "beta")
            assert installed_bytes(state, "beta") == (site / "beta.qcow2").read_bytes()
            notes = messages(result.stderr)
            assert ("no delta update: the control file URL %s is not http or https"
                    % pathlib.Path(control).as_uri()) in notes, notes
            assert bytes_sent(server, "/site/beta.qcow2") - before == (
                site / "beta.qcow2").stat().st_size
            change_image(site / "beta.qcow2", 5)
            published(site, "--key", key.key_path)
    finally:
        server.stop()


def test_the_launcher_updates_by_delta_after_a_republish(tmp_path, site, key):
    published(site, "--key", key.key_path, "--expires", "1d")
    server = serve(tmp_path, tmp_path / "www")
    state = tmp_path / "state"
    try:
        index_url = server.url("/site/index.json")
        succeeded(fetch(state, index_url, key, "alpha"), "alpha")
        change_image(site / "img" / "alpha.qcow2", 6)
        result = published(site, "--key", key.key_path, "--expires", "1d")
        assert result.stdout.splitlines()[1] == "beta: unchanged"
        before = bytes_sent(server, "/site/img/alpha.qcow2")
        update = fetch(state, index_url, key, "--update", "alpha")
        succeeded(update, "alpha")
        new = (site / "img" / "alpha.qcow2").read_bytes()
        assert installed_bytes(state, "alpha") == new
        sent = bytes_sent(server, "/site/img/alpha.qcow2") - before
        assert 0 < sent <= len(new) // 10, messages(update.stderr)
        assert any(m.startswith("updated by delta") for m in messages(update.stderr))
    finally:
        server.stop()


def test_each_signature_is_later_than_the_one_it_replaces(tmp_path, site, key):
    published(site, "--key", key.key_path)
    first = signed_timestamp(site)
    published(site, "--key", key.key_path)
    assert signed_timestamp(site) > first
    # A pair signed ahead of this clock (another machine's) is still followed by a later one.
    ahead = int(time.time()) + 5000
    key.sign_file(str(site / "index.json"), timestamp=ahead)
    published(site, "--key", key.key_path)
    assert signed_timestamp(site) == ahead + 1
    subprocess.run(["minisign", "-V", "-p", key.pub_path, "-m", str(site / "index.json")],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)


def test_an_unchanged_republish_reads_no_image_and_still_signs_again(tmp_path, site, key):
    require_tools("strace")
    published(site, "--key", key.key_path, "--expires", "1d")
    before = read_site_index(site)
    stamp = signed_timestamp(site)
    trace = tmp_path / "trace"
    result = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o",
                             str(trace), PUBLISHER, str(site), "--key", key.key_path,
                             "--expires", "30d"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=300, env=dict(
                                os.environ,
                                # The leak checker cannot run under a tracer.
                                ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") +
                                ":detect_leaks=0"))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[:2] == ["alpha: unchanged", "beta: unchanged"]
    opened = trace.read_text()
    assert "index.json" in opened
    assert not re.search(r'alpha\.qcow2"|beta\.qcow2"', opened), opened
    after = read_site_index(site)
    assert after["expires"] > before["expires"]
    assert signed_timestamp(site) > stamp
    subprocess.run(["minisign", "-V", "-p", key.pub_path, "-m", str(site / "index.json")],
                   check=True, stdout=subprocess.DEVNULL, timeout=60)


def test_base_url_writes_absolute_urls_the_launcher_installs(tmp_path, site, key):
    server = serve(tmp_path, tmp_path / "www")
    try:
        base = server.url("/site/")
        published(site, "--key", key.key_path, "--base-url", base)
        alpha = read_site_index(site)["images"][0]
        assert alpha["url"] == base + "img/alpha.qcow2"
        assert alpha["zsync"] == base + "img/alpha.qcow2.zsync"
        # Already absolute under the base, the URLs are found again.
        assert published(site, "--key", key.key_path, "--base-url", base).stdout.startswith(
            "alpha: unchanged")
        state = tmp_path / "state"
        succeeded(fetch(state, server.url("/site/index.json"), key, "alpha"), "alpha")
        assert installed_bytes(state, "alpha") == (site / "img" / "alpha.qcow2").read_bytes()
    finally:
        server.stop()


def other_entry(**fields):
    entry = {"id": "gamma", "url": "beta.qcow2"}
    entry.update(fields)
    return entry


def with_entries(*entries):
    def change(site, keys):
        doc = read_site_index(site)
        doc["images"].extend(entries)
        (site / "index.json").write_text(json.dumps(doc))
    return change


def with_index_text(text):
    return lambda site, keys: (site / "index.json").write_text(text)


def with_fifo(site, keys):
    os.mkfifo(site / "pipe.qcow2")
    with_entries(other_entry(url="pipe.qcow2"))(site, keys)


def with_outside_file(site, keys):
    (site.parent / "outside.qcow2").write_bytes(b"x" * 100)
    with_entries(other_entry(url="../outside.qcow2"))(site, keys)


def with_mismatched_public_key(site, keys):
    other = SigningKey(str(keys), "other")
    os.replace(other.pub_path, keys / "publisher.pub")


def with_key_inside(site, keys):
    (site / "private").mkdir()
    (site / "private" / "publisher.key").write_bytes((keys / "publisher.key").read_bytes())


def with_past_expiry(site, keys):
    doc = read_site_index(site)
    doc["expires"] = "2020-01-01T00:00:00Z"
    (site / "index.json").write_text(json.dumps(doc))
    key = SigningKey.__new__(SigningKey)
    key.key_path = str(keys / "publisher.key")
    key.sign_file(str(site / "index.json"))


# (name, change to the published site, publisher arguments after the key, message pattern)
REFUSALS = [
    ("missing file", with_entries(other_entry(url="gone.qcow2")), [],
     r"gamma: cannot read .*/gone\.qcow2: No such file or directory"),
    ("not a regular file", with_fifo, [], r"gamma: .*pipe\.qcow2 is not a regular file"),
    ("a directory", with_entries(other_entry(url="img/")), [], r"is not a file of the site"),
    ("two entries with one id", with_entries(other_entry(id="alpha")), [],
     r"alpha: two entries have this id"),
    ("an id starting with a dot", with_entries(other_entry(id=".hidden")), [],
     r"\.hidden: the launcher drops an entry with this id"),
    ("an id starting with a dash", with_entries(other_entry(id="-x")), [], r"-x: the launcher drops"),
    ("a reserved id", with_entries(other_entry(id="legacy")), [], r"legacy: the launcher drops"),
    ("an id of 65 characters", with_entries(other_entry(id="a" * 65)), [], r"the launcher drops"),
    ("an id with a slash", with_entries(other_entry(id="a/b")), [], r"the launcher drops"),
    ("no id", with_entries({"url": "beta.qcow2"}), [], r"entry 3: no \"id\""),
    ("no url", with_entries({"id": "gamma"}), [], r"gamma: no \"url\""),
    ("an entry that is not an object", with_entries("beta.qcow2"), [],
     r"entry 3 is not an object"),
    ("an absolute URL without --base-url",
     with_entries(other_entry(url="http://images.example.org/beta.qcow2")), [],
     r"gamma: http://images\.example\.org/beta\.qcow2 is not a file of the site "
     r"\(an absolute URL needs --base-url\)"),
    ("an absolute URL outside --base-url",
     with_entries(other_entry(url="http://elsewhere.example/beta.qcow2")),
     ["--base-url", "http://images.example.org/site/"], r"is not a file of the site$"),
    ("a URL climbing out of the site", with_outside_file, [], r"outside\.qcow2 is not a file"),
    ("a URL with a query", with_entries(other_entry(url="beta.qcow2?v=2")), [],
     r"is not a file of the site"),
    ("an index that does not parse", with_index_text('{"images": ['), [],
     r"index\.json is not a JSON object"),
    ("an index that is a list", with_index_text("[]"), [], r"is not a JSON object"),
    ("an index without images", with_index_text('{"image": []}'), [],
     r"index\.json has no \"images\" list"),
    ("a key that does not match its public key", with_mismatched_public_key, [],
     r"publisher\.key does not match the public key .*publisher\.pub"),
    ("an expiry in the past", None, ["--expires", "2020-01-01T00:00:00Z"],
     r"the expiry 2020-01-01T00:00:00Z is in the past"),
    ("a kept expiry in the past", with_past_expiry, [],
     r"the expiry 2020-01-01T00:00:00Z is in the past; give --expires"),
    ("an expiry that is not one", None, ["--expires", "soon"], r"--expires takes a duration"),
    ("a signed site without --key", None, None, r"index\.json is signed; give --key"),
    ("a key inside the site", with_key_inside, "inside",
     r"is inside the site, where the server would publish it"),
    ("a base URL that is not http", None, ["--base-url", "ftp://images.example.org/"],
     r"--base-url must be an http or https URL"),
]


def test_each_refusal_leaves_the_site_byte_for_byte(tmp_path, site, key):
    from publish_helpers import snapshot
    import shutil
    published(site, "--key", key.key_path, "--expires", "7d")
    unreadable = os.geteuid() != 0
    cases = list(REFUSALS)
    if unreadable:
        cases.append(("an unreadable file", lambda s, k: os.chmod(s / "beta.qcow2", 0), [],
                      r"beta: cannot read .*beta\.qcow2: Permission denied"))
    for k, (name, change, args, pattern) in enumerate(cases):
        copy = tmp_path / ("case%d" % k) / "site"
        keys = tmp_path / ("case%d" % k) / "keys"
        shutil.copytree(site, copy, symlinks=True)
        shutil.copytree(pathlib.Path(key.key_path).parent, keys)
        if change is not None:
            change(copy, keys)
        key_path = str(keys / "publisher.key")
        if args == "inside":
            key_path, args = str(copy / "private" / "publisher.key"), []
        argv = [] if args is None else ["--key", key_path] + args
        before = snapshot(copy.parent)
        result = publish(copy, *argv)
        assert result.returncode == 1, (name, result.stdout, result.stderr)
        assert result.stdout == "", name
        found = messages(result.stderr.encode())
        assert len(found) == 1 and found[0].endswith("; nothing written"), (name, found)
        assert re.search(pattern, found[0][:-len("; nothing written")]), (name, found)
        assert snapshot(copy.parent) == before, name


def test_dry_run_says_what_would_change_and_writes_nothing(tmp_path, site, key):
    from publish_helpers import snapshot
    published(site, "--key", key.key_path)
    (site / "beta.qcow2").write_bytes((site / "beta.qcow2").read_bytes() + bytes(512))
    before = snapshot(site)
    result = published(site, "--key", key.key_path, "--expires", "2w", "--dry-run")
    assert result.stdout.splitlines()[:2] == ["alpha: unchanged", "beta: 12 MB, to be hashed"]
    assert re.fullmatch(r"would sign index\.json, expires \S+Z", result.stdout.splitlines()[2])
    assert snapshot(site) == before


def test_an_encrypted_key_takes_its_password_from_the_password_file(tmp_path, site):
    from publish_helpers import publisher_env
    keys = tmp_path / "keys"
    keys.mkdir()
    password = "correct horse battery"
    subprocess.run(["minisign", "-G", "-p", str(keys / "site.pub"), "-s", str(keys / "site.key")],
                   input=(password + "\n" + password + "\n").encode(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    (tmp_path / "good").write_text(password + "\n")
    (tmp_path / "bad").write_text("wrong\n")
    wrong = publish(site, "--key", str(keys / "site.key"),
                    env=publisher_env(WRENHOLLOW_PUBLISH_PASSWORD_FILE=str(tmp_path / "bad")))
    assert wrong.returncode == 1
    assert messages(wrong.stderr.encode()) == [
        "%s: wrong password for the secret key; nothing written" % (keys / "site.key")]
    assert not (site / "index.json.minisig").exists()
    good = published(site, "--key", str(keys / "site.key"),
                     env=publisher_env(WRENHOLLOW_PUBLISH_PASSWORD_FILE=str(tmp_path / "good")))
    assert password not in good.stdout + good.stderr
    subprocess.run(["minisign", "-V", "-p", str(keys / "site.pub"), "-m",
                    str(site / "index.json")], check=True, stdout=subprocess.DEVNULL, timeout=60)


def test_help_completions_and_manual_name_every_option(publisher):
    root = pathlib.Path(__file__).resolve().parents[2]
    usage = subprocess.run([PUBLISHER, "--help"], stdout=subprocess.PIPE, text=True,
                           timeout=60).stdout
    options = sorted(set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", usage)))
    assert "--base-url" in options and "--dry-run" in options, usage
    texts = {
        "bash": (root / "completions" / "bash" / "wrenhollow-emulator-publish").read_text(),
        "zsh": (root / "completions" / "zsh" / "_wrenhollow-emulator-publish").read_text(),
        "fish": (root / "completions" / "fish" / "wrenhollow-emulator-publish.fish").read_text()
        .replace(" -l ", " --"),
        "manual": (root / "docs" / "wrenhollow-emulator-publish.1.in").read_text()
        .replace("\\-", "-"),
    }
    for name, text in texts.items():
        for option in options:
            assert option in text, (name, option)
