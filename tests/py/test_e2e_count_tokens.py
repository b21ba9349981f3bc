"""POST /v1/messages/count_tokens end to end: the anthropic SDK and raw
HTTP against the gateway and a fake control plane."""
from __future__ import annotations

import json

import anthropic
import httpx
import pytest

from gateway_harness import TEST_KEY, serving

MESSAGES = [{"role": "user", "content": "Say hello"}]
BODY = {"model": "demo-model", "max_tokens": 64, "messages": MESSAGES}


def test_count_tokens():
    with serving([]) as (gateway, plane):
        client = anthropic.Anthropic(base_url=gateway.base_url, api_key=TEST_KEY, max_retries=0)
        counted = client.messages.count_tokens(model="demo-model", messages=MESSAGES)
        assert counted.input_tokens > 0
        [argument] = plane.arguments("count_tokens")
        assert list(argument) == ["raw_key", "body", "anthropic_beta"]
        assert json.loads(argument["body"])["messages"] == MESSAGES

        plane.script["count_tokens"] = '[1, {"escalate": true}]'
        r = httpx.post(gateway.base_url + "/v1/messages/count_tokens", json=BODY,
                       headers={"x-api-key": TEST_KEY, "anthropic-beta": "a"})
        assert (r.status_code, r.text) == (200, '[1,{"escalate":true}]')

        r = httpx.post(gateway.base_url + "/v1/messages/count_tokens", json=BODY,
                       headers=[("authorization", f"Bearer {TEST_KEY}"), ("anthropic-beta", "a"),
                                ("anthropic-beta", "b")])
        assert r.status_code == 200
        assert plane.arguments("count_tokens")[-1]["anthropic_beta"] == "a,b"
        assert plane.calls_to("admit") == []

        r = httpx.post(gateway.base_url + "/v1/messages/count_tokens", json=BODY)
        assert r.status_code == 401 and r.json()["error"]["type"] == "authentication_error"


WIDE = "123456789012345678901234567890"


def test_a_wide_integer_in_the_body_reaches_the_host_as_written():
    # The body goes to the host as its text: nothing here reads its numbers.
    text = json.dumps({**BODY, "metadata": {"n": "__N__"}}).replace('"__N__"', WIDE)
    with serving([]) as (gateway, plane):
        r = httpx.post(gateway.base_url + "/v1/messages/count_tokens", content=text,
                       headers={"x-api-key": TEST_KEY, "content-type": "application/json"}, timeout=30)
        assert r.status_code == 200, r.text
        [argument] = plane.arguments("count_tokens")
        assert argument["body"] == text


def test_a_wide_integer_in_the_hosts_reply_is_relayed_as_written():
    # The reply is the client's answer, written again compactly: its digits
    # go out as the host wrote them, never rounded, never refused.
    with serving([]) as (gateway, plane):
        plane.script["count_tokens"] = '{"input_tokens": ' + WIDE + "}"
        r = httpx.post(gateway.base_url + "/v1/messages/count_tokens", json=BODY,
                       headers={"x-api-key": TEST_KEY}, timeout=30)
        assert (r.status_code, r.text) == (200, '{"input_tokens":' + WIDE + "}")


# (the host's number, what the client reads): integers as written, numbers
# with a fraction or an exponent in the shortest form of their double, as
# the guide says.
NUMBERS = [("1.50", "1.5"), ("1e2", "100.0"), ("2.5e-7", "2.5e-7"), ("1E+3", "1000.0")]


@pytest.mark.parametrize("written,read", NUMBERS, ids=[n for n, _ in NUMBERS])
def test_a_number_with_a_fraction_or_exponent_is_normalised(written: str, read: str):
    with serving([]) as (gateway, plane):
        plane.script["count_tokens"] = '{"input_tokens": 3, "ratio": ' + written + "}"
        r = httpx.post(gateway.base_url + "/v1/messages/count_tokens", json=BODY,
                       headers={"x-api-key": TEST_KEY}, timeout=30)
    assert (r.status_code, r.text) == (200, '{"input_tokens":3,"ratio":' + read + "}")
    assert json.loads(r.text)["ratio"] == json.loads(written)
