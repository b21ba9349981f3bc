"""Accounts at every edge: the real `serve` with a recording control plane and
fake providers, one fault injected per case. For every request the control
plane admitted, the matrix checks that exactly one final account reached it
(`settle` with `finalize` true, or `abandon`), that no answer the client did
not receive whole was settled "completed", and that the gateway's
`active_requests` gauge came back to where it was.
"""
from __future__ import annotations

import contextlib
import dataclasses
import json
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import httpx
import pytest
from websockets.sync.client import connect

import tes_gateway_native as native
from fake_audio_provider import wav
from fake_providers import FakeProvider, Reply, anthropic_stream, openai_stream
from gateway_harness import TEST_KEY, GatewayPlane, public_error, rung, running_gateway, upstream_payload, wait_for
from pinned_gateway import first_processors, pinned_gateway

CHAT = "/v1/chat/completions"
MESSAGES = "/v1/messages"


def non_final(argument: str) -> bool:
    return not json.loads(argument)["finalize"]


def final(argument: str) -> bool:
    return json.loads(argument)["finalize"]


class Raises:
    """A control-plane answer that raises (`error`, else a plain exception)
    for the first `times` calls whose argument `when` accepts, then answers
    like `then`; `refused` holds the arguments it raised for (the plane took
    nothing)."""

    def __init__(self, then: Any, times: int = 1, when: Callable[[str], bool] = lambda argument: True,
                 error: Exception | None = None):
        self.then, self.times, self.when, self.error = then, times, when, error
        self.refused: list[str] = []
        self.lock = threading.Lock()

    def __call__(self, argument: str) -> Any:
        with self.lock:
            raising = len(self.refused) < self.times and self.when(argument)
            if raising:
                self.refused.append(argument)
        if raising:
            raise self.error or RuntimeError("the control plane is briefly unavailable")
        return self.then(argument) if callable(self.then) else self.then


class Slow:
    """A control-plane answer given after `seconds` (while it holds a bridge
    permit), for the first `times` calls `when` accepts; the rest at once."""

    def __init__(self, seconds: float, then: Any, times: int | None = None,
                 when: Callable[[str], bool] = lambda argument: True):
        self.seconds, self.then, self.times, self.when = seconds, then, times, when
        self.slowed = 0
        self.lock = threading.Lock()

    def __call__(self, argument: str) -> Any:
        with self.lock:
            slow = (self.times is None or self.slowed < self.times) and self.when(argument)
            self.slowed += slow
        if slow:
            time.sleep(self.seconds)
        return self.then(argument) if callable(self.then) else self.then


def gauges() -> tuple[int, int]:
    """The gateway's `active_requests` and `active_tasks`."""
    snapshot = json.loads(native.metrics_snapshot_json())
    return snapshot["active_requests"], snapshot["active_tasks"]


@dataclass
class Family:
    path: str
    body: dict
    headers: dict
    provider_path: str
    dialect: str
    frames: Callable[..., list[str]]
    # Text that only a whole answer holds (a failed stream also ends in
    # "[DONE]").
    whole_end: dict[bool, bytes]


