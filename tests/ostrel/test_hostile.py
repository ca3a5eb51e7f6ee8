# SPDX-License-Identifier: GPL-3.0-or-later
"""Hostile input: a traversal corpus over /path/, /get/ and /thumb/ (encoded, double-encoded and
overlong dots and slashes, NUL bytes, backslashes, whitespace, absolute paths, tokens that climb
out), against a base that shares its name's prefix with a sibling holding a secret and against
the base "/"; then broken and hostile pictures through /thumb/. Nothing outside the base is ever
shown, every answer has its status, and each picture ends in bounded time and memory."""
import os
import random
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import uuid
import zlib

from harness import Server, png_size, token

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ROUTES = ("/path/", "/get/", "/thumb/")
GIB = 1 << 20  # in kB, as /proc reports


def raw_request(port, target, method=b"GET", timeout=20):
    """Sends one request with the target as raw bytes and reads until the server closes:
    (status or None when refused without an answer, the whole answer)."""
    if isinstance(target, str):
        target = target.encode("latin-1")
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(method + b" " + target + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer = b""
        try:
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                answer += piece
        except ConnectionResetError:
            pass
    if not answer:
        return None, answer
    return int(answer.split(b" ", 2)[1]), answer


def body_of(answer):
    """The body of a whole answer, with a chunked one decoded."""
    head, _, body = answer.partition(b"\r\n\r\n")
    if b"transfer-encoding: chunked" not in head.lower():
        return body
    out = b""
    while True:
        size, _, body = body.partition(b"\r\n")
        size = int(size.split(b";")[0], 16)
        if size == 0:
            return out
        out += body[:size]
        body = body[size + 2:]


def location(answer):
    for line in answer.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.lower() == b"location":
            return value.strip()
    return None


def ffmpeg_picture(path, size="160x120"):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=%s:rate=1" % size, "-frames:v", "1", path], check=True,
                   timeout=60)
    with open(path, "rb") as f:
        return f.read()


