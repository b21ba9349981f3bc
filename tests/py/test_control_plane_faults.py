"""Control-plane replies the gateway cannot use, seen through `serve`.

A call that fails short of a public error sends the client to "inspect the
server logs": the logs then hold one line per failed call naming the method,
the fault and the Python type, and never the argument or the exception's
text, either of which may carry client data. An admission reply that only
the tree reader accepts (a key given twice) is still served as that reader
decides."""
from __future__ import annotations

import inspect
import json
import time
from typing import Any, Callable

import httpx
import pytest

from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, FakeControlPlane, GatewayPlane, public_error, rung, running_gateway, wait_for

CHAT = "/v1/chat/completions"
SECRET = "s3cr3t"
BODY = {"model": "demo-model", "messages": [{"role": "user", "content": f"my {SECRET} prompt"}]}


def post(gateway) -> httpx.Response:
    return httpx.post(gateway.base_url + CHAT, json=BODY, headers={"authorization": f"Bearer {TEST_KEY}"},
                      timeout=30)


def diagnostic_lines(err: str, event: str) -> list[dict]:
    prefix = "tes-gateway-native: "
    return [json.loads(line[len(prefix):]) for line in err.splitlines()
            if line.startswith(prefix) and f'"event":"{event}"' in line]


class CarriesNoRefusal(Exception):
    """A refusal whose `public_error_json` is not a public error."""

    def __init__(self) -> None:
        super().__init__(f"{SECRET} in the message")
        self.public_error_json = json.dumps({"message": SECRET})


def raise_with_argument(argument: str) -> str:
    raise KeyError(argument)


def reads_bad_json(argument: str) -> str:
    return json.loads("{not json")


MISSING = object()


def place_of(function: Callable, statement: str) -> dict:
    """Where `statement` stands in `function`'s source, as Python reads it:
    the `file` and `line` members of a line naming an exception raised
    there."""
    lines, first = inspect.getsourcelines(function)
    [at] = [first + n for n, line in enumerate(lines) if statement in line]
    return {"file": function.__code__.co_filename, "line": at}


# Where the host raised: the fake plane's lookup, its scripted raise, or a
# method of the test's own.
IN_LOOKUP = place_of(FakeControlPlane.__getattr__, "raise AttributeError(name)")
IN_SCRIPT = place_of(FakeControlPlane.__getattr__, "raise answer")
IN_METHOD = place_of(raise_with_argument, "raise KeyError(argument)")
NOWHERE = {"file": None, "line": None}


def raised_in_library(function: Callable, statement: str) -> dict:
    """The host's line that called a library which raised (as `place_of`),
    with the library's own frame beside it, as this interpreter reads it."""
    try:
        function("")
    except Exception as error:  # noqa: BLE001 - any fault the library raises
        innermost = error.__traceback__
        while innermost.tb_next is not None:
            innermost = innermost.tb_next
    assert "/json/" in innermost.tb_frame.f_code.co_filename
    return {**place_of(function, statement), "raised_file": innermost.tb_frame.f_code.co_filename,
            "raised_line": innermost.tb_lineno}


IN_HOST_CALLING_JSON = raised_in_library(reads_bad_json, "json.loads(")

# (case, the method's script entry, fault, Python type named on the line,
# where it was raised)
FAULTS = [
    ("missing", MISSING, "missing", "AttributeError", IN_LOOKUP),
    ("raised", ValueError(f"{SECRET} in the message"), "raised", "ValueError", IN_SCRIPT),
    ("raised-with-the-argument", raise_with_argument, "raised", "KeyError", IN_METHOD),
    # The host's line, not the standard library's, with the library's frame beside it.
    ("raised-in-a-library", reads_bad_json, "raised", "JSONDecodeError", IN_HOST_CALLING_JSON),
    ("unreadable-refusal", CarriesNoRefusal(), "public_error_unreadable", "CarriesNoRefusal", IN_SCRIPT),
    ("returns-none", lambda argument: None, "not_str", "NoneType", NOWHERE),
    ("returns-bytes", b"{}", "not_str", "bytes", NOWHERE),
    ("returns-dict", {"request_id": SECRET}, "not_str", "dict", NOWHERE),
    ("returns-lone-surrogate", "\ud800", "not_utf8", "str", NOWHERE),
]


