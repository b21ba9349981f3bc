"""GET /v1/responses end to end: a WebSocket client (the `websockets`
package) against the gateway, a fake control plane and, where a request
reaches a provider, scripted fake providers on 127.0.0.1."""
from __future__ import annotations

import json
import re
import socket
import threading

import httpx
import pytest
from websockets.exceptions import ConnectionClosed, InvalidStatus
from websockets.sync.client import connect

from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, cancelled_settlement, public_error, rung, serving, wait_for

PATH = "/v1/responses"
INTERNAL_OBJECT = {"message": "The gateway request failed. Retry the request; if this persists, ask the gateway "
                              "operator to inspect the server logs.", "type": "api_error", "param": None,
                   "code": "internal_error"}
UPGRADE_REQUIRED = "GET /v1/responses is served only as a WebSocket upgrade. Open a WebSocket connection, or POST " \
                   "the request over HTTP."


def ws_url(gateway) -> str:
    return f"ws://127.0.0.1:{gateway.port}{PATH}"


def session(gateway, key: str | None = TEST_KEY, **headers: str):
    extra = dict(headers)
    if key is not None:
        extra["Authorization"] = f"Bearer {key}"
    return connect(ws_url(gateway), additional_headers=extra, open_timeout=10, max_size=None)


def frames(ws, n: int) -> list[dict]:
    return [json.loads(ws.recv(timeout=15)) for _ in range(n)]


def create(**members) -> str:
    return json.dumps({"type": "response.create", **members})


@pytest.fixture
def gateway():
    with serving([rung("http://127.0.0.1:9/none")]) as (gw, plane):
        yield gw, plane


# --- the upgrade ---------------------------------------------------------------


