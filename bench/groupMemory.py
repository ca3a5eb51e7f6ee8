#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Renders in a memory group, and an ffmpeg installed under an /opt-like folder.

  burst  a cgroup v1 memory group (made below the one /proc/self/cgroup names) with
         memory.limit_in_bytes = --limit-gib; in it a process that holds --hog-gib and the server;
         8 distinct 1080p videos and 15 distinct 24 MP JPEGs asked at once. Per build: the
         answers that are PNGs, the group's OOM kills, whether the holder is alive, the group's
         peak use and the wall time.
  opt    a copy of the system's ffmpeg and of its own libraries (libav*, libsw*, libpostproc) in
         /tmp/opt-ffmpeg/{bin,lib}, nothing changed but RUNPATH $ORIGIN/../lib on every copy
         (patchelf --set-rpath); the 8 videos asked with that ffmpeg first on PATH. Per build: the
         PNGs, how many ffmpeg children were seen with a library of /tmp/opt-ffmpeg/lib mapped
         (where that folder is not allowed the loader falls back to the system's copies of the
         same names), and the server's start-up lines.

Every build of --ostrel (LABEL=PATH, repeatable) runs in the same invocation, so that the figures
compare. Needs root (the group), the cgroup v1 memory controller at /sys/fs/cgroup/memory,
ffmpeg, cjpeg and patchelf; the corpus is made once (about a minute).

Usage: bench/groupMemory.py --ostrel new=build-release/ostrel --ostrel old=PATH
                            [--corpus bench/.corpus/group-memory] [--limit-gib 6]
                            [--hog-gib 3.5] [--only burst,opt]
"""
import argparse
import base64
import http.client
import os
import shutil
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # keeps bench/lib free of __pycache__
sys.path.insert(0, os.path.join(HERE, "lib"))

import procs  # noqa: E402
from memoryGroup import Group  # noqa: E402

OPT = "/tmp/opt-ffmpeg"
PNG = b"\x89PNG\r\n\x1a\n"


def make_corpus(corpus):
    done = os.path.join(corpus, ".complete")
    if os.path.exists(done):
        return
    os.makedirs(corpus, exist_ok=True)

    def video(i):
        # One test pattern, its hue turned: distinct files, alike to decode.
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=30:duration=10", "-vf", "hue=h=%d" % (i * 40),
                        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-an",
                        os.path.join(corpus, "v%d.mp4" % i)], check=True)

    def photo(i):
        ppm = os.path.join(corpus, "%02d.ppm" % i)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "gradients=size=6000x4000:seed=%d" % (i + 1), "-frames:v", "1",
                        "-pix_fmt", "rgb24", ppm], check=True)
        with open(os.path.join(corpus, "p%02d.jpg" % i), "wb") as out:
            subprocess.run(["cjpeg", "-progressive", "-quality", "80", ppm], stdout=out,
                           check=True)
        os.remove(ppm)

    with ThreadPoolExecutor(6) as pool:
        list(pool.map(video, range(8)))
        list(pool.map(photo, range(15)))
    open(done, "w").close()


def fetch(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    except OSError as error:
        return 0, str(error).encode()
    finally:
        connection.close()


def thumb(name):
    return "/thumb/" + base64.b64encode(name.encode()).decode()


def start_server(ostrel, corpus, group=None, env=None):
    port = procs.free_port()
    argv = [ostrel, "-Basedir", corpus, "-Listen", "127.0.0.1:%d" % port]
    log = open(os.path.join(corpus, ".server-log"), "w+b")
    spawn = group.spawn if group else procs.spawn
    server = spawn(argv, stdout=subprocess.DEVNULL, stderr=log, env=env)
    procs.wait_port(port, server)
    return server, port, log


def ask_all(port, names):
    started = time.monotonic()
    with ThreadPoolExecutor(len(names)) as pool:
        answers = list(pool.map(lambda n: fetch(port, thumb(n)), names))
    return time.monotonic() - started, answers


def burst(label, ostrel, corpus, limit, hog):
    group = Group(limit)
    holder = server = None
    try:
        holder = group.spawn(
            [sys.executable, "-c",
             "import sys, time\nheld = b'\\x01' * %d\nprint('ready', flush=True)\n"
             "time.sleep(100000)\n" % hog], stdout=subprocess.PIPE)
        holder.stdout.readline()
        kills_before = group.oom_kills()
        group.reset_peak()
        server, port, log = start_server(ostrel, corpus, group)
        names = ["v%d.mp4" % i for i in range(8)] + ["p%02d.jpg" % i for i in range(15)]
        wall, answers = ask_all(port, names)
        pngs = sum(1 for status, body in answers if status == 200 and body.startswith(PNG))
        failed = sorted({"%d %s" % (s, b[:60].decode("latin-1")) for s, b in answers
                         if s != 200 or not b.startswith(PNG)})
        return {"label": label, "pngs": pngs, "asked": len(names), "wall": wall,
                "kills": group.oom_kills() - kills_before, "holder": holder.poll() is None,
                "server": server.poll() is None,
                "peak": group.peak(), "failed": failed}
    finally:
        for proc in (server, holder):
            if proc is not None:
                procs.stop(proc)
        group.remove()


def make_opt_ffmpeg():
    """The system's ffmpeg and its own libraries under OPT, found there through RUNPATH."""
    shutil.rmtree(OPT, ignore_errors=True)
    os.makedirs(OPT + "/bin")
    os.makedirs(OPT + "/lib")
    listing = subprocess.run(["ldd", "/usr/bin/ffmpeg"], capture_output=True, text=True,
                             check=True).stdout
    copies = [OPT + "/bin/ffmpeg"]
    shutil.copy("/usr/bin/ffmpeg", copies[0])
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>" and parts[0].startswith(
                ("libav", "libsw", "libpostproc")):
            copies.append(OPT + "/lib/" + parts[0])
            shutil.copy(parts[2], copies[-1])
    for copy in copies:
        subprocess.run(["patchelf", "--set-rpath", "$ORIGIN/../lib", copy], check=True)
    return len(copies) - 1


