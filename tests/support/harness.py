# SPDX-License-Identifier: GPL-3.0-or-later
"""Starts the real programs for integration tests and talks HTTP to the server.

OSTREL and PELLIK in the environment name the built programs (ctest sets them).
"""
import base64
import http.client
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

OSTREL = os.environ.get("OSTREL", "build/ostrel")
PELLIK = os.environ.get("PELLIK", "build/pellik")


def token(relative):
    """The path token of a relative path (str or bytes): its standard base64, as text."""
    if isinstance(relative, str):
        relative = relative.encode()
    return base64.b64encode(relative).decode()


def png_size(data):
    """(width, height) from the IHDR chunk a PNG starts with, or None when data is no PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """An ostrel process on a free loopback port; use as a context manager."""

    def __init__(self, basedir, *extra_args, cache_size=None, raw_args=None, port=None, cwd=None,
                 user=None, env=None):
        """raw_args replaces the whole command line after the program name; the server is then
        expected on port (on 127.0.0.1), which the caller chooses. cwd is the server's working
        directory; user (a name or uid) runs it as another user, which needs root. env replaces
        the server's environment (for example a PATH with a fake ffmpeg)."""
        self.port = port if port is not None else free_port()
        self.basedir = basedir
        if raw_args is not None:
            args = [OSTREL] + list(raw_args)
        else:
            args = [OSTREL, "-Basedir", basedir, "-Listen", "127.0.0.1:%d" % self.port]
            if cache_size is not None:
                args += ["-CacheSize", str(cache_size)]
            args += list(extra_args)
        self.program_copy = None
        if user is not None:
            args[0] = self._copy_for_other_user(args[0])
        self.log_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=self.log_file,
                                     cwd=cwd, user=user, env=env)
        deadline = time.time() + 20
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("ostrel exited early: " + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.02)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.program_copy is not None:
            shutil.rmtree(self.program_copy, ignore_errors=True)
            self.program_copy = None

    def _copy_for_other_user(self, program):
        """The checkout may sit where another user cannot reach it (a clone under /root), so a
        server started as that user runs a copy in a directory that everyone can enter."""
        self.program_copy = tempfile.mkdtemp(prefix="ostrel-program-")
        os.chmod(self.program_copy, 0o755)
        copy = os.path.join(self.program_copy, os.path.basename(program))
        shutil.copy(program, copy)
        os.chmod(copy, 0o755)
        return copy

    def log(self):
        """Everything the server has written to standard error so far."""
        self.log_file.flush()
        self.log_file.seek(0)
        return self.log_file.read().decode("utf-8", "replace")

    def status_field(self, name):
        """A number from /proc/<pid>/status, such as "VmRSS" or "VmHWM" (kB) or "Threads"."""
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        raise KeyError(name)

    def open_fds(self):
        """The number of descriptors the server holds open."""
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def wait_idle(self, seconds=30):
        """Waits until no connection thread is left (the server idles on one thread) and the
        descriptor count holds still; returns the descriptors then open."""
        deadline = time.time() + seconds
        while self.status_field("Threads") > 1 and time.time() < deadline:
            time.sleep(0.05)
        fds = self.open_fds()
        while time.time() < deadline:
            time.sleep(0.2)
            now = self.open_fds()
            if now == fds:
                break
            fds = now
        return fds

    def _child_processes(self):
        """(pid, command name, state) of every process whose parent is the server."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            # The command name in parentheses may hold spaces; the fields after it do not.
            fields = stat[stat.rfind(")") + 2:].split()
            if int(fields[1]) == self.proc.pid:
                found.append((int(entry), stat[stat.find("(") + 1:stat.rfind(")")], fields[0]))
        return found

    def children(self):
        """(pid, command name) of the server's living children."""
        return [(pid, name) for pid, name, state in self._child_processes() if state != "Z"]

    def kill_children(self):
        """Kills what the server started and left running, so that no helper outlives a test."""
        if self.proc.poll() is not None:
            return
        for pid, _ in self.children():
            try:
                os.kill(pid, 9)
            except OSError:
                pass

    def zombie_children(self):
        """Pids of the server's children that ended and were never waited for."""
        return [pid for pid, _, state in self._child_processes() if state == "Z"]

    def log_lines_without_time(self):
        """Log lines with the "YYYY/MM/DD HH:MM:SS " prefix cut off (empty lines kept)."""
        out = []
        for line in self.log().split("\n")[:-1]:
            out.append(line[20:] if len(line) >= 20 and line[4] == "/" else line)
        return out

    def request(self, path, method="GET", headers=None, body=None, timeout=30):
        """Returns (status, headers as a list of (name, value), body bytes), on a connection of
        its own."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, resp.getheaders(), data
        finally:
            conn.close()


def run_to_exit(args, cwd=None, timeout=20):
    """Runs ostrel with args until it exits; returns (exit status, standard error as bytes)."""
    done = subprocess.run([OSTREL] + list(args), cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
    return done.returncode, done.stderr


def header(headers, name):
    """The value of the named header, or None."""
    for k, v in headers:
        if k.lower() == name.lower():
            return v
    return None