def plane_with(method: str, entry: Any, provider_url: str) -> GatewayPlane:
    plane = GatewayPlane([rung(provider_url)])
    if entry is MISSING:
        del plane.script[method]
    else:
        plane.script[method] = entry
    return plane


@pytest.mark.parametrize("entry,fault,type_name,where", [row[1:] for row in FAULTS], ids=[row[0] for row in FAULTS])
def test_each_failed_call_leaves_one_line(capfd, entry: Any, fault: str, type_name: str, where: dict):
    with FakeProvider() as provider:
        plane = plane_with("admit", entry, provider.script(CHAT, Reply(sse=openai_stream("Hi"))))
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            for _ in range(2):
                r = post(gateway)
                assert r.status_code == 500, r.text
                assert r.json()["error"]["code"] == "internal_error"
                assert "inspect the server logs" in r.json()["error"]["message"]
    err = capfd.readouterr().err
    # One line per call: two requests, two failed calls, each naming where
    # in the host the exception arose.
    assert diagnostic_lines(err, "control_plane_call_failed") == [
        {"event": "control_plane_call_failed", "method": "admit", "fault": fault, "type": type_name, **where}] * 2
    assert SECRET not in err


# Every method is reported by its name, whatever step of the road makes the
# call (the line is written before the caller is answered).
@pytest.mark.parametrize("method", ["authenticate", "start_attempt"])
def test_every_method_is_reported_by_name(capfd, method: str):
    with FakeProvider() as provider:
        plane = plane_with(method, ValueError(SECRET), provider.script(CHAT, Reply(sse=openai_stream("Hi"))))
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            r = post(gateway)
            assert r.status_code == 500, r.text
    err = capfd.readouterr().err
    assert diagnostic_lines(err, "control_plane_call_failed") == [
        {"event": "control_plane_call_failed", "method": method, "fault": "raised", "type": "ValueError",
         **IN_SCRIPT}]
    assert SECRET not in err


# A `start_attempt` that answers something other than a str ends the request
# as one that raises does, as the guide says: the client's 500, the line,
# and neither `settle` nor `abandon`, the host's own reply having ended it.
@pytest.mark.parametrize("entry,fault,type_name", [
    (ValueError(SECRET), "raised", "ValueError"), (None, "not_str", "NoneType"), (b"{}", "not_str", "bytes"),
], ids=["raises", "returns-none", "returns-bytes"])
def test_a_start_attempt_that_is_no_str_ends_the_request_as_a_raise(capfd, entry: Any, fault: str, type_name: str):
    with FakeProvider() as provider:
        plane = plane_with("start_attempt", (lambda argument: None) if entry is None else entry,
                           provider.script(CHAT, Reply(sse=openai_stream("Hi"))))
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            r = post(gateway)
            assert r.status_code == 500, r.text
            assert r.json()["error"]["code"] == "internal_error"
    [line] = diagnostic_lines(capfd.readouterr().err, "control_plane_call_failed")
    assert (line["method"], line["fault"], line["type"]) == ("start_attempt", fault, type_name)
    assert plane.calls_to("settle") == [] and plane.calls_to("abandon") == []
    assert provider.requests_to(CHAT) == []


# A refusal the control plane means, and a reply it gets right, leave no line.
@pytest.mark.parametrize("refused", [False, True], ids=["served", "refused"])
def test_answers_the_gateway_can_use_leave_no_line(capfd, refused: bool):
    with FakeProvider() as provider:
        plane = GatewayPlane([rung(provider.script(CHAT, Reply(sse=openai_stream("Hi"))))])
        if refused:
            plane.script["admit"] = public_error(403, "model_not_granted", "No.")
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            r = post(gateway)
            assert r.status_code == (403 if refused else 200), r.text
            if not refused:
                wait_for(lambda: plane.calls_to("settle"))
    assert diagnostic_lines(capfd.readouterr().err, "control_plane_call_failed") == []


# --- an admission only the tree reader accepts -------------------------------------


def twice(document_text: str, key: str, first: str, later: str) -> str:
    """The admission text with `key`'s value `later` given a second time,
    `first` before it."""
    needle = json.dumps(key) + ": " + json.dumps(later)
    assert needle in document_text
    return document_text.replace(needle, f"{json.dumps(key)}: {json.dumps(first)}, {needle}", 1)


