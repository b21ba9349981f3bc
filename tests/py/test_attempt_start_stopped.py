"""A request that stops waiting while the host chooses its rung: the client
leaves, or the request's deadline passes, during a slow `start_attempt`.
Through `serve`, on every kind of ladder, whole and streamed: each attempt
id the host handed out is settled exactly once, the one that never ran as a
failed, final attempt that was not dispatched, with what stopped it; the
provider behind it is never asked, and no deadline is blamed on it."""
from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass

import httpx
import pytest
from websockets.sync.client import connect

import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, GatewayPlane, rung, running_gateway, wait_for

CHAT, MESSAGES, RESPONSES, EMBEDDINGS = "/v1/chat/completions", "/v1/messages", "/v1/responses", "/v1/embeddings"
# The Responses route over a WebSocket session.
SESSION = "ws:/v1/responses"
NAMES = {CHAT: "chat", MESSAGES: "messages", RESPONSES: "responses", EMBEDDINGS: "embeddings", SESSION: "websocket"}
BODIES = {
    CHAT: {"model": "demo-model", "messages": [{"role": "user", "content": "Say hello"}]},
    MESSAGES: {"model": "demo-model", "max_tokens": 64, "messages": [{"role": "user", "content": "Say hello"}]},
    RESPONSES: {"model": "demo-model", "input": "Say hello"},
    EMBEDDINGS: {"model": "demo-model", "input": ["héllo 世界 🙂"], "encoding_format": "float"},
}
CANCELLED = ("cancelled", "gateway request was cancelled")
DEADLINE = ("timeout", "gateway execution deadline exceeded")
# The host's slow choice, and the deadline it runs past.
SLOW_START = 1.6
TIMEOUT = 1.0


@dataclass
class Case:
    name: str
    path: str
    stream: bool
    # How the request stops: "leaves" (the client gives up) or "deadline".
    stops: str
    # The first rung fails (after a while) and the second choice is slow;
    # otherwise the first choice is.
    after_failure: bool = False
    # The host signs the chosen rung's fixed body slowly, in place of a
    # slow choice.
    slow_signing: bool = False


CASES = [
    Case(f"{NAMES[path]}{(' streamed' if stream else ' whole') if path in (CHAT, MESSAGES, RESPONSES) else ''}, "
         f"{stops}{', second choice' if after else ''}", path, stream, stops, after)
    for path in (CHAT, MESSAGES, RESPONSES, SESSION, EMBEDDINGS)
    for stream in ((False, True) if path in (CHAT, MESSAGES, RESPONSES) else (False,))
    for stops in ("leaves", "deadline")
    for after in (False, True)
    if path in (CHAT, EMBEDDINGS) or not after
] + [Case(f"chat whole, {stops} while the host signs", CHAT, False, stops, slow_signing=True)
     for stops in ("leaves", "deadline")]


@dataclass
class Answer:
    status_code: int
    text: str


class SlowChoice:
    """A "start_attempt" that hands out depth 0, then 1, then exhausted; the
    choice numbered `slow` takes `SLOW_START` seconds. Every attempt id it
    returned is in `handed_out`."""

    def __init__(self, slow: int):
        self.slow = slow
        self.handed_out: list[str] = []
        self._lock = threading.Lock()

    def __call__(self, argument: str) -> str:
        arg = json.loads(argument)
        ordinal = arg["attempt_ordinal"]
        if ordinal > 1:
            return json.dumps({"exhausted": True})
        if ordinal == self.slow:
            time.sleep(SLOW_START)
        attempt_id = f"{arg['request_id']}.{ordinal}"
        with self._lock:
            self.handed_out.append(attempt_id)
        return json.dumps({"attempt_id": attempt_id, "route_depth": ordinal})


def embeddings_admission(route: list[dict]):
    def admit(argument: str) -> str:
        return json.dumps({"request_id": "req-e", "alias": "demo-model", "alias_revision_id": "rev-1",
                           "exact_model_id": "up-model", "route_reason": "primary", "input_count": 1,
                           "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 1,
                           "route": [dict(r, upstream_payload={"model": "up-model", "input": ["x"]},
                                          idempotency_key=f"idem-{i}", timeout_seconds=5)
                                     for i, r in enumerate(route)]})
    return admit


def slow_signature(argument: str) -> str:
    time.sleep(SLOW_START)
    return json.dumps({"headers": {}})


