# SPDX-License-Identifier: GPL-3.0-or-later
"""A small asyncio HTTP/1.1 client for load and fault tests: one keep-alive connection per object,
strict framing (Content-Length, chunked, or until the close) and just enough parsing to compare
answers. Cheap enough to hold a thousand connections in one process. Not thread-safe: use each
connection from one event loop.
"""
import asyncio


class ProtocolError(Exception):
    """The server's answer is not a well-framed HTTP/1.1 response."""


class Response:
    __slots__ = ("status", "headers", "body", "chunked")

    def __init__(self, status, headers, body, chunked):
        self.status = status
        self.headers = headers  # lower-cased name -> value (the last one of a name)
        self.body = body
        self.chunked = chunked

    def header(self, name):
        return self.headers.get(name.lower())


def request_bytes(method, path, headers=(), body=b""):
    """The bytes of one request; Host is always sent, Content-Length when there is a body."""
    lines = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1"]
    lines += ["%s: %s" % item for item in headers]
    if body:
        lines.append("Content-Length: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def _parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit():
        raise ProtocolError("bad status line %r" % lines[0])
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, colon, value = line.partition(":")
        if not colon:
            raise ProtocolError("bad header line %r" % line)
        headers[name.strip().lower()] = value.strip()
    return int(parts[1]), headers


async def _read_chunked(reader):
    pieces = []
    while True:
        line = await reader.readuntil(b"\r\n")
        size_text = line[:-2].split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            raise ProtocolError("bad chunk size %r" % line) from None
        if size == 0:
            break
        data = await reader.readexactly(size + 2)
        if data[-2:] != b"\r\n":
            raise ProtocolError("chunk not followed by CRLF")
        pieces.append(data[:-2])
    while (await reader.readuntil(b"\r\n")) != b"\r\n":  # trailers, if any
        pass
    return b"".join(pieces)


async def read_response(reader, method="GET"):
    """Reads one response; raises ProtocolError, asyncio.IncompleteReadError or OSError."""
    while True:
        status, headers = _parse_head((await reader.readuntil(b"\r\n\r\n"))[:-4])
        if status != 100:
            break
    chunked = "chunked" in headers.get("transfer-encoding", "").lower()
    if method == "HEAD" or status in (204, 304):
        body = b""
    elif chunked:
        body = await _read_chunked(reader)
    elif "content-length" in headers:
        length = headers["content-length"]
        if not length.isdigit():
            raise ProtocolError("bad Content-Length %r" % length)
        body = await reader.readexactly(int(length))
    else:
        body = await reader.read(-1)
    return Response(status, headers, body, chunked)


class Connection:
    """One keep-alive connection to 127.0.0.1:port."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer

    @classmethod
    async def open(cls, port, limit=1 << 20):
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=limit)
        return cls(reader, writer)

    async def request(self, method, path, headers=(), body=b""):
        self.writer.write(request_bytes(method, path, headers, body))
        return await read_response(self.reader, method)

    async def send(self, data):
        self.writer.write(data)
        await self.writer.drain()

    def close(self):
        self.writer.close()
