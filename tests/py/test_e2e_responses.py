"""POST /v1/responses end to end: the official openai SDK's Responses API
(and raw HTTP where the bytes matter) against the gateway, a fake control
plane that keeps what "remember" receives, and scripted fake providers on
127.0.0.1."""
from __future__ import annotations

import json

import httpx
import openai
import pytest

from fake_providers import FakeProvider, Reply, chat_chunk, openai_error, openai_stream, responses_stream, sse
from gateway_harness import TEST_KEY, public_error, redact_secret, response_id, rung, serving, settled_outcomes, wait_for

PATH = "/v1/responses"
BODY = {"model": "demo-model", "input": "Say hello"}


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def sdk(gateway) -> openai.OpenAI:
    return openai.OpenAI(base_url=gateway.base_url + "/v1", api_key=TEST_KEY, max_retries=0, timeout=30)


def post(gateway, body, headers=None) -> httpx.Response:
    return httpx.post(gateway.base_url + PATH, content=json.dumps(body).encode(), timeout=30,
                      headers={"authorization": f"Bearer {TEST_KEY}", "content-type": "application/json",
                               **(headers or {})})


def streamed(client, **kwargs) -> list:
    return list(client.responses.create(model="demo-model", input="Say hello", stream=True, **kwargs))


def streamed_text(events) -> str:
    return "".join(e.delta for e in events if e.type == "response.output_text.delta")


def call_order(plane) -> list[str]:
    return [c.method for c in plane.calls if c.method in ("remember", "settle")]


# --- answers ---------------------------------------------------------------------


def test_response_whole_and_streamed_is_remembered_then_settled(provider):
    url = provider.script("/a", Reply(sse=openai_stream("Hello", " world")))
    with serving([rung(url)]) as (gateway, plane):
        raw = sdk(gateway).responses.with_raw_response.create(model="demo-model", input="Say hello")
        response = raw.parse()
        assert response.object == "response" and response.status == "completed"
        assert response.model == "demo-model"
        assert response.output_text == "Hello world"
        assert response.id == response_id("req-1")
        assert (response.usage.input_tokens, response.usage.output_tokens) == (7, 3)
        assert raw.headers["x-request-id"] == "req-1"

        events = streamed(sdk(gateway))
        assert events[0].type == "response.created" and events[-1].type == "response.completed"
        assert streamed_text(events) == "Hello world"
        assert events[-1].response.id == response_id("req-2")

        # Every call the route makes names its surface; each answer is
        # remembered before its attempt is settled.
        assert [a["surface"] for a in plane.arguments("admit")] == ["responses", "responses"]
        assert call_order(plane) == ["remember", "settle", "remember", "settle"]
        assert settled_outcomes(plane) == ["completed", "completed"]
        assert plane.remembered[response_id("req-1")]["text"] == "Hello world"
        assert plane.remembered[response_id("req-2")]["text"] == "Hello world"


def test_continuation_carries_what_was_remembered_into_the_next_request(provider):
    url = provider.script("/a", Reply(sse=openai_stream("The answer is 42.")))

    with serving([rung(url)]) as (gateway, plane):
        # The control plane owns continuation: it rebuilds the provider
        # request from what it was asked to remember.
        admit = plane.script["admit"]

        def continued(argument: str) -> str:
            document = json.loads(admit(argument))
            previous = json.loads(json.loads(argument)["body"]).get("previous_response_id")
            if previous is not None:
                memory = plane.remembered[previous]
                for r in document["route"]:
                    messages = r["upstream_payload"]["messages"]
                    messages.insert(0, {"role": "assistant", "content": memory["text"]})
            return json.dumps(document)

        plane.script["admit"] = continued
        first = sdk(gateway).responses.create(model="demo-model", input="What is the answer?")
        second = sdk(gateway).responses.create(model="demo-model", input="Say it again",
                                               previous_response_id=first.id)
        assert second.output_text == "The answer is 42."
        sent = provider.requests_to("/a")[1].body["messages"]
        assert sent == [{"role": "assistant", "content": "The answer is 42."},
                        {"role": "user", "content": "Say it again"}]
        assert json.loads(plane.arguments("admit")[1]["body"])["previous_response_id"] == first.id


def test_remember_failure_still_delivers_the_settled_answer(provider):
    url = provider.script("/a", Reply(sse=openai_stream("Hello")))
    refused = public_error(503, "unavailable", "Continuation store unavailable.")
    with serving([rung(url)], script={"remember": refused}) as (gateway, plane):
        assert sdk(gateway).responses.create(model="demo-model", input="Say hello").output_text == "Hello"
        events = streamed(sdk(gateway))
        assert events[-1].type == "response.completed"
        assert settled_outcomes(plane) == ["completed", "completed"]


