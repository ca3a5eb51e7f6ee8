# SPDX-License-Identifier: GPL-3.0-or-later
"""Downloads under /get/: content types and dispositions, exact bodies, HEAD, error answers, and
entries that are not regular files (which must be refused without blocking)."""
import os
import socket
import stat
import struct
import tempfile
import time
import unittest

from harness import Server, header, token


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settled_fd_count(pid):
    """The count once it has stayed the same for a moment (a finished request's thread may still
    be closing its connection)."""
    last = fd_count(pid)
    for _ in range(50):
        time.sleep(0.1)
        now = fd_count(pid)
        if now == last:
            return now
        last = now
    return last


def wait_for_fd_count(pid, expected, seconds=10):
    deadline = time.time() + seconds
    while fd_count(pid) != expected and time.time() < deadline:
        time.sleep(0.05)
    return fd_count(pid)


class DownloadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.base = os.path.join(cls.tmp.name, "files")
        os.mkdir(cls.base)
        cls.contents = {
            "photo.JPG": b"\xff\xd8\xff not really a jpeg",
            "scan.jpeg": b"jpeg bytes",
            "archive.tar.gz": b"\x1f\x8b\x08 archive",
            "README": b"read me\n",
            ".png": b"\x89PNG dot name",
            "animation.gif": b"GIF89a...",
            "style.css": b"body { color: red; }\n",
            "empty.bin": b"",
            "two\nlines.txt": b"line break in the name",
            "sub/inner.png": b"inner",
            "big.bin": os.urandom(3 * 1024 * 1024 + 17),
        }
        os.mkdir(os.path.join(cls.base, "sub"))
        for name, data in cls.contents.items():
            with open(os.path.join(cls.base, name), "wb") as f:
                f.write(data)
        os.mkfifo(os.path.join(cls.base, "pipe"))
        cls.unix = socket.socket(socket.AF_UNIX)
        cls.unix.bind(os.path.join(cls.base, "socket"))
        os.symlink("/dev/null", os.path.join(cls.base, "null"))
        os.symlink("nowhere", os.path.join(cls.base, "dangling"))
        os.symlink("README", os.path.join(cls.base, "readme-link"))
        cls.server = Server(cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.unix.close()
        cls.tmp.cleanup()

    def get(self, relative, method="GET"):
        return self.server.request("/get/" + token(relative), method=method)

    def assert_logged(self, line):
        deadline = time.time() + 5
        while line not in self.server.log_lines_without_time() and time.time() < deadline:
            time.sleep(0.02)
        self.assertIn(line, self.server.log_lines_without_time())

    def test_content_types_and_dispositions(self):
        cases = [
            ("photo.JPG", "image/jpeg", None),
            ("scan.jpeg", "image/jpeg", None),
            (".png", "image/png", None),
            ("style.css", "text/css", None),
            ("sub/inner.png", "image/png", None),
            ("archive.tar.gz", "application/octet-stream", 'attachment; filename="archive.tar.gz"'),
            ("README", "application/octet-stream", 'attachment; filename="README"'),
            ("animation.gif", "application/octet-stream", 'attachment; filename="animation.gif"'),
            # The link is followed for the bytes, but the name is the link's own.
            ("readme-link", "application/octet-stream", 'attachment; filename="readme-link"'),
            # A line break never splits the header: it goes out as a space.
            ("two\nlines.txt", "application/octet-stream", 'attachment; filename="two lines.txt"'),
        ]
        for name, content_type, disposition in cases:
            with self.subTest(name=name):
                status, headers, body = self.get(name)
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "Content-Type"), content_type)
                self.assertEqual(header(headers, "Content-Disposition"), disposition)
                expected = self.contents.get(name, self.contents["README"])
                self.assertEqual(header(headers, "Content-Length"), str(len(expected)))
                self.assertEqual(body, expected)
                for absent in ("Last-Modified", "ETag", "Accept-Ranges", "Cache-Control"):
                    self.assertIsNone(header(headers, absent), absent)

    def test_empty_and_large_files(self):
        status, headers, body = self.get("empty.bin")
        self.assertEqual((status, header(headers, "Content-Length"), body), (200, "0", b""))
        status, headers, body = self.get("big.bin")
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Length"), str(len(self.contents["big.bin"])))
        self.assertTrue(body == self.contents["big.bin"], "large body differs")

    def test_head_has_the_headers_without_body(self):
        _, get_headers, _ = self.get("archive.tar.gz")
        status, headers, body = self.get("archive.tar.gz", method="HEAD")
        self.assertEqual((status, body), (200, b""))
        for name in ("Content-Type", "Content-Length", "Content-Disposition"):
            self.assertEqual(header(headers, name), header(get_headers, name), name)

    def test_missing_entries_are_404(self):
        for name in ("missing.png", "dangling", "sub/missing/deeper"):
            with self.subTest(name=name):
                status, headers, body = self.get(name)
                self.assertEqual((status, body), (404, b"404 NOT FOUND"))
                self.assertIsNone(header(headers, "Content-Disposition"))
                self.assert_logged("404 stat %s/%s: no such file or directory" % (self.base, name))
        status, _, body = self.get("README/below")
        self.assertEqual((status, body), (404, b"404 NOT FOUND"))
        self.assert_logged("404 stat %s/README/below: not a directory" % self.base)

    def test_entries_that_are_not_regular_files_are_refused_at_once(self):
        # Basedir itself (the empty token), a directory, a named pipe without a writer (opening
        # it would wait), a socket and a device behind a link.
        for name, absolute in (("", self.base), ("sub", self.base + "/sub"),
                               ("pipe", self.base + "/pipe"), ("socket", self.base + "/socket"),
                               ("null", self.base + "/null")):
            with self.subTest(name=name):
                status, headers, body = self.get(name)
                self.assertEqual((status, body), (400, b"400 INVALID REQUEST"))
                self.assertIsNone(header(headers, "Content-Disposition"))
                self.assertNotEqual(header(headers, "Content-Type"), "application/octet-stream")
                line = "400 Not a regular file for '%s'" % absolute
                self.assert_logged(line)
                lines = self.server.log_lines_without_time()
                at = len(lines) - 1 - lines[::-1].index(line)
                self.assertEqual(lines[at + 1], "")  # the message ends in its own line feed

    def test_outside_basedir_is_400(self):
        status, _, body = self.get("../files2/x")
        self.assertEqual((status, body), (400, b"400 INVALID REQUEST"))
        self.assert_logged("400 Out of base read for '%s2/x'" % self.base)

    @unittest.skipIf(os.geteuid() == 0, "root reads files without read permission")
    def test_unreadable_file_is_400_without_download_headers(self):
        path = os.path.join(self.base, "secret.png")
        with open(path, "wb") as f:
            f.write(b"secret")
        os.chmod(path, 0)
        try:
            status, headers, body = self.get("secret.png")
        finally:
            os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)
        self.assertEqual((status, body), (400, b"400 INVALID REQUEST"))
        self.assertNotEqual(header(headers, "Content-Type"), "image/png")
        self.assert_logged("400 open %s: permission denied" % path)


