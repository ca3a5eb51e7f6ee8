#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Serving speed of ostrel next to nginx (Debian's nginx-light, sendfile on) on loopback, measured
# with wrk in alternating rounds:
#   1. requests per second: one cached thumbnail from ostrel vs nginx serving those same PNG bytes
#      as a static file (wrk -t4 -c64 -d10s);
#   2. download throughput of a 1 GiB file (wrk -t1 -c1 -d10s) from each.
# Usage: bench/downloads.sh [path/to/ostrel]   (needs: nginx-light, wrk, ffmpeg, curl, python3)
# Prints each round and the medians with the ratios ostrel / nginx.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
ostrel=$(realpath "${1:-$here/build/ostrel}")
rounds=${ROUNDS:-3}
duration=${DURATION:-10s}
for tool in nginx wrk ffmpeg curl python3; do
  command -v "$tool" >/dev/null || { echo "downloads.sh: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
ostrel_pid=""
nginx_pid=""
# Stops both servers by their process ids, whatever failed before.
cleanup() {
  set +e
  for pid in $ostrel_pid $nginx_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
token() { printf '%s' "$1" | base64 -w0; }
wait_port() {
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "downloads.sh: nothing listens on port $1" >&2
  exit 1
}

# The served tree: a photo-sized picture and a 1 GiB file of random bytes (in the page cache
# after it is written, so both servers read it from memory).
tree="$work/tree"
mkdir -p "$tree"
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=1920x1080:rate=1" -frames:v 1 \
  "$tree/photo.png"
head -c ${BIG_BYTES:-1073741824} /dev/urandom >"$tree/big.bin"

ostrel_port=$(free_port)
"$ostrel" -Basedir "$tree" -Listen "127.0.0.1:$ostrel_port" 2>"$work/ostrel.log" &
ostrel_pid=$!
wait_port "$ostrel_port"
ostrel_thumb="http://127.0.0.1:$ostrel_port/thumb/$(token photo.png)"
ostrel_big="http://127.0.0.1:$ostrel_port/get/$(token big.bin)"
# Fill the cache and give nginx the very same bytes to serve.
curl -sf -o "$tree/thumb.png" "$ostrel_thumb"

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { image/png png; application/octet-stream bin; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tree;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/stdout.log" 2>&1 &
nginx_pid=$!
wait_port "$nginx_port"
nginx_thumb="http://127.0.0.1:$nginx_port/thumb.png"
nginx_big="http://127.0.0.1:$nginx_port/big.bin"

# Checks that both answer with the same bytes before anything is measured.
cmp -s <(curl -sf "$nginx_thumb") "$tree/thumb.png" ||
  { echo "nginx thumb differs" >&2; cat "$work/nginx/error.log" >&2; exit 1; }
[ "$(curl -sf "$ostrel_big" | cksum)" = "$(cksum <"$tree/big.bin")" ] ||
  { echo "ostrel download differs" >&2; exit 1; }

cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format("RESULT %.1f %.1f %d\n", summary.requests / seconds,
                         summary.bytes / seconds, summary.errors.status + summary.errors.read))
end
LUA
# Prints "requests/s bytes/s errors" for one wrk run.
measure() {
  wrk "$@" -d"$duration" -s "$work/report.lua" | awk '/^RESULT/ { print $2, $3, $4 }'
}

div() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", (b == 0 ? 0 : a / b) }'; }

declare -a ot nt ob nb
echo "thumbnail: $(stat -c %s "$tree/thumb.png") bytes; download: $(stat -c %s "$tree/big.bin") bytes"
for round in $(seq "$rounds"); do
  read -r o_rps _ o_err < <(measure -t4 -c64 "$ostrel_thumb")
  read -r n_rps _ n_err < <(measure -t4 -c64 "$nginx_thumb")
  read -r _ o_bps _ < <(measure -t1 -c1 "$ostrel_big")
  read -r _ n_bps _ < <(measure -t1 -c1 "$nginx_big")
  ot+=("$o_rps"); nt+=("$n_rps"); ob+=("$o_bps"); nb+=("$n_bps")
  printf 'round %d: thumbnail req/s ostrel %.0f (errors %s) nginx %.0f (errors %s); ' \
    "$round" "$o_rps" "$o_err" "$n_rps" "$n_err"
  printf 'download MiB/s ostrel %.0f nginx %.0f\n' \
    "$(div "$o_bps" 1048576)" "$(div "$n_bps" 1048576)"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
mot=$(median "${ot[@]}"); mnt=$(median "${nt[@]}"); mob=$(median "${ob[@]}"); mnb=$(median "${nb[@]}")
printf 'median thumbnail req/s: ostrel %.0f, nginx %.0f, ratio ostrel/nginx %.2f\n' \
  "$mot" "$mnt" "$(div "$mot" "$mnt")"
printf 'median download MiB/s: ostrel %.0f, nginx %.0f, ratio ostrel/nginx %.2f\n' \
  "$(div "$mob" 1048576)" "$(div "$mnb" 1048576)" "$(div "$mob" "$mnb")"
