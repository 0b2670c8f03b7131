"""A real nginx on an ephemeral loopback port, with its own prefix, configuration and temporary
directories, run in the foreground under `timeout` so it never outlives its bounded lifetime.
The one starter of the tests and the benchmarks:

    server = NginxServer(work_dir, server_block)   # server_block: the inside of `server { }`
    server.url("/img"); server.stop()

From a shell (the benchmarks): `nginx_server.py serve ROOT WORK [LIFETIME]` serves ROOT, with
/slow/ the same files at $NGINX_SLOW_RATE (default 200m) per connection and /one/ the same files
with one range a request (several get the whole file, as object stores do), and prints the port on
its first line once nginx listens; it ends when stdin closes or the lifetime passes. With
$NGINX_BYTES_LOG set, WORK/access.log gets one line "URI STATUS BODY_BYTES" per request.
"""

import os
import shutil
import socket
import subprocess
import sys
import time

from processes import stop_process

LIFETIME_SECONDS = 300

CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
  {http_extra}
  client_body_temp_path {work}/tmp_body;
  proxy_temp_path {work}/tmp_proxy;
  fastcgi_temp_path {work}/tmp_fastcgi;
  uwsgi_temp_path {work}/tmp_uwsgi;
  scgi_temp_path {work}/tmp_scgi;
  sendfile on;
  types {{ application/json json; }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port};
    {server}
  }}
}}
"""


def nginx_binary():
    return shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx")
                                     else None)


def _free_port():
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


class NginxServer:
    """`server_block` and `http_extra` are nginx text; `{work}` in them names the work directory."""

    def __init__(self, work, server_block, http_extra="access_log off;",
                 lifetime=LIFETIME_SECONDS):
        self.work = str(work)
        os.makedirs(self.work, exist_ok=True)
        self.proc = None
        if nginx_binary() is None:
            raise RuntimeError("nginx is not installed")
        # A port that was free a moment ago; nginx failing to bind is retried with another.
        for _ in range(5):
            self.port = _free_port()
            with open(os.path.join(self.work, "nginx.conf"), "w") as f:
                f.write(CONFIG.format(work=self.work, port=self.port,
                                      server=server_block.replace("{work}", self.work),
                                      http_extra=http_extra.replace("{work}", self.work)))
            self.proc = subprocess.Popen(
                ["timeout", str(lifetime), nginx_binary(), "-p", self.work, "-e",
                 os.path.join(self.work, "error.log"), "-c",
                 os.path.join(self.work, "nginx.conf")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_listening():
                return
            self.stop()
        with open(os.path.join(self.work, "error.log")) as f:
            raise RuntimeError("nginx did not start: " + f.read())

    def _wait_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)  # pace: the poll interval of a bounded wait
        return False

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        stop_process(self.proc)
        self.proc = None


def static_site(root, slow_rate="200m"):
    """A server block that serves `root`, the same files under /slow/ at `slow_rate` and under
    /one/ with one range a request."""
    return ("root %s;\n    location /slow/ { alias %s/; limit_rate %s; }\n"
            "    location /one/ { alias %s/; max_ranges 1; }" % (root, root, slow_rate, root))


def main():
    if len(sys.argv) < 4 or sys.argv[1] != "serve":
        sys.exit("usage: nginx_server.py serve ROOT WORK [LIFETIME]")
    root, work = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    lifetime = int(sys.argv[4]) if len(sys.argv) > 4 else 3600
    http_extra = "access_log off;"
    if os.environ.get("NGINX_BYTES_LOG"):
        http_extra = ("log_format sent '$request_uri $status $body_bytes_sent';\n"
                      "  access_log {work}/access.log sent;")
    server = NginxServer(work, static_site(root, os.environ.get("NGINX_SLOW_RATE", "200m")),
                         http_extra=http_extra, lifetime=lifetime)
    try:
        print(server.port, flush=True)
        sys.stdin.read()
    finally:
        server.stop()


if __name__ == "__main__":
    main()
