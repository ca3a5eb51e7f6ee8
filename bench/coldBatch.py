#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The cold batch: 200 uncached thumbnails of 1080p JPEGs, 15 clients at a time, from a fresh
ostrel per run, beside ImageMagick as 15 processes at a time and beside one render alone.

The requests come either from one curl process keeping 15 transfers in flight on 15 keep-alive
connections ("parallel"), or from a curl process per request, 15 at a time ("process"); a curl
start costs about as much processor time as a render, so the second measures curl nearly as
much as the server. A third way, one curl sending them one after another ("sequential"), gives
the server's time for one render alone, without a process start. Per ostrel run: the wall time; the server's processor time, page faults, context switches and
migrations (perf stat's software counters over the server's whole life, all threads); its
VmHWM; and the processor time of the clients (xargs and its curl processes). pellik as 15
processes at a time over the same files shows what processes instead of threads give. Parallel
efficiency is 200 x (one pellik render alone, process start included) / 15 / wall time: 1.0
would be 15 renders at once each as fast as one alone. Runs of every contender alternate, the
order rotating from round to round, after one unmeasured warm-up round.

Usage: bench/coldBatch.py [--ostrel [LABEL=]PATH ...] [--pellik PATH] [--rounds N]
                          [--corpus DIR] [--no-magick] [--client parallel|process ...]
The batch files are bench/compare's (bench/.corpus/compare-corpus-1/batch-200) unless --corpus
names another directory of them.
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True  # keeps bench/lib free of __pycache__
sys.path.insert(0, os.path.join(HERE, "lib"))

import corpus  # noqa: E402
import procs  # noqa: E402
import servers  # noqa: E402

PARALLEL = 15


def timed(args, stdin=None, env=None, timeout=600):
    """Runs args to its end; returns (wall seconds, user + system seconds of it and of the
    children it waited for)."""
    start = time.monotonic()
    proc = procs.spawn(args, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       env=env)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    finally:
        procs._live.pop(proc.pid, None)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read()
    if proc.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (args[0], proc.returncode, err[-300:]))
    return wall, usage.ru_utime + usage.ru_stime


def fetch_all(port, names, client, work):
    """The 200 requests, 15 at a time: one curl process per request as `xargs -P15` starts them
    ("process"), or one curl process keeping 15 transfers on 15 connections ("parallel"); or
    one at a time from one curl ("sequential").
    Returns (wall seconds, the clients' processor seconds)."""
    urls = ["http://127.0.0.1:%d/thumb/%s" % (port, servers.token(name)) for name in names]
    if client == "process":
        listing = os.path.join(work, "urls.txt")
        with open(listing, "w") as f:
            f.write("\n".join(urls) + "\n")
        with open(listing) as f:
            return timed(["xargs", "-P", str(PARALLEL), "-n", "1", "curl", "-sf", "-o",
                          "/dev/null"], stdin=f)
    config = os.path.join(work, "urls.cfg")
    codes = os.path.join(work, "codes.txt")
    with open(config, "w") as f:
        for url in urls:
            f.write('url = "%s"\noutput = "/dev/null"\n' % url)
    with open(codes, "w") as out:
        start = time.monotonic()
        proc = procs.spawn(["curl", "--no-progress-meter", "--parallel", "--parallel-immediate",
                            "--parallel-max", str(1 if client == "sequential" else PARALLEL),
                            "-K", config, "-w",
                            "%{http_code}\n"], stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.DEVNULL)
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        finally:
            procs._live.pop(proc.pid, None)
        wall = time.monotonic() - start
    with open(codes) as f:
        answered = f.read().split()
    if os.waitstatus_to_exitcode(status) != 0 or answered != ["200"] * len(urls):
        raise RuntimeError("curl --parallel: %d of %d answers were 200" %
                           (answered.count("200"), len(urls)))
    return wall, usage.ru_utime + usage.ru_stime


