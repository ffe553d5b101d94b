#!/usr/bin/env bash
# A loopback hit collector for the HTTP benchmarks: Debian's nginx answering every request
# with 200 "ok", keep-alive unlimited, in a private prefix under /tmp. Not used by the tests.
#
#   scripts/bench-collector.sh start [port]   # installs nginx if missing, prints the hit URL
#   scripts/bench-collector.sh stop
set -euo pipefail

port="${2:-8089}"
prefix="${QV_BENCH_NGINX_PREFIX:-/tmp/qvcore-bench-nginx}"

install_nginx() {
  if ! dpkg-query -W -f='${Status}' nginx-light 2>/dev/null | grep -q "install ok installed" &&
     ! dpkg-query -W -f='${Status}' nginx 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends nginx-light
  fi
}

start() {
  install_nginx
  mkdir -p "$prefix/logs" "$prefix/tmp"
  cat > "$prefix/nginx.conf" <<EOF
worker_processes 1;
daemon on;
pid $prefix/nginx.pid;
error_log $prefix/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $prefix/tmp;
  proxy_temp_path $prefix/tmp;
  fastcgi_temp_path $prefix/tmp;
  uwsgi_temp_path $prefix/tmp;
  scgi_temp_path $prefix/tmp;
  keepalive_requests 1000000000;
  keepalive_timeout 60s;
  tcp_nodelay on;
  server {
    listen 127.0.0.1:$port;
    location / {
      # The body is read, then dropped.
      client_body_buffer_size 64k;
      return 200 "ok";
    }
  }
}
EOF
  stop >/dev/null 2>&1 || true
  /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf"
  echo "http://127.0.0.1:$port/hit"
}

stop() {
  if [ -f "$prefix/nginx.pid" ]; then
    /usr/sbin/nginx -p "$prefix" -c "$prefix/nginx.conf" -s stop
  fi
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start [port] | stop" >&2; exit 2 ;;
esac
