"""The image table as it looks under Xvfb: rows that stay put during a download, cut labels that
end in "...", the tooltip of a hovered row, and Enter on an image another process removed."""
from conftest import run
from gui_helpers import (display, entry, gui_env, ink_clusters, install,  # noqa: F401
                         publish, read_bmp, write_index)
from test_gui_input import (open_window, row_position, settled_window, wait_for,  # noqa: F401
                            windows)
from waiting import settled

DATA = bytes(range(256)) * 768  # 192 KiB
TABLE_TOP, TABLE_BOTTOM = 96, 343
EDGE_X = 14  # inside the table's left cell padding, where only row colours and borders show


def row_span(i):
    """Top and bottom (exclusive) of row `i` at scale 1."""
    middle = row_position(i)[1]
    return middle - 12, middle + 13


def colour_changes(rows, x, y0, y1):
    """The y positions in [y0, y1) where the colour of column `x` changes."""
    column = [rows[y][3 * x: 3 * x + 3] for y in range(y0, y1)]
    return [y0 + i for i in range(1, len(column)) if column[i] != column[i - 1]]


def capture_window(w, width=660, height=440):
    return w.input.capture(w.origin[0], w.origin[1], width, height)


def test_rows_keep_their_places_while_a_download_runs(state, tmp_path, display, site, launcher,
                                                      windows):
    install(state, "a", b"A")
    install(state, "c", b"C")
    rel = publish(site.root, "big", DATA)
    write_index(site.root / "index.json", [
        entry("a", "http://127.0.0.1:9/a", b"A"),
        entry("big", site.url("/f/rate=16000/" + rel), DATA),
        entry("c", "http://127.0.0.1:9/c", b"C")])
    w = open_window(windows, display, state, tmp_path, index_url=site.url("/index.json"))
    assert wait_for(lambda: (state / "index.json").exists(), w)
    # The refreshed table has a third row.
    listed = settled_window(w, lambda rows: ink_clusters(rows, 12, 180, *row_span(2)))
    assert listed
    w.click(*row_position(1))
    chosen = settled_window(w, lambda rows: rows != listed)
    assert chosen
    before = colour_changes(chosen, EDGE_X, TABLE_TOP, TABLE_BOTTOM)
    w.key("Return")  # Download & boot
    part = state / "images" / "big" / "base.qcow2.part"
    assert wait_for(lambda: part.exists() and part.stat().st_size > 0, w)
    # The progress bar keeps moving; the edges along the left padding must come to rest.
    during = settled(lambda: colour_changes(capture_window(w), EDGE_X, TABLE_TOP, TABLE_BOTTOM),
                     alive=lambda: w.proc.poll() is None)
    assert part.stat().st_size < len(DATA)  # still downloading
    # Header, three rows and the empty part below: every edge where it was.
    assert len(before) >= 6, before
    assert during == before
    w.proc.kill()


def test_a_label_wider_than_its_column_ends_in_dots(state, tmp_path, display, launcher):
    install(state, "a", b"A", label="Alpha Linux 2024.1 (long term support edition with extras)")
    install(state, "b", b"B", label="Beta")
    shot = tmp_path / "shot.bmp"
    r = run(["--index-url", "", "gui"], state=state,
            env=gui_env(display, tmp_path, screenshot=shot), timeout=60)
    assert (r.returncode, r.stdout) == (10, b""), r.stderr
    rows = read_bmp(shot)[2]
    # The header's second word, "Version", starts where the second column's text does.
    header = ink_clusters(rows, 12, 640, TABLE_TOP, row_span(0)[0], gap=6)
    version_x = header[1][0]
    for i, cut in ((0, True), (1, False)):
        # The small dots are drawn faintly, so a low threshold finds them.
        glyphs = ink_clusters(rows, 12, version_x, *row_span(i), threshold=90)
        assert glyphs and glyphs[-1][1] < version_x - 8, glyphs
        dots = glyphs[-3:]
        small = [g[1] - g[0] <= 2 and g[3] - g[2] <= 2 for g in dots]
        if cut:
            assert all(small) and len({(g[2], g[3]) for g in dots}) == 1, dots
        else:
            assert not small[-1], dots


def text_lines(rows, x0, y0, x1, y1):
    """How many bands of rows in the box hold text, split by at least two rows without any."""
    lit = [any(min(rows[y][3 * x: 3 * x + 3]) > 140 for x in range(x0, x1))
           for y in range(y0, y1)]
    bands, empty = 0, 2
    for on in lit:
        if on and empty >= 2:
            bands += 1
        empty = 0 if on else empty + 1
    return bands


def test_hovering_a_row_shows_its_tooltip(state, tmp_path, display, launcher, windows):
    install(state, "a", b"A", label="Alpha ## beta")
    install(state, "b", b"B")
    w = open_window(windows, display, state, tmp_path)
    x, y = row_position(1)
    # Below the last row, right of the pointer: where the tooltip opens.
    box = (x + 10, y + 14, x + 300, y + 100)
    def lines():
        return text_lines(capture_window(w), *box)

    before = lines()
    w.move(x, y)
    hovered = settled(lines, lambda n: n != before)
    w.move(300, 49)
    after = settled(lines, lambda n: n != hovered)
    # Label, id and version: three lines of text where there was none.
    assert (before, hovered, after) == (0, 3, 0)
    w.key("Escape")
    code, out, err = w.finish()
    assert (code, out) == (10, b""), err


def test_enter_on_an_image_removed_meanwhile_boots_nothing(state, tmp_path, display, launcher,
                                                           windows):
    install(state, "a", b"A")
    install(state, "b", b"B")
    w = open_window(windows, display, state, tmp_path)
    shown = capture_window(w)
    removed = run(["remove", "a"], state=state, timeout=30)
    assert removed.returncode == 0, removed.stderr
    w.key("Return")  # on "a", which is gone: the rows are rebuilt and "b" is chosen
    assert settled_window(w, lambda rows: rows != shown)
    assert w.proc.poll() is None
    w.key("Return")
    code, out, err = w.finish()
    assert (code, out) == (0, b"id=b\nssh_port=2222\n"), err
    assert (state / "settings").read_text() == "last_id=b\nssh_port=2222\n"
