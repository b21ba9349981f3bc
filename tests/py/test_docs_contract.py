"""docs/control-plane.md holds: each of its examples runs against the real
`serve`, and its tables of admission and rung members, configuration keys
and diagnostic events name exactly what the code reads and writes."""
from __future__ import annotations

import base64
import concurrent.futures
import copy
import hashlib
import json
import os
import pathlib
import re
import sqlite3
import threading
import time
import urllib.parse
from typing import Any

import httpx
import openai
import pytest

import tes_gateway_native as native
from fake_providers import (FakeProvider, Reply, anthropic_stream, bedrock_reply, gemini_stream, openai_error,
                            openai_stream, responses_stream)
from fake_audio_provider import wav
from gateway_harness import FakeControlPlane, PublicErrorRaised, running_gateway, wait_for

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC = (ROOT / "docs" / "control-plane.md").read_text()
CHAT = "/v1/chat/completions"
KEY = "sk-demo"


def doc_examples(text: str) -> dict[str, str]:
    """The fenced blocks marked `<!-- example: name -->`, by name."""
    found = re.findall(r"<!-- example: ([\w-]+) -->\n```\w*\n(.*?)\n```", text, re.S)
    return dict(found)


def doc_table(text: str, name: str) -> list[list[str]]:
    """The body rows of the table marked `<!-- table: name -->`, as cells."""
    rows = []
    for line in text.split(f"<!-- table: {name} -->\n", 1)[1].splitlines():
        if not line.startswith("|"):
            break
        rows.append([cell.strip() for cell in re.split(r"(?<!\\)\|", line.strip().strip("|"))])
    return rows[2:]


def names(cell: str) -> list[str]:
    """The backticked names of a table cell."""
    return re.findall(r"`([^`]+)`", cell)


EXAMPLES = doc_examples(DOC)


def example(name: str) -> Any:
    return json.loads(EXAMPLES[name])


def admission(*rung_urls: str) -> dict:
    """The admission example with its rung, then the rung example, pointed at `rung_urls`."""
    document = example("admission")
    rungs = document["route"] + [example("rung")]
    document["route"] = [dict(rungs[i], url=url) for i, url in enumerate(rung_urls)]
    return document


def plane(document: dict, **script: Any) -> FakeControlPlane:
    """A control plane that admits with `document` and walks its route in order."""

    def start_attempt(argument: str) -> str:
        arg = json.loads(argument)
        depth = 0 if arg["current_depth"] is None else arg["current_depth"] + 1
        if depth >= len(document["route"]):
            return json.dumps({"exhausted": True})
        return json.dumps({"attempt_id": f"{arg['request_id']}.{arg['attempt_ordinal']}", "route_depth": depth})

    base: dict[str, Any] = {"authenticate": "{}", "admit": json.dumps(document), "start_attempt": start_attempt,
                            "settle": "{}", "abandon": "{}"}
    base.update(script)
    return FakeControlPlane(base)


def chat(gateway, key: str = KEY, **body: Any) -> httpx.Response:
    return httpx.post(gateway.base_url + CHAT, headers={"authorization": f"Bearer {key}"}, timeout=60,
                      json={"model": "demo-model", "messages": [{"role": "user", "content": "hi"}], **body})


def contract_lines(err: str) -> list[dict]:
    """The `wire_contract_failed` diagnostic lines in captured standard error."""
    prefix = "tes-gateway-native: "
    lines = [json.loads(line[len(prefix):]) for line in err.splitlines() if line.startswith(prefix)]
    return [line for line in lines if line["event"] == "wire_contract_failed"]


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


# --- the minimal host ----------------------------------------------------------


def test_the_minimal_host_fails_over_and_answers_the_openai_sdk(provider):
    namespace: dict[str, Any] = {"__name__": "minimal_host"}
    exec(compile(EXAMPLES["minimal-host"], "docs/control-plane.md", "exec"), namespace)
    down = provider.script("/down" + CHAT, openai_error(503, "overloaded", error_type="server_error"))
    up = provider.script(CHAT, Reply(sse=openai_stream("Hello", " world")))
    host = namespace["MinimalHost"]([
        {"provider": "down", "url": down, "model": "m-0", "headers": {}},
        {"provider": "up", "url": up, "model": "m-1", "headers": {"authorization": "Bearer provider-key"}},
    ])
    with running_gateway(host) as gateway:
        client = openai.OpenAI(base_url=gateway.base_url + "/v1", api_key=KEY, max_retries=0, timeout=60)
        raw = client.chat.completions.with_raw_response.create(
            model="demo-model", messages=[{"role": "user", "content": "hi"}])
        assert raw.parse().choices[0].message.content == "Hello world"
        assert raw.headers["x-gateway-provider"] == "up" and raw.headers["x-gateway-route-depth"] == "1"
        chunks = client.chat.completions.create(model="demo-model", stream=True,
                                                messages=[{"role": "user", "content": "hi"}])
        assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "Hello world"
        with pytest.raises(openai.AuthenticationError):
            openai.OpenAI(base_url=gateway.base_url + "/v1", api_key="wrong", max_retries=0).chat.completions.create(
                model="demo-model", messages=[{"role": "user", "content": "hi"}])
        with pytest.raises(openai.BadRequestError):
            client.chat.completions.create(model="demo-model", messages="not a list")  # type: ignore[arg-type]
    sent = provider.requests_to(CHAT)
    assert [r.headers["authorization"] for r in sent] == ["Bearer provider-key"] * 2
    assert all(r.body["stream"] is True and r.body["model"] == "m-1" for r in sent)
    # Every attempt of every request reached its provider under a key of its own.
    keys = [r.headers["idempotency-key"] for r in provider.requests_to("/down" + CHAT) + sent]
    assert len(keys) == 4 and len(set(keys)) == 4


# --- the admission document and the rung ---------------------------------------


def public_id(prefix: str, request_id: str) -> str:
    return f"{prefix}_{hashlib.sha256(request_id.encode()).hexdigest()[:32]}"


def test_the_admission_example_serves_a_completion_with_ids_from_its_request_id(provider):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Hello", " world"))))
    control = plane(document, start_attempt=EXAMPLES["start-reply"])
    with running_gateway(control) as gateway:
        response = chat(gateway)
    assert response.status_code == 200, response.text
    request_id, rung = document["request_id"], document["route"][0]
    body = response.json()
    assert body["id"] == public_id("chatcmpl", request_id)
    assert body["model"] == document["alias"] and body["choices"][0]["message"]["content"] == "Hello world"
    assert (response.headers["x-request-id"], response.headers["x-gateway-provider"],
            response.headers["x-gateway-deployment"]) == (request_id, rung["provider"], rung["deployment_id"])
    [sent] = provider.requests_to(CHAT)
    assert sent.body == rung["upstream_payload"]
    assert sent.headers["idempotency-key"] == rung["idempotency_key"]
    assert sent.headers["authorization"] == rung["headers"]["authorization"]
    # The first start_attempt argument is the documented one, current_depth null.
    assert [json.loads(c.argument) for c in control.calls_to("start_attempt")] == [example("start-argument-first")]
    [settled] = [json.loads(c.argument) for c in control.calls_to("settle")]
    assert (settled["attempt_id"], settled["outcome"], settled["finalize"]) == \
        (example("start-reply")["attempt_id"], "completed", True)


