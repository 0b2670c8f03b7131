"""Texts of the index and the network reach the terminal without the characters a terminal acts
on: C1 controls (U+009B is a CSI on many terminals) and the bidirectional controls that reorder
a line are shown as "?", as C0 controls always were."""
import pytest

from conftest import run
from fetch_helpers import image_bytes, messages, succeeded

# (what the index says, what is printed)
CONTROLS = [
    ("\u009b31mred", "?31mred"),
    ("\u0085next\u0080\u009f", "?next??"),
    ("evil\u202egpj.exe", "evil?gpj.exe"),
    ("\u202a\u202b\u202c\u202d", "????"),
    ("\u2066\u2067\u2068\u2069x", "????x"),
    ("caf\u00e9 \u00a0\u2069\u206a", "caf\u00e9 \u00a0?\u206a"),  # only the controls
]


@pytest.mark.parametrize("text, shown", CONTROLS, ids=[repr(c[0]) for c in CONTROLS])
def test_list_and_fetch_escape_c1_and_bidirectional_controls(state, site, text, shown):
    data = image_bytes(2000, 7)
    site.publish("img", data)
    index = site.write_index([site.entry("alpha", "img", data, label="L" + text,
                                         version="v" + text)])
    r = run(["--index-url", index, "fetch", "alpha"], state=state, timeout=60)
    succeeded(r, "alpha")
    assert messages(r.stderr)[0] == "downloading L%s (%s)" % (shown, site.url("/img")), r.stderr

    r = run(["--index-url", index, "list"], state=state, timeout=60)
    assert r.returncode == 0, r.stderr
    row = r.stdout.decode().splitlines()[1]
    assert row.startswith("alpha ") and " v%s " % shown in row, r.stdout
    for out in (r.stdout, r.stderr):
        decoded = out.decode()
        assert not any(0x80 <= ord(c) <= 0x9f or 0x202a <= ord(c) <= 0x202e or
                       0x2066 <= ord(c) <= 0x2069 for c in decoded), out
