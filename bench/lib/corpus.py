# SPDX-License-Identifier: GPL-3.0-or-later
"""The comparison's inputs, made once with fixed seeds and kept in a cache directory.

A photo-like base picture (a Mandelbrot rendering blended with ImageMagick's seeded plasma, scaled
up and given seeded film grain) is cut into every still picture; JPEGs are written by libjpeg at
quality 90 with 4:2:0 chroma. The set is rebuilt only when VERSION changes or a file is missing.
"""
import os
import random
import shutil
import subprocess

import procs

VERSION = "compare-corpus-1"

PHOTO_24MP = "photo-6000x4000.jpg"
PHOTO_1080 = "photo-1920x1080.jpg"
PNG_RGB = "rgb-4000x3000.png"
PNG_RGBA = "rgba-2000x2000.png"
GIF = "palette-1000x1000.gif"
VIDEO = "video-1080p-10s.mp4"
LISTING_DIR = "dir-10000"
BATCH_DIR = "batch-200"
BIG_FILE = "big-1GiB.bin"

LISTING_ENTRIES = 10000
BATCH_FILES = 200
BIG_BYTES = 1 << 30

CONVERT = "/usr/bin/convert"  # ImageMagick itself, never a wrapper earlier on the PATH


def batch_names():
    return ["photo-%03d.jpg" % i for i in range(BATCH_FILES)]


def ensure(cache_dir):
    """Makes the corpus in cache_dir unless it is complete; returns its directory."""
    root = os.path.join(cache_dir, VERSION)
    stamp = os.path.join(root, "COMPLETE")
    if os.path.exists(stamp) and _complete(root):
        return root
    print("compare: making the corpus in %s (once; about a minute)" % root, flush=True)
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    scratch = os.path.join(root, "scratch")
    os.makedirs(scratch)
    base = _base_picture(scratch)
    _stills(base, root, scratch)
    _batch(base, os.path.join(root, BATCH_DIR), scratch)
    shutil.rmtree(scratch)
    _video(os.path.join(root, VIDEO))
    _listing(os.path.join(root, LISTING_DIR))
    _big_file(os.path.join(root, BIG_FILE))
    with open(stamp, "w") as f:
        f.write(VERSION + "\n")
    return root


def _complete(root):
    needed = [PHOTO_24MP, PHOTO_1080, PNG_RGB, PNG_RGBA, GIF, VIDEO, BIG_FILE]
    if not all(os.path.isfile(os.path.join(root, name)) for name in needed):
        return False
    if os.path.getsize(os.path.join(root, BIG_FILE)) != BIG_BYTES:
        return False
    batch = os.path.join(root, BATCH_DIR)
    if not all(os.path.isfile(os.path.join(batch, name)) for name in batch_names()):
        return False
    listing = os.path.join(root, LISTING_DIR)
    return os.path.isdir(listing) and len(os.listdir(listing)) == LISTING_ENTRIES


def _check(args, timeout=600):
    status, _, err, _ = procs.run(args, timeout=timeout)
    if status != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(args[:3]), (err or b"").decode()[-500:]))


def _ffmpeg(*args, timeout=600):
    _check(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"] + list(args),
           timeout=timeout)


def _base_picture(scratch):
    """6000x4000 RGB: fractal edges and colour areas, cloudy texture, fine grain."""
    fractal = os.path.join(scratch, "fractal.ppm")
    blended = os.path.join(scratch, "blended.ppm")
    base = os.path.join(scratch, "base.ppm")
    _ffmpeg("-f", "lavfi", "-i", "mandelbrot=size=3000x2000:start_scale=0.6:end_scale=0.6",
            "-frames:v", "1", "-pix_fmt", "rgb24", fractal)
    _check([CONVERT, fractal, "(", "-seed", "1", "-size", "3000x2000", "plasma:fractal", ")",
            "-compose", "softlight", "-composite", "-filter", "Catrom", "-resize", "6000x4000!",
            blended])
    _ffmpeg("-i", blended, "-vf", "noise=alls=14:allf=t+u:all_seed=1", "-pix_fmt", "rgb24", base)
    return base