FAMILIES = {
    "chat": Family(CHAT, {"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]},
                   {"authorization": f"Bearer {TEST_KEY}"}, "/v1/chat/completions", "openai_compatible",
                   lambda: openai_stream("Hello", " world"), {True: b'"finish_reason":"stop"', False: b'"finish_reason":"stop"'}),
    "messages": Family(MESSAGES, {"model": "demo-model", "max_tokens": 64, "messages": [{"role": "user", "content": "hi"}]},
                       {"x-api-key": TEST_KEY}, "/v1/messages", "anthropic_messages",
                       lambda: anthropic_stream("Hello", " world"),
                       {True: b"message_stop", False: b'"stop_reason":"end_turn"'}),
    "responses": Family("/v1/responses", {"model": "demo-model", "input": "hi"},
                        {"authorization": f"Bearer {TEST_KEY}"}, "/v1/chat/completions", "openai_compatible",
                        lambda: openai_stream("Hello", " world"),
                        {True: b"event: response.completed", False: b'"status":"completed"'}),
}


@dataclass
class Case:
    name: str
    family: str
    stream: bool
    # Provider reply: gaps (seconds before frame i; -1 before the head).
    gaps: dict[int, float] = field(default_factory=dict)
    # Control-plane methods replaced for the case: "slow" (answered after
    # 1.6 s), a callable (given the plain answer, returns the replacement),
    # anything else: raises once.
    plane: dict[str, Any] = field(default_factory=dict)
    config: dict[str, Any] = field(default_factory=dict)
    # Members of the admission document.
    admission: dict[str, Any] = field(default_factory=dict)
    # The client closes its connection this long after sending (None: reads the whole answer).
    leave_after: float | None = None
    # A second client whose authenticate holds the only bridge permit, sent this long after the first.
    saturate_after: float | None = None
    # What the matrix expects of the one final account.
    account: str = "completed"  # "completed", "failed", "abandon", "any", "settled-first", "unowed"
    # The failure class of that account, when the case decides it.
    failure_class: str | None = None
    # The rung sends a fixed body, signed by `sign_dispatch` first.
    signed: bool = False
    # A first rung that answers 500 after these seconds, before the case's own.
    failing_first: float | None = None
    # Bytes the client must receive besides the answer (keep-alives).
    shown: bytes | None = None
    # A WebSocket client sends a second request frame this long after the
    # first, queued behind it.
    queued_after: float | None = None
    # The provider answers an empty completion (role chunk, finish "stop",
    # usage 3/0) in place of "Hello world": nothing commits the attempt, so
    # the ladder decides the answer and the route settles it.
    empty: bool = False


def empty_completion() -> list[str]:
    return openai_stream(usage=(3, 0))


def answered_empty(cases: list[Case]) -> list[Case]:
    """Each case beside its twin answered by an empty completion (which,
    holding no token, must finish before the first-token timeout)."""
    def twin(c: Case) -> Case:
        gaps = EMPTY_FINISHES_LATE if c.gaps == FINISHES_LATE else c.gaps
        return dataclasses.replace(c, name=f"{c.name}-empty", empty=True, gaps=gaps)
    return [each for c in cases for each in (c, twin(c))]


def slow_auth_plane(seconds: float) -> Callable[[GatewayPlane], None]:
    def patch(plane: GatewayPlane) -> None:
        plain = plane.script["authenticate"]

        def authenticate(argument: str) -> str:
            if json.loads(argument)["raw_key"] == "sk-slow":
                time.sleep(seconds)
            return plain(argument)

        plane.script["authenticate"] = authenticate
    return patch


def pending_input(argument: str) -> str:
    return json.dumps({"action": "pending"})


STREAMS = (True, False)


def kind(stream: bool) -> str:
    return "stream" if stream else "whole"


CASES = [
    # The common road, then the control plane raising once on each method of it.
    *[Case(f"{fam}-{kind(s)}-ok", fam, s) for fam in FAMILIES for s in STREAMS],
    *[Case(f"{fam}-stream-settle-raises-once", fam, True, plane={"settle": "raise"}) for fam in FAMILIES],
    *[Case(f"{fam}-stream-sign_dispatch-raises-once", fam, True, plane={"sign_dispatch": "raise"}, signed=True,
           account="any") for fam in FAMILIES],
    # A provider silent past the request deadline, and a settle that raises
    # once: the account still arrives after its retry.
    *[Case(f"{fam}-{kind(s)}-stall-settle-raises", fam, s, gaps={-1: 2.0},
           plane={"settle": "settle"}, config={"request_timeout_seconds": 1}, account="failed")
      for fam in FAMILIES for s in STREAMS],
    # The answer is done before the deadline and its settle raises twice:
    # the retry after the deadline is taken, and the client gets the whole
    # answer it was billed for.
    *[Case(f"{fam}-{kind(s)}-settle-raises-past-the-deadline", fam, s, gaps={-1: 0.6},
           plane={"settle": lambda then: Raises(then, times=2)}, config={"request_timeout_seconds": 1})
      for fam in FAMILIES for s in STREAMS],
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
    *[Case(f"{fam}-admit-after-deadline", fam, False, plane={"admit": "slow"},
           config={"request_timeout_seconds": 1}, account="abandon")
      for fam in FAMILIES],
    # A first rung fails over; the settlement of its attempt is slow, or
    # raises twice, while the client leaves: that attempt is settled once, and
    # the request abandoned after it. The ladder is one walk for every
    # family: chat stands for them.
    *[Case(f"{fam}-{kind(s)}-leaves-during-a-slow-non-final-settle", fam, s, failing_first=0.0,
           plane={"settle": lambda then: Slow(1.0, then, times=1, when=non_final)}, leave_after=0.3,
           account="abandon") for fam in ("chat",) for s in STREAMS],
    *[Case(f"{fam}-{kind(s)}-leaves-while-a-non-final-settle-raises", fam, s, failing_first=0.0,
           plane={"settle": lambda then: Raises(then, times=2, when=non_final)}, leave_after=0.3,
           account="abandon") for fam in ("chat",) for s in STREAMS],
    # No departure: the first rung fails just before the deadline and its
    # settlement raises twice, taken after the deadline.
    *[Case(f"{fam}-{kind(s)}-non-final-settle-raises-at-the-deadline", fam, s, failing_first=0.85,
           plane={"settle": lambda then: Raises(then, times=2, when=non_final)},
           config={"request_timeout_seconds": 1}, account="any") for fam in ("chat",) for s in STREAMS],
    # The client leaves while its answer is held back: the buffered output
    # guardrail is deciding, or the input guardrail's verdict is pending.
    # The client saw none of it: settled as a cut stream is.
    *[Case(f"{fam}-{kind(s)}-leaves-during-enforce-output", fam, s, admission={"output_guardrail": "buffer"},
           plane={"enforce_output": lambda then: Slow(1.0, then)}, leave_after=0.5, account="failed",
           failure_class="cancelled") for fam in FAMILIES for s in STREAMS],
    *[Case(f"{fam}-{kind(s)}-leaves-while-input-is-pending", fam, s, admission={"guardrail_input_pending": True},
           plane={"guardrail_input_status": lambda then: pending_input}, leave_after=1.0, account="failed",
           failure_class="cancelled") for fam in FAMILIES for s in STREAMS],
    # A held answer whose final settle raises (tries at 0, 0.1 and 0.6 s,
    # taken at 2.6 s) and whose client leaves at 0.3 s, before any try was
    # taken: the tries left carry the cut account. Whole, held by the
    # buffered output guardrail, and on a ladder whose first rung failed.
    *[Case(f"{fam}-whole-leaves-while-the-final-settle-raises", fam, False,
           plane={"settle": lambda then: Raises(then, times=3, when=final)}, leave_after=0.3, account="failed",
           failure_class="cancelled") for fam in FAMILIES],
    *[Case(f"{fam}-stream-held-by-the-guardrail-leaves-while-the-final-settle-raises", fam, True,
           admission={"output_guardrail": "buffer"}, plane={"settle": lambda then: Raises(then, times=3, when=final)},
           leave_after=0.3, account="failed", failure_class="cancelled") for fam in FAMILIES],
    *[Case(f"{fam}-whole-ladder-leaves-while-the-final-settle-raises", fam, False, failing_first=0.0,
           plane={"settle": lambda then: Raises(then, times=3, when=final)}, leave_after=0.3, account="failed",
           failure_class="cancelled") for fam in ("chat",)],
    # A settle slower than any fixed bound (12 s): the client waits for it
    # and gets the whole answer, a stream with keep-alives meanwhile.
    *[Case(f"{fam}-{kind(s)}-final-settle-takes-12s", fam, s,
           plane={"settle": lambda then: Slow(12.0, then, times=1, when=final)},
           shown=b": keepalive\n\n" if s else None) for fam in FAMILIES for s in STREAMS],
]


def leave(port: int, request: httpx.Request, after: float) -> None:
    """Sends `request` over a raw socket and closes it `after` seconds later."""
    payload = request.read()
    head = "".join(f"{k}: {v}\r\n" for k, v in request.headers.items() if k.lower() not in ("host", "content-length"))
    raw = (f"{request.method} {request.url.raw_path.decode()} HTTP/1.1\r\nhost: 127.0.0.1\r\n{head}"
           f"content-length: {len(payload)}\r\n\r\n").encode() + payload
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(raw)
        time.sleep(after)


def inject(plane: GatewayPlane, faults: dict[str, Any]) -> list[str]:
    """Replaces the plane's methods named in `faults` (see `Case.plane`);
    returns the arguments the raising methods refused."""
    refused: list[str] = []
    for method, fault in faults.items():
        if fault == "slow":
            plane.script[method] = Slow(1.6, plane.script[method])
            continue
        plain = plane.script.get(method)
        replaced = fault(plain) if callable(fault) else Raises(plain)
        plane.script[method] = replaced
        if isinstance(replaced, Raises):
            refused = replaced.refused
    return refused


def check_attempts(plane: GatewayPlane, refused: list[str]) -> None:
    """Each attempt settled at most once by the calls the plane took, and no
    settle of an attempt started after its final one."""
    calls = [json.loads(c.argument) for c in plane.calls_to("settle")]
    left = list(refused)
    taken: dict[str, int] = {}
    final_at: dict[str, int] = {}
    for index, (call, a) in enumerate(zip(plane.calls_to("settle"), calls)):
        if call.argument in left:
            left.remove(call.argument)
        else:
            taken[a["attempt_id"]] = taken.get(a["attempt_id"], 0) + 1
            if a["finalize"]:
                final_at.setdefault(a["attempt_id"], index)
    assert all(n == 1 for n in taken.values()), taken
    for index, a in enumerate(calls):
        final = final_at.get(a["attempt_id"])
        assert final is None or index <= final, (a["attempt_id"], calls)


def settled_accounts(plane: GatewayPlane, refused: list[str], before: tuple[int, int],
                     unowed: tuple[str, ...] = ()) -> dict[str, list[dict]]:
    """Waits until every request the plane admitted, but those `unowed`, has
    a final account and the gauges are back to `before`, then returns the
    final accounts by request id (an abandonment as outcome "abandon")."""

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

    wait_for(lambda: gauges() == before and 1 <= plane._requests <= len(finals()) + len(unowed), timeout=15)
    time.sleep(0.3)  # lets a wrong second account arrive
    accounts = finals()
    assert gauges() == before
    owed = [f"req-{i}" for i in range(1, plane._requests + 1) if f"req-{i}" not in unowed]
    assert sorted(accounts) == sorted(owed), accounts
    for request_id, finals_of in accounts.items():
        assert len(finals_of) == 1, (request_id, finals_of)
    check_attempts(plane, refused)
    return accounts


def check_ours(ours: dict, case: Case, whole: bool, received: bytes) -> None:
    """The first request's account: never "completed" for an answer the
    client did not receive whole, and the case's outcome unless "any"
    ("settled-first": "completed", for an answer settled before it was sent)."""
    if case.account == "settled-first":
        assert ours["outcome"] == "completed", ours
        return
    if ours["outcome"] == "completed":
        assert whole, received[-300:]
    if case.account != "any":
        assert ours["outcome"] == case.account, ours
    if case.failure_class is not None:
        assert ours["failure"]["failure_class"] == case.failure_class, ours
        if case.failure_class == "cancelled" and ours["outcome"] != "abandon":
            assert ours["usage_incomplete_due_to_disconnect"] is True, ours


def send(gateway: Any, request: httpx.Request, case: Case, slow_headers: dict) -> bytes:
    """Sends the case's request, with a second client holding the only
    bridge permit when the case saturates it; what the client received
    (nothing when it leaves, or for an answer other than 200)."""
    saturating = None
    if case.saturate_after is not None:
        def saturate() -> None:
            time.sleep(case.saturate_after)
            with httpx.Client(timeout=20) as client:
                headers = httpx.Headers(request.headers)
                headers.update(slow_headers)
                slow = client.build_request(request.method, request.url, content=request.read(), headers=headers)
                client.send(slow)
        saturating = threading.Thread(target=saturate)
        saturating.start()
    received = b""
    if case.leave_after is not None:
        leave(gateway.port, request, case.leave_after)
    else:
        with httpx.Client(timeout=20) as client:
            r = client.send(request)
        received = r.content if r.status_code == 200 else b""
    if saturating is not None:
        saturating.join(20)
    return received


def slow_key(headers: dict) -> dict:
    return {"authorization": "Bearer sk-slow"} if "authorization" in headers else {"x-api-key": "sk-slow"}


def prepared(plane: GatewayPlane, case: Case) -> tuple[list[str], tuple[int, int]]:
    """Injects the case's faults: what the raising method refused, and the gauges before."""
    refused = inject(plane, case.plane)
    if case.saturate_after is not None:
        slow_auth_plane(1.5)(plane)
    return refused, gauges()


def fixed_bodies(admit: Callable[[str], str]) -> Callable[[str], str]:
    """Drops the `upstream_payload` of rungs that send a fixed body."""

    def wrapped(argument: str) -> str:
        document = json.loads(admit(argument))
        for template in document["route"]:
            if "upstream_body" in template:
                template.pop("upstream_payload", None)
        return json.dumps(document)

    return wrapped


def route_of(provider: FakeProvider, family: Family, case: Case) -> list[dict]:
    """The case's rungs, after scripting their replies."""
    frames = empty_completion() if case.empty else family.frames()
    url = provider.script(family.provider_path, Reply(sse=frames, gaps=dict(case.gaps)))
    extra = {"upstream_body": json.dumps({"model": "up-model", "stream": True})} if case.signed else {}
    route = [rung(url, family.dialect, **extra)]
    if case.failing_first is not None:
        failing = provider.script("/failing", Reply(status=500, json={"error": {"message": "boom", "type": "server_error"}},
                                                    gaps={-1: case.failing_first}))
        route.insert(0, rung(failing, family.dialect, deployment_id="dep-failing"))
    return route


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.name)
def test_every_admitted_request_has_one_account(case: Case):
    family = FAMILIES[case.family]
    with FakeProvider() as provider:
        plane = GatewayPlane(route_of(provider, family, case), admission=case.admission, keys=(TEST_KEY, "sk-slow"))
        plane.script["admit"] = fixed_bodies(plane.script["admit"])
        refused, before = prepared(plane, case)
        with running_gateway(plane, **{"request_timeout_seconds": 10, **case.config}) as gateway:
            request = httpx.Request("POST", gateway.base_url + family.path, headers=family.headers,
                                    json={**family.body, "stream": case.stream})
            received = send(gateway, request, case, slow_key(family.headers))
            accounts = settled_accounts(plane, refused, before)
    if case.signed:
        assert plane.calls_to("sign_dispatch"), "the row never signed a dispatch"
    # A stream settled before its last frames, when the client leaves while
    # that settlement waits, was settled by what the provider finished.
    whole = family.whole_end[case.stream] in received or case.saturate_after is not None
    check_ours(accounts["req-1"][0], case, whole, received)
    if case.shown is not None:
        assert case.shown in received, received[-300:]


