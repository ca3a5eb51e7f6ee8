#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Hostile still pictures under load: a burst of concurrent /thumb/ requests against a fresh server.

  stray     15 requests at once for 15 distinct 6000x6000 progressive JPEGs (three components at
            full resolution) with two stray bytes before their frame marker
  comments  the same with 5000 comment segments before the frame

Each needs its whole coefficient image (206 MiB) while it decodes; a cost told from anything but
the decoder's own header parse lets too many run at once. Prints wall time and the server's VmHWM
per run.

Usage: bench/hostileLoad.py [--ostrel build/ostrel] [--corpus bench/.corpus/hostile-load]
                            [--runs 1] [--only stray,comments]
Needs ffmpeg and cjpeg (libjpeg-turbo-progs); the corpus is made once (a few seconds).
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import renderLoad  # noqa: E402

COUNT = 15


def make_corpus(corpus):
    done = os.path.join(corpus, ".complete")
    if os.path.exists(done):
        return
    os.makedirs(corpus, exist_ok=True)
    ppm = os.path.join(corpus, "base.ppm")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "gradients=size=6000x6000:seed=7", "-frames:v", "1", "-pix_fmt", "rgb24",
                    ppm], check=True)
    jpeg = subprocess.run(["cjpeg", "-progressive", "-sample", "1x1", "-quality", "30", ppm], check=True,
                          stdout=subprocess.PIPE).stdout
    os.remove(ppm)
    frame = jpeg.index(b"\xff\xc2")
    variants = {"stray": jpeg[:frame] + b"\x00\x00" + jpeg[frame:],
                "comments": jpeg[:2] + b"\xff\xfe\x00\x03x" * 5000 + jpeg[2:]}
    for name, data in variants.items():
        for i in range(COUNT):
            # Distinct paths of one picture: each is its own render.
            with open(os.path.join(corpus, "%s%02d.jpg" % (name, i)), "wb") as out:
                out.write(data)
    open(done, "w").close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ostrel", default=os.path.join(renderLoad.ROOT, "build", "ostrel"))
    parser.add_argument("--corpus",
                        default=os.path.join(renderLoad.ROOT, "bench", ".corpus", "hostile-load"))
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--only", default="stray,comments")
    args = parser.parse_args()
    make_corpus(args.corpus)
    for kind in args.only.split(","):
        names = ["%s%02d.jpg" % (kind, i) for i in range(COUNT)]
        for _ in range(args.runs):
            wall, hwm, _, ok, total = renderLoad.burst(args.ostrel, args.corpus, names)
            print("%-8s wall %6.2f s  VmHWM %5d MiB  %d/%d answered 200" %
                  (kind, wall, hwm, ok, total))


if __name__ == "__main__":
    main()
