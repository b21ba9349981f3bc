"""Host texts that become response headers, too long for a response head
(a host copying a client's 70,000-byte `model` into `alias`, a long request
id): the model routes answer whole, the header left out with its line; the
one-body routes (embeddings, images) refuse such texts before any provider is
called, and leave out a client's echoed id the head has no room for. Whole and
streamed, over HTTP/1.1 and HTTP/2, each within a few seconds."""
from __future__ import annotations

import json
import time

import httpx
import pytest

from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, GatewayPlane, rung, running_gateway, wait_for

CHAT, MESSAGES, RESPONSES = "/v1/chat/completions", "/v1/messages", "/v1/responses"
EMBEDDINGS, IMAGES = "/v1/embeddings", "/v1/images/generations"
BODIES = {
    CHAT: {"messages": [{"role": "user", "content": "Say hello"}]},
    MESSAGES: {"max_tokens": 64, "messages": [{"role": "user", "content": "Say hello"}]},
    RESPONSES: {"input": "Say hello"},
    EMBEDDINGS: {"input": ["hello"], "encoding_format": "float"},
    IMAGES: {"prompt": "a cat"},
}
LONG = "m" * 70_000
# A client request id a request head carries, and a model name beside it:
# together past what an HTTP/2 response head carries.
LONG_CLIENT_ID = "c" * 64_000
MODEL_BESIDE = "a" * 2_000
HEADERS = {"authorization": f"Bearer {TEST_KEY}", "x-api-key": TEST_KEY, "anthropic-version": "2023-06-01"}
# Where each text goes: the admission's own member, a rung's, or the
# client's request header.
HEADER_OF = {
    "alias": "x-gateway-alias", "request_id": "x-request-id", "alias_revision_id": "x-gateway-alias-revision",
    "exact_model_id": "x-gateway-canonical-model", "route_reason": "x-gateway-route-reason",
    "provider": "x-gateway-provider", "deployment_id": "x-gateway-deployment",
    "rung_model": "x-gateway-canonical-model", "client_request_id": "x-client-request-id",
}
RUNG_KEYS = {"provider", "deployment_id", "rung_model"}

# (route, streamed, the long text): model routes leave the header out.
MODEL_ROWS = [
    (CHAT, False, "alias"), (CHAT, True, "alias"), (CHAT, False, "request_id"), (CHAT, True, "request_id"),
    (CHAT, True, "alias_revision_id"), (CHAT, False, "exact_model_id"), (CHAT, True, "route_reason"),
    (CHAT, False, "provider"), (CHAT, True, "deployment_id"), (CHAT, False, "rung_model"),
    (CHAT, True, "client_request_id"),
    (MESSAGES, False, "alias"), (MESSAGES, True, "request_id"),
    (RESPONSES, False, "request_id"), (RESPONSES, True, "alias"), (RESPONSES, False, "client_request_id"),
]


def lines(err: str, event: str) -> list[dict]:
    prefix = "tes-gateway-native: "
    return [json.loads(line[len(prefix):]) for line in err.splitlines()
            if line.startswith(prefix) and f'"event":"{event}"' in line]


def ask(gateway, path: str, body: dict, http2: bool, headers: dict | None = None) -> tuple[httpx.Response, str]:
    with httpx.Client(base_url=gateway.base_url, http1=not http2, http2=http2, timeout=10) as client:
        with client.stream("POST", path, json=body, headers={**HEADERS, **(headers or {})}) as r:
            return r, r.read().decode()


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
@pytest.mark.parametrize("path,stream,key", MODEL_ROWS,
                         ids=[f"{p.rsplit('/', 1)[1]}-{'streamed' if s else 'whole'}-{k}" for p, s, k in MODEL_ROWS])
def test_a_model_route_answers_whole_without_the_header(capfd, http2: bool, path: str, stream: bool, key: str):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hello")))
        template = rung(url)
        if key in RUNG_KEYS:
            template[{"rung_model": "exact_model_id"}.get(key, key)] = LONG
        if key == "exact_model_id":
            # The admission's model is shown only when the rung names none.
            template["exact_model_id"] = ""
        plane = GatewayPlane([template], admission={key: LONG} if key not in RUNG_KEYS | {"client_request_id"}
                             else {})
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            began = time.monotonic()
            client_id = {"x-client-request-id": LONG_CLIENT_ID} if key == "client_request_id" else {}
            model = MODEL_BESIDE if key == "client_request_id" else "demo-model"
            r, text = ask(gateway, path, {"model": model, **BODIES[path], "stream": stream}, http2, client_id)
            assert time.monotonic() - began < 8
            assert r.status_code == 200, text[:300]
            assert "Hello" in text
            if stream:
                assert text.rstrip().endswith("[DONE]") or "message_stop" in text or "response.completed" in text
            assert HEADER_OF[key] not in r.headers
            assert r.headers["x-gateway-route-depth"] == "0"
            wait_for(lambda: plane.calls_to("settle"))
    dropped = lines(capfd.readouterr().err, "response_header_dropped")
    request_id = None if key == "request_id" else "req-1"
    assert dropped == [{"event": "response_header_dropped", "request_id": request_id, "header": HEADER_OF[key]}]
    assert [s["outcome"] for s in plane.arguments("settle")] == ["completed"]


