"""A field value judged alike over HTTP/1.1 and HTTP/2. HTTP/1.1 strips the
blanks around a value and refuses a control byte (400); over HTTP/2 a value
with a blank at either end, or with a byte HTTP/1.1 refuses, makes the
request malformed and its stream is reset (PROTOCOL_ERROR), the connection
going on. Either way no request is served without a field its client
sent: a keyed retry is never admitted twice, a key never read as absent."""
from __future__ import annotations

import json
import socket

import h2.config
import h2.connection
import h2.errors
import h2.events
import pytest

from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, rung, serving

CHAT = "/v1/chat/completions"
BODY = json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "Say hello"}]}).encode()
RESET = "reset"


@pytest.fixture(scope="module")
def gateway():
    with FakeProvider() as provider:
        url = provider.script("/a", Reply(sse=openai_stream("Hello")))
        with serving([rung(url)]) as (gw, plane):
            gw.plane = plane
            gw.provider = provider
            yield gw


def h1(port: int, method: str, path: str, fields: list[tuple[bytes, bytes]], body: bytes = b""):
    """(status, headers) of one HTTP/1.1 request with `fields` as sent."""
    head = f"{method} {path} HTTP/1.1\r\nHost: t\r\nConnection: close\r\n".encode()
    head += b"".join(name + b": " + value + b"\r\n" for name, value in fields)
    head += f"Content-Length: {len(body)}\r\n\r\n".encode()
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(head + body)
        data = b""
        while b"\r\n\r\n" not in data and (chunk := s.recv(65536)):
            data += chunk
    lines = data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.lower()] = value.strip(b" \t")
    return int(lines[0].split(b" ", 2)[1]), headers


