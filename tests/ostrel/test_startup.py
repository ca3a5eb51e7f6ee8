# SPDX-License-Identifier: GPL-3.0-or-later
"""Start-up: options, the settled base directory, the start line and the ways start-up fails."""
import base64
import os
import re
import resource
import socket
import stat
import subprocess
import tempfile
import unittest

from harness import OSTREL, Server, free_port, run_to_exit

USAGE = ("Usage of %s:\n"
         "  -Basedir string\n"
         "    \tDirectory to serve\n"
         "  -CacheSize int\n"
         "    \tNumber of thumbnails to cache in memory (default 100)\n"
         "  -Listen string\n"
         "    \tAddress:port (default \"127.0.0.1:8090\")\n") % OSTREL


class StartupTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.top = os.path.realpath(tmp.name)
        os.mkdir(os.path.join(self.top, "photos"))
        with open(os.path.join(self.top, "photos", "p.txt"), "w") as f:
            f.write("p")

    def start(self, *args, cwd=None):
        port = free_port()
        server = Server(None, raw_args=["-Listen", "127.0.0.1:%d" % port] + list(args),
                        port=port, cwd=cwd or self.top)
        self.addCleanup(server.stop)
        return server

    def assert_serves(self, server, basedir, listen=None):
        listen = listen or "127.0.0.1:%d" % server.port
        self.assertEqual(server.log_lines_without_time(),
                         ["Serving '%s' on '%s'..." % (basedir, listen)])

    def test_descriptor_limit_raised_and_ffmpeg_given_the_soft_one_back(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard <= 64:
            self.skipTest("hard descriptor limit %d" % hard)
        # A soft limit below the hard one, as a service manager leaves it (1024 under systemd).
        lowered = min(1024, hard // 2)
        resource.setrlimit(resource.RLIMIT_NOFILE, (lowered, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        tools = os.path.join(self.top, "tools")
        os.mkdir(tools)
        with open(os.path.join(tools, "ffmpeg"), "w") as f:
            f.write("#!/bin/sh\nulimit -Sn\n")
        os.chmod(os.path.join(tools, "ffmpeg"), stat.S_IRWXU)
        with open(os.path.join(self.top, "clip.mp4"), "w") as f:
            f.write("c")
        server = Server(self.top, env=dict(os.environ, PATH=tools + ":/usr/bin:/bin"))
        self.addCleanup(server.stop)
        with open("/proc/%d/limits" % server.proc.pid) as f:
            limits = [line.split()[3:5] for line in f if line.startswith("Max open files")]
        self.assertEqual(limits, [[str(hard), str(hard)]])
        status, _, body = server.request("/thumb/" + base64.b64encode(b"clip.mp4").decode())
        self.assertEqual((status, body), (200, b"%d\n" % lowered))
        # Nothing more is logged where ffmpeg can be confined.
        self.assertEqual(len(server.log_lines_without_time()), 1, server.log())

    def test_one_line_says_why_video_thumbnails_will_fail(self):
        tools = os.path.join(self.top, "tools")
        os.mkdir(tools)
        private = os.path.join(self.top, "private")
        with open(private, "w") as f:
            f.write("p")
        # A vendor-like build whose library lies where only the loader's $PLATFORM finds it.
        vendor = os.path.join(self.top, "vendor")
        os.makedirs(os.path.join(vendor, os.uname().machine))
        with open(os.path.join(self.top, "lib.c"), "w") as f:
            f.write("int standin(void) { return 0; }\n")
        with open(os.path.join(self.top, "main.c"), "w") as f:
            f.write("int standin(void);\nint main(void) { return standin(); }\n")
        lib_dir = os.path.join(vendor, os.uname().machine)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", os.path.join(lib_dir, "libstandin.so"),
                        os.path.join(self.top, "lib.c")], check=True)
        subprocess.run(["cc", "-o", os.path.join(vendor, "ffmpeg"), os.path.join(self.top, "main.c"),
                        "-L" + lib_dir, "-lstandin",
                        "-Wl,--enable-new-dtags,-rpath,$ORIGIN/$PLATFORM"], check=True)
        scripts = {
            "reads": "#!/bin/sh\ncat %s >/dev/null || exit 1\n" % private,
            "fails": "#!/bin/sh\nexit 3\n",
        }
        for name, text in scripts.items():
            os.mkdir(os.path.join(tools, name))
            with open(os.path.join(tools, name, "ffmpeg"), "w") as f:
                f.write(text)
            os.chmod(os.path.join(tools, name, "ffmpeg"), stat.S_IRWXU)
        os.mkdir(os.path.join(tools, "none"))
        consequence = ": video thumbnails will fail"
        cases = [
            ("none", False, re.escape("ffmpeg missing (exec: \"ffmpeg\": executable file not "
                                      "found in $PATH)" + consequence)),
            ("fails", False, re.escape("ffmpeg -version fails (exit status 3)" + consequence)),
            ("reads", True, re.escape("ffmpeg fails confined (exit status 1) though it runs "
                                      "unconfined; it lacks a path beyond ") + ".*" +
             re.escape(consequence)),
            (vendor, True, re.escape("ffmpeg fails confined (exit status 127) though it runs "
                                     "unconfined; it lacks the library libstandin.so, ") + ".*" +
             re.escape(consequence)),
        ]
        for folder, confined_only, line in cases:
            with self.subTest(folder=folder):
                path = os.path.join(tools, folder)
                if folder != "none":
                    path += ":/usr/bin:/bin"
                server = Server(self.top, env=dict(os.environ, PATH=path))
                lines = server.log_lines_without_time()
                server.stop()
                if confined_only and lines[0].startswith("ffmpeg runs unconfined"):
                    continue
                self.assertEqual(len(lines), 2, lines)
                self.assertRegex(lines[0], "^" + line + "$")
                self.assertTrue(lines[1].startswith("Serving"), lines)

    def test_start_line_has_the_time_prefix(self):
        server = self.start("-Basedir", self.top)
        self.assertRegex(server.log(), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Serving '")
        self.assertTrue(server.log().endswith("...\n"))

    def test_no_options_serve_the_working_directory_on_port_8090(self):
        try:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 8090))
        except OSError:
            self.skipTest("port 8090 is in use")
        server = Server(None, raw_args=[], port=8090, cwd=os.path.join(self.top, "photos"))
        self.addCleanup(server.stop)
        self.assert_serves(server, self.top + "/photos", "127.0.0.1:8090")
        status, _, body = server.request("/path/")
        self.assertEqual(status, 200)
        self.assertIn(b">p.txt<", body)

    def test_basedir_is_settled_absolute_and_clean(self):
        for args, basedir in [([], self.top),
                              (["-Basedir", ""], self.top),
                              (["-Basedir="], self.top),
                              (["-Basedir", "."], self.top),
                              (["--Basedir=./photos/"], self.top + "/photos"),
                              (["-Basedir", "photos\\\\"], self.top + "/photos"),
                              (["-Basedir", self.top + "/photos\\"], self.top + "/photos"),
                              (["-Basedir", self.top + "/missing\\\\"], self.top + "/missing"),
                              (["-Basedir", "/"], "/"),
                              (["-Basedir", "/\\"], "/")]:
            server = self.start(*args)
            self.assert_serves(server, basedir)
            server.stop()

    def test_backslashes_removed_before_serving(self):
        server = self.start("-Basedir", "photos\\\\")
        status, _, body = server.request("/path/")
        self.assertEqual(status, 200)
        self.assertIn(b">p.txt<", body)

    def test_cache_size_below_one_refuses_to_start(self):
        for value in ["0", "-5", "-0x1"]:
            status, err = run_to_exit(["-CacheSize", value, "-Listen", "127.0.0.1:1"],
                                      cwd=self.top)
            self.assertEqual(status, 2, value)
            self.assertEqual(err.decode().rstrip("\n"), "Must provide a positive size", value)

    def test_cache_size_with_base_prefix_is_accepted(self):
        for value in ["0x20", "010", "1"]:
            server = self.start("-CacheSize", value, "-Basedir", self.top)
            self.assert_serves(server, self.top)
            server.stop()

    def test_listen_in_use_logs_start_then_error_and_exits_1(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            listen = "127.0.0.1:%d" % taken.getsockname()[1]
            status, err = run_to_exit(["-Basedir", self.top, "-Listen", listen])
        self.assertEqual(status, 1)
        first, _, rest = err.decode().partition("\n")
        self.assertRegex(first, r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Serving '%s' on '%s'\.\.\.$"
                         % (re.escape(self.top), re.escape(listen)))
        # The error text follows as it is, without a line feed of its own.
        self.assertNotEqual(rest, "")
        self.assertNotIn("\n", rest)

    def test_unparsable_listen_address_exits_1(self):
        status, err = run_to_exit(["-Basedir", self.top, "-Listen", "no-port-here"])
        self.assertEqual(status, 1)
        lines = err.decode().split("\n", 1)
        self.assertIn("Serving '%s' on 'no-port-here'..." % self.top, lines[0])
        self.assertNotEqual(lines[1].strip(), "")

    def test_help_and_option_errors_print_the_listing_and_exit_2(self):
        for args, message in [(["-h"], ""), (["-help"], ""), (["--h"], ""),
                              (["-Nope"], "flag provided but not defined: -Nope\n"),
                              (["-basedir", "x"], "flag provided but not defined: -basedir\n"),
                              (["-CacheSize", "ten"],
                               "invalid value \"ten\" for flag -CacheSize: parse error\n"),
                              (["-Listen"], "flag needs an argument: -Listen\n"),
                              (["---Basedir", "x"], "bad flag syntax: ---Basedir\n")]:
            status, err = run_to_exit(args, cwd=self.top)
            self.assertEqual(status, 2, args)
            self.assertEqual(err.decode(), message + USAGE, args)

    def test_arguments_after_the_options_are_ignored(self):
        server = self.start("-Basedir", self.top, "extra", "-Nope")
        self.assert_serves(server, self.top)


if __name__ == "__main__":
    unittest.main()
