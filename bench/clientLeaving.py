#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""What a client can make the server spend by how it sends or leaves, on loopback only:

  pieces   one request head of 1 MiB - 1 KiB sent in 128-byte pieces (each its own segment,
           paced so that most find the server waiting), beside the same head in one piece: the
           server's processor time (utime + stime from /proc/PID/stat, nginx's whole tree).
  leaving  N clients (default 400) each ask for the thumbnail of a distinct uncached video, then
           close normally (end of file) as a browser leaving a page does; then a fresh user asks
           for another video: its wait, and the ffmpeg children still running a moment later.
  log      one request for /get/ with a token of about 1 MiB: the bytes it adds to the log.

Each row runs the build under test ("new"), optionally an earlier build ("old") and, where it
applies, nginx (pieces, with large_client_header_buffers raised to take the head; log).

Usage: bench/clientLeaving.py [--ostrel build-release/ostrel] [--before OTHER_OSTREL]
                              [--nginx /usr/sbin/nginx] [--clients 400] [--size 2560x1440]
                              [--only pieces,leaving,log] [--corpus DIR]
Needs ffmpeg (the videos are made once in the corpus). Every server is stopped by its process id
on the way out.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import connections  # noqa: E402
import procs  # noqa: E402
import servers  # noqa: E402
from servers import token  # noqa: E402

HEAD_BYTES = (1 << 20) - 1024
PIECE = 128
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total / TICKS


def long_head(path):
    start = "GET %s HTTP/1.1\r\nHost: bench\r\nX-Pad: " % path
    end = "\r\n\r\n"
    return (start + "p" * (HEAD_BYTES - len(start) - len(end)) + end).encode()


def read_status(sock, timeout):
    """The status code of the answer on sock (its first line), or None when none comes."""
    sock.settimeout(timeout)
    got = b""
    try:
        while b"\r\n" not in got:
            piece = sock.recv(65536)
            if not piece:
                break
            got += piece
    except OSError:
        return None
    line = got.split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 else None


