"""Image generation and embeddings end to end: the official `openai` SDK
against the gateway, a fake control plane and a fake provider on 127.0.0.1."""
import base64
import contextlib
import json
import queue
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import httpx
import openai
import pytest

from gateway_harness import FakeControlPlane, public_error, running_gateway

KEY = "sk-test"


class FakeProvider:
    """Answers each POST with the next scripted (status, body) and records it."""

    def __init__(self):
        self.replies: queue.Queue = queue.Queue()
        self.requests: list[dict] = []
        provider = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):  # noqa: N802 - http.server's name
                length = int(self.headers.get("content-length", "0"))
                body = self.rfile.read(length)
                provider.requests.append({"path": self.path, "headers": dict(self.headers), "body": json.loads(body)})
                status, reply = provider.replies.get_nowait()
                data = reply if isinstance(reply, bytes) else json.dumps(reply).encode()
                self.send_response(status)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def rung(provider: FakeProvider, name: str, payload: dict) -> dict:
    return {
        "provider": f"prov-{name}",
        "deployment_id": f"dep-{name}",
        "dialect": "openai_compatible",
        "url": f"{provider.url}/{name}",
        "headers": {"authorization": "Bearer upstream"},
        "idempotency_key": f"idem-{name}",
        "upstream_payload": payload,
        "timeout_seconds": 5,
    }


def admission(provider: FakeProvider, count_key: str, count: int, rungs: int = 1, **extra) -> dict:
    return {
        "request_id": "req-1",
        "alias": "public-alias",
        "alias_revision_id": "rev-1",
        "exact_model_id": "exact-model",
        "route_reason": "primary",
        "route": [rung(provider, f"r{i}", {"model": f"m{i}"}) for i in range(rungs)],
        count_key: count,
        "maximum_total_attempts": 3,
        "maximum_same_deployment_attempts": 1,
        **extra,
    }


class Ladder:
    """A control plane's attempt choices: each start_attempt takes the next depth."""

    def __init__(self, depths):
        self.depths = list(depths)
        self.count = 0

    def __call__(self, argument: str) -> str:
        if not self.depths:
            return json.dumps({"exhausted": True})
        self.count += 1
        return json.dumps({"attempt_id": f"att-{self.count}", "route_depth": self.depths.pop(0)})


@pytest.fixture
def provider():
    p = FakeProvider()
    yield p
    p.close()


@contextlib.contextmanager
def gateway_with(script: dict):
    plane = FakeControlPlane({"authenticate": "{}", "settle": "{}", "abandon": "{}", **script})
    with running_gateway(plane, request_timeout_seconds=20) as gw:
        gw.plane = plane
        yield gw


def sdk(gw) -> openai.OpenAI:
    return openai.OpenAI(api_key=KEY, base_url=f"{gw.base_url}/v1", max_retries=0)


def settles(plane) -> list[dict]:
    return [json.loads(c.argument) for c in plane.calls_to("settle")]


IMAGE_REPLY = {
    "created": 1700000000,
    "data": [{"b64_json": base64.b64encode(b"png").decode(), "revised_prompt": "a cat", "extra": 1}],
    "quality": "high",
    "usage": {"input_tokens": 12, "output_tokens": 34, "total_tokens": 46},
}


def test_images_generate_is_served_with_its_headers(provider):
    adm = admission(provider, "image_count", 1)
    with gateway_with({"admit_images": json.dumps(adm), "start_attempt": Ladder([0, 0])}) as gw:
        provider.replies.put((200, IMAGE_REPLY))
        result = sdk(gw).images.generate(model="public-alias", prompt="a cat")
        assert result.data[0].b64_json == base64.b64encode(b"png").decode()
        assert result.data[0].revised_prompt == "a cat"
        assert result.usage.input_tokens == 12

        # The admit argument carries the body text unparsed.
        admit = json.loads(gw.plane.calls_to("admit_images")[0].argument)
        assert list(admit) == ["raw_key", "body", "app_referer", "app_title", "user_agent", "originator"]
        assert json.loads(admit["body"])["prompt"] == "a cat"
        assert json.loads(gw.plane.calls_to("start_attempt")[0].argument) == {
            "request_id": "req-1", "raw_key": KEY, "attempt_ordinal": 0, "current_depth": None, "failure": None}
        sent = provider.requests[0]
        assert sent["path"] == "/r0" and sent["body"] == {"model": "m0"}
        assert sent["headers"]["Idempotency-Key"] == "idem-r0"
        [settled] = settles(gw.plane)
        assert settled["outcome"] == "completed"
        assert settled["opened"] is True and settled["dispatched"] is True

        provider.replies.put((200, IMAGE_REPLY))
        raw = httpx.post(f"{gw.base_url}/v1/images/generations", json={"prompt": "x"},
                         headers={"authorization": f"Bearer {KEY}", "x-client-request-id": b"cli\xe9"})
        assert raw.status_code == 200
        assert raw.headers.raw[:10] == [
            (b"content-type", b"application/json"),
            (b"x-request-id", b"req-1"),
            (b"x-gateway-alias", b"public-alias"),
            (b"x-gateway-alias-revision", b"rev-1"),
            (b"x-gateway-canonical-model", b"exact-model"),
            (b"x-gateway-provider", b"prov-r0"),
            (b"x-gateway-deployment", b"dep-r0"),
            (b"x-gateway-route-depth", b"0"),
            (b"x-gateway-route-reason", b"primary"),
            (b"x-client-request-id", b"cli\xe9"),
        ]
        assert raw.text == (
            '{"created":1700000000,"data":[{"b64_json":"cG5n","revised_prompt":"a cat"}],"quality":"high",'
            '"usage":{"input_tokens":12,"output_tokens":34,"total_tokens":46}}')


