"""docs/control-plane.md tells a host what it needs to get right the first
time: the Responses envelope, the settle argument and its usage counts,
which calls end a request, repeated settlements, `client_ip`, thread names,
the messages refusal, the SQLite store and `counts()`; each statement is
checked here against the real `serve`, each table against the source."""
from __future__ import annotations

import json
import sqlite3
import threading
from typing import Any

import httpx
import pytest

import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, anthropic_event, chat_chunk, openai_error, openai_stream, sse
from gateway_harness import FakeControlPlane, PublicErrorRaised, public_error, running_gateway, wait_for
from test_docs_contract import (CHAT, DOC, EXAMPLES, KEY, CapturingHost, admission, chat, contract_lines,
                                doc_table, example, names, plane, source_keys)


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def settles(control: FakeControlPlane) -> list[dict]:
    return [json.loads(c.argument) for c in control.calls_to("settle")]


def ending_calls(control: FakeControlPlane) -> list[tuple[str, bool | None]]:
    """The settle and abandon calls in order, each with its `finalize`."""
    return [(c.method, json.loads(c.argument).get("finalize")) for c in control.calls
            if c.method in ("settle", "abandon")]


# --- the Responses envelope ---------------------------------------------------------

RESPONSES_BODY = {"model": "demo-model", "input": "hi", "instructions": "Be brief.", "metadata": {"ticket": "T-1"},
                  "temperature": 0.2, "max_output_tokens": 64}


def test_the_envelope_table_names_every_member_the_reader_knows():
    documented = [names(row[0])[0] for row in doc_table(DOC, "envelope")]
    assert set(documented) == source_keys("encode_responses/envelope/envelope.cpp", r'optional\("(\w+)"')


def envelope_defaults() -> dict[str, Any]:
    """The documented default of each member the response object echoes under its own name."""
    rows = doc_table(DOC, "envelope")
    return {names(row[0])[0]: json.loads(names(row[2])[0]) for row in rows
            if names(row[3]) and names(row[3])[0] == names(row[0])[0]}


@pytest.mark.parametrize("envelope, echoed", [
    (None, envelope_defaults()),
    ({}, envelope_defaults()),
    (example("envelope"), {"metadata": {"ticket": "T-1"}, "temperature": 0.2, "max_output_tokens": 64}),
], ids=["without", "empty", "with-the-example"])
def test_a_responses_answer_echoes_its_envelope_and_only_that(provider, envelope, echoed):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Hello"))))
    document["envelope"] = envelope
    with running_gateway(plane(document, remember="{}")) as gateway:
        response = httpx.post(gateway.base_url + "/v1/responses", json=RESPONSES_BODY, timeout=60,
                              headers={"authorization": f"Bearer {KEY}"})
    body = response.json()
    assert {key: body[key] for key in echoed} == echoed and body["instructions"] is None
    assert set(example("envelope")) <= set(RESPONSES_BODY)


# --- the settle argument ----------------------------------------------------------

CACHED_OPENAI = [sse(chat_chunk({"role": "assistant", "content": "Hi"})), sse(chat_chunk({}, "stop")),
                 sse({**chat_chunk({}), "choices": [], "usage": {
                     "prompt_tokens": 120, "completion_tokens": 30, "total_tokens": 150,
                     "prompt_tokens_details": {"cached_tokens": 100}}}), sse("[DONE]")]


def conditional(row: list[str]) -> bool:
    return row[2].startswith("only")


def test_the_settle_example_is_the_argument_a_cached_completion_is_settled_with(provider):
    document = admission(provider.script(CHAT, Reply(sse=CACHED_OPENAI)))
    control = plane(document, start_attempt=EXAMPLES["start-reply"])
    with running_gateway(control) as gateway:
        assert chat(gateway).status_code == 200
    [settled] = settles(control)
    shown = example("settle-argument")
    # Every member in the order the gateway writes it; the moment of the
    # first token is the run's own.
    assert list(settled) == list(shown)
    assert {k: v for k, v in settled.items() if k != "first_token_at"} == \
        {k: v for k, v in shown.items() if k != "first_token_at"}
    rows = doc_table(DOC, "settle")
    assert [n for row in rows if not conditional(row) for n in names(row[0])] == list(settled)
    assert [names(row[0])[0] for row in doc_table(DOC, "usage")] == list(settled["usage"]) + ["billed_units"]


