# SPDX-License-Identifier: GPL-3.0-or-later
"""Clients and helpers that misbehave: connections that vanish mid-request or mid-response, a slow
reader, oversized request lines and headers, bodies on GET, pipelining, an ffmpeg that hangs and
dies by a signal, and a directory that changes while it is listed. Each is answered or refused,
the server never crashes, and afterwards it answers as before with no descriptor or child left."""
import asyncio
import http.client
import os
import random
import socket
import stat
import struct
import tempfile
import threading
import time
import unittest

from harness import Server, token
from loadclient import Connection, read_response, request_bytes

TAIL = b"\n\t\t</div>\n\t</body>\n</html>\n\t"
HEAD = b"<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>"
PATTERN = bytes(range(256)) * 4096  # 1 MiB; the big file repeats it, so any offset is checkable


def connect(port, timeout=20):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def reset(sock):
    """Closes with a reset instead of the orderly end, as a crashed client would."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def wait_for(predicate, seconds):
    deadline = time.time() + seconds
    while not predicate() and time.time() < deadline:
        time.sleep(0.05)
    return predicate()


def fetch(port, path, method="GET", timeout=20):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path)
        response = conn.getresponse()
        return response.status, response.read()
    finally:
        conn.close()


async def exchange(port, data, count, timeout=20):
    """Sends data in one piece and reads `count` responses (the methods in order, for HEAD)."""
    connection = await Connection.open(port)
    try:
        await connection.send(data)
        responses = []
        for method in count:
            responses.append(await asyncio.wait_for(read_response(connection.reader, method),
                                                    timeout))
        # Nothing more comes: no request was read out of a body.
        try:
            extra = await asyncio.wait_for(connection.reader.read(1), 0.5)
        except asyncio.TimeoutError:
            extra = None
        return responses, extra
    finally:
        connection.close()


class FaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.base = os.path.join(cls.tmp.name, "base")
        os.makedirs(os.path.join(cls.base, "sub"))
        with open(os.path.join(cls.base, "big.bin"), "wb") as f:
            for _ in range(64):
                f.write(PATTERN)
        cls.small = b"small file\n" * 100
        with open(os.path.join(cls.base, "small.txt"), "wb") as f:
            f.write(cls.small)
        cls.churn = os.path.join(cls.base, "churn")
        os.makedirs(cls.churn)
        for i in range(3000):
            with open(os.path.join(cls.churn, "f%04d.txt" % i), "w") as f:
                f.write("x")
        cls.server = Server(cls.base)
        cls.addClassCleanup(cls.server.stop)
        cls.addClassCleanup(cls.server.kill_children)
        cls.css = fetch(cls.server.port, "/static/app.css")[1]
        cls.fds = cls.server.wait_idle()

    def assert_alive(self, server=None):
        server = server or self.server
        self.assertIsNone(server.proc.poll(), "the server died:\n" + server.log())
        self.assertEqual(fetch(server.port, "/static/app.css"), (200, self.css))

    def assert_descriptors_back(self):
        fds = self.server.wait_idle()
        self.assertEqual(fds, self.fds, "descriptors: %d, at start %d" % (fds, self.fds))

    def test_clients_that_vanish_mid_request(self):
        partial = [
            b"GET /pa",
            b"GET /path/ HTTP/1.1\r\nHost: x\r\n",
            b"POST /path/ HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000,
            b"PUT /get/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
            b"GET /get/ HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
        ]
        for data in partial:
            for close in (socket.socket.close, reset):
                with self.subTest(data=data[:40], close=close.__name__):
                    sock = connect(self.server.port)
                    sock.sendall(data)
                    time.sleep(0.05)
                    close(sock)
                    self.assert_alive()
        self.assert_descriptors_back()

    def test_clients_that_vanish_mid_response(self):
        big = "/get/" + token("big.bin")
        requests = [
            (request_bytes("GET", big), 1),
            (request_bytes("GET", big), 300000),
            (request_bytes("GET", "/path/" + token("churn")), 100),
            (request_bytes("GET", big) * 5 + request_bytes("GET", "/path/") * 5, 0),
        ]
        for data, read in requests:
            for close in (socket.socket.close, reset):
                with self.subTest(data=data[:40], read=read, close=close.__name__):
                    sock = connect(self.server.port)
                    sock.sendall(data)
                    got = 0
                    while got < read:
                        got += len(sock.recv(min(65536, read - got)))
                    close(sock)
                    self.assert_alive()
        self.assert_descriptors_back()

    def test_slow_reader_then_abandoned(self):
        sock = connect(self.server.port)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        sock.sendall(request_bytes("GET", "/get/" + token("big.bin")))
        received = bytearray()
        head = None
        listings = 0
        deadline = time.time() + 2
        while time.time() < deadline:
            received += sock.recv(4096)
            if head is None and b"\r\n\r\n" in received:
                head, _, rest = bytes(received).partition(b"\r\n\r\n")
                received = bytearray(rest)
            time.sleep(0.02)
            if listings < 10:  # the server keeps serving others meanwhile
                self.assertEqual(fetch(self.server.port, "/path/")[0], 200)
                listings += 1
        self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
        self.assertIn(b"Content-Length: %d" % (64 << 20), head)
        self.assertGreater(len(received), 0)
        self.assertEqual(bytes(received), (PATTERN * 2)[:len(received)])
        sock.close()
        self.assert_alive()
        self.assert_descriptors_back()

    def test_oversized_request_line_and_headers(self):
        cases = {
            "request line of 1 MiB": b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\n\r\n",
            "10000 headers": b"GET /static/app.css HTTP/1.1\r\n" + b"".join(
                b"X-Header-%d: value %d\r\n" % (i, i) for i in range(10000)) + b"\r\n",
            "header value of 2 MiB": b"GET / HTTP/1.1\r\nX-Big: " + b"v" * (2 << 20) + b"\r\n\r\n",
        }
        for name, data in cases.items():
            with self.subTest(name):
                sock = connect(self.server.port)
                try:
                    sock.sendall(data)
                except OSError:
                    pass  # refused before the end was sent
                answer = b""
                try:
                    while b"\r\n\r\n" not in answer:
                        piece = sock.recv(65536)
                        if not piece:
                            break
                        answer += piece
                except ConnectionResetError:
                    pass  # refused without an answer
                sock.close()
                if answer:
                    status = int(answer.split(b" ", 2)[1])
                    self.assertIn(status, (200, 400, 404, 414, 431), answer[:200])
                self.assert_alive()
        self.assert_descriptors_back()

    def test_bodies_on_methods_without_one(self):
        smuggled = request_bytes("GET", "/nope")
        cases = {
            "GET with Content-Length": request_bytes("GET", "/get/" + token("small.txt"),
                                                     body=smuggled),
            "GET with a chunked body": b"GET /get/" + token("small.txt").encode() +
            b" HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
            b"%x\r\n%s\r\n0\r\n\r\n" % (len(smuggled), smuggled),
            "HEAD with Content-Length": request_bytes("HEAD", "/get/" + token("small.txt"),
                                                      body=smuggled),
            "DELETE with Content-Length": request_bytes("DELETE", "/get/" + token("small.txt"),
                                                        body=b"x" * 100000),
        }
        for name, data in cases.items():
            with self.subTest(name):
                method = name.split()[0]
                responses, extra = asyncio.run(exchange(
                    self.server.port, data + request_bytes("GET", "/static/app.css"),
                    [method, "GET"]))
                first, second = responses
                self.assertEqual(first.status, 200)
                self.assertEqual(first.body, b"" if method == "HEAD" else self.small)
                self.assertEqual((second.status, second.body), (200, self.css))
                self.assertIsNone(extra)
        self.assert_alive()

    def test_pipelined_requests_answered_in_order(self):
        small = "/get/" + token("small.txt")
        requests = [("GET", "/static/app.css", 200, self.css), ("GET", "/nope", 404,
                                                                 b"404 NOT FOUND"),
                    ("HEAD", small, 200, b""), ("GET", "/path/" + token("sub"), 200, None),
                    ("GET", small, 200, self.small), ("GET", "/path/%3D", 400,
                                                      b"400 INVALID REQUEST"),
                    ("POST", small, 200, self.small), ("GET", "//path/", 301, None)] * 3
        data = b"".join(request_bytes(m, p) for m, p, _, _ in requests)
        data += request_bytes("GET", "/static/app.css", [("Connection", "close")])
        responses, extra = asyncio.run(exchange(self.server.port, data,
                                                [m for m, _, _, _ in requests] + ["GET"]))
        for (method, path, status, body), response in zip(requests, responses):
            self.assertEqual(response.status, status, (method, path))
            if body is not None:
                self.assertEqual(response.body, body, (method, path))
            elif status == 200:
                self.assertTrue(response.body.startswith(HEAD) and response.body.endswith(TAIL))
        self.assertEqual((responses[-1].status, responses[-1].body), (200, self.css))
        self.assertEqual(extra, b"")  # closed after the request that asked for it
        self.assert_alive()

    def test_special_files_never_hold_a_thumbnail(self):
        # ffmpeg would wait forever to open a named pipe or to read a terminal, at no processor
        # cost, so its time limit never ends it; a still decoder reads a pipe to its end.
        special = os.path.join(self.tmp.name, "special")
        os.makedirs(os.path.join(special, "folder.mp4"))
        for name in ("pipe.mp4", "pipe.mkv", "pipe.png", "pipe.jpg"):
            os.mkfifo(os.path.join(special, name))
        os.symlink("/dev/zero", os.path.join(special, "zero.avi"))
        os.symlink("/dev/tty", os.path.join(special, "tty.wmv"))
        os.symlink(special, os.path.join(self.base, "special"))
        try:
            for name in sorted(os.listdir(special)):
                with self.subTest(name=name):
                    relative = "special/" + name
                    self.assertEqual(fetch(self.server.port, "/thumb/" + token(relative),
                                           timeout=15), (400, b"400 INVALID REQUEST"))
                    if not name.startswith("folder"):
                        self.assertEqual(fetch(self.server.port, "/get/" + token(relative))[0],
                                         400)
        finally:
            os.unlink(os.path.join(self.base, "special"))
        self.assertIn("400 Not a regular file for '%s/special/pipe.mp4'" % self.base,
                      self.server.log_lines_without_time())
        self.assertEqual(self.server.zombie_children(), [])
        self.assert_alive()

    def test_listing_while_the_directory_changes(self):
        stop = threading.Event()
        problems = []
        pages = [0, 0]  # complete pages, 404s while the directory was moved away

        def mutate():
            rng = random.Random(1)
            moved = self.churn + ".moved"
            for step in range(200000):
                if stop.is_set():
                    return
                name = os.path.join(self.churn, "f%04d%s" % (rng.randrange(3200),
                                                             rng.choice([".txt", ".png", ""])))
                try:
                    if step % 500 == 499:
                        os.rename(self.churn, moved)
                        os.rename(moved, self.churn)
                    elif os.path.isdir(name) and not os.path.islink(name):
                        os.rmdir(name)
                    elif os.path.lexists(name):
                        os.unlink(name)
                    elif step % 3 == 0:
                        os.mkdir(name)
                    elif step % 3 == 1:
                        os.symlink("/etc", name)
                    else:
                        with open(name, "w") as f:
                            f.write("y")
                except OSError:
                    pass  # lost a race with ourselves after a rename: fine

        def list_pages():
            conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
            try:
                while not stop.is_set():
                    conn.request("GET", "/path/" + token("churn"))
                    response = conn.getresponse()
                    body = response.read()
                    if response.status == 404:
                        pages[1] += 1
                        continue
                    if response.status != 200 or not body.startswith(HEAD) or \
                            not body.endswith(TAIL) or \
                            body.count(b"<a class=\"item\"") != body.count(b"</span></a>"):
                        problems.append((response.status, body[:100], body[-100:]))
                        return
                    pages[0] += 1
            except Exception as error:
                problems.append(repr(error))
            finally:
                conn.close()

        threads = [threading.Thread(target=mutate)] + [
            threading.Thread(target=list_pages) for _ in range(4)]
        for t in threads:
            t.start()
        time.sleep(4)
        stop.set()
        for t in threads:
            t.join(60)
        self.assertFalse(any(t.is_alive() for t in threads))
        print("\nfaults: %d complete listings of a changing directory, %d while it was moved" %
              tuple(pages))
        self.assertEqual(problems, [])
        self.assertGreater(pages[0], 0)
        self.assert_alive()


FAKE_FFMPEG = """#!/bin/sh
# Stands in for an ffmpeg that hangs and is then killed: it waits, then dies by SIGKILL, after
# writing part of a picture when the input's name asks for it.
case "$7" in
  *partial*) printf '\\211PNG partial' ;;
