"""A signed index, checked with keys made and signatures written by the real minisign tool against
the loopback server: both signature forms, every kind of bad signature, rollback, expiry online
and offline, key rotation, a tampered cache, digests taken from the signed index only, and an
unsigned index with no key configured behaving as it always did."""
import base64
import json
import time

import pytest

from conftest import base_env, run
from fetch_helpers import failed, image_bytes, messages, sha256, succeeded
from gui_helpers import display  # noqa: F401 (a fixture)
from signing import cached_index as cache_files, make_key

INVALID = "cannot fetch the image index: index signature is not valid: "
DAY = 24 * 60 * 60


@pytest.fixture
def data(site):
    payload = image_bytes(64 * 1024, 3)
    site.publish("img", payload)
    return payload


@pytest.fixture
def key(tmp_path):
    return make_key(str(tmp_path), "publisher")


def index_doc(site, data, ids=("a",), **top):
    doc = {"images": [site.entry(i, "img", data) for i in ids]}
    doc.update(top)
    return json.dumps(doc, indent=1).encode()


def publish_index(site, body, key=None, name="index.json", **sign):
    """Serves `body` as /name, signed by `key` unless it is None; returns the index URL."""
    path = site.root / name
    path.write_bytes(body)
    signature = site.root / (name + ".minisig")
    if key is not None:
        key.sign_file(str(path), **sign)
    elif signature.exists():
        signature.unlink()
    return site.url("/" + name)


def launch(state, url, args, keys=(), env=None):
    options = []
    for k in keys:
        options += ["--trust-key", k]
    return run(["--index-url", url, *options, *args], state=state, env=env, timeout=60)


def list_json(state, url, keys=(), offline=False, env=None):
    r = launch(state, url, ["list", "--json"] + (["--offline"] if offline else []), keys, env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout), messages(r.stderr)


def cached_body_path(state):
    """The file of the cached index's bytes: the one "signed-index" names, else "index.json"."""
    pair = state / "signed-index"
    if pair.exists():
        return state / pair.read_bytes().split(b"\n", 1)[0].decode()
    return state / "index.json"


def plant_earlier_cache(state, body, signature):
    """Makes the cache the pair an earlier build kept: "index.json" and "index.json.minisig"."""
    for p in state.iterdir():
        if p.name.startswith("signed-index"):
            p.unlink()
    (state / "index.json").write_bytes(body)
    (state / "index.json.minisig").write_bytes(signature)


@pytest.mark.parametrize("legacy", [False, True], ids=["hashed", "legacy"])
@pytest.mark.parametrize("form", ["line", "file", "variable"])
def test_a_valid_signature_is_taken_and_kept_with_the_cache(state, site, data, key, legacy, form):
    body = index_doc(site, data, ids=("a", "b"))
    url = publish_index(site, body, key, legacy=legacy)
    keys, env = (), None
    if form == "line":
        keys = [key.public_key]
    elif form == "file":
        keys = [key.pub_path]
    else:
        env = base_env(WRENHOLLOW_EMULATOR_TRUST_KEYS=":" + key.pub_path + ":")
    rows, warnings = list_json(state, url, keys, env=env)
    assert warnings == []
    assert [(r["id"], r["signed"]) for r in rows] == [("a", True), ("b", True)]
    assert cache_files(state) == [body, (site.root / "index.json.minisig").read_bytes()]
    assert site.paths() == ["/index.json", "/index.json.minisig"]

    # The signed index's digest is the one taken: no checksum document is asked for.
    site.clear()
    succeeded(launch(state, url, ["fetch", "a"], keys, env), "a")
    assert (state / "images" / "a" / "base.qcow2").read_bytes() == data
    assert "/img.sha256" not in site.paths()
    assert list_json(state, url, keys, offline=True, env=env)[0][0]["signed"] is True


