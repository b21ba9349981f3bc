"""The server's own endpoints over HTTP/1.1 and HTTP/2, against a fake
control plane."""
import json

import httpx
import pytest

from gateway_harness import FakeControlPlane, PublicErrorRaised, public_error, running_gateway

INTERNAL = {
    "error": {
        "message": "The gateway request failed. Retry the request; if this persists, "
        "ask the gateway operator to inspect the server logs.",
        "type": "api_error",
        "param": None,
        "code": "internal_error",
    }
}
INVALID_KEY = {
    "error": {
        "message": "A valid gateway Bearer key is required. Send the virtual key as "
        "'Authorization: Bearer <key>'.",
        "type": "authentication_error",
        "param": None,
        "code": "invalid_key",
    }
}
UNKNOWN_ROUTE = (
    '{"error":{"message":"Unknown route. The gateway serves /v1/models, /v1/chat/completions, '
    "/v1/responses, /v1/messages, /v1/messages/count_tokens, /health/live, /health/ready, "
    '/metrics, /metrics.json, /usage, and /usage.json.","type":"invalid_request_error",'
    '"param":null,"code":"unknown_route"}}'
)

SCRIPT = {
    "readiness": "true",
    "metrics_json": '{ "b" : 1, "a" : [1, 2.5, "x"] }',
    "metrics_text": '{"text": "requests_total 3\\n"}',
    "usage_json": '{"usage": []}',
    "usage_page": '{"html": "<p>usage</p>"}',
    "models": '{"object": "list", "data": []}',
    "model_detail": lambda arg: json.dumps({"echo": json.loads(arg)}),
}


@pytest.fixture(scope="module")
def gateway():
    plane = FakeControlPlane(SCRIPT)
    with running_gateway(plane) as gw:
        gw.plane = plane
        yield gw


@pytest.fixture(params=["http1", "http2"])
def client(request, gateway):
    http2 = request.param == "http2"
    with httpx.Client(base_url=gateway.base_url, http1=not http2, http2=http2) as c:
        c.expected_version = "HTTP/2" if http2 else "HTTP/1.1"
        yield c


def test_liveness_answers_locally(client, gateway):
    before = len(gateway.plane.calls)
    r = client.get("/health/live")
    assert r.http_version == client.expected_version
    assert (r.status_code, r.headers["content-type"], r.text) == (200, "application/json", '{"status":"live"}')
    assert len(gateway.plane.calls) == before


@pytest.mark.parametrize(
    "path,status,content_type,body",
    [
        ("/health/ready", 200, "application/json", '{"status":"ready"}'),
        ("/metrics.json", 200, "application/json", '{"b":1,"a":[1,2.5,"x"]}'),
        ("/metrics", 200, "text/plain; version=0.0.4; charset=utf-8", "requests_total 3\n"),
        ("/usage.json", 200, "application/json", '{"usage":[]}'),
        ("/usage", 200, "text/html; charset=utf-8", "<p>usage</p>"),
    ],
)
def test_control_plane_endpoints(client, path, status, content_type, body):
    r = client.get(path)
    assert (r.status_code, r.headers["content-type"], r.text) == (status, content_type, body)
    assert r.http_version == client.expected_version


def test_models_pass_the_bearer_key(client, gateway):
    r = client.get("/v1/models", headers={"authorization": "Bearer  sk-1"})
    assert (r.status_code, r.text) == (200, '{"object":"list","data":[]}')
    assert gateway.plane.calls_to("models")[-1].argument == '{"raw_key":"sk-1"}'
    r = client.get("/v1/models/gpt%2F4%20o", headers={"authorization": "Bearer k"})
    assert r.status_code == 200
    assert gateway.plane.calls_to("model_detail")[-1].argument == '{"raw_key":"k","model_id":"gpt/4 o"}'