def with_fixed_body(admit):
    """Each rung sends a fixed body, which the host signs before it goes out."""
    def admitted(argument: str) -> str:
        document = json.loads(admit(argument))
        for r in document["route"]:
            r["upstream_body"] = json.dumps(r.pop("upstream_payload"))
        return json.dumps(document)
    return admitted


def ask(gateway, case: Case) -> Answer | None:
    """The client's answer, or None when it gave up first."""
    timeout = 0.6 + (0.5 if case.after_failure else 0) if case.stops == "leaves" else 30
    if case.path == SESSION:
        with connect(f"ws://127.0.0.1:{gateway.port}{RESPONSES}", open_timeout=10,
                     additional_headers={"authorization": f"Bearer {TEST_KEY}"}) as ws:
            ws.send(json.dumps({"type": "response.create", **BODIES[RESPONSES]}))
            try:
                frame = json.loads(ws.recv(timeout=timeout))
            except TimeoutError:
                return None
            return Answer(frame.get("status", 200), json.dumps(frame))
    body = dict(BODIES[case.path], **({"stream": True} if case.stream else {}))
    headers = {"authorization": f"Bearer {TEST_KEY}", "x-api-key": TEST_KEY, "anthropic-version": "2023-06-01"}
    try:
        with httpx.Client(base_url=gateway.base_url, timeout=timeout) as client:
            with client.stream("POST", case.path, json=body, headers=headers) as r:
                return Answer(r.status_code, r.read().decode())
    except httpx.ReadTimeout:
        return None


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_an_attempt_chosen_while_its_request_stopped_is_settled_once_and_never_sent(case: Case):
    with FakeProvider() as provider:
        # The first rung fails late, well inside the deadline, when the
        # second choice is the slow one.
        served = Reply(json={"data": [{"embedding": [0.5]}]}) if case.path == EMBEDDINGS \
            else Reply(sse=openai_stream("Hello"))
        busy = Reply(status=503, json={"error": {"message": "busy", "type": "server_error"}}, gaps={-1: 0.4})
        provider.script("/a", busy if case.after_failure else served)
        provider.script("/b", served)
        route = [rung(provider.url("/a"), deployment_id="dep-a"), rung(provider.url("/b"), deployment_id="dep-b")]
        choice = SlowChoice(-1 if case.slow_signing else 1 if case.after_failure else 0)
        plane = GatewayPlane(route, script={"start_attempt": choice, "admit_embeddings": embeddings_admission(route),
                                            "sign_dispatch": slow_signature})
        if case.slow_signing:
            plane.script["admit"] = with_fixed_body(plane.script["admit"])
        config = {"request_timeout_seconds": TIMEOUT if case.stops == "deadline" else 30}
        with running_gateway(plane, **config) as gateway:
            r = ask(gateway, case)
            wait_for(lambda: len(plane.calls_to("settle")) >= len(choice.handed_out) == 1 + case.after_failure)
            time.sleep(0.3)  # a second account would have come by now
        # Every attempt handed out is settled exactly once, and nothing
        # else closes the request.
        settled = plane.arguments("settle")
        assert sorted(s["attempt_id"] for s in settled) == sorted(choice.handed_out)
        assert plane.calls_to("abandon") == []
        unrun = settled[-1]
        assert unrun["attempt_id"] == choice.handed_out[-1]
        assert (unrun["outcome"], unrun["finalize"], unrun["dispatched"], unrun["opened"]) == ("failed", True, False, False)
        why = CANCELLED if case.stops == "leaves" else DEADLINE
        assert (unrun["failure"]["failure_class"], unrun["failure"]["safe_message"]) == why
        assert unrun["usage"] is None and unrun["usage_incomplete_due_to_disconnect"] is False
        if case.after_failure:
            # A one-body rung that answered 503 counts as not dispatched.
            assert (settled[0]["finalize"], settled[0]["dispatched"]) == (False, case.path != EMBEDDINGS)
        # The rung chosen last was never asked.
        assert len(provider.requests_to("/b" if case.after_failure else "/a")) == 0
        if case.stops == "leaves":
            assert r is None
        else:
            expected = json.loads(native.failure_public_error_fixture(*DEADLINE))
            assert r is not None and r.status_code == expected["status_code"], r.text
            assert DEADLINE[1] in r.text and "provider" not in r.text
