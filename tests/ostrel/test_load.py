# SPDX-License-Identifier: GPL-3.0-or-later
"""The server under load: a thousand keep-alive connections for OSTREL_LOAD_SECONDS (30 by default)
mixing listings, cached and uncached thumbnails, static assets, downloads and unknown routes. Every
answer is checked byte for byte; afterwards the server is alive, its memory is back near where it
started and it holds exactly the descriptors it held before."""
import asyncio
import itertools
import os
import random
import resource
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

from harness import Server, token
from loadclient import Connection

CONNECTIONS = 1000
SECONDS = float(os.environ.get("OSTREL_LOAD_SECONDS", "30"))
COLD_PICTURES = 1500  # more than the run can render, so rendering goes on all through it
TAIL = b"\n\t\t</div>\n\t</body>\n</html>\n\t"


def png(width, height, rows):
    """An RGB PNG of the given rows (each width * 3 bytes)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def distinct_picture(index):
    """A small picture of its own for every index."""
    width, height = 40 + index % 17, 30 + index % 13
    rows = []
    for y in range(height):
        rows.append(bytes(itertools.chain.from_iterable(
            ((x * 6 + index) & 255, (y * 8 + index * 3) & 255, (index * 11 + x * y) & 255)
            for x in range(width))))
    return png(width, height, rows)


def png_problem(data):
    """Why data is not a complete 100 x 100 PNG, or None."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return "no PNG signature"
    at, kinds = 8, []
    while at < len(data):
        if at + 12 > len(data):
            return "chunk cut short"
        length, = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        if len(body) != length or data[at + 8 + length:at + 12 + length] != struct.pack(
                ">I", zlib.crc32(kind + body)):
            return "bad chunk %r" % kind
        kinds.append(kind)
        if kind == b"IHDR" and struct.unpack(">II", body[:8]) != (100, 100):
            return "size %r" % (struct.unpack(">II", body[:8]),)
        at += 12 + length
    if not kinds or kinds[0] != b"IHDR" or kinds[-1] != b"IEND":
        return "chunks %r" % kinds
    return None