def _jpeg90(source, target, *operations):
    _check([CONVERT, source] + list(operations) +
           ["-quality", "90", "-sampling-factor", "2x2,1x1,1x1", target])


def _stills(base, root, scratch):
    _jpeg90(base, os.path.join(root, PHOTO_24MP))
    _jpeg90(base, os.path.join(root, PHOTO_1080), "-crop", "1920x1080+2040+1460", "+repage")
    _check([CONVERT, base, "-crop", "4000x3000+1000+500", "+repage", "-define",
            "png:color-type=2", "PNG24:" + os.path.join(root, PNG_RGB)])
    # Opaque in the middle, fading to fully transparent corners.
    _check([CONVERT, base, "-crop", "2000x2000+700+0", "+repage", "(", "-size", "2000x2000",
            "radial-gradient:white-black", ")", "-alpha", "off", "-compose", "copy_opacity",
            "-composite", "PNG32:" + os.path.join(root, PNG_RGBA)])
    _check([CONVERT, base, "-crop", "2000x2000+2200+0", "+repage", "-resize", "1000x1000",
            "-colors", "256", os.path.join(root, GIF)])


def _batch(base, target_dir, scratch):
    """200 different 1920x1080 photos: windows at different places, hues and grain."""
    os.makedirs(target_dir)
    frames = os.path.join(scratch, "batch")
    os.makedirs(frames)
    _ffmpeg("-loop", "1", "-i", base, "-vf",
            "crop=1920:1080:x='mod(n*397,6000-1920)':y='mod(n*211,4000-1080)',"
            "hue=h='n*37',noise=alls=6:allf=t+u:all_seed=2,format=rgb24",
            "-frames:v", str(BATCH_FILES), "-start_number", "0",
            os.path.join(frames, "%03d.ppm"), timeout=900)
    jobs = []
    for i, name in enumerate(batch_names()):
        source = os.path.join(frames, "%03d.ppm" % i)
        target = os.path.join(target_dir, name)
        jobs.append([CONVERT, source, "-quality", "90", "-sampling-factor", "2x2,1x1,1x1",
                     target])
    _parallel(jobs)


def _parallel(jobs):
    width = max(1, os.cpu_count() or 1)
    running = []
    while jobs or running:
        while jobs and len(running) < width:
            running.append(procs.spawn(jobs.pop(), stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL))
        proc = running.pop(0)
        try:
            status = proc.wait(timeout=300)
        except subprocess.TimeoutExpired:
            status = None
        procs.stop(proc)
        if status != 0:
            raise RuntimeError("making a batch picture failed (%s)" % status)


def _video(target):
    """10 seconds of 1080p at 30 frames per second, H.264 when available."""
    source = ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-vf",
              "noise=alls=10:allf=t+u:all_seed=3"]
    codecs = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True,
                            timeout=60).stdout
    if b"libx264" in codecs:
        codec = ["-c:v", "libx264", "-preset", "veryfast", "-crf", "23"]
    else:
        codec = ["-c:v", "mpeg4", "-q:v", "4"]
    _ffmpeg(*source, *codec, "-pix_fmt", "yuv420p", "-an", target, timeout=900)


def _listing(target):
    """A photo folder's mix: mostly pictures, some other files, a few folders."""
    os.makedirs(target)
    for i in range(LISTING_ENTRIES):
        kind = i % 10
        if kind == 0:
            os.mkdir(os.path.join(target, "album %05d" % i))
        elif kind in (1, 2):
            open(os.path.join(target, "notes %05d.txt" % i), "w").close()
        else:
            open(os.path.join(target, "IMG_%05d.JPG" % i), "w").close()


def _big_file(target):
    generator = random.Random(1)
    chunk = 1 << 24
    with open(target + ".part", "wb") as f:
        for _ in range(BIG_BYTES // chunk):
            f.write(generator.randbytes(chunk))
    os.rename(target + ".part", target)
