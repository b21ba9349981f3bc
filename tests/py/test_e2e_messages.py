"""POST /v1/messages end to end: the official
anthropic SDK (and raw HTTP where the bytes matter) against the gateway, a
fake control plane and scripted fake providers on 127.0.0.1."""
from __future__ import annotations

import json

import anthropic
import httpx
import pytest

from fake_providers import FakeProvider, Reply, anthropic_error, anthropic_stream, openai_stream
from gateway_harness import TEST_KEY, public_error, rung, serving, settled_outcomes, wait_for

MESSAGES = [{"role": "user", "content": "Say hello"}]
BODY = {"model": "demo-model", "max_tokens": 64, "messages": MESSAGES}
INTERNAL_MESSAGE = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator "
                    "to inspect the server logs.")


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def sdk(gateway, key: str = TEST_KEY) -> anthropic.Anthropic:
    return anthropic.Anthropic(base_url=gateway.base_url, api_key=key, max_retries=0, timeout=30)


def create(gateway, **kwargs):
    return sdk(gateway).messages.create(model="demo-model", max_tokens=64, messages=MESSAGES, **kwargs)


def post(gateway, path, body, headers=None) -> httpx.Response:
    content = body if isinstance(body, bytes) else json.dumps(body).encode()
    return httpx.post(gateway.base_url + path, content=content, timeout=30,
                      headers={"x-api-key": TEST_KEY, "content-type": "application/json", **(headers or {})})


def failure_classes(plane) -> list:
    return [(a.get("failure") or {}).get("failure_class") for a in plane.arguments("settle")]


def test_message_whole_and_streamed(provider):
    url = provider.script("/v1/messages", Reply(sse=anthropic_stream("Hello", " world")))
    with serving([rung(url, "anthropic_messages")]) as (gateway, plane):
        raw = sdk(gateway).messages.with_raw_response.create(model="demo-model", max_tokens=64, messages=MESSAGES)
        message = raw.parse()
        assert message.type == "message" and message.role == "assistant"
        assert message.model == "demo-model"
        assert [b.text for b in message.content] == ["Hello world"]
        assert message.stop_reason == "end_turn"
        assert (message.usage.input_tokens, message.usage.output_tokens) == (9, 4)
        assert raw.headers["x-gateway-deployment"] == "dep-0"
        assert "x-client-request-id" not in raw.headers

        with sdk(gateway).messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as stream:
            assert stream.get_final_text() == "Hello world"
            assert stream.get_final_message().stop_reason == "end_turn"

        admits = plane.arguments("admit")
        assert [list(a)[:4] for a in admits] == [["raw_key", "body", "surface", "anthropic_beta"]] * 2
        assert {a["surface"] for a in admits} == {"messages"} and admits[0]["anthropic_beta"] is None
        assert plane.calls_to("claim_scope") == []
        assert settled_outcomes(plane) == ["completed", "completed"]


def test_messages_served_from_an_openai_compatible_provider(provider):
    url = provider.script("/v1/chat/completions", Reply(sse=openai_stream("Hi", " there")))
    with serving([rung(url)]) as (gateway, _):
        assert [b.text for b in create(gateway).content] == ["Hi there"]
        with sdk(gateway).messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as stream:
            assert stream.get_final_text() == "Hi there"


def test_fail_over_to_the_second_rung(provider):
    first = provider.script("/a", anthropic_error(529, "Overloaded", "overloaded_error"))
    second = provider.script("/b", Reply(sse=anthropic_stream("from b")))
    with serving([rung(first, "anthropic_messages"), rung(second, "anthropic_messages", deployment_id="dep-1")]) \
            as (gateway, plane):
        raw = sdk(gateway).messages.with_raw_response.create(model="demo-model", max_tokens=64, messages=MESSAGES)
        assert [b.text for b in raw.parse().content] == ["from b"]
        assert raw.headers["x-gateway-route-depth"] == "1"
        assert settled_outcomes(plane)[-1] == "completed"


# --- errors in the Anthropic shape -----------------------------------------------


def test_key_errors_and_bad_utf8(provider):
    with serving([rung(provider.url("/none"), "anthropic_messages")]) as (gateway, plane):
        with pytest.raises(anthropic.AuthenticationError):
            sdk(gateway, key="sk-wrong").messages.create(model="demo-model", max_tokens=64, messages=MESSAGES)
        r = httpx.post(gateway.base_url + "/v1/messages", json=BODY)
        assert r.status_code == 401
        assert r.json() == {"type": "error", "error": {
            "type": "authentication_error",
            "message": "A valid API key is required: send x-api-key or Authorization: Bearer."}}
        assert [h for h in r.headers if h.startswith("x-gateway")] == []

        # x-api-key wins over Authorization.
        r = post(gateway, "/v1/messages", b'{"model":"\xff"}', {"authorization": "Bearer sk-other"})
        assert r.status_code == 400
        assert r.json() == {"type": "error", "error": {
            "type": "invalid_request_error",
            "message": "Request body must contain valid JSON. Re-encode the payload and resend."}}
        assert [a["raw_key"] for a in plane.arguments("authenticate")] == ["sk-wrong", TEST_KEY]
        assert plane.calls_to("admit") == []


