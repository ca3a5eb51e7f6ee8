#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Videos whose containers state a smaller frame than they hold, in a 6 GiB memory group.

The corpus (made once in bench/.corpus/video-cost, about a minute): a 3 s 3072x3072 H.264 clip
and 8 copies of it whose MP4 headers (tkhd and the sample entry) are edited to state 320x240,
and honest clips of 320x240, 1080p, 3072x3072 and 4K HEVC 10-bit for the margin row.

  margin  each honest clip's ffmpeg command (the server's) alone under GNU time: its peak RSS
          against the cost the server counts for it (216 bytes a pixel, 256 for deep samples,
          plus 96 MiB); the server stops a child past 1.25 times that cost
  burst   for each build, in rotating rounds: a memory cgroup (v1 or v2) made below the one
          /proc/self/cgroup names, limited to --group-gib, a fresh server started inside it, the
          8 lying copies asked at once, each on its own connection; per run the answers (200
          with a PNG), the wall time, the group's peak usage and what it killed (oom_kill of
          memory.oom_control or memory.events, memory.failcnt) and the kernel's "Killed process"
          lines that appeared meanwhile

  honest  (with --honest DIR) every video of DIR at once from a fresh server outside any group,
          for each build: the wall time and the server's own processor time, which holds what
          the cost probes and the memory watch add (ffmpeg's time is its children's)

Usage: bench/videoCost.py [--ostrel LABEL=PATH ...] [--rounds 2] [--group-gib 6]
                          [--only margin,burst] [--honest DIR ...]
