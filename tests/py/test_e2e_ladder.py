"""The attempt ladder end to end: `serve`, a control plane that hands out the
rungs a case scripts, and scripted fake providers on 127.0.0.1. One row per
path of the ladder besides plain fail-over and a relayed 429 (those are in
test_e2e_chat.py): throttle redial, back-off and its fit test, a tool-search
round, dispatch signing, refusal fail-over and fail-over-only rungs."""
from __future__ import annotations

import hashlib
import json
from dataclasses import dataclass, field
from typing import Any, Callable

import httpx
import pytest

from fake_providers import FakeProvider, Reply, chat_chunk, gemini_call_stream, openai_error, openai_stream, sse
from gateway_harness import TEST_KEY, GatewayPlane, rung, running_gateway, settled_outcomes, upstream_payload

BODY = {"model": "demo-model", "messages": [{"role": "user", "content": "Say hello"}]}
REFUSAL = [sse(chat_chunk({"role": "assistant", "content": None, "refusal": None})), sse(chat_chunk({"refusal": "I can't help."})),
           sse(chat_chunk({}, "stop")), sse("[DONE]")]
SEARCH_CALL = {"id": "call_s1", "name": "tool_search", "arguments": '{"query":"weather"}'}
WRONG_RUNG = "gateway attempt wire contract failed: failover-only rung reserved outside its rules"
REDIAL = {"max_attempts": 2, "base_delay_ms": 1, "max_delay_ms": 10}
BACKOFF = {"type": "exponential", "base_delay_ms": 1, "max_delay_ms": 10, "multiplier": 2.0}
# A rung's fixed request body, signed by the control plane before dispatch.
UPSTREAM_BODY = json.dumps({"model": "up-model", "stream": True, "messages": BODY["messages"]})


@dataclass
class Case:
    name: str
    # Each rung: (path, extra rung members); every path answers the replies
    # scripted for it, in turn.
    route: list[tuple[str, dict]]
    replies: dict[str, list[Reply]]
    # The depths the control plane hands out, one per "start_attempt"; it
    # answers exhausted after the last.
    depths: list[int]
    status: int
    # What the walk told "start_attempt" each time: (current_depth, the marks
    # that were set, the previous failure's class and retryable_same_deployment).
    starts: list[tuple]
    settled: list[str]
    hits: dict[str, int]
    text: str | None = None
    admission: dict = field(default_factory=dict)
    config: dict = field(default_factory=dict)
    # Control-plane methods replaced, given the case's provider.
    script: Callable[[FakeProvider], dict] | None = None
    check: Callable[[Any, FakeProvider, httpx.Response], None] | None = None


def tool_search_round(path: str, dialect: str = "openai_compatible") -> Callable[[FakeProvider], dict]:
    """One round over the call the dial withheld, whose rung dials `path`."""
    def script(provider: FakeProvider) -> dict:
        wire = rung(provider.url(path), dialect, deployment_id="dep-search")
        wire["upstream_payload"] = upstream_payload(dialect, BODY, "up-model")
        wire["idempotency_key"] = "round-1"

        def round_reply(argument: str) -> str:
            [call] = json.loads(argument)["calls"]
            return json.dumps({"wire": wire, "rounds": [{"call_id": call["call_id"], "query": "weather",
                                                         "matched": ["get_weather"]}]})
        return {"tool_search_round": round_reply}
    return script


def check_gemini_dials(plane: Any, provider: FakeProvider, r: httpx.Response) -> None:
    # Both dials numbered their first call 0; the withheld call and the one
    # the client is shown still differ.
    [round_argument] = plane.arguments("tool_search_round")
    [withheld] = round_argument["calls"]
    [shown] = r.json()["choices"][0]["message"]["tool_calls"]
    assert (withheld["name"], shown["function"]["name"]) == ("tool_search", "get_weather")
    assert withheld["call_id"].startswith("gemini-call-") and withheld["call_id"].endswith("-0")
    assert shown["id"].startswith("gemini-call-") and shown["id"].endswith("-0")
    assert withheld["call_id"] != shown["id"]


