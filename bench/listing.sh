#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Listing throughput: a directory of 10,000 entries served by build/ostrel, its page fetched by
# wrk (4 threads, 64 connections, 10 seconds). Prints the requests per second.
# Usage: bench/listing.sh [path to ostrel]   (needs wrk: apt-get install wrk)
set -eu

ostrel=${1:-build/ostrel}
entries=10000
tree=$(mktemp -d)
log=$(mktemp)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tree" "$log"
}
trap cleanup EXIT INT TERM

# A mix like a photo folder: mostly pictures, some other files and a few folders.
(
  cd "$tree"
  i=0
  while [ $i -lt $entries ]; do
    case $((i % 10)) in
      0) mkdir "album $i" ;;
      1 | 2) : >"notes $i.txt" ;;
      *) : >"IMG_$i.JPG" ;;
    esac
    i=$((i + 1))
  done
)

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$ostrel" -Basedir "$tree" -Listen "127.0.0.1:$port" 2>"$log" &
server=$!
tries=0
until python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1)" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 200 ] || { echo "ostrel did not start:" >&2; cat "$log" >&2; exit 1; }
  sleep 0.05
done

bytes=$(curl -s "http://127.0.0.1:$port/path/" | wc -c)
echo "page: $entries entries, $bytes bytes"
wrk -t4 -c64 -d10s "http://127.0.0.1:$port/path/" | tee /dev/stderr | awk '/Requests\/sec/ {print "requests/second:", $2}'
