# SPDX-License-Identifier: GPL-3.0-or-later
"""The built-in assets under /static/: exact bytes and sizes, the content types, and 404 for every
name the asset table does not hold."""
import os
import time
import unittest

from harness import Server, header

ASSET_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ostrel",
                         "assets")


def source(name):
    with open(os.path.join(ASSET_DIR, name), "rb") as f:
        return f.read()


class StaticTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(os.path.dirname(os.path.abspath(__file__)))

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_assets_are_served_exactly(self):
        for name, content_type in (("app.css", "text/css"), ("file.png", "image/png"),
                                   ("folder.png", "image/png")):
            with self.subTest(name=name):
                expected = source(name)
                status, headers, body = self.server.request("/static/" + name)
                self.assertEqual(status, 200)
                self.assertEqual(header(headers, "Content-Type"), content_type)
                self.assertEqual(header(headers, "Content-Length"), str(len(expected)))
                self.assertEqual(body, expected)
                for absent in ("Content-Disposition", "Last-Modified", "ETag", "Cache-Control"):
                    self.assertIsNone(header(headers, absent), absent)
                # Decompressed again for the second request, with the same bytes.
                self.assertEqual(self.server.request("/static/" + name)[2], expected)
                status, headers, body = self.server.request("/static/" + name, method="HEAD")
                self.assertEqual((status, body), (200, b""))
                self.assertEqual(header(headers, "Content-Length"), str(len(expected)))

    def test_unknown_names_are_404(self):
        # Request path, and the name the log line carries.
        for path, name in (("App.css", "App.css"), ("app.css/", "app.css/"),
                           ("css/app.css", "css/app.css"), ("app.css%5C", "app.css\\"),
                           ("%5Capp.css", "\\app.css"), ("missing.png", "missing.png")):
            with self.subTest(path=path):
                status, headers, body = self.server.request("/static/" + path)
                self.assertEqual((status, body), (404, b"404 NOT FOUND"))
                self.assertNotIn(header(headers, "Content-Type"), ("text/css", "image/png"))
                line = "404 Asset %s not found" % name
                deadline = time.time() + 5
                while line not in self.server.log_lines_without_time() and time.time() < deadline:
                    time.sleep(0.02)
                self.assertIn(line, self.server.log_lines_without_time())


if __name__ == "__main__":
    unittest.main()
