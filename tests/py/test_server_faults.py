"""Faulty clients and a faulty control plane against the running gateway,
over real sockets on 127.0.0.1. Each fault gets a bounded answer, the server
keeps serving others meanwhile, and once the faulty peers are gone the
process holds no more threads, descriptors or memory than before."""
from __future__ import annotations

import contextlib
import json
import os
import re
import socket
import threading
import time
from dataclasses import dataclass

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest
import tes_gateway_native as native

from gateway_harness import FakeControlPlane, running_gateway
from pinned_gateway import first_processors, pinned_gateway

# A control-plane answer large enough that no socket buffer holds it.
BIG_TEXT = "requests_total 1\n" * 200_000
# Memory the allocator may keep after a fault: each loop thread has its own
# arena, and the other tests of this process free theirs lazily. A leak of
# the largest case here (50 stalled answers of 3.4 MB) still exceeds it.
SLACK_RSS_KIB = 128 * 1024


@dataclass
class Counts:
    threads: int
    descriptors: int
    rss_kib: int


def counts() -> Counts:
    status = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()[0] if value.split() else ""
    return Counts(int(status["Threads"]), len(os.listdir("/proc/self/fd")), int(status["VmRSS"]))


def settled(before: Counts, within: float = 30.0, port: int | None = None) -> Counts:
    """The counts once threads, descriptors and memory are back to `before`,
    or the last counts seen when `within` seconds pass first (the caller's
    asserts then report them). Memory freed by the loops' threads goes back
    to the system when the idle reclaim runs, which it does only after
    requests were served: with `port`, one is served every second."""
    give_up = time.monotonic() + within
    poked = time.monotonic()
    while True:
        now = counts()
        back = (now.threads <= before.threads and now.descriptors <= before.descriptors
                and now.rss_kib <= before.rss_kib + SLACK_RSS_KIB)
        if back or time.monotonic() > give_up:
            return now
        if port is not None and time.monotonic() - poked >= 1.0:
            poked = time.monotonic()
            live(port)
            continue
        time.sleep(0.05)


def assert_nothing_held(before: Counts, port: int | None = None) -> None:
    after = settled(before, port=port)
    assert after.threads <= before.threads
    assert after.descriptors <= before.descriptors
    assert after.rss_kib <= before.rss_kib + SLACK_RSS_KIB


def connect(port: int) -> socket.socket:
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def read_response(sock: socket.socket) -> bytes:
    """Everything the server sends until it closes, or the header block when
    it keeps the connection open."""
    data = b""
    with contextlib.suppress(socket.timeout, ConnectionResetError):
        while chunk := sock.recv(65536):
            data += chunk
            if b"\r\n\r\n" in data and b"content-length: 0" in data.lower():
                break
    return data


def status_of(response: bytes) -> int:
    return int(response.split(b" ", 2)[1]) if response.startswith(b"HTTP/1.1 ") else 0