@pytest.mark.parametrize("key,header", [("alias", "x-gateway-alias"), ("deployment_id", "x-gateway-deployment")],
                         ids=["in-the-document", "in-a-rung"])
def test_a_key_given_twice_is_served_as_the_tree_reads_it(key: str, header: str):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hello")))
        plane = GatewayPlane([rung(url, deployment_id="dep-0")], admission={"alias": "served-alias"})
        later = {"alias": "served-alias", "deployment_id": "dep-0"}[key]
        admit = plane.script["admit"]
        plane.script["admit"] = lambda argument: twice(admit(argument), key, "decoy", later)
        with running_gateway(plane) as gateway:
            r = post(gateway)
            assert r.status_code == 200, r.text
            assert r.json()["choices"][0]["message"]["content"] == "Hello"
            assert r.headers[header] == later
            wait_for(lambda: plane.calls_to("settle"))
        assert [s["outcome"] for s in plane.arguments("settle")] == ["completed"]
        assert len(provider.requests_to(CHAT)) == 1


def test_a_key_given_twice_in_a_broken_reply_is_refused_as_the_tree_reads_it(capfd):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hello")))
        plane = GatewayPlane([rung(url)], admission={"maximum_total_attempts": "three"})
        admit = plane.script["admit"]
        plane.script["admit"] = lambda argument: twice(admit(argument), "maximum_total_attempts", 3, "three")
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            r = post(gateway)
            assert r.status_code == 500, r.text
            wait_for(lambda: plane.calls_to("abandon"))
        assert provider.requests_to(CHAT) == []
    # The line names the later value's member: the tree reader's fault,
    # not the text reader's duplicate key.
    lines = diagnostic_lines(capfd.readouterr().err, "wire_contract_failed")
    assert [(line["contract"], line["member"]) for line in lines] == [("admission", "maximum_total_attempts")]


def deep(depth: int) -> Any:
    value: Any = "x"
    for _ in range(depth):
        value = [value]
    return value


def with_payload(**members: Any) -> Callable[[GatewayPlane], None]:
    """The host copies `members` into its rung's payload, writing its
    document with Python's default `json.dumps` (NaN and infinities as the
    names JSON lacks, lone surrogates escaped)."""
    def install(plane: GatewayPlane) -> None:
        plane.route = [dict(plane.route[0], upstream_payload={"model": "up-model", **members})]
    return install


def rewritten(change: Callable[[str], str]) -> Callable[[GatewayPlane], None]:
    def install(plane: GatewayPlane) -> None:
        admit = plane.script["admit"]
        plane.script["admit"] = lambda argument: change(admit(argument))
    return install


# (case, the client's body as sent, how the host writes its reply)
REFUSED_REPLIES = [
    ("nan", None, with_payload(temperature=float("nan"))),
    ("infinity", None, with_payload(temperature=float("inf"))),
    ("minus-infinity", None, with_payload(temperature=float("-inf"))),
    # The host reads the client's body with json.loads and copies its
    # messages on: 1e400 is read as an infinity and written as one.
    ("client-nan-through-json-dumps",
     '{"model": "demo-model", "messages": [{"role": "user", "content": "hi", "weight": NaN}]}', None),
    ("client-1e400-through-json-dumps",
     '{"model": "demo-model", "messages": [{"role": "user", "content": "hi", "weight": 1e400}]}', None),
    ("lone-surrogate", None, with_payload(user="\ud800")),
    ("bad-escape", None, rewritten(lambda text: text.replace('"up-model"', '"up\\qmodel"', 1))),
    ("trailing-text", None, rewritten(lambda text: text + " and more")),
    ("byte-order-mark", None, rewritten(lambda text: "\ufeff" + text)),
    ("nested-past-the-depth", None, with_payload(messages=deep(130))),
    ("cut-short", None, rewritten(lambda text: text[:-1])),
]


