# SPDX-License-Identifier: GPL-3.0-or-later
"""pellik end to end: its command line, what it writes where, and its exit statuses.

PELLIK names the program. Pictures and clips are made by the real ffmpeg in a temporary directory.
"""
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

PELLIK = os.environ.get("PELLIK", "build/pellik")

USAGE = ("Usage of %s:\n"
         "  -Height int\n    \tHeight (default 100)\n"
         "  -Width int\n    \tWidth (default 100)\n") % PELLIK


def run(*args, cwd=None, stdout=subprocess.PIPE):
    return subprocess.run([PELLIK, *args], stdout=stdout, stderr=subprocess.PIPE,
                          cwd=cwd, timeout=60)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", *args], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)


class Png:
    """A decoded PNG: size, colour type, and the alpha of every pixel (palette pictures only)."""

    def __init__(self, data):
        assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
        chunks, at = [], 8
        while at < len(data):
            length, kind = struct.unpack(">I4s", data[at:at + 8])
            chunks.append((kind, data[at + 8:at + 8 + length]))
            at += 12 + length
        assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND"
        (self.width, self.height, self.depth, self.colour_type,
         _, _, self.interlace) = struct.unpack(">IIBBBBB", chunks[0][1])
        self.chunks = dict((kind, body) for kind, body in chunks if kind != b"IDAT")
        self.idat = b"".join(body for kind, body in chunks if kind == b"IDAT")

    def palette_alphas(self):
        """Rows of per-pixel alpha, from the palette indices and the tRNS chunk."""
        assert self.colour_type == 3 and self.interlace == 0
        trns = self.chunks.get(b"tRNS", b"")
        alpha = [trns[i] if i < len(trns) else 255 for i in range(256)]
        return [[alpha[i] for i in row] for row in self.indices()]

    def indices(self):
        raw = zlib.decompress(self.idat)
        stride = (self.width * self.depth + 7) // 8
        bpp = 1  # filter unit for palette pictures: one byte whatever the depth
        previous, rows, at = bytearray(stride), [], 0
        for _ in range(self.height):
            kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
            at += 1 + stride
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                up = previous[i]
                upper_left = previous[i - bpp] if i >= bpp else 0
                if kind == 1:
                    line[i] = (line[i] + left) & 0xFF
                elif kind == 2:
                    line[i] = (line[i] + up) & 0xFF
                elif kind == 3:
                    line[i] = (line[i] + (left + up) // 2) & 0xFF
                elif kind == 4:
                    p = left + up - upper_left
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - upper_left)
                    predictor = left if pa <= pb and pa <= pc else up if pb <= pc else upper_left
                    line[i] = (line[i] + predictor) & 0xFF
                else:
                    assert kind == 0, "unknown filter %d" % kind
            rows.append(self.unpack(line))
            previous = line
        return rows

    def unpack(self, line):
        per_byte = 8 // self.depth
        mask = (1 << self.depth) - 1
        values = []
        for byte in line:
            for k in range(per_byte):
                values.append((byte >> (8 - self.depth * (k + 1))) & mask)
        return values[:self.width]


class PellikTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="pellik_test.")
        cls.photo = os.path.join(cls.dir, "photo.jpg")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=400x300", "-frames:v", "1", cls.photo)
        cls.clip = os.path.join(cls.dir, "clip.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=640x360:rate=10", "-t", "1", cls.clip)
        cls.notes = os.path.join(cls.dir, "notes.txt")
        with open(cls.notes, "w") as f:
            f.write("not a picture\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def assertFails(self, result, stderr, status=1):
        self.assertEqual(result.stderr.decode(), stderr)
        self.assertEqual(result.returncode, status)
        self.assertEqual(result.stdout, b"")

    def assertPng(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        return Png(result.stdout)

    def test_needs_exactly_one_file(self):
        for args in ([], [self.photo, self.notes], ["-Width", "50"],
                     [self.photo, "-Width", "50"], ["--", self.photo, self.photo]):
            with self.subTest(args=args):
                self.assertFails(run(*args), "Expected one filename")

    def test_square_box_gives_palette_png_of_the_box(self):
        png = self.assertPng(run("-Width", "50", "-Height", "50", self.photo))
        self.assertEqual((png.width, png.height, png.colour_type), (50, 50, 3))
        self.assertIn(b"PLTE", png.chunks)

    def test_wide_box_draws_centred_with_transparent_bands(self):
        # 400 by 300 keeps its proportions: drawn 133 by 100 from column 33.
        png = self.assertPng(run("-Width", "200", "-Height", "100", self.photo))
        self.assertEqual((png.width, png.height), (200, 100))
        for y, row in enumerate(png.palette_alphas()):
            self.assertEqual(set(row[:33] + row[166:]), {0}, "row %d" % y)
            self.assertNotIn(0, row[33:166], "row %d" % y)

    def test_orientation_tag_turns_the_photo_upright(self):
        # The 400 by 300 photo tagged "a quarter turn clockwise" shows 300 by 400: drawn 75 by 100.
        tiff = struct.pack(">2sHIH", b"MM", 42, 8, 1) + struct.pack(">HHIHH", 0x0112, 3, 1, 6, 0)
        app1 = b"Exif\0\0" + tiff + b"\0\0\0\0"
        with open(self.photo, "rb") as f:
            jpeg = f.read()
        tagged = os.path.join(self.dir, "portrait.jpg")
        with open(tagged, "wb") as f:
            f.write(jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(app1) + 2) + app1 + jpeg[2:])
        png = self.assertPng(run(tagged))
        self.assertEqual((png.width, png.height), (100, 100))
        for y, row in enumerate(png.palette_alphas()):
            self.assertEqual(set(row[:12] + row[87:]), {0}, "row %d" % y)
            self.assertNotIn(0, row[12:87], "row %d" % y)

    def test_option_forms_and_integer_bases(self):
        for args, size in ((["-Width=010", "--Height", "0x10"], (8, 16)),
                           (["--Width=64", "-Height=48"], (64, 48)),
                           (["-Height", "30", "--", ], (100, 30))):
            with self.subTest(args=args):
                png = self.assertPng(run(*args, self.photo))
                self.assertEqual((png.width, png.height), size)

    def test_relative_name_is_resolved_against_working_directory(self):
        png = self.assertPng(run("photo.jpg", cwd=self.dir))
        self.assertEqual((png.width, png.height), (100, 100))
        png = self.assertPng(run("clip.mp4", cwd=self.dir))
        self.assertEqual(png.width, 100)

    def test_video_goes_through_ffmpeg(self):
        png = self.assertPng(run(self.clip))
        self.assertEqual(png.width, 100)
        self.assertIn(png.height, (55, 56, 57))
        # A box that is not square: the frame keeps its proportions inside it.
        png = self.assertPng(run("-Width", "200", "-Height", "100", self.clip))
        self.assertIn((png.width, png.height), ((177, 100), (178, 100)))
        png = self.assertPng(run("-Width", "320", "-Height", "180", self.clip))
        self.assertEqual(png.width, 320)

    def test_engine_failures_are_one_line_and_status_1(self):
        missing = os.path.join(self.dir, "missing.mkv")
        self.assertFails(run(self.notes), "Unsupported filetype\n")
        self.assertFails(run(missing), "open %s: no such file or directory\n" % missing)
        self.assertFails(run("-Width", "0", self.photo),
                         "NewImage: Failed to create image (invalid argument)\n")

    def test_negative_box_is_refused_with_one_line(self):
        for args in (["-Width", "-5", self.photo], ["-Height", "-1", self.photo],
                     ["-Width", "-5", self.clip], ["-Height", "-100", self.clip]):
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                message = result.stderr.decode()
                self.assertTrue(message.endswith("\n") and message.count("\n") == 1, message)

    def test_unparsable_options_report_and_usage_status_2(self):
        cases = ((["-Width", "x"], 'invalid value "x" for flag -Width: parse error\n' + USAGE),
                 (["-Depth", "3"], "flag provided but not defined: -Depth\n" + USAGE),
                 (["-Height"], "flag needs an argument: -Height\n" + USAGE),
                 (["-h"], USAGE), (["-help"], USAGE))
        for args, stderr in cases:
            with self.subTest(args=args):
                self.assertFails(run(*args, self.photo) if args[0] != "-Height" else run(*args),
                                 stderr, status=2)

    def test_failed_output_write_is_not_reported(self):
        with open("/dev/full", "wb") as full:
            result = run(self.photo, stdout=full)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        # A reader that has gone away: the bytes are lost, the run still succeeds.
        process = subprocess.Popen([PELLIK, self.photo], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        process.stdout.close()
        with process.stderr:
            stderr = process.stderr.read()
        self.assertEqual((process.wait(timeout=60), stderr), (0, b""))

    def test_output_is_the_thumbnail_alone(self):
        result = run(self.photo)
        png = self.assertPng(result)
        self.assertEqual(result.stdout[-12:], b"\x00\x00\x00\x00IEND\xaeB`\x82")
        self.assertEqual(len(png.palette_alphas()), 100)


if __name__ == "__main__":
    unittest.main()
