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
# What the engine counts for one ffmpeg child whose container states no frame size: a 1080p frame.
VIDEO_RENDER = 1920 * 1080 * 216 + 96 * MIB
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
    """The server's render budget by its rule: three quarters of the memory it may use."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    limit = cgroup_memory_limit()
    return min(memory, limit if limit else memory) // 4 * 3


def video_slots():
    """The slots video children may take: half of the cores, rounded up."""
    cores = len(os.sched_getaffinity(0))
    return 1 if cores <= 1 else (cores + 1) // 2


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


# Stands in for ffmpeg. The server lets ffmpeg write no file, so the stand-in hands its input to
# the bookkeeper below and waits for its word before it writes its frame.
FAKE_FFMPEG = """#!/usr/bin/python3 -IS
import socket, sys
if sys.argv[1:] == ["-version"]:  # the server's check at start
    sys.exit(0)
bookkeeper = socket.socket(socket.AF_UNIX)
bookkeeper.connect(%(socket)r)
bookkeeper.sendall(sys.argv[7].encode() + b"\\n")
bookkeeper.recv(1)
sys.stdout.write("frame")
"""


class Bookkeeper:
    """Logs each stand-in's input to runs, counts it running, and lets it go after half a second
    for inputs named quick* or else once the release file exists; then notes in peaks how many
    copies were running."""

    def __init__(self, dir):
        self.dir = dir
        self.path = os.path.join(dir, "bookkeeper")
        self.lock = threading.Lock()
        self.running = 0
        self.listener = socket.socket(socket.AF_UNIX)
        self.listener.bind(self.path)
        self.listener.listen(256)
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self.run, args=(connection,), daemon=True).start()

    def note(self, name, line):
        with open(os.path.join(self.dir, name), "a") as f:
            f.write(line + "\n")

    def run(self, connection):
        with connection, connection.makefile("rb") as reader:
            name = reader.readline().decode().rstrip("\n")
            with self.lock:
                self.note("runs", name)
                self.running += 1
            if "quick" in name:
                time.sleep(0.5)
            else:
                while not os.path.exists(os.path.join(self.dir, "release")):
                    time.sleep(0.05)
            with self.lock:
                self.note("peaks", str(self.running))
                self.running -= 1
            connection.sendall(b"x")

    def close(self):
        self.listener.close()


class VideoBurstTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.base = os.path.join(self.dir, "base")
        tools = os.path.join(self.dir, "tools")
        for d in (self.base, tools, os.path.join(self.dir, "running")):
            os.makedirs(d)
        bookkeeper = Bookkeeper(self.dir)
        self.addCleanup(bookkeeper.close)
        fake = os.path.join(tools, "ffmpeg")
        with open(fake, "w") as f:
            f.write(FAKE_FFMPEG % {"socket": bookkeeper.path})
        os.chmod(fake, stat.S_IRWXU)
        env = dict(os.environ, PATH=tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        self.server = Server(self.base, env=env)
        self.addCleanup(self.server.stop)
        self.addCleanup(self.server.kill_children)
        # Admitted at once: by memory, and never more than the cores.
        self.admitted = max(1, min(video_slots(), render_budget() // VIDEO_RENDER))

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

    def wait_for_runs(self, count):
        """Waits (20 s at most) until `count` stand-ins have started."""
        deadline = time.time() + 20
        while len(self.lines("runs")) < count and time.time() < deadline:
            time.sleep(0.05)

    def ask(self, name):
        """Asks for the thumbnail of the video `name` on a connection of its own; nothing is read."""
        client = socket.create_connection(("127.0.0.1", self.server.port))
        client.sendall(b"GET " + self.video(name).encode() + b" HTTP/1.1\r\nHost: x\r\n\r\n")
        return client

    def request_in_background(self, paths):
        """Asks for each path on a thread of its own; the answers gather in `results`."""
        results = []
        threads = [threading.Thread(
            target=lambda p=p: results.append(self.server.request(p, timeout=RENDER_WAIT)))
            for p in paths]
        for t in threads:
            t.start()
        return threads, results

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
        threads, results = self.request_in_background(holders)
        self.wait_for_runs(self.admitted)
        queued = self.ask("queued.mp4")
        time.sleep(0.3)
        # Gone by a reset here; a client that closes normally is gone as well (below).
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

    def test_queued_renders_hold_no_thread_and_a_client_that_closes_leaves_no_render(self):
        cached = self.video("quick-cached.mkv")
        self.assertEqual(self.server.request(cached, timeout=RENDER_WAIT)[0], 200)

        clients = [self.ask("hold%02d.mp4" % i) for i in range(self.admitted)]
        self.wait_for_runs(self.admitted)
        clients += [self.ask("wait%03d.mp4" % i) for i in range(300)]
        # A client that closes its sending side, as a browser leaving a page does, is gone.
        closing = self.ask("closing.mp4")
        closing.shutdown(socket.SHUT_WR)
        time.sleep(0.5)
        # Waiting renders hold neither a thread nor their file: the server's threads stay within
        # its pool's bound and its render threads, its descriptors one per client beside a few
        # per running child.
        cores = os.cpu_count()
        self.assertLess(self.server.status_field("Threads"), max(16, 4 * cores) + cores + 8)
        descriptors = len(os.listdir("/proc/%d/fd" % self.server.proc.pid))
        self.assertLess(descriptors, len(clients) + 4 * self.admitted + 32)
        closing.settimeout(10)
        self.assertEqual(closing.recv(4096), b"")  # closed with no answer
        closing.close()
        for path in (cached, "/path/"):
            self.assertEqual(self.server.request(path, timeout=10)[0], 200, path)
        open(os.path.join(self.dir, "release"), "w").close()
        for client in clients:
            client.settimeout(RENDER_WAIT)
            answer = b""
            while not answer.endswith(b"frame"):
                piece = client.recv(4096)
                if not piece:
                    break
                answer += piece
            client.close()
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer[:80])
            self.assertTrue(answer.endswith(b"\r\n\r\nframe"), answer[-80:])
        self.assertNotIn(os.path.join(self.base, "closing.mp4"), self.lines("runs"))
        self.assertEqual(len(self.lines("runs")), len(clients) + 1)

    def test_a_render_whose_client_closes_is_stopped(self):
        running = self.ask("running.mp4")
        self.wait_for_runs(1)
        self.assertEqual(len(self.server.children()), 1)
        running.shutdown(socket.SHUT_WR)
        running.settimeout(10)
        self.assertEqual(running.recv(4096), b"")  # closed with no answer
        running.close()
        deadline = time.time() + 10
        while self.server.children() and time.time() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.server.children(), [])
        # The server goes on: a fresh video is rendered, with nothing released.
        status, _, body = self.server.request(self.video("quick-fresh.mkv"), timeout=10)
        self.assertEqual((status, body), (200, b"frame"))
        self.assertEqual(self.lines("runs"), [os.path.join(self.base, n)
                                              for n in ("running.mp4", "quick-fresh.mkv")])
        self.assertEqual(len(self.server.log_lines_without_time()), 1, self.server.log())

    def test_still_pictures_pass_videos_that_hold_every_slot_they_may_take(self):
        picture = os.path.join(self.base, "photo.jpg")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc=size=320x240", "-frames:v", "1", picture], check=True, timeout=60)
        # More stuck videos than may ever run at once: some run, the rest wait.
        holders = [self.video("stuck%02d.mp4" % i) for i in range(self.admitted + 2)]
        threads, results = self.request_in_background(holders)
        self.wait_for_runs(self.admitted)
        self.assertEqual(len(self.lines("runs")), self.admitted)
        status, headers, body = self.server.request("/thumb/" + token("photo.jpg"), timeout=30)
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"\x89PNG"))
        self.assertEqual(results, [])  # the videos still wait
        open(os.path.join(self.dir, "release"), "w").close()
        for t in threads:
            t.join(60)
        self.assertEqual(sorted(r[0] for r in results), [200] * len(holders))


if __name__ == "__main__":
    unittest.main()