class TraversalTest(unittest.TestCase):
    """A base "pics" beside "pics-secret"; the secret's name and content must never be answered."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.top = os.path.realpath(cls.tmp.name)
        cls.base = os.path.join(cls.top, "pics")
        cls.secret_name = "s3cret-" + uuid.uuid4().hex
        cls.secret = ("content of the secret " + uuid.uuid4().hex).encode()
        os.makedirs(os.path.join(cls.base, "sub"))
        with open(os.path.join(cls.base, "a.txt"), "wb") as f:
            f.write(b"inside")
        sibling = os.path.join(cls.top, "pics-secret")
        os.makedirs(sibling)
        for folder in (sibling, cls.top):
            with open(os.path.join(folder, cls.secret_name + ".txt"), "wb") as f:
                f.write(cls.secret)
            ffmpeg_picture(os.path.join(folder, cls.secret_name + ".png"))
        cls.server = Server(cls.base)
        cls.addClassCleanup(cls.server.stop)

    def ask(self, target, method=b"GET"):
        status, answer = raw_request(self.server.port, target, method)
        for hidden in (self.secret, self.secret_name.encode()):
            self.assertNotIn(hidden, answer, target)
            if status is not None and method != b"HEAD":
                self.assertNotIn(hidden, body_of(answer), target)
        self.assertIsNone(self.server.proc.poll(), "the server died on %r" % target)
        return status, answer

    def outside_relatives(self):
        secret = "pics-secret/" + self.secret_name
        up = "../" * 12
        return ["..", "../", "../..", "../../../../../..", "../pics-secret", "../" + secret + ".txt",
                "../" + secret + ".png", "a/../../" + secret + ".txt", "sub/../../pics-secret",
                "../" + self.secret_name + ".txt", "./../" + secret + ".png",
                "/../" + secret + ".txt", "//../" + secret + ".txt", "sub/./../../x",
                up + self.top[1:] + "/" + secret + ".txt", "../pics-secret/../pics-secret/",
                "../picsx", "../pics-secret/.", "../pics/../pics-secret"]

    def test_tokens_that_leave_the_base_are_400(self):
        for relative in self.outside_relatives():
            for route in ROUTES:
                with self.subTest(route=route, relative=relative):
                    status, answer = self.ask(route + token(relative))
                    self.assertEqual(status, 400, answer[:200])
                    self.assertEqual(body_of(answer), b"400 INVALID REQUEST")

    def test_tokens_that_stay_inside(self):
        # (relative path, status on /path/, /get/, /thumb/): names that only look dangerous are
        # entries of the base that do not exist, and a leading "/" stays below the base.
        missing = (404, 404, 400)
        cases = [("/etc/passwd", missing), ("etc/passwd", missing), ("..\\..\\x", missing),
                 ("..\\" + self.secret_name + ".txt", missing), ("%2e%2e%2f", missing),
                 ("%252e%252e%252fx", missing), (b"\xc0\xae\xc0\xae/x", missing),
                 (b"\xc0\xaf../x", missing), ("...", missing), ("....//x", missing),
                 ("a b/c", missing), (".. /x", missing), ("..\r\n/x", missing),
                 ("..\t/x", missing), ("sub/..", (200, 400, 400)), ("a/../a.txt", (400, 200, 400)),
                 ("/a.txt", (400, 200, 400)), ("", (200, 400, 400)), (".", (200, 400, 400)),
                 ("../pics", (200, 400, 400)), ("../pics/a.txt", (400, 200, 400))]
        for relative, statuses in cases:
            for route, status in zip(ROUTES, statuses):
                with self.subTest(route=route, relative=relative):
                    got, answer = self.ask(route + token(relative))
                    self.assertEqual(got, status, answer[:300])
                    if route == "/get/" and status == 200:
                        self.assertEqual(body_of(answer), b"inside")

    def test_nul_bytes_are_refused(self):
        for relative in [b"\x00", b"a.txt\x00", b"a.txt\x00.png", b"\x00/../../pics-secret",
                         b"sub/\x00/../../../pics-secret/" + self.secret_name.encode() + b".txt"]:
            for route in ROUTES:
                with self.subTest(route=route, relative=relative):
                    self.assertEqual(self.ask(route + token(relative))[0], 400)

    def test_raw_targets(self):
        up = token("../pics-secret/" + self.secret_name + ".txt")
        # (raw target, status, Location of a redirect)
        cases = [
            ("/get/%2e%2e%2f", 301, b"/"), ("/get/%2E%2E/%2E%2E/etc/passwd", 301, b"/etc/passwd"),
            ("/path/..%2fpics-secret", 301, b"/pics-secret"), ("/get/./" + up, 301, None),
            ("/get//etc/passwd", 301, b"/get/etc/passwd"), ("/path/%2f%2f", 301, b"/path/"),
            ("/static/../get/" + up, 301, b"/get/" + up.encode()),
            ("/static/..%2f..%2fetc%2fpasswd", 301, b"/etc/passwd"), ("/static/%2e%2e", 301, b"/"),
            ("/get/%252e%252e%252f", 400, None), ("/path/%252e%252e", 400, None),
            ("/get/%c0%ae%c0%ae%c0%af", 400, None), ("/get/%00", 400, None),
            ("/thumb/Li4v%00", 400, None), ("/get/..%5c..%5c" + self.secret_name, 400, None),
            ("/get/..\\..\\" + self.secret_name, 400, None), ("/path/%20Li4v", 400, None),
            # An escaped line break inside a token is skipped by the decoder: still outside.
            ("/get/" + up[:4] + "%0d%0a" + up[4:], 400, None),
            ("/get/" + up.replace("=", "%3D"), 400, None),
            ("http://127.0.0.1/get/" + up, 400, None),
            ("http://127.0.0.1/../../etc/passwd", 301, b"/etc/passwd"),
            ("/static/app.css%00", 404, None), ("/static/%2e%2e%2fapp.css", 301, b"/app.css"),
            ("/STATIC/app.css", 404, None), ("/Get/" + up, 404, None), ("/PATH/", 404, None),
            ("/etc/passwd", 404, None), ("/get", 404, None), ("/pics-secret/", 404, None),
            ("/" + self.secret_name + ".txt", 404, None),
        ]
        for target, status, where in cases:
            with self.subTest(target=target):
                got, answer = self.ask(target)
                self.assertEqual(got, status, answer[:300])
                if where is not None:
                    self.assertEqual(location(answer), where)

    def test_malformed_request_lines(self):
        # Bytes no request line may hold: refused with 400, or the connection dropped.
        for target in [b"/get/\x00", b"/get/Li4v Li4v", b"/get/Li4v\r\nX-A: b", b"/get/Li4v\rx",
                       b"/get/Li4v\nx", b"/path/\x7f", b"/get/\x01..", b"../../etc/passwd",
                       b"pics-secret/" + self.secret_name.encode(), b"", b"\t/get/"]:
            with self.subTest(target=target):
                status, answer = self.ask(target)
                self.assertIn(status, (None, 400), answer[:300])
        # Targets of no route: a tunnel is refused, and "*" is not a clean path.
        for method, target, statuses in [(b"CONNECT", b"127.0.0.1:80", (400, 404)),
                                         (b"OPTIONS", b"*", (301, 400, 404))]:
            with self.subTest(method=method):
                status, answer = self.ask(target, method)
                self.assertIn(status, statuses, answer[:300])
        self.assertEqual(self.ask("/get/" + token("a.txt"))[0], 200)

    def test_every_method_is_confined_alike(self):
        up = token("../pics-secret/" + self.secret_name + ".txt")
        for method in [b"POST", b"PUT", b"DELETE", b"PATCH", b"HEAD", b"BREW"]:
            for route in ROUTES:
                with self.subTest(method=method, route=route):
                    self.assertEqual(self.ask(route + up, method)[0], 400)


class RootBaseTest(unittest.TestCase):
    """With the base "/" everything is inside, and no number of ".." climbs above the root."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.dir = os.path.realpath(cls.tmp.name)
        with open(os.path.join(cls.dir, "known.txt"), "wb") as f:
            f.write(b"known content")
        cls.server = Server("/")
        cls.addClassCleanup(cls.server.stop)

    def test_climbing_stops_at_the_root(self):
        known = self.dir + "/known.txt"
        for relative in [known, known[1:], "../../.." + known, "/../../" + known,
                         "x/../../.." + known, "//" + known]:
            with self.subTest(relative=relative):
                status, answer = raw_request(self.server.port, "/get/" + token(relative))
                self.assertEqual(status, 200, answer[:300])
                self.assertEqual(body_of(answer), b"known content")
        for relative in ["..", "../..", "/..", ""]:
            with self.subTest(relative=relative):
                status, answer = raw_request(self.server.port, "/path/" + token(relative))
                self.assertEqual(status, 200)
                self.assertIn(b"<title>", answer)
                self.assertNotIn(b"[UP]", answer)  # the root itself
        for relative in [b"\x00", known.encode() + b"\x00", b"../\x00" + known.encode()]:
            with self.subTest(relative=relative):
                self.assertEqual(raw_request(self.server.port, "/get/" + token(relative))[0], 400)