@pytest.mark.parametrize("reply,message", [
    ('{"escalate":"stateful"}', "The gateway cannot serve this request natively. Ask the gateway operator to "
                                "inspect the server logs."),
    ("not json", INTERNAL_MESSAGE),
    ('{"request_id":"req-drift","alias":5}', INTERNAL_MESSAGE),
])
def test_admission_replies_the_gateway_cannot_serve(provider, reply, message):
    with serving([rung(provider.url("/none"), "anthropic_messages")], script={"admit": reply}) as (gateway, plane):
        with pytest.raises(anthropic.InternalServerError) as err:
            create(gateway)
        assert err.value.body == {"type": "error", "error": {"type": "api_error", "message": message}}
        assert provider.received == []
        if "req-drift" in reply:
            wait_for(lambda: plane.calls_to("abandon"))
            assert plane.arguments("abandon")[0]["request_id"] == "req-drift"


def test_provider_error_status_and_retry_after(provider):
    url = provider.script("/a", anthropic_error(429, "Slow down", "rate_limit_error", retry_after=7))
    with serving([rung(url, "anthropic_messages")]) as (gateway, _):
        with pytest.raises(anthropic.RateLimitError) as err:
            create(gateway)
        assert err.value.response.headers["retry-after"] == "7"
        assert err.value.body["type"] == "error"


def test_provider_cut_mid_stream(provider):
    url = provider.script("/a", Reply(sse=anthropic_stream("Hello", " world"), cut_after=3))
    with serving([rung(url, "anthropic_messages")]) as (gateway, plane):
        seen = []
        with pytest.raises(anthropic.APIError):
            with sdk(gateway).messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as stream:
                for text in stream.text_stream:
                    seen.append(text)
        assert "".join(seen) == "Hello"
        wait_for(lambda: plane.calls_to("settle"))
        assert settled_outcomes(plane) == ["failed"]
        body = post(gateway, "/v1/messages", {**BODY, "stream": True}).text
        assert body.rstrip("\n").split("\n\n")[-1].startswith("event: error\n")


# --- empty completions ------------------------------------------------------------

@pytest.mark.parametrize("stream", [False, True])
def test_empty_completion_is_answered_but_settled_failed(provider, stream):
    url = provider.script("/a", Reply(sse=anthropic_stream()))
    with serving([rung(url, "anthropic_messages")]) as (gateway, plane):
        if stream:
            with sdk(gateway).messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as s:
                message = s.get_final_message()
            assert message.content == [] and message.stop_reason == "end_turn"
        else:
            raw = sdk(gateway).messages.with_raw_response.create(model="demo-model", max_tokens=64,
                                                                 messages=MESSAGES)
            assert raw.parse().content == []
            assert raw.headers["x-gateway-warning"] == "empty_completion"
        assert settled_outcomes(plane) == ["failed"]
        assert failure_classes(plane) == ["empty_completion"]


def test_empty_answer_without_output_tokens_is_a_completed_turn(provider):
    url = provider.script("/a", Reply(sse=anthropic_stream(usage=(9, 0))))
    with serving([rung(url, "anthropic_messages")]) as (gateway, plane):
        raw = sdk(gateway).messages.with_raw_response.create(model="demo-model", max_tokens=64, messages=MESSAGES)
        assert raw.parse().content == []
        assert "x-gateway-warning" not in raw.headers
        assert settled_outcomes(plane) == ["completed"]


# --- guardrails -------------------------------------------------------------------


def test_buffered_and_streaming_guardrails(provider):
    url = provider.script("/a", Reply(sse=anthropic_stream("the secret", " is out")))
    modify = json.dumps({"action": "modify", "replacement_text": "[redacted]"})
    with serving([rung(url, "anthropic_messages")], admission={"output_guardrail": "buffer"},
                 script={"enforce_output": modify}) as (gateway, _):
        assert [b.text for b in create(gateway).content] == ["[redacted]"]
        with sdk(gateway).messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as s:
            assert s.get_final_text() == "[redacted]"

    def redact(argument):
        pending = json.loads(argument)["pending"]
        return json.dumps({"action": "allow", "release": pending.replace("secret", "******"), "pending": ""})

    with serving([rung(url, "anthropic_messages")], admission={"output_guardrail": "stream"},
                 script={"enforce_output_segment": redact}) as (gateway, plane):
        with sdk(gateway).messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as s:
            assert s.get_final_text() == "the ****** is out"
        assert plane.calls_to("enforce_output_segment")


def test_settlement_that_gives_up(provider):
    url = provider.script("/a", Reply(sse=anthropic_stream("Hello")))
    refused = public_error(503, "unavailable", "Settlement store unavailable.")
    with serving([rung(url, "anthropic_messages")], script={"settle": refused}) as (gateway, _):
        with pytest.raises(anthropic.InternalServerError) as err:
            create(gateway)
        assert err.value.body == {"type": "error", "error": {"type": "api_error", "message": INTERNAL_MESSAGE}}
        body = post(gateway, "/v1/messages", {**BODY, "stream": True}).text
        assert '"text":"Hello"' in body and "message_stop" not in body
        assert body.rstrip("\n").split("\n\n")[-1].startswith("event: error\n")
