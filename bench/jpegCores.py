#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Large JPEGs on every core: a build against the build before it (and ImageMagick).

Rows:
- pellik on the 24 MP photo of bench/compare's corpus against ImageMagick's DCT-shrink thumbnail
  (`-define jpeg:size=200x200`, as bench/compare runs it) and against the older pellik;
  hyperfine rounds, the order rotating, medians.
- 60 distinct cold 24 MP photos (lossless crops of that photo, made once with jpegtran) over 6
  keep-alive connections, and the 200 cold 1080p photos of the batch over 15: a fresh server of
  each build per run, the builds alternating; the median wall time of each.
- pellik's output byte for byte against the older pellik on a set of JPEGs made once with cjpeg
  (sizes, samplings, qualities, optimised tables, restart intervals, progressive, grey), at two
  boxes.

Usage: bench/jpegCores.py [--new DIR] [--old DIR] [--current DIR] [--busy N] [--rounds N]
                          [--only pellik,folder,batch,exact] [--corpus DIR]
DIR is a Release build directory holding ostrel and pellik (defaults: build-release of this tree
and /work/baseline/build-release); --current adds a third build to the timed rows. --busy N keeps
N busy-loop processes running through the rows, a machine that other programs hold.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True  # keeps bench/lib free of __pycache__
sys.path.insert(0, os.path.join(HERE, "lib"))
sys.path.insert(0, HERE)

import coldBatch  # noqa: E402
import corpus  # noqa: E402
import measure  # noqa: E402
import procs  # noqa: E402

SET_VERSION = "jpeg-cores-1"
FOLDER_PHOTOS = 60


def magick(path, out_dir):
    return [corpus.CONVERT, "-define", "jpeg:size=200x200", path, "-thumbnail", "100x100",
            "-background", "none", "-gravity", "center", "-extent", "100x100",
            "PNG8:" + os.path.join(out_dir, "magick.png")]


