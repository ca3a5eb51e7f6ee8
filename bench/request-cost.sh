#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# What one keep-alive request costs the load generator and the server: wrk -t4 -c64 for a few
# seconds on each URL in turn, under perf stat, while perf stat also counts the server's processes.
#   bench/request-cost.sh [-r ROUNDS] [-d SECONDS] NAME URL PIDS [NAME URL PIDS ...]
# PIDS is a comma-separated list (nginx: its workers). Prints per NAME and round: requests/s,
# microseconds of processor time per request in wrk and in the server, and the wake-ups that
# happen in wrk's own context per request (each one a server thread woken by a request).
# Needs perf and permission to attach to the server (root, or kernel.perf_event_paranoid <= 1).
set -euo pipefail
rounds=3
seconds=4
while getopts "r:d:" option; do
  case $option in
    r) rounds=$OPTARG ;;
    d) seconds=$OPTARG ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ $(($# % 3)) -ne 0 ] || [ $# -eq 0 ]; then
  echo "usage: $0 [-r ROUNDS] [-d SECONDS] NAME URL PIDS [NAME URL PIDS ...]" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for round in $(seq "$rounds"); do
  args=("$@")
  for ((i = 0; i < ${#args[@]}; i += 3)); do
    name=${args[i]} url=${args[i + 1]} pids=${args[i + 2]}
    perf stat -x, -e task-clock -p "$pids" -o "$work/server" -- sleep "$seconds" &
    perf stat -x, -e task-clock,sched:sched_waking -o "$work/wrk" -- \
      wrk -t4 -c64 -d"${seconds}s" "$url" >"$work/out"
    wait
    requests=$(awk '/requests in/ {print $1}' "$work/out")
    awk -F, -v name="$name" -v round="$round" -v requests="$requests" -v seconds="$seconds" '
      FILENAME ~ /wrk$/ && /task-clock/ { wrk = $1 }
      FILENAME ~ /wrk$/ && /sched_waking/ { wakes = $1 }
      FILENAME ~ /server$/ && /task-clock/ { server = $1 }
      END {
        printf "%-8s round %d: %8.0f req/s  wrk %5.1f us/req  server %5.1f us/req  " \
               "wake-ups in wrk %.2f/req\n", name, round, requests / seconds,
               wrk * 1000 / requests, server * 1000 / requests, wakes / requests
      }' "$work/wrk" "$work/server"
  done
done
