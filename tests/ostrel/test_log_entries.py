# SPDX-License-Identifier: GPL-3.0-or-later
"""One log entry per request, whatever a path holds: control characters in a path from a request
or from a directory are written escaped (\\x0a, \\x1b, ...), so no token can forge further entries
or send escape sequences to a terminal, and the path still reads back."""
import base64
import os
import re
import tempfile
import unittest

from harness import Server

STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
FORGED = "x\n2026/12/22 10:00:00 Serving '/' on ':80'..."
FORGED_SHOWN = "x\\x0a2026/12/22 10:00:00 Serving '/' on ':80'..."
# A line feed, a terminal's colour sequence, DEL and the C1 character CSI (U+009B).
CONTROLS = "\n\r\x1b[31m\x7f\u009b"
CONTROLS_SHOWN = "\\x0a\\x0d\\x1b[31m\\x7f\\xc2\\x9b"
BODIES = {400: b"400 INVALID REQUEST", 404: b"404 NOT FOUND"}


def token(relative):
    return base64.b64encode(relative.encode()).decode()


class LogEntriesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.top = os.path.realpath(cls.tmp.name)
        cls.base = os.path.join(cls.top, "files")
        os.makedirs(os.path.join(cls.base, "dir" + CONTROLS + ".png"))
        with open(os.path.join(cls.base, "note" + CONTROLS + ".txt"), "w") as f:
            f.write("note")
        cls.server = Server(cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def new_log(self, path):
        """Requests path; returns (status, body, the log text the request added)."""
        before = len(self.server.log())
        status, _, body = self.server.request(path)
        return status, body, self.server.log()[before:]

    def test_each_refused_path_adds_one_entry_with_the_path_escaped(self):
        outside = self.top + "/" + FORGED_SHOWN
        missing = self.base + "/gone" + CONTROLS_SHOWN
        # (route, relative path, status, text the entry holds, whether an empty line follows)
        cases = [(route, "../" + FORGED, 400, "Out of base read for '%s'" % outside, True)
                 for route in ("/path/", "/get/", "/thumb/")]
        cases += [
            ("/path/", "gone" + CONTROLS, 404, missing, False),
            ("/get/", "gone" + CONTROLS, 404, missing, False),
            ("/thumb/", "gone" + CONTROLS + ".jpg", 400, missing + ".jpg", False),
            ("/path/", "note" + CONTROLS + ".txt",
             400, "Not a directory for '%s/note%s.txt'" % (self.base, CONTROLS_SHOWN), True),
        ]
        for route, relative, status, shown, empty_line in cases:
            with self.subTest(route=route, relative=relative):
                got_status, body, added = self.new_log(route + token(relative))
                self.assertEqual((got_status, body), (status, BODIES[status]))
                lines = added.split("\n")
                self.assertEqual(lines[1:], ["", ""] if empty_line else [""], added)
                self.assertRegex(lines[0], STAMP)
                self.assertTrue(lines[0][20:].startswith("%d " % status), lines[0])
                self.assertIn(shown, lines[0])
                self.assertFalse(re.search("[\x00-\x1f\x7f-\x9f]", lines[0]), lines[0])

    def test_a_huge_path_adds_one_short_entry_that_says_its_length(self):
        # Tokens of about 1 MiB, just inside the server's limit on a request's head.
        for route, relative, status in [("/get/", "x" * 780000, 404),
                                        ("/path/", "../" + "\n" * 780000, 400)]:
            with self.subTest(route=route, relative=relative[:4]):
                got_status, body, added = self.new_log(route + token(relative))
                self.assertEqual((got_status, body), (status, BODIES[status]))
                self.assertLess(len(added.encode()), 5 * 1024)
                entry = added.split("\n")[0]
                self.assertRegex(entry, STAMP)
                self.assertTrue(entry[20:].startswith("%d " % status), entry[:80])
                self.assertRegex(entry, r"\.\.\. \(\d{6} bytes, cut\) \.\.\.")
                self.assertFalse(re.search("[\x00-\x1f\x7f-\x9f]", entry), entry[:80])
                self.assertEqual(added.count("\n"), 2 if status == 400 else 1)

    def test_names_with_controls_still_list_and_download_without_log(self):
        status, _, body = self.server.request("/path/")
        self.assertEqual(status, 200)
        self.assertIn(token("note" + CONTROLS + ".txt").encode(), body)
        for path in ["/path/" + token("dir" + CONTROLS + ".png"),
                     "/get/" + token("note" + CONTROLS + ".txt")]:
            got_status, body, added = self.new_log(path)
            self.assertEqual(got_status, 200, path)
            self.assertEqual(added, "", path)

    def test_start_line_shows_a_base_with_controls_escaped(self):
        base = os.path.join(self.top, "pics" + CONTROLS)
        os.makedirs(base)
        with Server(base) as server:
            lines = server.log().split("\n")
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0][20:], "Serving '%s/pics%s' on '127.0.0.1:%d'..." %
                         (self.top, CONTROLS_SHOWN, server.port))
        self.assertEqual(lines[1], "")


if __name__ == "__main__":
    unittest.main()