def folder_of_photos(root, photo):
    """60 distinct 24 MP JPEGs: crops of the photo at different offsets, losslessly."""
    folder = os.path.join(root, "photos-24mp")
    if len(os.listdir(folder) if os.path.isdir(folder) else []) == FOLDER_PHOTOS:
        return folder
    os.makedirs(folder, exist_ok=True)
    for i in range(FOLDER_PHOTOS):
        target = os.path.join(folder, "photo-%02d.jpg" % i)
        subprocess.run(["jpegtran", "-copy", "none", "-crop",
                        "%dx%d+%d+%d" % (6000 - 16 * (i % 8), 4000 - 16 * (i // 8), 16 * (i % 8),
                                         16 * (i // 8)), "-outfile", target, photo], check=True)
    return folder


def exact_set(root, photo):
    """JPEGs of many kinds, from the photo scaled to a few sizes."""
    folder = os.path.join(root, "exact")
    stamp = os.path.join(folder, "COMPLETE")
    if os.path.exists(stamp):
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with tempfile.TemporaryDirectory(prefix="jpeg-cores-") as scratch:
        sources = {}
        for size in ["6000x4000", "4000x3000", "1999x1333", "640x480", "33x17", "1x1"]:
            ppm = os.path.join(scratch, size + ".ppm")
            subprocess.run([corpus.CONVERT, photo, "-resize", size + "!", ppm], check=True)
            sources[size] = ppm
        kinds = [
            ("q90-420", ["-quality", "90", "-sample", "2x2"]),
            ("q75-422", ["-quality", "75", "-sample", "2x1"]),
            ("q100-444", ["-quality", "100", "-sample", "1x1"]),
            ("q95-411", ["-quality", "95", "-sample", "4x1"]),
            ("q85-1x2", ["-quality", "85", "-sample", "1x2"]),
            ("q92-420-optimised", ["-quality", "92", "-sample", "2x2", "-optimize"]),
            ("q90-420-restart1", ["-quality", "90", "-sample", "2x2", "-restart", "1"]),
            ("q90-444-restart7b", ["-quality", "90", "-sample", "1x1", "-restart", "7B"]),
            ("q90-progressive", ["-quality", "90", "-progressive"]),
            ("q90-grey", ["-quality", "90", "-grayscale"]),
        ]
        for size, ppm in sources.items():
            for name, options in kinds:
                target = os.path.join(folder, "%s-%s.jpg" % (size, name))
                with open(target, "wb") as out:
                    subprocess.run(["cjpeg"] + options + [ppm], stdout=out, check=True)
    with open(stamp, "w") as f:
        f.write(SET_VERSION + "\n")
    return folder


def median_ms(samples):
    return 1000 * statistics.median(samples)


def pellik_row(builds, photo, rounds):
    with tempfile.TemporaryDirectory(prefix="jpeg-cores-") as out:
        commands = [(label, [os.path.join(d, "pellik"), "-Width", "100", "-Height", "100", photo])
                    for label, d in builds] + [("ImageMagick", magick(photo, out))]
        times = measure.hyperfine_rounds(commands, rounds=rounds, runs=10, warmup=2)
    peer = median_ms(times["ImageMagick"])
    old = median_ms(times[builds[1][0]])
    print("\n### pellik on the 24 MP photo (%d rounds of 10 runs)\n" % rounds)
    print("| program | median | range | / ImageMagick | / old pellik |")
    print("|---|---|---|---|---|")
    for label, samples in times.items():
        ms = median_ms(samples)
        print("| %s | %.1f ms | %.1f to %.1f ms | %.2f | %.2f |" % (
            label, ms, 1000 * min(samples), 1000 * max(samples), ms / peer, ms / old))


def server_rows(builds, folder, names, connections, rounds, title):
    # coldBatch's client keeps PARALLEL transfers on as many keep-alive connections.
    coldBatch.PARALLEL = connections
    walls = {label: [] for label, _ in builds}
    with tempfile.TemporaryDirectory(prefix="jpeg-cores-") as work:
        for round_index in range(rounds + 1):  # the first round warms up, unmeasured
            order = builds if round_index % 2 == 0 else builds[::-1]
            for label, d in order:
                port = procs.free_port()
                server = procs.spawn([os.path.join(d, "ostrel"), "-Basedir", folder, "-Listen",
                                      "127.0.0.1:%d" % port], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    if not procs.wait_port(port, server):
                        raise RuntimeError("%s did not start" % label)
                    wall, _ = coldBatch.fetch_all(port, names, "parallel", work)
                finally:
                    procs.stop(server)
                if round_index > 0:
                    walls[label].append(wall)
    old = statistics.median(walls[builds[1][0]])
    print("\n### %s (%d rounds, a fresh server each)\n" % (title, rounds))
    print("| build | median wall | range | / old |")
    print("|---|---|---|---|")
    for label, samples in walls.items():
        wall = statistics.median(samples)
        print("| %s | %.3f s | %.3f to %.3f s | %.2f |" % (label, wall, min(samples),
                                                           max(samples), wall / old))


def exact_row(builds, folder):
    files = sorted(f for f in os.listdir(folder) if f.endswith(".jpg"))
    same = 0
    differing = []
    for name in files:
        path = os.path.join(folder, name)
        for box in ["100", "400"]:
            outs = [subprocess.run([os.path.join(d, "pellik"), "-Width", box, "-Height", box, path],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE).stdout
                    for _, d in builds]
            if outs[0] == outs[1] and outs[0]:
                same += 1
            else:
                differing.append("%s at %s" % (name, box))
    print("\n### pellik's output against the old pellik\n")
    print("%d of %d thumbnails identical (%d files, boxes 100 and 400)%s" % (
        same, 2 * len(files), len(files),
        "" if not differing else "; differing: " + ", ".join(differing)))


def start_busy(count):
    """Processes that spin until stopped: every one holds a processor."""
    for _ in range(count):
        procs.spawn([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--new", default=os.path.join(ROOT, "build-release"))
    parser.add_argument("--old", default="/work/baseline/build-release")
    parser.add_argument("--current", help="a third build, timed beside the other two")
    parser.add_argument("--busy", type=int, default=0, help="busy-loop processes to run beside")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="pellik,folder,batch,exact")
    parser.add_argument("--corpus", help="bench/compare's corpus directory, when made already")
    args = parser.parse_args()
    procs.install_cleanup()
    only = args.only.split(",")
    builds = [("new", args.new), ("old", args.old)]
    if args.current:
        builds.append(("current", args.current))
    root = args.corpus or corpus.ensure(os.path.join(HERE, ".corpus"))
    photo = os.path.join(root, corpus.PHOTO_24MP)
    own = os.path.join(HERE, ".corpus", SET_VERSION)
    os.makedirs(own, exist_ok=True)
    try:
        start_busy(args.busy)
        if "pellik" in only:
            pellik_row(builds, photo, args.rounds)
        if "folder" in only:
            folder = folder_of_photos(own, photo)
            server_rows(builds, folder, sorted(os.listdir(folder)), 6, args.rounds,
                        "60 distinct cold 24 MP photos over 6 keep-alive connections")
        if "batch" in only:
            batch = os.path.join(root, corpus.BATCH_DIR)
            server_rows(builds, batch, corpus.batch_names(), 15, args.rounds,
                        "200 cold 1080p photos over 15 keep-alive connections")
        if "exact" in only:
            exact_row(builds, exact_set(own, photo))
    finally:
        procs.stop_all()


if __name__ == "__main__":
    main()
