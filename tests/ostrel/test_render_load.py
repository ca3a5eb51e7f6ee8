# SPDX-License-Identifier: GPL-3.0-or-later
"""Renders under load against the built server: a burst of requests for one large progressive JPEG
and for several distinct ones is answered with identical bytes, one decode per picture and a peak
memory inside the render budget; a burst of videos runs no more ffmpeg children at once than the
budget admits; a client that goes away while its render waits leaves no render behind."""
import base64
import os
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import Server

MIB = 1 << 20
VIDEO_RENDER = 512 * MIB  # what the engine counts for one ffmpeg child
RENDER_WAIT = 120  # seconds an answer may wait behind the renders queued before it


def token(relative):
    return base64.b64encode(relative.encode()).decode()


def cgroup_memory_limit():
    """The tightest memory limit of this process's cgroups (v1 or v2), or None."""
    tightest = None
    with open("/proc/self/cgroup") as f:
        lines = f.read().splitlines()
    for line in lines:
        number, controllers, path = line.split(":", 2)
        if number == "0" and controllers == "":
            base, name = "/sys/fs/cgroup", "memory.max"
        elif "memory" in controllers.split(","):
            base, name = "/sys/fs/cgroup/memory", "memory.limit_in_bytes"
        else:
            continue
        path = path.rstrip("/")
        while True:
            try:
                with open(base + path + "/" + name) as limit:
                    value = int(limit.read())
                if value < (1 << 62) and (tightest is None or value < tightest):
                    tightest = value
            except (OSError, ValueError):
                pass
            if not path:
                break
            path = path[:path.rfind("/")]
    return tightest


def render_budget():
    """The server's render budget by its rule: a sixteenth of the memory it may use."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit = cgroup_memory_limit()
    return min(memory, limit if limit else memory) // 16


def read_chars(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    raise KeyError("rchar")


def sanitized(server):
    """Whether the server runs under a sanitizer, whose shadow memory and quarantine make its
    resident size no measure of the server's own."""
    with open("/proc/%d/maps" % server.proc.pid) as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


class PictureBurstTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.base = os.path.join(cls.tmp.name, "base")
        os.makedirs(cls.base)
        picture = os.path.join(cls.tmp.name, "big.ppm")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "gradients=size=6000x4000:seed=1", "-frames:v", "1", "-pix_fmt", "rgb24",
                        picture], check=True, timeout=120)
        with open(os.path.join(cls.base, "one.jpg"), "wb") as out:
            subprocess.run(["cjpeg", "-progressive", "-quality", "80", picture], stdout=out,
                           check=True, timeout=120)
        cls.size = os.path.getsize(os.path.join(cls.base, "one.jpg"))
        cls.distinct = ["copy%02d.jpg" % i for i in range(30)]
        for name in cls.distinct:
            shutil.copy(os.path.join(cls.base, "one.jpg"), os.path.join(cls.base, name))

    def test_burst_shares_renders_and_stays_inside_the_budget(self):
        with Server(self.base) as server:
            idle = server.status_field("VmHWM") * 1024
            read_before = read_chars(server.proc.pid)
            paths = ["/thumb/" + token("one.jpg")] * 60 + \
                    ["/thumb/" + token(name) for name in self.distinct]
            with ThreadPoolExecutor(len(paths)) as pool:
                answers = list(pool.map(
                    lambda path: server.request(path, timeout=RENDER_WAIT), paths))
            bodies = set()
            for status, headers, body in answers:
                self.assertEqual(status, 200)
                bodies.add(body)
            # The copies hold the same picture, so every answer carries the same bytes.
            self.assertEqual(len(bodies), 1)
            # One decode per picture: the file was read once per path, not once per request.
            read = read_chars(server.proc.pid) - read_before
            pictures = 1 + len(self.distinct)
            self.assertGreaterEqual(read, pictures * self.size)
            self.assertLess(read, (pictures + 2) * self.size)
            # Margin: the request threads' stacks and buffers, the cache, the allocator's slack.
            peak = server.status_field("VmHWM") * 1024
            print("\nrender load: 90 requests, VmHWM %d MiB (idle %d MiB, budget %d MiB)" %
                  (peak // MIB, idle // MIB, render_budget() // MIB))
            if not sanitized(server):
                self.assertLess(peak, idle + render_budget() + 64 * MIB)
            self.assertEqual(server.log_lines_without_time(), server.log_lines_without_time()[:1])


# Stands in for ffmpeg: logs its input, marks itself running, and waits for the release file
# (or half a second for inputs named quick*); then notes how many copies were running.
FAKE_FFMPEG = """#!/bin/sh
dir=%(dir)s
printf '%%s\\n' "$7" >> "$dir/runs"
touch "$dir/running/$$"
case "$7" in
  *quick*) sleep 0.5 ;;
  *) while [ ! -e "$dir/release" ]; do sleep 0.05; done ;;
esac
ls "$dir/running" | wc -l >> "$dir/peaks"
rm "$dir/running/$$"
printf 'frame'
"""


class VideoBurstTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.base = os.path.join(self.dir, "base")
        tools = os.path.join(self.dir, "tools")
        for d in (self.base, tools, os.path.join(self.dir, "running")):
            os.makedirs(d)
        fake = os.path.join(tools, "ffmpeg")
        with open(fake, "w") as f:
            f.write(FAKE_FFMPEG % {"dir": self.dir})
        os.chmod(fake, stat.S_IRWXU)
        env = dict(os.environ, PATH=tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.server = Server(self.base, env=env)
        self.addCleanup(self.server.stop)
        self.addCleanup(self.server.kill_children)
        # Admitted at once: by memory, and never more than the cores.
        self.admitted = max(1, min(os.cpu_count(), render_budget() // VIDEO_RENDER))

    def video(self, name):
        with open(os.path.join(self.base, name), "wb") as f:
            f.write(b"not looked at")
        return "/thumb/" + token(name)

    def lines(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def test_burst_runs_no_more_children_than_admitted(self):
        paths = [self.video("quick%02d.mkv" % i) for i in range(3 * self.admitted + 1)]
        with ThreadPoolExecutor(len(paths)) as pool:
            answers = list(pool.map(
                lambda path: self.server.request(path, timeout=RENDER_WAIT), paths))
        self.assertEqual([a[0] for a in answers], [200] * len(paths))
        self.assertEqual(len(self.lines("runs")), len(paths))
        peaks = [int(p) for p in self.lines("peaks")]
        print("\nrender load: %d videos, at most %d ffmpeg at once (admitted %d)" %
              (len(paths), max(peaks), self.admitted))
        self.assertLessEqual(max(peaks), self.admitted)

    def test_only_renders_wait_and_a_client_gone_while_queued_leaves_no_render(self):
        cached = self.video("quick-cached.mkv")
        self.assertEqual(self.server.request(cached, timeout=RENDER_WAIT)[0], 200)
        with open(os.path.join(self.base, "notes.txt"), "w") as f:
            f.write("n")
        # More holders than could ever run at once, so the next request must wait.
        holders = [self.video("hold%02d.mp4" % i) for i in range(os.cpu_count())]
        results = []
        threads = [threading.Thread(
            target=lambda p=p: results.append(self.server.request(p, timeout=RENDER_WAIT)))
            for p in holders]
        for t in threads:
            t.start()
        deadline = time.time() + 20
        while len(self.lines("runs")) < self.admitted and time.time() < deadline:
            time.sleep(0.05)
        queued = socket.create_connection(("127.0.0.1", self.server.port))
        queued.sendall(b"GET " + self.video("queued.mp4").encode() +
                       b" HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(0.3)
        # Gone means reset: a client that only closed its sending side still gets its answer.
        queued.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        queued.close()
        time.sleep(0.5)  # the waiting render notices within a few polls
        # With every slot taken, what needs no render is answered at once.
        for path, status in ((cached, 200), ("/path/", 200), ("/thumb/" + token("notes.txt"), 400),
                             ("/thumb/" + token("missing.mp4"), 400)):
            self.assertEqual(self.server.request(path, timeout=10)[0], status, path)
        open(os.path.join(self.dir, "release"), "w").close()
        for t in threads:
            t.join(60)
        self.assertEqual(sorted(r[0] for r in results), [200] * len(holders))
        self.assertNotIn(os.path.join(self.base, "queued.mp4"), self.lines("runs"))
        self.assertEqual(len(self.lines("runs")), len(holders) + 1)
        # The start line and the two refusals; nothing for the client that went away.
        self.assertEqual(len(self.server.log_lines_without_time()), 3, self.server.log())
        self.assertEqual(self.server.children(), [])


if __name__ == "__main__":
    unittest.main()
