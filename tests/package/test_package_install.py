"""dpkg -i of the launcher's package alone, with SDL kept from loading: fetch and list work, and
gui names the window's package and exits 20; then, with the window's package installed too, the
window opens under Xvfb. This installs into the machine, so it runs only as root where neither
package is installed yet (CI's throwaway machine), one run at a time, and purges both after."""
import fcntl
import glob
import json
import os
import shutil
import subprocess
import sys
import time

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from conftest import SUPPORT_DIR  # noqa: E402,F401  (puts the support directory on the path)
from fetch_helpers import Site, image_bytes  # noqa: E402
from gui_helpers import Xvfb, gui_env, have_xvfb  # noqa: E402
from test_package import GUI_NAME, MULTIARCH, NAME, run  # noqa: E402

PROGRAM = "/usr/bin/" + NAME
LOCK = "/run/lock/wrenhollow-package-install-test.lock"


def installed(package):
    r = run(["dpkg-query", "-W", "-f=${db:Status-Status}", package])
    return r.returncode == 0 and r.stdout.strip() not in ("", "not-installed", "config-files")


def dpkg(args, deadline_seconds=300):
    """dpkg with `args`, waiting while another dpkg or apt holds the package database."""
    deadline = time.monotonic() + deadline_seconds
    while True:
        r = run(["dpkg"] + args)
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > deadline:
            return r
        time.sleep(1)  # pace: another package manager holds the lock


@pytest.fixture(scope="module")
def machine():
    """Root, no copy of either package yet, and the two .debs to install."""
    deb = os.environ.get("WRENHOLLOW_PACKAGE", "")
    gui_deb = os.environ.get("WRENHOLLOW_GUI_PACKAGE", "")
    if not deb or not gui_deb:
        pytest.skip("WRENHOLLOW_PACKAGE and WRENHOLLOW_GUI_PACKAGE do not name the packages")
    if os.geteuid() != 0:
        pytest.skip("installing the packages needs root")
    os.makedirs(os.path.dirname(LOCK), exist_ok=True)
    with open(LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if installed(NAME) or installed(GUI_NAME) or os.path.exists(PROGRAM):
            pytest.skip("the launcher is installed on this machine already; it is left alone")
        try:
            yield deb, gui_deb
        finally:
            for package in (GUI_NAME, NAME):
                dpkg(["--purge", package])
    assert not os.path.exists(PROGRAM)


def sdl_library():
    found = glob.glob("/usr/lib/%s/libSDL2-2.0.so.0" % MULTIARCH)
    return os.path.realpath(found[0]) if found else None


def without_sdl(argv):
    """`argv` in a mount namespace of its own in which SDL's library is an empty file, as on a
    machine without it; `argv` alone where no namespace can be made or SDL is absent anyway."""
    library = sdl_library()
    if library is None or shutil.which("unshare") is None:
        return argv
    probe = run(["unshare", "--mount", "--propagation", "private", "true"])
    if probe.returncode != 0:
        return argv
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
            'mount --bind /dev/null "$0" && exec "$@"', library] + argv


def test_the_launcher_alone_then_with_its_window(machine, tmp_path):
    deb, gui_deb = machine
    r = dpkg(["-i", deb])
    assert r.returncode == 0, r.stdout + r.stderr
    assert installed(NAME) and not installed(GUI_NAME)

    site = Site(tmp_path / "www")
    try:
        data = image_bytes(50000, 7)
        site.publish("img", data)
        index = site.write_index([site.entry("alpha", "img", data)])
        state = str(tmp_path / "state")
        env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "LANG": "C.UTF-8",
               "no_proxy": "127.0.0.1", "XDG_RUNTIME_DIR": str(tmp_path)}
        base = [PROGRAM, "--state", state, "--index-url", index]

        r = run(without_sdl(base + ["fetch", "alpha"]), env=env)
        assert (r.returncode, r.stdout) == (0, "id=alpha\n"), r.stderr
        r = run(without_sdl(base + ["list", "--json"]), env=env)
        assert r.returncode == 0, r.stderr
        assert [(i["id"], i["status"]) for i in json.loads(r.stdout)] == [("alpha", "Downloaded")]
        r = run(without_sdl(base + ["gui"]), env=env)
        assert (r.returncode, r.stdout) == (20, "")
        assert r.stderr == ("wrenhollow-emulator: gui: the window is not installed; install the "
                            "package %s\n" % GUI_NAME)

        r = dpkg(["-i", gui_deb])
        assert r.returncode == 0, r.stdout + r.stderr
        if not have_xvfb():
            pytest.skip("Xvfb is not installed")
        x = Xvfb()
        x.start()
        try:
            window = dict(gui_env(x.display, tmp_path, keys="enter"), PATH=env["PATH"])
            r = run(base + ["gui"], env=window)
        finally:
            x.stop()
        assert (r.returncode, r.stdout.splitlines()[:1]) == (0, ["id=alpha"]), r.stderr
    finally:
        site.stop()