@pytest.mark.parametrize("path", ["/v1/models", "/v1/models/m"])
@pytest.mark.parametrize("authorization", [None, "bearer k", "Bearer", "Basic a2V5", "Bearer\tk"])
def test_model_routes_refuse_a_missing_or_malformed_key(client, gateway, path, authorization):
    before = len(gateway.plane.calls)
    headers = {"authorization": authorization} if authorization is not None else {}
    r = client.get(path, headers=headers)
    assert r.status_code == 401 and r.json() == INVALID_KEY
    assert len(gateway.plane.calls) == before


def raw_get(port: int, path: str, header_lines: list[bytes]) -> tuple[int, bytes]:
    """One HTTP/1.1 request with header bytes no client library would send."""
    import socket

    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nhost: x\r\nconnection: close\r\n"
                  + b"".join(line + b"\r\n" for line in header_lines) + b"\r\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


@pytest.mark.parametrize(
    "value,key",
    [
        (b"Bearer  abc  ", "abc"),
        (b"Bearer \tabc\t", "abc"),
        (b"Bearer   ", None),
        (b"Bearer\tabc", None),
        (b"Bearer abc\x80", None),
        (b"Bearer abc\xe9", None),
    ],
)
def test_bearer_key_edges(gateway, value, key):
    status, body = raw_get(gateway.port, "/v1/models", [b"authorization: " + value])
    if key is None:
        assert status == 401 and json.loads(body) == INVALID_KEY
    else:
        assert status == 200
        assert gateway.plane.calls_to("models")[-1].argument == json.dumps({"raw_key": key}, separators=(",", ":"))


def test_usage_argument(client, gateway):
    client.get("/usage.json")
    assert gateway.plane.calls_to("usage_json")[-1].argument == "{}"
    client.get("/usage", headers={"authorization": "Bearer u1"})
    assert gateway.plane.calls_to("usage_page")[-1].argument == '{"raw_key":"u1"}'
    before = len(gateway.plane.calls)
    r = client.get("/usage.json", headers={"authorization": "Basic dTpw"})
    assert r.status_code == 401 and r.json() == INVALID_KEY
    assert len(gateway.plane.calls) == before


@pytest.mark.parametrize("method,path", [("POST", "/v2/anything"), ("GET", "/health/live/"), ("DELETE", "/")])
def test_unknown_route(client, method, path):
    r = client.request(method, path, content=b"x" * 10)
    assert r.status_code == 404
    assert r.headers["content-type"] == "application/json"
    assert r.text == UNKNOWN_ROUTE


@pytest.mark.parametrize("method,path", [("POST", "/v1/models"), ("PUT", "/health/live"), ("DELETE", "/v1/models/x")])
def test_listed_path_with_another_method_gets_405(client, method, path):
    r = client.request(method, path)
    assert r.status_code == 405
    assert r.headers["allow"] == "GET"


def test_undecodable_path_parameter_is_refused(client, gateway):
    before = len(gateway.plane.calls)
    r = client.get("/v1/models/%ff", headers={"authorization": "Bearer k"})
    assert r.status_code == 400
    assert len(gateway.plane.calls) == before


@pytest.mark.parametrize(
    "reply",
    ["true\n", "True", "{}", " true", b"true", None, PublicErrorRaised({"status_code": 400, "code": "x", "message": "m"}),
     RuntimeError("down")],
)
def test_readiness_is_exact(reply):
    with running_gateway(FakeControlPlane({"readiness": reply})) as gw:
        r = httpx.get(gw.base_url + "/health/ready")
    assert (r.status_code, r.text) == (503, '{"status":"not_ready"}')


