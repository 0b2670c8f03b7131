"""Runs the chooser window under a private Xvfb and drives it for the window tests."""
import ctypes
import ctypes.util
import os
import select
import shutil
import struct
import subprocess
import time
import zlib

import pytest

import cli_state_helpers
from cli_state_helpers import digest  # noqa: F401  (part of this module's interface)
from processes import stop_process
from waiting import settled, wait_until

SCREEN_W, SCREEN_H = 1600, 1200


def _die_with_parent():
    # A test run that is killed must not leave its X server behind.
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM


class Xvfb:
    """A virtual X server on a display number of its own choosing (-displayfd)."""

    def __init__(self, width=SCREEN_W, height=SCREEN_H, dpi=None):
        self.proc = None
        self.display = None
        self.size = (width, height)
        self.dpi = dpi

    def start(self, timeout=20):
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                 "%dx%dx24" % self.size, "-nolisten", "tcp"] +
                (["-dpi", str(self.dpi)] if self.dpi else []),
                pass_fds=(write_end,), preexec_fn=_die_with_parent, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        finally:
            os.close(write_end)
        text = b""
        deadline = time.monotonic() + timeout
        try:
            while not text.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise RuntimeError("Xvfb did not report its display")
                chunk = os.read(read_end, 64)
                if not chunk:
                    raise RuntimeError("Xvfb ended before reporting its display")
                text += chunk
        except Exception:
            self.stop()
            raise
        finally:
            os.close(read_end)
        self.display = ":" + text.decode().strip()
        return self.display

    def stop(self):
        stop_process(self.proc)
        self.proc = None


def have_xvfb():
    return shutil.which("Xvfb") is not None


@pytest.fixture(scope="module")
def display():
    """A private X server shared by the tests of one module."""
    if not have_xvfb():
        pytest.skip("Xvfb is not installed")
    x = Xvfb()
    x.start()
    yield x.display
    x.stop()


def xdotool(display, *args):
    """Real key presses through the X server, as a person's keyboard makes them."""
    if not shutil.which("xdotool"):
        pytest.skip("xdotool is not installed (scripts/setup installs it)")
    subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=display), check=True,
                   timeout=30, stdout=subprocess.DEVNULL)


def frame_text(screenshot):
    """The texts of the frame saved as `screenshot`, as the window writes them beside it."""
    return open(str(screenshot) + ".txt", encoding="utf-8", errors="replace").read()


def gui_env(display, tmp_path, smoke="3", keys=None, scale="1", screenshot=None):
    """The environment of a window on `display`, unattended unless `smoke` is None."""
    from conftest import base_env
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700, exist_ok=True)
    return base_env(DISPLAY=display, XDG_RUNTIME_DIR=str(runtime), WAYLAND_DISPLAY=None,
                    SDL_VIDEODRIVER=None, WRENHOLLOW_LAUNCHER_SMOKE=smoke,
                    WRENHOLLOW_LAUNCHER_SMOKE_KEYS=keys,
                    WRENHOLLOW_EMULATOR_LAUNCHER_SCALE=scale,
                    WRENHOLLOW_LAUNCHER_SCREENSHOT=screenshot and str(screenshot))


def gui_argv(state, index_url):
    return [os.environ["WRENHOLLOW_LAUNCHER"], "--state", str(state), "--index-url", index_url,
            "gui"]


def install(state, image_id, data, label=None, saved=(), part=None):
    """An installed image in `state`, optionally with saved state and an unfinished download."""
    meta = {"id": image_id, "label": label or image_id, "version": "1.0", "size": len(data)}
    return cli_state_helpers.install(state, image_id, data, meta=meta, saved=saved, part=part)


def publish(root, image_id, data):
    """Puts an image and its checksum document under the server root; returns its path."""
    rel = "img/%s.qcow2" % image_id
    path = root / rel
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    (root / (rel + ".sha256")).write_text(digest(data) + "  base.qcow2\n")
    return rel


def entry(image_id, url, data, **fields):
    e = {"id": image_id, "label": image_id.capitalize(), "version": "2024.1", "url": url,
         "sha256": digest(data), "size": len(data)}
    e.update(fields)
    return e


