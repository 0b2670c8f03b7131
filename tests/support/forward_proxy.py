"""A forward HTTP proxy on 127.0.0.1 for the tests: absolute-URI requests are relayed, CONNECT
opens a tunnel, and only loopback targets are reached.

start_proxy(credentials=None, max_seconds=120) returns a handle with .port, .url(), .requests()
and .stop(). With `credentials` ("user:password") a request without the matching
Proxy-Authorization header is answered 407. The proxy stops by itself after `max_seconds`.
"""

import base64
import select
import socket
import socketserver
import threading
import urllib.parse

# A relay that sees no byte for this long gives up, so a stuck client cannot hold a thread.
IDLE_SECONDS = 30


class _Handler(socketserver.StreamRequestHandler):
    timeout = IDLE_SECONDS
    # Unbuffered: nothing read past the request head is left behind when the relay starts.
    rbufsize = 0

    def handle(self):
        try:
            self._handle()
        except (OSError, ValueError):
            pass

    def _read_head(self):
        lines = []
        while True:
            line = self.rfile.readline(65536)
            if not line or line in (b"\r\n", b"\n"):
                return lines
            lines.append(line.decode("latin-1").rstrip("\r\n"))

    def _answer(self, status, reason, extra=()):
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        for name, value in extra:
            head += "%s: %s\r\n" % (name, value)
        head += "Content-Length: 0\r\nConnection: close\r\n\r\n"
        self.wfile.write(head.encode())

    def _handle(self):
        lines = self._read_head()
        if not lines:
            return
        method, target, version = lines[0].split(" ", 2)
        headers = [(l.split(":", 1)[0].strip(), l.split(":", 1)[1].strip()) for l in lines[1:]
                   if ":" in l]
        given = next((v for k, v in headers if k.lower() == "proxy-authorization"), None)
        self.server.record({"method": method, "target": target, "authorized": given})
        want = self.server.credentials
        if want is not None and given != "Basic " + base64.b64encode(want.encode()).decode():
            self._answer(407, "Proxy Authentication Required",
                         [("Proxy-Authenticate", 'Basic realm="proxy"')])
            return
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            upstream = self._connect(host, int(port))
            if upstream is None:
                return
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self._relay(upstream)
            return
        url = urllib.parse.urlsplit(target)
        upstream = self._connect(url.hostname, url.port or 80)
        if upstream is None:
            return
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        request = "%s %s %s\r\n" % (method, path, version)
        for name, value in headers:
            if name.lower().startswith("proxy-") or name.lower() == "connection":
                continue
            request += "%s: %s\r\n" % (name, value)
        request += "Connection: close\r\n\r\n"
        upstream.sendall(request.encode("latin-1"))
        self._relay(upstream)

    def _connect(self, host, port):
        if host not in ("127.0.0.1", "localhost", "[127.0.0.1]"):
            self._answer(403, "Forbidden")
            return None
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=IDLE_SECONDS)
        except OSError:
            self._answer(502, "Bad Gateway")
            return None

    def _relay(self, upstream):
        client = self.connection
        try:
            while not self.server.stopping.is_set():
                ready, _, _ = select.select([client, upstream], [], [], 0.5)
                if not ready:
                    continue
                for sock in ready:
                    data = sock.recv(65536)
                    if not data:
                        return
                    (upstream if sock is client else client).sendall(data)
        finally:
            upstream.close()


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, credentials):
        self.credentials = credentials
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        self._requests = []
        super().__init__(("127.0.0.1", 0), _Handler)

    def record(self, entry):
        with self._lock:
            self._requests.append(entry)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def handle_error(self, request, client_address):
        pass


class _Handle:
    def __init__(self, server, thread, timer):
        self._server = server
        self._thread = thread
        self._timer = timer
        self.port = server.server_address[1]

    def url(self, credentials=None):
        user = credentials + "@" if credentials else ""
        return "http://%s127.0.0.1:%d" % (user, self.port)

    def requests(self):
        return self._server.requests()

    def stop(self):
        self._timer.cancel()
        self._server.stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)


def start_proxy(credentials=None, max_seconds=120):
    server = _Server(credentials)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                              daemon=True)
    thread.start()

    def expire():
        server.stopping.set()
        server.shutdown()

    timer = threading.Timer(max_seconds, expire)
    timer.daemon = True
    timer.start()
    return _Handle(server, thread, timer)
