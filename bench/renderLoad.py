#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Renders under load: bursts of concurrent /thumb/ requests against a fresh server each run.

  distinct  200 requests at once for 200 distinct 6000x4000 progressive JPEGs
  same      60 requests at once for one of them
  video     40 requests at once for 40 distinct 10 s 1080p videos
  direct    the same 40 videos as 40 ffmpeg children at once, with the server's command and no
            server: what an unbounded server would do

Prints wall time and the server's VmHWM per run (for video: the peak sum of the resident memory
of the server and its children, sampled every 20 ms), and the range over the runs.

Usage: bench/renderLoad.py [--ostrel build/ostrel] [--corpus bench/.corpus/render-load]
                           [--runs 3] [--only distinct,same,video,direct]
Needs ffmpeg and cjpeg (libjpeg-turbo-progs); the corpus is made once (about 1 minute).
"""
import argparse
import base64
import http.client
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True  # keeps bench/lib free of __pycache__
sys.path.insert(0, os.path.join(HERE, "lib"))

import procs  # noqa: E402


def make_corpus(corpus, photos=True):
    done = os.path.join(corpus, ".complete")
    videos_done = os.path.join(corpus, ".videos-complete")
    if os.path.exists(done) or (not photos and os.path.exists(videos_done)):
        return
    os.makedirs(os.path.join(corpus, "photos"), exist_ok=True)
    os.makedirs(os.path.join(corpus, "videos"), exist_ok=True)
    scratch = os.path.join(corpus, "scratch")
    os.makedirs(scratch, exist_ok=True)
    if not os.path.exists(videos_done):
        make_videos(corpus, scratch)
        open(videos_done, "w").close()
    if not photos:
        return

    def photo(i):
        ppm = os.path.join(scratch, "%03d.ppm" % i)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "gradients=size=6000x4000:seed=%d" % (i + 1), "-frames:v", "1",
                        "-pix_fmt", "rgb24", ppm], check=True)
        with open(os.path.join(corpus, "photos", "p%03d.jpg" % i), "wb") as out:
            subprocess.run(["cjpeg", "-progressive", "-quality", "80", ppm], stdout=out,
                           check=True)
        os.remove(ppm)

    with ThreadPoolExecutor(6) as pool:
        list(pool.map(photo, range(200)))
    shutil.rmtree(scratch)
    open(done, "w").close()


def make_videos(corpus, scratch):
    video = os.path.join(scratch, "v.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v", "libx264", "-preset",
                    "veryfast", "-pix_fmt", "yuv420p", "-an", video], check=True)
    # Distinct paths of one recording: each is its own render.
    for i in range(40):
        shutil.copy(video, os.path.join(corpus, "videos", "v%02d.mp4" % i))
    os.remove(video)


def start(ostrel, base):
    port = procs.free_port()
    proc = subprocess.Popen([ostrel, "-Basedir", base, "-Listen", "127.0.0.1:%d" % port],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
        except OSError:
            time.sleep(0.025)
    proc.kill()
    raise RuntimeError("ostrel did not start")


def tree_rss_kib(pid):
    """Resident memory of the process and its children."""
    return sum(procs.status_kib(p, "VmRSS") for p in [pid] + procs.children_of(pid))


def fetch(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def burst(ostrel, base, names):
    proc, port = start(ostrel, base)
    peak_tree = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak_tree[0] = max(peak_tree[0], tree_rss_kib(proc.pid))
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    paths = ["/thumb/" + base64.b64encode(n.encode()).decode() for n in names]
    started = time.monotonic()
    with ThreadPoolExecutor(len(paths)) as pool:
        statuses = list(pool.map(lambda p: fetch(port, p), paths))
    wall = time.monotonic() - started
    stop.set()
    sampler.join()
    hwm = procs.status_kib(proc.pid, "VmHWM")
    proc.kill()
    proc.wait()
    ok = statuses.count(200)
    return wall, hwm // 1024, peak_tree[0] // 1024, ok, len(paths)


def direct(base, names):
    """Every video's ffmpeg child at once, as a server without admission would start them."""
    scale = "thumbnail,scale='if(gt(a,100/100),100,-1)':'if(gt(a,100/100),-1,100)'"
    peak_tree = [0]
    children = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak_tree[0] = max(peak_tree[0], sum(procs.status_kib(c.pid, "VmRSS") for c in children))
            time.sleep(0.02)

    started = time.monotonic()
    for name in names:
        children.append(subprocess.Popen(
            ["ffmpeg", "-loglevel", "0", "-timelimit", "10", "-an", "-i",
             os.path.join(base, name), "-vf", scale, "-frames:v", "1", "-f", "image2pipe",
             "-c:v", "png", "-"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL))
    sampler = threading.Thread(target=sample)
    sampler.start()
    ok = sum(1 for c in children if c.wait() == 0)
    wall = time.monotonic() - started
    stop.set()
    sampler.join()
    return wall, 0, peak_tree[0] // 1024, ok, len(names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ostrel", default=os.path.join(ROOT, "build", "ostrel"))
    parser.add_argument("--corpus", default=os.path.join(ROOT, "bench", ".corpus", "render-load"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="distinct,same,video,direct")
    args = parser.parse_args()
    only = args.only.split(",")
    make_corpus(args.corpus, photos="distinct" in only or "same" in only)
    photos = os.path.join(args.corpus, "photos")
    videos = os.path.join(args.corpus, "videos")
    rows = {
        "distinct": (photos, sorted(os.listdir(photos))),
        "same": (photos, ["p000.jpg"] * 60),
        "video": (videos, sorted(os.listdir(videos))),
        "direct": (videos, sorted(os.listdir(videos))),
    }
    for name in only:
        base, names = rows[name]
        if name == "direct":
            runs = [direct(base, names) for _ in range(args.runs)]
        else:
            runs = [burst(args.ostrel, base, names) for _ in range(args.runs)]
        for wall, hwm, tree, ok, total in runs:
            print("%-8s wall %6.2f s  VmHWM %5d MiB  tree peak %5d MiB  %d/%d answered 200" %
                  (name, wall, hwm, tree, ok, total))
        walls = [r[0] for r in runs]
        print("%-8s range: wall %.2f-%.2f s, VmHWM %d-%d MiB, tree peak %d-%d MiB" %
              (name, min(walls), max(walls), min(r[1] for r in runs), max(r[1] for r in runs),
               min(r[2] for r in runs), max(r[2] for r in runs)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
