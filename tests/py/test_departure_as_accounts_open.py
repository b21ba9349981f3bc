"""A client that leaves just as the control-plane reply that opens its
account arrives. The host's method wakes the waiting client right before it
returns; the client then closes its connection (an end of stream, or a
reset) 0, 1, 2 or 5 ms later, on every route whose reply opens an account
and at the start of an attempt, whole and streamed. Every request the host
admitted gets exactly one final account (`abandon`, or `settle` with
`finalize`), and every attempt it handed out is settled exactly once."""
from __future__ import annotations

import base64
import collections
import concurrent.futures
import itertools
import json
import os
import socket
import struct
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Any, Callable

import pytest

from fake_audio_provider import wav
from gateway_harness import GatewayPlane, rung, running_gateway

# Nothing listens there: an attempt that is sent fails at once.
NOWHERE = "http://127.0.0.1:9/none"
DELAYS_MS = (0, 1, 2, 5)
WAYS = ("fin", "rst")


def document(request_id: str, **members: Any) -> dict:
    """An admission document of a one-body route: `members` name its route
    and what differs."""
    return {"request_id": request_id, "alias": "demo-model", "alias_revision_id": "rev-1",
            "exact_model_id": "up-model", "route_reason": "primary", "maximum_total_attempts": 2,
            "maximum_same_deployment_attempts": 1, **members}


def one_rung(request_id: str, dialect: str = "openai_compatible", payload: Any = None) -> list[dict]:
    return [{"provider": "fake", "deployment_id": "dep-0", "dialect": dialect, "url": NOWHERE, "headers": {},
             "timeout_seconds": 5, "idempotency_key": f"{request_id}-0",
             "upstream_payload": payload if payload is not None else {"model": "up-model"}}]


# The members each one-body admission method's document adds.
ROUTE_MEMBERS: dict[str, Callable[[str], dict]] = {
    "admit_embeddings": lambda rid: {"input_count": 1, "route": one_rung(rid, payload={"model": "m", "input": ["x"]})},
    "admit_images": lambda rid: {"image_count": 1, "route": one_rung(rid)},
    "admit_speech": lambda rid: {"billing_modes": ["characters"], "route": one_rung(rid)},
    "admit_transcription": lambda rid: {"billing_modes": ["audio_second"], "route": one_rung(rid)},
    "admit_decisions": lambda rid: {
        "wire": "velmora", "route": one_rung(rid, dialect="quillet_velmora"),
        "questions": {"q1": {"type": "choice", "criteria": {"yes": "approve", "no": "reject"}}}},
    "admit_openai_decisions": lambda rid: {"wire": "openai", "route": one_rung(rid, dialect="openai_responses")},
}


class Plane(GatewayPlane):
    """Admits on every route, each request under an id of its own, onto one
    rung nobody answers at; the method named `waking` wakes the client
    whose key its argument carries just before it returns. Every admitted
    request id is in `admitted`, every attempt id handed out in
    `handed_out`."""

    def __init__(self, waking: str):
        super().__init__([rung(NOWHERE)], keys=())
        self.waking = waking
        self.clients: dict[str, threading.Event] = {}
        self.admitted: list[str] = []
        self.handed_out: list[str] = []
        self.ids = itertools.count(1)
        self.script["authenticate"] = "{}"
        self.script["start_attempt"] = self._wrap("start_attempt", self._start)
        self.script["admit"] = self._wrap("admit", self._admitted(self._admit))
        for method, members in ROUTE_MEMBERS.items():
            self.script[method] = self._wrap(method, self._admitted(
                lambda argument, members=members: json.dumps(document(rid := f"one-{next(self.ids)}",
                                                                      **members(rid)))))

    def expect(self, key: str) -> threading.Event:
        woken = threading.Event()
        with self._lock:
            self.clients[key] = woken
        return woken

    def _admitted(self, admit: Callable[[str], str]) -> Callable[[str], str]:
        def answer(argument: str) -> str:
            reply = admit(argument)
            with self._lock:
                self.admitted.append(json.loads(reply)["request_id"])
            return reply
        return answer

    def _start(self, argument: str) -> str:
        reply = self._start_attempt(argument)
        if "attempt_id" in reply:
            with self._lock:
                self.handed_out.append(json.loads(reply)["attempt_id"])
        return reply

    def _wrap(self, method: str, answer: Callable[[str], str]) -> Callable[[str], str]:
        def called(argument: str) -> str:
            reply = answer(argument)
            if method == self.waking:
                with self._lock:
                    woken = self.clients.pop(json.loads(argument)["raw_key"], None)
                if woken is not None:
                    woken.set()
            return reply
        return called

    def final_accounts(self) -> collections.Counter:
        counts: collections.Counter = collections.Counter()
        for a in self.arguments("abandon"):
            counts[a["request_id"]] += 1
        for s in self.arguments("settle"):
            counts[s["request_id"]] += s["finalize"]
        return counts


@dataclass
class Opening:
    name: str
    path: str
    # The control-plane method whose reply opens the account.
    method: str
    body: Callable[[], bytes]
    content_type: str = "application/json"
    websocket: bool = False


def chat(stream: bool, content: str = "Say hello") -> Callable[[], bytes]:
    return lambda: json.dumps({"model": "demo-model", "stream": stream,
                               "messages": [{"role": "user", "content": content}]}).encode()


BOUNDARY = "b0undary"


def transcription() -> bytes:
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper\r\n"
            f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
            f"Content-Type: audio/wav\r\n\r\n").encode() + wav(500) + f"\r\n--{BOUNDARY}--\r\n".encode()


