#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Clients that pin the server, ostrel beside an earlier build and nginx, on loopback only:

  heads        N clients each send 1 MiB - 140 bytes of a request head and wait
  listings     N clients each ask for a 300,000-entry listing and read nothing (4 KiB window)
  descriptors  1,100 idle connections at a descriptor limit of 1024, then a fresh request

For each: the server's VmRSS (nginx: master and workers) 2 s after the attack and again 2 s
later, the largest VmHWM of its processes, its processor time, the log's shedding lines, and
meanwhile a moving client's fresh listing (100 entries, whole page), a 4 MiB download and a
thumbnail, each timed and checked complete.

Usage: bench/clientPressure.py [--ostrel build-release/ostrel] [--before [LABEL=]OTHER_OSTREL]...
           [--nginx /usr/sbin/nginx] [--only heads,listings,descriptors] [--heads 1500]
           [--listings 100] [--entries 300000] [--idle 1100]
The fixture lives in a temporary folder on /tmp and is removed at the end; every server is
stopped by its process id.
"""
import argparse
import http.client
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import connections  # noqa: E402
import procs  # noqa: E402
import servers  # noqa: E402
from servers import token  # noqa: E402

HEAD_SIZE = (1 << 20) - 140


def png(width, height):
    """An RGB picture of a colour ramp, as a PNG file's bytes."""
    rows = b"".join(b"\0" + bytes(v for x in range(width) for v in (x * 4 % 256, y * 4 % 256, 128))
                    for y in range(height))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def make_tree(root, entries):
    big = os.path.join(root, "big")
    small = os.path.join(root, "small")
    os.makedirs(big)
    os.makedirs(small)
    for i in range(entries):
        os.close(os.open(os.path.join(big, "f%06d.jpg" % i), os.O_CREAT | os.O_WRONLY, 0o644))
    for i in range(100):
        os.close(os.open(os.path.join(small, "f%03d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o644))
    with open(os.path.join(root, "pic.png"), "wb") as f:
        f.write(png(64, 64))
    with open(os.path.join(root, "blob.bin"), "wb") as f:
        f.write(os.urandom(4 << 20))


class Target:
    """A server under attack and how its paths are spelt."""

    def __init__(self, name, proc, port, paths, log=None):
        self.name, self.proc, self.port, self.paths, self.log = name, proc, port, paths, log

    def peak_mib(self):
        """The largest VmHWM among the server's processes."""
        return max(procs.status_kib(pid, "VmHWM") or 0
                   for pid in connections.process_tree(self.proc.pid)) / 1024

    def shedding_lines(self):
        if not self.log:
            return "-"
        with open(self.log, errors="replace") as f:
            return str(sum("beyond the budget" in line for line in f))

    def rss_mib(self):
        return connections.rss_kib(connections.process_tree(self.proc.pid)) / 1024

    def cpu_s(self):
        total = 0
        for pid in connections.process_tree(self.proc.pid):
            try:
                with open("/proc/%d/stat" % pid) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
            except OSError:
                pass
        return total / os.sysconf("SC_CLK_TCK")

    def stop(self):
        procs.stop(self.proc)


def limit_descriptors(count):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))


def start_ostrel(name, binary, tree, descriptors=None):
    port = procs.free_port()
    log = os.path.join(tree, "..", "%s-%d.log" % (name, port))
    with open(log, "ab") as stderr:
        proc = procs.spawn([binary, "-Basedir", tree, "-Listen", "127.0.0.1:%d" % port],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                           preexec_fn=limit_descriptors(descriptors) if descriptors else None)
    if not procs.wait_port(port, proc):
        raise RuntimeError("%s did not start" % name)
    paths = {"big": "/path/" + token("big"), "small": "/path/" + token("small"),
             "download": "/get/" + token("blob.bin"), "thumb": "/thumb/" + token("pic.png")}
    return Target(name, proc, port, paths, log)


def start_nginx(binary, tree, prefix, descriptors=None):
    os.makedirs(prefix, exist_ok=True)
    port = procs.free_port()
    conf_text = servers.NGINX_CONF.format(
        user="user root root;" if os.geteuid() == 0 else "", prefix=prefix, port=port, root=tree,
        extra=tree)
    if descriptors:
        # One worker, so that the limit is reached as it is by a single process.
        conf_text = (conf_text.replace("worker_processes auto;", "worker_processes 1;")
                     .replace("worker_rlimit_nofile 20000;", "worker_rlimit_nofile %d;" % descriptors)
                     .replace("worker_connections 20000;", "worker_connections %d;" % descriptors))
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write(conf_text)
    proc = procs.spawn([binary, "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "error.log")],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    if not procs.wait_port(port, proc):
        raise RuntimeError("nginx did not start")
    paths = {"big": "/big/", "small": "/small/", "download": "/blob.bin", "thumb": "/pic.png"}
    return Target("nginx", proc, port, paths)


def fetch(port, path, timeout=10):
    """(seconds, whole) for one GET on a fresh connection, the body read to its end."""
    started = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        conn.request("GET", path)
        response = conn.getresponse()
        body = response.read()
        conn.close()
        whole = response.status == 200 and len(body) > 0
    except (OSError, http.client.HTTPException):
        whole = False
    return time.monotonic() - started, whole


def moving_client(target):
    """The moving client's requests during an attack: times, and whether each came whole."""
    results = {}
    for kind in ("small", "download", "thumb"):
        results[kind] = fetch(target.port, target.paths[kind])
    return results


def connect(port, small_window=False):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if small_window:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    return sock


def attack_heads(target, count):
    head = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: "
    head += b"a" * (HEAD_SIZE - len(head))
    held = []
    for _ in range(count):
        sock = connect(target.port)
        try:
            sock.sendall(head)
        except OSError:
            pass  # refused early: nginx answers 400 past its buffers
        held.append(sock)
    return held


def attack_listings(target, count):
    held = []
    for _ in range(count):
        sock = connect(target.port, small_window=True)
        sock.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n\r\n" % target.paths["big"]).encode())
        held.append(sock)
        time.sleep(0.02)  # each page starts before the next client comes
    return held


def attack_idle(target, count):
    return [connect(target.port) for _ in range(count)]


def run_row(name, target, attack, count):
    cpu_before = target.cpu_s()
    held = attack(target, count)
    time.sleep(2.0)
    rss = target.rss_mib()
    moving = moving_client(target)
    time.sleep(2.0)
    settled = target.rss_mib()
    peak = target.peak_mib()
    cpu = target.cpu_s() - cpu_before
    connections.close_all(held)
    lines = target.shedding_lines()
    target.stop()
    cells = ["%.0f MiB" % rss, "%.0f MiB" % settled, "%.0f MiB" % peak, "%.2f s" % cpu, lines]
    for kind in ("small", "download", "thumb"):
        seconds, whole = moving[kind]
        cells.append(("%.3f s" % seconds) if whole else "LOST after %.1f s" % seconds)
    print("| %s | %s | %s |" % (name, target.name, " | ".join(cells)), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ostrel", default="build-release/ostrel")
    parser.add_argument("--before", action="append",
                        help="another build, as PATH or LABEL=PATH; may be given again")
    parser.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    parser.add_argument("--only", default="heads,listings,descriptors")
    parser.add_argument("--heads", type=int, default=1500)
    parser.add_argument("--listings", type=int, default=100)
    parser.add_argument("--entries", type=int, default=300000)
    parser.add_argument("--idle", type=int, default=1100)
    args = parser.parse_args()
    procs.install_cleanup()
    connections.raise_descriptor_limit()
    procs.loopback_only_environment()
    top = tempfile.mkdtemp(prefix="clientPressure-", dir="/tmp")
    tree = os.path.join(top, "tree")
    try:
        make_tree(tree, args.entries)
        builds = [("ostrel", args.ostrel)]
        for other in args.before or ["/work/baseline/build-release/ostrel"]:
            label, _, path = other.rpartition("=")
            if path and os.path.exists(path):
                builds.append((label or "before", path))
        has_nginx = args.nginx and os.path.exists(args.nginx)
        only = args.only.split(",")
        print("| attack | server | VmRSS at 2 s | at 4 s | VmHWM | processor time | shedding lines "
              "| fresh listing | 4 MiB download | thumbnail |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        rows = [("heads", "%d heads of 1 MiB - 140 bytes" % args.heads, attack_heads, args.heads),
                ("listings", "%d unread %d-entry listings" % (args.listings, args.entries),
                 attack_listings, args.listings),
                ("descriptors", "%d idle connections, limit 1024" % args.idle, attack_idle,
                 args.idle)]
        for key, name, attack, count in rows:
            if key not in only:
                continue
            limit = 1024 if key == "descriptors" else None
            for label, binary in builds:
                run_row(name, start_ostrel(label, binary, tree, limit), attack, count)
            if has_nginx:
                run_row(name, start_nginx(args.nginx, tree, os.path.join(top, "nginx-" + key),
                                          limit), attack, count)
    finally:
        procs.stop_all()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
