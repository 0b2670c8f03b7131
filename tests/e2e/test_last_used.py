"""When an image was last used: fetch and the window record it beside the image, at most once a
day, never touching the install's files; list --json shows it."""

import datetime
import json
import os

from conftest import run
from fetch_helpers import image_bytes, image_dir, install, succeeded


def now():
    return datetime.datetime.now(datetime.timezone.utc)


def parse(text):
    return datetime.datetime.strptime(text.strip(), "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)


def stamp(when):
    return when.strftime("%Y-%m-%dT%H:%M:%SZ") + "\n"


def list_rows(state, index):
    r = run(["--index-url", index, "list", "--json"], state=state)
    assert r.returncode == 0, r.stderr
    return {row["id"]: row["last_used"] for row in json.loads(r.stdout)}


def test_fetch_records_the_use_once_a_day(state, site):
    data = image_bytes(4000, 1)
    site.publish("alpha", data)
    index = site.write_index([site.entry("alpha", "alpha", data), site.entry("beta", "beta", data)])
    install(state, "gamma", b"never named")
    before = now().replace(microsecond=0)
    succeeded(run(["--index-url", index, "fetch", "alpha"], state=state), "alpha")
    record = image_dir(state, "alpha") / "last-used"
    first = record.read_text()
    assert before <= parse(first) <= now()
    assert list_rows(state, index) == {"alpha": first.strip(), "beta": None, "gamma": None}

    # Within a day nothing is written; the install's files are never touched.
    commit = {n: (image_dir(state, "alpha") / n).read_bytes() for n in
              ("base.qcow2.sha256", "meta.json")}
    hours_ago = stamp(now() - datetime.timedelta(hours=20))
    record.write_text(hours_ago)
    succeeded(run(["--index-url", index, "fetch", "alpha"], state=state), "alpha")
    assert record.read_text() == hours_ago
    # A day later it is.
    record.write_text(stamp(now() - datetime.timedelta(days=2)))
    succeeded(run(["--index-url", index, "fetch"], state=state), "alpha")
    assert now() - parse(record.read_text()) < datetime.timedelta(minutes=5)
    for name, content in commit.items():
        assert (image_dir(state, "alpha") / name).read_bytes() == content, name


def test_a_damaged_record_is_replaced(state, site):
    install(state, "alpha", b"A")
    (image_dir(state, "alpha") / "last-used").write_bytes(b"\x00garbage")
    index = site.write_index([])
    assert list_rows(state, index) == {"alpha": None}
    succeeded(run(["--index-url", index, "fetch", "alpha"], state=state), "alpha")
    assert now() - parse((image_dir(state, "alpha") / "last-used").read_text()) < (
        datetime.timedelta(minutes=5))


def test_a_record_of_an_image_not_installed_is_not_shown(state, site):
    d = state / "images" / "alpha"
    d.mkdir(parents=True)
    (d / "last-used").write_text(stamp(now()))
    (d / "base.qcow2.part").write_bytes(b"12")
    data = image_bytes(100, 2)
    index = site.write_index([site.entry("alpha", "alpha", data)])
    assert list_rows(state, index) == {"alpha": None}
    r = run(["prune"], state=state)
    assert r.returncode == 0
    assert not os.path.lexists(d)