def live(port: int) -> int:
    with connect(port) as s:
        s.sendall(b"GET /health/live HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        return status_of(read_response(s))


class Gate:
    """A control-plane answer that waits until the test opens the gate (at
    most a minute, so that no bridge thread outlives a failed test)."""

    def __init__(self, answer: str):
        self.answer = answer
        self.entered = threading.Event()
        self.opened = threading.Event()

    def __call__(self, argument: str) -> str:
        self.entered.set()
        self.opened.wait(60)
        return self.answer


@pytest.fixture
def gateway():
    gate = Gate('{"text": "slow 1\\n"}')
    plane = FakeControlPlane({
        "readiness": "true",
        "metrics_text": json.dumps({"text": BIG_TEXT}),
        "metrics_json": '{"a": 1}',
        "usage_json": gate,
        "authenticate": "{}",
    })
    with running_gateway(plane, request_timeout_seconds=1) as gw:
        gw.gate = gate
        gw.plane = plane
        # Warm up: the bridge threads and the answer paths exist before the baseline.
        for path in ("/health/live", "/health/ready", "/metrics", "/metrics.json"):
            with connect(gw.port) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n".encode())
                assert status_of(read_response(s)) == 200
        gw.before = counts()
        try:
            yield gw
        finally:
            gate.opened.set()


def test_header_sent_one_byte_a_second_does_not_hold_up_others(gateway):
    request = b"GET /health/live HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
    with connect(gateway.port) as slow:
        for byte in request[:3]:
            slow.sendall(bytes([byte]))
            assert live(gateway.port) == 200
            time.sleep(1)
        slow.sendall(request[3:])
        assert status_of(read_response(slow)) == 200
    assert_nothing_held(gateway.before, port=gateway.port)


def refused_head_http1(port: int, headers: list[tuple[str, str]]) -> list[int]:
    """The status of a request with `headers`, then that of a request on a
    new connection."""
    block = "".join(f"{name}: {value}\r\n" for name, value in headers)
    with connect(port) as s:
        with contextlib.suppress(ConnectionResetError, BrokenPipeError):
            s.sendall(f"GET /health/live HTTP/1.1\r\nHost: t\r\n{block}\r\n".encode())
        refused = status_of(read_response(s))
    return [refused, live(port)]


def refused_head_http2(port: int, headers: list[tuple[str, str]]) -> list[int]:
    """The statuses of a stream with `headers` and of a stream after it on
    the same connection (0 for a stream reset or never answered)."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    statuses = {1: 0, 3: 0}
    with connect(port) as s:
        conn.send_headers(1, [(":method", "GET"), (":scheme", "http"), (":authority", "t"),
                              (":path", "/health/live")] + headers, end_stream=True)
        h2_request(conn, 3, "/health/live")
        s.sendall(conn.data_to_send())
        ended: set[int] = set()
        while ended != {1, 3} and (chunk := s.recv(65536)):
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.ResponseReceived):
                    statuses[event.stream_id] = int(dict(event.headers)[b":status"])
                elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                    ended.add(event.stream_id)
            s.sendall(conn.data_to_send())
    return [statuses[1], statuses[3]]


# A head over 64 KiB is answered 431 and the next request is served: over
# HTTP/2 on its own stream, the connection staying open.
@pytest.mark.parametrize("refuse, headers", [
    (refused_head_http1, [("X-Fill", "a" * 70_000)]),
    (refused_head_http1, [(f"X-Fill-{i}", "a" * 60) for i in range(2_000)]),
    (refused_head_http2, [("x-fill", "a" * 70_000)]),
    (refused_head_http2, [(f"x-fill-{i}", "a" * 60) for i in range(2_000)]),
], ids=["http1-one-field", "http1-many-fields", "http2-one-field", "http2-many-fields"])
def test_header_block_past_the_limit_is_refused(gateway, refuse, headers):
    assert refuse(gateway.port, headers) == [431, 200]
    assert live(gateway.port) == 200
    assert_nothing_held(gateway.before, port=gateway.port)


NEXT = b"GET /health/live HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"
CHAT = b"POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer k\r\n"


def until_closed(sock: socket.socket) -> tuple[bytes, bool]:
    """What the server sends, and whether it closed the connection (rather
    than leaving it open past the read timeout)."""
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except socket.timeout:
        return data, False
    except ConnectionResetError:
        pass
    return data, True


# HTTP/1.1 framing (RFC 9112): each row's bytes are sent with another
# request behind them on the same connection. A head whose body cannot be
# framed, or with a line that does not end in CRLF, or without its one Host,
# is answered alone, at once, and the connection closed: nothing after the
# head is read as a request, and no route runs for it.
@pytest.mark.parametrize("sent, statuses", [
    (CHAT + b"Transfer-Encoding: identity\r\n\r\n", [400]),
    (CHAT + b"Transfer-Encoding: gzip\r\n\r\n", [400]),
    (CHAT + b"Transfer-Encoding: xchunked\r\n\r\n", [400]),
    (CHAT + b"Transfer-Encoding: chunked, identity\r\n\r\n", [400]),
    (CHAT + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", [400]),
    (CHAT + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n", [400]),
    (CHAT + b"Transfer-Encoding: \r\n\r\n", [400]),
    (CHAT + b"Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\n{}", [400]),
    (CHAT + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", [501]),
    (CHAT + b"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", [501]),
    (CHAT.replace(b"HTTP/1.1", b"HTTP/1.0") + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", [400]),
    (b"POST /v1/chat/completions HTTP/1.1\nHost: t\r\n\r\n", [400]),
    (CHAT + b"Content-Length: 0\n\r\n", [400]),
    (CHAT + b"Content-Length: 0\r\n\n", [400]),
    (b"POST /v1/chat/completions HTTP/1.1\nHost: t\nContent-Length: 0\n\n", [400]),
    (b"POST /v1/chat/completions HTTP/1.1\rHost: t\r\n\r\n", [400]),
    (CHAT + b"Content-Length: 0\r\r\n\r\n", [400]),
    (CHAT + b"X-A: b\rc\r\nContent-Length: 0\r\n\r\n", [400]),
    (b"POST /v1/chat/completions HTTP/1.1\r\nContent-Length: 0\r\n\r\n", [400]),
    (CHAT + b"Host: u\r\nContent-Length: 0\r\n\r\n", [400]),
    # Framed as they should be: both are answered.
    (b"GET /health/live HTTP/1.1\r\nHost: t\r\n\r\n", [200, 200]),
    (b"GET /health/live HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", [200, 200]),
], ids=["te-identity", "te-gzip", "te-xchunked", "te-chunked-identity", "te-two-lines-chunked-last-not",
        "te-chunked-twice", "te-empty", "te-identity-and-length", "te-gzip-chunked", "te-two-lines-chunked-last",
        "te-on-http1.0", "lf-request-line", "lf-header", "lf-end", "lf-only", "cr-request-line", "cr-header",
        "cr-in-value", "no-host", "two-hosts", "pipelined", "pipelined-with-length"])
def test_http1_framing(gateway, sent, statuses):
    with connect(gateway.port) as s:
        with contextlib.suppress(ConnectionResetError, BrokenPipeError):
            s.sendall(sent + NEXT)
        answer, closed = until_closed(s)
    assert [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)] == statuses, answer
    assert closed
    if statuses[0] >= 400:
        assert not gateway.plane.calls_to("authenticate")
    assert live(gateway.port) == 200


@pytest.mark.parametrize(("path", "status"), [("/health/live", 405), ("/v2/unknown", 404)])
def test_body_that_stops_half_way(gateway, path, status):
    # The client promises a body, sends part of it and leaves; another keeps
    # its half-sent body open and still gets its answer at once, while the
    # server goes on serving others.
    head = f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n".encode()
    with connect(gateway.port) as gone:
        gone.sendall(head + b"x" * 5_000)
    with connect(gateway.port) as stuck:
        stuck.sendall(head + b"x" * 5_000)
        assert status_of(stuck.recv(65536)) == status
        assert live(gateway.port) == 200
    assert_nothing_held(gateway.before, port=gateway.port)


def test_body_sent_on_after_an_early_answer_is_read_to_its_end():
    # An answer sent before its body ended (a declared length past the
    # limit): a client that sends its whole body before it reads, sharing
    # the loop with many others, may take longer than any fixed wait; the
    # rest is read and dropped while it keeps coming (up to the byte bound),
    # so that the client reads its answer rather than a reset.
    size = 80 << 20
    with running_gateway(FakeControlPlane({"authenticate": "{}"}), request_timeout_seconds=60) as gw:
        with connect(gw.port) as s:
            s.sendall(f"POST /v1/chat/completions HTTP/1.1\r\nHost: t\r\nContent-Length: {size}\r\n\r\n".encode())
            piece = b"x" * (1 << 20)
            for _ in range(size // len(piece)):
                s.sendall(piece)
                time.sleep(0.1)
            assert status_of(read_response(s)) == 413


def test_thousands_of_idle_connections(gateway):
    idle = []
    try:
        for _ in range(2_000):
            idle.append(connect(gateway.port))
        # Some have sent a partial request line, most nothing at all.
        for s in idle[::10]:
            s.sendall(b"GET /hea")
        assert live(gateway.port) == 200
    finally:
        for s in idle:
            s.close()
    assert live(gateway.port) == 200
    assert_nothing_held(gateway.before, port=gateway.port)


def closed_by_server(sock: socket.socket, within: float) -> bool:
    sock.settimeout(within)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def started_by_server(port: int, loops: int) -> None:
    """Returns once the gateway has started every connection made to `port`
    so far. Its one acceptor takes connections in the order they came and
    hands them to its loops in turn, and a loop starts those it was handed
    in order: a new connection answered on each loop was started after
    every earlier one."""
    for _ in range(2 * loops):
        assert live(port) == 200


def test_idle_connections_never_take_the_last_descriptors():
    # A process that may open 512 descriptors keeps 256 of them from client
    # connections: past 256 open, each connection started closes the one
    # idle longest. 600 idle clients (some with half a head sent, most with
    # nothing) would have taken every descriptor, and a new client would
    # have waited in the backlog; it is served, and the oldest idle went.
    # Which are oldest is the order the gateway started them in, and a
    # loaded machine may run one of its loops well behind the other: each
    # group is started before the next one connects.
    processors = first_processors(2)
    with pinned_gateway({}, processors, descriptor_limit=512) as (port, _):
        idle = []
        try:
            for group in (200, 300, 100):
                for _ in range(group):
                    s = connect(port)
                    if len(idle) % 10 == 0:
                        s.sendall(b"GET /hea")
                    idle.append(s)
                started_by_server(port, len(processors))
            assert live(port) == 200
            # Every shed one asked to close before the checks begin: a
            # generous deadline for the closes, whatever the load.
            deadline = time.monotonic() + 30
            assert all(closed_by_server(s, max(deadline - time.monotonic(), 0.05)) for s in idle[:200])
            assert not any(closed_by_server(s, 0.05) for s in idle[-100:])
        finally:
            for s in idle:
                s.close()
        assert live(port) == 200


def h2_request(conn: h2.connection.H2Connection, stream_id: int, path: str) -> None:
    conn.send_headers(stream_id, [(":method", "GET"), (":scheme", "http"), (":authority", "t"),
                                  (":path", path)], end_stream=True)


def stall_http2_streams(port: int) -> None:
    """Opens many streams of a large answer on one connection, then reads
    nothing: the server may send no more than the flow-control windows allow,
    and the stalled connection holds up no one else."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    with connect(port) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for i in range(50):
            h2_request(conn, 1 + 2 * i, "/metrics")
        s.sendall(conn.data_to_send())
        time.sleep(1)
        assert live(port) == 200
        # What the server sent within the windows: at most the connection's
        # initial window of DATA, plus frame headers.
        received = 0
        s.settimeout(1)
        with contextlib.suppress(socket.timeout):
            while chunk := s.recv(65536):
                received += len(chunk)
                for event in conn.receive_data(chunk):
                    assert not isinstance(event, h2.events.StreamEnded)
        assert received < 2 * 65_535 + 16_384
    assert live(port) == 200


def test_http2_streams_that_are_never_read(gateway):
    # The first round grows the loops' allocator arenas to the size of 50
    # large answers, which they may keep; a second round must not hold more.
    stall_http2_streams(gateway.port)
    before = settled(gateway.before, within=5.0, port=gateway.port)
    stall_http2_streams(gateway.port)
    assert_nothing_held(before, port=gateway.port)


def test_client_that_closes_at_each_stage_of_an_answer(gateway):
    port = gateway.port
    request = b"GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"
    # Before the request is whole.
    with connect(port) as s:
        s.sendall(request[:10])
    # With the request sent, before anything is read.
    with connect(port) as s:
        s.sendall(request)
    # After the status line, after part of the body, and with the rest unread
    # by a client that shrank its receive buffer.
    for keep in (20, 100_000):
        with connect(port) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(request)
            got = b""
            while len(got) < keep:
                got += s.recv(keep - len(got))
            assert got.startswith(b"HTTP/1.1 200")
    # While the control plane is still answering.
    with connect(port) as s:
        s.sendall(b"GET /usage.json HTTP/1.1\r\nHost: t\r\n\r\n")
        assert gateway.gate.entered.wait(10)
    # Over HTTP/2: a stream reset after its headers, then the connection dropped.
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    with connect(port) as s:
        h2_request(conn, 1, "/metrics")
        h2_request(conn, 3, "/metrics")
        s.sendall(conn.data_to_send())
        conn.receive_data(s.recv(65536))
        conn.reset_stream(1)
        s.sendall(conn.data_to_send())
    gateway.gate.opened.set()
    assert live(port) == 200
    assert_nothing_held(gateway.before, port=gateway.port)


def test_control_plane_method_that_raises():
    plane = FakeControlPlane({"metrics_json": RuntimeError("control plane broke")})
    with running_gateway(plane) as gw:
        before = None
        for _ in range(3):
            with connect(gw.port) as s:
                s.sendall(b"GET /metrics.json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
                response = read_response(s)
            assert status_of(response) == 500
            assert b'"code":"internal_error"' in response
            before = before or counts()
        assert_nothing_held(before)


def test_control_plane_method_that_never_returns_gets_the_deadline(gateway):
    with connect(gateway.port) as s:
        s.settimeout(10)
        s.sendall(b"GET /usage.json HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        response = read_response(s)
    assert status_of(response) in (503, 504)
    gateway.gate.opened.set()
    assert_nothing_held(gateway.before, port=gateway.port)


def trickle_http1(port: int, path: str, declared: int, every: float, limit: float) -> tuple[int, bytes]:
    """Sends one body byte every `every` seconds until answered (or `limit`)."""
    with connect(port) as s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: t\r\nContent-Length: {declared}\r\n\r\n".encode())
        s.settimeout(every)
        give_up = time.monotonic() + limit
        data = b""
        while time.monotonic() < give_up and b"\r\n\r\n" not in data:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                s.sendall(b"x")
                continue
            if not chunk:
                break
            data += chunk
        s.settimeout(1)
        with contextlib.suppress(socket.timeout, ConnectionResetError):
            while b'"}' not in data and (chunk := s.recv(65536)):
                data += chunk
    return status_of(data), data


def trickle_http2(port: int, path: str, declared: int, every: float, limit: float) -> tuple[int, bytes]:
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", "POST"), (":scheme", "http"), (":authority", "t"),
                          (":path", path), ("content-length", str(declared))])
    status, body, ended = 0, b"", False
    with connect(port) as s:
        s.sendall(conn.data_to_send())
        s.settimeout(every)
        give_up = time.monotonic() + limit
        while time.monotonic() < give_up and not ended:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                conn.send_data(1, b"x")
                s.sendall(conn.data_to_send())
                continue
            if not chunk:
                break
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.ResponseReceived):
                    status = int(dict(event.headers)[b":status"])
                elif isinstance(event, h2.events.DataReceived):
                    body += event.data
                elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                    ended = True
            s.sendall(conn.data_to_send())
    return status, body