@pytest.mark.parametrize("path, body, prefix", [
    ("/v1/messages", {"model": "demo-model", "max_tokens": 8, "messages": [{"role": "user", "content": "hi"}]}, "msg"),
    ("/v1/responses", {"model": "demo-model", "input": "hi"}, "resp"),
])
def test_the_other_model_routes_derive_their_public_ids_from_the_request_id(provider, path, body, prefix):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Hello"))))
    with running_gateway(plane(document, remember="{}")) as gateway:
        response = httpx.post(gateway.base_url + path, json=body, headers={"authorization": f"Bearer {KEY}"},
                              timeout=60)
    assert response.status_code == 200, response.text
    assert response.json()["id"] == public_id(prefix, document["request_id"])


# Every rung dialect a Responses client may be served from, with where its
# provider answers and its answer holding one text: `remember` carries an
# openai_responses rung's text in its message items, the others' as
# chat-style text.
CONTINUED_DIALECTS = {
    "openai_compatible": (CHAT, lambda text: Reply(sse=openai_stream(text))),
    "openai_responses": ("/v1/responses", lambda text: Reply(sse=responses_stream(text))),
    "anthropic_messages": ("/v1/messages", lambda text: Reply(sse=anthropic_stream(text))),
    "gemini_generate_content": ("/v1beta/models/up:streamGenerateContent",
                                lambda text: Reply(sse=gemini_stream(text))),
    "bedrock_converse_stream": ("/model/up/converse-stream",
                                lambda text: bedrock_reply([{"type": "text", "text": text}], stop_reason="end_turn")),
}


@pytest.mark.parametrize("dialect", CONTINUED_DIALECTS)
def test_a_host_written_from_the_docs_continues_a_responses_conversation(provider, dialect):
    path, answer = CONTINUED_DIALECTS[dialect]
    provider.script(path, answer("Hello"), answer("Again"), openai_error(400, "bad request"))
    url = provider.url(path) + ("?alt=sse" if dialect == "gemini_generate_content" else "")
    host: dict[str, Any] = {}
    exec(compile(EXAMPLES["continue-host"], "docs/control-plane.md", "exec"), host)
    numbers = iter(range(1, 100))

    def admit(argument: str) -> str:
        arg = json.loads(argument)
        document = admission(url)
        document["request_id"] = f"req-{next(numbers)}"
        rung = document["route"][0]
        rung["dialect"] = dialect
        rung["upstream_payload"] = dict(rung["upstream_payload"],
                                        messages=host["messages_for"](document["request_id"], json.loads(arg["body"])))
        return json.dumps(document)

    control = plane(admission(url), admit=admit, remember=host["remember"])
    start_attempt = control.script["start_attempt"]

    def starting(argument: str) -> str:
        reply = start_attempt(argument)
        if json.loads(reply).get("exhausted"):
            host["forget"](argument)
        return reply

    def settle(argument: str) -> str:
        if json.loads(argument)["finalize"]:
            host["forget"](argument)
        return "{}"

    control.script.update(start_attempt=starting, settle=settle,
                          abandon=lambda argument: host["forget"](argument) or "{}")
    with running_gateway(control) as gateway:
        def respond(status: int = 200, **body: Any) -> dict:
            r = httpx.post(gateway.base_url + "/v1/responses", json={"model": "demo-model", **body},
                           headers={"authorization": f"Bearer {KEY}"}, timeout=60)
            assert r.status_code == status if status else r.status_code >= 400, r.text
            return r.json()

        first = respond(input="hi")
        wait_for(lambda: first["id"] in host["conversations"])
        respond(input="once more", previous_response_id=first["id"])
        # A request that fails keeps nothing either.
        respond(0, input="and fail")
        wait_for(lambda: not host["sent"])
    assert len(host["conversations"]) == 2
    assert [sent.body["messages"] for sent in provider.requests_to(path)] == [
        [{"role": "user", "content": "hi"}],
        [{"role": "user", "content": "hi"}, {"role": "assistant", "content": "Hello"},
         {"role": "user", "content": "once more"}],
        [{"role": "user", "content": "and fail"}]]


@pytest.mark.parametrize("path, body", [
    ("/v1/messages", {"model": "demo-model", "max_tokens": 8, "messages": [{"role": "user", "content": "hi"}]}),
    ("/v1/responses", {"model": "demo-model", "input": "hi"}),
])
@pytest.mark.parametrize("include_usage", [False, True])
def test_include_usage_changes_no_messages_or_responses_answer(provider, path, body, include_usage):
    document = dict(admission(provider.script(CHAT, Reply(sse=openai_stream("Hello")))), include_usage=include_usage)
    with running_gateway(plane(document, remember="{}")) as gateway:
        whole = httpx.post(gateway.base_url + path, json=body, headers={"authorization": f"Bearer {KEY}"},
                           timeout=60)
    assert whole.status_code == 200, whole.text
    assert whole.json()["usage"]
    assert "include_usage" in DOC.split("**`include_usage` on messages and Responses.**", 1)[1].split("\n\n", 1)[0]


def test_after_a_failed_rung_the_host_is_asked_again_with_its_depth_and_failure(provider):
    document = admission(provider.script("/down" + CHAT, openai_error(503, "overloaded", error_type="server_error")),
                         provider.script("/anthropic/v1/messages", Reply(sse=anthropic_stream("Hello", " there"))))
    control = plane(document)
    with running_gateway(control) as gateway:
        response = chat(gateway)
    # The rung example speaks the messages dialect; the chat client gets chat.
    assert response.status_code == 200 and response.json()["choices"][0]["message"]["content"] == "Hello there"
    assert [json.loads(c.argument) for c in control.calls_to("start_attempt")] == \
        [example("start-argument-first"), example("start-argument-second")]
    [sent] = provider.requests_to("/anthropic/v1/messages")
    assert sent.body == example("rung")["upstream_payload"]
    assert sent.headers["idempotency-key"] == example("rung")["idempotency_key"]
    assert sent.headers["anthropic-version"] == "2023-06-01"
    # The request went out, and the 503 is no answer the attempt could take.
    failed, served = [json.loads(c.argument) for c in control.calls_to("settle")]
    assert [(a["opened"], a["dispatched"]) for a in (failed, served)] == [(False, True), (True, True)]


