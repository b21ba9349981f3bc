"""Accounts at every edge: the real `serve` with a recording control plane and
fake providers, one fault injected per case. For every request the control
plane admitted, the matrix checks that exactly one final account reached it
(`settle` with `finalize` true, or `abandon`), that no answer the client did
not receive whole was settled "completed", and that the gateway's
`active_requests` gauge came back to where it was.
"""
from __future__ import annotations

import json
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import httpx
import pytest

import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, anthropic_stream, openai_stream
from gateway_harness import TEST_KEY, GatewayPlane, rung, running_gateway, wait_for

CHAT = "/v1/chat/completions"
MESSAGES = "/v1/messages"


class Once:
    """A control-plane answer that raises once, then answers like `then`;
    `refused` holds the argument it raised for (the plane took nothing)."""

    def __init__(self, then: Any):
        self.then = then
        self.refused: list[str] = []
        self.lock = threading.Lock()

    def __call__(self, argument: str) -> Any:
        with self.lock:
            first = not self.refused
            if first:
                self.refused.append(argument)
        if first:
            raise RuntimeError("the control plane is briefly unavailable")
        return self.then(argument) if callable(self.then) else self.then


class Slow:
    """A control-plane answer given after `seconds` (while it holds a bridge permit)."""

    def __init__(self, seconds: float, then: Any):
        self.seconds, self.then = seconds, then

    def __call__(self, argument: str) -> Any:
        time.sleep(self.seconds)
        return self.then(argument) if callable(self.then) else self.then


def active_requests() -> int:
    return json.loads(native.metrics_snapshot_json())["active_requests"]


@dataclass
class Family:
    path: str
    body: dict
    headers: dict
    provider_path: str
    dialect: str
    frames: Callable[..., list[str]]
    # Text that only a whole answer ends with.
    whole_end: dict[bool, bytes]


