"""docs/operations.md holds: its tables of settings, limits, metrics and
errors name exactly what the code has, with the values it has, and the
example host's Prometheus rendering of the metrics is valid text format."""
from __future__ import annotations

import json
import math
import pathlib
import re
import socket
import sys
import threading
import time
from fractions import Fraction

import h2.config
import h2.connection
import httpx
import pytest
from websockets.sync.client import connect as ws_connect

import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, chat_chunk, gemini_stream, openai_stream, sse
from gateway_harness import (TEST_KEY, FakeControlPlane, GatewayPlane, PublicErrorRaised, free_port, rung,
                             running_gateway, serving, wait_for)
from test_docs_contract import doc_table, names, source_keys
from test_fault_matrix import Slow, final, leave

ROOT = pathlib.Path(__file__).resolve().parents[2]
SRC = ROOT / "src"
DOC = (ROOT / "docs" / "operations.md").read_text()
sys.path.insert(0, str(ROOT / "examples"))
import host as example_host  # noqa: E402


def config_keys() -> list[str]:
    header = (SRC / "server" / "config.h").read_text()
    struct = header.split("struct ServeConfig {", 1)[1].split("};", 1)[0]
    return re.findall(r"\s(\w+)(?: = [^;]+)?;", struct)


# --- settings ----------------------------------------------------------------------


def settings_rows() -> dict[str, list[str]]:
    return {names(row[0])[0]: row[1:] for row in doc_table(DOC, "settings-range")}


def test_the_settings_table_names_every_configuration_key():
    assert list(settings_rows()) == config_keys()


def refused(**config: object) -> bool:
    try:
        with running_gateway(FakeControlPlane({}), **config):
            return False
    except ValueError as e:
        assert str(e).startswith("invalid serve config: ")
        return True


def largest(cell: str) -> float | None:
    """The documented largest value of a cell that gives one as a number."""
    match = re.fullmatch(r"(\d+(?:e\d+)?)", cell.strip())
    return float(match[1]) if match else None


@pytest.mark.parametrize("key", [k for k, row in settings_rows().items() if row[1] == "refused"])
def test_a_negative_value_the_table_refuses_is_refused(key):
    assert refused(**{key: -1})


@pytest.mark.parametrize("key, bound", [(k, largest(row[2])) for k, row in settings_rows().items()
                                        if largest(row[2]) is not None])
def test_the_largest_value_is_taken_and_one_past_it_refused(key, bound):
    past = bound + 1 if bound < 1e6 else bound * 1.5
    integer = key in ("port", "callback_permits")
    assert refused(**{key: int(past) if integer else past})
    if key != "port":  # the largest port may be taken on this machine
        assert not refused(**{key: int(bound) if integer else bound})


def test_a_request_timeout_of_zero_answers_every_request_at_its_deadline():
    row = settings_rows()["request_timeout_seconds"]
    assert "503 `deadline_exceeded`" in row[0] and "readiness 503" in row[0] and row[1] == "as 0"
    for timeout in (0, -1):
        control = FakeControlPlane({"authenticate": "{}", "readiness": "true"})
        with running_gateway(control, request_timeout_seconds=timeout) as gateway:
            chat = httpx.post(gateway.base_url + "/v1/chat/completions", timeout=30,
                              headers={"authorization": "Bearer sk-demo"},
                              json={"model": "m", "messages": [{"role": "user", "content": "hi"}]})
            ready = httpx.get(gateway.base_url + "/health/ready", timeout=30)
        assert (chat.status_code, chat.json()["error"]["code"]) == (503, "deadline_exceeded")
        assert ready.status_code == 503


# --- limits ------------------------------------------------------------------------

UNITS = {"bytes": 1, "KiB": 1 << 10, "MiB": 1 << 20, "s": 1, "ms": Fraction(1, 1000), "bytes/s": 1, "": 1}


def documented_value(cell: str) -> Fraction:
    number, unit = re.fullmatch(r"([\d,]+)\s*(\S*)", cell.strip()).groups()
    return int(number.replace(",", "")) * Fraction(UNITS[unit])


