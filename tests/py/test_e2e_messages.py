"""POST /v1/messages end to end: the official
anthropic SDK (and raw HTTP where the bytes matter) against the gateway, a
fake control plane and scripted fake providers on 127.0.0.1."""
from __future__ import annotations

import base64
import json

import anthropic
import httpx
import httpx2
import pytest

from fake_providers import (FakeProvider, Reply, anthropic_blocks_stream, anthropic_error, anthropic_stream,
                            bedrock_reply, gemini_stream, openai_stream, responses_stream)
from gateway_harness import TEST_KEY, public_error, rung, serving, settled_outcomes, wait_for

MESSAGES = [{"role": "user", "content": "Say hello"}]
BODY = {"model": "demo-model", "max_tokens": 64, "messages": MESSAGES}
INTERNAL_MESSAGE = ("The gateway request failed. Retry the request; if this persists, ask the gateway operator "
                    "to inspect the server logs.")


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def sdk(gateway, key: str = TEST_KEY, http_client: httpx2.Client | None = None) -> anthropic.Anthropic:
    return anthropic.Anthropic(base_url=gateway.base_url, api_key=key, max_retries=0, timeout=30,
                               http_client=http_client)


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


# --- what the SDK reads of a stream: thinking, signatures, usage, the key --------

# Reasoning as a provider streams it, in pieces of 2-, 3- and 4-byte
# characters, and a signature of the length and alphabet Anthropic's are.
THOUGHT = ["Hmm ✓ — caf", "é, 中文 ", "😀 then answer."]
SIGNATURE = base64.b64encode(bytes(range(256))).decode()


def unescaped(frames: list[str]) -> list[str]:
    """SSE frames with their JSON in raw UTF-8, as providers send it."""
    out = []
    for frame in frames:
        lines = [("data: " + json.dumps(json.loads(line[6:]), ensure_ascii=False)) if line.startswith("data: {")
                 else line for line in frame.split("\n")]
        out.append("\n".join(lines))
    return out


# Every provider dialect's reasoning reaches a messages client as one
# thinking block before the text: Anthropic's with the signature it was sent
# with, the others' with an empty one (a Bedrock signature is not carried;
# the other dialects have none to give). The usage rides on message_delta,
# input and output both.
BLOCKS = [{"type": "thinking", "thinking": THOUGHT, "signature": SIGNATURE}, {"type": "text", "text": "Hello"}]
THINKING_ROWS = [
    pytest.param("anthropic_messages",
                 Reply(sse=unescaped(anthropic_blocks_stream(BLOCKS, stop_reason="end_turn", usage=(9, 4)))),
                 SIGNATURE, (9, 4), id="anthropic"),
    pytest.param("bedrock_converse_stream", bedrock_reply(BLOCKS, stop_reason="end_turn"), "", (10, 7),
                 id="bedrock"),
    pytest.param("gemini_generate_content", Reply(sse=unescaped(gemini_stream("Hello", thoughts=THOUGHT))), "",
                 (5, 2), id="gemini"),
    pytest.param("openai_compatible", Reply(sse=unescaped(openai_stream("Hello", reasoning=THOUGHT))), "",
                 (7, 3), id="compatible"),
    pytest.param("openai_responses", Reply(sse=unescaped(responses_stream("Hello", reasoning=THOUGHT))), "",
                 (6, 2), id="responses"),
]


@pytest.mark.parametrize("dialect,reply,signature,usage", THINKING_ROWS)
def test_thinking_its_signature_and_the_usage_reach_the_sdk_whole_and_streamed(provider, dialect, reply,
                                                                                signature, usage):
    url = provider.script("/up", reply) + ("?alt=sse" if dialect == "gemini_generate_content" else "")
    with serving([rung(url, dialect)]) as (gateway, plane):
        whole = create(gateway)
        with sdk(gateway).messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as stream:
            delta_usage = [(e.usage.input_tokens, e.usage.output_tokens) for e in stream if e.type == "message_delta"]
            streamed = stream.get_final_message()
        assert delta_usage == [usage]
        for message in (whole, streamed):
            assert [(b.type, b.thinking, b.signature) if b.type == "thinking" else (b.type, b.text)
                    for b in message.content] == [("thinking", "".join(THOUGHT), signature), ("text", "Hello")]
            assert (message.usage.input_tokens, message.usage.output_tokens, message.stop_reason) == (
                *usage, "end_turn")
        assert settled_outcomes(plane) == ["completed", "completed"]


# Today's SDK sends its key as a Bearer token, with no x-api-key, beside its
# own API version: the gateway takes it on messages, whole and streamed, and
# on count_tokens, and the control plane is handed that key.
def test_the_sdks_bearer_key_is_accepted_on_messages_and_count_tokens(provider):
    url = provider.script("/up", Reply(sse=anthropic_stream("Hello")))
    sent: list[httpx2.Headers] = []
    with serving([rung(url, "anthropic_messages")]) as (gateway, plane), \
            httpx2.Client(event_hooks={"request": [lambda request: sent.append(request.headers)]}) as http:
        client = sdk(gateway, http_client=http)
        assert client.messages.create(model="demo-model", max_tokens=64, messages=MESSAGES).content[0].text == "Hello"
        with client.messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as stream:
            assert stream.get_final_text() == "Hello"
        assert client.messages.count_tokens(model="demo-model", messages=MESSAGES).input_tokens > 0
        assert [(h["authorization"], "x-api-key" in h, h["anthropic-version"]) for h in sent] == [
            (f"Bearer {TEST_KEY}", False, "2026-10-21")] * 3
        assert [a["raw_key"] for a in plane.arguments("authenticate")] == [TEST_KEY] * 3
        assert [a["raw_key"] for a in plane.arguments("count_tokens")] == [TEST_KEY]
        assert settled_outcomes(plane) == ["completed", "completed"]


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