# --- a keyed operation whose owner leaves during its final settle ------------------

KEYED_SETTLES = {
    "slow": lambda then: Slow(2.0, then, times=1, when=final),
    "raising": lambda then: Raises(then, times=3, when=final),
}


KEYED_ANSWERS = [("chat", False), ("responses", False), ("responses", True)]


@pytest.mark.parametrize("empty", [False, True], ids=["hello-world", "empty-completion"])
@pytest.mark.parametrize("fam,stream", KEYED_ANSWERS, ids=[f"{f}-{kind(s)}" for f, s in KEYED_ANSWERS])
@pytest.mark.parametrize("settle", sorted(KEYED_SETTLES))
def test_a_keyed_answer_is_published_when_its_owner_leaves_during_the_final_settle(fam: str, stream: bool,
                                                                                   settle: str, empty: bool):
    """The provider answers at 0.3 s, a joiner with the same key comes at
    0.15 s, the owner's client leaves at 1 s while the final settle is slow
    (2 s) or raising (taken on its fourth try, at 2.6 s): the account is
    taken "completed", so the joiner and a later retry with the key get the
    answer, and the operation is admitted, run and billed once. The same for
    an empty completion, whose answer the ladder decides, and for a
    Responses stream the client asked for (held whole: nothing commits it)."""
    family = FAMILIES[fam]
    case = Case(f"keyed-{settle}", fam, stream, gaps={-1: 0.3}, plane={"settle": KEYED_SETTLES[settle]},
                empty=empty)
    keyed = {**family.headers, "idempotency-key": "op-1"}
    body = {**family.body, "stream": stream}
    with FakeProvider() as provider:
        plane = GatewayPlane(route_of(provider, family, case))
        refused, before = prepared(plane, case)
        with running_gateway(plane, request_timeout_seconds=10) as gateway:
            request = httpx.Request("POST", gateway.base_url + family.path, headers=keyed, json=body)
            owner = threading.Thread(target=leave, args=(gateway.port, request, 1.0))
            owner.start()
            time.sleep(0.15)
            with httpx.Client(timeout=20) as client:
                joiner = client.post(gateway.base_url + family.path, headers=keyed, json=body)
                owner.join(20)
                accounts = settled_accounts(plane, refused, before)
                retry = client.post(gateway.base_url + family.path, headers=keyed, json=body)
    assert joiner.status_code == 200, joiner.text
    assert family.whole_end[stream] in joiner.content
    assert retry.status_code == 200 and retry.content == joiner.content
    assert accounts["req-1"][0]["outcome"] == "completed"
    assert len(plane.calls_to("admit")) == 1
    assert len(provider.requests_to(family.provider_path)) == 1


