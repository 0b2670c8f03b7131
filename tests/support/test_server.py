#!/usr/bin/python3
"""Loopback HTTP(S) server of the tests: serves files under a root directory on 127.0.0.1.

Run as a program:
    test_server.py --root DIR [--cert FILE --key FILE] [--max-seconds N]
prints "port=<N>" when ready and serves until stdin reaches EOF or N seconds pass (default 600).
In-process: start_server(root, certfile=None, keyfile=None) returns a handle with .port,
.url(path), .requests(), .clear(), .connections() and .stop().

GET and HEAD of /<path> serve the file (404 when missing) with "Range: bytes=N-" and
"bytes=N-M" (206 with Content-Range; 416 when the start is at or past the end).

/f/<opts>/<path> applies comma-separated fault options to <path>:
    status=N      answer N with a short body
    norange       ignore Range and send the whole file with 200
    nolength      no Content-Length; the connection closes after the body
    redirect=N    302 to the same path with redirect=N-1; redirect=0 serves
    location=URL  302 to the percent-encoded URL
    stall=S       send the headers, then wait S seconds before the body
    drop=N        send N body bytes, then reset the connection
    cut=N         send N body bytes, then close the connection cleanly (the body ends short)
    rate=B        send at most B bytes per second
    endless       200 without a length and a body that never ends
    extra=N       announce the file's length but send N bytes more
    hangup        read the request, then close the connection without an answer
    badrange      answer 206 with a Content-Range whose start is wrong
    flip=N        send the byte at file offset N inverted, whatever range carries it
    length=N      announce N as the Content-Length, send the real body, then close
    stall_at=N    with stall=S: send N body bytes, then wait S seconds before the rest
    retry-after=V with status=N: send "Retry-After: V" (percent-decoded, so a date fits)
    auth=U:H      answer 401 unless the request carries basic credentials of the user U whose
                  password has the SHA-256 H (so the password itself never shows in a URL)
    times=K       the other options hold for the first K requests of this path only; later
                  ones are served plainly (so "status=503,times=1" answers 503, then 200)
    multipart     answer a Range of several ranges with one multipart/byteranges body (without
                  it only the first range is sent, as a single part)
    mp=KIND       multipart, wrong on purpose: boundary (the body's delimiters name another
                  boundary), order (parts in reverse order), overlap (the second part starts
                  where the first does), exceed (the last part reaches past the file's end)
    coalesce=G    multipart, with ranges closer than G bytes merged into one part, as servers
                  may; what ends as one part goes as a single-part 206 with its Content-Range
    pad=P         with coalesce: each range widened by P bytes on both sides first (within the
                  file), so parts start and end away from the bytes asked for
    multi=N       a Range of several ranges gets N: 200 (the whole file, as nginx with
                  max_ranges 1 and object stores answer) or 416; single ranges get 206
    ranges_until=N  the first N requests with a Range get their 206; later ones get the whole
                  file with 200
    ranged        the other options hold only for requests with a Range header (so
                  "status=503,retry-after=2,ranged,times=1" refuses the first range request)

GET /__requests returns the recorded requests as a JSON array of {"method", "path", "headers",
"sent", "at", "status"}, "sent" being the body bytes written for it, "at" the server's monotonic
clock when it arrived, in seconds, and "status" that of its answer (0 before one);
GET /__requests?clear=1 empties the record (and the connection count). GET /__connections returns
{"count": N}, the connections accepted so far, TLS handshakes that failed included. Control
requests are not recorded, and connections that carry only control requests are not counted.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

CHUNK = 64 * 1024


class _Faults:
    def __init__(self):
        self.status = None
        self.norange = False
        self.nolength = False
        self.redirect = None
        self.location = None
        self.stall = 0.0
        self.drop = None
        self.rate = None
        self.endless = False
        self.extra = 0
        self.hangup = False
        self.badrange = False
        self.length = None
        self.stall_at = None
        self.cut = None
        self.retry_after = None
        self.auth = None
        self.times = None
        self.flip = None
        self.multipart = False
        self.mp = None
        self.coalesce = None
        self.pad = 0
        self.multi = None
        self.ranges_until = None
        self.ranged = False
        self.raw = []


# Options with a number, with a text (percent-decoded), and without a value; the attribute of
# each is its name with "-" as "_".
_NUMBER_OPTIONS = {"status", "redirect", "drop", "extra", "length", "cut", "stall_at", "times",
                   "flip", "coalesce", "pad", "multi", "ranges_until"}
_TEXT_OPTIONS = {"location", "retry-after", "auth"}
_FLAG_OPTIONS = {"norange", "nolength", "endless", "hangup", "badrange", "multipart", "ranged"}


def _parse_faults(text):
    faults = _Faults()
    for item in text.split(","):
        if not item:
            continue
        faults.raw.append(item)
        name, _, value = item.partition("=")
        attribute = name.replace("-", "_")
        try:
            if name in _NUMBER_OPTIONS:
                setattr(faults, attribute, int(value))
            elif name in _TEXT_OPTIONS:
                setattr(faults, attribute, urllib.parse.unquote(value))
            elif name in _FLAG_OPTIONS:
                setattr(faults, attribute, True)
            elif name == "stall":
                faults.stall = float(value)
            elif name == "rate":
                faults.rate = max(1, int(value))
            elif name == "mp":
                faults.multipart = True
                faults.mp = value
        except ValueError:
            pass
    return faults


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "TestServer/1"
    # Idle keep-alive connections and clients that stop reading release their thread.
    timeout = 60
    # Headers and body go out in separate writes; without this each response waits for an ACK.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # noqa: A002 - base class signature
        pass

    def send_response(self, code, message=None):
        self._record["status"] = code
        super().send_response(code, message)

    def do_GET(self):
        self._dispatch(head=False)

    def do_HEAD(self):
        self._dispatch(head=True)

    def _dispatch(self, head):
        try:
            self._handle(head)
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True

    def setup(self):
        super().setup()
        self._counted = True
        self._served = False
        self._record = {"sent": 0}

    def _handle(self, head):
        raw_path, _, query = self.path.partition("?")
        if raw_path in ("/__requests", "/__connections"):
            if self._counted and not self._served:
                self.server.count_connection(-1)
                self._counted = False
            if raw_path == "/__requests":
                self._serve_requests(query)
            else:
                self._send_json({"count": self.server.connections()})
            return
        if not self._counted:
            self.server.count_connection(1)
            self._counted = True
        self._served = True
        self._record = {"method": self.command, "path": self.path,
                        "headers": {k: v for k, v in self.headers.items()}, "sent": 0,
                        "at": time.monotonic(), "status": 0}
        self.server.record(self._record)
        faults = _Faults()
        rel = raw_path
        if raw_path.startswith("/f/"):
            opts, _, rest = raw_path[3:].partition("/")
            faults = _parse_faults(opts)
            rel = "/" + rest
            if faults.ranged and "Range" not in self.headers:
                faults = _Faults()
            if faults.times is not None and self.server.count_path(raw_path) > faults.times:
                faults = _Faults()
        if faults.hangup:
            self.close_connection = True
            return
        if faults.auth is not None and not self._authorized(faults.auth):
            self._send_short(401, "credentials needed\n", head,
                             [("WWW-Authenticate", 'Basic realm="test"')])
            return
        if faults.status is not None:
            extra = [("Retry-After", faults.retry_after)] if faults.retry_after else []
            self._send_short(faults.status, "status %d\n" % faults.status, head, extra)
            return
        if faults.location is not None:
            self._send_redirect(faults.location, head)
            return
        if faults.redirect is not None and faults.redirect > 0:
            left = [o for o in faults.raw if not o.startswith("redirect=")]
            if faults.redirect > 1:
                left.append("redirect=%d" % (faults.redirect - 1))
            target = ("/f/" + ",".join(left) + rel) if left else rel
            if query:
                target += "?" + query
            self._send_redirect(target, head)
            return
        self._serve_file(rel, faults, head)

    def _authorized(self, credentials):
        user, _, digest = credentials.partition(":")
        given = self.headers.get("Authorization", "")
        if not given.startswith("Basic "):
            return False
        try:
            name, _, password = base64.b64decode(given[len("Basic "):]).decode().partition(":")
        except ValueError:
            return False
        return name == user and hashlib.sha256(password.encode()).hexdigest() == digest

    def _serve_requests(self, query):
        params = urllib.parse.parse_qs(query)
        if params.get("clear", ["0"])[0] not in ("", "0"):
            self.server.clear()
            self._send_json([])
        else:
            self._send_json(self.server.requests())

    def _send_json(self, value):
        data = json.dumps(value).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _send_short(self, status, text, head, extra_headers=()):
        data = text.encode("utf-8")
        self.send_response(status)
        for name, value in extra_headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if not head:
            self.wfile.write(data)

    def _send_redirect(self, target, head):
        self._send_short(302, "redirect\n", head, [("Location", target)])

    def _local_path(self, rel):
        parts = [urllib.parse.unquote(p) for p in rel.split("/") if p]
        if not parts or any(p in (".", "..") or "/" in p or "\0" in p for p in parts):
            return None
        path = os.path.join(self.server.root, *parts)
        return path if os.path.isfile(path) else None

    def _parse_range(self, size):
        """(start, end) inclusive for a satisfiable range, "bad" for 416, None for none."""
        header = self.headers.get("Range")
        if not header or not header.startswith("bytes="):
            return None
        wanted = header[len("bytes="):].split(",")[0].strip()
        first, dash, last = wanted.partition("-")
        if not dash or not first.isdigit() or (last and not last.isdigit()):
            return None
        start = int(first)
        if start >= size:
            return "bad"
        end = min(int(last), size - 1) if last else size - 1
        if end < start:
            return "bad"
        return (start, end)

    def _several_ranges(self, size):
        """[(start, end)] inclusive when the Range header asks for more than one range."""
        header = self.headers.get("Range") or ""
        if not header.startswith("bytes=") or "," not in header:
            return None
        ranges = []
        for item in header[len("bytes="):].split(","):
            first, dash, last = item.strip().partition("-")
            if not dash or not first.isdigit() or not last.isdigit():
                return None
            start, end = int(first), min(int(last), size - 1)
            if start > end:
                return None
            ranges.append((start, end))
        return ranges

    def _range_answer(self, raw_path, size, faults):
        """How the Range header is answered: (ranges for a multipart body or None, the one
        range to send as a single part or None, ignore the header, send 416)."""
        several = self._several_ranges(size)
        ignore = faults.norange
        if faults.ranges_until is not None and "Range" in self.headers:
            ignore = ignore or self.server.count_path(raw_path + "#ranged") > faults.ranges_until
        if several and faults.multi == 416 and not ignore:
            return None, None, False, True
        if several and faults.multi == 200:
            ignore = True
        if ignore or not several:
            return None, None, ignore, False
        if faults.coalesce is not None:
            several = _coalesced(several, faults.coalesce, faults.pad, size)
            if len(several) == 1:
                return None, several[0], False, False
        if faults.multipart or faults.coalesce is not None:
            return several, None, False, False
        return None, None, False, False

    def _serve_multipart(self, path, size, ranges, kind, head):
        boundary = "test-boundary-7d3f"
        in_body = "other-boundary" if kind == "boundary" else boundary
        if kind == "order":
            ranges = list(reversed(ranges))
        if kind == "overlap" and len(ranges) > 1:
            ranges = [ranges[0], (ranges[0][0], ranges[1][1])] + ranges[2:]
        body = b""
        with open(path, "rb") as f:
            for i, (start, end) in enumerate(ranges):
                f.seek(start)
                data = f.read(end - start + 1)
                shown_end = size + 9 if kind == "exceed" and i == len(ranges) - 1 else end
                body += ("\r\n--%s\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Range: bytes %d-%d/%d\r\n\r\n"
                         % (in_body, start, shown_end, size)).encode() + data
        body += ("\r\n--%s--\r\n" % in_body).encode()
        self.send_response(206)
        self.send_header("Content-Type", "multipart/byteranges; boundary=" + boundary)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not head:
            self.wfile.write(body)
            self._record["sent"] += len(body)

    def _serve_file(self, rel, faults, head):
        path = self._local_path(rel)
        if path is None:
            self._send_short(404, "not found\n", head)
            return
        size = os.path.getsize(path)
        several, one, ignore, refuse = self._range_answer(self.path.partition("?")[0], size,
                                                           faults)
        if several:
            self._serve_multipart(path, size, several, faults.mp, head)
            return
        if faults.endless:
            self._serve_endless(head)
            return
        wanted = None if ignore else one or self._parse_range(size)
        if refuse:
            wanted = "bad"
        if wanted == "bad" and not faults.badrange:
            self._send_short(416, "range not satisfiable\n", head,
                             [("Content-Range", "bytes */%d" % size)])
            return
        if wanted == "bad":
            wanted = (0, size - 1) if size else None
        if faults.badrange:
            start, end = wanted if wanted else (0, size - 1)
            wrong = start + 1 if start + 1 < size else 0
            status = 206
            content_range = "bytes %d-%d/%d" % (wrong, max(end, wrong), size)
        elif wanted:
            start, end = wanted
            status = 206
            content_range = "bytes %d-%d/%d" % (start, end, size)
        else:
            start, end = 0, size - 1
            status = 200
            content_range = None
        length = end - start + 1 if size else 0
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if content_range:
            self.send_header("Content-Range", content_range)
        if faults.nolength:
            self.send_header("Connection", "close")
            self.close_connection = True
        elif faults.length is not None:
            self.send_header("Content-Length", str(faults.length))
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        if faults.extra or faults.drop is not None or faults.cut is not None:
            self.close_connection = True
        self.end_headers()
        if head:
            return
        if faults.stall and faults.stall_at is None and self.server.stopping.wait(faults.stall):
            self.close_connection = True
            return
        with open(path, "rb") as f:
            f.seek(start)
            chunks = _file_chunks(f, length)
            if faults.flip is not None:
                chunks = _flipped(chunks, start, faults.flip)
            self._send_body(chunks, faults)
        if faults.extra:
            self._send_body(_filler(faults.extra), faults)

    def _serve_endless(self, head):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if head:
            return
        faults = _Faults()
        self._send_body(_endless(self.server.stopping), faults)

    def _send_body(self, chunks, faults):
        if faults.rate:
            chunks = _rate_chunks(chunks, faults.rate)
        began = time.monotonic()
        sent = 0
        stalled = faults.stall_at is None
        for chunk in chunks:
            if not stalled and sent + len(chunk) >= faults.stall_at:
                head, chunk = chunk[:faults.stall_at - sent], chunk[faults.stall_at - sent:]
                self.wfile.write(head)
                sent += len(head)
                self._record["sent"] += len(head)
                self.wfile.flush()
                stalled = True
                if self.server.stopping.wait(faults.stall):
                    raise ConnectionAbortedError("server stopping")
            if faults.drop is not None:
                chunk = chunk[:max(0, faults.drop - sent)]
            if faults.cut is not None:
                chunk = chunk[:max(0, faults.cut - sent)]
            if faults.rate:
                delay = began + sent / faults.rate - time.monotonic()
                if delay > 0 and self.server.stopping.wait(delay):
                    raise ConnectionAbortedError("server stopping")
            if chunk:
                self.wfile.write(chunk)
                sent += len(chunk)
                self._record["sent"] += len(chunk)
            if faults.drop is not None and sent >= faults.drop:
                break
            if faults.cut is not None and sent >= faults.cut:
                return
            if self.server.stopping.is_set():
                raise ConnectionAbortedError("server stopping")
        if faults.drop is not None:
            self._reset()

    def _reset(self):
        # Give the client time to read what was sent, so only the reset itself is the fault.
        self.server.stopping.wait(0.2)
        self.close_connection = True
        try:
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        raise ConnectionResetError("dropped on purpose")


def _coalesced(ranges, gap, pad, size):
    """`ranges` widened by `pad` and merged where they overlap or lie closer than `gap`, in
    the order of the file."""
    wide = sorted((max(0, a - pad), min(size - 1, b + pad)) for a, b in ranges)
    merged = [wide[0]]
    for a, b in wide[1:]:
        if a - merged[-1][1] - 1 < gap:
            merged[-1] = (merged[-1][0], max(merged[-1][1], b))
        else:
            merged.append((a, b))
    return merged


def _file_chunks(f, length):
    while length > 0:
        data = f.read(min(CHUNK, length))
        if not data:
            return
        length -= len(data)
        yield data


def _flipped(chunks, start, at):
    for chunk in chunks:
        if start <= at < start + len(chunk):
            i = at - start
            chunk = chunk[:i] + bytes([chunk[i] ^ 0xFF]) + chunk[i + 1:]
        start += len(chunk)
        yield chunk


def _filler(n):
    while n > 0:
        step = min(CHUNK, n)
        n -= step
        yield b"x" * step


def _endless(stopping):
    block = b"e" * CHUNK
    while not stopping.is_set():
        yield block


def _rate_chunks(chunks, rate):
    step = max(1, rate // 10)
    for chunk in chunks:
        for i in range(0, len(chunk), step):
            yield chunk[i:i + step]


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, root, ssl_context=None):
        self.root = os.path.abspath(root)
        self.ssl_context = ssl_context
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._requests = []
        self._connections = 0
        self._paths = {}
        super().__init__(("127.0.0.1", 0), _Handler)

    def record(self, entry):
        with self._lock:
            self._requests.append(entry)

    def requests(self):
        with self._lock:
            return [dict(r) for r in self._requests]

    def clear(self):
        with self._lock:
            self._requests.clear()
            self._connections = 0
            self._paths.clear()

    def count_path(self, path):
        """How many requests for `path` arrived so far, this one included."""
        with self._lock:
            self._paths[path] = self._paths.get(path, 0) + 1
            return self._paths[path]

    def count_connection(self, n):
        with self._lock:
            self._connections += n

    def connections(self):
        with self._lock:
            return self._connections

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow or failing client
        # cannot hold up the accept loop.
        self.count_connection(1)
        if self.ssl_context is not None:
            try:
                request.settimeout(30)
                request = self.ssl_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        try:
            super().finish_request(request, client_address)
        finally:
            if request is not None:
                try:
                    request.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        pass


def _ssl_context(certfile, keyfile):
    if not certfile:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certfile, keyfile)
    return context


class _Handle:
    def __init__(self, server, thread, tls):
        self._server = server
        self._thread = thread
        self.port = server.server_address[1]
        self.scheme = "https" if tls else "http"

    def url(self, path):
        return "%s://127.0.0.1:%d%s" % (self.scheme, self.port, path)

    def requests(self):
        return self._server.requests()

    def clear(self):
        self._server.clear()

    def connections(self):
        return self._server.connections()

    def stop(self):
        self._server.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


def start_server(root, certfile=None, keyfile=None):
    server = _Server(root, _ssl_context(certfile, keyfile))
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                              daemon=True)
    thread.start()
    return _Handle(server, thread, certfile is not None)


def main():
    parser = argparse.ArgumentParser(description="loopback test server")
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--max-seconds", type=float, default=600)
    args = parser.parse_args()

    server = _Server(args.root, _ssl_context(args.cert, args.key))

    def stop():
        server.stopping.set()
        server.shutdown()

    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        except (OSError, ValueError):
            pass
        stop()

    threading.Thread(target=watch_stdin, daemon=True).start()
    timer = threading.Timer(args.max_seconds, stop)
    timer.daemon = True
    timer.start()
    sys.stdout.write("port=%d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    # Handler threads are daemons; leave without waiting for connections still open.
    os._exit(0)


if __name__ == "__main__":
    main()