def raise_descriptor_limit(wanted):
    """Raises the soft limit toward `wanted` (never past the hard limit); returns the soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = wanted if hard == resource.RLIM_INFINITY else min(wanted, hard)
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


class Stats:
    def __init__(self):
        self.served = 0
        self.errors = []
        self.kinds = {}
        self.rss_peak = 0
        self.fds_peak = 0
        self.threads_peak = 0

    def error(self, text):
        self.errors.append(text)


class Plan:
    """What the connections ask for and what each answer must be."""

    def __init__(self, references, downloads, cold_paths):
        self.references = references  # path -> exact body of a GET, fetched or known beforehand
        self.cold_paths = cold_paths
        self.cold_counter = itertools.count()
        self.cold_seen = {}  # path -> the first thumbnail answered for it during the run
        listings = [p for p in references if p.startswith("/path/")]
        hot = [p for p in references if p.startswith("/thumb/")]
        assets = [p for p in references if p.startswith("/static/")]
        small = [p for p in downloads if len(references[p]) < 65536]
        large = [p for p in downloads if len(references[p]) >= 65536]
        # Slots of a hundred-way choice: the share of each kind of request.
        self.slots = ([("listing", listings)] * 20 + [("hot thumbnail", hot)] * 25 +
                      [("cold thumbnail", None)] * 10 + [("asset", assets)] * 20 +
                      [("small download", small)] * 12 + [("large download", large)] * 5 +
                      [("unknown route", ["/nope/x"])] * 4 + [("head", downloads)] * 4)

    def pick(self, rng):
        kind, paths = rng.choice(self.slots)
        if paths is None:
            return kind, "GET", self.cold_paths[next(self.cold_counter) % len(self.cold_paths)]
        return kind, "HEAD" if kind == "head" else "GET", rng.choice(paths)

    def problem(self, kind, method, path, response):
        """Why the response is wrong, or None."""
        if kind == "unknown route":
            expected = (404, b"404 NOT FOUND")
            return None if (response.status, response.body) == expected else "not a 404"
        if response.status != 200:
            return "status %d" % response.status
        if response.header("connection") == "close":
            return "connection: close"
        if kind == "head":
            want = str(len(self.references[path]))
            return None if response.header("content-length") == want and not response.body \
                else "HEAD headers %r" % response.headers
        if kind == "listing":
            if not response.chunked or "content-length" in response.headers:
                return "listing not chunked"
        elif response.header("content-length") != str(len(response.body)):
            return "content-length %r" % response.header("content-length")
        if kind == "cold thumbnail":
            problem = png_problem(response.body)
            if problem:
                return problem
            first = self.cold_seen.setdefault(path, response.body)
            return None if first == response.body else "differs from its earlier rendering"
        if response.body != self.references[path]:
            return "body differs (%d bytes, want %d)" % (len(response.body),
                                                         len(self.references[path]))
        return None


async def worker(index, connection, plan, deadline, stats):
    """Asks for one thing after another until the deadline; true when the connection held."""
    rng = random.Random(index)
    loop = asyncio.get_running_loop()
    while loop.time() < deadline:
        kind, method, path = plan.pick(rng)
        try:
            response = await connection.request(method, path)
        except Exception as error:  # the connection broke: nothing more can be asked on it
            stats.error("%s %s: %r" % (method, path, error))
            return False
        stats.served += 1
        stats.kinds[kind] = stats.kinds.get(kind, 0) + 1
        problem = plan.problem(kind, method, path, response)
        if problem:
            stats.error("%s %s: %s" % (method, path, problem))
    return True


async def sample(server, stats):
    """Peak memory, descriptors and threads of the server while the load runs."""
    while True:
        try:
            stats.rss_peak = max(stats.rss_peak, server.status_field("VmRSS"))
            stats.threads_peak = max(stats.threads_peak, server.status_field("Threads"))
            stats.fds_peak = max(stats.fds_peak, server.open_fds())
        except OSError:
            return
        await asyncio.sleep(0.25)


async def open_connections(port, count, stats):
    connections = []
    for start in range(0, count, 100):
        opened = await asyncio.gather(
            *(Connection.open(port) for _ in range(min(100, count - start))),
            return_exceptions=True)
        for item in opened:
            if isinstance(item, Exception):
                stats.error("connect: %r" % item)
            else:
                connections.append(item)
    return connections


async def run_load(server, plan, count, seconds, stats):
    """Returns the number of connections that held through the whole run."""
    connections = await open_connections(server.port, count, stats)
    sampler = asyncio.create_task(sample(server, stats))
    deadline = asyncio.get_running_loop().time() + seconds
    workers = [asyncio.create_task(worker(i, c, plan, deadline, stats))
               for i, c in enumerate(connections)]
    # Requests in flight at the deadline finish; one that hangs for another minute is an error.
    done, pending = await asyncio.wait(workers, timeout=seconds + 60)
    for task in pending:
        task.cancel()
        stats.error("a request hung past the deadline")
    held = sum(1 for task in done if task.result())
    sampler.cancel()
    for connection in connections:
        connection.close()
    await asyncio.sleep(0.1)
    return held


async def fetch_all(port, paths, connections=8):
    """GET of every path over a few connections: path -> response."""
    results = {}
    queue = list(paths)

    async def fetch(connection):
        while queue:
            path = queue.pop()
            results[path] = await connection.request("GET", path)
        connection.close()

    await asyncio.gather(*[fetch(await Connection.open(port)) for _ in range(connections)])
    return results


def sanitized(server):
    """Whether the server runs under AddressSanitizer, whose shadow memory, quarantine and
    per-thread caches make its resident size no measure of the server's own."""
    with open("/proc/%d/maps" % server.proc.pid) as f:
        return "libasan" in f.read()


class LoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.limit = raise_descriptor_limit(CONNECTIONS * 2 + 200)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.base = os.path.join(cls.tmp.name, "base")
        rng = random.Random(7)
        cls.files = {}
        for d in range(8):
            folder = os.path.join(cls.base, "d%d" % d)
            os.makedirs(os.path.join(folder, "sub"))
            for i in range(30 + d):
                name = "note %d & <%d>.txt" % (i, d) if i % 3 else "pic%d.png" % i
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(rng.randbytes(i * 10))
        files = os.path.join(cls.base, "files")
        os.makedirs(files)
        for name, size in [("empty.bin", 0), ("small.txt", 3000), ("page.html", 40000),
                           ("mid.bin", 300000), ("big.jpg", 1 << 20)]:
            data = rng.randbytes(size)
            with open(os.path.join(files, name), "wb") as f:
                f.write(data)
            cls.files["/get/" + token("files/" + name)] = data
        hot = os.path.join(cls.base, "hot")
        os.makedirs(hot)
        for i in range(12):
            with open(os.path.join(hot, "h%d.png" % i), "wb") as f:
                f.write(distinct_picture(100000 + i))
        for name, size in [("a.jpg", "320x200"), ("b.gif", "120x90"), ("c.jpg", "60x300")]:
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc=size=%s:rate=1" % size, "-frames:v", "1",
                            os.path.join(hot, name)], check=True, timeout=60)
        cold = os.path.join(cls.base, "cold")
        os.makedirs(cold)
        for i in range(COLD_PICTURES):
            with open(os.path.join(cold, "c%04d.png" % i), "wb") as f:
                f.write(distinct_picture(i))
        cls.hot = ["/thumb/" + token("hot/" + n) for n in sorted(os.listdir(hot))]
        cls.cold = ["/thumb/" + token("cold/" + n) for n in sorted(os.listdir(cold))]
        cls.listings = ["/path/", "/path/" + token("files"), "/path/" + token("hot")] + [
            "/path/" + token("d%d" % d) for d in range(8)]
        cls.assets = ["/static/app.css", "/static/file.png", "/static/folder.png"]
        # The default cache of 100: the hot pictures, asked for far more often than new ones come
        # in, stay cached, while the cold ones are rendered and soon evicted again.
        cls.server = Server(cls.base)
        cls.addClassCleanup(cls.server.stop)

    def references(self):
        """Answers fetched before the load; downloads are compared with the files themselves."""
        fetched = asyncio.run(fetch_all(self.server.port, self.listings + self.hot + self.assets))
        references = dict(self.files)
        for path, response in fetched.items():
            self.assertEqual(response.status, 200, path)
            if path.startswith("/path/"):
                self.assertTrue(response.body.endswith(TAIL), path)
            references[path] = response.body
        for path in self.hot:
            self.assertIsNone(png_problem(references[path]), path)
        return references

    def test_thousand_keep_alive_connections(self):
        connections = min(CONNECTIONS, (self.limit - 100) // 2)
        plan = Plan(self.references(), list(self.files), self.cold)
        server = self.server
        fds_before = server.wait_idle()  # the connections of the references are gone
        threads_before = server.status_field("Threads")
        rss_before = server.status_field("VmRSS")
        stats = Stats()
        started = time.time()
        held = asyncio.run(run_load(server, plan, connections, SECONDS, stats))
        elapsed = time.time() - started

        self.assertIsNone(server.proc.poll(), "the server died")
        fds_after = server.wait_idle()
        rss_after = server.status_field("VmRSS")
        # What the run leaves behind is the thumbnail cache and the pages of glibc's per-thread
        # arenas (at most 8 per processor) that stay partly in use; a leak per request,
        # connection or render would go far beyond this margin.
        arenas = 8 * (os.cpu_count() or 1)
        margin = 48 * 1024 + arenas * 512
        print("\nload: %d of %d connections held for %.0f s (descriptor limit %d)" %
              (held, connections, SECONDS, self.limit))
        print("load: %d requests served in %.1f s, %d errors; %r" %
              (stats.served, elapsed, len(stats.errors), sorted(stats.kinds.items())))
        print("load: %d distinct uncached thumbnails rendered" % len(plan.cold_seen))
        print("load: VmRSS before %d kB, peak %d kB, after %d kB (margin %d kB%s)" %
              (rss_before, stats.rss_peak, rss_after, margin,
               ", not compared under AddressSanitizer" if sanitized(server) else ""))
        print("load: descriptors before %d, peak %d, after %d; threads before %d, peak %d" %
              (fds_before, stats.fds_peak, fds_after, threads_before, stats.threads_peak))
        for text in stats.errors[:20]:
            print("load error: " + text)

        self.assertEqual(stats.errors, [])
        self.assertEqual(held, connections)
        self.assertGreaterEqual(stats.fds_peak, fds_before + connections)
        self.assertGreater(len(plan.cold_seen), 0)
        self.assertEqual(fds_after, fds_before)
        if not sanitized(server):
            self.assertLess(rss_after - rss_before, margin,
                            "VmRSS %d kB before, %d kB after" % (rss_before, rss_after))

        # A thumbnail asked for again, from the cache or rendered anew, is the same picture.
        again = asyncio.run(fetch_all(server.port, sorted(plan.cold_seen)[::10]))
        for path, response in again.items():
            self.assertEqual((response.status, response.body), (200, plan.cold_seen[path]), path)
        self.assertEqual(server.request("/static/app.css")[2], plan.references["/static/app.css"])


if __name__ == "__main__":
    unittest.main()
