#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Slow and stalled clients, ostrel beside nginx (and optionally an earlier ostrel build), on
loopback only:

  1. N clients stalled in one state each: a long header that never ends, a body owed, a download
     or a listing page not read (a 4 KiB receive window). For each: the server's resident memory
     per stalled client, its threads, and the p99 of a small download on a fresh connection
     meanwhile.
  2. Fairness: wrk -t8 -c1000 on a 300-entry listing (nginx: autoindex of the same directory):
     p99, max, timeouts.
  3. A 1 GiB download with curl: throughput (nginx with sendfile_max_chunk 16m).

Usage: bench/slowClients.py [--ostrel build/ostrel] [--before OTHER_OSTREL] [--clients 3000]
                            [--rounds 3] [--only stalled,fairness,download]
Needs nginx, wrk and curl. Every server is stopped by its process id on the way out.
"""
import argparse
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import connections  # noqa: E402
import procs  # noqa: E402
import servers  # noqa: E402
from servers import token  # noqa: E402

# The comparison's nginx, tuned for throughput as well: one sendfile(2) may move 16 MiB.
NGINX_CONF = servers.NGINX_CONF.replace("tcp_nopush on;\n",
                                        "tcp_nopush on;\n  sendfile_max_chunk 16m;\n")


class Server:
    """A server process on a free loopback port, and how its paths are spelt."""

    def __init__(self, name, args, port, paths):
        self.name, self.port, self.paths = name, port, paths
        self.proc = procs.spawn(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if not procs.wait_port(port, self.proc):
            procs.stop(self.proc)
            raise RuntimeError("%s did not start on port %d" % (name, port))

    def pids(self):
        return connections.process_tree(self.proc.pid)

    def threads(self):
        total = 0
        for pid in self.pids():
            try:
                with open("/proc/%d/status" % pid) as f:
                    total += next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
            except OSError:
                pass
        return total

    def stop(self):
        procs.stop(self.proc)


def ostrel(name, binary, tree):
    port = procs.free_port()
    paths = {
        "small": "/get/" + token("small.bin"),
        "big": "/get/" + token("big.bin"),
        "huge": "/get/" + token("huge.bin"),
        "listing": "/path/" + token("listing"),
        "fair": "/path/" + token("fair"),
    }
    return Server(name, [binary, "-Basedir", tree, "-Listen", "127.0.0.1:%d" % port], port, paths)


def nginx(prefix, tree):
    os.makedirs(prefix, exist_ok=True)
    port = procs.free_port()
    conf = os.path.join(prefix, "nginx.conf")
    user = "user root root;" if os.geteuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(user=user, prefix=prefix, port=port, root=tree, extra=tree))
    paths = {"small": "/small.bin", "big": "/big.bin", "huge": "/huge.bin",
             "listing": "/listing/", "fair": "/fair/"}
    return Server("nginx", ["nginx", "-p", prefix, "-c", conf, "-e", prefix + "/error.log"],
                  port, paths)


def make_tree(root):
    os.makedirs(root)
    with open(os.path.join(root, "small.bin"), "wb") as f:
        f.write(os.urandom(4096))
    with open(os.path.join(root, "big.bin"), "wb") as f:
        f.write(os.urandom(64 << 20))
    with open(os.path.join(root, "huge.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(1024):
            f.write(block)
    for directory, count in (("listing", 2000), ("fair", 300)):
        os.makedirs(os.path.join(root, directory))
        for i in range(count):
            open(os.path.join(root, directory, "picture-%05d-of-the-day.jpg" % i), "w").close()


def connect(port, source, small_window=False):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_window:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(30)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


STALLS = {
    "long header (5 KB, never ended)":
        lambda p: (b"GET %s HTTP/1.1\r\nHost: x\r\nX-Long: " % p["small"].encode() + b"h" * 5000,
                   False),
    "body owed (Content-Length: 1000000)":
        lambda p: (b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" %
                   p["small"].encode(), False),
    "64 MiB download, not read":
        lambda p: (connections.request_text(p["big"]), True),
    "2,000-entry listing, not read":
        lambda p: (connections.request_text(p["listing"]), True),
}


def stalled_row(server, kind, count, source):
    request, small_window = STALLS[kind](server.paths)
    connections.settle()
    before = connections.rss_kib(server.pids())
    sockets = []
    try:
        for _ in range(count):
            sock = connect(server.port, source, small_window)
            sockets.append(sock)
            sock.sendall(request)
        quiet(server)  # the listings are built, the downloads fill their windows
        rss = connections.rss_kib(server.pids())
        threads = server.threads()
        times = connections.fresh_latencies(server.port, server.paths["small"], 200, "127.0.0.9")
    finally:
        connections.close_all(sockets)
    return {"per_client_kib": (rss - before) / count, "threads": threads,
            "p99_ms": connections.percentile(times, 0.99) * 1000}


def cpu_seconds(server):
    total = 0
    for pid in server.pids():
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def quiet(server, longest=90.0):
    """Waits until the server has used less than 2% of a core for half a second."""
    deadline = time.time() + longest
    time.sleep(1.0)
    used = cpu_seconds(server)
    while time.time() < deadline:
        time.sleep(0.5)
        now = cpu_seconds(server)
        if now - used < 0.01:
            return
        used = now


def seconds(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}[unit]


def fairness_row(server):
    out = subprocess.run(
        ["wrk", "-t8", "-c1000", "-d10s", "--timeout", "2s", "--latency",
         "http://127.0.0.1:%d%s" % (server.port, server.paths["fair"])],
        capture_output=True, text=True, timeout=120).stdout
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)
    latency = re.search(r"^\s+Latency\s+\S+\s+\S+\s+(\S+)", out, re.M).group(1)
    timeouts = re.search(r"timeout (\d+)", out)
    requests = re.search(r"Requests/sec:\s+(\S+)", out).group(1)
    return {"p99_s": seconds(p99), "max_s": seconds(latency),
            "timeouts": int(timeouts.group(1)) if timeouts else 0, "rps": float(requests)}


def download_mbs(server, rounds=3):
    speeds = []
    for _ in range(rounds):
        out = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{speed_download}",
             "http://127.0.0.1:%d%s" % (server.port, server.paths["huge"])],
            capture_output=True, text=True, timeout=120).stdout
        speeds.append(float(out) / 1e6)
    return statistics.median(speeds)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--ostrel", default=os.path.join(here, "build", "ostrel"))
    parser.add_argument("--before", help="an earlier ostrel build to measure beside")
    parser.add_argument("--clients", type=int, default=3000)
    parser.add_argument("--only", default="stalled,fairness,download")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    procs.install_cleanup()
    connections.raise_descriptor_limit()
    only = args.only.split(",")

    work = tempfile.mkdtemp(prefix="slowClients.")
    os.chmod(work, 0o755)
    tree = os.path.join(work, "tree")
    make_tree(tree)
    subprocess.run(["cat", os.path.join(tree, "huge.bin"), os.path.join(tree, "big.bin")],
                   stdout=subprocess.DEVNULL, check=True)  # into the page cache

    def start_servers():
        started = [ostrel("ostrel", os.path.abspath(args.ostrel), tree)]
        if args.before:
            started.append(ostrel("ostrel before", os.path.abspath(args.before), tree))
        started.append(nginx(os.path.join(work, "nginx"), tree))
        return started

    def stop_servers(started):
        for server in started:
            server.stop()

    # Each stalled kind meets freshly started servers, so that no row reuses memory that an
    # earlier one left behind.
    if "stalled" in only:
        for i, kind in enumerate(STALLS):
            started = start_servers()
            try:
                for server in started:
                    row = stalled_row(server, kind, args.clients, "127.0.0.%d" % (2 + i))
                    print("%-14s %d stalled, %s: %.2f KiB per client, %d threads, fresh p99 "
                          "%.2f ms" % (server.name, args.clients, kind, row["per_client_kib"],
                                       row["threads"], row["p99_ms"]), flush=True)
            finally:
                stop_servers(started)
    servers = start_servers()
    try:
        # Each row takes the servers in turn, round after round, so that a change in the
        # machine's load falls on all of them.
        if "fairness" in only:
            rows = {server.name: [] for server in servers}
            for _ in range(args.rounds):
                for server in servers:
                    rows[server.name].append(fairness_row(server))
            for server in servers:
                r = rows[server.name]
                print("%-14s wrk -t8 -c1000 300-entry listing, %d rounds: p99 %s s, max %s s, "
                      "timeouts %s, req/s %s" % (
                          server.name, len(r), " ".join("%.3f" % x["p99_s"] for x in r),
                          " ".join("%.3f" % x["max_s"] for x in r),
                          " ".join("%d" % x["timeouts"] for x in r),
                          " ".join("%.0f" % x["rps"] for x in r)), flush=True)
        if "download" in only:
            speeds = {server.name: [] for server in servers}
            for _ in range(2 * args.rounds + 1):
                for server in servers:
                    speeds[server.name].append(download_mbs(server, rounds=1))
            for server in servers:
                print("%-14s 1 GiB download (curl): median %.0f MB/s of %s" % (
                    server.name, statistics.median(speeds[server.name]),
                    " ".join("%.0f" % x for x in speeds[server.name])), flush=True)
    finally:
        for server in servers:
            server.stop()
    subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
