# SPDX-License-Identifier: GPL-3.0-or-later
"""The listing page byte for byte for a small tree, and how listing a path fails."""
import os
import tempfile
import unittest

from harness import Server, header, token

HEAD = (b"<!DOCTYPE html>\n<html>\n\t<head>\n\t\t<title>%s</title>\n\t\t<meta charset=\"UTF-8\">\n"
        b"\t\t<link rel=\"stylesheet\" type=\"text/css\" href=\"/static/app.css\">\n\t</head>\n"
        b"\t<body>\n\t\t<div class=\"item-list\">\n\t")
TAIL = b"\n\t\t</div>\n\t</body>\n</html>\n\t"


def escape(name):
    for raw, escaped in [(b"&", b"&amp;"), (b"<", b"&lt;"), (b">", b"&gt;"), (b'"', b"&#34;"),
                         (b"'", b"&#39;")]:
        name = name.replace(raw, escaped)
    return name


def up(target):
    return (b'<a class="item" href="/path/%s"><div class="thumb folder"></div>'
            b'<span class="caption">[UP]</span></a>' % token(target).encode())


def tile(kind, relative, name):
    """The tile of an entry; relative is the entry's clean relative path."""
    classes = b"thumb hidden" if name.startswith(b".") else b"thumb"
    if kind == "folder":
        return (b'<a class="item" href="/path/%s" title="%s"><div class="%s folder"></div>'
                b'<span class="caption">%s</span></a>'
                % (token(relative).encode(), escape(name), classes, escape(name)))
    if kind == "thumb":
        return (b'<a class="item" href="/get/%s" title="%s"><div class="%s" '
                b'style="background:url(\'/thumb/%s\');"></div><span class="caption">%s</span></a>'
                % (token(relative).encode(), escape(name), classes, token(relative).encode(),
                   escape(name)))
    return (b'<a class="item" href="/get/%s" title="%s"><div class="%s file"></div>'
            b'<span class="caption">%s</span></a>'
            % (token(relative).encode(), escape(name), classes, escape(name)))


# The entries of the base directory that get a tile, in byte order, with their kinds.
BASE_TILES = [
    (b".git", "folder"),
    (b".profile", "file"),
    (b"B.txt", "file"),
    (b"README", "file"),
    (b"Z", "file"),
    (b"a", "folder"),
    (b"a&<>\"'.txt", "file"),
    (b"album.jpg", "folder"),
    (b"archive.tar.gz", "file"),
    (b"dangling", "file"),
    (b"empty", "folder"),
    (b"linkdir", "file"),
    (b"noread", "folder"),
    (b"photo.JPG", "thumb"),
    (b"x.png", "thumb"),
    (b"\xc3\x89T\xc3\x89.PnG", "thumb"),
    (b"\xffbad", "file"),
]


class ListingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.base = os.path.realpath(cls.tmp.name).encode()
        b = lambda *parts: os.path.join(cls.base, *parts)
        for d in [b".git", b"a/b/c", b"album.jpg", b"empty", b"noread", b"thumbs.db/inner"]:
            os.makedirs(b(d))
        for f in [b".profile", b"B.txt", b"README", b"Z", b"a&<>\"'.txt", b"archive.tar.gz",
                  b"photo.JPG", b"\xc3\x89T\xc3\x89.PnG", b"\xffbad", b"Thumbs.db",
                  b"THUMBS.DB", b"Desktop.ini", b"thumbs.db/secret.jpg", b"a/b/file.gif"]:
            with open(b(f), "wb") as out:
                out.write(b"x")
        os.symlink(b"a", b(b"linkdir"))
        os.symlink(b"README", b(b"x.png"))
        os.symlink(b"nowhere", b(b"dangling"))
        os.chmod(b(b"noread"), 0)
        cls.server = Server(cls.base.decode())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        os.chmod(os.path.join(cls.base, b"noread"), 0o755)
        cls.tmp.cleanup()

    def page(self, relative):
        status, headers, body = self.server.request("/path/" + token(relative))
        self.assertEqual(status, 200, relative)
        self.assertEqual(header(headers, "Content-Type"), "text/html")
        return body

    def log_after(self, action):
        before = len(self.server.log_lines_without_time())
        result = action()
        return result, self.server.log_lines_without_time()[before:]

    def test_base_directory_page(self):
        want = HEAD % b"" + b"".join(tile(kind, name, name) for name, kind in BASE_TILES) + TAIL
        self.assertEqual(self.page(b""), want)

    def test_names_of_the_base_reached_another_way_have_no_up_tile(self):
        for relative in [b".", b"a/..", b"./", b"a/b/../.."]:
            want = (HEAD % escape(relative)
                    + b"".join(tile(kind, name, name) for name, kind in BASE_TILES) + TAIL)
            self.assertEqual(self.page(relative), want, relative)

    def test_excluded_entries_leave_no_trace(self):
        body = self.page(b"")
        for hidden in [b"Thumbs.db", b"THUMBS.DB", b"Desktop.ini", b"thumbs.db", b"secret",
                       b"inner", token(b"thumbs.db").encode()]:
            self.assertNotIn(hidden, body)

    def test_up_targets_and_entry_tokens_below_the_base(self):
        c = tile("folder", b"a/b/c", b"c")
        f = tile("thumb", b"a/b/file.gif", b"file.gif")
        for relative, target, tiles in [
                (b"a", b"", tile("folder", b"a/b", b"b")),
                (b"a/", b"", tile("folder", b"a/b", b"b")),
                (b"a/b", b"a/", c + f),
                (b"a/b/", b"", c + f),
                (b"a/b/c", b"a/b/", b""),
                (b"a//b", b"a//", c + f),
                (b"/a", b"/", tile("folder", b"/a/b", b"b")),
                (b"a/./b", b"a/./", c + f),
                (b"empty", b"", b""),
                (b"a&<>\"'/..//a", b"a&<>\"'/..//", tile("folder", b"a/b", b"b"))]:
            want = HEAD % escape(relative) + up(target) + tiles + TAIL
            self.assertEqual(self.page(relative), want, relative)

    def test_listed_link_to_a_directory_has_no_entry_tiles(self):
        self.assertEqual(self.page(b"linkdir"), HEAD % b"linkdir" + up(b"") + TAIL)

    def test_directory_without_read_permission_has_no_entry_tiles(self):
        server = self.server
        if os.geteuid() == 0:
            # Root reads anyway; a server running as nobody meets the permission.
            os.chmod(self.base, 0o755)
            server = Server(self.base.decode(), user=65534)
            self.addCleanup(server.stop)
        elif os.access(os.path.join(self.base, b"noread"), os.R_OK):
            self.skipTest("permissions do not bind this user")
        status, _, body = server.request("/path/" + token(b"noread"))
        self.assertEqual((status, body), (200, HEAD % b"noread" + up(b"") + TAIL))
        self.assertEqual(server.request("/path/")[2], self.page(b""))

    def test_directory_without_search_permission_has_no_entry_tiles(self):
        # Its names can be read, but none of its entries can be examined.
        with tempfile.TemporaryDirectory() as tmp:
            base = os.path.realpath(tmp).encode()
            os.chmod(base, 0o755)
            nosearch = os.path.join(base, b"nosearch")
            os.makedirs(os.path.join(nosearch, b"sub"))
            with open(os.path.join(nosearch, b"a.jpg"), "wb") as out:
                out.write(b"x")
            os.chmod(nosearch, 0o444)
            try:
                if os.geteuid() == 0:
                    server = Server(base.decode(), user=65534)
                elif os.access(nosearch, os.X_OK):
                    self.skipTest("permissions do not bind this user")
                else:
                    server = Server(base.decode())
                try:
                    status, _, body = server.request("/path/" + token(b"nosearch"))
                    self.assertEqual((status, body), (200, HEAD % b"nosearch" + up(b"") + TAIL))
                    status, _, body = server.request("/path/")
                    self.assertEqual(
                        (status, body),
                        (200, HEAD % b"" + tile("folder", b"nosearch", b"nosearch") + TAIL))
                finally:
                    server.stop()
            finally:
                os.chmod(nosearch, 0o755)

    def test_paths_that_cannot_be_listed(self):
        base = self.base.decode("utf-8")
        for relative, status, body, log in [
                (b"README", 400, b"400 INVALID REQUEST",
                 ["400 Not a directory for '%s/README'" % base, ""]),
                (b"x.png", 400, b"400 INVALID REQUEST",
                 ["400 Not a directory for '%s/x.png'" % base, ""]),
                (b"missing", 404, b"404 NOT FOUND",
                 ["404 stat %s/missing: no such file or directory" % base]),
                (b"dangling", 404, b"404 NOT FOUND",
                 ["404 stat %s/dangling: no such file or directory" % base]),
                (b"README/x", 404, b"404 NOT FOUND",
                 ["404 stat %s/README/x: not a directory" % base]),
                (b"../x", 400, b"400 INVALID REQUEST",
                 ["400 Out of base read for '%s/x'" % os.path.dirname(base), ""])]:
            (got_status, headers, got_body), lines = self.log_after(
                lambda: self.server.request("/path/" + token(relative)))
            self.assertEqual((got_status, got_body), (status, body), relative)
            self.assertNotEqual(header(headers, "Content-Type"), "text/html", relative)
            self.assertEqual(lines, log, relative)


if __name__ == "__main__":
    unittest.main()