def source_value(path: str, name: str) -> Fraction:
    """The value `name` is given in `path`, seconds for a duration."""
    text = (SRC / path).read_text()
    expression = re.search(rf"\b{name}\s*=\s*([^;]+);", text)[1]
    if re.fullmatch(r"k\w+", expression.strip()):
        # One limit given as another's named value (the stall bound is the
        # floor's window): the value of that name, in the same file.
        return source_value(path, expression.strip())
    if milliseconds := re.fullmatch(r"std::chrono::milliseconds\((\d+)\)", expression.strip()):
        return Fraction(int(milliseconds[1]), 1000)
    expression = re.sub(r"std::chrono::seconds\((\d+)\)", r"\1", expression)
    expression = re.sub(r"std::u?int64_t\{(\d+)\}", r"\1", expression).replace("'", "")
    assert re.fullmatch(r"[\d\s*<+()]+", expression), expression
    return Fraction(eval(expression))  # digits and operators only, checked above


LIMITS = [row for row in doc_table(DOC, "limits") if re.match(r"\d", row[1])]


@pytest.mark.parametrize("row", LIMITS, ids=[names(row[2])[1] for row in LIMITS])
def test_each_limit_has_the_value_its_source_gives(row):
    path, name = names(row[2])
    assert documented_value(row[1]) == source_value(path, name)


def test_the_body_time_is_the_request_deadline():
    [row] = [row for row in doc_table(DOC, "limits") if "`body_time`" in row[2]]
    assert "limits.body_time = derived.request_timeout;" in (SRC / "gateway" / "run.cpp").read_text()
    assert "`request_timeout_seconds`" in row[1]


# --- metrics -----------------------------------------------------------------------


def metric_rows() -> dict[str, list[str]]:
    return {names(row[0])[0]: row[1:] for row in doc_table(DOC, "metrics")}


def test_the_metrics_table_names_every_member_of_the_snapshot_with_its_type():
    snapshot = json.loads(native.metrics_snapshot_json())
    rows = metric_rows()
    assert list(rows) == list(snapshot)
    for key, value in snapshot.items():
        kind = rows[key][0]
        if isinstance(value, int):
            assert kind in ("counter", "gauge"), key
        elif "buckets" in value:
            assert kind == "histogram" and rows[key][1] == "ms", key
        else:
            assert kind.startswith("counters: ") and names(kind) == list(value), key


def test_the_gauges_are_the_ones_the_source_moves_both_ways():
    documented = {key for key, row in metric_rows().items() if row[0] == "gauge"}
    assert documented == set(example_host.GAUGES)
    lowered = set()
    for path in SRC.rglob("*.cpp"):
        lowered |= set(re.findall(r"METRICS\.(\w+)\.fetch_sub", path.read_text()))
    assert "active_tasks" in (SRC / "metrics" / "metrics.cpp").read_text()
    assert lowered <= documented


def test_the_bucket_bounds_are_the_snapshot_ones():
    [[cell]] = doc_table(DOC, "buckets")
    bounds = [None if b == "null" else int(b) for b in cell.split(", ")]
    snapshot = json.loads(native.metrics_snapshot_json())
    for key, value in snapshot.items():
        if isinstance(value, dict) and "buckets" in value:
            assert [b["le_ms"] for b in value["buckets"]] == bounds, key


SAMPLE = re.compile(r'([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{((?:[a-zA-Z_]\w*="(?:[^"\\\n]|\\.)*",?)*)\})? (\S+)')