@pytest.mark.parametrize("body,install", [row[1:] for row in REFUSED_REPLIES], ids=[row[0] for row in REFUSED_REPLIES])
def test_a_reply_the_reader_refuses_abandons_the_request_it_names_once(capfd, body, install):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hello")))
        plane = GatewayPlane([rung(url)])
        if install is not None:
            install(plane)
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            r = httpx.post(gateway.base_url + CHAT, content=body if body is not None else json.dumps(BODY),
                           headers={"authorization": f"Bearer {TEST_KEY}", "content-type": "application/json"},
                           timeout=30)
            assert r.status_code == 500, r.text
            wait_for(lambda: plane.calls_to("abandon"))
        assert provider.requests_to(CHAT) == []
    assert plane.arguments("abandon") == [{"request_id": "req-1", "failure": {
        "failure_class": "internal", "safe_message": "gateway admission wire contract failed"}}]
    assert plane.calls_to("start_attempt") == [] and plane.calls_to("settle") == []
    lines = diagnostic_lines(capfd.readouterr().err, "wire_contract_failed")
    assert [line["contract"] for line in lines] == ["admission"]


# The admission document's members in declared order: its positional form.
POSITIONS = ("request_id", "alias", "alias_revision_id", "stream", "include_usage", "exact_model_id", "route_reason",
             "route", "ignored_parameters", "maximum_total_attempts", "maximum_same_deployment_attempts")


def positional(delay: float = 0, **members: Any) -> Callable[[GatewayPlane], None]:
    """The host answers its document in the positional array form, with
    `members` in place of its own, `delay` seconds late."""
    def install(plane: GatewayPlane) -> None:
        admit = plane.script["admit"]

        def answer(argument: str) -> str:
            document = {**json.loads(admit(argument)), **members}
            time.sleep(delay)
            return json.dumps([document.get(key, []) for key in POSITIONS])
        plane.script["admit"] = answer
    return install


WIRE_DRIFT = {"failure_class": "internal", "safe_message": "gateway admission wire contract failed"}
# (case, how the host writes its reply, the gateway's settings, the client's status, the failure abandoned)
POSITIONAL_REPLIES = [
    ("bad-type", [positional(alias=7)], {}, 500, WIRE_DRIFT),
    ("nan", [with_payload(temperature=float("nan")), positional()], {}, 500, WIRE_DRIFT),
    ("after-the-deadline", [positional(delay=1.0)], {"request_timeout_seconds": 0.3}, 503,
     {"failure_class": "timeout", "safe_message": "gateway execution deadline exceeded"}),
]


@pytest.mark.parametrize("installs,settings,status,failure", [row[1:] for row in POSITIONAL_REPLIES],
                         ids=[row[0] for row in POSITIONAL_REPLIES])
def test_a_positional_reply_unserved_abandons_the_request_it_names_first_once(installs, settings, status, failure):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hello")))
        plane = GatewayPlane([rung(url)])
        for install in installs:
            install(plane)
        with running_gateway(plane, **settings) as gateway:
            assert post(gateway).status_code == status
            wait_for(lambda: plane.calls_to("abandon"))
            time.sleep(0.2)  # a second account would have come by now
        assert provider.requests_to(CHAT) == []
    assert plane.arguments("abandon") == [{"request_id": "req-1", "failure": failure}]
    assert plane.calls_to("start_attempt") == [] and plane.calls_to("settle") == []


# --- every 500 the gateway answers by itself leaves its line -----------------------

KEYED = {"authorization": f"Bearer {TEST_KEY}"}


def request(method: str, path: str, **options: Any):
    def send(gateway) -> httpx.Response:
        headers = {**KEYED, **options.pop("headers", {})}
        return httpx.request(method, gateway.base_url + path, headers=headers, timeout=30, **options)
    return send


