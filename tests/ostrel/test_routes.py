# SPDX-License-Identifier: GPL-3.0-or-later
"""Routing by URL prefix, the path token and confinement, seen from a client and in the log."""
import os
import tempfile
import unittest

from harness import Server, header, token


class RoutesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        top = os.path.realpath(cls.tmp.name)
        cls.base = os.path.join(top, "files")
        os.makedirs(os.path.join(cls.base, "a", "b"))
        os.makedirs(os.path.join(top, "files2", "a"))
        with open(os.path.join(cls.base, "b"), "w") as f:
            f.write("b")
        cls.server = Server(cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def new_log_lines(self, action):
        """Runs action and returns the log lines (time cut off) it added."""
        before = len(self.server.log_lines_without_time())
        result = action()
        return result, self.server.log_lines_without_time()[before:]

    def assert_error(self, path, status, body, log, method="GET"):
        (got_status, _, got_body), lines = self.new_log_lines(
            lambda: self.server.request(path, method=method))
        self.assertEqual((got_status, got_body), (status, body), path)
        self.assertEqual(lines, log, path)

    def test_root_redirects_to_listing_without_body_or_log(self):
        for path in ["/", "/?x=1", "/?path=/etc"]:
            (status, headers, body), lines = self.new_log_lines(lambda: self.server.request(path))
            self.assertEqual(status, 301, path)
            self.assertEqual(header(headers, "Location"), "/path/", path)
            self.assertEqual(body, b"", path)
            self.assertEqual(lines, [], path)

    def test_router_cleans_before_the_handler(self):
        for path, location in [("//path/", "/path/"), ("/path/./", "/path/"),
                               ("/x/../path/", "/path/")]:
            status, headers, _ = self.server.request(path)
            self.assertEqual((status, header(headers, "Location")), (301, location), path)

    def test_listing_routes(self):
        status, headers, body = self.server.request("/path/")
        self.assertEqual(status, 200)
        self.assertIn(b'href="/path/%s"' % token("a").encode(), body)
        # The "=" of a token may arrive percent-escaped.
        for path in ["/path/" + token("a"), "/path/" + token("a").replace("=", "%3D")]:
            status, _, body = self.server.request(path)
            self.assertEqual(status, 200, path)
            self.assertIn(b'href="/path/%s"' % token("a/b").encode(), body, path)

    def test_unknown_routes_are_404_without_log(self):
        for path in ["/path", "/PATH/", "/PATH/" + token("a"), "/Get/" + token("b"),
                     "/static/", "/static", "/thumb", "/get", "/favicon.ico", "/pathx/"]:
            self.assert_error(path, 404, b"404 NOT FOUND", [])

    def test_undecodable_token_is_400_with_decoder_error(self):
        self.assertEqual(token("ab"), "YWI=")
        self.assert_error("/path/YWI", 400, b"400 INVALID REQUEST",
                          ["400 illegal base64 data at input byte 0"])
        self.assert_error("/path/YWI=YWI=", 400, b"400 INVALID REQUEST",
                          ["400 illegal base64 data at input byte 4"])

    def test_paths_outside_the_base_are_400_and_logged_resolved(self):
        top = os.path.dirname(self.base)
        for relative, resolved in [("../x", top + "/x"), ("a/../../x", top + "/x"),
                                   ("../files2/a", top + "/files2/a"), ("..", top)]:
            self.assert_error("/path/" + token(relative), 400, b"400 INVALID REQUEST",
                              ["400 Out of base read for '%s'" % resolved, ""])

    def test_leading_slash_and_dot_dot_stay_below_the_base(self):
        self.assert_error("/path/" + token("/etc"), 404, b"404 NOT FOUND",
                          ["404 stat %s/etc: no such file or directory" % self.base])
        status, _, body = self.server.request("/path/" + token("a/../a/b/.."))
        self.assertEqual(status, 200)
        self.assertIn(b'href="/path/%s"' % token("a/b").encode(), body)

    def test_nul_byte_is_refused(self):
        self.assert_error("/path/" + token(b"a\0/b"), 400, b"400 INVALID REQUEST",
                          ["400 Invalid path for '%s/a\\x00/b'" % self.base, ""])

    def test_every_method_is_answered_like_get(self):
        paths = ["/", "/path/", "/path/" + token("a"), "/nowhere", "/path/YWI",
                 "/path/" + token("../x")]
        for path in paths:
            want_status, want_headers, want_body = self.server.request(path)
            for method in ["POST", "PUT", "DELETE"]:
                status, headers, body = self.server.request(path, method=method, body=b"data")
                self.assertEqual((status, body), (want_status, want_body), (method, path))
                self.assertEqual(header(headers, "Location"), header(want_headers, "Location"))
                self.assertEqual(header(headers, "Content-Type"),
                                 header(want_headers, "Content-Type"))

    def test_error_bodies_are_labelled_plain_text(self):
        status, headers, _ = self.server.request("/nowhere")
        self.assertEqual(status, 404)
        self.assertEqual(header(headers, "Content-Type"), "text/plain; charset=utf-8")


if __name__ == "__main__":
    unittest.main()