def parse_exposition(text: str) -> dict[str, dict]:
    """The families of a text exposition (format 0.0.4), checked line by
    line: HELP and TYPE before a family's samples, each family once, sample
    names of their family, numeric values, histograms with cumulative
    buckets ending at +Inf and a count equal to it."""
    assert text.endswith("\n")
    families: dict[str, dict] = {}
    current: dict | None = None
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP "):
            name = line.split(" ")[2]
            assert name not in families, f"{name} given twice"
            current = families[name] = {"help": line, "type": None, "samples": []}
        elif line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ")
            assert current is not None and families.get(name) is current and not current["samples"]
            assert kind in ("counter", "gauge", "histogram")
            current["type"] = kind
        else:
            match = SAMPLE.fullmatch(line)
            assert match and current is not None, line
            name, labels, value = match.groups()
            family = [f for f, c in families.items() if c is current][0]
            allowed = {family} if current["type"] != "histogram" else {family + s for s in ("_bucket", "_sum", "_count")}
            assert name in allowed, line
            assert not math.isnan(float(value))
            current["samples"].append((name, dict(re.findall(r'(\w+)="([^"]*)"', labels or "")), float(value)))
    for name, family in families.items():
        assert family["type"], name
        if family["type"] == "histogram":
            buckets = [(labels["le"], v) for n, labels, v in family["samples"] if n == name + "_bucket"]
            bounds = [math.inf if le == "+Inf" else float(le) for le, _ in buckets]
            assert bounds == sorted(bounds) and bounds[-1] == math.inf, name
            counts = [v for _, v in buckets]
            assert counts == sorted(counts), f"{name}: buckets not cumulative"
            [count] = [v for n, _, v in family["samples"] if n == name + "_count"]
            assert count == counts[-1] and [n for n, _, _ in family["samples"]].count(name + "_sum") == 1
    return families


def test_the_example_hosts_prometheus_text_is_valid_and_agrees_with_the_snapshot():
    control = FakeControlPlane({"readiness": "true"})
    with running_gateway(control) as gateway:
        for _ in range(3):  # some bridge calls, so that a histogram has counts
            httpx.get(gateway.base_url + "/health/ready", timeout=30)
    snapshot = json.loads(native.metrics_snapshot_json())
    families = parse_exposition(example_host.prometheus_text(snapshot, 7))
    assert families["tes_gateway_control_plane_calls_total"]["samples"] == [
        ("tes_gateway_control_plane_calls_total", {}, 7.0)]
    bridge = families["tes_gateway_bridge_call_milliseconds"]["samples"]
    assert bridge[-1][2] == sum(b["count"] for b in snapshot["bridge_call_ms"]["buckets"]) >= 3
    suffix = {"counter": "_total", "gauge": "", "histogram": ""}
    for key, row in metric_rows().items():
        kind = "counter" if row[0].startswith("counters") else row[0]
        name = "tes_gateway_" + (key.removesuffix("_ms") + "_milliseconds" if kind == "histogram" else key)
        assert families[name + suffix[kind]]["type"] == kind, key


# --- errors ------------------------------------------------------------------------


def failure_class_names() -> list[str]:
    text = (SRC / "errors" / "failure.cpp").read_text()
    table = re.search(r"kClassNames[^{]*\{(.*?)\};", text, re.S)[1]
    return re.findall(r'"(\w+)"', table)


def test_the_failure_class_table_is_what_each_class_answers():
    rows = doc_table(DOC, "failure-classes")
    assert [names(row[0])[0] for row in rows] == failure_class_names()
    for row in rows:
        error = json.loads(native.failure_public_error_fixture(names(row[0])[0], "m"))
        retry = re.match(r"\d+", row[4])
        assert (error["status_code"], error["code"], error["error_type"], error["retry_after_seconds"]) == \
            (int(row[1]), names(row[2])[0], names(row[3])[0], int(retry[0]) if retry else None), row[0]


def gateway_codes_in_source() -> set[tuple[str, int]]:
    named = {"internal_error": 500, "request_too_large": 413, "invalid_json": 400}
    found: set[tuple[str, int]] = set()
    for path in SRC.rglob("*.cpp"):
        text = path.read_text()
        found |= {(code, int(status)) for status, code in
                  re.findall(r'(?:PublicError::make|idempotency_error)\(\s*(\d+),\s*"(\w+)"', text)}
        found |= {(name, named[name]) for name in re.findall(r"PublicError::(\w+)\(\)", text) if name in named}
    return found


def documented_gateway_errors() -> list[tuple[str, int, str]]:
    return [(names(row[0])[0], int(status), names(row[2])[0]) for row in doc_table(DOC, "gateway-errors")
            for status in row[1].split(", ")]


