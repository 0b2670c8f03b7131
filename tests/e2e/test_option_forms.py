"""Options written "--name=value" as well as "--name value", for the global options and for the
commands' own; "--name=" with nothing after it is a missing value."""
import hashlib

import pytest

from conftest import base_env, run
from fetch_helpers import image_bytes, installed_bytes, messages
from gui_helpers import display, gui_env, install  # noqa: F401  (display: a fixture)


def usage_text(stderr):
    return stderr.startswith(b"wrenhollow-emulator-launcher ") and b"\nOptions:\n" in stderr


def retry_joined(site, tmp_path, request):
    data = image_bytes(3000, 1)
    site.publish("img", data)
    index = site.write_index([site.entry("net", "img", data, path="/f/status=503/img")])
    r = run(["--index-url=" + index, "--retry=2", "fetch", "net"], state=tmp_path / "s")
    assert r.returncode == 4, r.stderr
    # The first attempt and two more.
    assert len(site.image_gets("img")) == 3, site.paths()


def state_joined(site, tmp_path, request):
    state = tmp_path / "joined state"
    r = run(["--state=%s" % state, "--index-url", site.write_index([]), "list", "--json"])
    assert (r.returncode, r.stdout) == (0, b"[]\n"), r.stderr
    assert (state / "images").is_dir()


def fetch_url_and_digest_joined(site, tmp_path, request):
    data = image_bytes(5000, 2)
    # No checksum document: the digest can only have come from --sha256=.
    (site.root / "img").write_bytes(data)
    state = tmp_path / "s"
    r = run(["--index-url", site.write_index([]), "fetch", "--url=" + site.url("/img"),
             "--sha256=" + hashlib.sha256(data).hexdigest()], state=state)
    assert (r.returncode, r.stdout) == (0, b"id=custom\n"), r.stderr
    assert installed_bytes(state, "custom") == data
    assert not any(p.endswith(".sha256") for p in site.paths())


def gui_port_joined(site, tmp_path, request):
    display = request.getfixturevalue("display")
    state = tmp_path / "s"
    install(state, "a", b"A")
    r = run(["--index-url", "", "gui", "--ssh-port=off"], state=state,
            env=gui_env(display, tmp_path, keys="enter"), timeout=60)
    assert (r.returncode, r.stdout) == (0, b"id=a\nssh_port=off\n"), r.stderr


def prune_days_joined(site, tmp_path, request):
    r = run(["prune", "--unused-for=30", "--dry-run", "--json"], state=tmp_path / "s")
    assert r.returncode == 0, r.stderr


def retry_empty(site, tmp_path, request):
    r = run(["--retry=", "list"], state=tmp_path / "s")
    assert (r.returncode, r.stdout) == (2, b"") and usage_text(r.stderr), r.stderr
    # The same as a missing value at the end of the line.
    r = run(["--retry"], state=tmp_path / "s")
    assert (r.returncode, r.stdout) == (2, b"") and usage_text(r.stderr), r.stderr
    assert not (tmp_path / "s").exists()


def command_values_empty(site, tmp_path, request):
    cases = [
        (["fetch", "--url="], "fetch: unknown option --url"),
        (["fetch", "--url", "u", "--sha256="], "fetch: unknown option --sha256"),
        (["prune", "--unused-for="], "prune: --unused-for needs a whole number of days"),
        (["gui", "--ssh-port="], "gui: unknown option --ssh-port"),
    ]
    for args, message in cases:
        r = run(["--index-url", ""] + args, state=tmp_path / "s", env=base_env())
        assert (r.returncode, messages(r.stderr)) == (2, [message]), args
        # The form without "=" at the end of the line says the same.
        r = run(["--index-url", ""] + args[:-1] + [args[-1].rstrip("=")], state=tmp_path / "s")
        assert (r.returncode, messages(r.stderr)) == (2, [message]), args


@pytest.mark.parametrize("case", [retry_joined, state_joined, fetch_url_and_digest_joined,
                                  gui_port_joined, prune_days_joined, retry_empty,
                                  command_values_empty], ids=lambda c: c.__name__)
def test_option_forms(launcher, site, tmp_path, request, case):
    case(site, tmp_path, request)
