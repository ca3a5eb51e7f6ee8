# SPDX-License-Identifier: GPL-3.0-or-later
"""Child processes for the comparison: bounded runs, servers on loopback ports, and cleanup.

Every process is started in a process group of its own and recorded until it ends, so that an
interrupted run (Ctrl-C, SIGTERM, an error) stops exactly the processes it started, by their ids.
Single-threaded: the comparison runs one step at a time.
"""
import atexit
import os
import signal
import socket
import subprocess
import sys
import time

# Process groups still running, by the leader's pid.
_live = {}


def _stop_group(proc, grace=5.0):
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            pass
    # Whatever the leader left behind in its group (nginx workers, curl under xargs) goes too.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        pass
    _live.pop(proc.pid, None)


def stop_all():
    for proc in list(_live.values()):
        _stop_group(proc)


def _on_signal(signum, _frame):
    print("\ncompare: stopped by signal %d, cleaning up" % signum, file=sys.stderr)
    stop_all()
    sys.exit(128 + signum)


def install_cleanup():
    atexit.register(stop_all)
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _on_signal)


def spawn(args, **kwargs):
    """Starts args in a new process group and records it for cleanup."""
    proc = subprocess.Popen(args, start_new_session=True, **kwargs)
    _live[proc.pid] = proc
    return proc


def run(args, timeout, stdin=None, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=None,
        cwd=None):
    """Runs args to its end, at most timeout seconds (then its whole group is killed).

    Returns (exit status, stdout bytes or None, stderr bytes or None, seconds of wall time);
    the exit status is None after a time-out.
    """
    start = time.monotonic()
    proc = spawn(args, stdin=stdin, stdout=stdout, stderr=stderr, env=env, cwd=cwd)
    try:
        out, err = proc.communicate(timeout=timeout)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        _stop_group(proc, grace=1.0)
        out, err, status = None, b"timed out after %ds" % timeout, None
    elapsed = time.monotonic() - start
    _live.pop(proc.pid, None)
    return status, out, err, elapsed


def stop(proc):
    _stop_group(proc)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, timeout=15.0):
    """Waits until something accepts on 127.0.0.1:port; False if proc ends or time runs out."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


def loopback_only_environment():
    """Drops proxy settings, so that curl and friends talk straight to 127.0.0.1."""
    for name in list(os.environ):
        if name.lower() in ("http_proxy", "https_proxy", "all_proxy", "ftp_proxy"):
            del os.environ[name]
    os.environ["NO_PROXY"] = "*"
    os.environ["no_proxy"] = "*"


# ---- what /proc tells of processes and of the machine ----

def status_kib(pid, field):
    """A kB field of /proc/PID/status (VmRSS, VmHWM, ...); 0 once the process is gone."""
    try:
        with open("/proc/%d/status" % pid) as fh:
            for line in fh:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children_of(pid):
    """The children of every thread of pid."""
    kids = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return kids
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as fh:
                kids += [int(c) for c in fh.read().split()]
        except OSError:
            pass
    return kids


def meminfo_bytes(field):
    """A field of /proc/meminfo (MemTotal, MemAvailable, ...) in bytes; 0 when it lacks one."""
    with open("/proc/meminfo") as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0