def test_the_conditional_settle_members_are_the_ones_the_source_adds():
    source = source_keys("settlement/argument.cpp", r'\b(?:o|argument)\["(\w+)"\]')
    documented = {n for row in doc_table(DOC, "settle") for n in names(row[0])}
    failure = {"failure_class", "safe_message", "provider_detail", "refusal_reason", "customer_owned",
               "retry_after_seconds"}
    assert documented == source - failure - {"billed_units"}
    [failure_row] = [row for row in doc_table(DOC, "settle") if names(row[0]) == ["failure"]]
    assert set(names(failure_row[2])) == failure


def anthropic_cached(input_tokens: int, read: int, written: int, output: int) -> list[str]:
    return [anthropic_event({"type": "message_start", "message": {
                "id": "msg_up", "type": "message", "role": "assistant", "content": [], "model": "up-model",
                "stop_reason": None, "stop_sequence": None,
                "usage": {"input_tokens": input_tokens, "cache_read_input_tokens": read,
                          "cache_creation_input_tokens": written, "output_tokens": 1}}}),
            anthropic_event({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
            anthropic_event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Hi"}}),
            anthropic_event({"type": "content_block_stop", "index": 0}),
            anthropic_event({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                             "usage": {"output_tokens": output}}),
            anthropic_event({"type": "message_stop"})]


@pytest.mark.parametrize("dialect, stream, usage", [
    ("openai_compatible", CACHED_OPENAI, (120, 30, 100, None)),
    # Anthropic counts its cache reads and writes apart from input_tokens.
    ("anthropic_messages", anthropic_cached(10, 100, 20, 30), (130, 30, 100, 20)),
])
def test_cached_counts_are_part_of_input_tokens(provider, dialect, stream, usage):
    document = admission(provider.script("/up", Reply(sse=stream)))
    document["route"][0]["dialect"] = dialect
    control = plane(document)
    with running_gateway(control) as gateway:
        assert chat(gateway).status_code == 200
    [settled] = settles(control)
    counts = settled["usage"]
    assert (counts["input_tokens"], counts["output_tokens"], counts["cached_input_tokens"],
            counts["cache_creation_input_tokens"]) == usage


# --- which calls end a request ------------------------------------------------------


def down(provider: FakeProvider) -> str:
    return provider.script("/down" + CHAT, openai_error(503, "overloaded", error_type="server_error"))


def test_an_exhausted_reply_gets_neither_settle_nor_abandon(provider):
    exhausted = json.dumps({"exhausted": True})
    first = plane(admission(down(provider)), start_attempt=exhausted)
    replies = iter([EXAMPLES["start-reply"], exhausted])
    later = plane(admission(down(provider), down(provider)), start_attempt=lambda _: next(replies))
    raising = plane(admission(down(provider)), start_attempt=public_error(429, known_unbilled=True))
    for control in (first, later, raising):
        with running_gateway(control) as gateway:
            chat(gateway)
    assert ending_calls(first) == ending_calls(raising) == []
    # The failed attempt before it is settled, not final; nothing follows.
    assert ending_calls(later) == [("settle", False)]


def test_the_last_failed_attempt_is_settled_final_and_a_departure_before_the_next_is_abandoned(provider):
    alone = plane(admission(down(provider)))  # one rung: the gateway allows no other try
    # A 503 may be tried again on its rung, after the back-off.
    document = dict(admission(down(provider)), maximum_same_deployment_attempts=2,
                    backoff={"type": "exponential", "base_delay_ms": 5000, "max_delay_ms": 5000, "multiplier": 1.0})
    waiting = plane(document, start_attempt=lambda argument: json.dumps(
        {"attempt_id": "a-" + str(json.loads(argument)["attempt_ordinal"]), "route_depth": 0}))
    with running_gateway(alone) as gateway:
        assert chat(gateway).status_code == 502
    with running_gateway(waiting) as gateway:
        with pytest.raises(httpx.TimeoutException):  # the client leaves during the back-off
            httpx.post(gateway.base_url + CHAT, headers={"authorization": f"Bearer {KEY}"}, timeout=2,
                       json={"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]})
        wait_for(lambda: waiting.calls_to("abandon"))
    assert ending_calls(alone) == [("settle", True)]
    assert ending_calls(waiting) == [("settle", False), ("abandon", None)]
    [abandoned] = [json.loads(c.argument) for c in waiting.calls_to("abandon")]
    assert abandoned["failure"]["failure_class"] == "cancelled"


def test_a_settlement_given_up_is_sent_again_as_the_final_one(provider, capfd):
    document = admission(down(provider), down(provider))
    refused = public_error(503)

    def settle(argument: str) -> str:
        if not json.loads(argument)["finalize"]:
            raise refused
        return "{}"

    control = plane(document, settle=settle)
    with running_gateway(control) as gateway:
        assert chat(gateway).status_code == 500
    calls = settles(control)
    assert [c["finalize"] for c in calls] == [False] * 4 + [True]
    assert len({c["attempt_id"] for c in calls}) == 1
    assert {k: v for k, v in calls[-1].items() if k != "finalize"} == \
        {k: v for k, v in calls[0].items() if k != "finalize"}
    assert control.calls_to("abandon") == []
    assert '"event":"settlement_give_up"' in capfd.readouterr().err


@pytest.mark.parametrize("reply, status, reason", [
    ({"exhausted": True}, 502, None),
    ({"attempt_id": "a-0", "route_depth": 0}, 500, "route_depth outside the route"),
])
def test_an_empty_route_needs_an_exhausted_reply(capfd, reply, status, reason):
    document = admission()
    assert document["route"] == []
    with running_gateway(plane(document, start_attempt=json.dumps(reply))) as gateway:
        assert chat(gateway).status_code == status
    lines = contract_lines(capfd.readouterr().err)
    assert [(line["reason"], line["member"]) for line in lines] == ([(reason, "route_depth")] if reason else [])


# --- what a host should log ---------------------------------------------------------


@pytest.mark.parametrize("rung, printed", [
    ({"dialect": "no_such_dialect"}, "internal gateway engine does not support the resolved provider dialect None"),
    ({"url": "http://127.0.0.1:1/v1/chat/completions"},
     "transport provider transport failed; retry the request open connect failed: "),
])
def test_an_unusable_rung_leaves_its_cause_only_in_the_settled_failure(provider, capfd, rung, printed):
    namespace: dict[str, Any] = {"__name__": "minimal_host"}
    exec(compile(EXAMPLES["minimal-host"], "docs/control-plane.md", "exec"), namespace)
    deployment = {"provider": "p", "url": provider.script(CHAT, Reply(sse=openai_stream("unused"))), "model": "m",
                  "headers": {}}
    host = namespace["MinimalHost"]([dict(deployment, **{k: v for k, v in rung.items() if k == "url"})])
    admit = host.admit

    def with_dialect(argument: str) -> str:
        document = json.loads(admit(argument))
        document["route"][0]["dialect"] = rung.get("dialect", "openai_compatible")
        return json.dumps(document)

    host.admit = with_dialect
    with running_gateway(host) as gateway:
        response = chat(gateway)
    assert response.status_code == 502 and response.json()["error"]["code"] == "all_routes_failed"
    err = capfd.readouterr().err
    gateway_lines = [line for line in err.splitlines() if line.startswith("tes-gateway-native: ")]
    [line] = [line for line in err.splitlines() if line.startswith("attempt failed:")]
    assert line.startswith("attempt failed: " + printed)
    assert not any("wire_contract" in line or "control_plane_call" in line for line in gateway_lines)


def test_the_minimal_host_turns_the_usage_pages_off():
    namespace: dict[str, Any] = {"__name__": "minimal_host"}
    exec(compile(EXAMPLES["minimal-host"], "docs/control-plane.md", "exec"), namespace)
    config = {k: v for k, v in namespace["SERVE_CONFIG"].items() if k not in ("host", "port")}
    with running_gateway(namespace["MinimalHost"]([]), **config) as gateway:
        for path in ("/usage.json", "/usage"):
            response = httpx.get(gateway.base_url + path, timeout=30)
            assert (response.status_code, response.json()["error"]["code"]) == (404, "unknown_route")


# --- who calls and from where -------------------------------------------------------


@pytest.mark.parametrize("headers, seen", [
    ({}, "127.0.0.1"),
    ({"x-forwarded-for": "198.51.100.1, 203.0.113.7,"}, "203.0.113.7"),
    ({"x-real-ip": "192.0.2.5", "x-forwarded-for": "203.0.113.7"}, "192.0.2.5"),
    ({"x-real-ip": "", "x-forwarded-for": "203.0.113.7"}, "203.0.113.7"),
])
def test_client_ip_takes_the_forwarded_headers_from_a_loopback_peer(headers, seen):
    control = FakeControlPlane({"authenticate": "{}", "admit": PublicErrorRaised(
        {"status_code": 400, "code": "stop", "message": "Stop."})})
    with running_gateway(control) as gateway:
        httpx.post(gateway.base_url + CHAT, json={"model": "m", "messages": []}, timeout=30,
                   headers={"authorization": f"Bearer {KEY}", **headers})
    [admitted] = control.calls_to("admit")
    assert json.loads(admitted.argument)["client_ip"] == seen


def test_methods_run_on_threads_the_system_names_gw_bridge_and_python_names_dummy():
    python_names: list[str] = []
    control = FakeControlPlane({"readiness": lambda _: python_names.append(threading.current_thread().name) or "true"})
    with running_gateway(control, callback_permits=2) as gateway:
        assert httpx.get(gateway.base_url + "/health/ready", timeout=30).status_code == 200
    [call] = control.calls_to("readiness")
    assert call.thread.startswith("gw-bridge-") and python_names[0].startswith("Dummy-")
    assert "`gw-bridge-N`" in DOC and "`Dummy-N`" in DOC


@pytest.mark.parametrize("path", ["/v1/messages", "/v1/messages/count_tokens"])
def test_the_messages_routes_answer_an_unbilled_refusal_without_its_header(path):
    with running_gateway(FakeControlPlane({"authenticate": PublicErrorRaised(EXAMPLES["public-error"])})) as gateway:
        response = httpx.post(gateway.base_url + path, headers={"x-api-key": KEY}, timeout=30,
                              json={"model": "demo-model", "max_tokens": 8,
                                    "messages": [{"role": "user", "content": "hi"}]})
    assert (response.status_code, response.headers["retry-after"]) == (429, "60")
    assert "x-gateway-admission-refused" not in response.headers


# --- the SQLite store and counts() --------------------------------------------------


def test_the_sqlite_table_and_payload_are_the_documented_ones(provider, tmp_path):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Hello", " world"))))
    database = tmp_path / "captures.db"
    local = example("capture-local")
    local["database_path"] = str(database)
    collector = native.CaptureCollector.sqlite(EXAMPLES["capture-config"], json.dumps(local))
    with running_gateway(CapturingHost(document, collector).control, collector) as gateway:
        assert chat(gateway).status_code == 200
    assert collector.close(10.0)
    with sqlite3.connect(database) as db:
        db.row_factory = sqlite3.Row
        columns = [row["name"] for row in db.execute("PRAGMA table_info(gateway_captures)")]
        [row] = db.execute("SELECT * FROM gateway_captures").fetchall()
    assert columns == [names(r[0])[0] for r in doc_table(DOC, "capture-columns")]
    retention = local["bindings"][0]["policy"]["retention_seconds"]
    assert row["expires_at"] - row["captured_at"] == retention
    assert row["payload_bytes"] == len(row["payload"].encode())
    payload = json.loads(row["payload"])
    assert list(payload) == [n for r in doc_table(DOC, "capture-payload") for n in names(r[0])]
    assert list(payload["request"]) == ["tes_context", "tes_capture_output", "previous_response_id"]
    assert (payload["response_id"], payload["provenance"]["source_id"]) == \
        (row["response_id"], document["request_id"])


def test_a_record_no_binding_covers_counts_as_a_success_and_stores_no_row(provider, tmp_path):
    document = admission(provider.script(CHAT, Reply(sse=openai_stream("Hello"))))
    local = example("capture-local")
    local["database_path"] = str(tmp_path / "captures.db")
    local["bindings"][0]["policy"]["scope"]["user_id"] = "someone-else"
    collector = native.CaptureCollector.sqlite(EXAMPLES["capture-config"], json.dumps(local))
    with running_gateway(CapturingHost(document, collector).control, collector) as gateway:
        assert chat(gateway).status_code == 200
    assert collector.close(10.0)
    counts = dict(zip([names(r[1])[0] for r in doc_table(DOC, "capture-counts")], collector.counts()))
    assert counts == {"pending": 0, "bytes": 0, "success": 1, "failure": 0, "overload": 0, "skip": 0}
    with sqlite3.connect(local["database_path"]) as db:
        assert db.execute("SELECT COUNT(*) FROM gateway_captures").fetchone() == (0,)


def test_the_counts_table_follows_the_tuple_order():
    rows = doc_table(DOC, "capture-counts")
    assert [int(r[0]) for r in rows] == list(range(6))
    docstring = native.CaptureCollector.counts.__doc__
    assert "pending, byte, success, failure, overload and skip" in docstring
    assert [names(r[1])[0] for r in rows] == ["pending", "bytes", "success", "failure", "overload", "skip"]