def write_index(path, images, latest=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    cli_state_helpers.write_index(path, images, latest)
    return path


def read_bmp(path):
    """(width, height, rows of RGB bytes top to bottom) of a 32-bit BMP file."""
    data = open(path, "rb").read()
    if data[:2] != b"BM":
        raise ValueError("not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    bpp = struct.unpack_from("<H", data, 28)[0]
    if bpp != 32:
        raise ValueError("expected 32 bits per pixel, got %d" % bpp)
    top_down = height < 0
    height = abs(height)
    stride = width * 4
    rows = []
    for y in range(height):
        src = y if top_down else height - 1 - y
        raw = data[offset + src * stride: offset + (src + 1) * stride]
        rgb = bytearray(width * 3)
        rgb[0::3] = raw[2::4]
        rgb[1::3] = raw[1::4]
        rgb[2::3] = raw[0::4]
        rows.append(bytes(rgb))
    return width, height, rows


def bmp_to_png(bmp_path, png_path):
    width, height, rows = read_bmp(bmp_path)

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))

    raw = b"".join(b"\x00" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    with open(png_path, "wb") as f:
        f.write(png)
    return width, height


class XInput:
    """Real pointer and key input through the XTEST extension (libX11 and libXtst)."""

    def __init__(self, display):
        x11 = ctypes.util.find_library("X11")
        xtst = ctypes.util.find_library("Xtst")
        if not x11 or not xtst:
            raise OSError("libX11 or libXtst is missing")
        self.x = ctypes.CDLL(x11)
        self.t = ctypes.CDLL(xtst)
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XFlush.argtypes = [ctypes.c_void_p]
        self.x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XStringToKeysym.restype = ctypes.c_ulong
        self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_int, ctypes.c_ulong]
        self.t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                ctypes.c_ulong]
        self.t.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                             ctypes.c_ulong]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 4
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                                 ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                                 ctypes.c_void_p, ctypes.c_void_p]
        self.dpy = self.x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise OSError("cannot open display " + display)
        self.root = self.x.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.x.XCloseDisplay(self.dpy)
            self.dpy = None

    def _named_window(self, title):
        root_ret, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, self.root, ctypes.byref(root_ret),
                                 ctypes.byref(parent), ctypes.byref(children),
                                 ctypes.byref(count)):
            return None
        found = None
        for i in range(count.value):
            name = ctypes.c_char_p()
            if self.x.XFetchName(self.dpy, children[i], ctypes.byref(name)) and name.value:
                if name.value.decode(errors="replace") == title:
                    found = children[i]
                self.x.XFree(name)
        if children:
            self.x.XFree(children)
        return found

    def wait_for_window(self, title, proc, timeout=30):
        """The screen position of the top-level window named `title`, once it exists and its
        first frames are drawn."""
        def alive():
            return proc.poll() is None

        if not wait_until(lambda: self._named_window(title), timeout, alive=alive):
            raise RuntimeError("the window did not appear")
        window = self._named_window(title)
        x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        self.x.XTranslateCoordinates(self.dpy, window, self.root, 0, 0, ctypes.byref(x),
                                     ctypes.byref(y), ctypes.byref(child))
        (width, height), _ = self.geometry(title)
        # Input goes in once a picture with something on it stands still.
        drawn = settled(lambda: self.capture(x.value, y.value, width, height),
                        accept=lambda rows: len(set(rows)) > 1, timeout=timeout, alive=alive)
        if drawn is None:
            raise RuntimeError("the window drew nothing that stayed")
        return x.value, y.value

    def geometry(self, title):
        """(width, height) of the window named `title` and the minimum size it asks for."""
        window = self._named_window(title)
        if not window:
            raise RuntimeError("no window named " + title)
        root, pos, size, other = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_uint(), ctypes.c_uint()
        width, height = ctypes.c_uint(), ctypes.c_uint()
        self.x.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.x.XGetGeometry(self.dpy, window, ctypes.byref(root), ctypes.byref(pos),
                            ctypes.byref(pos), ctypes.byref(width), ctypes.byref(height),
                            ctypes.byref(size), ctypes.byref(other))
        # XSizeHints: long flags, then int x, y, width, height, min_width, min_height, ...
        hints = (ctypes.c_long * 16)()
        supplied = ctypes.c_long()
        self.x.XGetWMNormalHints.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p,
                                             ctypes.c_void_p]
        self.x.XGetWMNormalHints(self.dpy, window, hints, ctypes.byref(supplied))
        ints = ctypes.cast(ctypes.byref(hints, ctypes.sizeof(ctypes.c_long)),
                           ctypes.POINTER(ctypes.c_int))
        p_min_size = 1 << 4
        minimum = (ints[4], ints[5]) if hints[0] & p_min_size else None
        return (width.value, height.value), minimum

    def capture(self, x, y, width, height):
        """Rows of RGB bytes, top to bottom, of the screen rectangle at (x, y)."""
        class XImage(ctypes.Structure):
            _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int),
                        ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                        ("data", ctypes.POINTER(ctypes.c_ubyte)), ("byte_order", ctypes.c_int),
                        ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                        ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                        ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]
        self.x.XGetImage.restype = ctypes.POINTER(XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        z_pixmap, all_planes = 2, 0xffffffffffffffff
        self.x.XSync(self.dpy, 0)
        image = self.x.XGetImage(self.dpy, self.root, x, y, width, height, all_planes, z_pixmap)
        if not image:
            raise RuntimeError("XGetImage failed")
        im = image.contents
        if im.bits_per_pixel != 32 or im.byte_order != 0:
            raise RuntimeError("unexpected screen format")
        raw = ctypes.string_at(im.data, im.bytes_per_line * height)
        stride = im.bytes_per_line
        self.x.XFree(im.data)
        self.x.XFree(image)
        rows = []
        for row in range(height):
            line = raw[row * stride: row * stride + width * 4]
            rgb = bytearray(width * 3)
            rgb[0::3] = line[2::4]
            rgb[1::3] = line[1::4]
            rgb[2::3] = line[0::4]
            rows.append(bytes(rgb))
        return rows

    def _sync(self, pause):
        self.x.XSync(self.dpy, 0)
        time.sleep(pause)

    def move(self, x, y, pause=0.15):
        self.t.XTestFakeMotionEvent(self.dpy, 0, int(x), int(y), 0)
        self._sync(pause)

    def click(self, x, y, pause=0.15):
        self.move(x, y)
        self.t.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self._sync(0.05)
        self.t.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self._sync(pause)

    def drag(self, x0, y0, x1, y1, steps=10, pause=0.15):
        """Presses the left button at (x0, y0), moves to (x1, y1) in `steps` and lets go."""
        self.move(x0, y0)
        self.t.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self._sync(0.05)
        for i in range(1, steps + 1):
            self.move(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps, pause=0.03)
        self.t.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self._sync(pause)

    def double_click(self, x, y, pause=0.15):
        self.move(x, y)
        for _ in range(2):
            self.t.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
            self._sync(0.03)
            self.t.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
            self._sync(0.03)
        time.sleep(pause)

    def key(self, name, pause=0.15):
        code = self.x.XKeysymToKeycode(self.dpy, self.x.XStringToKeysym(name.encode()))
        self.t.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        self._sync(0.05)
        self.t.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self._sync(pause)


def ink(rows, x, y, threshold=140):
    """Whether the pixel at (x, y) of `rows` is bright text on the window's dark colours."""
    px = rows[y][3 * x: 3 * x + 3]
    return min(px) > threshold


def ink_clusters(rows, x0, x1, y0, y1, gap=1, threshold=140):
    """Runs of columns in [x0, x1) with text pixels in [y0, y1), split by `gap` empty columns:
    a list of (first x, last x, top y, bottom y)."""
    clusters, current, empty = [], None, 0
    for x in range(x0, x1):
        ys = [y for y in range(y0, y1) if ink(rows, x, y, threshold)]
        if ys:
            if current and empty < gap:
                current = (current[0], x, min(current[2], ys[0]), max(current[3], ys[-1]))
            else:
                if current:
                    clusters.append(current)
                current = (x, x, ys[0], ys[-1])
            empty = 0
        else:
            empty += 1
    if current:
        clusters.append(current)
    return clusters