def h2_answer(port: int, method: str, path: str, fields: list[tuple[bytes, bytes]], body: bytes = b"",
              trailers: list[tuple[bytes, bytes]] | None = None):
    """(status, headers) of one HTTP/2 request with `fields` sent as they
    are (the client library neither checks nor trims them), or (RESET,
    error code); then a second stream on the same connection must be
    served."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(
        client_side=True, validate_outbound_headers=False, normalize_outbound_headers=False,
        validate_inbound_headers=False))
    conn.initiate_connection()
    pseudo = [(b":method", method.encode()), (b":scheme", b"http"), (b":authority", b"t"), (b":path", path.encode())]
    conn.send_headers(1, pseudo + fields, end_stream=not body and not trailers)
    if body:
        conn.send_data(1, body, end_stream=not trailers)
    if trailers:
        conn.send_headers(1, trailers, end_stream=True)
    conn.send_headers(3, [(b":method", b"GET"), (b":scheme", b"http"), (b":authority", b"t"),
                          (b":path", b"/health/live")], end_stream=True)
    answers: dict[int, tuple] = {}
    ended: set[int] = set()
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        s.sendall(conn.data_to_send())
        while ended != {1, 3} and (chunk := s.recv(65536)):
            for event in conn.receive_data(chunk):
                if isinstance(event, h2.events.ResponseReceived):
                    answers[event.stream_id] = (int(dict(event.headers)[b":status"]), dict(event.headers))
                elif isinstance(event, h2.events.StreamEnded):
                    ended.add(event.stream_id)
                elif isinstance(event, h2.events.StreamReset):
                    answers[event.stream_id] = (RESET, event.error_code)
                    ended.add(event.stream_id)
            s.sendall(conn.data_to_send())
    assert answers[3][0] == 200, answers
    return answers[1]


def bare(value: bytes) -> bytes:
    return value.strip(b" \t")


# Values and what HTTP/1.1 makes of each: kept (with the blanks around it
# stripped) or refused. Honest values hold inner blanks, Latin-1 and 2- to
# 4-byte UTF-8 characters, and nothing.
CONTROL = [bytes([c]) for c in [*range(0x00, 0x09), *range(0x0A, 0x20), 0x7F]]
VALUES = [
    (b"c-1", 200), (b"a b\tc", 200), (b"caf\xe9", 200), ("café 日本 😀".encode(), 200), (b"", 200),
    (b"c-1 ", 200), (b"c-1\t", 200), (b" c-1", 200), (b"\tc-1", 200), (b" ", 200),
    *((b"a" + c + b"b", 400) for c in CONTROL),
    (b"a\r\nb", 400),
]


def test_a_value_is_judged_alike_on_both_transports(gateway):
    # The client's request id is echoed back: a value that is served is
    # seen to reach the route whole.
    for value, h1_status in VALUES:
        fields = [(b"authorization", f"Bearer {TEST_KEY}".encode()), (b"x-client-request-id", value)]
        over_h1 = h1(gateway.port, "POST", CHAT, fields, BODY)
        over_h2 = h2_answer(gateway.port, "POST", CHAT, fields, BODY)
        assert over_h1[0] == h1_status, (value, over_h1)
        if h1_status == 200 and bare(value) == value:
            assert over_h2[0] == 200, (value, over_h2)
            if value:
                assert over_h1[1][b"x-client-request-id"] == over_h2[1][b"x-client-request-id"] == value
        else:
            assert over_h2 == (RESET, h2.errors.ErrorCodes.PROTOCOL_ERROR), (value, over_h2)
        if h1_status == 200 and value.strip():
            assert over_h1[1][b"x-client-request-id"] == bare(value)


def test_a_malformed_value_resets_its_stream_wherever_it_is_sent(gateway):
    # In the head, before or after the key, and in trailers; a name
    # HTTP/1.1 refuses too.
    auth = (b"authorization", f"Bearer {TEST_KEY}".encode())
    for fields, trailers in [
        ([(b"x-a", b"a\nb"), auth], None),
        ([auth, (b"x-a", b"a\x00b")], None),
        ([auth, (b"x-a", b"a\x7fb")], None),
        ([auth, (b"x a", b"b")], None),
        ([auth], [(b"x-t", b"t ")]),
        ([auth], [(b"x-t", b"a\x01b")]),
    ]:
        assert h2_answer(gateway.port, "POST", CHAT, fields, BODY, trailers) == \
            (RESET, h2.errors.ErrorCodes.PROTOCOL_ERROR), (fields, trailers)
    assert h2_answer(gateway.port, "POST", CHAT, [auth], BODY, [(b"x-t", b"t")])[0] == 200
    # HTTP/2 has no absolute-form target (the authority goes in its own
    # field): a path that is a URI is malformed too.
    assert h2_answer(gateway.port, "GET", "http://t/health/live", [])[0] == RESET


def admissions(gateway) -> int:
    return len(gateway.plane.calls_to("admit"))


@pytest.mark.parametrize("blank", [b" ", b"\t"], ids=["space", "tab"])
def test_a_key_with_a_blank_at_its_end(gateway, blank):
    # Over HTTP/1.1 the blank is white space around the value: the key is
    # read, and a retry with the same idempotency key is replayed, not
    # admitted again. Over HTTP/2 neither request is served.
    auth = (b"authorization", f"Bearer {TEST_KEY}".encode())
    key = f"k-{blank.hex()}".encode()
    assert h1(gateway.port, "POST", CHAT, [(b"authorization", auth[1] + blank)], BODY)[0] == 200
    before = admissions(gateway)
    for _ in range(2):
        assert h1(gateway.port, "POST", CHAT, [auth, (b"idempotency-key", key + blank)], BODY)[0] == 200
    assert admissions(gateway) == before + 1
    assert [a["idempotency_key"] for a in gateway.plane.arguments("claim_scope")][-2:] == [key.decode()] * 2

    before = admissions(gateway)
    for fields in ([(b"authorization", auth[1] + blank)],
                   [auth, (b"idempotency-key", b"h2-" + key + blank)],
                   [auth, (b"idempotency-key", b"h2-" + key + blank)]):
        assert h2_answer(gateway.port, "POST", CHAT, fields, BODY) == (RESET, h2.errors.ErrorCodes.PROTOCOL_ERROR)
    assert admissions(gateway) == before
    # The same requests without the blank are served.
    assert h2_answer(gateway.port, "POST", CHAT, [auth, (b"idempotency-key", b"h2-" + key)], BODY)[0] == 200
    assert admissions(gateway) == before + 1
