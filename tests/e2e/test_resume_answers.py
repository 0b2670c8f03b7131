"""What a resumed fetch does with a server's odd answers, and how soon it stops when asked."""

import signal
import subprocess
import time

from conftest import base_env, run
from fetch_helpers import fetch_argv, image_bytes, image_dir, installed_bytes, messages, sha256

SIZE = 512 * 1024


def half_done(state, site, data):
    d = image_dir(state, "alpha")
    d.mkdir(parents=True)
    (d / "base.qcow2.part").write_bytes(data[:SIZE // 2])
    (d / "base.qcow2.part.meta").write_text(sha256(data) + "\n")


def test_partial_answer_from_another_offset_restarts_from_zero(state, site):
    data = image_bytes(SIZE, 11)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data, path="/f/badrange/img")])
    half_done(state, site, data)
    r = run(["--index-url", index, "fetch", "alpha"], state=state, timeout=60)
    # Appending bytes from elsewhere would fail the digest and delete a good partial file.
    assert (r.returncode, r.stdout) == (0, b"id=alpha\n"), r.stderr
    assert installed_bytes(state, "alpha") == data
    ranges = [g["headers"].get("Range") for g in site.image_gets("img")]
    assert ranges == ["bytes=%d-" % (SIZE // 2), None], ranges


def test_a_signal_ends_the_wait_for_the_checksum_document(launcher, state, site):
    data = image_bytes(SIZE, 12)
    site.publish("img", data)
    # The checksum document beside the image takes far longer than the test waits.
    index = site.write_index([site.entry("alpha", "img", data, path="/f/stall=60/img")])
    p = subprocess.Popen(fetch_argv(launcher, state, index, ["alpha"]), env=base_env(),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not [r for r in site.requests() if r["path"].endswith(".sha256")]:
            assert time.monotonic() < deadline and p.poll() is None
            time.sleep(0.005)  # pace: the poll interval of a bounded wait
        sent = time.monotonic()
        p.send_signal(signal.SIGTERM)
        out, err = p.communicate(timeout=30)
        # Well below the document's own time limit.
        assert time.monotonic() - sent < 10
    finally:
        p.kill()
    assert (p.returncode, out) == (143, b""), err
    assert messages(err)[-1] == "interrupted"
