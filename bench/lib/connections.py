# SPDX-License-Identifier: GPL-3.0-or-later
"""Many open connections to one server: idle keep-alive ones (one request answered on each),
half-sent requests, the server's resident memory while they are open, and the latency of a
request on a fresh connection meanwhile. Loopback addresses only; every socket is closed with a
reset, so no TIME_WAIT state is left to use up the ports. Single-threaded use only.
"""
import resource
import socket
import struct
import time


def raise_descriptor_limit():
    """Soft limit of open files up to the hard one, for this process and its children."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def _close_hard(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def close_all(sockets):
    for sock in sockets:
        _close_hard(sock)
    sockets.clear()


def _connect(port, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(30)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    return sock


def _read_response(sock):
    """Reads one response with a Content-Length; returns its status code."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the response")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside the body")
        body += chunk
    return int(head.split(b" ", 2)[1])


def request_text(path):
    return ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: compare\r\n"
            "Accept: */*\r\n\r\n" % path).encode()


def open_idle(port, path, count, source):
    """count keep-alive connections, each with one request answered and left open."""
    sockets = []
    request = request_text(path)
    for _ in range(count):
        sock = _connect(port, source)
        sockets.append(sock)
        sock.sendall(request)
        status = _read_response(sock)
        if status != 200:
            raise RuntimeError("%s answered %d" % (path, status))
    return sockets


def open_half_sent(port, path, count, source):
    """count connections that have sent the first half of a request and wait."""
    sockets = []
    request = request_text(path)
    half = request[:len(request) // 2]
    for _ in range(count):
        sock = _connect(port, source)
        sockets.append(sock)
        sock.sendall(half)
    return sockets


def fresh_latencies(port, path, count, source):
    """Seconds from connect to the whole answer, each request on a new connection."""
    request = request_text(path)
    times = []
    for _ in range(count):
        started = time.perf_counter()
        sock = _connect(port, source)
        sock.sendall(request)
        status = _read_response(sock)
        times.append(time.perf_counter() - started)
        _close_hard(sock)
        if status != 200:
            raise RuntimeError("%s answered %d" % (path, status))
    return times


def percentile(samples, fraction):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def process_tree(pid):
    """pid and its children (nginx's master and workers)."""
    pids = [pid]
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            pids += [int(child) for child in f.read().split()]
    except OSError:
        pass
    return pids


def rss_kib(pids):
    """The resident memory of the processes together, in KiB."""
    total = 0
    for pid in pids:
        try:
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def settle():
    """Gives the server a moment to take in what was sent."""
    time.sleep(1.0)