# Codes the source holds that no running gateway answers, each named in the
# text after the table with the reason.
NEVER_ANSWERED = {("gateway_draining", 503), ("idempotency_replay_unavailable", 500), ("incomplete_stream", 502)}


def test_the_gateway_error_table_names_every_code_the_source_answers_with_its_status():
    documented = {(code, status) for code, status, _ in documented_gateway_errors()}
    assert documented | NEVER_ANSWERED == gateway_codes_in_source()
    assert not documented & NEVER_ANSWERED
    after = DOC.split("<!-- table: gateway-errors -->", 1)[1]
    for code, status in NEVER_ANSWERED:
        assert re.search(rf"- {status} `{code}`[^\n]*\n(  [^\n]*\n)*?[^\n]*nothing", after), code


# --- slow settles -------------------------------------------------------------------


@pytest.mark.parametrize("stream", [True, False], ids=["stream", "whole"])
def test_a_slow_settle_holds_a_streams_permit_after_its_client_left_but_not_a_whole_answers(stream):
    """The "Slow settles" bullet: with one request permit, a client leaves
    at 0.5 s while its final `settle` takes 5 s; a fresh request at 0.7 s
    finds the permit still held by a stream (503 `deadline_exceeded` at its
    2 s deadline), and free after a whole answer."""
    bullet = DOC.split("- **Slow settles.**", 1)[1].split("\n- **", 1)[0]
    assert "a stream keeps its permit" in bullet and "503 `deadline_exceeded`" in bullet
    chat = "/v1/chat/completions"
    with FakeProvider() as provider:
        url = provider.script(chat, Reply(sse=openai_stream("Hello")))
        plane = GatewayPlane([rung(url)])
        plane.script["settle"] = Slow(5.0, plane.script["settle"], times=1, when=final)
        with running_gateway(plane, max_active_requests=1, request_timeout_seconds=2) as gateway:
            body = {"model": "demo-model", "messages": [{"role": "user", "content": "hi"}], "stream": stream}
            headers = {"authorization": f"Bearer {TEST_KEY}"}
            request = httpx.Request("POST", gateway.base_url + chat, headers=headers, json=body)
            leave(gateway.port, request, 0.5)
            fresh = httpx.post(gateway.base_url + chat, headers=headers, json={**body, "stream": False}, timeout=20)
            settles = len(plane.calls_to("settle"))
    if stream:
        assert fresh.status_code == 503 and fresh.json()["error"]["code"] == "deadline_exceeded", fresh.text
        assert settles == 1
    else:
        assert fresh.status_code == 200, fresh.text
        assert settles == 2


# --- every row of the gateway-errors table, answered by a running gateway ----------
# Each producer runs `serve` and returns the (status, error object) a client got.

Answer = tuple[int, dict]


def answer_of(response: httpx.Response) -> Answer:
    return response.status_code, response.json()["error"]