def ostrel_run(binary, batch_dir, names, work, client):
    """One fresh server under perf stat; the 200 requests from `client` (see fetch_all)."""
    port = procs.free_port()
    counters = os.path.join(work, "perf-stat.txt")
    perf = procs.spawn(["perf", "stat", "-x", ",", "-o", counters, "-e",
                        "task-clock,page-faults,context-switches,cpu-migrations", "--", binary,
                        "-Basedir", batch_dir, "-Listen", "127.0.0.1:%d" % port],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    try:
        if not procs.wait_port(port, perf):
            raise RuntimeError("ostrel did not start under perf stat")
        children = subprocess.run(["pgrep", "-P", str(perf.pid)], capture_output=True,
                                  text=True).stdout.split()
        server_pid = int(children[0])
        wall, clients = fetch_all(port, names, client, work)
        hwm = procs.status_kib(server_pid, "VmHWM")
        os.kill(server_pid, 15)
        perf.wait(timeout=30)
    finally:
        procs.stop(perf)
    values = {}
    with open(counters) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) >= 3 and fields[0] and not line.startswith("#"):
                try:
                    values[fields[2]] = float(fields[0])
                except ValueError:
                    pass
    return {"wall": wall, "server_cpu": values.get("task-clock", 0.0) / 1000.0,
            "faults": values.get("page-faults", 0.0), "switches": values.get("context-switches", 0.0),
            "migrations": values.get("cpu-migrations", 0.0), "hwm_kib": hwm, "clients_cpu": clients}


def magick_run(files, work):
    out_dir = os.path.join(work, "magick-out")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    script = ('%s -define jpeg:size=200x200 "$1" -thumbnail 100x100 -background none '
              '-gravity center -extent 100x100 "PNG8:$OUT/${1##*/}.out.png"' % corpus.CONVERT)
    listing = os.path.join(work, "files.txt")
    with open(listing, "w") as f:
        f.write("\n".join(files) + "\n")
    with open(listing) as f:
        wall, cpu = timed(["xargs", "-d", "\n", "-P", str(PARALLEL), "-n", "1", "sh", "-c", script,
                           "sh"], stdin=f, env=dict(os.environ, OUT=out_dir))
    made = len([n for n in os.listdir(out_dir) if n.endswith(".out.png")])
    if made != len(files):
        raise RuntimeError("ImageMagick made %d of %d thumbnails" % (made, len(files)))
    return {"wall": wall, "cpu": cpu}


def pellik_processes(pellik, files, work):
    """pellik as 15 processes at a time over every file, as the peers run."""
    listing = os.path.join(work, "files.txt")
    with open(listing, "w") as f:
        f.write("\n".join(files) + "\n")
    with open(listing) as f:
        wall, cpu = timed(["xargs", "-d", "\n", "-P", str(PARALLEL), "-n", "1", pellik, "-Width",
                           "100", "-Height", "100"], stdin=f)
    return {"wall": wall, "cpu": cpu}


