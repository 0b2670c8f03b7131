import os
import subprocess
import sys

import pytest

SUPPORT_DIR = os.environ.get(
    "WRENHOLLOW_TEST_SUPPORT_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, SUPPORT_DIR)

LAUNCHER = os.environ.get("WRENHOLLOW_LAUNCHER", "")

from fetch_helpers import Site  # noqa: E402  (needs the support directory on the path)


# The first wait before a retry, for every test but those that measure the back-off itself
# (they pass WRENHOLLOW_EMULATOR_RETRY_WAIT_MS=None for the launcher's own second).
QUICK_RETRY_WAIT_MS = "5"


def base_env(**extra):
    """An environment without the launcher's own variables but the short retry wait, plus
    `extra` (None removes)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("WRENHOLLOW_")
           and k not in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY")}
    env["WRENHOLLOW_LAUNCHER"] = LAUNCHER
    env["WRENHOLLOW_EMULATOR_RETRY_WAIT_MS"] = QUICK_RETRY_WAIT_MS
    for key, value in extra.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run(args, state=None, env=None, timeout=120, **kwargs):
    """Runs the launcher; `state` becomes --state when given. Returns CompletedProcess (bytes)."""
    argv = [LAUNCHER]
    if state is not None:
        argv += ["--state", str(state)]
    argv += list(args)
    return subprocess.run(argv, env=env if env is not None else base_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=timeout, **kwargs)


@pytest.fixture
def launcher():
    if not LAUNCHER or not os.path.exists(LAUNCHER):
        pytest.skip("WRENHOLLOW_LAUNCHER does not name the built launcher")
    return LAUNCHER


@pytest.fixture
def state(tmp_path, launcher):
    return tmp_path / "state"


@pytest.fixture
def site(tmp_path):
    """A loopback server publishing images and index documents under tmp_path/www."""
    s = Site(tmp_path / "www")
    yield s
    s.stop()