# The routes that admit through their own control-plane method: an admission
# answered after the request deadline is abandoned in the background.
TRANSCRIPTION = {"files": {"file": ("a.wav", wav(500), "audio/wav")}, "data": {"model": "voice"}}

LATE_ADMISSIONS = [
    ("images", "/v1/images/generations", "admit_images", {"json": {"prompt": "x"}}),
    ("embeddings", "/v1/embeddings", "admit_embeddings", {"json": {"model": "m", "input": "x"}}),
    ("speech", "/v1/audio/speech", "admit_speech", {"json": {"model": "voice", "input": "hi"}}),
    ("transcription", "/v1/audio/transcriptions", "admit_transcription", TRANSCRIPTION),
    ("decisions", "/v1/velmora", "admit_decisions", {"json": {"q": "anything"}}),
    ("openai-decisions", "/v1/decisions", "admit_openai_decisions", {"json": {"q": "anything"}}),
]


@pytest.mark.parametrize("path,method,body", [row[1:] for row in LATE_ADMISSIONS],
                         ids=[row[0] for row in LATE_ADMISSIONS])
def test_an_admission_after_the_deadline_is_abandoned(path: str, method: str, body: dict):
    plane = GatewayPlane([], script={method: Slow(1.6, json.dumps({"request_id": "req-late"}))})
    before = gauges()
    with running_gateway(plane, request_timeout_seconds=1) as gateway:
        r = httpx.post(gateway.base_url + path, **body, headers={"authorization": f"Bearer {TEST_KEY}"},
                       timeout=20)
        assert r.status_code == 503, r.text
        abandons = wait_for(lambda: plane.arguments("abandon"), timeout=10)
        time.sleep(0.3)  # lets a wrong second account arrive
        abandons = plane.arguments("abandon")
    assert abandons == [{"request_id": "req-late", "failure": {"failure_class": "timeout",
                                                               "safe_message": "gateway execution deadline exceeded"}}]
    assert plane.calls_to("settle") == []
    wait_for(lambda: gauges() == before, timeout=10)