# (case, the request, script entries replaced, admission members replaced, the line's event and members)
FIVE_HUNDREDS = [
    ("admission-not-json", request("POST", CHAT, json=BODY), {"admit": "oops, not json"}, {},
     {"event": "wire_contract_failed", "contract": "admission", "member": None}),
    ("admission-limit-outside-served", request("POST", CHAT, json=BODY), {}, {"maximum_total_attempts": 9},
     {"event": "wire_contract_failed", "contract": "admission", "member": "maximum_total_attempts"}),
    ("admission-backoff-outside-served", request("POST", CHAT, json=BODY), {},
     {"backoff": {"type": "exponential", "base_delay_ms": 100, "max_delay_ms": 1000, "multiplier": 8}},
     {"event": "wire_contract_failed", "contract": "admission", "member": "backoff.multiplier"}),
    ("admission-escalated", request("POST", CHAT, json=BODY), {"admit": '{"escalate": "a host policy says so"}'}, {},
     {"event": "admission_escalated", "method": "admit", "class": "host_policy"}),
    ("claim-not-json", request("POST", CHAT, json=BODY, headers={"idempotency-key": "k"}),
     {"claim_scope": "oops"}, {}, {"event": "wire_contract_failed", "contract": "claim_scope", "member": None}),
    ("claim-not-a-key", request("POST", CHAT, json=BODY, headers={"idempotency-key": "k"}),
     {"claim_scope": "{}"}, {}, {"event": "wire_contract_failed", "contract": "claim_scope"}),
    ("count-tokens-not-json", request("POST", "/v1/messages/count_tokens", json=BODY),
     {"count_tokens": "oops"}, {}, {"event": "wire_contract_failed", "contract": "count_tokens", "member": None}),
    ("models-not-json", request("GET", "/v1/models"), {"models": "oops"}, {},
     {"event": "wire_contract_failed", "contract": "models", "member": None}),
    ("metrics-text-without-text", request("GET", "/metrics"), {"metrics_text": "{}"}, {},
     {"event": "wire_contract_failed", "contract": "metrics_text", "member": "text"}),
    # An envelope the host got wrong is the gateway's 500, never the host's
    # body under a status it did not mean, nor a success with no body.
    ("batch-envelope-without-status", request("GET", "/v1/batches/b1"), {"batch_retrieve": '{"body": {}}'}, {},
     {"event": "wire_contract_failed", "contract": "batch_retrieve", "member": "status"}),
    ("batch-list-without-status", request("GET", "/v1/batches"), {"batch_list": '{"body": {}}'}, {},
     {"event": "wire_contract_failed", "contract": "batch_list", "member": "status"}),
    ("batch-list-status-a-string", request("GET", "/v1/batches"), {"batch_list": '{"status": "200", "body": 1}'},
     {}, {"event": "wire_contract_failed", "contract": "batch_list", "member": "status"}),
    ("batch-list-without-body", request("GET", "/v1/batches"), {"batch_list": '{"status": 200}'}, {},
     {"event": "wire_contract_failed", "contract": "batch_list", "member": "body"}),
    ("batch-envelope-not-an-object", request("GET", "/v1/batches/b1"), {"batch_retrieve": "[1]"}, {},
     {"event": "wire_contract_failed", "contract": "batch_retrieve", "member": None}),
    ("file-retrieve-without-body", request("GET", "/v1/files/f1"), {"file_retrieve": '{"status": 200}'}, {},
     {"event": "wire_contract_failed", "contract": "file_retrieve", "member": "body"}),
    ("file-retrieve-status-outside", request("GET", "/v1/files/f1"), {"file_retrieve": '{"status": 1, "body": 1}'},
     {}, {"event": "wire_contract_failed", "contract": "file_retrieve", "member": "status"}),
    # A download that would come back empty is no success.
    ("file-content-without-content", request("GET", "/v1/files/f1/content"),
     {"file_content": '{"status": 200, "body": {}}'}, {},
     {"event": "wire_contract_failed", "contract": "file_content", "member": "body.content_b64"}),
    ("file-content-body-a-string", request("GET", "/v1/files/f1/content"),
     {"file_content": '{"status": 200, "body": "x"}'}, {},
     {"event": "wire_contract_failed", "contract": "file_content", "member": "body"}),
    ("file-content-without-body", request("GET", "/v1/files/f1/content"), {"file_content": '{"status": 200}'}, {},
     {"event": "wire_contract_failed", "contract": "file_content", "member": "body"}),
    ("file-content-not-base64", request("GET", "/v1/files/f1/content"),
     {"file_content": '{"status": 200, "body": {"content_b64": "not base64!"}}'}, {},
     {"event": "wire_contract_failed", "contract": "file_content", "member": "body.content_b64"}),
    ("file-content-error-without-status", request("GET", "/v1/files/f1/content"),
     {"file_content": '{"body": {"error": "no"}}'}, {},
     {"event": "wire_contract_failed", "contract": "file_content", "member": "status"}),
]


@pytest.mark.parametrize("send,script,admission,line", [row[1:] for row in FIVE_HUNDREDS],
                         ids=[row[0] for row in FIVE_HUNDREDS])