def signed(body: str) -> str:
    return "sig-" + hashlib.sha256(body.encode()).hexdigest()


def sign(provider: FakeProvider) -> dict:
    return {"sign_dispatch": lambda argument: json.dumps(
        {"headers": {"x-signature": signed(json.loads(argument)["body"])}})}


def refuse_signing(provider: FakeProvider) -> dict:
    def refused(argument: str) -> str:
        raise RuntimeError("no signing key")
    return {"sign_dispatch": refused}


def check_search(plane: Any, provider: FakeProvider, r: httpx.Response) -> None:
    [round_argument] = plane.arguments("tool_search_round")
    assert {k: round_argument[k] for k in ("route_depth", "round", "calls")} == {
        "route_depth": 0, "round": 1,
        "calls": [{"call_id": "call_s1", "name": "tool_search", "arguments": '{"query":"weather"}'}]}
    # The round's attempt is settled, not final; the last one counts the round.
    first, last = plane.arguments("settle")
    assert (first["finalize"], "tool_search_requests" in first) == (False, False)
    assert (last["finalize"], last.get("tool_search_requests")) == (True, 1)
    # The withheld call never reaches the client.
    assert "call_s1" not in r.text


def check_signed(plane: Any, provider: FakeProvider, r: httpx.Response) -> None:
    [asked] = plane.arguments("sign_dispatch")
    [sent] = provider.requests_to("/signed")
    assert asked["body"] == UPSTREAM_BODY and asked["url"] == provider.url("/signed")
    assert sent.body == json.loads(UPSTREAM_BODY)
    # The signed header replaces the rung's own, whatever its case.
    assert sent.headers["x-signature"] == signed(UPSTREAM_BODY)
    assert "unsigned" not in sent.headers.values()


def check_signing_refused(plane: Any, provider: FakeProvider, r: httpx.Response) -> None:
    [settled] = plane.arguments("settle")
    assert settled["failure"]["failure_class"] == "provider_authentication"
    assert settled["failure"]["safe_message"] == "provider dispatch signing failed"
    assert settled["finalize"] is True
    assert r.json()["error"] == {"message": "provider dispatch signing failed", "type": "api_error", "param": None,
                                 "code": "all_routes_failed"}


def check_refusal_served(plane: Any, provider: FakeProvider, r: httpx.Response) -> None:
    # The client gets the refusal as a completion; the attempt is settled as refused.
    message = r.json()["choices"][0]["message"]
    assert message["refusal"] == "I can't help."
    [settled] = plane.arguments("settle")
    assert (settled["failure"]["failure_class"], settled["finalize"]) == ("refusal", True)


def check_wrong_rung(plane: Any, provider: FakeProvider, r: httpx.Response) -> None:
    [settled] = plane.arguments("settle")
    assert settled["failure"]["safe_message"] == WRONG_RUNG
    assert r.json()["error"]["code"] == "internal_error"