# A reply that breaks its wire contract answers 500, and the operator the
# answer sends to the logs finds one line there naming the reader's reason
# and the member it lies in, never a value of the document.
@pytest.mark.parametrize("contract,member,admission,script", [
    ("admission", "route", {"route": "s3cr3t-route"}, {}),
    ("admission", "maximum_total_attempts", {"maximum_total_attempts": "s3cr3t"}, {}),
    ("attempt", "route_depth", {}, {"start_attempt": json.dumps({"attempt_id": "s3cr3t", "route_depth": "0"})}),
], ids=["admission", "admission-cap", "attempt"])
def test_a_broken_wire_contract_is_logged(capfd, contract: str, member: str, admission: dict, script: dict):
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
    assert (lines[0]["contract"], lines[0]["member"]) == (contract, member) and lines[0]["reason"]
    assert "s3cr3t" not in json.dumps(lines[0])


# --- Responses over a WebSocket session -----------------------------------------

# The provider finishes at 2.5 s of a 3 s request timeout and the final
# settle runs past the frame deadline: retried (a public 503 three times,
# then taken) or slow. The answer follows its account as on HTTP, and the
# frame queued behind it is served after it.
FINISHES_LATE = {3: 2.5}
# An empty completion holds no token: it finishes at 1.8 s, before the
# first-token timeout (2.25 s), and a 4 s settle still ends past the frame
# deadline (5 s).
EMPTY_FINISHES_LATE = {1: 1.8}


WS_CASES = answered_empty([
    Case("ok", "responses", True),
    Case("settle-raises-past-the-frame-deadline", "responses", True, gaps=FINISHES_LATE,
         plane={"settle": lambda then: Raises(then, times=3, when=final,
                                               error=public_error(503, "unavailable", "Settlement store down."))},
         config={"request_timeout_seconds": 3}, queued_after=1.0),
    *[Case(f"settle-takes-{seconds}s-past-the-frame-deadline", "responses", True, gaps=FINISHES_LATE,
           plane={"settle": lambda then, seconds=seconds: Slow(seconds, then, times=1, when=final)},
           config={"request_timeout_seconds": 3}, queued_after=1.0) for seconds in (4, 8)],
    # Held by the buffered output guardrail: the whole answer is made, then
    # settled, before its first frame.
    Case("held-by-the-guardrail-settle-raises-past-the-frame-deadline", "responses", True, gaps=FINISHES_LATE,
         admission={"output_guardrail": "buffer"},
         plane={"settle": lambda then: Raises(then, times=3, when=final,
                                               error=public_error(503, "unavailable", "Settlement store down."))},
         config={"request_timeout_seconds": 3}, queued_after=1.0),
    Case("held-by-the-guardrail-settle-takes-4s-past-the-frame-deadline", "responses", True, gaps=FINISHES_LATE,
         admission={"output_guardrail": "buffer"},
         plane={"settle": lambda then: Slow(4, then, times=1, when=final)},
         config={"request_timeout_seconds": 3}, queued_after=1.0),
    Case("settle-takes-12s", "responses", True, gaps=FINISHES_LATE,
         plane={"settle": lambda then: Slow(12, then, times=1, when=final)},
         config={"request_timeout_seconds": 3}, queued_after=1.0),
    Case("settle-raises-once", "responses", True, plane={"settle": "raise"}),
    Case("stall-settle-raises", "responses", True, gaps={-1: 2.0}, plane={"settle": "raise"},
         config={"request_timeout_seconds": 1}, account="failed"),
    Case("leaves-before-head", "responses", True, gaps={-1: 1.0}, leave_after=0.3, account="failed"),
    Case("leaves-mid-stream", "responses", True, gaps={2: 1.0}, leave_after=0.4, account="failed"),
    Case("leaves-during-settle", "responses", True, gaps={3: 0.4}, config={"callback_permits": 1},
         saturate_after=0.2, leave_after=0.8, account="any"),
    Case("admit-after-deadline", "responses", True, plane={"admit": "slow"}, config={"request_timeout_seconds": 1},
         account="abandon"),
]) + [
    # No token before the first-token timeout (2.25 s): the ladder settles the
    # failure for 4 s, past the frame deadline, and its error frame still
    # follows the account, as the error does over HTTP.
    Case("a-failure-whose-settle-takes-4s-past-the-frame-deadline", "responses", True, gaps=FINISHES_LATE,
         empty=True, plane={"settle": lambda then: Slow(4, then, times=1, when=final)},
         config={"request_timeout_seconds": 3}, account="failed", failure_class="timeout"),
]