@pytest.mark.parametrize("custom,arguments", [(False, '{"cmd":"ls"}'), (True, "ls")])
def test_provider_items_and_completed_calls_are_remembered(provider, custom, arguments):
    call = {"id": "call_1", "name": "shell", "arguments": arguments, "custom": custom}
    url = provider.script("/r", Reply(sse=responses_stream("Running it.", tool_call=call, status="incomplete")))
    with serving([rung(url, "openai_responses")]) as (gateway, plane):
        response = sdk(gateway).responses.create(model="demo-model", input="List files")
        assert response.status == "incomplete" and response.output_text == "Running it."
        memory = plane.remembered[response_id("req-1")]
        assert memory["message_outputs"] == [{"output_index": 0, "item_id": "msg_up", "text": "Running it.",
                                              "status": "completed", "phase": None}]
        # A call the provider completed stays completed though the response
        # itself ended incomplete.
        assert [(c["output_index"], c["call_id"], c["arguments"], c["status"], c["custom"])
                for c in memory["tool_calls"]] == [(1, "call_1", arguments, "completed", custom)]
        assert settled_outcomes(plane) == ["incomplete"]


@pytest.mark.parametrize("remember_fails", [False, True])
def test_output_less_answer_is_remembered_by_the_ladder(provider, remember_fails):
    url = provider.script("/a", Reply(sse=openai_stream(usage=(7, 0))))
    script = {"remember": public_error(503, "unavailable", "Down.")} if remember_fails else {}
    with serving([rung(url)], script=script) as (gateway, plane):
        response = sdk(gateway).responses.create(model="demo-model", input="Say hello")
        assert response.status == "completed" and response.output_text == ""
        assert [json.loads(c.argument) for c in plane.calls_to("remember")] == [{
            "request_id": "req-1", "text": "", "message_outputs": [], "refusal": False,
            "reasoning_content_carrier": None, "hosted_items": [], "encrypted_reasoning": [], "tool_calls": []}]
        assert settled_outcomes(plane) == ["completed"]


def test_streaming_guardrail_output_is_remembered_as_released(provider):
    url = provider.script("/a", Reply(sse=openai_stream("the secret", " is out")))

    with serving([rung(url)], admission={"output_guardrail": "stream"},
                 script={"enforce_output_segment": redact_secret}) as (gateway, plane):
        assert streamed_text(streamed(sdk(gateway))) == "the ****** is out"
        assert plane.remembered[response_id("req-1")]["text"] == "the ****** is out"


@pytest.mark.parametrize("stream", [False, True])
def test_buffered_guardrail_answer_is_what_is_remembered(provider, stream):
    url = provider.script("/a", Reply(sse=openai_stream("my secret")))
    modify = json.dumps({"action": "modify", "replacement_text": "[redacted]"})
    with serving([rung(url)], admission={"output_guardrail": "buffer"},
                 script={"enforce_output": modify}) as (gateway, plane):
        if stream:
            events = streamed(sdk(gateway))
            assert events[-1].type == "response.completed"
            text = streamed_text(events)
        else:
            text = sdk(gateway).responses.create(model="demo-model", input="Say hello").output_text
        assert text == "[redacted]"
        assert plane.remembered[response_id("req-1")]["text"] == "[redacted]"
        assert call_order(plane) == ["remember", "settle"]


# --- errors ----------------------------------------------------------------------


def test_fail_over_after_a_provider_500(provider):
    first = provider.script("/a", openai_error(500, "boom", error_type="server_error"))
    second = provider.script("/b", Reply(sse=openai_stream("from b")))
    with serving([rung(first), rung(second, deployment_id="dep-1")]) as (gateway, plane):
        raw = sdk(gateway).responses.with_raw_response.create(model="demo-model", input="Say hello")
        assert raw.parse().output_text == "from b"
        assert raw.headers["x-gateway-route-depth"] == "1"
        assert settled_outcomes(plane)[-1] == "completed"


def test_provider_rate_limit_reaches_the_client_with_its_delay(provider):
    url = provider.script("/a", openai_error(429, "slow down", code="rate_limit_exceeded", retry_after=7,
                                             error_type="rate_limit_error"))
    with serving([rung(url)]) as (gateway, plane):
        with pytest.raises(openai.RateLimitError) as err:
            sdk(gateway).responses.create(model="demo-model", input="Say hello")
        assert err.value.response.headers["retry-after"] == "7"
        assert plane.calls_to("remember") == []


