# Sourced by the benchmark scripts: serves a directory from nginx on loopback.
# start_nginx ROOT WORK sets nginx_port and nginx_pid; stop_nginx ends it.

nginx_pid=
nginx_port=

start_nginx() {
  local root=$1 work=$2 nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx" ] || { echo "bench: nginx is not installed" >&2; return 1; }
  mkdir -p "$work"
  # A port that was free a moment ago; nginx failing to bind is retried with another.
  for _attempt in 1 2 3 4 5; do
    nginx_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat > "$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp_body;
  proxy_temp_path $work/tmp_proxy;
  fastcgi_temp_path $work/tmp_fastcgi;
  uwsgi_temp_path $work/tmp_uwsgi;
  scgi_temp_path $work/tmp_scgi;
  sendfile on;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    # The same files at a fast LAN's speed.
    location /slow/ {
      alias $root/;
      limit_rate ${NGINX_SLOW_RATE:-200m};
    }
  }
}
CONF
    "$nginx" -p "$work" -e "$work/error.log" -c "$work/nginx.conf" &
    nginx_pid=$!
    for _ in $(seq 50); do
      # Any answer at all, even 404, means it is listening.
      curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$nginx_port/" && return 0
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    stop_nginx
  done
  echo "bench: nginx did not start" >&2
  cat "$work/error.log" >&2 2>/dev/null || true
  return 1
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=
}
