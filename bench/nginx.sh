# Sourced by the benchmark scripts: serves a directory from nginx on loopback through the tests'
# own starter (tests/support/nginx_server.py), with /slow/ at $NGINX_SLOW_RATE per connection.
# start_nginx ROOT WORK sets nginx_port and nginx_pid; stop_nginx ends it.

nginx_pid=
nginx_port=
nginx_starter="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/tests/support/nginx_server.py"

start_nginx() {
  local root=$1 work=$2
  mkdir -p "$work"
  # The starter runs nginx until its standard input closes: the coprocess keeps it open.
  coproc NGINX_STARTER { exec /usr/bin/python3 "$nginx_starter" serve "$root" "$work" 7200; }
  nginx_pid=$NGINX_STARTER_PID
  if ! read -r -t 30 nginx_port <&"${NGINX_STARTER[0]}" || [ -z "$nginx_port" ]; then
    echo "bench: nginx did not start" >&2
    cat "$work/error.log" >&2 2>/dev/null || true
    stop_nginx
    return 1
  fi
}

stop_nginx() {
  if [ -n "$nginx_pid" ]; then
    exec {NGINX_STARTER[1]}>&- 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  nginx_pid=
}