def test_embeddings_fail_over_and_come_back_in_input_order(provider):
    adm = admission(provider, "input_count", 2, rungs=2)
    with gateway_with({"admit_embeddings": json.dumps(adm), "start_attempt": Ladder([0, 1])}) as gw:
        provider.replies.put((200, {"data": [{"embedding": [1.0]}]}))  # one vector short
        provider.replies.put((200, {"model": "other", "data": [{"index": 1, "embedding": [0.25]},
                                                                {"index": 0, "embedding": [0.5]}],
                                    "usage": {"prompt_tokens": 7, "total_tokens": 9}}))
        result = sdk(gw).embeddings.create(model="public-alias", input=["a", "b"], encoding_format="float")
        assert [d.embedding for d in result.data] == [[0.5], [0.25]]
        assert [d.index for d in result.data] == [0, 1]
        assert result.model == "public-alias"
        assert result.usage.prompt_tokens == 7 and result.usage.total_tokens == 7

        first, second = settles(gw.plane)
        assert first["outcome"] == "failed" and first["finalize"] is False
        assert first["failure"]["safe_message"] == "provider returned a malformed response; retry the request"
        assert first["opened"] is True
        assert second["outcome"] == "completed" and second["dispatched"] is True
        retry = json.loads(gw.plane.calls_to("start_attempt")[1].argument)
        assert retry["attempt_ordinal"] == 1 and retry["current_depth"] == 0
        assert retry["failure"]["safe_message"] == "embeddings response count does not match the request input count"


def test_provider_error_ends_the_ladder(provider):
    adm = admission(provider, "input_count", 1)
    with gateway_with({"admit_embeddings": json.dumps(adm), "start_attempt": Ladder([0])}) as gw:
        provider.replies.put((200, b"not json"))
        with pytest.raises(openai.APIStatusError) as err:
            sdk(gw).embeddings.create(model="public-alias", input="a")
        assert err.value.status_code == 502
        assert err.value.body["code"] == "all_routes_failed"
        [settled] = settles(gw.plane)
        assert settled["outcome"] == "failed" and settled["finalize"] is True


def test_admission_answers(provider):
    good = admission(provider, "image_count", 1)
    cases = [
        ('{"escalate": 5}', 500, "The gateway cannot serve this request natively."),
        ("[1]", 500, "The gateway request failed."),
        ("not json", 500, "The gateway request failed."),
        (json.dumps({**good, "alias": "bad\nalias"}), 500, "The gateway request failed."),
        (json.dumps({k: v for k, v in good.items() if k != "maximum_same_deployment_attempts"}), 500,
         "The gateway request failed."),
    ]
    for reply, status, message in cases:
        with gateway_with({"admit_images": reply, "start_attempt": Ladder([0])}) as gw:
            r = httpx.post(f"{gw.base_url}/v1/images/generations", content=b"{}",
                           headers={"authorization": f"Bearer {KEY}"})
            assert r.status_code == status, reply
            assert r.json()["error"]["message"].startswith(message), reply
            assert "x-request-id" not in r.headers
            assert not gw.plane.calls_to("start_attempt")
    assert provider.requests == []


def test_exhausted_with_known_unbilled_and_client_errors(provider):
    adm = admission(provider, "image_count", 1)
    exhausted = json.dumps({"exhausted": True, "known_unbilled": True, "failure": {
        "failure_class": "throttled", "safe_message": "slow down", "retryable_same_deployment": False,
        "failover_eligible": False}})
    with gateway_with({"admit_images": json.dumps(adm), "start_attempt": exhausted}) as gw:
        url = f"{gw.base_url}/v1/images/generations"
        r = httpx.post(url, content=b"{}", headers={"authorization": f"Bearer {KEY}"})
        assert r.status_code == 429
        assert r.headers["x-gateway-admission-refused"] == "true"
        assert not gw.plane.calls_to("settle")

        r = httpx.post(url, content=b"\xff", headers={"authorization": f"Bearer {KEY}"})
        assert r.status_code == 400 and r.json()["error"]["code"] == "invalid_json"
        r = httpx.post(url, content=b"\xff")
        assert r.status_code == 401
        assert len(gw.plane.calls_to("authenticate")) == 2
    with gateway_with({"authenticate": public_error(403, "key_revoked"), "admit_images": "{}"}) as gw:
        r = httpx.post(f"{gw.base_url}/v1/images/generations", content=b"\xff",
                       headers={"authorization": f"Bearer {KEY}"})
        assert r.status_code == 403 and r.json()["error"]["code"] == "key_revoked"


def test_undelivered_settlement_drops_the_provider_answer(provider):
    adm = admission(provider, "input_count", 1)
    script = {"admit_embeddings": json.dumps(adm), "start_attempt": Ladder([0]),
              "settle": public_error(503, "plane_down")}
    with gateway_with(script) as gw:
        provider.replies.put((200, {"data": [{"embedding": [1]}], "usage": {"prompt_tokens": 1}}))
        r = httpx.post(f"{gw.base_url}/v1/embeddings", content=b'{"input":"a"}',
                       headers={"authorization": f"Bearer {KEY}"}, timeout=30)
        assert r.status_code == 500
        assert r.json()["error"]["code"] == "internal_error"
        assert "x-request-id" not in r.headers
        assert json.loads(gw.plane.calls_to("settle")[0].argument)["outcome"] == "completed"