class AbandonedDownloadTest(unittest.TestCase):
    """A client that goes away in the middle of a large download leaves no descriptor open."""

    def test_no_descriptor_left_behind(self):
        with tempfile.TemporaryDirectory() as base:
            # Sparse, so it is large without taking room: far more than the socket buffers hold.
            with open(os.path.join(base, "huge.bin"), "wb") as f:
                f.truncate(256 * 1024 * 1024)
            with Server(base) as server:
                status, _, _ = server.request("/get/" + token("missing"))
                self.assertEqual(status, 404)
                before = settled_fd_count(server.proc.pid)
                for _ in range(3):
                    client = socket.create_connection(("127.0.0.1", server.port), timeout=10)
                    client.sendall(("GET /get/%s HTTP/1.1\r\nHost: x\r\n\r\n" %
                                    token("huge.bin")).encode())
                    received = 0
                    while received < 1024 * 1024:
                        chunk = client.recv(65536)
                        self.assertTrue(chunk, "server closed early")
                        received += len(chunk)
                    # Reset rather than a polite close, as a browser tab that is shut would.
                    client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    client.close()
                self.assertEqual(wait_for_fd_count(server.proc.pid, before), before)
                # And the server still answers.
                status, _, _ = server.request("/get/" + token("missing"))
                self.assertEqual(status, 404)


class HugeDownloadTest(unittest.TestCase):
    """A file larger than the machine's memory streams with flat memory."""

    def test_memory_stays_flat(self):
        with tempfile.TemporaryDirectory() as base:
            # Sparse: 64 GiB of size that takes no room on disk.
            size = 64 * 1024 ** 3
            with open(os.path.join(base, "huge.bin"), "wb") as f:
                f.truncate(size)
            with Server(base) as server:
                self.assertEqual(server.request("/get/" + token("missing"))[0], 404)
                peak_before = server.status_field("VmHWM")
                client = socket.create_connection(("127.0.0.1", server.port), timeout=30)
                client.sendall(("GET /get/%s HTTP/1.1\r\nHost: x\r\n\r\n" %
                                token("huge.bin")).encode())
                buffer = bytearray(1 << 20)
                view = memoryview(buffer)
                head = b""
                while b"\r\n\r\n" not in head:
                    n = client.recv_into(view)
                    self.assertGreater(n, 0)
                    head += bytes(view[:n])
                self.assertIn(b"Content-Length: %d\r\n" % size, head)
                received = len(head) - head.index(b"\r\n\r\n") - 4
                while received < 2 * 1024 ** 3:
                    n = client.recv_into(view)
                    self.assertGreater(n, 0, "server closed early")
                    received += n
                peak_during = server.status_field("VmHWM")
                client.close()
                print("\ndownload: %d MiB received, server peak RSS %d kB before, %d kB after" %
                      (received >> 20, peak_before, peak_during))
                self.assertLess(peak_during - peak_before, 32 * 1024)
                self.assertEqual(server.request("/get/" + token("missing"))[0], 404)


if __name__ == "__main__":
    unittest.main()