CASES = [
    Case("throttle redial on the same rung",
         route=[("/a", {"throttle_redial_budget": 1})], admission={"throttle_redial": REDIAL},
         replies={"/a": [openai_error(429, "slow down", error_type="rate_limit_error"),
                         Reply(sse=openai_stream("Hello"))]},
         depths=[0, 0], status=200, text="Hello", hits={"/a": 2}, settled=["failed", "completed"],
         starts=[(None, [], None), (0, ["throttle_backoff"], ("throttled", False))]),
    Case("no redial on a rung without redial budget",
         route=[("/a", {"throttle_redial_budget": 0})], admission={"throttle_redial": REDIAL},
         replies={"/a": [openai_error(429, "slow down", error_type="rate_limit_error")]},
         depths=[0, 0], status=429, hits={"/a": 1}, settled=["failed"], starts=[(None, [], None)]),
    Case("back-off, then the same rung again",
         route=[("/b", {}), ("/c", {})],
         admission={"backoff": BACKOFF, "maximum_same_deployment_attempts": 2},
         config={"request_timeout_seconds": 30, "time_to_first_byte_seconds": 5},
         replies={"/b": [openai_error(500, "boom", error_type="server_error"), Reply(sse=openai_stream("Hello"))]},
         depths=[0, 0], status=200, text="Hello", hits={"/b": 2, "/c": 0}, settled=["failed", "completed"],
         starts=[(None, [], None), (0, [], ("provider_internal", True))]),
    # The wait must fit before the deadline beside the first-byte budget; it
    # does not here, so the same rung is no longer offered and the next one serves.
    Case("a back-off that does not fit moves on",
         route=[("/b", {}), ("/c", {})],
         admission={"backoff": BACKOFF, "maximum_same_deployment_attempts": 2},
         config={"request_timeout_seconds": 30, "time_to_first_byte_seconds": 40},
         replies={"/b": [openai_error(500, "boom", error_type="server_error")], "/c": [Reply(sse=openai_stream("Hi"))]},
         depths=[0, 1], status=200, text="Hi", hits={"/b": 1, "/c": 1}, settled=["failed", "completed"],
         starts=[(None, [], None), (0, [], ("provider_internal", False))]),
    Case("a tool-search round runs its replacement rung",
         route=[("/search", {})], admission={"tool_search": {"tool_name": "tool_search"}},
         replies={"/search": [Reply(sse=openai_stream(finish="tool_calls", tool_call=SEARCH_CALL))],
                  "/after-search": [Reply(sse=openai_stream("Sunny"))]},
         depths=[0, 0], status=200, text="Sunny", hits={"/search": 1, "/after-search": 1},
         settled=["completed", "completed"], starts=[(None, [], None), (0, ["tool_search_round"], None)],
         script=tool_search_round("/after-search"), check=check_search),
    Case("a Gemini dial after a tool-search round gives its calls ids of their own",
         route=[("/gemini-search", {"dialect": "gemini_generate_content"})],
         admission={"tool_search": {"tool_name": "tool_search"}},
         replies={"/gemini-search": [Reply(sse=gemini_call_stream({"name": "tool_search",
                                                                   "arguments": '{"query":"weather"}'}))],
                  "/gemini-after-search": [Reply(sse=gemini_call_stream({"name": "get_weather",
                                                                         "arguments": "{}"}))]},
         depths=[0, 0], status=200, hits={"/gemini-search": 1, "/gemini-after-search": 1},
         settled=["completed", "completed"], starts=[(None, [], None), (0, ["tool_search_round"], None)],
         script=tool_search_round("/gemini-after-search", "gemini_generate_content"), check=check_gemini_dials),
    Case("a rung with a fixed body is signed before dispatch",
         route=[("/signed", {"upstream_body": UPSTREAM_BODY, "headers": {"X-Signature": "unsigned"}})],
         replies={"/signed": [Reply(sse=openai_stream("Hello"))]},
         depths=[0], status=200, text="Hello", hits={"/signed": 1}, settled=["completed"],
         starts=[(None, [], None)], script=sign, check=check_signed),
    Case("a refused signature sends nothing",
         route=[("/signed", {"upstream_body": UPSTREAM_BODY}), ("/plain", {})],
         replies={"/plain": [Reply(sse=openai_stream("Hello"))]},
         depths=[0, 1], status=502, hits={"/signed": 0, "/plain": 0}, settled=["failed"],
         starts=[(None, [], None)], script=refuse_signing, check=check_signing_refused),
    Case("a refusal fails over when the admission allows it",
         route=[("/r1", {}), ("/r2", {})], admission={"refusal_failover": True},
         replies={"/r1": [Reply(sse=REFUSAL)], "/r2": [Reply(sse=openai_stream("Hello"))]},
         depths=[0, 1], status=200, text="Hello", hits={"/r1": 1, "/r2": 1}, settled=["failed", "completed"],
         starts=[(None, [], None), (0, [], ("refusal", False))]),
    Case("a refusal is served when the admission keeps it",
         route=[("/r1", {}), ("/r2", {})],
         replies={"/r1": [Reply(sse=REFUSAL)], "/r2": [Reply(sse=openai_stream("Hello"))]},
         depths=[0, 1], status=200, hits={"/r1": 1, "/r2": 0}, settled=["failed"],
         starts=[(None, [], None)], check=check_refusal_served),
    Case("a fail-over-only rung takes a failure it lists",
         route=[("/f1", {}), ("/f2", {"failover_only_on": ["provider_not_found"]})],
         replies={"/f1": [openai_error(404, "no such model")], "/f2": [Reply(sse=openai_stream("Hello"))]},
         depths=[0, 1], status=200, text="Hello", hits={"/f1": 1, "/f2": 1}, settled=["failed", "completed"],
         starts=[(None, [], None), (0, [], ("provider_not_found", False))]),
    Case("a fail-over-only rung refuses a failure it does not list",
         route=[("/f1", {}), ("/f2", {"failover_only_on": ["timeout"]})],
         replies={"/f1": [openai_error(404, "no such model")], "/f2": [Reply(sse=openai_stream("Hello"))]},
         depths=[0, 1], status=502, hits={"/f1": 1, "/f2": 0}, settled=["failed"], starts=[(None, [], None)]),
    Case("a fail-over-only rung is never the first",
         route=[("/f1", {}), ("/f2", {"failover_only_on": ["provider_not_found"]})],
         replies={"/f2": [Reply(sse=openai_stream("Hello"))]},
         depths=[1], status=500, hits={"/f1": 0, "/f2": 0}, settled=["failed"], starts=[(None, [], None)],
         check=check_wrong_rung),
]