def source_keys(path: str, pattern: str) -> set[str]:
    return set(re.findall(pattern, (ROOT / "src" / path).read_text()))


@pytest.mark.parametrize("table, path, pattern", [
    ("admission", "admission/admission.cpp", r'jsonio::(?:required|optional|custom<Admission>)\(\s*"(\w+)"'),
    ("rung", "deployment_wire/deployment_wire.cpp", r'(?:req|opt|jsonio::custom<W>)\(\s*"(\w+)"'),
    ("claim-scope-reply", "replay/key.cpp", r'jsonio::(?:required|optional)\(\s*"(\w+)"'),
])
def test_the_member_tables_name_every_member_the_readers_know(table, path, pattern):
    documented = {name for row in doc_table(DOC, table) for name in names(row[0])}
    assert documented == source_keys(path, pattern)


def required_members(table: str) -> list[str]:
    return [name for row in doc_table(DOC, table) if row[2].startswith("required") for name in names(row[0])]


@pytest.mark.parametrize("where, member", [("admission", m) for m in required_members("admission")]
                         + [("rung", m) for m in required_members("rung")])
def test_a_document_without_a_required_member_is_refused_with_a_line(provider, capfd, where, member):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("unused"))))
    del (document if where == "admission" else document["route"][0])[member]
    control = plane(document)
    with running_gateway(control) as gateway:
        response = chat(gateway)
    assert response.status_code == 500 and response.json()["error"]["code"] == "internal_error"
    [line] = contract_lines(capfd.readouterr().err)
    assert line["contract"] == "admission" and f"missing field `{member}`" in line["reason"]
    assert line["member"] == (member if where == "admission" else f"route[0].{member}")
    assert provider.requests_to(CHAT) == []
    if member != "request_id":
        assert [json.loads(c.argument)["request_id"] for c in control.calls_to("abandon")] == \
            [document["request_id"]]


def test_the_documented_diagnostic_line_is_the_one_written(provider, capfd):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("unused"))))
    document["maximum_total_attempts"] = 2.0
    with running_gateway(plane(document)) as gateway:
        assert chat(gateway).status_code == 500
    [line] = [line for line in capfd.readouterr().err.splitlines() if "wire_contract_failed" in line]
    assert f"```\n{line}\n```" in DOC


# --- what a reply may hold ---------------------------------------------------------

# (reply value, whether the reader takes it) as "What a reply may hold" lists
# them; each sits two levels down in its reply, whose own object counts.
REPLY_VALUES = {"out of range": ("1e400", False), "negative out of range": ("-1e400", False),
                "NaN": ("NaN", False), "Infinity": ("Infinity", False), "-Infinity": ("-Infinity", False),
                "lone high surrogate": ('"\\ud800"', False), "lone low surrogate": ('"\\udfff x"', False),
                "129 levels": ("[" * 127 + "]" * 127, False),
                "largest double": ("1.7976931348623157e308", True), "a whole pair": ('"\\ud83d\\ude00"', True),
                "128 levels": ("[" * 126 + "]" * 126, True)}


@pytest.mark.parametrize("value, read", REPLY_VALUES.values(), ids=REPLY_VALUES.keys())
def test_a_reply_holds_only_what_the_reader_takes_on_every_relayed_route(capfd, value, read):
    script = {"authenticate": "{}", "models": '{"data": [%s]}' % value,
              "batch_create": '{"status": 200, "body": {"id": "batch-1", "v": %s}}' % value}
    with running_gateway(FakeControlPlane(script)) as gateway:
        auth = {"authorization": f"Bearer {KEY}"}
        answers = [httpx.get(gateway.base_url + "/v1/models", headers=auth, timeout=30),
                   httpx.post(gateway.base_url + "/v1/batches", json={"input_file_id": "f"}, headers=auth, timeout=30)]
    assert [a.status_code for a in answers] == ([200, 200] if read else [500, 500])
    lines = contract_lines(capfd.readouterr().err)
    assert [(line["contract"], line["member"]) for line in lines] == ([] if read else
                                                                      [("models", None), ("batch_create", None)])
    if read:
        # Python's reading of what was relayed is the host's value.
        assert answers[0].json()["data"] == [json.loads(value)]


def test_the_documented_reply_reader_line_is_the_one_written(capfd):
    with running_gateway(FakeControlPlane({"models": '{"a": 1e400}'})) as gateway:
        assert httpx.get(gateway.base_url + "/v1/models", headers={"authorization": f"Bearer {KEY}"},
                         timeout=30).status_code == 500
    [line] = [line for line in capfd.readouterr().err.splitlines() if "wire_contract_failed" in line]
    assert f"```\n{line}\n```" in DOC


class Refusal(Exception):
    def __init__(self, text: str):
        super().__init__("refused")
        self.public_error_json = text


@pytest.mark.parametrize("text, status, retry_after", [
    ('{"status_code": 429, "code": "slow", "message": "Later.", "retry_after_seconds": 0}', 429, "0"),
    ('{"status_code": 429, "code": "slow", "message": "Later.", "retry_after_seconds": 4294967295}', 429, "4294967295"),
    ('{"status_code": 429, "code": "slow", "message": "Later.", "retry_after_seconds": -1}', 500, None),
    ('{"status_code": 429, "code": "slow", "message": "Later.", "retry_after_seconds": 4294967296}', 500, None),
    ('{"status_code": 429, "code": "slow", "message": "Later.", "code": "other"}', 500, None),
], ids=["zero", "largest", "negative", "one-past", "repeated-key"])
def test_a_refusal_outside_its_shape_is_refused_whole(capfd, text, status, retry_after):
    with running_gateway(FakeControlPlane({"authenticate": Refusal(text)})) as gateway:
        r = chat(gateway)
    assert (r.status_code, r.headers.get("retry-after")) == (status, retry_after)
    faults = [json.loads(line.split(": ", 1)[1])["fault"] for line in capfd.readouterr().err.splitlines()
              if "control_plane_call_failed" in line]
    assert faults == ([] if status == 429 else ["public_error_unreadable"])