WS_TERMINALS = ("error", "response.completed", "response.failed", "response.incomplete")


@pytest.mark.parametrize("case", WS_CASES, ids=lambda c: c.name)
def test_every_request_of_a_websocket_session_has_one_account(case: Case):
    with FakeProvider() as provider:
        frames = empty_completion() if case.empty else openai_stream("Hello", " world")
        url = provider.script(CHAT, Reply(sse=frames, gaps=case.gaps))
        plane = GatewayPlane([rung(url)], admission=case.admission, keys=(TEST_KEY, "sk-slow"))
        refused, before = prepared(plane, case)
        with running_gateway(plane, **{"request_timeout_seconds": 10, **case.config}) as gateway:
            answers: list[dict] = []
            saturating = threading.Thread(target=lambda: (
                time.sleep(case.saturate_after or 0),
                httpx.post(gateway.base_url + CHAT, json=FAMILIES["chat"].body,
                           headers={"authorization": "Bearer sk-slow"}, timeout=20)))
            frame = json.dumps({"type": "response.create", "model": "demo-model", "input": "hi"})
            requests = 1 if case.queued_after is None else 2
            with connect(f"ws://127.0.0.1:{gateway.port}/v1/responses", open_timeout=10,
                         additional_headers={"Authorization": f"Bearer {TEST_KEY}"}) as ws:
                ws.send(frame)
                if case.saturate_after is not None:
                    saturating.start()
                if case.queued_after is not None:
                    time.sleep(case.queued_after)
                    ws.send(frame)
                if case.leave_after is not None:
                    time.sleep(case.leave_after)
                else:
                    while len(terminals := [a for a in answers if a["type"] in WS_TERMINALS]) < requests:
                        answers.append(json.loads(ws.recv(timeout=30)))
            if case.saturate_after is not None:
                saturating.join(20)
            accounts = settled_accounts(plane, refused, before)
    terminals = [a for a in answers if a["type"] in WS_TERMINALS]
    # A stream settled before its last frames, when the client leaves while
    # that settlement waits, was settled by what the provider finished.
    whole = bool(terminals) and terminals[0]["type"] == "response.completed" or case.saturate_after is not None
    check_ours(accounts["req-1"][0], case, whole, json.dumps(terminals[:1]).encode())
    if case.queued_after is not None:
        # The frame queued behind the first request is served after it.
        assert [t["type"] for t in terminals] == ["response.completed"] * 2, terminals
        assert accounts["req-2"][0]["outcome"] == "completed", accounts["req-2"]


# --- the routes that answer one body: images, embeddings, decisions, speech --------

@dataclass
class OneBody:
    path: str
    admit: str
    # The request as httpx takes it (`json`, or `files` and `data`).
    body: dict
    # Members of the admission document besides the common ones.
    admission: dict
    dialect: str
    reply: Reply
    # Bytes only a whole answer holds.
    whole: bytes


DECISION_ANSWER = {"answers": {"q1": {"type": "choice", "choice": "yes", "confidence": 0.8,
                                      "probabilities": {"yes": 0.6, "no": 0.4}, "reason": "short"}},
                   "usage": {"input_tokens": 12, "output_tokens": 3}}

ONE_BODY = {
    "images": OneBody("/v1/images/generations", "admit_images", {"json": {"prompt": "a cat"}}, {"image_count": 1},
                      "openai_compatible",
                      Reply(json={"created": 1, "data": [{"b64_json": "cG5n"}],
                                  "usage": {"input_tokens": 1, "output_tokens": 2, "total_tokens": 3}}),
                      b'"b64_json"'),
    "embeddings": OneBody("/v1/embeddings", "admit_embeddings", {"json": {"input": "a"}}, {"input_count": 1},
                          "openai_compatible", Reply(json={"data": [{"embedding": [1]}], "usage": {"prompt_tokens": 1}}),
                          b'"embedding"'),
    "decisions": OneBody("/v1/velmora", "admit_decisions", {"json": {}},
                         {"wire": "velmora", "questions": {"q1": {"type": "choice",
                                                                  "criteria": {"yes": "approve", "no": "reject"}}}},
                         "quillet_velmora", Reply(json=DECISION_ANSWER), b'"answers"'),
    "speech": OneBody("/v1/audio/speech", "admit_speech", {"json": {"model": "voice", "input": "hi"}},
                      {"billing_modes": ["characters"], "input_characters": 2}, "openai_compatible",
                      Reply(raw=b"ID3-mp3-bytes", headers={"content-type": "audio/mpeg"}), b"ID3-mp3-bytes"),
    "transcription": OneBody("/v1/audio/transcriptions", "admit_transcription", TRANSCRIPTION,
                             {"billing_modes": ["audio_second"], "maximum_audio_milli": 2000}, "openai_compatible",
                             Reply(json={"text": "plain words", "duration": 0.5}), b"plain words"),
}