def raw_get(gateway, head: str) -> tuple[int, dict]:
    with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as s:
        s.sendall(head.encode())
        data = b""
        while b"\r\n\r\n" not in data or len(data) < data.index(b"\r\n\r\n") + 4 + _length(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    status = int(data.split(b" ", 2)[1])
    body = data.split(b"\r\n\r\n", 1)[1]
    return status, json.loads(body) if body else {}


def _length(data: bytes) -> int:
    match = re.search(rb"(?i)content-length: *(\d+)", data)
    return int(match.group(1)) if match else 0


HANDSHAKE = ("GET /v1/responses HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n")


@pytest.mark.parametrize("head", [
    "GET /v1/responses HTTP/1.1\r\nHost: x\r\n\r\n",
    HANDSHAKE + "Sec-WebSocket-Version: 8\r\nAuthorization: Bearer sk-test\r\n\r\n",
    HANDSHAKE.replace("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "")
    + "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer sk-test\r\n\r\n",
    HANDSHAKE.replace("Upgrade: websocket", "Upgrade: websocket, h2c") + "Sec-WebSocket-Version: 13\r\n\r\n",
    HANDSHAKE.replace("Upgrade: websocket", "Upgrade: websocket\r\nUpgrade: h2c") + "Sec-WebSocket-Version: 13\r\n\r\n",
], ids=["plain-get", "version-8", "no-key", "upgrade-list", "upgrade-list-on-two-lines"])
def test_a_get_that_is_not_a_websocket_handshake_gets_426_before_any_key_check(gateway, head):
    gw, plane = gateway
    status, body = raw_get(gw, head)
    assert status == 426
    assert body["error"] == {"message": UPGRADE_REQUIRED, "type": "invalid_request_error", "param": None,
                             "code": "upgrade_required"}
    assert not plane.calls_to("authenticate")


def test_an_http_get_without_credentials_gets_426(gateway):
    gw, _ = gateway
    response = httpx.get(gw.base_url + PATH, timeout=10)
    assert response.status_code == 426
    assert response.json()["error"]["code"] == "upgrade_required"


@pytest.mark.parametrize("expect, heads", [("", 1), ("Expect: 100-continue\r\n", 2)], ids=["plain", "continue"])
def test_the_handshake_answers_name_no_server_software(gateway, expect, heads):
    # Every other answer carries no server header; nor do the 101 and an
    # interim 100 before it.
    gw, _ = gateway
    with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
        s.sendall((HANDSHAKE + "Sec-WebSocket-Version: 13\r\nAuthorization: Bearer sk-test\r\n" + expect
                   + "\r\n").encode())
        data = b""
        while data.count(b"\r\n\r\n") < heads:
            chunk = s.recv(65536)
            assert chunk, data
            data += chunk
    answers = data.split(b"\r\n\r\n")[:heads]
    assert [a.split(b" ", 2)[1] for a in answers] == [b"100", b"101"][-heads:]
    for answer in answers:
        names = [line.split(b":", 1)[0].lower() for line in answer.split(b"\r\n")[1:]]
        assert b"server" not in names, answer


def masked_text(payload: bytes, mask: bytes = b"\x9b\x17\x00\xe2") -> bytes:
    """A client's whole text frame of `payload` (under 64 KiB), masked."""
    size = len(payload)
    head = bytes([0x81, 0x80 | size]) if size < 126 else bytes([0x81, 0xFE]) + size.to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def take(s: socket.socket, pending: bytearray, n: int) -> bytes:
    while len(pending) < n:
        chunk = s.recv(65536)
        assert chunk, f"closed with {bytes(pending)!r}"
        pending += chunk
    out = bytes(pending[:n])
    del pending[:n]
    return out


def server_text(s: socket.socket, pending: bytearray) -> dict:
    """The server's next frame: whole, unmasked text, read as JSON."""
    first, second = take(s, pending, 2)
    assert first == 0x81 and second < 0x80, (first, second)
    size = second if second < 126 else int.from_bytes(take(s, pending, 2 if second == 126 else 8), "big")
    return json.loads(take(s, pending, size))


# A field's lines are one list: Connection on two lines asks for the
# upgrade as the one-line list does.
@pytest.mark.parametrize("handshake", [
    HANDSHAKE,
    HANDSHAKE.replace("Connection: keep-alive, Upgrade", "Connection: keep-alive\r\nConnection: Upgrade"),
    HANDSHAKE.replace("Connection: keep-alive, Upgrade", "Connection: Upgrade\r\nX-A: b\r\nConnection: keep-alive"),
], ids=["one-line", "two-lines", "two-lines-apart"])
def test_frames_sent_in_the_same_write_as_the_upgrade_request_are_answered(gateway, handshake):
    # The bytes read past the upgrade request are the session's first.
    gw, _ = gateway
    sent = (handshake + f"Sec-WebSocket-Version: 13\r\nAuthorization: Bearer {TEST_KEY}\r\n\r\n").encode()
    sent += masked_text(create(generate=False, model="a").encode())
    sent += masked_text(create(generate=False, model="b" * 200).encode())
    with socket.create_connection(("127.0.0.1", gw.port), timeout=10) as s:
        s.sendall(sent)
        pending = bytearray()
        while b"\r\n\r\n" not in pending:
            chunk = s.recv(65536)
            assert chunk, bytes(pending)
            pending += chunk
        head, _, rest = bytes(pending).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 "), head
        pending[:] = rest
        answers = [server_text(s, pending) for _ in range(6)]
    assert [a["type"] for a in answers] == ["response.created", "response.in_progress", "response.completed"] * 2
    assert [answers[2]["response"]["model"], answers[5]["response"]["model"]] == ["a", "b" * 200]


@pytest.mark.parametrize("key,code", [(None, "invalid_key"), ("sk-wrong", "invalid_key")])
def test_an_upgrade_with_a_missing_or_refused_key_gets_the_http_error_and_no_101(gateway, key, code):
    gw, plane = gateway
    with pytest.raises(InvalidStatus) as refused:
        session(gw, key)
    assert refused.value.response.status_code == 401
    assert json.loads(refused.value.response.body)["error"]["code"] == code
    assert len(plane.calls_to("authenticate")) == (0 if key is None else 1)


# --- frames answered by the session itself -------------------------------------------


def test_prewarm_is_acknowledged_without_the_control_plane(gateway):
    gw, plane = gateway
    with session(gw) as ws:
        ws.send(create(generate=False, model="m"))
        ws.send(create(generate=False, model="m", stream=False))
        first, second = frames(ws, 3), frames(ws, 3)
    for acknowledged in (first, second):
        assert [f["type"] for f in acknowledged] == ["response.created", "response.in_progress", "response.completed"]
        ids = {f["response"]["id"] for f in acknowledged}
        assert len(ids) == 1 and re.fullmatch(r"resp_[0-9a-f]{32}", ids.pop())
        assert acknowledged[2]["response"]["model"] == "m"
    assert first[0]["response"]["id"] != second[0]["response"]["id"]
    assert [c.method for c in plane.calls] == ["authenticate"]


def test_invalid_and_binary_frames_get_error_frames_and_the_session_goes_on(gateway):
    gw, plane = gateway
    with session(gw) as ws:
        ws.send("[1, 2]")
        ws.send(b"\x00binary")
        ws.send(json.dumps({"model": "m"}))
        ws.send(create(generate=False, gateway=None))
        ws.send(create(generate=False, top_logprobs=None))
        ws.send(create(model="m", stream=False))
        answers = frames(ws, 6)
        # An idle session answers pings and otherwise ignores them.
        assert ws.ping().wait(10)
        ws.send(create(generate=False))
        assert frames(ws, 3)[2]["type"] == "response.completed"
    assert [(a["type"], a["status"], a["error"]["code"]) for a in answers] == [
        ("error", 400, "invalid_json"), ("error", 400, "invalid_request"), ("error", 400, "invalid_request"),
        ("error", 400, "unsupported_parameter"), ("error", 400, "invalid_request"), ("error", 400, "invalid_request")]
    assert answers[5]["error"]["message"] == "The 'stream' parameter is not supported on /v1/responses."
    assert answers[1]["error"]["message"] == ("Binary WebSocket frames are not supported. Send one JSON "
                                             "response.create object per text frame.")
    assert answers[2]["error"]["message"] == 'WebSocket request frames must be tagged "type": "response.create".'
    assert answers[3]["error"]["param"] == "gateway"
    assert all("headers" not in a for a in answers)
    assert [c.method for c in plane.calls] == ["authenticate"]


def test_an_idle_session_is_closed_with_1001_when_the_server_stops(gateway):
    gw, _ = gateway
    with session(gw) as ws:
        ws.send(create(generate=False))
        frames(ws, 3)
        threading.Thread(target=gw.handle.request_shutdown, daemon=True).start()
        with pytest.raises(ConnectionClosed) as closed:
            ws.recv(timeout=15)
    assert closed.value.rcvd is not None and closed.value.rcvd.code == 1001
    gw.thread.join(30)
    assert not gw.thread.is_alive()


# --- frames run through POST /v1/responses -----------------------------------------


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def test_frames_are_answered_in_order_from_the_provider(provider):
    url = provider.script("/one", Reply(sse=openai_stream("Hel", "lo")), Reply(sse=openai_stream("Bye")))
    with serving([rung(url)]) as (gw, plane):
        with session(gw, **{"User-Agent": "ws-test", "Idempotency-Key": "k-1"}) as ws:
            ws.send(create(model="demo-model", input="hi"))
            ws.send(create(model="demo-model", input="again", stream="false"))
            answers = []
            while sum(a["type"] == "response.completed" for a in answers) < 2:
                answers.append(json.loads(ws.recv(timeout=15)))
        admitted = plane.arguments("admit")
    first = answers[:answers.index(next(a for a in answers if a["type"] == "response.completed")) + 1]
    text = "".join(a.get("delta", "") for a in first if a["type"] == "response.output_text.delta")
    assert text == "Hello"
    assert first[0]["type"] == "response.created"
    assert [a["sequence_number"] for a in first] == list(range(len(first)))
    assert len(admitted) == 2
    assert [json.loads(a["body"])["input"] for a in admitted] == ["hi", "again"]
    assert all(json.loads(a["body"])["stream"] is True for a in admitted)
    assert all(a["idempotency_key"] is None and a["user_agent"] == "ws-test" for a in admitted)
    assert all(a["client_ip"] == "127.0.0.1" for a in admitted)


# The gateway's own events are framed as they are: an answer whose
# `response.completed` repeats an output of several megabytes (each provider
# event far under the provider event limit) reaches the session whole, as it
# does over HTTP.
@pytest.mark.parametrize("pieces", [["Hel", "lo"], ["x" * 4200] * 1000], ids=["short", "several-megabytes"])
def test_every_answer_http_delivers_reaches_the_session_whole(provider, pieces):
    url = provider.script("/answer", Reply(sse=openai_stream(*pieces)))
    with serving([rung(url)]) as (gw, plane):
        with session(gw) as ws:
            ws.send(create(model="demo-model", input="hi"))
            answers: list[dict] = []
            while not answers or answers[-1]["type"] not in ("error", "response.completed", "response.failed"):
                answers.append(json.loads(ws.recv(timeout=30)))
        wait_for(lambda: plane.calls_to("settle"))
        settled = [json.loads(c.argument)["outcome"] for c in plane.calls_to("settle")]
    whole = "".join(pieces)
    assert answers[-1]["type"] == "response.completed", answers[-1]
    assert answers[-1]["response"]["output"][0]["content"][0]["text"] == whole
    assert "".join(a["delta"] for a in answers if a["type"] == "response.output_text.delta") == whole
    assert settled == ["completed"]


def test_an_admission_that_does_not_stream_is_relayed_as_its_response_object(provider):
    url = provider.script("/whole", Reply(sse=openai_stream("Hel", "lo")))
    with serving([rung(url)], admission={"stream": False}) as (gw, plane):
        with session(gw) as ws:
            ws.send(create(model="demo-model", input="hi"))
            (answer,) = frames(ws, 1)
            # The session goes on.
            ws.send(create(generate=False))
            assert frames(ws, 3)[2]["type"] == "response.completed"
        settled = [json.loads(c.argument)["outcome"] for c in plane.calls_to("settle")]
    assert answer["object"] == "response" and answer["status"] == "completed"
    assert answer["output"][0]["content"][0]["text"] == "Hello"
    assert "error" not in answer or answer["error"] is None
    assert settled == ["completed"]


def test_a_refused_admission_is_relayed_with_its_retry_after():
    with serving([rung("http://127.0.0.1:9/none")],
                 script={"admit": public_error(429, "rate_limited", "Slow down.", retry_after_seconds=7)}) as (gw, _):
        with session(gw) as ws:
            ws.send(create(model="demo-model", input="hi"))
            (answer,) = frames(ws, 1)
    assert answer["type"] == "error" and answer["status"] == 429
    assert answer["error"]["code"] == "rate_limited"
    assert answer["headers"] == {"retry-after": "7"}


def test_a_provider_stream_cut_after_it_started_ends_in_response_failed_and_the_session_goes_on(provider):
    url = provider.script("/cut", Reply(sse=openai_stream("Hel", "lo"), cut_after=2))
    with serving([rung(url)], admission={"maximum_total_attempts": 1}) as (gw, _):
        with session(gw) as ws:
            ws.send(create(model="demo-model", input="hi"))
            answers = []
            while not answers or answers[-1]["type"] not in ("error", "response.completed", "response.failed"):
                answers.append(json.loads(ws.recv(timeout=15)))
            ws.send(create(generate=False))
            assert frames(ws, 3)[2]["type"] == "response.completed"
    assert answers[0]["type"] == "response.created"
    assert answers[-1]["type"] == "response.failed"
    assert len({a["response"]["id"] for a in answers if "response" in a}) == 1


def test_a_whole_answer_over_the_message_limit_is_a_500_frame_with_its_line(provider, capfd):
    # 33 MiB of quotation marks are 66 MiB of JSON: past the 64 MiB a frame
    # may hold. The session answers the internal error, and says why.
    url = provider.script("/big", Reply(sse=openai_stream(*['"' * (1 << 20)] * 33)))
    with serving([rung(url)], admission={"stream": False}) as (gw, _):
        with session(gw) as ws:
            capfd.readouterr()
            ws.send(create(model="demo-model", input="hi"))
            answer = json.loads(ws.recv(timeout=60))
            ws.send(create(generate=False))
            assert frames(ws, 3)[2]["type"] == "response.completed"
    assert (answer["type"], answer["status"], answer["error"]) == ("error", 500, INTERNAL_OBJECT)
    assert '{"event":"websocket_answer_unsent","reason":"over_message_limit"}' in capfd.readouterr().err


def test_the_ninth_pending_frame_closes_the_session_with_1009(provider):
    url = provider.script("/slow", Reply(sse=openai_stream("late"), gaps={-1: 5}))
    with serving([rung(url)]) as (gw, plane):
        with session(gw) as ws:
            ws.send(create(model="demo-model", input="slow"))
            wait_for(lambda: provider.requests_to("/slow"))
            for i in range(9):
                ws.send(create(model="demo-model", input=f"queued {i}"))
            with pytest.raises(ConnectionClosed) as closed:
                while True:
                    ws.recv(timeout=15)
        assert closed.value.rcvd is not None
        assert (closed.value.rcvd.code, closed.value.rcvd.reason) == (1009, "Pending request limit exceeded")
        assert len(plane.calls_to("admit")) == 1
        # The request in flight was cancelled, not left to run.
        wait_for(lambda: cancelled_settlement(plane))
