"""A real nginx started by a test as a caching mirror: proxy_cache in front of an upstream URL.
The configuration is the one of docs/mirror.md, with loopback addresses.

    mirror = NginxMirror(work_dir, upstream="http://127.0.0.1:PORT")
    mirror.url("/img"); mirror.log(); mirror.stop()

log() gives the access log as a list of {"request", "status", "range", "cache"}.
"""

import json
import os

from nginx_server import NginxServer, nginx_binary  # noqa: F401 (the tests import it from here)

HTTP_EXTRA = """\
log_format mirror escape=json '{"request":"$request","status":"$status",'
                              '"range":"$http_range","cache":"$upstream_cache_status"}';
  access_log {work}/access.log mirror;
  proxy_cache_path {work}/cache levels=1:2 keys_zone=images:10m max_size=1g inactive=30d
                   use_temp_path=off;"""

SERVER = """\
location / {
      proxy_pass %s;
      proxy_cache images;
      proxy_cache_key $proxy_host$uri;
      proxy_cache_valid 200 30d;
      proxy_cache_lock on;
      proxy_cache_lock_timeout 1h;
      proxy_force_ranges on;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }"""


class NginxMirror:
    def __init__(self, work, upstream):
        self.work = str(work)
        self.server = NginxServer(work, SERVER % upstream, http_extra=HTTP_EXTRA)
        self.port = self.server.port

    def url(self, path):
        return self.server.url(path)

    def log(self):
        path = os.path.join(self.work, "access.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.server.stop()