def test_refusal_is_answered_but_not_remembered(provider):
    frames = [sse(chat_chunk({"role": "assistant", "refusal": ""})), sse(chat_chunk({"refusal": "I can't."})),
              sse(chat_chunk({}, "stop")), sse("[DONE]")]
    url = provider.script("/a", Reply(sse=frames))
    with serving([rung(url)]) as (gateway, plane):
        response = sdk(gateway).responses.create(model="demo-model", input="Say hello")
        refusals = [part.refusal for item in response.output for part in getattr(item, "content", None) or []
                    if part.type == "refusal"]
        assert refusals == ["I can't."]
        assert plane.calls_to("remember") == []
        assert len(plane.calls_to("settle")) == 1


def test_provider_cut_mid_stream_ends_in_response_failed(provider):
    url = provider.script("/a", Reply(sse=openai_stream("Hello", " world"), cut_after=2))
    with serving([rung(url)]) as (gateway, plane):
        events = streamed(sdk(gateway))
        assert streamed_text(events) == "Hello"
        assert events[-1].type == "response.failed"
        wait_for(lambda: plane.calls_to("settle"))
        assert settled_outcomes(plane) == ["failed"]
        assert plane.calls_to("remember") == []


@pytest.mark.parametrize("finish", ["length", "tool_calls"])
def test_a_tool_call_id_started_twice_fails_the_stream_whatever_its_end(provider, finish):
    # Two calls with one id cannot be told apart: the provider's fault, as on
    # every route, however the answer ends; never the gateway's.
    calls = [sse(chat_chunk({"tool_calls": [{"index": i, "id": "call_1", "type": "function",
                                             "function": {"name": "f", "arguments": "{}"}}]})) for i in (0, 1)]
    frames = [sse(chat_chunk({"role": "assistant", "content": ""}))] + calls + [sse(chat_chunk({}, finish)),
                                                                                sse("[DONE]")]
    url = provider.script("/a", Reply(sse=frames))
    with serving([rung(url)]) as (gateway, plane):
        events = streamed(sdk(gateway))
        assert events[-1].type == "response.failed"
        wait_for(lambda: plane.calls_to("settle"))
        assert settled_outcomes(plane) == ["failed"]
        failure = plane.arguments("settle")[0]["failure"]
        assert (failure["failure_class"], failure["provider_detail"]) == (
            "malformed_response", "A Responses tool-call ID was started twice.")


# --- keyed replay ----------------------------------------------------------------


KEYED_REFUSALS = [("whole", False, {}), ("live-stream", True, {}),
                  ("held-stream", True, {"output_guardrail": "buffer"})]


@pytest.mark.parametrize("stream,admission", [row[1:] for row in KEYED_REFUSALS], ids=[row[0] for row in KEYED_REFUSALS])
def test_a_keyed_refusal_runs_once_and_is_replayed_in_every_mode(provider, stream, admission):
    # A refusal shown as a completion is the answer: settled "failed", and
    # kept for replay as any answer is, so one keyed operation runs once.
    frames = [sse(chat_chunk({"role": "assistant", "refusal": ""})), sse(chat_chunk({"refusal": "I can't."})),
              sse(chat_chunk({}, "stop")), sse("[DONE]")]
    url = provider.script("/a", Reply(sse=frames))
    with serving([rung(url)], admission=admission) as (gateway, plane):
        body = {**BODY, "stream": stream}
        answers = [post(gateway, body, {"idempotency-key": "k-refused"}) for _ in range(3)]
        assert all(r.status_code == 200 and "I can't." in r.text for r in answers), [r.text for r in answers]
        assert len({r.content for r in answers}) == 1
        assert len(provider.requests_to("/a")) == 1
        assert len(plane.calls_to("admit")) == 1
        assert [a["failure"]["failure_class"] for a in plane.arguments("settle")] == ["refusal"]


@pytest.mark.parametrize("stream", [False, True])
def test_keyed_request_is_replayed_byte_for_byte(provider, stream):
    url = provider.script("/a", Reply(sse=openai_stream("Hello", " world")))
    with serving([rung(url)]) as (gateway, plane):
        body = {**BODY, "stream": stream}
        first = post(gateway, body, {"idempotency-key": "k1"})
        again = post(gateway, body, {"idempotency-key": "k1"})
        assert first.status_code == again.status_code == 200
        assert first.content == again.content
        assert again.headers["content-type"] == first.headers["content-type"]
        assert len(provider.requests_to("/a")) == 1
        assert [a["surface"] for a in plane.arguments("claim_scope")] == ["responses", "responses"]
        assert len(plane.calls_to("remember")) == 1