ONE_BODY_CASES = [
    *[Case(f"{fam}-ok", fam, False) for fam in ONE_BODY],
    *[Case(f"{fam}-settle-raises-once", fam, False, plane={"settle": "settle"}) for fam in ONE_BODY],
    # A start_attempt that raises is the control plane ending the request
    # itself: the guard is disarmed and no account is owed.
    *[Case(f"{fam}-start_attempt-raises-once", fam, False, plane={"start_attempt": "raise"}, account="unowed")
      for fam in ONE_BODY],
    # A provider silent past the request deadline, and a settle that raises once.
    *[Case(f"{fam}-stall-settle-raises", fam, False, gaps={-1: 2.0}, plane={"settle": "settle"},
           config={"request_timeout_seconds": 1}, account="failed") for fam in ONE_BODY],
    *[Case(f"{fam}-leaves-waiting-for-provider", fam, False, gaps={-1: 1.0}, leave_after=0.3, account="failed")
      for fam in ONE_BODY],
    # The client leaves while the settlement waits for the only bridge permit:
    # a one-body answer is settled before it is sent, so the account is the
    # provider's answer, sent or not.
    *[Case(f"{fam}-leaves-during-settle", fam, False, gaps={-1: 0.4}, config={"callback_permits": 1},
           saturate_after=0.2, leave_after=0.8, account="settled-first") for fam in ONE_BODY],
    # start_attempt answered after the request deadline: the attempt it
    # started is settled in the background, as timed out.
    *[Case(f"{fam}-start-after-deadline", fam, False, plane={"start_attempt": "slow"},
           config={"request_timeout_seconds": 1}, account="any", failure_class="timeout") for fam in ONE_BODY],
]


def admit_one_body(plane: GatewayPlane, route: OneBody) -> Callable[[str], str]:
    """An admission answer that numbers the requests as the chat plane does."""

    def admit(argument: str) -> str:
        with plane._lock:
            plane._requests += 1
            request_id = f"req-{plane._requests}"
        rungs = [{**template, "upstream_payload": {"model": "up-model"}, "idempotency_key": f"{request_id}-{depth}"}
                 for depth, template in enumerate(plane.route)]
        return json.dumps({"request_id": request_id, "alias": "demo-model", "alias_revision_id": "rev-1",
                           "exact_model_id": "up-model", "route_reason": "primary", "route": rungs,
                           "maximum_total_attempts": 2, "maximum_same_deployment_attempts": 1, **route.admission})

    return admit


@pytest.mark.parametrize("case", ONE_BODY_CASES, ids=lambda c: c.name)
def test_every_one_body_request_has_one_account(case: Case):
    route = ONE_BODY[case.family]
    with FakeProvider() as provider:
        url = provider.script("/p0", Reply(**{**route.reply.__dict__, "gaps": dict(case.gaps)}))
        plane = GatewayPlane([rung(url, route.dialect)], keys=(TEST_KEY, "sk-slow"))
        plane.script[route.admit] = admit_one_body(plane, route)
        refused, before = prepared(plane, case)
        with running_gateway(plane, **{"request_timeout_seconds": 10, **case.config}) as gateway:
            headers = {"authorization": f"Bearer {TEST_KEY}"}
            request = httpx.Request("POST", gateway.base_url + route.path, headers=headers, **route.body)
            received = send(gateway, request, case, slow_key(headers))
            unowed = ("req-1",) if case.account == "unowed" else ()
            accounts = settled_accounts(plane, refused, before, unowed)
    if not unowed:
        check_ours(accounts["req-1"][0], case, route.whole in received, received)


# A served answer of every one-body route echoes the client's request id
# byte for byte, as the model routes do: the byte 0xE9 (é read as Latin-1)
# comes back as 0xE9.
OPENAI_DECISIONS = OneBody("/v1/decisions", "admit_openai_decisions", {"json": {}}, {"wire": "openai"},
                           "openai_responses",
                           Reply(json={"answers": [], "usage": {"input_tokens": 10, "output_tokens": 1}}),
                           b'"answers"')


@pytest.mark.parametrize("family", [*ONE_BODY, "openai-decisions"])
def test_every_one_body_route_echoes_a_latin1_request_id_byte_for_byte(family: str):
    route = {**ONE_BODY, "openai-decisions": OPENAI_DECISIONS}[family]
    with FakeProvider() as provider:
        url = provider.script("/p0", route.reply)
        plane = GatewayPlane([rung(url, route.dialect)])
        plane.script[route.admit] = admit_one_body(plane, route)
        with running_gateway(plane) as gateway:
            headers = {"authorization": f"Bearer {TEST_KEY}", "x-client-request-id": b"cid-\xe9"}
            r = httpx.post(gateway.base_url + route.path, headers=headers, timeout=30, **route.body)
    assert r.status_code == 200, r.text
    assert route.whole in r.content
    assert [v for n, v in r.headers.raw if n == b"x-client-request-id"] == [b"cid-\xe9"]