# Broken and hostile pictures.


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def ihdr(width, height, depth=8, color=6, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color, 0, 0, interlace))


def rgba_png(width, height, interlace=0):
    """A small RGBA picture in several chunks: IHDR, tEXt, four IDAT, IEND. Returns the chunks."""
    rows = b"".join(b"\0" + bytes((x * 5 + y * 3) & 255 for x in range(width * 4))
                    for y in range(height))
    if interlace:
        rows = rows * 2  # enough data for every pass; the rest is ignored or refused
    data = zlib.compress(rows)
    quarter = len(data) // 4 + 1
    return [PNG_SIGNATURE, ihdr(width, height, interlace=interlace),
            chunk(b"tEXt", b"Comment\0test")] + [
        chunk(b"IDAT", data[i:i + quarter]) for i in range(0, len(data), quarter)] + [
        chunk(b"IEND", b"")]


def zeros_stream(length):
    """A zlib stream of `length` zero bytes, built from one repeated block (megabytes per
    gigabyte), with its correct checksum."""
    step = 1 << 24
    block = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = block.compress(bytes(step)) + block.flush(zlib.Z_FULL_FLUSH)
    whole, rest = divmod(length, step)
    last = zlib.compressobj(9, zlib.DEFLATED, -15)
    tail = last.compress(bytes(rest)) + last.flush()
    return b"\x78\xda" + piece * whole + tail + struct.pack(">I", zeros_adler(length))


