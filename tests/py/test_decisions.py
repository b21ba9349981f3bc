"""The decision routes end to end: raw HTTP against `serve`, a fake control
plane and a small fake decision provider on 127.0.0.1."""
from __future__ import annotations

import hashlib
import http.client
import json
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

import pytest
import tes_gateway_native as native

from gateway_harness import FakeControlPlane, public_error, running_gateway

KEY = "sk-decide"
LIMIT = 67_108_864
NATIVE_QUESTION = {"q1": {"type": "choice", "criteria": {"yes": "approve", "no": "reject"}}}
NATIVE_REPLY = (
    b'{"answers":{"q1":{"type":"choice","choice":"yes","confidence":0.8,'
    b'"probabilities":{"yes":0.6,"no":0.4},"reason":"short"}},"usage":{"input_tokens":12,"output_tokens":3}}'
)
INTERNAL = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator "
            "to inspect the server logs.")


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)
    # Pieces sent one by one without a length (the connection closes), each
    # after its pause in seconds.
    pieces: list[tuple[float, bytes]] | None = None


@dataclass
class Received:
    path: str
    headers: list[tuple[str, str]]
    body: bytes


class FakeProvider:
    """Answers each POST with the next scripted reply for its path."""

    def __init__(self) -> None:
        self.script: dict[str, list[Reply]] = {}
        self.received: list[Received] = []
        provider = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: Any) -> None:
                pass

            def do_POST(self) -> None:  # noqa: N802 - the server's name
                body = self.rfile.read(int(self.headers.get("content-length", "0")))
                provider.received.append(Received(self.path, list(self.headers.items()), body))
                replies = provider.script[self.path]
                reply = replies.pop(0) if len(replies) > 1 else replies[0]
                self.send_response(reply.status)
                for name, value in reply.headers.items():
                    self.send_header(name, value)
                if reply.pieces is None:
                    self.send_header("content-length", str(len(reply.body)))
                    self.end_headers()
                    self.wfile.write(reply.body)
                    return
                self.send_header("connection", "close")
                self.end_headers()
                self.close_connection = True
                try:
                    for pause, piece in reply.pieces:
                        time.sleep(pause)
                        self.wfile.write(piece)
                        self.wfile.flush()
                except OSError:
                    pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def __enter__(self) -> "FakeProvider":
        self.thread.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def rung(provider: FakeProvider, path: str = "/p0", dialect: str = "quillet_velmora", **extra: Any) -> dict:
    return {"provider": "acme", "deployment_id": "dep" + path.replace("/", "-"), "dialect": dialect,
            "url": provider.url(path), "headers": {"authorization": "Bearer up", "Idempotency-Key": "theirs"},
            "timeout_seconds": 5, "upstream_payload": {"ask": path}, "idempotency_key": "idem" + path, **extra}


def admission(route: list[dict], wire: str = "velmora", **extra: Any) -> dict:
    return {"request_id": "req-1", "alias": "fast", "alias_revision_id": "rev-1", "exact_model_id": "m-1",
            "route_reason": "primary", "route": route, "questions": NATIVE_QUESTION, "wire": wire,
            "maximum_total_attempts": 3, "maximum_same_deployment_attempts": 1, **extra}


def start_script(*depths: Any):
    """A "start_attempt" that answers depth after depth, then exhausted."""
    replies = list(depths)

    def start(argument: str) -> str:
        if not replies:
            return json.dumps({"exhausted": True})
        depth = replies.pop(0)
        if isinstance(depth, str):
            return depth
        return json.dumps({"attempt_id": f"att-{depth}-{len(replies)}", "route_depth": depth})

    return start


def control_plane(document: Any, *depths: Any, **methods: Any) -> FakeControlPlane:
    admit = document if isinstance(document, (str, BaseException)) or callable(document) else json.dumps(document)
    return FakeControlPlane({"authenticate": "{}", "admit_decisions": admit, "admit_openai_decisions": admit,
                             "start_attempt": start_script(*depths), "settle": "true", "abandon": "true",
                             **methods})


