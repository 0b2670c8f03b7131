"""The window as a chooser, under real pointer and key input: sorting by each column, the filter
typed on the keyboard, the window's size on a small screen at every scale, labels shown whole,
the status line of a delta update and of a refused index, and Escape in the port field."""
import json
import os
import random
import re
import shutil
import signal
import subprocess

import pytest

import cli_state_helpers
from conftest import run
from gui_helpers import (Xvfb, digest, display, entry, frame_text, gui_env,  # noqa: F401
                         have_xvfb, ink, ink_clusters, install, read_bmp, write_index, xdotool)
from test_gui_input import (BUTTON_Y, UPDATE_BUTTON, PORT_FIELD, button_enabled,  # noqa: F401
                            open_window, row_position, settled_window, wait_for, windows)
from test_gui_rows import row_span

EDGE_X = 14  # inside the table's left padding, where only the row's colour shows
HEADER_Y = (97, 121)  # the table's header row at scale 1


def install_image(state, image_id, data, label, version, channel=""):
    meta = {"id": image_id, "label": label, "version": version, "size": len(data),
            "channel": channel}
    return cli_state_helpers.install(state, image_id, data, meta=meta)


def is_selected(rows, i):
    """Whether row `i` has the selected row's fill: blue, not a dark grey."""
    r, g, b = rows[(row_span(i)[0] + row_span(i)[1]) // 2][3 * EDGE_X: 3 * EDGE_X + 3]
    return b > 150 and b > r + 60


def row_ink(rows, i):
    """The bright text pixels of row `i`, which name it whatever its place."""
    top, bottom = row_span(i)
    return {(x, y - top) for y in range(top + 3, bottom - 3) for x in range(16, 640)
            if ink(rows, x, y, threshold=200)}


def shown_order(rows, known, selected_id, count):
    """Ids of the rows as the picture shows them, told apart by their texts in `known`; the
    selected row, drawn on another colour, is `selected_id`. Rows alternate their shade, which
    moves a few faint pixels across the threshold, so the closest text is taken, when it is
    close."""
    order = []
    for i in range(count):
        if is_selected(rows, i):
            order.append(selected_id)
            continue
        seen = row_ink(rows, i)
        (best, found), (second, _) = sorted((len(seen ^ v), k) for k, v in known.items())[:2]
        assert 2 * best < second, (i, best, second)
        order.append(found)
    return order


# Published: a (installed, current), b (not downloaded), c (installed, older); d is installed
# only. Each column orders them differently, and "1.10" comes after "1.9".
SORT_ROWS = {
    "a": ("Charlie", "1.10", 2000),
    "b": ("alpha", "1.9", 1000),
    "c": ("Delta", "2.0", 500),
    "d": ("bravo", "0.5", 3000),
}
SORTED = [
    ("Image", ["b", "d", "a", "c"]),
    ("Version", ["d", "b", "a", "c"]),
    ("Size", ["c", "b", "a", "d"]),
    # Installed first, then an update, then what can be downloaded, then what is gone.
    ("Status", ["a", "c", "b", "d"]),
]


def sort_fixture(state, tmp_path):
    published = []
    for image_id in "abc":
        label, version, size = SORT_ROWS[image_id]
        data = image_id.encode() * size
        published.append(entry(image_id, "http://127.0.0.1:9/" + image_id, data, label=label,
                               version=version))
    install_image(state, "a", b"a" * 2000, "Charlie", "1.10")
    install_image(state, "c", b"old c", "Delta", "1.0")
    install_image(state, "d", b"d" * 3000, "bravo", "0.5")
    url = "file://%s" % write_index(tmp_path / "www" / "index.json", published)
    listed = run(["--index-url", url, "list", "--json"], state=state, timeout=60)
    assert listed.returncode == 0, listed.stderr
    return url, [r["id"] for r in json.loads(listed.stdout)]


def test_each_column_sorts_both_ways_and_the_selection_stays(state, tmp_path, display,
                                                             launcher, windows):
    url, catalog = sort_fixture(state, tmp_path)
    w = open_window(windows, display, state, tmp_path, index_url=url)
    assert wait_for(lambda: (state / "index.json").exists(), w)
    first = settled_window(w, lambda rows: len(ink_clusters(rows, 16, 640, *row_span(3))) > 3)
    assert first
    selected = [i for i in range(4) if is_selected(first, i)]
    assert len(selected) == 1, selected
    chosen = catalog[selected[0]]
    known = {catalog[i]: row_ink(first, i) for i in range(4) if i != selected[0]}
    headers = ink_clusters(first, 16, 640, *HEADER_Y, gap=6)
    assert len(headers) == 4, headers
    before = first
    for (name, ascending), header in zip(SORTED, headers):
        for want in (ascending, ascending[::-1]):
            w.click(header[0] + 4, (HEADER_Y[0] + HEADER_Y[1]) // 2)
            shown = settled_window(w, lambda rows: rows != before)
            assert shown, name
            assert shown_order(shown, known, chosen, 4) == want, name
            before = shown
    # Through every order the selection stayed on the image first chosen.
    w.key("Return")
    code, out, err = w.finish()
    assert (code, out) == (0, b"id=%s\nssh_port=2222\n" % chosen.encode()), err


def filter_fixture(state):
    install_image(state, "alpine", b"A", "Alpine Linux 3.19", "3.19")
    install_image(state, "debian", b"D", "Debian 12", "12.5")
    install_image(state, "fedora", b"F", "Fedora 40 Workstation", "40", channel="edge")


@pytest.mark.parametrize("actions, chosen", [
    # The selected row (alpine) is hidden, so the first row shown is selected and booted.
    ([("type", "DEB"), ("key", "Return")], "debian"),
    ([("type", "edge"), ("key", "Return")], "fedora"),  # the channel
    ([("type", "12.5"), ("key", "Return")], "debian"),  # the version
    ([("type", "fedora"), ("key", "Up"), ("key", "Return")], "fedora"),
    # Nothing matches: Enter boots nothing, Escape empties the filter and the window stays.
    ([("type", "zzz"), ("key", "Return"), ("key", "Escape"), ("key", "Return")], "alpine"),
    # Out of the field, Escape still empties the filter before it would close the window.
    ([("type", "fed"), ("click", 0), ("key", "Escape"), ("key", "Up"), ("key", "Return")],
     "debian"),
])
def test_the_filter_typed_on_the_keyboard(state, tmp_path, display, launcher, windows, actions,
                                          chosen):
    filter_fixture(state)
    w = open_window(windows, display, state, tmp_path)
    xdotool(display, "key", "--delay", "60", "ctrl+f")
    shown = settled_window(w)
    for kind, arg in actions:
        if kind == "type":
            xdotool(display, "type", "--delay", "60", arg)
        elif kind == "click":
            w.click(*row_position(arg))
        else:
            xdotool(display, "key", arg)
        shown = settled_window(w, lambda rows, before=shown: True)
    code, out, err = w.finish()
    assert (code, out) == (0, b"id=%s\nssh_port=2222\n" % chosen.encode()), err


QUIT_BUTTON = (620, BUTTON_Y)


# Typed while the window is stopped, Ctrl+F and the letters after it reach it in one batch, as
# from a fast typist when a frame is slow.
@pytest.mark.parametrize("busy", [False, True])
def test_a_filter_that_matches_nothing_says_so(state, tmp_path, display, launcher, windows, busy):
    filter_fixture(state)
    shot = tmp_path / "nothing.bmp"
    # A countdown that never ends: the last frame is the one the Quit button ends the run with.
    w = open_window(windows, display, state, tmp_path, smoke="1000000", screenshot=shot)
    if busy:
        os.kill(w.proc.pid, signal.SIGSTOP)
    try:
        xdotool(display, "key", "ctrl+f")
        xdotool(display, "type", "--delay", "0" if busy else "60", "zzz")
    finally:
        if busy:
            os.kill(w.proc.pid, signal.SIGCONT)
    assert settled_window(w)
    w.click(*QUIT_BUTTON)
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err
    text = frame_text(shot)
    assert 'No image matches "zzz".' in text, text
    assert "Debian" not in text and "Alpine" not in text, text


def test_the_selected_row_stands_out_from_a_hovered_one(state, tmp_path, display, launcher,
                                                        windows):
    for image_id in "abc":
        install(state, image_id, image_id.encode())
    w = open_window(windows, display, state, tmp_path)
    plain = settled_window(w)
    w.move(*row_position(2))
    hovered = settled_window(w, lambda rows: rows != plain)
    assert hovered

    def fill(i):
        return hovered[(row_span(i)[0] + row_span(i)[1]) // 2][3 * EDGE_X: 3 * EDGE_X + 3]

    def away(a, b):
        return sum(abs(x - y) for x, y in zip(a, b))

    assert is_selected(hovered, 0) and not is_selected(hovered, 2)
    # Against the plain row between them, the selected row's fill is far stronger.
    assert away(fill(0), fill(1)) > 3 * away(fill(2), fill(1)) > 0, (fill(0), fill(1), fill(2))
    w.key("Escape")
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err


def test_escape_empties_the_filter_then_closes_the_window(state, tmp_path, display, launcher,
                                                          windows):
    filter_fixture(state)
    w = open_window(windows, display, state, tmp_path)
    xdotool(display, "key", "ctrl+f")
    xdotool(display, "type", "--delay", "60", "zzz")
    assert settled_window(w)
    xdotool(display, "key", "Escape")
    assert settled_window(w)
    assert w.proc.poll() is None
    xdotool(display, "key", "Escape")
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err


def test_escape_in_the_port_field_ends_the_editing_only(state, tmp_path, display, launcher,
                                                         windows):
    install(state, "a", b"A")
    w = open_window(windows, display, state, tmp_path)
    w.click(*PORT_FIELD)
    xdotool(display, "type", "--delay", "60", "9")
    xdotool(display, "key", "Escape")
    assert settled_window(w)
    assert w.proc.poll() is None
    # The edit was given up: the port is the one the field held before.
    xdotool(display, "key", "Return")
    code, out, err = w.finish()
    assert (code, out) == (0, b"id=a\nssh_port=2222\n"), err


SMALL_SCREEN = (1280, 800)


@pytest.fixture(scope="module")
def small_screens():
    """Private 1280x800 X servers, one per DPI asked for."""
    if not have_xvfb():
        pytest.skip("Xvfb is not installed")
    started = {}

    def screen(dpi):
        if dpi not in started:
            started[dpi] = Xvfb(*SMALL_SCREEN, dpi=dpi)
            started[dpi].start()
        return started[dpi].display

    yield screen
    for x in started.values():
        x.stop()


@pytest.mark.parametrize("scale, dpi, size, minimum", [
    ("1", None, (660, 440), (520, 320)),
    ("2", None, (1280, 800), (1040, 640)),
    ("4", None, (1280, 800), (1280, 800)),
    # No variable: the display's 144 DPI make a scale of 1.5.
    (None, 144, (990, 660), (780, 480)),
])
def test_the_window_fits_a_small_screen_at_every_scale(state, tmp_path, small_screens, launcher,
                                                       windows, scale, dpi, size, minimum):
    install(state, "a", b"A")
    w = open_window(windows, small_screens(dpi), state, tmp_path, scale=scale)
    assert w.input.geometry("Wrenhollow Emulator 0.1.0") == (size, minimum)
    x, y = w.origin
    assert (x, y) == ((SMALL_SCREEN[0] - size[0]) // 2, (SMALL_SCREEN[1] - size[1]) // 2)
    w.input.key("Escape")
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err


def test_a_label_of_40_characters_is_shown_whole_at_660_pixels(state, tmp_path, display):
    label = "Debian GNU/Linux 12 bookworm ARM64 cloud"
    assert len(label) == 40
    install(state, "a", b"A", label=label)
    install(state, "b", b"B", label="Beta")
    shot = tmp_path / "shot.bmp"
    r = run(["--index-url", "", "gui"], state=state,
            env=gui_env(display, tmp_path, screenshot=shot), timeout=60)
    assert (r.returncode, r.stdout) == (10, b""), r.stderr
    assert read_bmp(shot)[:2] == (660, 440)
    assert "| %s | 1.0 |" % label in frame_text(shot), frame_text(shot)


def test_a_column_dragged_narrower_cuts_the_label_and_stays(state, tmp_path, display, launcher,
                                                            windows):
    label = "Debian GNU/Linux 12 bookworm ARM64 cloud"
    install(state, "a", b"A", label=label)
    shot = tmp_path / "dragged.bmp"
    w = open_window(windows, display, state, tmp_path, smoke="1000000", screenshot=shot)
    first = settled_window(w)
    version_x = ink_clusters(first, 16, 640, *HEADER_Y, gap=6)[1][0]
    # The border between Image and Version, in the header, dragged 150 pixels to the left.
    y = (HEADER_Y[0] + HEADER_Y[1]) // 2
    left, top = w.origin
    w.input.drag(left + version_x - 9, top + y, left + version_x - 159, top + y)
    w.move(300, 49)
    dragged = settled_window(w, lambda rows: rows != first)
    assert dragged
    assert ink_clusters(dragged, 16, 640, *HEADER_Y, gap=6)[1][0] < version_x - 100
    w.click(*QUIT_BUTTON)
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err
    text = frame_text(shot)
    assert label not in text and "| Debian GNU/Linux" in text and "... | 1.0 |" in text, text


def status_line_rows(shot, colour):
    """The y positions of the window's lower part holding `colour` text."""
    width, height, rows = read_bmp(shot)
    found = []
    for y in range(300, height):
        if any(colour(rows[y][3 * x: 3 * x + 3]) for x in range(width)):
            found.append(y)
    return width, height, found


def is_error_red(px):
    return px[0] > 200 and 80 < px[1] < 150 and 70 < px[2] < 140


def test_a_refused_index_is_named_in_the_status_line_and_the_empty_view(state, site, tmp_path,
                                                                       display):
    from signing import make_key
    key = make_key(str(tmp_path), "publisher")
    body = json.dumps({"images": [entry("a", site.url("/a"), b"A")]}).encode()
    (site.root / "index.json").write_bytes(body)
    key.sign_file(str(site.root / "index.json"))
    # Served now: an index that does not match its signature.
    (site.root / "index.json").write_bytes(body.replace(b'"a"', b'"b"'))
    shot = tmp_path / "refused.bmp"
    r = run(["--index-url", site.url("/index.json"), "--trust-key", key.public_key, "gui"],
            state=state, env=gui_env(display, tmp_path, screenshot=shot), timeout=60)
    assert r.returncode == 10, r.stderr
    text = frame_text(shot)
    assert "The image list was refused. Showing the images known before." in text, text
    assert ("No images are downloaded, and the image list was refused: index signature is not "
            "valid: ") in text, text
    assert "Check the network" not in text, text
    assert "The image list was refused: index signature is not valid: " in text, text
    # The line wraps inside the window, clear of its bottom edge.
    width, height, red = status_line_rows(shot, is_error_red)
    assert red and red[-1] < height - 6, (red, height)
    assert red[-1] - red[0] > 20, (red, text)  # two lines at least


def luminance(px):
    def channel(c):
        c /= 255.0
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in px)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def test_a_download_shows_its_rate_in_a_bar_whose_text_reads_on_both_parts(
        state, tmp_path, display, site, launcher, windows):
    from gui_helpers import publish
    data = bytes(range(256)) * 8192  # 2 MB, about 20 s at the rate served
    rel = publish(site.root, "big", data)
    write_index(site.root / "index.json",
                [entry("big", site.url("/f/rate=100000/" + rel), data, label="Big")])
    shot = tmp_path / "download.bmp"
    w = open_window(windows, display, state, tmp_path, index_url=site.url("/index.json"),
                    smoke="3", keys="enter", screenshot=shot)
    y = (row_span(0)[0] + row_span(0)[1]) // 2

    def bar():
        """The x positions of the bar's fill along row 0, and that line's colours."""
        rows = w.input.capture(w.origin[0], w.origin[1], 660, 440)
        line = [tuple(rows[y][3 * x: 3 * x + 3]) for x in range(660)]
        return [x for x, px in enumerate(line) if px == (31, 92, 153)], line

    # A fifth of the image or so: enough samples for a rate.
    assert wait_for(lambda: len(bar()[0]) > 40, w)
    filled, line = bar()
    fill, rest = line[filled[0]], line[filled[-1] + 3]
    assert rest != fill
    white = (255, 255, 255)
    assert contrast(white, fill) >= 4.5 and contrast(white, rest) >= 4.5, (fill, rest)
    # Quitting during the download keeps that frame and its texts.
    w.click(*QUIT_BUTTON)
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err
    text = frame_text(shot)
    assert re.search(r"\| Big \| 2024\.1 \| 2 MB \| \d+%  [\d.]+ KB / 2 MB  [\d.]+ KB/s", text), text
    assert "Downloading Big..." in text, text


def zsync_image(root, name, data, url):
    (root / name).write_bytes(data)
    subprocess.run(["zsyncmake", "-u", url, "-o", str(root / (name + ".zsync")), str(root / name)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def test_the_status_line_of_an_update_by_delta(state, site, tmp_path, display, launcher,
                                               windows):
    if shutil.which("zsyncmake") is None:
        pytest.skip("zsyncmake is not installed (scripts/setup installs zsync)")
    rng = random.Random(7)
    old = rng.randbytes(2 << 20)
    new = old[:1 << 20] + rng.randbytes(64 * 1024) + old[(1 << 20) + 64 * 1024:]
    (site.root / "old.qcow2").write_bytes(old)
    index = site.root / "index.json"
    index.write_text(json.dumps({"images": [
        entry("alpha", site.url("/old.qcow2"), old, label="Alpha image")]}))
    fetched = run(["--index-url", site.url("/index.json"), "fetch", "alpha"], state=state,
                  timeout=60)
    assert fetched.returncode == 0, fetched.stderr
    zsync_image(site.root, "alpha.qcow2", new, site.url("/alpha.qcow2"))
    index.write_text(json.dumps({"images": [
        entry("alpha", site.url("/alpha.qcow2"), new, label="Alpha image",
              zsync="alpha.qcow2.zsync")]}))
    shot = tmp_path / "delta.bmp"
    # A countdown that never ends: the last frame is the one Escape ends the run with.
    w = open_window(windows, display, state, tmp_path, index_url=site.url("/index.json"),
                    smoke="1000000", screenshot=shot)
    assert settled_window(w, lambda rows: button_enabled(rows, UPDATE_BUTTON))
    w.click(*UPDATE_BUTTON)
    base = state / "images" / "alpha" / "base.qcow2"
    assert wait_for(lambda: base.read_bytes() == new and
                    not (base.parent / "base.qcow2.part").exists(), w)
    assert settled_window(w)
    w.key("Escape")
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err
    text = frame_text(shot)
    assert "Updated Alpha image by delta, fetching " in text, text
    assert digest(new) == digest(base.read_bytes())