def test_no_key_means_no_signature_request_and_the_old_behaviour(state, site, data, key):
    body = index_doc(site, data)
    url = publish_index(site, body, key)
    rows, warnings = list_json(state, url)
    assert warnings == [] and [(r["id"], r["signed"]) for r in rows] == [("a", False)]
    assert site.paths() == ["/index.json"]
    assert cache_files(state) == [body, None]
    site.clear()
    succeeded(launch(state, url, ["fetch", "a"]), "a")
    assert "/img.sha256" in site.paths()
    assert not any(p.endswith(".minisig") for p in site.paths())
    # An installed image not in the index is a local-only row, never signed.
    rows, _ = list_json(state, publish_index(site, b'{"images": []}'), [key.public_key])
    assert [(r["id"], r["signed"]) for r in rows] == [("a", False)]


def replace_line(text, n, new):
    lines = text.split(b"\n")
    lines[n] = new
    return b"\n".join(lines)


def decoded_line(text, n, change):
    """The signature with line `n` decoded, changed by `change` and encoded again."""
    lines = text.split(b"\n")
    raw = bytearray(base64.b64decode(lines[n]))
    change(raw)
    lines[n] = base64.b64encode(bytes(raw))
    return b"\n".join(lines)


def set_bytes(at, value):
    def change(raw):
        raw[at:at + len(value)] = value
    return change


