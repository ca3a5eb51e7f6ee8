#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The listing of one directory of 10,000 entries, ostrel beside nginx's autoindex of the same
directory, both on free ports of 127.0.0.1.

Each round fetches the page with wrk from one connection (time per listing) and from 64
(requests per second), for every server in turn, the order rotating from round to round; the
table gives medians and the ratio of each ostrel to nginx. With --profile it also counts, for
every ostrel, the instructions (callgrind, a server of its own) and the system calls (strace -c
on the running server) that one listing costs, per entry.

Usage: bench/listing.py [--ostrel [LABEL=]PATH ...] [--rounds N] [--seconds S] [--profile]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keeps bench/lib free of __pycache__
sys.path.insert(0, os.path.join(HERE, "lib"))

import measure  # noqa: E402
import procs  # noqa: E402
import servers  # noqa: E402

ENTRIES = 10000


def make_tree(root):
    """A photo folder's mix, as bench/compare's: mostly pictures, some other files, a few
    folders."""
    for i in range(ENTRIES):
        kind = i % 10
        if kind == 0:
            os.mkdir(os.path.join(root, "album %05d" % i))
        elif kind in (1, 2):
            open(os.path.join(root, "notes %05d.txt" % i), "w").close()
        else:
            open(os.path.join(root, "IMG_%05d.JPG" % i), "w").close()


def fetch(url):
    with urllib.request.urlopen(url, timeout=30) as answer:
        return answer.status, answer.read()


def listings(url, count):
    for _ in range(count):
        status, _ = fetch(url)
        if status != 200:
            raise RuntimeError("%s answered %d" % (url, status))


def processor_seconds(pid):
    """User and system time of a process and its live children (nginx's workers)."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    children = subprocess.run(["pgrep", "-P", str(pid)], capture_output=True,
                              text=True).stdout.split()
    for each in [pid] + [int(c) for c in children]:
        with open("/proc/%d/stat" % each) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total / ticks


def instructions_per_listing(binary, tree, work, count):
    """Callgrind's count of a server that answers `count` listings, less that of one that
    answers one, over count - 1."""
    totals = []
    for n in (1, count):
        port = procs.free_port()
        out = os.path.join(work, "callgrind.out")
        proc = procs.spawn(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, binary,
                            "-Basedir", tree, "-Listen", "127.0.0.1:%d" % port],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if not procs.wait_port(port, proc, timeout=60):
            raise RuntimeError("ostrel under callgrind did not start")
        listings("http://127.0.0.1:%d/path/" % port, n)
        procs.stop(proc)
        err = proc.stderr.read()
        match = re.search(rb"Collected\s*:\s*(\d+)", err)
        if not match:
            raise RuntimeError("callgrind printed no instruction count")
        totals.append(int(match.group(1)))
    return (totals[1] - totals[0]) / (count - 1)


def syscalls_per_listing(pid, url, work, count):
    """strace -c on the running server over `count` listings: {call: count per listing}."""
    out = os.path.join(work, "strace.txt")
    tracer = procs.spawn(["strace", "-c", "-f", "-p", str(pid), "-o", out],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(1.0)  # strace attaches to every thread before the first request
    listings(url, count)
    time.sleep(0.5)
    procs.stop(tracer)
    calls = {}
    with open(out) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[-1] not in ("syscall", "total") and fields[3].isdigit():
                calls[fields[-1]] = int(fields[3]) / count
    # What the idle server's pool does while it waits is not the listing's.
    calls.pop("epoll_wait", None)
    calls.pop("futex", None)
    return calls


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ostrel", action="append", default=[],
                        help="[LABEL=]PATH of an ostrel binary; repeat to compare builds")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--profile", action="store_true",
                        help="instructions and system calls per entry (callgrind, strace)")
    args = parser.parse_args()
    binaries = []
    for contender in args.ostrel or ["build/ostrel"]:
        label, _, path = contender.rpartition("=")
        binaries.append((label or path, os.path.abspath(path)))
    for tool in ["wrk", "nginx"] + (["valgrind", "strace"] if args.profile else []):
        if shutil.which(tool) is None:
            sys.exit("listing: %s is missing (apt-get install %s)" % (tool, tool))

    procs.install_cleanup()
    procs.loopback_only_environment()
    work = tempfile.mkdtemp(prefix="listing-bench-")
    try:
        tree = os.path.join(work, "dir")
        os.makedirs(tree)
        make_tree(tree)
        running = []
        for label, path in binaries:
            server = servers.Ostrel(path, tree, os.path.join(work, "ostrel.log"))
            running.append((label, server, server.url("path", "")))
        nginx = servers.Nginx(os.path.join(work, "nginx"), tree, work)
        running.append(("nginx", nginx, nginx.url("")))  # its root is the tree itself
        sizes = {}
        for label, _, url in running:
            status, body = fetch(url)
            if status != 200:
                sys.exit("listing: %s answered %d" % (label, status))
            sizes[label] = len(body)

        one = {label: [] for label, _, _ in running}
        many = {label: [] for label, _, _ in running}
        cost = {label: [] for label, _, _ in running}
        for round_index in range(args.rounds):
            shift = round_index % len(running)
            for label, server, url in running[shift:] + running[:shift]:
                rate, _, errors = measure.wrk(url, 1, 1, args.seconds, work)
                one[label].append(1000.0 / rate)
                before = processor_seconds(server.proc.pid)
                rate, _, errors64 = measure.wrk(url, 4, 64, args.seconds, work)
                spent = processor_seconds(server.proc.pid) - before
                many[label].append(rate)
                cost[label].append(1000.0 * spent / (rate * args.seconds))
                if errors or errors64:
                    sys.exit("listing: wrk saw errors on %s" % label)
            print("round %d of %d done (load average %.1f)" % (round_index + 1, args.rounds,
                                                               os.getloadavg()[0]),
                  file=sys.stderr)

        def span(samples, unit):
            return "%s %s (%s to %s, n=%d)" % (
                "%.1f" % statistics.median(samples), unit, "%.1f" % min(samples),
                "%.1f" % max(samples), len(samples))

        nginx_one = statistics.median(one["nginx"])
        nginx_many = statistics.median(many["nginx"])
        print("%d entries; wrk %d s per measurement, %d rounds; load average %.1f at the end" %
              (ENTRIES, args.seconds, args.rounds, os.getloadavg()[0]))
        print("| server | page bytes | 1 client: ms per listing | / nginx | 64 clients: req/s "
              "| / nginx | server processor time per listing (64 clients) |")
        print("|---|---|---|---|---|---|---|")
        for label, _, _ in running:
            print("| %s | %d | %s | %.2f | %s | %.2f | %.1f ms |" % (
                label, sizes[label], span(one[label], "ms"),
                statistics.median(one[label]) / nginx_one, span(many[label], "req/s"),
                statistics.median(many[label]) / nginx_many, statistics.median(cost[label])))

        if args.profile:
            print()
            for (label, path), (_, server, url) in zip(binaries, running):
                per = instructions_per_listing(path, tree, work, 6)
                calls = syscalls_per_listing(server.proc.pid, url, work, 10)
                total = sum(calls.values())
                busiest = ", ".join("%s %.3f" % (name, n / ENTRIES) for name, n in
                                    sorted(calls.items(), key=lambda item: -item[1])[:4])
                print("%s: %.0f instructions per entry; %.3f system calls per entry (%s)" %
                      (label, per / ENTRIES, total / ENTRIES, busiest))
        for _, server, _ in running:
            server.stop()
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