def test_the_claim_scope_example_replays_a_key_and_refuses_it_with_another_body(provider):
    url = provider.script(CHAT, Reply(sse=openai_stream("Hello")))

    def claim_scope(argument: str) -> str:
        # The example's operation, with the body it is used with.
        key = example("reply-claim-scope")
        key["canonical_request_sha256"] = hashlib.sha256(json.loads(argument)["body"].encode()).hexdigest()
        return json.dumps(key)

    control = plane(admission(url), claim_scope=claim_scope)
    with running_gateway(control) as gateway:
        keyed = {"authorization": f"Bearer {KEY}", "idempotency-key": "op-1"}
        body = {"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]}
        first, again = (httpx.post(gateway.base_url + CHAT, json=body, headers=keyed, timeout=60) for _ in range(2))
        other = httpx.post(gateway.base_url + CHAT, json=dict(body, max_tokens=5), headers=keyed, timeout=60)
    assert (first.status_code, again.content) == (200, first.content), (first.text, again.text)
    assert len(control.calls_to("admit")) == 1 and len(provider.requests_to(CHAT)) == 1
    assert other.status_code == 409 and other.json()["error"] == {
        "message": "The caller operation was reused with a different request body.",
        "type": "invalid_request_error", "param": "Idempotency-Key", "code": "idempotency_conflict"}
    [claimed] = [json.loads(c.argument) for c in control.calls_to("claim_scope")][:1]
    assert [k for k in claimed if k != "body"] == ["raw_key", "idempotency_key", "client_request_id"]


def test_joiners_of_a_keyed_request_that_fails_get_the_documented_409_and_a_retry_runs_anew(provider):
    # The first of three identical keyed requests fails after a slow
    # "start_attempt"; the two that joined it meanwhile (as soon as that
    # call began, and well into it) publish nothing.
    url = provider.script(CHAT, Reply(status=500, json={"error": {"message": "down", "type": "server_error"}}))
    walk = plane(admission(url)).script["start_attempt"]
    started = threading.Event()

    def slow_start(argument: str) -> str:
        if json.loads(argument)["attempt_ordinal"] == 0:
            started.set()
            time.sleep(1)
        return walk(argument)

    control = plane(admission(url), claim_scope=json.dumps(example("reply-claim-scope")), start_attempt=slow_start)
    keyed = {"authorization": f"Bearer {KEY}", "idempotency-key": "op-1"}
    body = {"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]}
    with running_gateway(control) as gateway:
        def post(joins_after: float | None = None) -> httpx.Response:
            # A joiner comes once the first is running, however slow the
            # machine is to start it.
            if joins_after is not None:
                assert started.wait(30)
                time.sleep(joins_after)
            return httpx.post(gateway.base_url + CHAT, json=body, headers=keyed, timeout=60)

        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            first, *joiners = pool.map(post, (None, 0, 0.4))
        retry = post()
    assert first.status_code >= 500
    for joiner in joiners:
        assert joiner.status_code == 409 and joiner.json()["error"] == {
            "message": "The original keyed request ended before publishing a replayable result.",
            "type": "api_error", "param": "Idempotency-Key", "code": "idempotency_replay_unavailable"}
    # The joiners never reached admission; the retry, a new operation, did.
    assert len(control.calls_to("admit")) == 2 and retry.status_code == first.status_code


def test_a_provider_request_that_asks_for_no_stream_fails(provider):
    whole = {"id": "chatcmpl-up", "object": "chat.completion", "created": 1, "model": "up-model",
             "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello"}, "finish_reason": "stop"}],
             "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}
    document = admission(provider.script(CHAT, Reply(json=whole)))
    document["route"][0]["upstream_payload"]["stream"] = False
    with running_gateway(plane(document)) as gateway:
        response = chat(gateway)
    assert response.status_code == 502 and response.json()["error"]["code"] == "all_routes_failed"


# --- start_attempt replies and refusals ----------------------------------------


def test_an_exhausted_reply_answers_its_failure(provider):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("unused"))))
    with running_gateway(plane(document, start_attempt=EXAMPLES["start-exhausted"])) as gateway:
        response = chat(gateway)
    assert response.status_code == 429 and response.json()["error"]["code"] == "insufficient_quota"
    assert response.headers["retry-after"] == "3600"
    assert response.headers["x-gateway-admission-refused"] == "true"
    assert provider.requests_to(CHAT) == []


@pytest.mark.parametrize("reply, member", [({"attempt_id": "a-1"}, "route_depth"), ({"route_depth": 0}, "attempt_id"),
                                           ({"attempt_id": "a-1", "route_depth": 1}, "route_depth")])
def test_a_start_reply_outside_the_contract_ends_the_request_with_a_line(provider, capfd, reply, member):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("unused"))))
    with running_gateway(plane(document, start_attempt=json.dumps(reply))) as gateway:
        response = chat(gateway)
    assert response.status_code == 500 and response.json()["error"]["code"] == "internal_error"
    assert [(line["contract"], line["member"]) for line in contract_lines(capfd.readouterr().err)] == \
        [("attempt", member)]
    assert provider.requests_to(CHAT) == []


def test_the_refusal_example_reaches_chat_and_messages_clients():
    refusal = PublicErrorRaised(EXAMPLES["public-error"])
    with running_gateway(FakeControlPlane({"authenticate": refusal})) as gateway:
        response = chat(gateway)
        messages = httpx.post(gateway.base_url + "/v1/messages", headers={"x-api-key": KEY}, timeout=30,
                              json={"model": "demo-model", "max_tokens": 8,
                                    "messages": [{"role": "user", "content": "hi"}]})
    assert response.status_code == 429
    assert response.headers["retry-after"] == "60" and response.headers["x-gateway-admission-refused"] == "true"
    assert response.content == (b'{"error":{"message":"The key\'s budget is spent.","type":"insufficient_quota",'
                                b'"param":null,"code":"budget_exhausted"}}')
    assert response.content.decode() in DOC
    assert messages.status_code == 429
    assert messages.content.decode() in DOC


# --- the one-body admission documents ------------------------------------------

def provider_path(url: str) -> str:
    return urllib.parse.urlsplit(url).path


def pointed(name: str, provider: FakeProvider, reply: Reply) -> dict:
    """The example `name` with its one rung pointed at `provider`, which
    answers `reply` on the rung's own path."""
    document = example(name)
    [rung] = document["route"]
    rung["url"] = provider.script(provider_path(rung["url"]), reply)
    return document


EMBEDDINGS_ANSWER = {"object": "list", "model": "text-embedding-3-small",
                     "data": [{"object": "embedding", "index": 1, "embedding": [0.5, -0.5]},
                              {"object": "embedding", "index": 0, "embedding": [0.25, 0.75]}],
                     "usage": {"prompt_tokens": 2, "total_tokens": 2}}
SPEECH_AUDIO = b"ID3\x04\x00fake mpeg audio"