def test_every_internal_error_the_gateway_answers_leaves_its_line(capfd, send, script, admission, line):
    with FakeProvider() as provider:
        plane = GatewayPlane([rung(provider.script(CHAT, Reply(sse=openai_stream("Hi"))))], admission=admission,
                             script=script)
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            r = send(gateway)
            assert r.status_code == 500, r.text
            # The messages shape names no code.
            assert r.json()["error"].get("code", "internal_error") == "internal_error"
            assert "inspect the server logs" in r.json()["error"]["message"]
        assert provider.requests_to(CHAT) == []
    err = capfd.readouterr().err
    lines = diagnostic_lines(err, line["event"])
    assert len(lines) == 1, err
    assert {key: lines[0].get(key) for key in line} == line
    assert SECRET not in err


# --- host faults answered as the failure they stand for, with their line -----------

# A rung with a fixed body: `sign_dispatch` is asked for its headers.
SIGNED = {"upstream_body": json.dumps({"model": "up-model", "messages": [], "stream": True})}

# (case, script entries replaced, admission members replaced, rung members
# added, the answer's status and code, the line's members). The answers fail
# closed as they always did (a refusal's status no response carries is sent
# as 500, a signing failure is 502, an inspection without a verdict 503);
# the line tells the operator that the host, not a provider or an outage,
# was at fault.
ANSWERED_FAULTS = [
    ("refusal-status-outside-http", {"admit": public_error(42, "odd_status", "Odd.")}, {}, {}, (500, "odd_status"),
     {"contract": "admit", "member": "public_error_json.status_code"}),
    ("sign-dispatch-an-array", {"sign_dispatch": "[]"}, {}, SIGNED, (502, None),
     {"contract": "sign_dispatch", "member": None}),
    ("sign-dispatch-headers-not-an-object", {"sign_dispatch": '{"headers": 5}'}, {}, SIGNED, (502, None),
     {"contract": "sign_dispatch", "member": "headers"}),
    ("sign-dispatch-without-headers", {"sign_dispatch": "{}"}, {}, SIGNED, (502, None),
     {"contract": "sign_dispatch", "member": "headers"}),
    ("sign-dispatch-header-not-a-string", {"sign_dispatch": '{"headers": {"x-signature": 1}}'}, {}, SIGNED,
     (502, None), {"contract": "sign_dispatch", "member": "headers"}),
    ("sign-dispatch-not-json", {"sign_dispatch": "oops"}, {}, SIGNED, (502, None),
     {"contract": "sign_dispatch", "member": None}),
    ("input-status-not-an-object", {"guardrail_input_status": '"nope"'}, {"guardrail_input_pending": True}, {},
     (503, "gateway_unavailable"), {"contract": "guardrail_input_status", "member": None}),
    ("input-status-unknown-action", {"guardrail_input_status": '{"action": "zzz"}'},
     {"guardrail_input_pending": True}, {}, (503, "gateway_unavailable"),
     {"contract": "guardrail_input_status", "member": "action"}),
    ("input-status-unreadable-failure",
     {"guardrail_input_status": '{"action": "error", "failure": {"failure_class": "nope", "safe_message": "x"}}'},
     {"guardrail_input_pending": True}, {}, (503, "gateway_unavailable"),
     {"contract": "guardrail_input_status", "member": "failure.failure_class"}),
]


@pytest.mark.parametrize("script,admission,extra,answer,line", [row[1:] for row in ANSWERED_FAULTS],
                         ids=[row[0] for row in ANSWERED_FAULTS])
def test_host_faults_keep_their_answer_and_leave_a_line(capfd, script, admission, extra, answer, line):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hi")))
        plane = GatewayPlane([rung(url, **extra)], admission=admission, script=script)
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            r = post(gateway)
            status, code = answer
            assert r.status_code == status, r.text
            if code is not None:
                assert r.json()["error"]["code"] == code
            if "upstream_body" in extra:
                assert "provider dispatch signing failed" in r.text
                assert provider.requests_to(CHAT) == []
            if "admit" not in script:
                wait_for(lambda: plane.calls_to("settle") or plane.calls_to("abandon"))
    err = capfd.readouterr().err
    lines = diagnostic_lines(err, "wire_contract_failed")
    assert [{key: found.get(key) for key in line} for found in lines] == [line], err
    assert diagnostic_lines(err, "control_plane_call_failed") == []
