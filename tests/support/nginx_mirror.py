"""A real nginx started by a test as a caching mirror: proxy_cache in front of an upstream URL,
on an ephemeral loopback port, with its own prefix, configuration, cache and temporary
directories, run in the foreground under `timeout` so it never outlives its bounded lifetime.
The configuration is the one of docs/mirror.md, with loopback addresses.

    mirror = NginxMirror(work_dir, upstream="http://127.0.0.1:PORT")
    mirror.url("/img"); mirror.log(); mirror.stop()

log() gives the access log as a list of {"request", "status", "range", "cache"}.
"""

import json
import os
import shutil
import socket
import subprocess
import time

from processes import stop_process

LIFETIME_SECONDS = 300

CONFIG = """\
daemon off;
master_process off;
worker_processes 1;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 64; }}
http {{
  log_format mirror escape=json '{{"request":"$request","status":"$status",'
                                '"range":"$http_range","cache":"$upstream_cache_status"}}';
  access_log {work}/access.log mirror;
  client_body_temp_path {work}/tmp_body;
  proxy_temp_path {work}/tmp_proxy;
  fastcgi_temp_path {work}/tmp_fastcgi;
  uwsgi_temp_path {work}/tmp_uwsgi;
  scgi_temp_path {work}/tmp_scgi;
  proxy_cache_path {work}/cache levels=1:2 keys_zone=images:10m max_size=1g inactive=30d
                   use_temp_path=off;
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass {upstream};
      proxy_cache images;
      proxy_cache_key $proxy_host$uri;
      proxy_cache_valid 200 30d;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 1h;
      proxy_force_ranges on;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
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


class NginxMirror:
    def __init__(self, work, upstream):
        self.work = str(work)
        os.makedirs(self.work, exist_ok=True)
        self.proc = None
        # A port that was free a moment ago; nginx failing to bind is retried with another.
        for _ in range(5):
            self.port = _free_port()
            with open(os.path.join(self.work, "nginx.conf"), "w") as f:
                f.write(CONFIG.format(work=self.work, port=self.port, upstream=upstream))
            self.proc = subprocess.Popen(
                ["timeout", str(LIFETIME_SECONDS), nginx_binary(), "-p", self.work, "-e",
                 os.path.join(self.work, "error.log"), "-c",
                 os.path.join(self.work, "nginx.conf")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_listening():
                return
            self.stop()
        with open(os.path.join(self.work, "error.log")) as f:
            raise RuntimeError("nginx did not start: " + f.read())

    def _wait_listening(self):
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and self.proc.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.05)
        return False

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def log(self):
        path = os.path.join(self.work, "access.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        stop_process(self.proc)
        self.proc = None