def mapped_from_opt(server_pid, seen, stop):
    """Notes each ffmpeg child of the server that maps a library from OPT/lib, until stop."""
    while not stop.is_set():
        for child in procs.children_of(server_pid):
            try:
                with open("/proc/%d/maps" % child) as f:
                    if OPT + "/lib/" in f.read():
                        seen.add(child)
            except OSError:
                pass
        time.sleep(0.02)


def opt(label, ostrel, corpus):
    env = dict(os.environ, PATH=OPT + "/bin:/usr/bin:/bin")
    server, port, log = start_server(ostrel, corpus, env=env)
    try:
        seen, stop = set(), threading.Event()
        watcher = threading.Thread(target=mapped_from_opt, args=(server.pid, seen, stop))
        watcher.start()
        wall, answers = ask_all(port, ["v%d.mp4" % i for i in range(8)])
        stop.set()
        watcher.join()
        log.seek(0)
        lines = [line.split(" ", 2)[2] for line in log.read().decode().splitlines()]
        pngs = sum(1 for status, body in answers if status == 200 and body.startswith(PNG))
        return {"label": label, "pngs": pngs, "wall": wall, "log": lines, "opt_children": len(seen)}
    finally:
        procs.stop(server)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ostrel", action="append", required=True, metavar="LABEL=PATH")
    parser.add_argument("--corpus", default=os.path.join(HERE, ".corpus", "group-memory"))
    parser.add_argument("--limit-gib", type=float, default=6)
    parser.add_argument("--hog-gib", type=float, default=3.5)
    parser.add_argument("--only", default="burst,opt")
    args = parser.parse_args()
    builds = [entry.split("=", 1) for entry in args.ostrel]
    procs.install_cleanup()
    procs.loopback_only_environment()
    make_corpus(args.corpus)
    print("load: %s" % open("/proc/loadavg").read().split()[:3])
    if "burst" in args.only:
        print("\nburst: 8 videos + 15 24 MP JPEGs at once, a %.1f GiB holder, group limit %.1f GiB"
              % (args.hog_gib, args.limit_gib))
        print("| build | PNG answers | OOM kills in the group | holder alive | group peak | wall |")
        print("|---|---|---|---|---|---|")
        for label, path in builds:
            r = burst(label, os.path.abspath(path), args.corpus, int(args.limit_gib * 2**30),
                      int(args.hog_gib * 2**30))
            print("| %s | %d / %d | %d | %s | %.2f GiB | %.1f s |" % (
                r["label"], r["pngs"], r["asked"], r["kills"], "yes" if r["holder"] else "NO",
                r["peak"] / 2**30, r["wall"]))
            for failure in r["failed"]:
                print("    %s: %s" % (r["label"], failure))
    if "opt" in args.only:
        count = make_opt_ffmpeg()
        print("\nopt: %s/bin/ffmpeg with %d libraries of its own in %s/lib (RUNPATH)" %
              (OPT, count, OPT))
        print("| build | PNG answers of 8 videos | ffmpeg children seen with %s/lib mapped | wall "
              "| start-up lines |" % OPT)
        print("|---|---|---|---|---|")
        for label, path in builds:
            r = opt(label, os.path.abspath(path), args.corpus)
            print("| %s | %d / 8 | %d | %.1f s | %s |" % (r["label"], r["pngs"], r["opt_children"],
                                                         r["wall"], "<br>".join(r["log"])))


if __name__ == "__main__":
    main()