def raw_answer(port: int, request: bytes) -> Answer:
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request)
        data = b""
        while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < content_length(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    return int(head.split(b" ", 2)[1]), json.loads(body)["error"]


def content_length(data: bytes) -> int:
    match = re.search(rb"(?im)^content-length: *(\d+)", data.split(b"\r\n\r\n", 1)[0])
    return int(match[1]) if match else 0


def chat(gateway, body: object = None, *, content: bytes | None = None, key: str | None = TEST_KEY,
         timeout: float = 60, **headers: str) -> httpx.Response:
    if key is not None:
        headers["authorization"] = f"Bearer {key}"
    body = {"model": "m", "messages": [{"role": "user", "content": "hi"}]} if body is None else body
    return httpx.post(gateway.base_url + "/v1/chat/completions", timeout=timeout, headers=headers,
                      **({"content": content} if content is not None else {"json": body}))


def ws_error(gateway, frame: dict) -> Answer:
    with ws_connect(f"ws://127.0.0.1:{gateway.port}/v1/responses", open_timeout=30, max_size=None,
                    additional_headers={"Authorization": f"Bearer {TEST_KEY}"}) as ws:
        ws.send(json.dumps({"type": "response.create", **frame}))
        while (answer := json.loads(ws.recv(timeout=60)))["type"] != "error":
            pass
    return answer["status"], answer["error"]


def accepting(**script: object) -> FakeControlPlane:
    return FakeControlPlane({"authenticate": "{}", **script})


def produce_internal_error() -> Answer:
    with running_gateway(accepting(admit="oops, not json")) as gateway:
        return answer_of(chat(gateway))


def produce_invalid_json() -> Answer:
    with running_gateway(accepting()) as gateway:
        return answer_of(chat(gateway, content=b"\xff"))


def produce_invalid_key() -> Answer:
    with running_gateway(FakeControlPlane({})) as gateway:
        return answer_of(chat(gateway, key=None))


def produce_invalid_request() -> Answer:
    with running_gateway(accepting()) as gateway:
        return answer_of(httpx.post(gateway.base_url + "/v1/files", timeout=30, content=b"--b\r\nbroken",
                                    headers={"authorization": f"Bearer {TEST_KEY}",
                                             "content-type": "multipart/form-data; boundary=b"}))


def produce_unsupported_parameter() -> Answer:
    with running_gateway(accepting()) as gateway:
        return ws_error(gateway, {"generate": False, "gateway": None})


def produce_unknown_route() -> Answer:
    with running_gateway(FakeControlPlane({})) as gateway:
        return answer_of(httpx.get(gateway.base_url + "/v2/unknown", timeout=30))


def produce_request_timeout() -> Answer:
    with running_gateway(accepting(), request_timeout_seconds=1) as gateway:
        return raw_answer(gateway.port, b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\n"
                          b"Authorization: Bearer k\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                          b"Content-Length: 1000\r\n\r\n--b\r\n")


def produce_idempotency_conflict() -> Answer:
    with FakeProvider() as provider, serving([rung(provider.script("/c", Reply(sse=openai_stream("hi"))))]) as (
            gateway, _):
        first = chat(gateway, **{"idempotency-key": "k1"})
        assert first.status_code == 200, first.text
        return answer_of(chat(gateway, {"model": "m", "messages": [{"role": "user", "content": "other"}]},
                              **{"idempotency-key": "k1"}))


def produce_replay_unavailable_409() -> Answer:
    # The claim names one alias revision, the admission another.
    with FakeProvider() as provider, serving([rung(provider.script("/c", Reply(sse=openai_stream("hi"))))],
                                             admission={"alias_revision_id": "rev-2"}) as (gateway, plane):
        claim = plane.script["claim_scope"]
        plane.script["claim_scope"] = lambda argument: json.dumps({**json.loads(claim(argument)),
                                                                    "alias_revision_id": "rev-1"})
        return answer_of(chat(gateway, **{"idempotency-key": "k1"}))


def produce_request_too_large() -> Answer:
    with running_gateway(accepting()) as gateway:
        return raw_answer(gateway.port, b"POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % ((64 << 20) + 1))


def produce_upgrade_required() -> Answer:
    with running_gateway(accepting()) as gateway:
        return answer_of(httpx.get(gateway.base_url + "/v1/responses", timeout=30))


def produce_gateway_overloaded() -> Answer:
    # One request holds the only permit at a provider that does not answer;
    # 4095 more hold their replay entries while they wait for it, over
    # HTTP/2 streams (256 a connection); the next keyed request finds the
    # window full.
    window, per_connection = 4096, 256
    silent = Reply(sse=openai_stream("late"), gaps={-1: 120})
    with FakeProvider() as provider, serving(
            [rung(provider.script("/c", silent), timeout_seconds=120)],
            {"max_active_requests": 1, "request_timeout_seconds": 120, "time_to_first_byte_seconds": 120,
             "graceful_timeout_seconds": 0.1}) as (gateway, plane):
        body = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]}).encode()
        sockets = []
        try:
            for first in range(0, window, per_connection):
                conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
                conn.initiate_connection()
                s = socket.create_connection(("127.0.0.1", gateway.port), timeout=30)
                sockets.append(s)
                for n in range(first, min(first + per_connection, window)):
                    stream = conn.get_next_available_stream_id()
                    conn.send_headers(stream, [(":method", "POST"), (":scheme", "http"), (":authority", "t"),
                                               (":path", "/v1/chat/completions"),
                                               ("authorization", f"Bearer {TEST_KEY}"),
                                               ("content-type", "application/json"),
                                               ("idempotency-key", f"k{n}")])
                    conn.send_data(stream, body, end_stream=True)
                    s.sendall(conn.data_to_send())
            wait_for(lambda: len(plane.calls_to("admit")) >= window, timeout=120)
            return answer_of(chat(gateway, **{"idempotency-key": "one-more"}))
        finally:
            for s in sockets:
                s.close()