def send_head(port, head, piece):
    """Sends head in pieces of `piece` bytes (all at once when None); returns the status."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if piece is None:
            sock.sendall(head)
        else:
            for at in range(0, len(head), piece):
                sock.sendall(head[at:at + piece])
                time.sleep(0.00005)
        return read_status(sock, 60)
    finally:
        sock.close()


class Target:
    """One server under measurement: ostrel (a build) or nginx, on a fresh port."""

    def __init__(self, label, start):
        self.label, self.start = label, start


def ostrel_target(label, binary, basedir, workdir):
    def start():
        return servers.Ostrel(binary, basedir, os.path.join(workdir, label + ".log"))
    return Target(label, start)


def nginx_target(root, workdir):
    conf = servers.NGINX_CONF.replace("  access_log off;\n",
                                      "  access_log off;\n  large_client_header_buffers 4 2m;\n")

    def start():
        prefix = tempfile.mkdtemp(prefix="nginx-", dir=workdir)
        saved = servers.NGINX_CONF
        servers.NGINX_CONF = conf
        try:
            return servers.Nginx(prefix, root, root)
        finally:
            servers.NGINX_CONF = saved
    return Target("nginx", start)


def pids_of(server):
    return connections.process_tree(server.proc.pid)


def row_pieces(targets, rounds):
    print("\n## A 1 MiB head in %d-byte pieces (server processor time, s)" % PIECE)
    print("| server | in pieces | in one piece | status |")
    print("|---|---|---|---|")
    for target in targets:
        server = target.start()
        try:
            path = "/path/" if target.label != "nginx" else "/"
            head = long_head(path)
            costs = {}
            status = None
            for piece in (PIECE, None):
                samples = []
                for _ in range(rounds):
                    before = cpu_seconds(pids_of(server))
                    status = send_head(server.port, head, piece)
                    time.sleep(0.2)  # the last ticks of the answer are counted
                    samples.append(cpu_seconds(pids_of(server)) - before)
                costs[piece] = sorted(samples)[len(samples) // 2]
            print("| %s | %.2f | %.2f | %s |" % (target.label, costs[PIECE], costs[None], status))
        finally:
            server.stop()


def make_videos(corpus, count, size):
    """count + 1 distinct names of one short video (hard links), made once with ffmpeg."""
    folder = os.path.join(corpus, "videos-%s" % size)
    done = os.path.join(folder, ".complete-%d" % count)
    if os.path.exists(done):
        return folder
    os.makedirs(folder, exist_ok=True)
    first = os.path.join(folder, "fresh.mp4")
    if not os.path.exists(first):
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%s:rate=30" % size, "-t", "8", "-c:v", "libx264",
                        "-preset", "ultrafast", first], check=True, timeout=600)
    for i in range(count):
        name = os.path.join(folder, "v%04d.mp4" % i)
        if not os.path.exists(name):
            os.link(first, name)
    open(done, "w").close()
    return folder


def ffmpeg_children(server):
    running = 0
    for pid in procs.children_of(server.proc.pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                running += f.read().strip() == "ffmpeg"
        except OSError:
            pass
    return running


def row_leaving(targets, folder, count):
    print("\n## %d clients ask for distinct videos and close; then a fresh user asks" % count)
    print("| server | one render alone, s | fresh user's wait, s | status | ffmpeg running 1 s "
          "after the close |")
    print("|---|---|---|---|---|")
    for target in targets:
        server = target.start()
        try:
            alone_path = "/thumb/" + token("v%04d.mp4" % (count - 1))
            began = time.monotonic()
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(connections.request_text(alone_path))
            read_status(sock, 300)
            sock.close()
            alone = time.monotonic() - began
            clients = []
            for i in range(count - 1):
                sock = socket.create_connection(("127.0.0.1", server.port))
                sock.sendall(connections.request_text("/thumb/" + token("v%04d.mp4" % i)))
                clients.append(sock)
            time.sleep(0.5)
            for sock in clients:
                sock.shutdown(socket.SHUT_WR)
                sock.close()
            time.sleep(1.0)
            running = ffmpeg_children(server)
            began = time.monotonic()
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(connections.request_text("/thumb/" + token("fresh.mp4")))
            status = read_status(sock, 600)
            sock.close()
            wait = time.monotonic() - began
            print("| %s | %.2f | %.2f | %s | %d |" % (target.label, alone, wait, status, running))
        finally:
            server.stop()


def log_bytes(target, server, workdir):
    if target.label == "nginx":
        path = server.log_path
    else:
        path = os.path.join(workdir, target.label + ".log")
    return os.path.getsize(path) if os.path.exists(path) else 0


def row_log(targets, workdir):
    print("\n## One request with a token of about 1 MiB: log added")
    print("| server | status | log added, bytes |")
    print("|---|---|---|")
    relative = "x" * 780000
    for target in targets:
        server = target.start()
        try:
            time.sleep(0.2)
            before = log_bytes(target, server, workdir)
            path = ("/get/" + token(relative)) if target.label != "nginx" else "/" + relative
            sock = socket.create_connection(("127.0.0.1", server.port))
            sock.sendall(connections.request_text(path))
            status = read_status(sock, 60)
            sock.close()
            time.sleep(0.3)
            print("| %s | %s | %d |" % (target.label, status,
                                        log_bytes(target, server, workdir) - before))
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--ostrel", default="build-release/ostrel")
    parser.add_argument("--before", help="an earlier ostrel build, measured as 'old'")
    parser.add_argument("--nginx", default="/usr/sbin/nginx", help="measured when it exists")
    parser.add_argument("--clients", type=int, default=400)
    parser.add_argument("--size", default="2560x1440", help="the videos' frame size")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="pieces,leaving,log")
    parser.add_argument("--corpus", default=os.path.join("bench", ".corpus", "client-leaving"))
    args = parser.parse_args()
    procs.install_cleanup()
    procs.loopback_only_environment()
    connections.raise_descriptor_limit()
    only = args.only.split(",")
    workdir = tempfile.mkdtemp(prefix="client-leaving-")
    base = os.path.join(workdir, "empty")
    os.makedirs(base)

    def builds(basedir):
        found = [ostrel_target("new", os.path.abspath(args.ostrel), basedir, workdir)]
        if args.before:
            found.append(ostrel_target("old", os.path.abspath(args.before), basedir, workdir))
        return found

    os.environ["PATH"] = os.path.dirname(os.path.abspath(args.nginx)) + ":" + os.environ["PATH"]
    nginx = [nginx_target(base, workdir)] if os.path.exists(args.nginx) else []
    with open("/proc/loadavg") as f:
        print("load average at the start: " + " ".join(f.read().split()[:3]))
    if "pieces" in only:
        row_pieces(builds(base) + nginx, args.rounds)
    if "leaving" in only:
        folder = make_videos(os.path.abspath(args.corpus), args.clients, args.size)
        row_leaving(builds(folder), folder, args.clients)
    if "log" in only:
        row_log(builds(base) + nginx, workdir)
    with open("/proc/loadavg") as f:
        print("\nload average at the end: " + " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