FAMILIES = {
    "chat": Family(CHAT, {"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]},
                   {"authorization": f"Bearer {TEST_KEY}"}, "/v1/chat/completions", "openai_compatible",
                   lambda: openai_stream("Hello", " world"), {True: b"data: [DONE]", False: b'"finish_reason":"stop"'}),
    "messages": Family(MESSAGES, {"model": "demo-model", "max_tokens": 64, "messages": [{"role": "user", "content": "hi"}]},
                       {"x-api-key": TEST_KEY}, "/v1/messages", "anthropic_messages",
                       lambda: anthropic_stream("Hello", " world"),
                       {True: b"message_stop", False: b'"stop_reason":"end_turn"'}),
}


@dataclass
class Case:
    name: str
    family: str
    stream: bool
    # Provider reply: gaps (seconds before frame i; -1 before the head).
    gaps: dict[int, float] = field(default_factory=dict)
    # Control-plane methods replaced for the case.
    plane: dict[str, Any] = field(default_factory=dict)
    config: dict[str, Any] = field(default_factory=dict)
    # The client closes its connection this long after sending (None: reads the whole answer).
    leave_after: float | None = None
    # A second client whose authenticate holds the only bridge permit, sent this long after the first.
    saturate_after: float | None = None
    # What the matrix expects of the one final account.
    account: str = "completed"  # "completed", "failed", "abandon", "any"


def slow_auth_plane(seconds: float) -> Callable[[GatewayPlane], None]:
    def patch(plane: GatewayPlane) -> None:
        plain = plane.script["authenticate"]

        def authenticate(argument: str) -> str:
            if json.loads(argument)["raw_key"] == "sk-slow":
                time.sleep(seconds)
            return plain(argument)

        plane.script["authenticate"] = authenticate
    return patch


CASES = [
    # The common road, then the control plane raising once on each method of it.
    *[Case(f"{fam}-{'stream' if s else 'whole'}-ok", fam, s) for fam in FAMILIES for s in (True, False)],
    *[Case(f"{fam}-stream-{m}-raises-once", fam, True, plane={m: m}, account="completed" if m == "settle" else "any")
      for fam in FAMILIES for m in ("settle", "sign_dispatch")],
    # A provider silent past the request deadline, and a settle that raises
    # once: the account still arrives after its retry.
    *[Case(f"{fam}-{'stream' if s else 'whole'}-stall-settle-raises", fam, s, gaps={-1: 2.0},
           plane={"settle": "settle"}, config={"request_timeout_seconds": 1}, account="failed")
      for fam in FAMILIES for s in (True, False)],
    # The client leaves before the head, and mid-stream.
    *[Case(f"{fam}-stream-leaves-before-head", fam, True, gaps={-1: 1.0}, leave_after=0.3, account="failed")
      for fam in FAMILIES],
    *[Case(f"{fam}-stream-leaves-mid-stream", fam, True, gaps={2: 1.0}, leave_after=0.4, account="failed")
      for fam in FAMILIES],
    # The client leaves while its final settle waits for the only bridge
    # permit, which a slow authenticate holds.
    *[Case(f"{fam}-stream-leaves-during-settle", fam, True, gaps={3: 0.4}, config={"callback_permits": 1},
           saturate_after=0.2, leave_after=0.8, account="any")
      for fam in FAMILIES],
    # The admission reply comes after the request deadline: the admitted
    # request is abandoned in the background.
    *[Case(f"{fam}-admit-after-deadline", fam, False, plane={"admit": "slow-admit"},
           config={"request_timeout_seconds": 1}, account="abandon")
      for fam in FAMILIES],
]


def leave(port: int, family: Family, body: dict, headers: dict, after: float) -> None:
    """Sends the request over a raw socket and closes it `after` seconds later."""
    payload = json.dumps(body).encode()
    head = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
    request = (f"POST {family.path} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n{head}"
               f"content-length: {len(payload)}\r\n\r\n").encode() + payload
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        time.sleep(after)


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_every_admitted_request_has_one_account(case: Case):
    family = FAMILIES[case.family]
    with FakeProvider() as provider:
        url = provider.script(family.provider_path, Reply(sse=family.frames(), gaps=dict(case.gaps)))
        plane = GatewayPlane([rung(url, family.dialect)], keys=(TEST_KEY, "sk-slow"))
        refused: list[str] = []
        for method, kind in case.plane.items():
            if kind == "slow-admit":
                plane.script[method] = Slow(1.6, plane.script[method])
            else:
                once = Once(plane.script[method])
                refused = once.refused
                plane.script[method] = once
        if case.saturate_after is not None:
            slow_auth_plane(1.5)(plane)
        before = active_requests()
        config = {"request_timeout_seconds": 10, **case.config}
        with running_gateway(plane, **config) as gateway:
            body = {**family.body, "stream": case.stream}
            received = b""
            saturating = None
            if case.saturate_after is not None:
                def saturate() -> None:
                    time.sleep(case.saturate_after)
                    httpx.post(gateway.base_url + family.path, json=body,
                               headers={**family.headers, **({"authorization": "Bearer sk-slow"}
                                                             if "authorization" in family.headers
                                                             else {"x-api-key": "sk-slow"})}, timeout=20)
                saturating = threading.Thread(target=saturate)
                saturating.start()
            if case.leave_after is not None:
                leave(gateway.port, family, body, family.headers, case.leave_after)
            else:
                r = httpx.post(gateway.base_url + family.path, json=body, headers=family.headers, timeout=20)
                received = r.content
            if saturating is not None:
                saturating.join(20)

            def taken(method: str) -> list[str]:
                """The arguments of the calls to `method` the plane accepted."""
                out = [c.argument for c in plane.calls_to(method)]
                for argument in refused:
                    if argument in out:
                        out.remove(argument)
                return out

            def finals() -> dict[str, list[dict]]:
                out: dict[str, list[dict]] = {}
                for argument in taken("settle"):
                    a = json.loads(argument)
                    if a["finalize"]:
                        out.setdefault(a["request_id"], []).append(a)
                for argument in taken("abandon"):
                    a = json.loads(argument)
                    out.setdefault(a["request_id"], []).append({**a, "outcome": "abandon"})
                return out

            wait_for(lambda: active_requests() == before and 1 <= plane._requests <= len(finals()), timeout=15)
            time.sleep(0.3)  # lets a wrong second account arrive
            accounts = finals()
            whole = family.whole_end[case.stream] in received
        assert plane._requests >= 1
        assert sorted(accounts) == sorted(f"req-{i}" for i in range(1, plane._requests + 1)), accounts
        for request_id, finals_of in accounts.items():
            assert len(finals_of) == 1, (request_id, finals_of)
        ours = accounts["req-1"][0]
        if ours["outcome"] == "completed" and case.saturate_after is None:
            assert whole, received[-300:]
        if case.account != "any":
            assert ours["outcome"] == case.account, ours
        assert active_requests() == before


# The routes that admit through their own control-plane method: an admission
# answered after the request deadline is abandoned in the background.
LATE_ADMISSIONS = [
    ("images", "/v1/images/generations", "admit_images", {"prompt": "x"}),
    ("embeddings", "/v1/embeddings", "admit_embeddings", {"model": "m", "input": "x"}),
    ("speech", "/v1/audio/speech", "admit_speech", {"model": "voice", "input": "hi"}),
    ("decisions", "/v1/velmora", "admit_decisions", {"q": "anything"}),
    ("openai-decisions", "/v1/decisions", "admit_openai_decisions", {"q": "anything"}),
]


@pytest.mark.parametrize("path,method,body", [row[1:] for row in LATE_ADMISSIONS],
                         ids=[row[0] for row in LATE_ADMISSIONS])
def test_an_admission_after_the_deadline_is_abandoned(path: str, method: str, body: dict):
    plane = GatewayPlane([], script={method: Slow(1.6, json.dumps({"request_id": "req-late"}))})
    before = active_requests()
    with running_gateway(plane, request_timeout_seconds=1) as gateway:
        r = httpx.post(gateway.base_url + path, json=body, headers={"authorization": f"Bearer {TEST_KEY}"},
                       timeout=20)
        assert r.status_code == 503, r.text
        abandons = wait_for(lambda: plane.arguments("abandon"), timeout=10)
        time.sleep(0.3)  # lets a wrong second account arrive
        abandons = plane.arguments("abandon")
    assert abandons == [{"request_id": "req-late", "failure": {"failure_class": "timeout",
                                                               "safe_message": "gateway execution deadline exceeded"}}]
    assert plane.calls_to("settle") == []
    assert active_requests() == before


# A reply that breaks its wire contract answers 500, and the operator the
# answer sends to the logs finds one line there naming the reader's reason,
# never a value of the document.
@pytest.mark.parametrize("contract,admission,script", [
    ("admission", {"route": "s3cr3t-route"}, {}),
    ("attempt", {}, {"start_attempt": json.dumps({"attempt_id": "s3cr3t", "route_depth": "0"})}),
], ids=["admission", "attempt"])
def test_a_broken_wire_contract_is_logged(capfd, contract: str, admission: dict, script: dict):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hi")))
        plane = GatewayPlane([rung(url)], admission=admission, script=script)
        with running_gateway(plane) as gateway:
            r = httpx.post(gateway.base_url + CHAT, json=FAMILIES["chat"].body,
                           headers=FAMILIES["chat"].headers, timeout=20)
            assert r.status_code == 500
            assert "inspect the server logs" in r.json()["error"]["message"]
            wait_for(lambda: plane.calls_to("abandon") or plane.calls_to("settle"), timeout=10)
    lines = [json.loads(line.split(": ", 1)[1]) for line in capfd.readouterr().err.splitlines()
             if '"wire_contract_failed"' in line]
    assert len(lines) == 1, lines
    assert lines[0]["contract"] == contract and lines[0]["reason"]
    assert "s3cr3t" not in json.dumps(lines[0])