@pytest.mark.parametrize("trickle", [trickle_http1, trickle_http2], ids=["http1", "http2"])
def test_body_trickled_past_the_deadline_is_answered_at_it(gateway, trickle):
    # One byte of a promised thousand every fifth of a second: each byte used
    # to renew the wait (HTTP/1.1) or nothing bounded it (HTTP/2). The
    # request deadline (1 s here) ends it, before anyone is authenticated,
    # and the server goes on serving others.
    started = time.monotonic()
    status, body = trickle(gateway.port, "/v1/chat/completions", 1000, 0.2, 8.0)
    took = time.monotonic() - started
    assert status == 503, body
    assert b'"code":"deadline_exceeded"' in body
    assert 0.8 <= took < 5.0
    assert live(gateway.port) == 200
    assert_nothing_held(gateway.before, port=gateway.port)


@pytest.mark.timeout(400)  # about 170 s of reading
def test_http2_reader_slower_than_the_answer_over_the_write_bound_gets_it_whole():
    """A client that keeps reading an answer far larger than it can read
    within the write bound (150 s), opening its window for what it read, as
    client libraries do, receives the whole answer: the bound is on the
    write making no progress, not on its size. About 170 s of reading."""
    plane = FakeControlPlane({"readiness": "true", "authenticate": "{}",
                              "metrics_text": json.dumps({"text": BIG_TEXT})})
    size = len(BIG_TEXT)
    # Steady, and slower than the whole answer over the 150 s bound.
    per_tick, tick = 2_000, 0.1
    assert size / (per_tick / tick) > 160
    cut_before = json.loads(native.metrics_snapshot_json())["cut_deliveries"]
    with running_gateway(plane) as gw:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 16_384})
        body = bytearray()
        ended = reset = False
        began = time.monotonic()
        with connect(gw.port) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16_384)
            h2_request(conn, 1, "/metrics")
            s.sendall(conn.data_to_send())
            s.settimeout(30)
            while not (ended or reset) and time.monotonic() - began < 330:
                chunk = s.recv(per_tick)
                if not chunk:
                    break
                for event in conn.receive_data(chunk):
                    if isinstance(event, h2.events.DataReceived):
                        body += event.data
                        conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                    elif isinstance(event, h2.events.StreamEnded):
                        ended = True
                    elif isinstance(event, h2.events.StreamReset):
                        reset = True
                s.sendall(conn.data_to_send())
                time.sleep(tick)
        took = time.monotonic() - began
    assert (ended, reset) == (True, False)
    assert len(body) == size and body.startswith(b"requests_total 1\n")
    assert took > 150
    assert json.loads(native.metrics_snapshot_json())["cut_deliveries"] == cut_before