esac
sleep 8
kill -KILL $$
"""


class HangingFfmpegTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.base = os.path.join(cls.tmp.name, "base")
        tools = os.path.join(cls.tmp.name, "tools")
        os.makedirs(cls.base)
        os.makedirs(tools)
        fake = os.path.join(tools, "ffmpeg")
        with open(fake, "w") as f:
            f.write(FAKE_FFMPEG)
        os.chmod(fake, stat.S_IRWXU)
        cls.videos = ["clip.mp4", "partial.mkv", "film.avi"]
        for name in cls.videos:
            with open(os.path.join(cls.base, name), "wb") as f:
                f.write(b"not looked at")
        for i in range(50):
            with open(os.path.join(cls.base, "n%02d.txt" % i), "w") as f:
                f.write("n")
        env = dict(os.environ, PATH=tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        cls.server = Server(cls.base, env=env)
        cls.addClassCleanup(cls.server.stop)
        cls.addClassCleanup(cls.server.kill_children)

    def children(self):
        return [name for _, name in self.server.children()]

    def test_killed_ffmpeg_is_400_and_reaped_while_listings_go_on(self):
        results = {}

        def thumb(name):
            started = time.time()
            results[name] = fetch(self.server.port, "/thumb/" + token(name), timeout=60) + (
                time.time() - started,)

        threads = [threading.Thread(target=thumb, args=(name,)) for name in self.videos]
        for t in threads:
            t.start()
        # As many run at once as the render budget has room for; the rest wait their turn.
        self.assertTrue(wait_for(lambda: self.children().count("ffmpeg") >= 1, 5),
                        self.children())
        latencies = []
        while len(results) < len(self.videos) and len(latencies) < 200:
            started = time.time()
            status, body = fetch(self.server.port, "/path/")
            latencies.append(time.time() - started)
            self.assertEqual(status, 200)
            self.assertTrue(body.endswith(TAIL))
            time.sleep(0.05)
        for t in threads:
            t.join(60)
        print("\nfaults: %d listings while ffmpeg hung, slowest %.3f s" %
              (len(latencies), max(latencies)))
        for name in self.videos:
            status, body, elapsed = results[name]
            self.assertEqual((status, body), (400, b"400 INVALID REQUEST"), name)
            self.assertGreater(elapsed, 7, name)
        self.assertEqual(self.server.log_lines_without_time().count("400 signal: killed"), 3,
                         self.server.log())
        self.assertEqual(self.server.zombie_children(), [])
        self.assertEqual(self.children(), [])
        # Listings did not wait for the children: each came back long before the children ended,
        # with room for a slow, busy machine.
        self.assertGreater(len(latencies), 10)
        self.assertLess(max(latencies), 5)
        # Failures are not cached: the next request starts ffmpeg again.
        self.assertEqual(fetch(self.server.port, "/thumb/" + token("clip.mp4"))[0], 400)
        self.assertEqual(self.server.zombie_children(), [])


if __name__ == "__main__":
    unittest.main()