@pytest.mark.parametrize(
    "method,reply",
    [
        ("metrics_text", '"bare string"'),
        ("metrics_text", '{"text": 1}'),
        ("metrics_text", "not json"),
        ("usage_page", '{"text": "<p>"}'),
        ("metrics_json", "{"),
        ("metrics_json", b"{}"),
        ("metrics_json", None),
        ("metrics_json", "\ud800"),
        ("metrics_json", KeyboardInterrupt()),
        ("metrics_json", PublicErrorRaised({"status_code": 429})),
        ("metrics_json", PublicErrorRaised("not json")),
        ("metrics_json", PublicErrorRaised('{"status_code": 400, "code": "c", "message": "m"} x')),
    ],
)
def test_bad_replies_become_the_internal_error(method, reply):
    path = {"metrics_text": "/metrics", "usage_page": "/usage", "metrics_json": "/metrics.json"}[method]
    with running_gateway(FakeControlPlane({method: reply})) as gw:
        r = httpx.get(gw.base_url + path)
    assert r.status_code == 500 and r.json() == INTERNAL


def test_public_error_dict_attribute_is_not_trusted():
    exc = RuntimeError("refused")
    exc.public_error_json = {"status_code": 400, "code": "c", "message": "m"}
    with running_gateway(FakeControlPlane({"metrics_json": exc})) as gw:
        r = httpx.get(gw.base_url + "/metrics.json")
    assert r.status_code == 500 and r.json() == INTERNAL


def test_missing_method_is_the_internal_error():
    with running_gateway(FakeControlPlane({})) as gw:
        r = httpx.get(gw.base_url + "/metrics.json")
    assert r.status_code == 500 and r.json() == INTERNAL


@pytest.mark.parametrize(
    "error,status,headers,body",
    [
        (
            public_error(429, "rate_limited", "Slow down.", error_type="rate_limit_error", retry_after_seconds=7,
                         known_unbilled=True),
            429,
            {"retry-after": "7", "x-gateway-admission-refused": "true"},
            {"error": {"message": "Slow down.", "type": "rate_limit_error", "param": None, "code": "rate_limited"}},
        ),
        (public_error(429, retry_after_seconds=0), 429, {"retry-after": "0"}, None),
        (public_error(503, known_unbilled=True), 503, {}, None),
        (public_error(42), 500, {}, None),
        (public_error(1000), 500, {}, None),
        (
            public_error(400, "refusal", "No.", param="messages", refusal_reason="cyber_policy"),
            400,
            {},
            {"error": {"message": "No.", "type": "invalid_request_error", "param": "messages", "code": "refusal",
                       "refusal_reason": "cyber_policy"}},
        ),
    ],
)
def test_control_plane_public_errors_reach_the_client(error, status, headers, body):
    with running_gateway(FakeControlPlane({"models": error})) as gw:
        for http2 in (False, True):
            with httpx.Client(http1=not http2, http2=http2) as c:
                r = c.get(gw.base_url + "/v1/models", headers={"authorization": "Bearer k"})
            assert r.status_code == status
            assert r.headers["content-type"] == "application/json"
            for name, value in headers.items():
                assert r.headers[name] == value
            for name in {"retry-after", "x-gateway-admission-refused"} - set(headers):
                assert name not in r.headers
            if body is not None:
                assert r.json() == body


def test_usage_routes_follow_native_usage_enabled():
    plane = FakeControlPlane(SCRIPT)
    with running_gateway(plane, native_usage_enabled=False) as gw:
        for path in ("/usage", "/usage.json"):
            r = httpx.get(gw.base_url + path)
            assert (r.status_code, r.text) == (404, UNKNOWN_ROUTE)
    assert not plane.calls_to("usage_json") and not plane.calls_to("usage_page")


def test_http2_prior_knowledge_serves_many_streams_on_one_connection(gateway):
    import asyncio

    async def burst():
        # One connection, streams in flight together (the asynchronous client
        # multiplexes them; the threaded client is not safe for this).
        async with httpx.AsyncClient(base_url=gateway.base_url, http1=False, http2=True) as c:
            return await asyncio.gather(*[c.get("/metrics.json" if i % 2 else "/health/live") for i in range(64)])

    rs = asyncio.run(burst())
    assert {r.http_version for r in rs} == {"HTTP/2"}
    assert {r.text for r in rs[1::2]} == {'{"b":1,"a":[1,2.5,"x"]}'}
    assert {r.text for r in rs[0::2]} == {'{"status":"live"}'}