def post(port: int, path: str, body: bytes = b"{}", headers: dict[str, str] | None = None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    connection.request("POST", path, body=body, headers={"authorization": f"Bearer {KEY}", **(headers or {})})
    response = connection.getresponse()
    data = response.read()
    connection.close()
    return response.status, response.getheaders(), data


def error_of(data: bytes) -> dict:
    return json.loads(data)["error"]


def methods(cp: FakeControlPlane) -> list[str]:
    return [c.method for c in cp.calls if c.method != "close_thread_resources"]


def settles(cp: FakeControlPlane) -> list[dict]:
    return [json.loads(c.argument) for c in cp.calls_to("settle")]


def decision_id(request_id: str) -> str:
    return "decision_" + hashlib.sha256(request_id.encode()).hexdigest()[:32]


def test_native_worked_example_byte_for_byte(provider):
    provider.script["/p0"] = [Reply(body=NATIVE_REPLY, headers={"x-ratelimit-remaining-requests": "9"})]
    cp = control_plane(admission([rung(provider)]), 0)
    with running_gateway(cp) as gw:
        status, headers, body = post(gw.port, "/v1/velmora", b'{"q":"anything"}', {"x-client-request-id": "c\xe9"})
    assert status == 200
    assert body == (b'{"id":"' + decision_id("req-1").encode() + b'","model":"fast","answers":{"q1":{"type":"choice",'
                    b'"choice":"yes","confidence":0.8,"probabilities":{"yes":0.6,"no":0.4}}},'
                    b'"usage":{"input_tokens":12,"output_tokens":3}}')
    names = [(n.lower(), v) for n, v in headers if n.lower() not in ("content-length", "date", "server", "connection")]
    assert names == [("content-type", "application/json"), ("x-request-id", "req-1"), ("x-gateway-alias", "fast"),
                     ("x-gateway-alias-revision", "rev-1"), ("x-gateway-canonical-model", "m-1"),
                     ("x-gateway-provider", "acme"), ("x-gateway-deployment", "dep-p0"),
                     ("x-gateway-route-depth", "0"), ("x-gateway-route-reason", "primary"),
                     # The client's id comes back byte for byte.
                     ("x-client-request-id", "c\xe9")]
    assert cp.calls_to("start_attempt")[0].argument == (
        '{"request_id":"req-1","raw_key":"sk-decide","attempt_ordinal":0,"current_depth":null,"failure":null}')
    [settled] = settles(cp)
    assert (settled["outcome"], settled["finalize"], settled["opened"]) == ("completed", True, True)
    assert settled["usage"]["input_tokens"] == 12 and settled["usage"]["output_tokens"] == 3
    assert settled["rate_limit_headers"] == {"x-ratelimit-remaining-requests": "9"}
    [sent] = provider.received
    assert json.loads(sent.body) == {"ask": "/p0"}
    # The native wire sends no idempotency key at all, not even the rung's own.
    assert [n for n, _ in sent.headers if n.lower() == "idempotency-key"] == []


def test_openai_wire_returns_the_providers_answers_and_usage_as_read(provider):
    reply = b'{"answers": [], "usage": {"input_tokens": 10, "output_tokens": 1}, "extra": 1}'
    provider.script["/p0"] = [Reply(body=reply)]
    document = admission([rung(provider, dialect="openai_responses")], wire="openai")
    del document["questions"]
    cp = control_plane(document, 0)
    with running_gateway(cp) as gw:
        status, headers, body = post(gw.port, "/v1/decisions")
    assert (status, body) == (200, b'{"model":"fast","answers":[],"usage":{"input_tokens":10,"output_tokens":1}}')
    assert [v for n, v in provider.received[0].headers if n.lower() == "idempotency-key"] == ["idem/p0"]
    assert "x-client-request-id" not in [n.lower() for n, _ in headers]


def test_admission_argument_and_the_order_of_checks(provider):
    cp = control_plane(admission([rung(provider)]), 0)
    with running_gateway(cp) as gw:
        # Not UTF-8 with a bad key: the key is refused first, unseen by the control plane.
        status, _, data = post(gw.port, "/v1/velmora", b"\xff", {"authorization": "Basic x"})
        assert (status, error_of(data)["code"]) == (401, "invalid_key")
        assert cp.calls == []
        status, _, data = post(gw.port, "/v1/velmora", b"\xff")
        assert (status, error_of(data)["code"]) == (400, "invalid_json")
        assert [c.method for c in cp.calls] == ["authenticate"]
        assert cp.calls[0].argument == '{"raw_key":"sk-decide"}'
        provider.script["/p0"] = [Reply(body=NATIVE_REPLY)]
        post(gw.port, "/v1/velmora", b"not json", {"x-real-ip": " 10.1.2.3 ", "user-agent": "probe/1"})
    admitted = cp.calls_to("admit_decisions")
    assert admitted[0].argument == (
        '{"raw_key":"sk-decide","body":"not json","client_ip":"10.1.2.3","app_referer":null,"app_title":null,'
        '"user_agent":"probe/1","originator":null}')


@pytest.mark.parametrize("path, wire, abandoned", [
    ("/v1/decisions", "velmora", True),
    ("/v1/velmora", "openai", True),
    ("/v1/velmora", "Velmora", True),
])
def test_a_document_for_the_other_wire_is_a_broken_contract(provider, path, wire, abandoned):
    cp = control_plane(admission([rung(provider)], wire=wire), 0)
    with running_gateway(cp) as gw:
        status, _, data = post(gw.port, path)
    assert (status, error_of(data)["code"], error_of(data)["message"]) == (500, "internal_error", INTERNAL)
    [call] = cp.calls_to("abandon")
    assert json.loads(call.argument)["failure"] == {"failure_class": "internal",
                                                    "safe_message": "gateway admission wire contract failed"}
    assert cp.calls_to("start_attempt") == []


@pytest.mark.parametrize("reply, code, message, calls_after", [
    ("[1]", "internal_error", INTERNAL, []),
    ("not json", "internal_error", INTERNAL, []),
    ('{"escalate": "host policy says no"}', "internal_error",
     "The gateway cannot serve this request natively. Ask the gateway operator to inspect the server logs.", []),
    ('{"escalate": null}', "internal_error",
     "The gateway cannot serve this request natively. Ask the gateway operator to inspect the server logs.", []),
    # A served-header text that cannot be written refuses the request before any provider call.
    (json.dumps({**admission([]), "route_reason": "a\nb"}), "internal_error", INTERNAL, ["abandon"]),
])
def test_admission_replies_that_serve_nothing(reply, code, message, calls_after):
    cp = control_plane(reply)
    before = json.loads(native.metrics_snapshot_json())["escalated_requests"]
    with running_gateway(cp) as gw:
        status, headers, data = post(gw.port, "/v1/velmora")
    assert (status, error_of(data)["code"], error_of(data)["message"]) == (500, code, message)
    assert methods(cp)[2:] == calls_after
    assert not any(n.lower().startswith("x-gateway") for n, _ in headers)
    after = json.loads(native.metrics_snapshot_json())["escalated_requests"]
    raised = {k: after[k] - before[k] for k in after if after[k] != before[k]}
    expected = {"host_policy": 1} if "host policy" in reply else {"other": 1} if "escalate" in reply else {}
    assert raised == expected


def failed_settle(cp: FakeControlPlane) -> dict:
    return [s for s in settles(cp) if s["outcome"] == "failed"][0]


@pytest.mark.parametrize("reply, rung_extra, wire, status, code, failure", [
    # A rung of the other wire's dialect: the attempt fails before anything is sent.
    (None, {"dialect": "quillet_velmora"}, "openai", 502, "all_routes_failed",
     ("internal", "gateway decision wire contract failed", None)),
    (None, {"timeout_seconds": 1e300}, "velmora", 502, "all_routes_failed",
     ("internal", "gateway decision wire contract failed", None)),
    (Reply(body=b'{"answers": {}, "answers": {}}'), {}, "velmora", 502, "all_routes_failed",
     ("malformed_response", "provider returned a malformed response; retry the request",
      "decision response is not strict JSON")),
    (Reply(body=b"{} {}"), {}, "velmora", 502, "all_routes_failed",
     ("malformed_response", "provider returned a malformed response; retry the request",
      "decision response is not strict JSON")),
    (Reply(body=b"[" * 128 + b"]" * 128), {}, "velmora", 502, "all_routes_failed",
     ("malformed_response", "provider returned a malformed response; retry the request",
      "decision response is not strict JSON")),
    (Reply(status=500, body=b'{"error":"boom"}'), {}, "velmora", 502, "all_routes_failed", None),
    # The connection breaks before the announced length arrived.
    (Reply(headers={"content-length": "100"}, pieces=[(0, b'{"answers":')]), {}, "velmora", 502,
     "all_routes_failed", ("transport", "provider connection failed while sending the decision response", None)),
    # The provider's reply stalls longer than the rung's timeout between two pieces.
    (Reply(pieces=[(0, b'{"answers":'), (2.0, b"{}}")]), {"timeout_seconds": 0.3}, "velmora", 503,
     "deadline_exceeded", ("timeout", "provider did not finish the decision response in time", None)),
])
def test_failed_attempts_settle_and_answer_their_class(provider, reply, rung_extra, wire, status, code, failure):
    if reply is not None:
        provider.script["/p0"] = [reply]
    # A second rung without fail-over conditions: the flag rule leaves no
    # attempt to follow any of these failures.
    dialect = "openai_responses" if wire == "openai" else "quillet_velmora"
    document = admission([{**rung(provider, dialect=dialect), **rung_extra}, rung(provider, "/p1", dialect=dialect)],
                         wire=wire)
    cp = control_plane(document, 0)
    with running_gateway(cp) as gw:
        got_status, _, data = post(gw.port, "/v1/decisions" if wire == "openai" else "/v1/velmora")
    assert (got_status, error_of(data)["code"]) == (status, code)
    settled = failed_settle(cp)
    assert settled["finalize"] is True
    if failure is not None:
        assert (settled["failure"]["failure_class"], settled["failure"]["safe_message"],
                settled["failure"]["provider_detail"]) == failure
    assert len(provider.received) == (0 if reply is None else 1)
    assert len(cp.calls_to("start_attempt")) == 1


def test_a_refused_answer_still_reports_its_usage_and_the_next_attempt_names_the_failure(provider):
    bad = b'{"answers":{"q1":{"type":"choice","choice":"maybe","confidence":0.8,"probabilities":{"yes":0.6,"no":0.4}}},' \
          b'"usage":{"input_tokens":12,"output_tokens":3}}'
    provider.script["/p0"] = [Reply(body=bad)]
    provider.script["/p1"] = [Reply(body=NATIVE_REPLY)]
    route = [rung(provider, "/p0"), rung(provider, "/p1", failover_only_on=["malformed_response"])]
    cp = control_plane(admission(route), 0, 1)
    with running_gateway(cp) as gw:
        status, headers, _ = post(gw.port, "/v1/velmora")
    assert status == 200
    assert ("x-gateway-route-depth", "1") in [(n.lower(), v) for n, v in headers]
    first, second = settles(cp)
    assert (first["outcome"], first["finalize"], first["usage"]["input_tokens"]) == ("failed", False, 12)
    assert second["outcome"] == "completed"
    assert cp.calls_to("start_attempt")[1].argument == (
        '{"request_id":"req-1","raw_key":"sk-decide","attempt_ordinal":1,"current_depth":0,"failure":'
        '{"failure_class":"malformed_response","safe_message":"decision choice is not a requested category",'
        '"retryable_same_deployment":false,"failover_eligible":false,"rejected_parameter":null,'
        '"provider_detail":null,"customer_owned":false,"retry_after_seconds":null}}')


@pytest.mark.parametrize("starts, status, code, settled", [
    # The same rung again past a same-rung cap of one (a cap of 0 counts as 1).
    ((0, 0), 500, "internal_error", [("failed", False), ("failed", True)]),
    # A depth outside the route.
    ((5,), 500, "internal_error", [("failed", True)]),
    # An attempt named without a depth is settled as never sent.
    ((json.dumps({"attempt_id": "a"}),), 500, "internal_error", [("failed", True)]),
    (("nonsense",), 500, "internal_error", []),
    ((), 502, "all_routes_failed", []),
    # A failure of another class that carries the limit message is named as such.
    ((json.dumps({"exhausted": True, "failure": {"failure_class": "provider_internal",
                                                 "safe_message": "provider output exceeded the gateway response limit"}}),),
     502, "provider_output_too_large", []),
])
def test_start_attempt_replies_that_break_the_contract(provider, starts, status, code, settled):
    provider.script["/p0"] = [Reply(body=b"[]")]
    route = [rung(provider, "/p0"), rung(provider, "/p1", failover_only_on=["malformed_response"])]
    cp = control_plane(admission(route, maximum_same_deployment_attempts=0), *starts)
    with running_gateway(cp) as gw:
        got, _, data = post(gw.port, "/v1/velmora")
    assert (got, error_of(data)["code"]) == (status, code)
    assert [(s["outcome"], s["finalize"]) for s in settles(cp)] == settled
    if settled and len(settled) == len(starts):
        assert settles(cp)[-1]["failure"]["safe_message"] == "gateway decision wire contract failed"
    abandoned = [json.loads(c.argument)["failure"]["safe_message"] for c in cp.calls_to("abandon")]
    assert abandoned == (["gateway decision wire contract failed"] if status == 500 and not settled else [])
    if not starts:
        assert error_of(data)["message"] == "all exact-model deployments are unavailable"
    if code == "provider_output_too_large":
        assert error_of(data)["message"] == ("Provider output exceeded the gateway response limit. Request less "
                                             "output, for example with a lower max_tokens value.")


def padded_reply(size: int) -> bytes:
    head = NATIVE_REPLY[:-1] + b',"pad":"'
    return head + b"x" * (size - len(head) - 2) + b'"}'


@pytest.mark.parametrize("size, status", [(LIMIT, 200), (LIMIT + 1, 502)])
@pytest.mark.parametrize("announced", [True, False])
def test_the_reply_limit_is_exact(provider, size, status, announced):
    body = padded_reply(size)
    assert len(body) == size
    provider.script["/p0"] = [Reply(body=body) if announced else Reply(pieces=[(0, body)])]
    cp = control_plane(admission([rung(provider)]), 0)
    with running_gateway(cp) as gw:
        got, _, data = post(gw.port, "/v1/velmora")
    assert got == status
    if status != 200:
        assert failed_settle(cp)["failure"]["provider_detail"] == "provider output exceeded the gateway response limit"


def test_a_slow_provider_within_each_gap_completes(provider):
    pieces = [(0.0, NATIVE_REPLY[:40])] + [(0.4, NATIVE_REPLY[i:i + 40]) for i in range(40, len(NATIVE_REPLY), 40)]
    provider.script["/p0"] = [Reply(pieces=pieces)]
    cp = control_plane(admission([rung(provider, timeout_seconds=1)]), 0)
    with running_gateway(cp) as gw:
        status, _, _ = post(gw.port, "/v1/velmora")
    assert status == 200


def test_the_completed_settlement_must_be_delivered(provider):
    provider.script["/p0"] = [Reply(body=NATIVE_REPLY)]

    def settle(argument: str) -> str:
        raise public_error(503, "settle_down")

    cp = control_plane(admission([rung(provider)]), 0, settle=settle)
    with running_gateway(cp) as gw:
        status, headers, data = post(gw.port, "/v1/velmora")
    assert (status, error_of(data)["code"]) == (500, "internal_error")
    assert not any(n.lower().startswith("x-gateway") for n, _ in headers)


def test_a_body_unfinished_by_the_deadline_is_answered_without_the_control_plane():
    import socket

    cp = control_plane(admission([]))
    with running_gateway(cp, request_timeout_seconds=0.5) as gw:
        with socket.create_connection(("127.0.0.1", gw.port)) as s:
            s.sendall(b"POST /v1/velmora HTTP/1.1\r\nhost: x\r\nauthorization: Bearer k\r\n"
                      b"content-length: 10\r\n\r\n{\"a\"")
            s.settimeout(30)
            answer = b""
            while b"\r\n\r\n" not in answer or not answer.endswith(b"}"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
    assert answer.startswith(b"HTTP/1.1 503")
    assert b'"code":"deadline_exceeded"' in answer
    assert methods(cp) == []


def test_a_customer_account_refusal_names_the_provider(provider):
    provider.script["/p0"] = [Reply(status=401, body=b'{"error":{"message":"bad key"}}')]
    cp = control_plane(admission([rung(provider, billing_customer_managed=True)]), 0)
    with running_gateway(cp) as gw:
        status, _, data = post(gw.port, "/v1/velmora")
    message = ("your connected acme credential was rejected by the provider; update the key on this "
               "organization's acme provider connection and resend")
    settled = failed_settle(cp)
    assert (settled["failure"]["customer_owned"], settled["failure"]["safe_message"]) == (True, message)
    # The customer's own account, not the gateway, has to be fixed: a 400
    # that says so, not a provider outage.
    assert (status, error_of(data)) == (400, {"message": message, "type": "invalid_request_error", "param": None,
                                              "code": "provider_credential_rejected"})


OPENAI_QUESTIONS = [{"type": "choice", "name": "approve", "choices": [{"value": "yes"}, {"value": "no"}]},
                    {"type": "score", "levels": [{"label": "low"}, {"label": "mid"}, {"label": "high"}]}]
OPENAI_ANSWERS = (
    b'[{"type":"choice","name":"approve","choice":"yes","confidence":0.9,"probabilities":[{"value":"yes",'
    b'"probability":0.7},{"value":"no","probability":0.3}]},{"type":"score","score":1.3,"confidence":0.6,'
    b'"probabilities":[{"label":"low","value":0,"probability":0.2},{"label":"mid","value":1,"probability":0.3},'
    b'{"label":"high","value":2,"probability":0.5}]}]')
OPENAI_USAGE = b'{"input_tokens":40,"output_tokens":9,"input_tokens_details":{"cached_tokens":32}}'


def test_openai_worked_example_byte_for_byte(provider):
    provider.script["/p0"] = [Reply(body=b'{"answers":' + OPENAI_ANSWERS + b',"usage":' + OPENAI_USAGE + b'}')]
    document = admission([rung(provider, dialect="openai_responses")], wire="openai",
                         openai_questions=OPENAI_QUESTIONS)
    cp = control_plane(document, 0)
    with running_gateway(cp) as gw:
        status, _, body = post(gw.port, "/v1/decisions")
    assert (status, body) == (200, b'{"model":"fast","answers":' + OPENAI_ANSWERS + b',"usage":' + OPENAI_USAGE + b'}')
    [settled] = settles(cp)
    assert {k: v for k, v in settled["usage"].items() if v is not None} == {
        "input_tokens": 40, "output_tokens": 9, "cached_input_tokens": 32}


def test_a_score_off_its_distribution_is_reported_with_the_arithmetic(provider):
    levels = ["a", "b", "c", "d", "e"]
    answer = {"type": "score", "score": 2.3, "confidence": 0.5, "legend": {str(i): v for i, v in enumerate(levels)},
              "probabilities": {"0": 0.1, "1": 0.2, "2": 0.3, "3": 0.2, "4": 0.2}}
    provider.script["/p0"] = [Reply(body=json.dumps(
        {"answers": {"s": answer}, "usage": {"input_tokens": 5, "output_tokens": 1}}).encode())]
    cp = control_plane(admission([rung(provider)], questions={"s": {"type": "score", "criteria": levels}}), 0)
    with running_gateway(cp) as gw:
        status, _, data = post(gw.port, "/v1/velmora")
    assert (status, error_of(data)["code"]) == (502, "all_routes_failed")
    assert failed_settle(cp)["failure"]["provider_detail"] == (
        "decision score does not match its probability distribution (score=2.3, expected=2.2, "
        "probabilities=[0.1,0.2,0.3,0.2,0.2], rounding_envelope=[2.17,2.23], tolerance=0.000001)")