# (example, admission method, path, the request's content, the provider's
# reply, a check of the client's answer, a check of the settled usage)
ONE_BODY = [
    ("admission-embeddings", "admit_embeddings", "/v1/embeddings",
     {"json": {"model": "demo-embed", "input": ["hi", "there"]}}, Reply(json=EMBEDDINGS_ANSWER),
     lambda r: [d["embedding"] for d in r.json()["data"]] == [[0.25, 0.75], [0.5, -0.5]]
     and r.json()["model"] == "demo-embed" and r.json()["usage"] == {"prompt_tokens": 2, "total_tokens": 2},
     lambda usage: (usage["input_tokens"], usage["output_tokens"]) == (2, 0)),
    ("admission-images", "admit_images", "/v1/images/generations",
     {"json": {"model": "demo-image", "prompt": "a lighthouse at dusk"}},
     Reply(json={"created": 1700000000, "data": [{"b64_json": "cG5n"}],
                 "usage": {"input_tokens": 12, "output_tokens": 34}}),
     lambda r: r.json()["data"] == [{"b64_json": "cG5n"}],
     lambda usage: (usage["input_tokens"], usage["output_tokens"]) == (12, 34)),
    ("admission-speech", "admit_speech", "/v1/audio/speech",
     {"json": {"model": "demo-voice", "input": "Hello there.", "voice": "alloy"}},
     Reply(raw=SPEECH_AUDIO, headers={"content-type": "audio/mpeg"}),
     lambda r: (r.content, r.headers["content-type"]) == (SPEECH_AUDIO, "audio/mpeg"),
     lambda usage: usage["billed_units"] == {"kind": "character", "variant": "", "quantity_milli": 12000}),
    ("admission-transcription", "admit_transcription", "/v1/audio/transcriptions",
     {"files": {"file": ("talk.wav", wav(2000), "audio/wav")}, "data": {"model": "demo-whisper"}},
     Reply(json=example("transcription-answer")),
     lambda r: r.content == json.dumps(example("transcription-answer"), separators=(",", ":")).encode(),
     lambda usage: usage["billed_units"] == {"kind": "audio_second", "variant": "", "quantity_milli": 1950}),
    ("admission-decisions", "admit_decisions", "/v1/velmora", {"json": {"question": "Approve the refund?"}},
     Reply(json=example("decision-answer-velmora")),
     lambda r: r.content == EXAMPLES["decision-client-velmora"].encode(),
     lambda usage: (usage["input_tokens"], usage["output_tokens"]) == (12, 3)),
    ("admission-openai-decisions", "admit_openai_decisions", "/v1/decisions",
     {"json": {"question": "Approve the refund?"}}, Reply(json=example("decision-answer-openai")),
     lambda r: r.content == EXAMPLES["decision-client-openai"].encode(),
     lambda usage: (usage["input_tokens"], usage["output_tokens"], usage["cached_input_tokens"]) == (40, 9, 32)),
]


@pytest.mark.parametrize("name, method, path, content, reply, answered, billed", ONE_BODY,
                         ids=[row[0] for row in ONE_BODY])
def test_each_one_body_admission_example_serves_through_its_provider(provider, capfd, name, method, path, content,
                                                                     reply, answered, billed):
    document = pointed(name, provider, reply)
    [rung] = document["route"]
    control = plane(document, **{method: json.dumps(document)})
    with running_gateway(control) as gateway:
        capfd.readouterr()
        response = httpx.post(gateway.base_url + path, headers={"authorization": f"Bearer {KEY}"}, timeout=60,
                              **content)
    assert response.status_code == 200, response.text
    assert answered(response), response.content
    assert response.headers["x-request-id"] == document["request_id"]
    [sent] = provider.requests_to(provider_path(rung["url"]))
    if name != "admission-transcription":  # its payload goes out as form fields beside the file
        assert sent.body == rung["upstream_payload"]
    else:
        # The file's `bytes` is its size, an integer, never its content.
        [admitted] = [json.loads(c.argument) for c in control.calls_to(method)]
        upload = json.loads(admitted["upload"])
        file = list(upload.values())[-1]
        assert list(file) == ["bytes", "filename", "content_type", "sha256", "duration_milli"]
        assert file["bytes"] == len(content["files"]["file"][1])
    [settled] = [json.loads(c.argument) for c in control.calls_to("settle")]
    assert (settled["outcome"], settled["finalize"]) == ("completed", True)
    assert billed(settled["usage"]), settled["usage"]
    assert contract_lines(capfd.readouterr().err) == []


# (example, admission method, path, the request's content, the provider's
# answer, the row of the one-body start_attempt table, whether a 503 fails
# over to a rung that does not name its class)
FAIL_OVER = [
    ("admission-embeddings", "admit_embeddings", "/v1/embeddings", {"json": {"model": "demo-embed", "input": "hi"}},
     Reply(json=EMBEDDINGS_ANSWER), 0, True),
    ("admission-decisions", "admit_decisions", "/v1/velmora", {"json": {"question": "Approve the refund?"}},
     Reply(json=example("decision-answer-velmora")), 1, False),
]


@pytest.mark.parametrize("named", [False, True], ids=["unnamed", "named"])
@pytest.mark.parametrize("name, method, path, content, reply, row, open_failover", FAIL_OVER,
                         ids=[row[0] for row in FAIL_OVER])
def test_a_one_body_host_written_from_the_docs_fails_over_as_documented(provider, name, method, path, content, reply,
                                                                        row, open_failover, named):
    # A first rung answers 503: the host is asked again with the documented
    # argument, the failed attempt is settled with the documented marks, and
    # the second rung serves when the docs say it may.
    document = example(name)
    [first] = document["route"]
    own = provider_path(first["url"])
    down = provider.script("/down" + own, openai_error(503, "overloaded", error_type="server_error"))
    second = dict(first, url=provider.script(own, reply), deployment_id="second")
    if named:
        second["failover_only_on"] = ["provider_internal"]
    document["route"] = [dict(first, url=down), second]
    document["maximum_total_attempts"] = 2
    control = plane(document, **{method: json.dumps(document)})
    with running_gateway(control) as gateway:
        response = httpx.post(gateway.base_url + path, headers={"authorization": f"Bearer {KEY}"}, timeout=60,
                              **content)
    served = open_failover or named
    assert (response.status_code == 200) == served, response.text
    starts = [json.loads(c.argument) for c in control.calls_to("start_attempt")]
    assert len(starts) == (2 if served else 1)
    table = doc_table(DOC, "start-argument-one-body")
    failure_keys = [key for cells in table[:row + 1] for key in names(cells[2])]
    assert list(starts[0]) == ["request_id", "raw_key", "attempt_ordinal", "current_depth", "failure"]
    if served:
        assert list(starts[1]["failure"]) == failure_keys
        assert starts[1]["failure"]["failure_class"] == "provider_internal"
    settled = [json.loads(c.argument) for c in control.calls_to("settle")]
    assert (settled[0]["outcome"], settled[0]["opened"], settled[0]["dispatched"]) == ("failed", False, False)