CHAT = "/v1/chat/completions"
RESPONSES_BODY = {"model": "demo-model", "input": "Say hello"}
OPENINGS = [
    Opening("messages whole", "/v1/messages", "admit", lambda: json.dumps(
        {"model": "demo-model", "max_tokens": 64, "messages": [{"role": "user", "content": "hi"}]}).encode()),
    Opening("responses streamed", "/v1/responses", "admit",
            lambda: json.dumps(dict(RESPONSES_BODY, stream=True)).encode()),
    Opening("responses session", "/v1/responses", "admit",
            lambda: json.dumps({"type": "response.create", **RESPONSES_BODY}).encode(), websocket=True),
    # A body past 1 MiB: its admission reply is read on the pool.
    Opening("chat, large body", CHAT, "admit", chat(False, "x" * (1536 * 1024))),
    Opening("embeddings", "/v1/embeddings", "admit_embeddings",
            lambda: json.dumps({"model": "demo-model", "input": ["hello"]}).encode()),
    Opening("images", "/v1/images/generations", "admit_images", lambda: b'{"prompt":"a cat"}'),
    Opening("speech", "/v1/audio/speech", "admit_speech",
            lambda: b'{"model":"tts","input":"hello","voice":"alloy"}'),
    Opening("transcription", "/v1/audio/transcriptions", "admit_transcription", transcription,
            f"multipart/form-data; boundary={BOUNDARY}"),
    Opening("decisions", "/v1/velmora", "admit_decisions", lambda: b'{"q":"anything"}'),
    Opening("openai decisions", "/v1/decisions", "admit_openai_decisions", lambda: b'{"input":"anything"}'),
    Opening("attempt, chat whole", CHAT, "start_attempt", chat(False)),
    Opening("attempt, chat streamed", CHAT, "start_attempt", chat(True)),
    Opening("attempt, responses session", "/v1/responses", "start_attempt",
            lambda: json.dumps({"type": "response.create", **RESPONSES_BODY}).encode(), websocket=True),
]


def http_request(opening: Opening, key: str) -> bytes:
    body = opening.body()
    head = (f"POST {opening.path} HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer {key}\r\nx-api-key: {key}\r\n"
            f"anthropic-version: 2023-06-01\r\nContent-Type: {opening.content_type}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n")
    return head.encode() + body


def websocket_frame(payload: bytes) -> bytes:
    """One masked text frame, as a client sends it."""
    mask = os.urandom(4)
    n = len(payload)
    length = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
    return bytes([0x81]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def open_session(s: socket.socket, path: str, key: str) -> None:
    nonce = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: gateway\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               f"Sec-WebSocket-Key: {nonce}\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer {key}\r\n\r\n")
              .encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, head
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head


def leave_when_woken(port: int, plane: Plane, opening: Opening, delay_ms: int, way: str) -> bool:
    """Sends the request, waits until the host's method is about to return,
    then leaves `delay_ms` later; False when the method was never called."""
    key = f"sk-{uuid.uuid4().hex}"
    woken = plane.expect(key)
    with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
        if opening.websocket:
            open_session(s, opening.path, key)
            s.sendall(websocket_frame(opening.body()))
        else:
            s.sendall(http_request(opening, key))
        if not woken.wait(15):
            return False
        if delay_ms:
            time.sleep(delay_ms / 1000)
        if way == "rst":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            s.shutdown(socket.SHUT_WR)
    return True


def check_accounts(plane: Plane) -> None:
    accounts = plane.final_accounts()
    unclosed = [rid for rid in plane.admitted if accounts[rid] != 1]
    assert unclosed == [], f"{len(unclosed)} of {len(plane.admitted)} admitted requests have not one account: " \
                           f"{[(rid, accounts[rid]) for rid in unclosed[:5]]}"
    assert set(accounts) == set(plane.admitted)
    settled = collections.Counter(s["attempt_id"] for s in plane.arguments("settle"))
    assert [a for a in plane.handed_out if settled[a] != 1] == []


def race(opening: Opening, trials: int) -> None:
    """Runs `trials` departures at each delay and each way of leaving, eight
    clients at a time; every account comes while the gateway serves on, and
    none more when it stops."""
    plane = Plane(opening.method)
    runs = [(delay, way) for delay in DELAYS_MS for way in WAYS for _ in range(trials)]
    with running_gateway(plane, request_timeout_seconds=30) as gateway:
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            left = list(pool.map(lambda run: leave_when_woken(gateway.port, plane, opening, *run), runs))
        assert all(left), "the host's method was never called for some request"
        assert len(plane.admitted) == len(set(plane.admitted)) >= len(runs)
        # Every account is owed at once: the client is gone.
        deadline = time.monotonic() + 10
        while sum(plane.final_accounts().values()) < len(plane.admitted) and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)  # a second account would have come by now
        check_accounts(plane)
    check_accounts(plane)
    # The documents read (one that did not would be abandoned as the
    # host's fault): every abandonment is a departure's.
    assert {a["failure"]["failure_class"] for a in plane.arguments("abandon")} <= {"cancelled"}


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_every_chat_admission_is_closed_once_whenever_its_client_leaves(stream):
    race(Opening(f"chat {'streamed' if stream else 'whole'}", CHAT, "admit", chat(stream)), trials=50)


@pytest.mark.parametrize("opening", OPENINGS, ids=[o.name for o in OPENINGS])
def test_every_account_a_reply_opens_is_closed_once_whenever_its_client_leaves(opening):
    race(opening, trials=6)
