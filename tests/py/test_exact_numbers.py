"""Numbers on their way through the gateway keep their value or are refused:
an integer that 64 bits cannot hold is never rounded (its sender is told
where it stands), and a number past a double's range in an admission is the
admission's failure, never the memory budget's 503."""
from __future__ import annotations

import json

import httpx
import pytest

from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, GatewayPlane, running_gateway, rung, serving
from test_control_plane_faults import diagnostic_lines
from test_images_embeddings import FakeProvider as OneBodyProvider
from test_images_embeddings import Ladder, admission, gateway_with

MESSAGES = [{"role": "user", "content": "Say hello"}]
AUTH = {"authorization": f"Bearer {TEST_KEY}", "x-api-key": TEST_KEY, "content-type": "application/json"}
WIDE = ["123456789012345678901234567890", "-9223372036854775809", "18446744073709551616"]
ROUTES = {"chat": ("/v1/chat/completions", {"model": "demo-model", "messages": MESSAGES}),
          "messages": ("/v1/messages", {"model": "demo-model", "messages": MESSAGES, "max_tokens": 64}),
          "responses": ("/v1/responses", {"model": "demo-model", "input": "Say hello"})}


def with_number(body: dict, member: str, number: str) -> str:
    """`body` as JSON text with `member` holding `number` as written."""
    return json.dumps({**body, member: "__N__"}).replace('"__N__"', number)


def place(text: str, number: str) -> str:
    """Where the reader reports the number: after its last digit."""
    return f"integer out of range at line 1 column {text.index(number) + len(number)}"


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("number", WIDE)
def test_a_wide_integer_a_client_sends_is_refused_naming_its_place(provider, route, number):
    path, body = ROUTES[route]
    url = provider.script("/a", Reply(sse=openai_stream("Hello")))
    text = with_number(body, "temperature", number)
    with serving([rung(url)]) as (gateway, plane):
        r = httpx.post(gateway.base_url + path, content=text, headers=AUTH, timeout=30)
        assert r.status_code == 400, r.text
        error = r.json()["error"]
        assert error["message"].startswith("Request body holds an integer outside the 64-bit range"), error
        assert place(text, number) in error["message"]
        assert plane.calls_to("admit") == [] and provider.requests_to("/a") == []


@pytest.mark.parametrize("route", ROUTES)
def test_the_64_bit_edges_reach_the_provider_exactly_through_a_pass_through_host(provider, route):
    # The host passes the client's body on as the rung's payload, as written.
    path, body = ROUTES[route]
    url = provider.script("/a", Reply(sse=openai_stream("Hello")))
    edges = {"seed": 18446744073709551615, "user_id": -9223372036854775808, "n": 9223372036854775807}
    payload = {"model": "up-model", "messages": MESSAGES, "stream": True, **edges}
    with serving([rung(url, upstream_payload=payload)]) as (gateway, plane):
        r = httpx.post(gateway.base_url + path, json={**body, **edges}, headers=AUTH, timeout=30)
        assert r.status_code == 200, r.text
        [sent] = provider.requests_to("/a")
        assert {k: sent.body[k] for k in edges} == edges
        assert all(type(sent.body[k]) is int for k in edges)


# (what the host's admission puts in the rung's payload, written as it stands)
UNREADABLE_PAYLOAD_NUMBERS = ["1e400", "9" * 400, "1.7976931348623159e308", "-1e400",
                              "123456789012345678901234567890"]


@pytest.mark.parametrize("number", UNREADABLE_PAYLOAD_NUMBERS)
def test_a_number_no_value_holds_in_an_admission_is_its_failure_not_memory(provider, capfd, number):
    url = provider.script("/a", Reply(sse=openai_stream("Hello")))
    plane = GatewayPlane([rung(url, upstream_payload={"model": "up-model", "messages": MESSAGES,
                                                      "temperature": "__N__"})])
    admit = plane.script["admit"]
    plane.script["admit"] = lambda argument: admit(argument).replace('"__N__"', number)
    with running_gateway(plane) as gateway:
        capfd.readouterr()
        r = httpx.post(gateway.base_url + "/v1/chat/completions", json=ROUTES["chat"][1], headers=AUTH,
                       timeout=30)
        assert r.status_code == 500, r.text
        assert r.json()["error"]["code"] == "internal_error"
        assert "retry-after" not in r.headers
    assert provider.requests_to("/a") == []
    lines = diagnostic_lines(capfd.readouterr().err, "wire_contract_failed")
    assert [line["contract"] for line in lines] == ["admission"], lines
    assert number not in json.dumps(lines)


def test_a_wide_integer_in_batch_metadata_is_refused_before_the_host():
    text = '{"input_file_id":"f","endpoint":"/v1/chat/completions","metadata":{"n":123456789012345678901234567890}}'
    with gateway_with({"batch_create": json.dumps({"status": 200, "body": {}})}) as gw:
        r = httpx.post(f"{gw.base_url}/v1/batches", content=text, headers=AUTH, timeout=30)
        assert r.status_code == 400, r.text
        assert place(text, "123456789012345678901234567890") in r.json()["error"]["message"]
        assert gw.plane.calls_to("batch_create") == []


def test_a_wide_integer_in_an_embeddings_reply_is_not_passed_on_rounded():
    one_body = OneBodyProvider()
    try:
        adm = admission(one_body, "input_count", 1)
        with gateway_with({"admit_embeddings": json.dumps(adm), "start_attempt": Ladder([0])}) as gw:
            one_body.replies.put((200, b'{"data":[{"index":0,"embedding":[0.5]}],"id":123456789012345678901234567890}'))
            r = httpx.post(f"{gw.base_url}/v1/embeddings", json={"model": "public-alias", "input": "a"},
                           headers=AUTH, timeout=30)
            assert r.status_code == 502, r.text
            assert "1.2345678901234568e+29" not in r.text
            [settled] = [json.loads(c.argument) for c in gw.plane.calls_to("settle")]
            assert settled["failure"]["failure_class"] == "malformed_response"
    finally:
        one_body.close()
