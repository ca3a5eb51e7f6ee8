#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A folder of 26 mixed videos opened at once: the server against the best fixed concurrency.

The corpus (made once in bench/.corpus/video-folder-1, a few minutes) imitates a real folder:
10 s clips made with ffmpeg's own encoders from testsrc2, gradients and mandelbrot sources with
motion: 1080p H.264 (some at 60 fps), 4K H.264, 4K HEVC 10-bit (libx265, yuv420p10le), portrait
phone clips (stored 1920x1080 H.264 with a 90 degree display rotation and AAC audio, as phones
write them), a VP9 .mkv and an MPEG-4 part 2 .avi. The names interleave the kinds, so the
listing order (the order a browser asks for the tiles) mixes them.

Each round runs, in an order that rotates from round to round:
  fixed N   the server's own ffmpeg command for every file, N children at a time, no server
  server    a fresh ostrel on the folder, all 26 /thumb/ tiles asked for at once, each on its own
            connection, until every one is answered

Measured per run: wall time; the peak of the summed VmRSS of all children (and the server),
sampled from /proc every 20 ms; for the server, the number of its ffmpeg children over time and,
while renders wait, what keeps the next one out (slots, budget or MemAvailable), worked out from
the rule the server applies to each file's frame size.

  rule B    (with --model) the server's admission rule without the server: each file's command
            started once its stated cost fits budget B beside the running ones

Usage: bench/videoFolder.py [--ostrel build/ostrel] [--corpus DIR] [--rounds 3]
                            [--sweep 1,2,4,6,8,11,15] [--model 0,9000,12000] [--alone]
                            [--timeline FILE]
A fixed run is stopped (and shown as such) when MemAvailable falls below --guard-mib.
"""
import argparse
import base64
import http.client
import json
import os
import random
import re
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

MIB = 1 << 20

SCALE = "thumbnail,scale='if(gt(a,100/100),100,-1)':'if(gt(a,100/100),-1,100)'"


def command(path):
    """The server's sixteen-argument ffmpeg command for a 100x100 PNG."""
    return ["ffmpeg", "-loglevel", "0", "-timelimit", "10", "-an", "-i", path, "-vf", SCALE,
            "-frames:v", "1", "-f", "image2pipe", "-c:v", "png", "-"]


# kind, count, frame size, rate, source, encoder arguments, extension, deep (more than 8 bits)
H264 = ["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]
HEVC10 = ["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p10le",
          "-x265-params", "log-level=error"]
VP9 = ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "4M",
       "-pix_fmt", "yuv420p"]
MPEG4 = ["-c:v", "mpeg4", "-q:v", "5", "-pix_fmt", "yuv420p"]


def sources(size, rate, seed):
    w, h = size
    pick = seed % 3
    if pick == 0:
        return "testsrc2=size=%dx%d:rate=%d:duration=10" % (w, h, rate)
    if pick == 1:
        return "gradients=size=%dx%d:rate=%d:duration=10:speed=0.05:seed=%d" % (w, h, rate, seed)
    # mandelbrot is slow at full size: drawn at a quarter and scaled up, zooming all the time
    return ("mandelbrot=size=%dx%d:rate=%d,trim=duration=10,scale=%d:%d" %
            (w // 4, h // 4, rate, w, h))


def plan():
    """The 26 files: (name, kind, width, height, rate, encoder args, audio, rotate, deep)."""
    kinds = []
    for i in range(10):
        kinds.append(("h264-1080p%s" % ("-60fps" if i % 3 == 2 else ""), 1920, 1080,
                      60 if i % 3 == 2 else 30, H264, "mp4", False, False, False))
    for i in range(5):
        kinds.append(("h264-4k", 3840, 2160, 30, H264, "mp4", False, False, False))
    for i in range(4):
        kinds.append(("hevc10-4k", 3840, 2160, 30, HEVC10, "mkv" if i % 2 else "mp4", False,
                      False, True))
    for i in range(5):
        kinds.append(("phone-portrait", 1920, 1080, 30, H264, "mp4", True, True, False))
    kinds.append(("vp9-1080p", 1920, 1080, 30, VP9, "mkv", False, False, False))
    kinds.append(("mpeg4-1080p", 1920, 1080, 30, MPEG4, "avi", False, False, False))
    order = list(range(len(kinds)))
    random.Random(26).shuffle(order)
    files = []
    for place, index in enumerate(order):
        kind, w, h, rate, enc, ext, audio, rotate, deep = kinds[index]
        files.append(dict(name="VID_%02d_%s.%s" % (place + 1, kind, ext), kind=kind, width=w,
                          height=h, rate=rate, enc=enc, audio=audio, rotate=rotate, deep=deep,
                          seed=index))
    return sorted(files, key=lambda f: f["name"].lower())


def cost_bytes(f):
    """What the server states for a video: 216 bytes per pixel (256 above 8 bits) + 96 MiB."""
    return f["width"] * f["height"] * (256 if f["deep"] else 216) + 96 * MIB


def make_one(folder, f):
    out = os.path.join(folder, f["name"])
    if os.path.exists(out):
        return
    tmp = os.path.join(folder, ".tmp-" + f["name"])
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            sources((f["width"], f["height"]), f["rate"], f["seed"])]
    if f["audio"]:
        args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=10",
                 "-c:a", "aac", "-b:a", "128k"]
    # grain so the frames differ and the encoders work
    args += ["-vf", "noise=alls=6:allf=t", "-t", "10"] + f["enc"] + ["-threads", "4"]
    if f["enc"] is HEVC10 and f["name"].endswith(".mp4"):
        args += ["-tag:v", "hvc1"]
    subprocess.run(args + [tmp], check=True, timeout=600)
    if f["rotate"]:
        # an encode drops the tag; a stream copy writes it as the display matrix
        rot = os.path.join(folder, ".rot-" + f["name"])
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", tmp, "-c", "copy",
                        "-metadata:s:v:0", "rotate=90", rot], check=True, timeout=120)
        os.replace(rot, tmp)
    os.replace(tmp, out)