Needs root (for the group), ffmpeg and GNU time.
"""
import argparse
import base64
import http.client
import os
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True  # keeps bench/lib free of __pycache__
sys.path.insert(0, os.path.join(HERE, "lib"))

import procs  # noqa: E402
from memoryGroup import Group  # noqa: E402

MIB = 1 << 20
COPIES = 8
SCALE = "thumbnail,scale='if(gt(a,100/100),100,-1)':'if(gt(a,100/100),-1,100)'"
H264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]
HONEST = [
    ("honest-320x240.mp4", 320, 240, False, H264),
    ("honest-1080p.mp4", 1920, 1080, False, H264),
    ("honest-3072.mp4", 3072, 3072, False, H264),
    ("honest-4k-hevc10.mp4", 3840, 2160, True,
     ["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le",
      "-x265-params", "log-level=none"]),
]


def make_clip(path, width, height, codec):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=%dx%d:rate=25:duration=3" % (width, height), "-an"] + codec +
                   [path], check=True)


def state_small(data):
    """The clip with tkhd and its avc1 sample entry stating 320x240."""
    data = bytearray(data)
    for at in [m.start() for m in re.finditer(b"tkhd", data)]:
        size = at + 4 + (88 if data[at + 4] == 1 else 76)
        data[size:size + 8] = (320 << 16).to_bytes(4, "big") + (240 << 16).to_bytes(4, "big")
    for at in [m.start() for m in re.finditer(b"avc1", data)]:
        if data[at - 1] >= 86:  # a box's size, not the brand in ftyp
            data[at + 4 + 8 + 16:at + 4 + 8 + 20] = (320).to_bytes(2, "big") + (240).to_bytes(2, "big")
    return bytes(data)


def make_corpus(corpus):
    done = os.path.join(corpus, ".complete")
    if os.path.exists(done):
        return
    os.makedirs(os.path.join(corpus, "lying"), exist_ok=True)
    for name, width, height, _, codec in HONEST:
        make_clip(os.path.join(corpus, name), width, height, codec)
    with open(os.path.join(corpus, "honest-3072.mp4"), "rb") as f:
        lying = state_small(f.read())
    for i in range(COPIES):
        with open(os.path.join(corpus, "lying", "lying-%d.mp4" % i), "wb") as f:
            f.write(lying)
    open(done, "w").close()


def cost_bytes(width, height, deep):
    return width * height * (256 if deep else 216) + 96 * MIB


def margin(corpus):
    print("margin: peak RSS of the server's ffmpeg command alone against its stated cost")
    for name, width, height, deep, _ in HONEST:
        out = subprocess.run(
            ["/usr/bin/time", "-f", "%M", "ffmpeg", "-loglevel", "0", "-timelimit", "10", "-an",
             "-i", os.path.join(corpus, name), "-vf", SCALE, "-frames:v", "1", "-f",
             "image2pipe", "-c:v", "png", "-"], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
        peak = int(out.stderr.strip().splitlines()[-1]) * 1024
        cost = cost_bytes(width, height, deep)
        print("  %-22s cost %5d MiB  peak %5d MiB  peak/cost %.2f  (stopped past %.2f)" %
              (name, cost // MIB, peak // MIB, peak / cost, 1.25))
        sys.stdout.flush()


def kernel_kills():
    out = subprocess.run(["dmesg"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return out.stdout.count("Killed process") if out.returncode == 0 else None


def fetch(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        conn.request("GET", path)
        response = conn.getresponse()
        body = response.read()
        return response.status, body[:8] == b"\x89PNG\r\n\x1a\n", body[:80]
    finally:
        conn.close()


def processor_seconds(pid):
    """The user and system time of the process itself, its children not counted."""
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def burst(binary, folder, limit):
    group = Group(limit, "ostrel-video-cost") if limit else None
    port = procs.free_port()
    command = [binary, "-Basedir", folder, "-Listen", "127.0.0.1:%d" % port]
    spawn = group.spawn if group else procs.spawn
    proc = spawn(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
    try:
        if not procs.wait_port(port, proc):
            raise RuntimeError("%s did not start" % binary)
        names = sorted(os.listdir(folder))
        paths = ["/thumb/" + base64.b64encode(n.encode()).decode() for n in names]
        dmesg_before = kernel_kills()
        started = time.monotonic()
        with ThreadPoolExecutor(len(paths)) as pool:
            answers = list(pool.map(lambda p: fetch(port, p), paths))
        wall = time.monotonic() - started
        dmesg_after = kernel_kills()
        alive = proc.poll() is None
        if not group:
            return dict(wall=wall, png=sum(1 for s, png, _ in answers if s == 200 and png),
                        total=len(answers), cpu=processor_seconds(proc.pid))
        return dict(wall=wall, png=sum(1 for s, png, _ in answers if s == 200 and png),
                    total=len(answers), errors=sorted({b.decode(errors="replace").strip()
                                                       for s, _, b in answers if s != 200}),
                    killed=group.oom_kills(), failcnt=group.failcnt(), peak=group.peak() // MIB,
                    dmesg=None if dmesg_before is None or dmesg_after is None
                    else dmesg_after - dmesg_before, alive=alive)
    finally:
        procs.stop(proc)
        if group:
            group.remove()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ostrel", action="append", default=[],
                        help="LABEL=PATH, once for each build (default: this tree's Release build)")
    parser.add_argument("--corpus", default=os.path.join(ROOT, "bench", ".corpus", "video-cost"))
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--group-gib", type=int, default=6)
    parser.add_argument("--only", default="margin,burst")
    parser.add_argument("--honest", action="append", default=[],
                        help="a folder of honest videos, all asked at once from a fresh server "
                        "outside any group, for each build: wall time and the server's own "
                        "processor time (the probes and the watch, not ffmpeg's)")
    args = parser.parse_args()
    procs.install_cleanup()
    make_corpus(args.corpus)
    only = args.only.split(",")
    print("load %.1f" % os.getloadavg()[0])
    if "margin" in only:
        margin(args.corpus)
    builds = [b.split("=", 1) for b in args.ostrel] or [
        ("this", os.path.join(ROOT, "build-release", "ostrel"))]
    for rnd in range(args.rounds if args.honest else 0):
        shift = rnd % len(builds)
        for label, binary in builds[shift:] + builds[:shift]:
            for folder in args.honest:
                load = os.getloadavg()[0]
                r = burst(binary, folder, None)
                print("round %d %-10s %-30s wall %6.2f s  %d/%d PNG  server processor %.3f s  "
                      "load %.1f" % (rnd + 1, label, os.path.basename(folder.rstrip("/")),
                                     r["wall"], r["png"], r["total"], r["cpu"], load))
                sys.stdout.flush()
    if "burst" not in only:
        return
    folder = os.path.join(args.corpus, "lying")
    for rnd in range(args.rounds):
        shift = rnd % len(builds)
        for label, binary in builds[shift:] + builds[:shift]:
            load = os.getloadavg()[0]
            r = burst(binary, folder, args.group_gib << 30)
            print("round %d %-10s wall %6.2f s  %d/%d PNG  group peak %5d MiB  oom_kill %d  "
                  "failcnt %d  dmesg kills %s  server %s  load %.1f%s" % (
                      rnd + 1, label, r["wall"], r["png"], r["total"], r["peak"], r["killed"],
                      r["failcnt"], "?" if r["dmesg"] is None else r["dmesg"],
                      "alive" if r["alive"] else "GONE", load,
                      "  errors: " + " | ".join(r["errors"]) if r["errors"] else ""))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