def produce_unavailable_route() -> Answer:
    # A batch call whose two control-plane calls, each within the request
    # timeout, hold the only permit past the time another call waits for it.
    entered = threading.Event()

    def slow(answer: str):
        def method(argument: str) -> str:
            entered.set()
            time.sleep(2.2)
            return answer
        return method

    script = {"authenticate": slow("{}"), "batch_create": slow(json.dumps({"status": 200, "body": {}}))}
    # The holder keeps the permit 4.4 s; the waiter gives up 3 s after it
    # came, which is soon after the holder's first call began.
    with running_gateway(FakeControlPlane(script), max_active_requests=1, request_timeout_seconds=3) as gateway:
        headers = {"authorization": f"Bearer {TEST_KEY}"}
        holder = threading.Thread(target=lambda: httpx.post(gateway.base_url + "/v1/batches", headers=headers,
                                                            json={"input_file_id": "f"}, timeout=30))
        holder.start()
        assert entered.wait(30)
        try:
            return answer_of(httpx.get(gateway.base_url + "/v1/batches/b1", headers=headers, timeout=30))
        finally:
            holder.join(30)


def produce_all_routes_failed() -> Answer:
    with serving([rung(f"http://127.0.0.1:{free_port()}/c")]) as (gateway, _):
        return answer_of(chat(gateway))


def produce_provider_output_too_large() -> Answer:
    # Signed empty thought parts held back before commit, past their bound.
    part = {"thought": True, "text": "", "thoughtSignature": "c2ln"}
    frames = [sse({"candidates": [{"content": {"role": "model", "parts": [part]}, "index": 0}]})] * 257
    with FakeProvider() as provider:
        url = provider.script("/g", Reply(sse=frames + gemini_stream("late"))) + "?alt=sse"
        with serving([rung(url, "gemini_generate_content")]) as (gateway, _):
            return answer_of(chat(gateway))


def produce_invalid_provider_stream() -> Answer:
    # Reasoning content after more answer text than the carrier keeps.
    frames = [sse(chat_chunk({"content": "x" * 65536}))] * 17 + [sse(chat_chunk({"reasoning_content": "r"}))]
    with FakeProvider() as provider:
        url = provider.script("/c", Reply(sse=frames + openai_stream()))
        with serving([rung(url, fireworks_reasoning_route_sha256="ab" * 32)]) as (gateway, _):
            return answer_of(chat(gateway))


def produce_capture_unavailable() -> Answer:
    status = json.dumps({"action": "error", "failure": {
        "failure_class": "unavailable", "safe_message": "Capture is unavailable.",
        "safe_details": {"code": "capture_unavailable"}}})
    with FakeProvider() as provider, serving([rung(provider.script("/c", Reply(sse=openai_stream("hi"))))],
                                             admission={"guardrail_input_pending": True},
                                             script={"guardrail_input_status": status}) as (gateway, _):
        return answer_of(chat(gateway))


