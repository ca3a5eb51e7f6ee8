# SPDX-License-Identifier: GPL-3.0-or-later
"""ostrel at a low descriptor limit: idle connections, between requests or open without a first
byte, make room for a fresh client, oldest first, and the log says why once for the burst."""
import resource
import socket
import subprocess
import tempfile
import time
import unittest

from harness import OSTREL, free_port

LIMIT = 64  # the server's budget is three quarters of it: 48 connections
REQUEST = b"GET /path/ HTTP/1.1\r\nHost: test\r\n\r\n"


def answer(sock):
    """The bytes up to the end of a listing page's chunked body, or to the close."""
    got = b""
    while not got.endswith(b"0\r\n\r\n"):
        data = sock.recv(65536)
        if not data:
            break
        got += data
    return got


def closed(sock):
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class DescriptorLimitTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.TemporaryDirectory()
        self.log = tempfile.TemporaryFile()
        self.port = free_port()
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (LIMIT, LIMIT))
        self.proc = subprocess.Popen(
            [OSTREL, "-Basedir", self.base.name, "-Listen", "127.0.0.1:%d" % self.port],
            stdout=subprocess.DEVNULL, stderr=self.log, preexec_fn=limit)
        self.clients = []
        deadline = time.time() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.time(), deadline, "ostrel did not start")
                time.sleep(0.02)

    def tearDown(self):
        for sock in self.clients:
            sock.close()
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        self.base.cleanup()

    def connect(self):
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.clients.append(sock)
        return sock

    def test_idle_connections_make_room_oldest_first_and_a_fresh_client_is_answered(self):
        between = [self.connect() for _ in range(20)]
        for sock in between:
            sock.sendall(REQUEST)
            self.assertTrue(answer(sock).startswith(b"HTTP/1.1 200 OK"))
        silent = [self.connect() for _ in range(80)]
        fresh = self.connect()
        fresh.sendall(REQUEST)
        self.assertTrue(answer(fresh).startswith(b"HTTP/1.1 200 OK"))
        # The first ones to be idle went first; the newest silent ones are still open.
        for sock in between:
            self.assertTrue(closed(sock))
        for sock in silent[-20:]:
            sock.settimeout(0.05)
            self.assertFalse(closed(sock))
        self.assertIsNone(self.proc.poll())
        self.log.seek(0)
        lines = [l for l in self.log.read().decode().splitlines() if "beyond the budget" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("48 connections: closing idle connections", lines[0])


if __name__ == "__main__":
    unittest.main()