def test_a_decision_answer_that_fails_a_check_names_it_in_the_settled_failure(provider):
    answer = example("decision-answer-velmora")
    answer["answers"]["q1"]["choice"] = "no"  # not the most probable category
    document = pointed("admission-decisions", provider, Reply(json=answer))
    control = plane(document, admit_decisions=json.dumps(document))
    with running_gateway(control) as gateway:
        response = httpx.post(gateway.base_url + "/v1/velmora", headers={"authorization": f"Bearer {KEY}"},
                              timeout=60, json={"question": "Approve the refund?"})
    assert response.status_code == 502 and response.json()["error"]["code"] == "all_routes_failed"
    failures = [json.loads(c.argument)["failure"] for c in control.calls_to("settle")]
    assert failures and all(f["failure_class"] == "malformed_response" and
                            f["provider_detail"] == "decision choice is not a highest-probability category"
                            for f in failures)


@pytest.mark.parametrize("name, path, dialect", [
    ("admission-decisions", "/v1/velmora", "openai_responses"),
    ("admission-openai-decisions", "/v1/decisions", "quillet_velmora"),
])
def test_a_decision_rung_of_the_other_wires_dialect_calls_no_provider(provider, name, path, dialect):
    document = pointed(name, provider, Reply(json={}))
    document["route"][0]["dialect"] = dialect
    method = "admit_decisions" if path == "/v1/velmora" else "admit_openai_decisions"
    control = plane(document, **{method: json.dumps(document)})
    with running_gateway(control) as gateway:
        response = httpx.post(gateway.base_url + path, headers={"authorization": f"Bearer {KEY}"}, timeout=60,
                              json={"question": "Approve the refund?"})
    assert response.status_code == 502 and response.json()["error"]["code"] == "all_routes_failed"
    assert provider.received == []
    [settled] = [json.loads(c.argument) for c in control.calls_to("settle")]
    assert settled["failure"]["safe_message"] == "gateway decision wire contract failed"


IDENTITY = source_keys("admission/served_text.h", r'<Document, [\w:<>]+>\("(\w+)"') | {
    "maximum_total_attempts", "maximum_same_deployment_attempts"}


@pytest.mark.parametrize("table, keys", [
    ("embeddings-admission", {"input_count"}),
    ("images-admission", {"image_count"}),
    ("audio-admission", source_keys("route_audio/admission.cpp",
                                    r'jsonio::(?:required|optional|custom<AudioAdmission>)\(\s*"(\w+)"')),
    ("decisions-admission", source_keys("route_decisions/admission.cpp",
                                        r'jsonio::(?:required|optional|custom<DecisionsAdmission>)\(\s*"(\w+)"')),
])
def test_the_one_body_tables_name_every_member_their_readers_know(table, keys):
    shared = {name for row in doc_table(DOC, "one-body-admission") for name in names(row[0])}
    own = {names(row[0])[0] for row in doc_table(DOC, table)}
    assert shared | own == IDENTITY | keys
    # The count keys are the readers' own, given to the shared record.
    if table in ("embeddings-admission", "images-admission"):
        assert source_keys("one_body_route/admission.cpp", r'admission_record\("\w+", "(\w+)"\)') == \
            {"input_count", "image_count"}


def test_the_capture_unavailable_status_reply_refuses_the_request(provider):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("unused"))))
    document["guardrail_input_pending"] = True
    control = plane(document, guardrail_input_status=EXAMPLES["input-status-capture-unavailable"])
    with running_gateway(control) as gateway:
        response = chat(gateway)
    assert response.status_code == 503, response.text
    assert response.json()["error"] == {"message": "Capture is unavailable.", "type": "invalid_request_error",
                                        "param": None, "code": "capture_unavailable"}


# --- the server's own endpoints --------------------------------------------------


@pytest.mark.parametrize("method, name, path, content_type, body", [
    ("metrics_text", "reply-metrics-text", "/metrics", "text/plain; version=0.0.4; charset=utf-8",
     b"# TYPE control_plane_calls counter\ncontrol_plane_calls 7\n"),
    ("usage_page", "reply-usage-page", "/usage", "text/html; charset=utf-8",
     b"<!doctype html><title>Usage</title><p>No usage yet.</p>"),
    ("file_content", "reply-file-content", "/v1/files/file-1/content", "application/jsonl",
     base64.b64decode(json.loads(EXAMPLES["reply-file-content"])["body"]["content_b64"])),
])
def test_the_reply_examples_of_the_endpoints(method, name, path, content_type, body):
    with running_gateway(FakeControlPlane({"authenticate": "{}", method: EXAMPLES[name]})) as gateway:
        response = httpx.get(gateway.base_url + path, headers={"authorization": f"Bearer {KEY}"}, timeout=30)
    assert (response.status_code, response.headers["content-type"], response.content) == (200, content_type, body)


@pytest.mark.parametrize("reply, status", [("true", 200), ("false", 503), ('{"ready": true}', 503)])
def test_readiness_is_exactly_true(reply, status):
    with running_gateway(FakeControlPlane({"readiness": reply})) as gateway:
        assert httpx.get(gateway.base_url + "/health/ready", timeout=30).status_code == status


# --- capture ----------------------------------------------------------------------


class CapturingHost:
    """Begins the capture of the admitted request with the `capture-begin`
    example and settles it with `keep` when the request's last attempt is
    settled."""

    def __init__(self, document: dict, collector: Any, keep: tuple[bool, bool] = (True, True)):
        self.document, self.collector, self.keep = document, collector, keep
        self.control = plane(document, admit=self.admit, settle=self.settle)

    def admit(self, argument: str) -> str:
        begin = example("capture-begin")
        begin["request_id"] = self.document["request_id"]
        assert self.collector.begin(json.dumps(begin))
        return json.dumps(self.document)

    def settle(self, argument: str) -> str:
        arg = json.loads(argument)
        if arg["finalize"]:
            self.collector.settle(arg["request_id"], *self.keep)
        return "{}"


def test_the_capture_examples_store_a_completion_in_sqlite(provider, tmp_path):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Hello", " world"))))
    database = tmp_path / "captures.db"
    local = dict(example("capture-local"), database_path=str(database))
    collector = native.CaptureCollector.sqlite(EXAMPLES["capture-config"], json.dumps(local))
    host = CapturingHost(document, collector)
    with running_gateway(host.control, collector) as gateway:
        assert chat(gateway).status_code == 200
        wait_for(lambda: collector.counts()[2] == 1)  # the first record was delivered
        # A request id used again (a host that numbers requests from 1 on
        # every start) is served, but its capture is not stored again.
        assert chat(gateway).status_code == 200
    assert collector.close(10.0)
    assert os.stat(database).st_mode & 0o777 == 0o600
    with sqlite3.connect(database) as db:
        [(user, application, payload)] = db.execute(
            "SELECT user_id, application_id, payload FROM gateway_captures").fetchall()
    assert (user, application) == ("user-1", "app-1")
    assert "Hello world" in payload and public_id("chatcmpl", document["request_id"]) in payload