def pellik_alone(pellik, files, runs):
    """Median wall time of one pellik render at a time, process start included."""
    times = []
    for i in range(runs):
        start = time.monotonic()
        status, _, err, _ = procs.run([pellik, "-Width", "100", "-Height", "100",
                                       files[i % len(files)]], timeout=60)
        times.append(time.monotonic() - start)
        if status != 0:
            raise RuntimeError("pellik failed: %s" % err[-300:])
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ostrel", action="append", default=[],
                        help="[LABEL=]PATH of an ostrel binary; repeat to compare builds")
    parser.add_argument("--pellik", default=os.path.join(ROOT, "build", "pellik"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--corpus", default=os.path.join(HERE, ".corpus", corpus.VERSION,
                                                         corpus.BATCH_DIR))
    parser.add_argument("--no-magick", action="store_true")
    parser.add_argument("--client", action="append",
                        choices=["parallel", "process", "sequential"],
                        help="how the 200 requests are sent (repeatable; default: all three): "
                        "one curl keeping 15 transfers, a curl process per request, or one curl "
                        "sending them one after another (the server's render time alone)")
    args = parser.parse_args()
    args.client = args.client or ["parallel", "process", "sequential"]
    binaries = []
    for contender in args.ostrel or [os.path.join(ROOT, "build", "ostrel")]:
        label, _, path = contender.rpartition("=")
        binaries.append((label or path, os.path.abspath(path)))
    names = corpus.batch_names()
    files = [os.path.join(args.corpus, name) for name in names]
    missing = [f for f in files if not os.path.exists(f)]
    if missing:
        sys.exit("coldBatch: %s is missing (bench/compare --only batch makes the corpus)" %
                 missing[0])
    for tool in ["perf", "curl", "xargs"] + ([] if args.no_magick else [corpus.CONVERT]):
        if shutil.which(tool) is None:
            sys.exit("coldBatch: %s is missing" % tool)

    procs.install_cleanup()
    procs.loopback_only_environment()
    work = tempfile.mkdtemp(prefix="cold-batch-")
    try:
        contenders = [("%s, %s" % (label, client),
                       lambda path=path, client=client: ostrel_run(path, args.corpus, names, work,
                                                                   client))
                      for label, path in binaries for client in args.client]
        if not args.no_magick:
            contenders.append(("ImageMagick", lambda: magick_run(files, work)))
        contenders.append(("pellik, 15 processes", lambda: pellik_processes(args.pellik, files,
                                                                             work)))
        results = {label: [] for label, _ in contenders}
        alone = []
        for round_index in range(args.rounds + 1):
            shift = round_index % len(contenders)
            for label, run in contenders[shift:] + contenders[:shift]:
                result = run()
                if round_index > 0:
                    results[label].append(result)
            alone.append(pellik_alone(args.pellik, files, 15))
            print("round %d of %d done (load average %.1f)" % (round_index, args.rounds,
                                                               os.getloadavg()[0]),
                  file=sys.stderr)
        one = statistics.median(alone[1:])
        ideal = len(files) * one / PARALLEL

        def med(label, key):
            return statistics.median(r[key] for r in results[label])

        print("%d files, %d at a time, %d rounds; one pellik render alone %.1f ms (median over "
              "rounds of 15-run medians), so ideal %.3f s; load average %.1f at the end" %
              (len(files), PARALLEL, args.rounds, one * 1000, ideal, os.getloadavg()[0]))
        magick = med("ImageMagick", "wall") if not args.no_magick else None
        in_server = {}  # ideal wall time from the server's own render alone, per build
        for label, _ in binaries:
            key = "%s, sequential" % label
            if key in results:
                alone_in_server = med(key, "wall") / len(files)
                in_server[label] = alone_in_server * len(files) / PARALLEL
                print("%s: one render at a time in the server %.1f ms, so ideal %.3f s for 15 at "
                      "a time" % (label, alone_in_server * 1000, in_server[label]))
        print("| contender | wall (median, range) | / ImageMagick | efficiency vs pellik alone | "
              "efficiency vs the server's render alone | server cpu per render | page faults "
              "per render | context switches per render | VmHWM | clients' cpu |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for label, _ in contenders:
            walls = [r["wall"] for r in results[label]]
            wall = statistics.median(walls)
            span = "%.3f s (%.3f to %.3f)" % (wall, min(walls), max(walls))
            if label in ("ImageMagick", "pellik, 15 processes"):
                ratio = "%.2f" % (wall / magick) if magick else "-"
                print("| %s | %s | %s | %.0f%% | - | %.1f ms (the processes') | - | - | - | - |" % (
                    label, span, ratio, 100 * ideal / wall, 1000 * med(label, "cpu") / len(files)))
                continue
            build = label.rsplit(", ", 1)[0]
            sequential = label.endswith(", sequential")
            ratio = "%.2f" % (wall / magick) if magick and not sequential else "-"
            efficiency = "-" if sequential else "%.0f%%" % (100 * ideal / wall)
            own = ("%.0f%%" % (100 * in_server[build] / wall)
                   if build in in_server and not sequential else "-")
            n = len(files)
            print("| %s | %s | %s | %s | %s | %.1f ms | %.0f | %.1f | %.0f MiB | %.2f s |" % (
                label, span, ratio, efficiency, own, 1000 * med(label, "server_cpu") / n,
                med(label, "faults") / n, med(label, "switches") / n,
                max(r["hwm_kib"] for r in results[label]) / 1024, med(label, "clients_cpu")))
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