def handing_out(depths: list[int]) -> Callable[[str], str]:
    """A "start_attempt" that hands out `depths` in turn, then answers exhausted."""
    left = list(depths)

    def start_attempt(argument: str) -> str:
        arg = json.loads(argument)
        if not left:
            return json.dumps({"exhausted": True})
        return json.dumps({"attempt_id": f"{arg['request_id']}-a{arg['attempt_ordinal']}", "route_depth": left.pop(0)})

    return start_attempt


def start_seen(arg: dict) -> tuple:
    marks = [m for m in ("throttle_backoff", "tool_search_round", "reasoning_repair") if arg[m]]
    failure = arg["failure"]
    return (arg["current_depth"], marks,
            None if failure is None else (failure["failure_class"], failure["retryable_same_deployment"]))


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_ladder_path(case: Case):
    with FakeProvider() as provider:
        for path, replies in case.replies.items():
            provider.script(path, *replies)
        route = []
        for path, extra in case.route:
            template = rung(provider.url(path), deployment_id="dep" + path.replace("/", "-"), **extra)
            if "upstream_body" in template:
                template["upstream_payload"] = None  # the fixed body is what is sent
            route.append(template)
        script = {"start_attempt": handing_out(case.depths), **(case.script(provider) if case.script else {})}
        plane = GatewayPlane(route, admission=case.admission, script=script)
        plane.script["admit"] = without_null_payloads(plane.script["admit"])
        with running_gateway(plane, **case.config) as gateway:
            r = httpx.post(gateway.base_url + "/v1/chat/completions", json=BODY, timeout=30,
                           headers={"authorization": f"Bearer {TEST_KEY}"})
        assert r.status_code == case.status, r.text
        if case.text is not None:
            assert case.text in r.json()["choices"][0]["message"]["content"]
        assert [start_seen(a) for a in plane.arguments("start_attempt")] == case.starts
        assert settled_outcomes(plane) == case.settled
        assert {path: len(provider.requests_to(path)) for path in case.hits} == case.hits
        # Every attempt the control plane opened is settled exactly once.
        opened = [a["attempt_id"] for a in plane.arguments("settle")]
        assert len(opened) == len(set(opened)) and plane.calls_to("abandon") == []
        if case.check:
            case.check(plane, provider, r)


def without_null_payloads(admit: Callable[[str], str]) -> Callable[[str], str]:
    """Drops the `upstream_payload` a case set to null, so a rung sends its fixed body."""

    def wrapped(argument: str) -> str:
        document = json.loads(admit(argument))
        for template in document["route"]:
            if template.get("upstream_payload", 0) is None:
                del template["upstream_payload"]
        return json.dumps(document)

    return wrapped