def one_body_admission(path: str, url: str, **texts: str):
    count = {EMBEDDINGS: "input_count", IMAGES: "image_count"}[path]

    def admit(argument: str) -> str:
        rung_texts = {k: texts[k] for k in ("provider", "deployment_id") if k in texts}
        return json.dumps({"request_id": "req-e", "alias": "demo-model", "alias_revision_id": "rev-1",
                           "exact_model_id": "up-model", "route_reason": "primary", count: 1,
                           "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1,
                           **{k: v for k, v in texts.items() if k not in ("provider", "deployment_id")},
                           "route": [dict(rung(url), upstream_payload={"model": "up-model", **BODIES[path]},
                                          idempotency_key="idem-0", **rung_texts)]})
    return admit


# (route, the long text)
ONE_BODY_ROWS = [(EMBEDDINGS, key) for key in ("alias", "request_id", "route_reason", "deployment_id",
                                               "client_request_id")] + [(IMAGES, "alias")]


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
@pytest.mark.parametrize("path,key", ONE_BODY_ROWS,
                         ids=[f"{p.rsplit('/', 1)[1]}-{k}" for p, k in ONE_BODY_ROWS])
def test_a_one_body_route_refuses_a_host_text_before_the_provider(capfd, http2: bool, path: str, key: str):
    with FakeProvider() as provider:
        url = provider.script(path, Reply(json={"data": [{"index": 0, "embedding": [0.5]}],
                                                "usage": {"prompt_tokens": 1}}))
        texts = {"alias": MODEL_BESIDE} if key == "client_request_id" else {key: LONG}
        method = {EMBEDDINGS: "admit_embeddings", IMAGES: "admit_images"}[path]
        plane = GatewayPlane([rung(url)], script={method: one_body_admission(path, url, **texts)})
        with running_gateway(plane) as gateway:
            capfd.readouterr()
            began = time.monotonic()
            client_id = {"x-client-request-id": LONG_CLIENT_ID} if key == "client_request_id" else {}
            r, text = ask(gateway, path, {"model": "demo-model", **BODIES[path]}, http2, client_id)
            assert time.monotonic() - began < 8
            if key == "client_request_id":
                # The client's own id is left out; the host's texts label the answer.
                assert r.status_code == 200, text[:300]
                assert json.loads(text)["data"][0]["embedding"] == [0.5]
                assert "x-client-request-id" not in r.headers
                assert r.headers["x-request-id"] == "req-e"
                wait_for(lambda: plane.calls_to("settle"))
            else:
                assert r.status_code == 500, text[:300]
                assert json.loads(text)["error"]["code"] == "internal_error"
                assert provider.requests_to(path) == []
    err = capfd.readouterr().err
    if key == "client_request_id":
        assert lines(err, "response_header_dropped") == [
            {"event": "response_header_dropped", "request_id": "req-e", "header": "x-client-request-id"}]
        assert [s["outcome"] for s in plane.arguments("settle")] == ["completed"]
    else:
        refused = [line for line in err.splitlines() if "is too long for the response's headers" in line]
        assert len(refused) == 1, err[-2000:]
        assert f"`{key if key != 'deployment_id' else 'route.deployment_id'}`" in refused[0]
        assert plane.calls_to("settle") == []


# Host texts outside ASCII go out as their UTF-8 bytes on every route, and a
# client's request id comes back byte for byte, whatever its bytes, on every
# route that echoes it.
ALIASES = ["café", "模型-v2", "😀-model"]
CLIENT_ID = b"id-\xe9"
# (route, streamed, the host's alias)
TEXT_ROWS = [(path, False, alias) for path in (CHAT, MESSAGES, RESPONSES, EMBEDDINGS) for alias in ALIASES] + [
    (CHAT, True, ALIASES[1]), (MESSAGES, True, ALIASES[2]), (RESPONSES, True, ALIASES[0])]


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
@pytest.mark.parametrize("path,stream,alias", TEXT_ROWS,
                         ids=[f"{p.rsplit('/', 1)[1]}-{'streamed' if s else 'whole'}-{a.encode().hex()}"
                              for p, s, a in TEXT_ROWS])
def test_host_texts_go_out_as_utf8_and_the_client_id_as_sent(http2: bool, path: str, stream: bool, alias: str):
    with FakeProvider() as provider:
        if path == EMBEDDINGS:
            url = provider.script(path, Reply(json={"data": [{"index": 0, "embedding": [0.5]}],
                                                    "usage": {"prompt_tokens": 1}}))
            plane = GatewayPlane([rung(url)], script={"admit_embeddings": one_body_admission(path, url, alias=alias)})
            body = {"model": "demo-model", **BODIES[path]}
        else:
            url = provider.script(CHAT, Reply(sse=openai_stream("Hello")))
            plane = GatewayPlane([rung(url)], admission={"alias": alias})
            body = {"model": "demo-model", **BODIES[path], "stream": stream}
        with running_gateway(plane) as gateway:
            r, text = ask(gateway, path, body, http2, {"x-client-request-id": CLIENT_ID})
            assert r.status_code == 200, text[:300]
            wait_for(lambda: plane.calls_to("settle"))
    raw = dict(r.headers.raw)
    assert raw[b"x-gateway-alias"] == alias.encode()
    # The messages route takes no client request id.
    assert raw.get(b"x-client-request-id") == (None if path == MESSAGES else CLIENT_ID)
    assert [s["outcome"] for s in plane.arguments("settle")] == ["completed"]
