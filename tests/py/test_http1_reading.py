"""How the HTTP/1.1 listener reads what clients send: every honest head is
answered as it is when sent whole, whatever its length and however its bytes
arrive, as a connection's first request or a later one; framing bytes that
never end (a chunk line, a chunk size of leading zeros, a trailer section)
are refused once past their bounds, and hold no more memory than that."""

from __future__ import annotations

import contextlib
import json
import os
import re
import socket
import time

import pytest

from gateway_harness import FakeControlPlane, running_gateway


@pytest.fixture(scope="module")
def gateway():
    plane = FakeControlPlane({
        "readiness": "true",
        "metrics_text": json.dumps({"text": "requests_total 1\n"}),
        "authenticate": "{}",
    })
    with running_gateway(plane, request_timeout_seconds=5) as gw:
        gw.plane = plane
        yield gw


def connect(port: int) -> socket.socket:
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    # Each write its own segment, so that the server's reads split as the
    # writes do.
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_answer(sock: socket.socket, pending: bytearray) -> tuple[int, bytes]:
    """One answer's status and body (framed by its Content-Length), taking
    its bytes from `pending` and the socket."""
    while b"\r\n\r\n" not in pending:
        chunk = sock.recv(65536)
        assert chunk, f"closed before an answer: {bytes(pending)!r}"
        pending += chunk
    head, _, _ = bytes(pending).partition(b"\r\n\r\n")
    del pending[:len(head) + 4]
    length = int(m.group(1)) if (m := re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)) else 0
    while len(pending) < length:
        chunk = sock.recv(65536)
        assert chunk, "closed inside an answer"
        pending += chunk
    body = bytes(pending[:length])
    del pending[:length]
    return int(head.split(b" ", 2)[1]), body


def send_in_pieces(sock: socket.socket, data: bytes, cuts: list[int]) -> None:
    """Sends `data` cut at each offset of `cuts`, pausing between pieces so
    that the server reads each before the next arrives."""
    at = 0
    for cut in [*cuts, len(data)]:
        if cut > at:
            sock.sendall(data[at:cut])
            time.sleep(0.001)
            at = cut


FIRST = b"GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n"


def answer(port: int, head: bytes, cuts: list[int], later: bool) -> tuple[int, bytes]:
    """The answer to `head` sent in pieces, on a new connection or after a
    first request answered on it."""
    with connect(port) as s:
        pending = bytearray()
        if later:
            s.sendall(FIRST)
            assert read_answer(s, pending)[0] == 200
        send_in_pieces(s, head, cuts)
        return read_answer(s, pending)


# Start lines shorter and longer than the 24 bytes a new connection's first
# read holds (to tell HTTP/2's preface apart), each with hosts of many
# lengths, so that the head's line ends fall on each side of every boundary;
# and an empty line before the request line, which is ignored.
HEADS = [
    (before + f"GET {path} HTTP/1.1\r\nHost: {'h' * host}\r\n{extra}\r\n").encode()
    for path in ("/x", "/health/live")
    for host in range(0, 28, 3)
    for before, extra in (("", ""), ("\r\n", "X-Pad: " + "p" * 40 + "\r\n"))
]


@pytest.mark.parametrize("later", [False, True], ids=["first", "keep-alive"])
def test_every_head_is_answered_however_its_bytes_arrive(gateway, later):
    for head in HEADS:
        whole = answer(gateway.port, head, [], later)
        assert whole[0] in (200, 404), head
        for cut in range(1, len(head)):
            assert answer(gateway.port, head, [cut], later) == whole, (head, cut)
        assert answer(gateway.port, head, list(range(1, len(head))), later) == whole, head