def bad_signature(case, site, key, other_key, good_body, tmp_path):
    """(index body, signature bytes or None, words the reason holds) for `case`."""
    good = key.sign_bytes(good_body)
    if case == "missing":
        return good_body, None, "cannot fetch http"
    if case == "empty":
        return good_body, b"", "malformed"
    if case == "huge":
        return good_body, good + b"x" * 5000, "malformed"
    if case == "oversized":
        # Cut off by the transfer, never held whole.
        return good_body, good * (3 * 1024 * 1024 // len(good)), "exceeds 1 MiB"
    if case == "binary":
        return good_body, bytes(range(256)) * 4, "malformed"
    if case == "crlf":
        return good_body, good.replace(b"\n", b"\r\n"), "malformed"
    if case == "missing line":
        return good_body, b"\n".join(good.split(b"\n")[:3]) + b"\n", "malformed"
    if case == "algorithm":
        return good_body, decoded_line(good, 1, set_bytes(0, b"Xd")), "malformed"
    if case == "key id":
        return good_body, decoded_line(good, 1, lambda raw: raw.__setitem__(2, raw[2] ^ 1)), \
            "untrusted key"
    if case == "length":
        return good_body, decoded_line(good, 1, lambda raw: raw.pop()), "malformed"
    if case == "base64 junk":
        return good_body, replace_line(good, 1, good.split(b"\n")[1][:-4] + b"*!*="), "malformed"
    if case == "untrusted key":
        return good_body, other_key.sign_bytes(good_body), "untrusted key"
    if case == "no timestamp":
        return good_body, key.sign_bytes(good_body, trusted_comment="file:index.json"), \
            "timestamp"
    if case == "future timestamp":
        return good_body, key.sign_bytes(good_body, timestamp=int(time.time()) + 30 * DAY), \
            "future"
    if case == "one byte changed":
        changed = bytearray(good_body)
        changed[len(changed) // 2] ^= 0x20
        return bytes(changed), good, "does not match"
    if case == "another index":
        return b'{"images": []}\n', good, "does not match"
    if case == "comment changed":
        return good_body, replace_line(good, 2, b"trusted comment: timestamp:%d" % time.time()), \
            "trusted comment"
    raise AssertionError(case)


BAD_CASES = ["missing", "empty", "huge", "oversized", "binary", "crlf", "missing line", "algorithm", "key id",
             "length", "base64 junk", "untrusted key", "no timestamp", "future timestamp",
             "one byte changed", "another index", "comment changed"]


@pytest.mark.parametrize("case", BAD_CASES)
def test_a_bad_signature_is_a_failed_refresh_and_the_cache_stays(state, site, data, key,
                                                                 tmp_path, case):
    other = make_key(str(tmp_path), "stranger")
    first = index_doc(site, data, ids=("a",))
    url = publish_index(site, first, key, timestamp=int(time.time()) - 600)
    # Offline rows are the installed images the cached index lists.
    succeeded(launch(state, url, ["fetch", "a"], [key.public_key]), "a")
    cached = cache_files(state)

    body, signature, reason = bad_signature(case, site, key, other,
                                            index_doc(site, data, ids=("a", "b")), tmp_path)
    (site.root / "index.json").write_bytes(body)
    sig_path = site.root / "index.json.minisig"
    if signature is None:
        sig_path.unlink()
    else:
        sig_path.write_bytes(signature)
    rows, warnings = list_json(state, url, [key.public_key])
    assert len(warnings) == 1 and warnings[0].startswith(INVALID), warnings
    assert reason in warnings[0], warnings
    # The rows are the cached ones, and the cache is as it was.
    assert [(r["id"], r["signed"]) for r in rows] == [("a", True)]
    assert cache_files(state) == cached
    # A window shows no control byte from the server.
    assert all(c >= " " for c in warnings[0])


def test_two_trusted_keys_one_matching_is_enough(state, site, data, key, tmp_path):
    new = make_key(str(tmp_path), "next")
    body = index_doc(site, data)
    both = [key.public_key, new.pub_path]
    url = publish_index(site, body, new)
    rows, warnings = list_json(state, url, both)
    assert warnings == [] and [r["signed"] for r in rows] == [True]
    # Until clients trust the new key, its signature is refused.
    _, warnings = list_json(state, url, [key.public_key])
    assert warnings[0].startswith(INVALID) and "untrusted key" in warnings[0]
    publish_index(site, body, key)
    assert list_json(state, url, both)[1] == []


def test_a_malformed_key_is_a_usage_error(state, site, data):
    url = publish_index(site, index_doc(site, data))
    for value in ("junk", "RWQ" + "A" * 40, ""):
        r = launch(state, url, ["list"], [value])
        assert r.returncode == 2 and r.stdout == b"", r.stderr
        assert messages(r.stderr)[0].startswith("--trust-key: "), r.stderr
    r = launch(state, url, ["list"], env=base_env(WRENHOLLOW_EMULATOR_TRUST_KEYS="RWQjunk"))
    assert r.returncode == 2
    assert messages(r.stderr)[0].startswith("WRENHOLLOW_EMULATOR_TRUST_KEYS: "), r.stderr
    assert site.paths() == []


def test_the_signature_comes_from_the_origin_never_a_mirror(state, site, data, key, tmp_path):
    from fetch_helpers import Site
    mirror = Site(tmp_path / "mirror")
    try:
        body = index_doc(site, data)
        url = publish_index(site, body, None)
        # The mirror holds a good signature of the origin's index; it is never asked.
        (mirror.root / "index.json.minisig").write_bytes(key.sign_bytes(body))
        rule = site.url("/") + "=" + mirror.url("/")
        r = run(["--index-url", url, "--mirror", rule, "--trust-key", key.public_key,
                 "list", "--json"], state=state)
        assert r.returncode == 0, r.stderr
        assert messages(r.stderr)[0].startswith(INVALID + "cannot fetch " + url), r.stderr
        assert mirror.paths() == []
    finally:
        mirror.stop()


def test_an_index_signed_before_the_cached_one_is_refused(state, site, data, key):
    now = int(time.time())
    url = publish_index(site, index_doc(site, data, ids=("a",)), key, timestamp=now - 100)
    succeeded(launch(state, url, ["fetch", "a"], [key.public_key]), "a")
    cached = cache_files(state)

    publish_index(site, index_doc(site, data, ids=("a", "old")), key, timestamp=now - 1000)
    rows, warnings = list_json(state, url, [key.public_key])
    assert warnings == ["cannot fetch the image index: index is older than the one already seen"]
    assert [(r["id"], r["signed"]) for r in rows] == [("a", True)]
    assert cache_files(state) == cached

    # The same signing time again, and a later one, are taken.
    publish_index(site, index_doc(site, data, ids=("a", "same")), key, timestamp=now - 100)
    assert [r["id"] for r in list_json(state, url, [key.public_key])[0]] == ["a", "same"]
    publish_index(site, index_doc(site, data, ids=("a", "new")), key, timestamp=now)
    assert [r["id"] for r in list_json(state, url, [key.public_key])[0]] == ["a", "new"]


EXPIRED = "2001-02-03T04:05:06Z"


def test_an_expired_index_online_and_offline(state, site, data, key):
    keys = [key.public_key]
    url = publish_index(site, index_doc(site, data, ids=("a", "b"), expires="2999-01-01T00:00:00Z"),
                        key, timestamp=int(time.time()) - 100)
    succeeded(launch(state, url, ["fetch", "a"], keys), "a")

    # Online: a fresh index past its expiry is no refresh, and the cache stays as it was.
    cached = cache_files(state)
    publish_index(site, index_doc(site, data, ids=("a", "b", "c"), expires=EXPIRED), key)
    rows, warnings = list_json(state, url, keys)
    assert warnings == ["cannot fetch the image index: the image index expired on " + EXPIRED]
    assert [(r["id"], r["signed"]) for r in rows] == [("a", True)]
    assert cache_files(state) == cached

    # The cache itself past its expiry, as after a long time offline, in an earlier build's form.
    plant_earlier_cache(state, (site.root / "index.json").read_bytes(),
                        (site.root / "index.json.minisig").read_bytes())
    for offline in (True, False):
        rows, warnings = list_json(state, url, keys, offline=offline)
        assert [(r["id"], r["signed"]) for r in rows] == [("a", True)]
        assert warnings[-1].endswith("the image index expired on " + EXPIRED), warnings

    site.clear()
    message = failed(launch(state, url, ["fetch", "b"], keys), 4)
    assert message == "the image index expired on %s; not downloading from it" % EXPIRED
    assert not (state / "images" / "b").exists()
    assert site.image_gets("img") == []
    # An installed image is named at once, without the network.
    site.clear()
    succeeded(launch(state, url, ["fetch", "a"], keys), "a")
    assert site.paths() == []


def test_a_tampered_cache_reads_as_no_cache(state, site, data, key):
    keys = [key.public_key]
    url = publish_index(site, index_doc(site, data, ids=("a", "b")), key)
    succeeded(launch(state, url, ["fetch", "a"], keys), "a")
    cache = cached_body_path(state)
    good = cache.read_bytes()

    def offline_rows(keys):
        return [(r["id"], r["status"], r["signed"])
                for r in list_json(state, url, keys, offline=True)[0]]

    assert offline_rows(keys) == [("a", "Downloaded", True)]
    # A local-only row: the tampered cache is no index at all.
    cache.write_bytes(good.replace(b'"size"', b'"size" ', 1))
    assert offline_rows(keys) == [("a", "Downloaded", False)]
    cache.write_bytes(good)
    sig = state / "signed-index"
    sig.write_bytes(sig.read_bytes().replace(b"timestamp:", b"timestamp:1", 1))
    assert offline_rows(keys) == [("a", "Downloaded", False)]
    # Without a key the same cache is an unsigned index, as before.
    assert offline_rows([]) == [("a", "Downloaded", False)]
    sig.unlink()
    assert offline_rows(keys) == [("a", "Downloaded", False)]


def test_a_signed_index_without_a_digest_downloads_nothing(state, site, data, key):
    keys = [key.public_key]
    doc = {"images": [site.entry("a", "img", data, sha256=None),
                      site.entry("b", "img", data, sha256="not a digest")]}
    url = publish_index(site, json.dumps(doc).encode(), key)
    for image_id in ("a", "b"):
        site.clear()
        message = failed(launch(state, url, ["fetch", image_id], keys), 5)
        assert message == "the signed index gives no digest for " + image_id
        assert site.image_gets("img") == [] and "/img.sha256" not in site.paths()
    # A digest the user gives is still taken.
    r = launch(state, url, ["fetch", "--url", site.url("/img"), "--sha256", sha256(data)], keys)
    succeeded(r, "custom")


def test_the_window_keeps_working_from_the_cache_when_the_index_is_refused(
        state, site, data, key, tmp_path, display):
    from gui_helpers import gui_env
    keys = [key.public_key]
    url = publish_index(site, index_doc(site, data, ids=("a", "b")), key)
    succeeded(launch(state, url, ["fetch", "a"], keys), "a")
    cached = cache_files(state)
    # Served now: an index that does not match its signature.
    (site.root / "index.json").write_bytes(index_doc(site, data, ids=("a", "b", "c")))
    site.clear()
    r = run(["--index-url", url, "--trust-key", key.public_key, "gui"], state=state,
            env=gui_env(display, tmp_path, keys="enter"), timeout=60)
    assert (r.returncode, r.stdout) == (0, b"id=a\nssh_port=2222\n"), r.stderr
    assert "/index.json.minisig" in site.paths()
    assert cache_files(state) == cached


def error_ink(shot):
    """Pixels in the status line's error colour (a light red) in a window screenshot."""
    from gui_helpers import read_bmp
    width, _, rows = read_bmp(shot)
    return sum(1 for row in rows for x in range(width)
               if row[3 * x] > 200 and 80 < row[3 * x + 1] < 150 and 70 < row[3 * x + 2] < 140)


def test_the_window_status_line_shows_a_refused_index(state, site, data, key, tmp_path, display):
    from gui_helpers import gui_env
    url = publish_index(site, index_doc(site, data, ids=("a", "b")), key)
    ink = []
    for name, tamper in (("valid", False), ("refused", True)):
        if tamper:
            (site.root / "index.json").write_bytes(index_doc(site, data, ids=("a", "c")))
        shot = tmp_path / (name + ".bmp")
        r = run(["--index-url", url, "--trust-key", key.public_key, "gui"], state=state,
                env=gui_env(display, tmp_path, smoke="3", screenshot=shot), timeout=60)
        assert r.returncode == 10, r.stderr
        ink.append(error_ink(shot))
    assert ink[0] == 0 and ink[1] > 50, ink


# Present but not a UTC time string: each would otherwise mean "never expires".
BAD_EXPIRES = [(978494706, "978494706"), (1.5e9, "1500000000.0"), (None, "null"), ("", '""'),
               ([EXPIRED], "an array"), ({"at": EXPIRED}, "an object"), (True, "true"),
               ("tomorrow", "tomorrow")]


@pytest.mark.parametrize("expires, shown", BAD_EXPIRES, ids=[repr(c[0]) for c in BAD_EXPIRES])
def test_an_expiry_that_is_not_a_utc_time_is_refused(state, site, data, key, expires, shown):
    keys = [key.public_key]
    url = publish_index(site, index_doc(site, data, ids=("a",)), key,
                        timestamp=int(time.time()) - 100)
    succeeded(launch(state, url, ["fetch", "a"], keys), "a")
    cached = cache_files(state)

    publish_index(site, index_doc(site, data, ids=("a", "b"), expires=expires), key)
    rows, warnings = list_json(state, url, keys)
    assert warnings == ["cannot fetch the image index: index expiry is not a UTC time: " + shown]
    assert [r["id"] for r in rows] == ["a"]
    assert cache_files(state) == cached
    site.clear()
    r = launch(state, url, ["fetch", "b"], keys)
    assert failed(r, 3) == "no such image: b (see --list)"
    assert site.image_gets("img") == []


@pytest.mark.parametrize("cache", ["none", "in date"])
def test_an_image_only_an_expired_fresh_index_offers_is_refused_as_expired(state, site, data, key,
                                                                           cache):
    keys = [key.public_key]
    if cache == "in date":
        url = publish_index(site, index_doc(site, data, ids=("a",)), key,
                            timestamp=int(time.time()) - 100)
        succeeded(launch(state, url, ["fetch", "a"], keys), "a")
    url = publish_index(site, index_doc(site, data, ids=("a", "b"), expires=EXPIRED), key)
    site.clear()
    for args in (["b"], ["--auto"] if cache == "none" else ["b", "--update"]):
        r = launch(state, url, ["fetch", *args], keys)
        assert failed(r, 4) == "the image index expired on %s; not downloading from it" % EXPIRED
        assert messages(r.stderr)[0] == "cannot fetch the image index: the image index expired " \
            "on " + EXPIRED, r.stderr
    assert site.image_gets("img") == [] and not (state / "images" / "b").exists()


class RacingPublisher:
    """A loopback server of /index.json and its signature that publishes the next of
    `publishes` ((body, signature) pairs) right after each index it sends, as a publisher
    replacing both files between a client's two requests does. Stops by itself after a minute."""

    def __init__(self, publishes):
        import http.server
        import threading
        self.publishes = list(publishes)
        self.at = 0
        self.paths = []
        publisher = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                publisher.paths.append(self.path)
                body, signature = publisher.publishes[publisher.at]
                if self.path == "/index.json":
                    publisher.at = min(publisher.at + 1, len(publisher.publishes) - 1)
                    self.answer(body)
                elif self.path == "/index.json.minisig":
                    self.answer(signature)
                else:
                    self.send_error(404)

            def answer(self, payload):
                self.send_response(200)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d/index.json" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, args=(0.05,), daemon=True)
        self.thread.start()
        self.deadline = threading.Timer(60, self.server.shutdown)
        self.deadline.daemon = True
        self.deadline.start()

    def stop(self):
        self.deadline.cancel()
        self.server.shutdown()
        self.server.server_close()


@pytest.mark.parametrize("publishes", [2, 3], ids=["one race", "two races"])
def test_a_pair_replaced_between_the_two_requests_is_fetched_once_more(state, site, data, key,
                                                                       publishes):
    keys = [key.public_key]
    now = int(time.time())
    pairs = []
    for n in range(publishes):
        body = index_doc(site, data, ids=("a",) + tuple("v%d" % i for i in range(n + 1)))
        pairs.append((body, key.sign_bytes(body, timestamp=now - 100 + n)))
    racing = RacingPublisher(pairs)
    try:
        rows, warnings = list_json(state, racing.url, keys)
        # Asked for twice, never more: a pair that still does not verify is refused as before.
        assert racing.paths == ["/index.json", "/index.json.minisig"] * 2
        if publishes == 2:
            assert warnings == []
            assert [r["id"] for r in rows] == ["a", "v0", "v1"]
            assert cache_files(state) == list(pairs[1])
        else:
            assert len(warnings) == 1 and warnings[0].startswith(INVALID), warnings
            assert "does not match" in warnings[0]
            assert rows == [] and cache_files(state) == [None, None]
    finally:
        racing.stop()


def test_a_mismatched_pair_an_earlier_build_left_is_replaced_by_the_next_refresh(state, site,
                                                                                  data, key):
    keys = [key.public_key]
    now = int(time.time())
    url = publish_index(site, index_doc(site, data, ids=("a",)), key, timestamp=now - 100)
    succeeded(launch(state, url, ["fetch", "a"], keys), "a")
    old_body = cache_files(state)[0]
    # As a kill between the two writes of an earlier build left it: the new signature beside
    # the old bytes.
    body = index_doc(site, data, ids=("a", "b"))
    publish_index(site, body, key, timestamp=now)
    signature = (site.root / "index.json.minisig").read_bytes()
    plant_earlier_cache(state, old_body, signature)
    assert list_json(state, url, keys, offline=True)[0][0]["signed"] is False

    rows, warnings = list_json(state, url, keys)
    assert warnings == [] and [(r["id"], r["signed"]) for r in rows] == [("a", True), ("b", True)]
    assert cache_files(state) == [body, signature]
    assert sorted(p.name for p in state.iterdir() if p.name.startswith("index")) == []
    assert list_json(state, url, keys, offline=True)[0][0]["signed"] is True