@pytest.mark.parametrize("keep, response_kept", [((True, True), True), ((True, False), False), ((False, False), None)])
def test_a_required_settlement_decides_what_of_the_record_is_delivered(provider, keep, response_kept):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Hello", " world"))))
    records: list[dict] = []
    settings = dict(example("capture-config"), settlement_required=True)
    collector = native.CaptureCollector(json.dumps(settings), lambda text: records.append(json.loads(text)))
    with running_gateway(CapturingHost(document, collector, keep).control, collector) as gateway:
        assert chat(gateway).json()["choices"][0]["message"]["content"] == "Hello world"
    assert collector.close(10.0)
    # The request's checkpoint reaches delivery first, before any output; what
    # follows is the host's settlement.
    assert records[0]["request"]["request_id"] == document["request_id"] and records[0]["response"] is None
    final = records[1:]
    if response_kept is None:
        assert final == []
    else:
        [record] = final
        assert ("Hello world" in json.dumps(record["response"])) is response_kept


def test_an_exhausted_host_written_from_the_docs_gives_the_capture_its_final_word(provider):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("unused"))))
    records: list[dict] = []
    settings = dict(example("capture-config"), settlement_required=True)
    collector = native.CaptureCollector(json.dumps(settings), lambda text: records.append(json.loads(text)))
    capturing = CapturingHost(document, collector)
    code: dict[str, Any] = {"json": json}
    exec(compile(EXAMPLES["exhausted-host"], "docs/control-plane.md", "exec"), code)
    released: list[str] = []

    class Host:
        routes: dict[str, list] = {document["request_id"]: []}

        def release_reservation(self, request_id: str) -> None:
            released.append(request_id)

    host = Host()
    host.collector = collector  # type: ignore[attr-defined]
    capturing.control.script["start_attempt"] = lambda argument: code["start_attempt"](host, argument)
    with running_gateway(capturing.control, collector) as gateway:
        assert chat(gateway).status_code == 502
    assert collector.close(10.0)
    assert released == [document["request_id"]]
    assert capturing.control.calls_to("settle") == [] and capturing.control.calls_to("abandon") == []
    # The host's own settle took the request's capture out of pending: its
    # record was delivered, nothing was left to expire as skipped.
    assert [r["request"]["request_id"] for r in records] == [document["request_id"]]
    assert (collector.counts()[2], collector.counts()[5]) == (1, 0)


def test_a_begin_outside_its_shape_is_refused():
    collector = native.CaptureCollector(EXAMPLES["capture-config"], lambda text: None)
    begin = example("capture-begin")
    assert collector.begin(json.dumps(begin))
    for broken in ({**begin, "request_id": "other", "extra": 1},
                   {**begin, "request_id": "other", "context": {"schema_version": 1.0, "request": {}}},
                   {**begin, "request_id": "other", "context": {"schema_version": 1, "request": []}},
                   begin):  # already pending
        assert not collector.begin(json.dumps(broken))
    collector.close(1.0)


# --- configuration and diagnostics --------------------------------------------------


def test_the_configuration_table_names_every_key_with_its_default():
    header = (ROOT / "src" / "server" / "config.h").read_text()
    struct = header.split("struct ServeConfig {", 1)[1].split("};", 1)[0]
    in_code = dict(re.findall(r"\s(\w+)(?: = ([^;]+))?;", struct))
    for key in source_keys("server/config.cpp", r'jsonio::required\("(\w+)"'):
        in_code[key] = "required"
    documented = {names(row[0])[0]: row[2] for row in doc_table(DOC, "configuration")}
    assert documented == in_code


def test_the_event_table_names_every_diagnostic_event_the_code_writes():
    written = set()
    for path in (ROOT / "src").rglob("*.cpp"):
        written |= set(re.findall(r'(?:\["event"\] = |emit_texts\()"(\w+)"', path.read_text()))
    documented = {names(row[0])[0] for row in doc_table(DOC, "events")}
    assert documented == written


# --- output guardrails --------------------------------------------------------------


def diagnostic_lines(err: str, event: str) -> list[dict]:
    prefix = "tes-gateway-native: "
    lines = [json.loads(line[len(prefix):]) for line in err.splitlines() if line.startswith(prefix)]
    return [line for line in lines if line["event"] == event]


@pytest.mark.parametrize("mode", ["buffer", "stream"])
def test_a_whole_answer_is_checked_by_enforce_output_in_either_mode(provider, mode):
    # Under "stream" a request that is not streamed is checked whole too:
    # a host must answer `enforce_output` as well as the segment method.
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Your order ", "ORD-123456 ships today."))))
    document["output_guardrail"] = mode
    control = plane(document, enforce_output=EXAMPLES["enforce-output-modify"])
    with running_gateway(control) as gateway:
        response = chat(gateway)
    assert response.status_code == 200, response.text
    assert response.json()["choices"][0]["message"]["content"] == example("enforce-output-modify")["replacement_text"]
    [checked] = [json.loads(c.argument) for c in control.calls_to("enforce_output")]
    assert checked == {"request_id": document["request_id"], "text": "Your order ORD-123456 ships today.",
                       "refusal": False, "tool_calls": [], "content": []}


@pytest.mark.parametrize("reply, status, code, message", [
    ({"action": "block"}, 400, "content_filter", "The request was blocked by a gateway guardrail."),
    ({"action": "error"}, 400, "content_filter", "A gateway guardrail could not complete this request."),
    ({"action": "modify"}, 400, "content_filter", "A gateway guardrail could not complete this request."),
    ({"action": "block", "failure": {"failure_class": "quota_exceeded", "safe_message": "Spent."}},
     429, "insufficient_quota", "Spent."),
    (None, 400, "content_filter", "A gateway guardrail could not complete this request."),  # no such method
])
def test_the_enforce_output_replies_that_refuse(provider, capfd, reply, status, code, message):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Hello"))))
    document["output_guardrail"] = "stream"
    script = {} if reply is None else {"enforce_output": json.dumps(reply)}
    with running_gateway(plane(document, **script)) as gateway:
        capfd.readouterr()
        response = chat(gateway)
    assert response.status_code == status, response.text
    assert (response.json()["error"]["code"], response.json()["error"]["message"]) == (code, message)
    failed = [(line["method"], line["fault"]) for line in
              diagnostic_lines(capfd.readouterr().err, "control_plane_call_failed")]
    assert failed == ([("enforce_output", "missing")] if reply is None else [])