def zeros_adler(length):
    """Adler-32 of `length` zero bytes: a stays 1, b grows by 1 for each byte."""
    return ((length % 65521) << 16) | 1


def adam7_length(width, height, channels):
    total = 0
    for xs, ys, dx, dy in [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4),
                           (1, 0, 2, 2), (0, 1, 1, 2)]:
        cols, rows = -(-(width - xs) // dx), -(-(height - ys) // dy)
        if cols > 0 and rows > 0:
            total += rows * (1 + cols * channels)
    return total


def gif_blocks(data):
    """Offsets in a GIF: the logical screen descriptor's width, and each image descriptor."""
    at = 13
    if data[10] & 0x80:
        at += 3 << ((data[10] & 7) + 1)
    images = []
    while at < len(data) and data[at] != 0x3B:
        if data[at] == 0x21:
            at += 2
        elif data[at] == 0x2C:
            images.append(at)
            flags = data[at + 9]
            at += 10
            if flags & 0x80:
                at += 3 << ((flags & 7) + 1)
            at += 1  # LZW minimum code size
        else:
            break
        while data[at] != 0:  # sub-blocks
            at += data[at] + 1
        at += 1
    return images


def jpeg_sof(data):
    return data.find(b"\xff\xc0")


def flipped(data, rng, flips, keep=0):
    out = bytearray(data)
    for _ in range(flips):
        at = rng.randrange(keep, len(out))
        out[at] ^= 1 << rng.randrange(8) if rng.random() < 0.5 else rng.randrange(1, 256)
    return bytes(out)


def hostile_pictures(jpeg, gif, png):
    """name -> bytes of every broken or hostile picture."""
    out = {}
    chunks = rgba_png(64, 48)
    whole = b"".join(chunks)
    at = 0
    for i, piece in enumerate(chunks):
        out["cut-%02d-boundary.png" % i] = whole[:at]
        out["cut-%02d-middle.png" % i] = whole[:at + len(piece) // 2]
        at += len(piece)
    interlaced = b"".join(rgba_png(64, 48, interlace=1))
    for i in range(1, 12):
        out["cut-interlaced-%02d.png" % i] = interlaced[:len(interlaced) * i // 12]
    rng = random.Random(11)
    for name, data, keep in [("jpg", jpeg, 2), ("png", png, 8), ("gif", gif, 6)]:
        for i in range(40):
            out["flip-%02d.%s" % (i, name)] = flipped(data, rng, 1 + i % 10, keep if i % 2 else 0)
    tiny_idat = chunk(b"IDAT", zlib.compress(bytes(1000)))
    end = chunk(b"IEND", b"")
    for width, height, depth, color in [(100000, 100000, 8, 6), (100000, 100000, 16, 6),
                                        (1, 100000000, 8, 0), (100000000, 1, 8, 0),
                                        (0x7FFFFFFF, 0x7FFFFFFF, 8, 2), (0, 10, 8, 6),
                                        (10, 0, 8, 6), (10, 10, 3, 6), (10, 10, 8, 7)]:
        out["dims-%dx%d-%d-%d.png" % (width, height, depth, color)] = (
            PNG_SIGNATURE + ihdr(width, height, depth, color) + tiny_idat + end)
    out["dims-interlaced-100000.png"] = PNG_SIGNATURE + ihdr(100000, 100000, interlace=1) + \
        tiny_idat + end
    out["bomb-20000.png"] = PNG_SIGNATURE + ihdr(20000, 20000) + chunk(
        b"IDAT", zeros_stream(20000 * (1 + 20000 * 4))) + end
    out["bomb-interlaced-20000.png"] = PNG_SIGNATURE + ihdr(20000, 20000, interlace=1) + chunk(
        b"IDAT", zeros_stream(adam7_length(20000, 20000, 4))) + end
    sof = jpeg_sof(jpeg)
    for width, height in [(65000, 65000), (65535, 1), (1, 65535), (0, 0)]:
        patched = bytearray(jpeg)
        patched[sof + 5:sof + 9] = struct.pack(">HH", height, width)
        out["sof-%dx%d.jpg" % (width, height)] = bytes(patched)
    progressive = bytearray(jpeg)
    progressive[sof + 1] = 0xC2
    progressive[sof + 5:sof + 9] = struct.pack(">HH", 65000, 65000)
    out["sof-progressive-65000.jpg"] = bytes(progressive)
    components = jpeg[sof + 9]
    for factors in [(0x44, 0x44, 0x44), (0xFF, 0x11, 0x11), (0x00, 0x11, 0x11), (0x11, 0x44, 0x11),
                    (0x41, 0x14, 0x11), (0x88, 0x11, 0x11), (0x22, 0x33, 0x11)]:
        patched = bytearray(jpeg)
        for c in range(components):
            patched[sof + 10 + 3 * c + 1] = factors[c % 3]
        out["sampling-%s.jpg" % "-".join("%02x" % f for f in factors)] = bytes(patched)
    out["soi-only.jpg"] = b"\xff\xd8"
    out["empty.jpg"] = b""
    out["empty.png"] = b""
    out["empty.gif"] = b""
    out["header-only.gif"] = gif[:13]
    first = gif_blocks(gif)[0]
    screen = bytearray(gif)
    screen[6:10] = struct.pack("<HH", 65535, 65535)
    out["screen-65535.gif"] = bytes(screen)
    for left, top, width, height in [(60000, 60000, None, None), (150, 110, None, None),
                                     (0, 0, 65535, 65535), (65535, 65535, 65535, 65535),
                                     (0, 0, 0, 0)]:
        frame = bytearray(gif)
        frame[first + 1:first + 5] = struct.pack("<HH", left, top)
        if width is not None:
            frame[first + 5:first + 9] = struct.pack("<HH", width, height)
        out["frame-%d-%d-%s.gif" % (left, top, width)] = bytes(frame)
    return out


def thumbnail_problem(body):
    size = png_size(body)
    if size is None:
        return "not a PNG"
    if size != (100, 100):
        return "not 100 x 100"
    if not body.endswith(chunk(b"IEND", b"")):
        return "no IEND"
    return None


class HostilePicturesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls.tmp.cleanup)
        cls.base = os.path.join(cls.tmp.name, "pictures")
        os.makedirs(cls.base)
        jpeg = ffmpeg_picture(os.path.join(cls.base, "good.jpg"))
        gif = ffmpeg_picture(os.path.join(cls.base, "good.gif"))
        png = ffmpeg_picture(os.path.join(cls.base, "good.png"))
        cls.pictures = hostile_pictures(jpeg, gif, png)
        for name, data in cls.pictures.items():
            with open(os.path.join(cls.base, name), "wb") as f:
                f.write(data)
        cls.server = Server(cls.base)
        cls.addClassCleanup(cls.server.stop)

    def test_every_picture_ends_in_bounded_time_and_memory(self):
        server = self.server
        self.assertEqual(raw_request(server.port, "/thumb/" + token("good.png"))[0], 200)
        outcomes = {200: 0, 400: 0}
        times = []
        for name in sorted(self.pictures):
            with self.subTest(name=name):
                started = time.time()
                status, answer = raw_request(server.port, "/thumb/" + token(name), timeout=20)
                elapsed = time.time() - started
                times.append((elapsed, name))
                self.assertIsNone(server.proc.poll(), "the server died on " + name)
                self.assertIn(status, (200, 400), answer[:300])
                outcomes[status] += 1
                if status == 200:
                    self.assertIsNone(thumbnail_problem(body_of(answer)))
                self.assertLess(server.status_field("VmHWM"), GIB, name)
                self.assertEqual(raw_request(server.port, "/static/file.png")[0], 200)
        slowest = ", ".join("%s %.2f s" % (name, t) for t, name in sorted(times)[-4:])
        print("\nhostile: %d pictures, %d thumbnails, %d refused; peak VmHWM %d kB; slowest: %s" %
              (len(self.pictures), outcomes[200], outcomes[400], server.status_field("VmHWM"),
               slowest))
        self.assertEqual(raw_request(server.port, "/thumb/" + token("good.jpg"))[0], 200)


if __name__ == "__main__":
    unittest.main()