def make_corpus(folder, files):
    done = os.path.join(folder, ".complete")
    if os.path.exists(done):
        return
    os.makedirs(folder, exist_ok=True)
    encoders = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True,
                              text=True).stdout
    for need in ("libx264", "libx265", "libvpx-vp9", "mpeg4", "aac"):
        if " %s " % need not in encoders:
            sys.exit("videoFolder: ffmpeg lacks the %s encoder" % need)
    started = time.monotonic()
    # the 4K ones first, they take longest
    todo = sorted(files, key=lambda f: -f["width"] * f["height"])
    with ThreadPoolExecutor(3) as pool:
        list(pool.map(lambda f: make_one(folder, f), todo))
    open(done, "w").close()
    print("corpus made in %.0f s" % (time.monotonic() - started))


def resident(kids, by_name):
    """(file, resident bytes) of each ffmpeg child rendering a file of the folder."""
    found = []
    for k in kids:
        name = input_of(k)
        if name in by_name:
            found.append((name, procs.status_kib(k, "VmRSS") * 1024))
    return found


def input_of(pid):
    """The seventh argument of an ffmpeg child: the file it renders."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as fh:
            argv = fh.read().split(b"\0")
        return os.path.basename(argv[7].decode())
    except (OSError, IndexError):
        return None


def loadavg():
    with open("/proc/loadavg") as fh:
        return float(fh.read().split()[0])


def fixed(folder, files, n, guard):
    """Every file's command, n children at a time, in listing order."""
    live = {}
    lock = threading.Lock()
    stop = threading.Event()
    aborted = threading.Event()
    peak = [0]
    most = [0]
    queue = list(files)
    statuses = []

    def sample():
        while not stop.is_set():
            with lock:
                pids = list(live.values())
            peak[0] = max(peak[0], sum(procs.status_kib(p, "VmRSS") for p in pids))
            most[0] = max(most[0], len(pids))
            if procs.meminfo_bytes("MemAvailable") < guard:
                aborted.set()
                with lock:
                    for p in live.values():
                        try:
                            os.kill(p, 9)
                        except OSError:
                            pass
            time.sleep(0.02)

    def worker():
        while True:
            with lock:
                if not queue or aborted.is_set():
                    return
                f = queue.pop(0)
            proc = subprocess.Popen(command(os.path.join(folder, f["name"])),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            with lock:
                live[f["name"]] = proc.pid
            try:
                out, _ = proc.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, _ = proc.communicate()
            with lock:
                del live[f["name"]]
            statuses.append(proc.returncode == 0 and out.startswith(b"\x89PNG"))

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.monotonic() - started
    stop.set()
    sampler.join()
    return dict(wall=wall, peak_mib=peak[0] // 1024, ok=sum(statuses), most=most[0],
                aborted=aborted.is_set())


def admitted(folder, files, budget, video_slots, largest_first=False, reserve=None):
    """The server's admission without the server: the files in listing order (or largest
    first), each started once its stated cost fits the budget beside the running ones (or
    nothing runs), later ones passing one that does not fit, at most video_slots at once.
    With a reserve, a file is also started only while MemAvailable, less what the running
    children may still grow by (stated cost less resident), leaves the reserve beside it."""
    waiting = sorted(files, key=lambda f: -cost_bytes(f)) if largest_first else list(files)
    live = {}  # name -> (Popen, cost)
    peak = most = 0
    started = time.monotonic()
    results = {}
    threads = []

    def drain(name, proc):
        out, _ = proc.communicate(timeout=120)
        results[name] = proc.returncode == 0 and out.startswith(b"\x89PNG")

    while waiting or live:
        held = sum(c for _, c in live.values())
        for f in list(waiting):
            c = cost_bytes(f)
            if len(live) >= video_slots:
                break
            if live and held + c > budget:
                continue
            if live and reserve is not None:
                growth = sum(max(0, cost - procs.status_kib(p.pid, "VmRSS") * 1024)
                             for p, cost in live.values())
                if procs.meminfo_bytes("MemAvailable") < reserve + growth + c:
                    continue
            proc = subprocess.Popen(command(os.path.join(folder, f["name"])),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            t = threading.Thread(target=drain, args=(f["name"], proc))
            t.start()
            live[f["name"]] = (proc, c)
            threads.append(t)
            held += c
            waiting.remove(f)
        peak = max(peak, sum(procs.status_kib(p.pid, "VmRSS") for p, _ in live.values()))
        most = max(most, len(live))
        time.sleep(0.02)
        for name in [n for n, (p, _) in live.items() if p.poll() is not None]:
            del live[name]
    wall = time.monotonic() - started
    for t in threads:
        t.join()
    return dict(wall=wall, peak_mib=peak // 1024, ok=sum(results.values()), most=most,
                aborted=False)


def fetch(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        body = response.read()
        return response.status == 200 and body.startswith(b"\x89PNG")
    except OSError:
        return False
    finally:
        connection.close()


def served(ostrel, folder, files, budget, reserve, video_slots):
    port = procs.free_port()
    proc = subprocess.Popen([ostrel, "-Basedir", folder, "-Listen", "127.0.0.1:%d" % port],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        for _ in range(400):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.025)
        else:
            raise RuntimeError("ostrel did not start")
        by_name = {f["name"]: f for f in files}
        stop = threading.Event()
        timeline = []  # (t, children, held cost, summed RSS, MemAvailable, what holds back)
        started_names = set()
        first_seen = []  # (t, name) as each child is first seen
        answered = [0]
        t0 = [0.0]

        def sample():
            while not stop.is_set():
                kids = procs.children_of(proc.pid)
                names = [n for n in (input_of(k) for k in kids) if n in by_name]
                for n in names:
                    if n not in started_names:
                        first_seen.append((time.monotonic() - t0[0], n))
                started_names.update(names)
                rss = procs.status_kib(proc.pid, "VmRSS") + sum(procs.status_kib(k, "VmRSS") for k in kids)
                held = sum(cost_bytes(by_name[n]) for n in names)
                avail = procs.meminfo_bytes("MemAvailable")
                waiting = [f for f in files if f["name"] not in started_names]
                why = ""
                if waiting:
                    cheapest = min(cost_bytes(f) for f in waiting)
                    if len(names) >= video_slots:
                        why = "slots"
                    elif names and held + cheapest > budget:
                        why = "budget"
                    elif names and avail < reserve + cheapest + sum(
                            max(0, cost_bytes(by_name[status_name]) - status_rss)
                            for status_name, status_rss in resident(kids, by_name)):
                        why = "MemAvailable"
                    else:
                        why = "none"
                timeline.append((time.monotonic() - t0[0], len(names), held // MIB,
                                 rss // 1024, avail // MIB, why))
                time.sleep(0.02)

        paths = ["/thumb/" + base64.b64encode(f["name"].encode()).decode() for f in files]
        sampler = threading.Thread(target=sample)
        t0[0] = time.monotonic()
        sampler.start()
        with ThreadPoolExecutor(len(paths)) as pool:
            oks = list(pool.map(lambda p: fetch(port, p), paths))
        wall = time.monotonic() - t0[0]
        stop.set()
        sampler.join()
        answered[0] = sum(oks)
    finally:
        os.killpg(proc.pid, 9)
        proc.wait()
    return dict(wall=wall, peak_mib=max((r[3] for r in timeline), default=0), ok=answered[0],
                most=max((r[1] for r in timeline), default=0), timeline=timeline,
                first_seen=first_seen)


def summarise_timeline(timeline):
    """Time-weighted children, and the share of the wall time each limit held renders back."""
    if len(timeline) < 2:
        return {}
    weighted = 0.0
    held_weighted = 0.0
    rss_weighted = 0.0
    tail = tail_kids = 0.0
    held_back = {}
    for (t, kids, held, rss, _, why), nxt in zip(timeline, timeline[1:]):
        dt = nxt[0] - t
        weighted += kids * dt
        held_weighted += held * dt
        rss_weighted += rss * dt
        if not why:  # every render started: the tail
            tail += dt
            tail_kids += kids * dt
        held_back[why or "all started"] = held_back.get(why or "all started", 0.0) + dt
    span = timeline[-1][0] - timeline[0][0]
    return dict(mean=weighted / span if span else 0.0,
                held_mean=held_weighted / span if span else 0.0,
                held_most=max(r[2] for r in timeline),
                rss_mean=rss_weighted / span if span else 0.0,
                tail=tail, tail_mean=tail_kids / tail if tail else 0.0,
                shares={k: v / span for k, v in held_back.items()})


def alone(folder, files):
    """Each file's command alone: wall, processor time and peak (GNU time); the walls."""
    walls = {}
    print("| file | frame | the rule counts | wall | processor time | peak (VmHWM) |")
    print("|---|---|---|---|---|---|")
    for f in files:
        started = time.monotonic()
        r = subprocess.run(["/usr/bin/time", "-f", "%M %U %S"] +
                           command(os.path.join(folder, f["name"])),
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, timeout=120)
        wall = time.monotonic() - started
        walls[f["name"]] = wall
        kib, user, system = r.stderr.split()[-3:]
        print("| %s | %dx%d%s | %d MiB | %.2f s | %.2f s | %d MiB |" %
              (f["name"], f["width"], f["height"], " 10-bit" if f["deep"] else "",
               cost_bytes(f) // MIB, wall, float(user) + float(system), int(kib) // 1024))
        sys.stdout.flush()
    return walls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ostrel", default=os.path.join(ROOT, "build", "ostrel"))
    parser.add_argument("--corpus", default=os.path.join(ROOT, "bench", ".corpus",
                                                         "video-folder-1"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sweep", default="1,2,4,6,8,11,15")
    parser.add_argument("--alone", action="store_true",
                        help="first run each file's command alone under GNU time")
    parser.add_argument("--guard-mib", type=int, default=2048,
                        help="stop a fixed run when MemAvailable falls below this")
    parser.add_argument("--model", default="",
                        help="also the server's admission rule without the server, each "
                        "BUDGET[/SLOTS][A][L] (comma-separated): a budget in MiB (0 is the "
                        "server's own), at most SLOTS children (default the server's video "
                        "slots), A also keeping the reserve of MemAvailable beside what the "
                        "running children may still grow by, L the largest first; e.g. "
                        "0,0L,9000/8,24000/8A")
    parser.add_argument("--timeline", help="write the server runs' samples to this JSON file")
    args = parser.parse_args()
    files = plan()
    make_corpus(args.corpus, files)
    walls_alone = alone(args.corpus, files) if args.alone else None
    if args.rounds < 1:
        return

    total = procs.meminfo_bytes("MemTotal")
    budget = total // 4 * 3  # no cgroup limit assumed; see RESULTS.md
    reserve = total // 16
    slots = len(os.sched_getaffinity(0))
    video_slots = 1 if slots <= 1 else (slots + 1) // 2
    sweep = [int(n) for n in args.sweep.split(",")]
    if walls_alone:
        # Each render holds its stated cost for its whole run, so the budget alone allows no
        # shorter wall than this (longer when renders beside others run slower than alone).
        print("budget bound: sum of (stated cost x wall alone) / budget = %.2f s; sum of the "
              "walls alone / 15 = %.2f s" % (
                  sum(cost_bytes(f) * walls_alone[f["name"]] for f in files) / budget,
                  sum(walls_alone.values()) / slots))
    print("%d files, %d slots (%d for videos), budget %d MiB, reserve %d MiB; the rule counts "
          "%d MiB for all 26" % (len(files), slots, video_slots, budget // MIB, reserve // MIB,
                                 sum(cost_bytes(f) for f in files) // MIB))
    sweep = [n for n in sweep if n > 0]
    models = [m for m in args.model.split(",") if m]
    rules = {}
    for m in models:
        found = re.fullmatch(r"(\d+)(?:/(\d+))?(A?)(L?)", m)
        if not found:
            sys.exit("videoFolder: --model takes BUDGET[/SLOTS][A][L], not %r" % m)
        b, v, a, big = found.groups()
        rule = dict(budget=(int(b) or budget // MIB) * MIB, slots=int(v) if v else video_slots,
                    reserve=reserve if a else None, largest_first=bool(big))
        label = "rule %d/%d%s%s" % (rule["budget"] // MIB, rule["slots"], " avail" if a else "",
                                    " largest first" if big else "")
        rules[label] = rule
    contenders = ["server"] + ["N=%d" % n for n in sweep] + list(rules)
    results = {c: [] for c in contenders}
    loads = []
    timelines = []
    for rnd in range(args.rounds):
        shift = rnd % len(contenders)
        for c in contenders[shift:] + contenders[:shift]:
            load = loadavg()
            loads.append(load)
            if c == "server":
                r = served(args.ostrel, args.corpus, files, budget, reserve, video_slots)
                s = summarise_timeline(r["timeline"])
                r["mean"] = s.get("mean", 0.0)
                r["shares"] = s.get("shares", {})
                r["held_mean"] = s.get("held_mean", 0.0)
                r["held_most"] = s.get("held_most", 0)
                big = [t for t, n in r["first_seen"] if "4k" in n]
                timelines.append(dict(round=rnd + 1, wall=r["wall"], samples=r.pop("timeline"),
                                      first_seen=r.pop("first_seen")))
                extra = (" children mean %.1f, most %d; stated cost mean %d MiB, most %d MiB; "
                         "summed RSS mean %d MiB; 4K renders started at %s s; tail with all "
                         "started %.2f s at %.1f children; held back by %s" % (
                             r["mean"], r["most"], r["held_mean"], r["held_most"],
                             s.get("rss_mean", 0), ",".join("%.1f" % t for t in big),
                             s.get("tail", 0), s.get("tail_mean", 0),
                             ", ".join("%s %.0f%%" % (k, 100 * v)
                                       for k, v in sorted(r["shares"].items()))))
            elif c.startswith("rule "):
                rule = rules[c]
                r = admitted(args.corpus, files, rule["budget"], rule["slots"],
                             rule["largest_first"], rule["reserve"])
                extra = " children most %d" % r["most"]
            else:
                r = fixed(args.corpus, files, int(c[2:]), args.guard_mib * MIB)
                extra = " children most %d%s" % (r["most"],
                                                   " STOPPED: MemAvailable" if r["aborted"] else "")
            r["load"] = load
            results[c].append(r)
            print("round %d %-9s wall %6.2f s  peak %6d MiB  %2d/26 ok  load %.1f%s" %
                  (rnd + 1, c, r["wall"], r["peak_mib"], r["ok"], load, extra))
            sys.stdout.flush()

    def median(xs):
        xs = sorted(xs)
        return xs[len(xs) // 2] if len(xs) % 2 else (xs[len(xs) // 2 - 1] + xs[len(xs) // 2]) / 2

    complete = {c: [r for r in rs if r["ok"] == len(files)] for c, rs in results.items()}
    fixed_names = [c for c in contenders if c.startswith("N=") and
                   len(complete[c]) == len(results[c])]
    print()
    print("| contender | wall: median (range) | peak summed RSS: median (range) | children at "
          "once | runs all 26 |")
    print("|---|---|---|---|---|")
    for c in contenders:
        rs = results[c]
        walls = [r["wall"] for r in rs]
        peaks = [r["peak_mib"] for r in rs]
        kids = ("mean %.1f, most %d" % (median([r["mean"] for r in rs]),
                                         max(r["most"] for r in rs)) if c == "server"
                else "%d" % max(r["most"] for r in rs))
        print("| %s | %.2f s (%.2f-%.2f) | %d MiB (%d-%d) | %s | %d/%d |" %
              (c, median(walls), min(walls), max(walls), median(peaks), min(peaks), max(peaks),
               kids, len(complete[c]), len(rs)))
    if fixed_names:
        best = min(fixed_names, key=lambda c: median([r["wall"] for r in results[c]]))
        bw = median([r["wall"] for r in results[best]])
        sw = median([r["wall"] for r in results["server"]])
        print()
        print("best fixed: %s, %.2f s; server %.2f s; server / best = %.2f (goal <= 1.15); "
              "per round: %s" % (best, bw, sw, sw / bw, ", ".join(
                  "%.2f" % (s["wall"] / b["wall"])
                  for s, b in zip(results["server"], results[best]))))
    print("load average during the runs: %.1f to %.1f" % (min(loads), max(loads)))
    if args.timeline:
        with open(args.timeline, "w") as fh:
            json.dump(timelines, fh)


if __name__ == "__main__":
    main()