def test_long_heads_split_anywhere(gateway):
    # Heads past one read of the server's, cut at many places.
    for size in (3_000, 70_000 // 2, 64 * 1024 - 200):
        head = b"GET /health/live HTTP/1.1\r\nHost: t\r\nX-Pad: " + b"p" * size + b"\r\n\r\n"
        whole = answer(gateway.port, head, [], later=False)
        assert whole[0] == 200
        for cut in range(1, len(head), max(1, len(head) // 97)):
            assert answer(gateway.port, head, [cut, cut + 7, cut + 24], later=True) == whole, cut


def test_the_metrics_head_of_the_standard_library_client(gateway):
    # Python's client sends exactly this head (with `skip_accept_encoding`);
    # its host and port make a head whose line ends fell where a scan that
    # lost its place after the start line refused it.
    for port in ("38471", str(gateway.port)):
        head = f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
        assert answer(gateway.port, head, [], later=False)[0] == 200
        assert answer(gateway.port, head, [len(b"GET /metrics HTTP/1.1\r\n")], later=True)[0] == 200


def test_empty_lines_between_requests_are_ignored(gateway):
    # Some clients end a request with a CRLF more than it needs.
    with connect(gateway.port) as s:
        pending = bytearray()
        s.sendall(FIRST + b"\r\n" + FIRST + b"\r\n\r\n" + FIRST)
        assert [read_answer(s, pending)[0] for _ in range(3)] == [200, 200, 200]


CHUNKED = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\n"
           b"Transfer-Encoding: chunked\r\n\r\n")


def resident_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def send_until_refused(port: int, start: bytes, fill: bytes, total: int) -> tuple[bytes, bool]:
    """Sends `start`, then `fill` repeated up to `total` bytes or until the
    server stops reading; what it answered and whether it closed."""
    with connect(port) as s:
        s.settimeout(10)
        sent = 0
        with contextlib.suppress(ConnectionResetError, BrokenPipeError, socket.timeout):
            s.sendall(start)
            piece = fill * (65536 // len(fill))
            while sent < total:
                s.sendall(piece)
                sent += len(piece)
        data = b""
        closed = False
        with contextlib.suppress(ConnectionResetError, socket.timeout):
            while chunk := s.recv(65536):
                data += chunk
            closed = True
        return data, closed


# Framing that never ends, sent until 48 MiB have gone: refused once past its
# bound (a chunk line of 4 KiB, a trailer section of 32 KiB), the connection
# closed after the answer, and the process's memory not grown by what was
# sent. No key is needed: the body is read before the request is
# authenticated.
@pytest.mark.parametrize("start, fill, status", [
    (CHUNKED + b"1;e=", b"a", 400),
    (CHUNKED, b"0", 400),
    (CHUNKED + b"1\r\n{\r\n0\r\nx-t: ", b"a", 431),
], ids=["chunk-extension", "leading-zeros", "trailers"])
def test_framing_that_never_ends_is_refused_within_its_bound(start, fill, status):
    plane = FakeControlPlane({"authenticate": "{}"})
    with running_gateway(plane, request_timeout_seconds=30) as gw:
        # Warm up the paths used, so that their first allocations are not counted.
        send_until_refused(gw.port, start, fill, 1 << 20)
        before = resident_kib()
        answered, closed = send_until_refused(gw.port, start, fill, 48 << 20)
        rise = resident_kib() - before
    assert answered.startswith(f"HTTP/1.1 {status} ".encode()), answered[:80]
    assert closed
    assert not plane.calls_to("authenticate")
    assert rise < 8 * 1024, f"resident memory rose {rise} KiB"


FOLDED = b"GET /health/live HTTP/1.1\r\nHost: t\r\nX-Folded: a\r\n "


# Framing at fault within a whole line is refused once the line is whole,
# never waited on to the deadline, however the bytes are cut and on a first
# or a later request: a chunk extension's quote left open at its line's end
# (bytes past the line never close it), and a folded field value, short or
# past the parser's own 4 KiB for one. A chunk past the route's body limit
# is answered at its size line as a declared length of that size is.
@pytest.mark.parametrize("sent, status", [
    (CHUNKED + b'2;a="x\r\nab\r\n0\r\n\r\n', 400),
    (CHUNKED + b'2;a="x\r\n' + b"a" * 40_000, 400),
    (CHUNKED + b'2\r\nab\r\n0;a="x\\\r\n\r\n', 400),
    (FOLDED + b"b\r\n\r\n", 400),
    (FOLDED + b"b" * 5_000 + b"\r\n\r\n", 400),
    (CHUNKED + b"ffffffffffffffff\r\n", 413),
    (CHUNKED + b"4\r\n{}  \r\n10000000;e=1\r\n", 413),
], ids=["open-quote", "open-quote-then-more", "escaped-last-quote", "folded", "folded-5k", "largest-chunk",
        "second-chunk-past-limit"])
def test_a_whole_line_at_fault_is_answered_at_once_however_cut(gateway, sent, status):
    step = max(1, len(sent) // 150)
    answers = {answer(gateway.port, sent, [cut], later=cut % 2 == 1)
               for cut in range(0, len(sent), step)}
    assert len(answers) == 1, answers
    assert next(iter(answers))[0] == status, answers
    if status == 413:
        declared = CHUNKED.replace(b"Transfer-Encoding: chunked", b"Content-Length: 18446744073709551615")
        assert answer(gateway.port, declared, [], later=False) == next(iter(answers))


def answers_on_one_connection(port: int, heads: list[bytes]) -> list[tuple[int, bytes]]:
    with connect(port) as s:
        pending = bytearray()
        s.sendall(b"".join(heads))
        return [read_answer(s, pending) for _ in heads]


CHAT_BODY = b'{"model":"m","messages":[{"role":"user","content":"hi"}]}'


# An absolute-form target is the request its path and query make in origin
# form (a server must accept it): the authority it names is the host meant,
# whatever the Host field says. Each is answered as the origin-form request
# is, and the connection goes on after it, a body read whole included.
@pytest.mark.parametrize("absolute, origin", [
    ("http://x/health/live", "/health/live"),
    ("HTTPS://x:8443/health/live", "/health/live"),
    ("http://[::1]:1/health/live?probe=1", "/health/live?probe=1"),
    ("http://x/v1/batches?limit=abc", "/v1/batches?limit=abc"),
    ("http://x/v1/models/a%2Fb", "/v1/models/a%2Fb"),
    ("http://x", "/"),
    ("http://x?q=1", "/?q=1"),
    ("http://x/nowhere", "/nowhere"),
], ids=["health", "https-port", "ipv6-query", "query-kept", "escaped", "no-path", "no-path-query", "unknown"])
@pytest.mark.parametrize("host", ["x", "elsewhere"])
def test_an_absolute_form_target_is_its_path(gateway, absolute, origin, host):
    def head(target: str) -> bytes:
        return f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    got = answers_on_one_connection(gateway.port, [head(absolute), FIRST])
    assert got == answers_on_one_connection(gateway.port, [head(origin), FIRST])
    assert got[1][0] == 200
    if origin.startswith("/v1/batches"):
        assert got[0][0] == 400 and b"Failed to deserialize query string" in got[0][1]
    elif origin.startswith("/health/live"):
        assert got[0][0] == 200


def test_a_post_to_an_absolute_form_target_is_routed(gateway):
    def post(target: str) -> bytes:
        return (f"POST {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(CHAT_BODY)}\r\n\r\n").encode() + CHAT_BODY
    got = answers_on_one_connection(gateway.port, [post("http://x/v1/chat/completions"), FIRST])
    assert got == answers_on_one_connection(gateway.port, [post("/v1/chat/completions"), FIRST])
    assert b"unknown_route" not in got[0][1] and got[1][0] == 200


# A target that names no origin is refused as a head without a Host is: an
# http URI without a host, or with user information (which only disguises
# the host). One of another scheme names no route here.
@pytest.mark.parametrize("target, status", [
    ("http:///health/live", 400),
    ("http:/health/live", 400),
    ("http://user:pw@x/health/live", 400),
    ("http://@x/health/live", 400),
    ("ftp://x/health/live", 404),
])
def test_an_absolute_form_target_without_an_origin(gateway, target, status):
    got = answer(gateway.port, f"GET {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), [], later=False)
    assert got[0] == status, got


# A field's lines are one list: a Connection that says close on its second
# line closes the connection after the answer.
def test_connection_close_on_a_second_line(gateway):
    with connect(gateway.port) as s:
        s.sendall(b"GET /health/live HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n")
        pending = bytearray()
        assert read_answer(s, pending)[0] == 200
        assert s.recv(65536) == b""
