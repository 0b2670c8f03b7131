"""The publisher killed at each of its file-system steps, and interrupted while it hashes."""

import os
import shutil
import subprocess

import pytest

from fetch_helpers import messages
from publish_helpers import (key, publisher,  # noqa: F401 (fixtures)
                             PUBLISHER, changed_disk, make_qcow2, publish, published,
                             publisher_env, raw_disk, read_site_index, write_site_index)


def test_killed_at_every_step_the_site_verifies_again_after_the_next_run(tmp_path, publisher,
                                                                         key):
    shim = os.environ.get("WRENHOLLOW_FS_SHIM", "")
    if not shim or not os.path.exists(shim):
        pytest.skip("WRENHOLLOW_FS_SHIM does not name the built file-system shim")
    if os.environ.get("WRENHOLLOW_TEST_SANITIZER"):
        pytest.skip("the shim cannot be preloaded into a sanitizer build")

    def verifies(root):
        return subprocess.run(["minisign", "-V", "-q", "-p", key.pub_path, "-m",
                               str(root / "index.json")], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode == 0

    # Small images: the walk runs the publisher twice per step.
    site = tmp_path / "small"
    site.mkdir()
    beta = raw_disk(1 << 20, 2)
    make_qcow2(site / "alpha.qcow2", raw_disk(1 << 20, 1))
    make_qcow2(site / "beta.qcow2", beta)
    write_site_index(site, [{"id": "alpha", "url": "alpha.qcow2"},
                            {"id": "beta", "url": "beta.qcow2"}])
    published(site, "--key", key.key_path, "--expires", "7d")
    make_qcow2(site / "beta.qcow2", changed_disk(beta, 0.1, 7))
    trace = tmp_path / "trace"
    probe = tmp_path / "probe"
    shutil.copytree(site, probe, copy_function=shutil.copy2)
    published(probe, "--key", key.key_path, "--expires", "7d",
              env=publisher_env(LD_PRELOAD=shim, WRENHOLLOW_SHIM_ROOT=str(probe),
                                WRENHOLLOW_SHIM_TRACE=str(trace)))
    steps = len(trace.read_text().splitlines())
    assert steps >= 6, trace.read_text()
    torn = 0
    for n in range(1, steps + 1):
        copy = tmp_path / ("kill%d" % n)
        shutil.copytree(site, copy, copy_function=shutil.copy2)
        killed = publish(copy, "--key", key.key_path, "--expires", "7d",
                         env=publisher_env(LD_PRELOAD=shim, WRENHOLLOW_SHIM_ROOT=str(copy),
                                           WRENHOLLOW_SHIM_KILL_AFTER=str(n)))
        assert killed.returncode == -9, (n, killed.stderr)
        # Only the instant between the index's rename and its signature's shows a torn pair.
        torn += 0 if verifies(copy) else 1
        published(copy, "--key", key.key_path, "--expires", "7d")
        assert verifies(copy), n
        subprocess.run(["sha256sum", "-c", "beta.qcow2.sha256"], cwd=copy, check=True,
                       stdout=subprocess.DEVNULL, timeout=60)
        assert read_site_index(copy)["images"][1]["sha256"] == read_site_index(probe)[
            "images"][1]["sha256"]
        shutil.rmtree(copy)
    assert torn <= 1, (torn, steps)


def test_an_interrupt_while_hashing_writes_nothing(tmp_path, publisher):
    site = tmp_path / "site"
    site.mkdir()
    with open(site / "large.qcow2", "wb") as f:
        f.truncate(8 << 30)  # sparse: long to hash, nothing on disk
    write_site_index(site, [{"id": "large", "url": "large.qcow2"}])
    index = (site / "index.json").read_bytes()
    proc = subprocess.Popen([PUBLISHER, str(site)], env=publisher_env(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The progress notice says the hashing is under way.
        line = proc.stderr.readline().decode()
        assert line.startswith("wrenhollow-emulator: hashing large "), line
        proc.send_signal(2)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 130, err
    assert out == b"" and messages(err)[-1] == "interrupted; nothing written"
    assert sorted(p.name for p in site.iterdir()) == ["index.json", "large.qcow2"]
    assert (site / "index.json").read_bytes() == index