# --- batches: control-plane pass-through, nothing admitted --------------------------

BATCH_CREATE = {"input_file_id": "file_1", "endpoint": "/v1/chat/completions", "completion_window": "24h"}


@pytest.mark.parametrize("config,leave_after", [({}, 0.3), ({"callback_permits": 1}, 0.3), ({}, None)],
                         ids=["leaves-during-call", "leaves-waiting-for-the-permit", "ok"])
def test_a_batch_call_leaves_no_account_and_no_task(config, leave_after):
    created = json.dumps({"status": 200, "body": {"id": "batch_1", "object": "batch"}})
    plane = GatewayPlane([], script={"batch_create": Slow(1.0, created)})
    before = gauges()
    headers = {"authorization": f"Bearer {TEST_KEY}"}
    with running_gateway(plane, **config) as gateway:
        # A first call holds the only permit when there is one.
        holding = threading.Thread(target=httpx.post, args=(gateway.base_url + "/v1/batches",),
                                   kwargs={"json": BATCH_CREATE, "headers": headers, "timeout": 20})
        holding.start()
        time.sleep(0.1)
        if leave_after is not None:
            leave(gateway.port, httpx.Request("POST", gateway.base_url + "/v1/batches", json=BATCH_CREATE,
                                              headers=headers), leave_after)
        else:
            assert httpx.post(gateway.base_url + "/v1/batches", json=BATCH_CREATE, headers=headers,
                              timeout=20).json()["id"] == "batch_1"
        holding.join(20)
        wait_for(lambda: gauges() == before, timeout=10)
    assert plane.calls_to("settle") == [] and plane.calls_to("abandon") == []


# --- an input guardrail that refuses while the attempt waits for its provider -------

def test_an_input_refusal_during_the_attempt_is_settled_as_cancelled_before_approval():
    started = time.monotonic()

    def status(argument: str) -> str:
        if time.monotonic() - started < 0.5:
            return json.dumps({"action": "pending"})
        return json.dumps({"action": "error", "failure": {"failure_class": "guardrail", "safe_message": "no"}})

    with FakeProvider() as provider:
        url = provider.script("/v1/chat/completions", Reply(sse=openai_stream("Hello"), gaps={-1: 2.0}))
        plane = GatewayPlane([rung(url)], admission={"guardrail_input_pending": True},
                             script={"guardrail_input_status": status})
        before = gauges()
        with running_gateway(plane, request_timeout_seconds=10) as gateway:
            r = httpx.post(gateway.base_url + CHAT, json={**FAMILIES["chat"].body, "stream": True},
                           headers=FAMILIES["chat"].headers, timeout=20)
            accounts = settled_accounts(plane, [], before)
    assert r.status_code != 200 and b"[DONE]" not in r.content, r.content
    [ours] = accounts["req-1"]
    assert ours["outcome"] == "failed"
    assert (ours["failure"]["failure_class"], ours["failure"]["safe_message"]) == (
        "cancelled", "Generation cancelled before input approval.")
    # The provider had the request and answered nothing before the refusal.
    assert ours["dispatched"] is True and ours["usage_incomplete_due_to_disconnect"] is True


# --- a request cut off by shutdown on a busy machine -------------------------------

@pytest.mark.parametrize("stream", STREAMS, ids=kind)
def test_a_request_cut_by_shutdown_is_settled_before_serve_returns(stream: bool):
    """On one processor, a request still running when the graceful period
    ends (a stream waiting for its output guardrail's decision, a whole
    answer for its provider) is dropped with the run time, and still settled
    before `serve` returns."""
    family = FAMILIES["chat"]
    body = {**family.body, "stream": stream}
    with FakeProvider() as provider:
        url = provider.script(family.provider_path, Reply(sse=family.frames(), gaps={2: 5.0}))
        route = [{**rung(url), "upstream_payload": upstream_payload("openai_compatible", body, "up-model"),
                  "idempotency_key": "req-1-0"}]
        document = {"request_id": "req-1", "alias": "demo-model", "alias_revision_id": "rev-1", "stream": stream,
                    "include_usage": False, "exact_model_id": "up-model", "route_reason": "primary", "route": route,
                    "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1,
                    "output_guardrail": "stream" if stream else "off"}
        script = {"authenticate": "{}", "admit": json.dumps(document), "settle": "{}", "abandon": "{}",
                  "start_attempt": json.dumps({"attempt_id": "req-1-attempt-0", "route_depth": 0}),
                  "enforce_output_segment": json.dumps({"action": "allow", "release": "", "pending": ""})}
        recorded: list[list[str]] = []

        def client(port: int) -> None:
            with contextlib.suppress(httpx.HTTPError):
                httpx.post(f"http://127.0.0.1:{port}{CHAT}", json=body, headers=family.headers, timeout=20)
        with pinned_gateway(script, first_processors(1), recorded, delays={"enforce_output_segment": 3.0},
                            graceful_timeout_seconds=0.5) as (port, _):
            reading = threading.Thread(target=client, args=(port,))
            reading.start()
            wait_for(lambda: provider.received, timeout=10)
            time.sleep(0.3)
        reading.join(20)
    accounts = [json.loads(argument) for method, argument in recorded
                if method == "abandon" or method == "settle" and json.loads(argument)["finalize"]]
    assert len(accounts) == 1, recorded
    assert accounts[0]["request_id"] == "req-1"