PRODUCERS = {
    ("internal_error", 500): produce_internal_error,
    ("invalid_json", 400): produce_invalid_json,
    ("invalid_key", 401): produce_invalid_key,
    ("invalid_request", 400): produce_invalid_request,
    ("unsupported_parameter", 400): produce_unsupported_parameter,
    ("unknown_route", 404): produce_unknown_route,
    ("request_timeout", 408): produce_request_timeout,
    ("idempotency_conflict", 409): produce_idempotency_conflict,
    ("idempotency_replay_unavailable", 409): produce_replay_unavailable_409,
    ("request_too_large", 413): produce_request_too_large,
    ("upgrade_required", 426): produce_upgrade_required,
    ("gateway_overloaded", 429): produce_gateway_overloaded,
    ("unavailable_route", 429): produce_unavailable_route,
    ("all_routes_failed", 502): produce_all_routes_failed,
    ("provider_output_too_large", 502): produce_provider_output_too_large,
    ("invalid_provider_stream", 502): produce_invalid_provider_stream,
    ("capture_unavailable", 503): produce_capture_unavailable,
}


# The `invalid_json` row: a body that is not UTF-8 is the gateway's to
# refuse, a UTF-8 body that is not JSON is the host's admission's to judge,
# and a batch body that is not JSON is `invalid_request`.
def test_which_routes_answer_invalid_json():
    refused = PublicErrorRaised(json.dumps({"status_code": 400, "code": "host_says_not_json", "message": "No."}))
    with running_gateway(accepting(admit=refused, batch_create='{"status": 200, "body": {}}')) as gateway:
        assert answer_of(chat(gateway, content=b"\xff"))[1]["code"] == "invalid_json"
        assert answer_of(chat(gateway, content=b"not json"))[1]["code"] == "host_says_not_json"
        batch = httpx.post(gateway.base_url + "/v1/batches", content=b"not json", timeout=30,
                           headers={"authorization": f"Bearer {TEST_KEY}"})
        assert answer_of(batch) == (400, {"message": "The request body must be a JSON object.",
                                          "type": "invalid_request_error", "param": None,
                                          "code": "invalid_request"})
    row = next(row for row in doc_table(DOC, "gateway-errors") if names(row[0])[0] == "invalid_json")
    assert "goes to the host's admission" in row[3] and "`invalid_request` instead" in row[3]


@pytest.mark.parametrize("code, status, error_type", documented_gateway_errors(),
                         ids=[f"{code}-{status}" for code, status, _ in documented_gateway_errors()])
def test_each_gateway_error_row_is_answered_by_a_running_gateway(code, status, error_type):
    producer = PRODUCERS.get((code, status))
    assert producer is not None, f"nothing produces the documented {status} {code}"
    answered_status, error = producer()
    assert (answered_status, error["code"], error["type"]) == (status, code, error_type), error


# --- logs --------------------------------------------------------------------------


def test_the_logs_section_lists_the_events_that_carry_a_request_id():
    control_plane = (ROOT / "docs" / "control-plane.md").read_text()
    carrying = {names(row[0])[0] for row in doc_table(control_plane, "events") if "`request_id`" in row[2]}
    section = DOC.split("## Logs", 1)[1].split("\n## ", 1)[0]
    listed = section.split("These events carry the request's `request_id`", 1)[1].split("The others", 1)[0]
    assert set(names(listed)) - {"request_id"} == carrying


# --- a client that half-closes ---------------------------------------------------------


def test_a_client_that_closes_its_sending_side_is_gone_and_gets_nothing():
    with FakeProvider() as provider:
        url = provider.script("/chat", Reply(sse=openai_stream("Hello")))
        plane = GatewayPlane([rung(url)])
        plane.script["start_attempt"] = Slow(0.8, plane.script["start_attempt"])
        with running_gateway(plane) as gateway:
            body = json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]}).encode()
            with socket.create_connection(("127.0.0.1", gateway.port), timeout=10) as s:
                s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                          b"authorization: Bearer " + TEST_KEY.encode() + b"\r\ncontent-type: application/json\r\n"
                          b"content-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
                # Half-closed while the host chooses the rung.
                wait_for(lambda: plane.calls_to("start_attempt"))
                s.shutdown(socket.SHUT_WR)
                assert s.recv(65536) == b""
            wait_for(lambda: plane.calls_to("settle"))
    [settled] = plane.arguments("settle")
    assert (settled["failure"]["failure_class"], settled["dispatched"]) == ("cancelled", False)
    assert provider.requests_to("/chat") == [] and plane.calls_to("abandon") == []
