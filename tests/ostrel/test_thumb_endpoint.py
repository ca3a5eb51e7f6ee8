# SPDX-License-Identifier: GPL-3.0-or-later
"""Thumbnails under /thumb/: PNG answers for pictures and videos made by ffmpeg, the cache
(a cached thumbnail outlives its file), 400 for everything that cannot be thumbnailed, and
concurrent requests for one uncached picture."""
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Server, header, png_size, token


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y"] + list(args), check=True,
                   stdin=subprocess.DEVNULL, timeout=120)


def picture(path, size="320x200"):
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%s:rate=1" % size, "-frames:v", "1", path)


class ThumbTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.base = os.path.join(cls.tmp.name, "pictures")  # no extension: not a supported type
        os.mkdir(cls.base)
        for name in ("a.jpg", "b.png", "c.gif", "PHOTO.PNG", "tall.png", "spare.png"):
            picture(os.path.join(cls.base, name), "60x300" if name == "tall.png" else "320x200")
        ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x180:rate=25", "-t", "2", "-pix_fmt",
               "yuv420p", os.path.join(cls.base, "clip.mp4"))
        with open(os.path.join(cls.base, "notes.txt"), "w") as f:
            f.write("not a picture\n")
        with open(os.path.join(cls.base, "broken.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n but nothing else")
        cls.server = Server(cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def thumb(self, relative):
        return self.server.request("/thumb/" + token(relative))

    def assert_logged(self, predicate, what):
        deadline = time.time() + 5
        while time.time() < deadline:
            if any(predicate(line) for line in self.server.log_lines_without_time()):
                return
            time.sleep(0.02)
        self.fail("not logged: %s\n%s" % (what, self.server.log()))

    def assert_png(self, status, headers, body):
        self.assertEqual(status, 200)
        self.assertEqual(header(headers, "Content-Type"), "image/png")
        self.assertEqual(header(headers, "Content-Length"), str(len(body)))
        for absent in ("Last-Modified", "ETag", "Cache-Control", "Content-Disposition"):
            self.assertIsNone(header(headers, absent), absent)
        return png_size(body)

    def test_still_pictures_fill_the_box(self):
        for name in ("a.jpg", "b.png", "c.gif", "PHOTO.PNG", "tall.png"):
            with self.subTest(name=name):
                self.assertEqual(self.assert_png(*self.thumb(name)), (100, 100))

    def test_video_frame_is_100_wide(self):
        width, height = self.assert_png(*self.thumb("clip.mp4"))
        self.assertEqual(width, 100)
        self.assertTrue(0 < height <= 100, height)

    def test_repeated_requests_are_identical(self):
        first = self.thumb("b.png")
        second = self.thumb("b.png")
        self.assertEqual(first[0], 200)
        self.assertEqual(first[2], second[2])

    def test_unsupported_entries_are_400(self):
        for name in ("notes.txt", ""):  # "" is Basedir itself
            with self.subTest(name=name):
                status, headers, body = self.thumb(name)
                self.assertEqual((status, body), (400, b"400 INVALID REQUEST"))
                self.assertNotEqual(header(headers, "Content-Type"), "image/png")
        log = self.server.log_lines_without_time()
        self.assertGreaterEqual(log.count("400 Unsupported filetype"), 2, log)

    def test_missing_and_broken_files_are_400(self):
        status, _, body = self.thumb("missing.png")
        self.assertEqual((status, body), (400, b"400 INVALID REQUEST"))
        self.assert_logged(lambda l: l.startswith("400 ") and "missing.png" in l
                           and l.endswith("no such file or directory"), "the open failure")
        status, _, body = self.thumb("broken.png")
        self.assertEqual((status, body), (400, b"400 INVALID REQUEST"))
        # A failure is not cached: the next request tries again and fails the same way.
        self.assertEqual(self.thumb("broken.png")[0], 400)

    def test_outside_basedir_is_400(self):
        status, _, body = self.thumb("../x.png")
        self.assertEqual((status, body), (400, b"400 INVALID REQUEST"))
        self.assert_logged(lambda l: l == "400 Out of base read for '%s/x.png'" % self.tmp.name,
                           "the confinement failure")

    def test_cached_thumbnail_outlives_its_file(self):
        path = os.path.join(self.base, "gone.png")
        shutil.copy(os.path.join(self.base, "spare.png"), path)
        status, _, cached = self.thumb("gone.png")
        self.assertEqual(status, 200)
        os.remove(path)
        status, _, again = self.thumb("gone.png")
        self.assertEqual(status, 200)
        self.assertEqual(again, cached)
        # A copy that was never asked for before its removal is not in the cache.
        shutil.copy(os.path.join(self.base, "spare.png"), path + ".png")
        os.remove(path + ".png")
        self.assertEqual(self.thumb("gone.png.png")[0], 400)

    def test_concurrent_requests_for_one_uncached_picture(self):
        path = os.path.join(self.base, "together.jpg")
        shutil.copy(os.path.join(self.base, "a.jpg"), path)
        results = [None] * 8
        start = threading.Barrier(len(results))

        def fetch(i):
            start.wait()
            results[i] = self.thumb("together.jpg")

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertTrue(all(r is not None and r[0] == 200 for r in results), results)
        self.assertEqual(len({r[2] for r in results}), 1)
        self.assertEqual(png_size(results[0][2]), (100, 100))


if __name__ == "__main__":
    unittest.main()