def streamed_text(response: httpx.Response) -> str:
    """The content deltas of a chat event stream, joined."""
    text = ""
    for line in response.text.splitlines():
        if line.startswith("data: {"):
            for choice in json.loads(line[6:]).get("choices", []):
                text += choice.get("delta", {}).get("content") or ""
    return text


def test_a_segment_host_written_from_the_docs_streams_the_answer_it_releases(provider):
    # The host holds the last three bytes back until the part's final call;
    # `pending` left out of the final reply is the empty string.
    answer = ("Your order ", "ships today.")
    document = admission(provider.script(CHAT, Reply(sse=openai_stream(*answer))))
    document.update(output_guardrail="stream", stream=True)
    calls: list[dict] = []

    def segment(argument: str) -> str:
        arg = json.loads(argument)
        calls.append(arg)
        if arg["final"]:
            return json.dumps({"action": "allow", "release": arg["pending"]})
        return json.dumps({"action": "allow", "release": arg["pending"][:-3], "pending": arg["pending"][-3:]})

    control = plane(document, enforce_output_segment=segment)
    with running_gateway(control) as gateway:
        response = chat(gateway, stream=True)
    assert response.status_code == 200, response.text
    assert streamed_text(response) == "".join(answer)
    assert all((type(c["pending"]), type(c["final"]), type(c["settled_bytes"])) == (str, bool, int) for c in calls)
    assert calls[-1]["final"] and calls[-1]["settled_bytes"] == len("".join(answer)) - len(calls[-1]["pending"])


GUARDRAIL_FAILED = "A gateway guardrail could not complete this request."


@pytest.mark.parametrize("reply, told", [
    ("[1]", GUARDRAIL_FAILED),
    ('{"release": "x"}', GUARDRAIL_FAILED),
    ('{"action": "block"}', GUARDRAIL_FAILED),
    ('{"action": "block", "failure": {"failure_class": "guardrail", "safe_message": "Not this answer."}}',
     "Not this answer."),
])
def test_a_segment_reply_that_stops_the_answer(provider, reply, told):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Your order ", "ships today."))))
    document.update(output_guardrail="stream", stream=True)
    control = plane(document, enforce_output_segment=reply)
    with running_gateway(control) as gateway:
        response = chat(gateway, stream=True)
    assert told in response.text, response.text
    assert "ships today" not in response.text


def test_the_plan_example_redacts_with_the_detector_example(provider, capfd):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Mail ana@example.com ",
                                                                       "about ORD-123456."))))
    document["guardrail_output_plan"] = example("output-plan")
    [check] = example("output-plan")["checks"]
    detectors = {check["adapter_id"]: native.RegexDetector(EXAMPLES["regex-detector"])}
    control = plane(document)  # no enforce_output: the plan runs in the data plane
    with running_gateway(control, detectors=detectors) as gateway:
        capfd.readouterr()
        response = chat(gateway)
    assert response.status_code == 200, response.text
    assert response.json()["choices"][0]["message"]["content"] == "Mail [redacted] about [redacted]."
    assert "Mail [redacted] about [redacted]." in DOC
    [line] = diagnostic_lines(capfd.readouterr().err, "guardrail_decision")
    assert (line["check_id"], line["action"], line["policy_id"]) == ("pii", "modify", "policy-1")


@pytest.mark.parametrize("table, path, pattern", [
    ("output-plan", "guardrails/plan/plan.cpp", r'jsonio::(?:required|optional)\("(\w+)", &OutputPlan::'),
    ("output-plan-check", "guardrails/plan/plan.cpp", r'jsonio::(?:required|optional)\("(\w+)", &PlanCheck::'),
    ("regex-detector", "guardrails/detector/build.cpp", r'jsonio::(?:required|optional)\("(\w+)", &DetectorSpec::'),
    ("enforce-output-reply", "guardrails/output.cpp", r'jsonio::(?:required|optional)\("(\w+)", &OutputDecision::'),
])
def test_the_guardrail_tables_name_every_member_their_readers_know(table, path, pattern):
    documented = {name for row in doc_table(DOC, table) for name in names(row[0])}
    assert documented == source_keys(path, pattern)
    required = {name for row in doc_table(DOC, table) if row[2].startswith("yes") for name in names(row[0])}
    assert required == source_keys(path, pattern.replace("(?:required|optional)", "required"))


# --- escalation -----------------------------------------------------------------------


def escalation_rows() -> list[tuple[str, str]]:
    """(a reason, the class it is counted under), one per row, each reason
    holding the row's phrase."""
    rows = []
    for row in doc_table(DOC, "escalation-classes"):
        [counted] = names(row[1])
        for phrase in names(row[0]) or ["no rule of ours"]:
            rows.append((f"the alias is {phrase} here", counted))
    return rows + [("Host policy", "other")]


@pytest.mark.parametrize("reason, counted", escalation_rows())
def test_each_escalation_reason_is_counted_under_its_documented_class(capfd, reason, counted):
    control = FakeControlPlane({"authenticate": "{}", "admit": json.dumps({"escalate": reason})})
    before = json.loads(native.metrics_snapshot_json())["escalated_requests"]
    with running_gateway(control) as gateway:
        capfd.readouterr()
        response = chat(gateway)
    after = json.loads(native.metrics_snapshot_json())["escalated_requests"]
    assert response.status_code == 500
    assert {k: after[k] - before[k] for k in after if after[k] != before[k]} == {counted: 1}
    [line] = diagnostic_lines(capfd.readouterr().err, "admission_escalated")
    assert (line["method"], line["class"]) == ("admit", counted)


# --- files and batches ------------------------------------------------------------------


def test_the_batch_argument_example_is_what_the_gateway_sends():
    argument = example("batch-create-argument")
    control = FakeControlPlane({"authenticate": "{}", "batch_create": '{"status": 200, "body": {}}'})
    body = {"input_file_id": argument["input_file_id"], "completion_window": "24h",
            "endpoint": argument["endpoint"], "metadata": argument["metadata"]}
    with running_gateway(control) as gateway:
        response = httpx.post(gateway.base_url + "/v1/batches", json=body, timeout=30,
                              headers={"authorization": f"Bearer {argument['bearer_key']}"})
    assert response.status_code == 200
    [sent] = control.calls_to("batch_create")
    assert sent.argument == json.dumps(argument, separators=(",", ":"))


def test_every_example_that_names_a_rung_is_served_through_a_provider_here():
    # An example a host copies a rung from must be one the suite sends to a
    # provider and back, so that one that cannot serve fails here.
    driven = {"minimal-host", "admission", "rung"} | {row[0] for row in ONE_BODY}
    assert {name for name, text in EXAMPLES.items() if '"dialect"' in text} == driven
