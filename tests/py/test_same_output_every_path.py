"""The same provider output reaches chat, messages and Responses, streamed and
whole: each path gives the same account (the settled class) and an answer of
its protocol's shape, through the official SDKs against the gateway, a fake
control plane and scripted fake providers on 127.0.0.1."""
from __future__ import annotations

import base64
import json

import anthropic
import httpx
import openai
import pytest

from fake_providers import (FakeProvider, Reply, anthropic_blocks_stream, anthropic_stream, bedrock_reply, chat_chunk,
                            gemini_stream, openai_stream, responses_stream, sse)
from gateway_harness import TEST_KEY, rung, serving, upstream_payload, wait_for

MESSAGES = [{"role": "user", "content": "Say hello"}]
ROUTES = ["chat", "messages", "responses"]


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def settled(plane) -> list[tuple[str, str | None]]:
    """(outcome, failure class) of every settlement, once the first arrived."""
    wait_for(lambda: plane.calls_to("settle"))
    return [(a["outcome"], (a.get("failure") or {}).get("failure_class")) for a in plane.arguments("settle")]


def usage_chunk() -> str:
    return sse({**chat_chunk({}), "choices": [], "usage": {"prompt_tokens": 7, "completion_tokens": 3,
                                                            "total_tokens": 10}})


def chat_stream(*deltas: dict, finish: str) -> list[str]:
    frames = [sse(chat_chunk({"role": "assistant", "content": ""}))]
    frames += [sse(chat_chunk(d)) for d in deltas]
    return frames + [sse(chat_chunk({}, finish)), usage_chunk(), sse("[DONE]")]


def ask(route: str, gateway, stream: bool, words: bool = False) -> dict:
    """What the client of `route` sees: the text shown, the refusal shown (if
    the protocol shows one), how the answer ended, or the error it got (with
    `words`, also the error's code and message)."""
    try:
        if route == "chat":
            client = openai.OpenAI(base_url=gateway.base_url + "/v1", api_key=TEST_KEY, max_retries=0, timeout=30)
            if not stream:
                choice = client.chat.completions.create(model="demo-model", messages=MESSAGES).choices[0]
                return {"text": choice.message.content, "refusal": choice.message.refusal or "",
                        "end": choice.finish_reason}
            chunks = [c for c in client.chat.completions.create(model="demo-model", messages=MESSAGES, stream=True)
                      if c.choices]
            return {"text": "".join(c.choices[0].delta.content or "" for c in chunks),
                    "refusal": "".join(c.choices[0].delta.refusal or "" for c in chunks),
                    "end": chunks[-1].choices[0].finish_reason}
        if route == "messages":
            client = anthropic.Anthropic(base_url=gateway.base_url, api_key=TEST_KEY, max_retries=0, timeout=30)
            if not stream:
                message = client.messages.create(model="demo-model", max_tokens=64, messages=MESSAGES)
                return {"text": "".join(b.text for b in message.content if b.type == "text"),
                        "end": message.stop_reason}
            with client.messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as events:
                message = events.get_final_message()
                return {"text": "".join(b.text for b in message.content if b.type == "text"),
                        "end": message.stop_reason}
        client = openai.OpenAI(base_url=gateway.base_url + "/v1", api_key=TEST_KEY, max_retries=0, timeout=30)
        if not stream:
            response = client.responses.create(model="demo-model", input="Say hello")
        else:
            events = list(client.responses.create(model="demo-model", input="Say hello", stream=True))
            response = events[-1].response
        parts = [p for item in response.output for p in getattr(item, "content", None) or []]
        answer = {"text": "".join(p.text for p in parts if p.type == "output_text"),
                  "refusal": "".join(p.refusal for p in parts if p.type == "refusal"),
                  "parts": [p.type for p in parts], "end": response.status}
        if words and response.error:
            answer.update(code=response.error.code, message=response.error.message)
        return answer
    except (openai.APIStatusError, anthropic.APIStatusError) as error:
        # A streamed error arrives after the 200 head.
        body = error.body if isinstance(error.body, dict) else {}
        detail = body.get("error", body) if isinstance(body.get("error", body), dict) else {}
        answer = {"error": error.status_code, "type": detail.get("type")}
        if words:
            answer.update(code=detail.get("code"), message=detail.get("message"))
        return answer
    except (openai.APIError, anthropic.APIError) as error:
        answer = {"error": type(error).__name__}
        if words:
            body = error.body if isinstance(error.body, dict) else {}
            answer.update(code=body.get("code"), message=body.get("message"))
        return answer


def provider_route(provider, frames: list[str], **extra) -> list[dict]:
    url = provider.script("/a", Reply(sse=frames))
    return [rung(url, **extra)]


# A provider refusal is shown as a completion only where the client receives
# refusal text (chat and Responses; a messages client gets the refusal error
# either way). A refusal with no words of its own (a content filter after
# text, an Anthropic "refusal" stop with or without text before it, a Gemini
# SAFETY finish) is the refusal failure on every path, whole and streamed,
# whatever the rung's dialect; every path settles it as the refusal.
REFUSED = {"error": 400, "type": "invalid_request_error"}
REFUSED_WITH_WORDS = {
    "chat": {"text": None, "refusal": "I can't.", "end": "stop"},
    "chat streamed": {"text": "", "refusal": "I can't.", "end": "stop"},
    "messages": REFUSED,
    "messages streamed": {"error": 200, "type": "invalid_request_error"},
    "responses": {"text": "", "refusal": "I can't.", "parts": ["refusal"], "end": "completed"},
}


def refused_without_words(route: str, stream: bool, before: str) -> dict:
    """The refusal failure as each path gives it: before a whole answer's
    head, or after a stream's, the text already sent left as it stands."""
    if not stream:
        return REFUSED
    return {"chat": {"error": "APIError"}, "messages": {"error": 200, "type": "invalid_request_error"},
            "responses": {"text": before, "refusal": "", "end": "failed"}}[route]


REFUSAL_ROWS = [
    pytest.param("openai_compatible", chat_stream({"content": "Hello"}, finish="content_filter"), "Hello",
                 id="compatible content filter after text"),
    pytest.param("openai_compatible", chat_stream({"refusal": ""}, finish="content_filter"), "",
                 id="compatible empty refusal"),
    pytest.param("openai_compatible", chat_stream({"refusal": "I can't."}, finish="content_filter"), None,
                 id="compatible refusal text"),
    pytest.param("anthropic_messages", anthropic_stream("Here is how to", stop_reason="refusal"), "Here is how to",
                 id="anthropic refusal stop after text"),
    pytest.param("anthropic_messages", anthropic_stream(stop_reason="refusal"), "",
                 id="anthropic refusal stop alone"),
    pytest.param("gemini_generate_content", gemini_stream("Hello", finish="SAFETY"), "Hello",
                 id="gemini safety after text"),
]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize("dialect,frames,before", REFUSAL_ROWS)
def test_a_refusal_is_a_completion_only_where_its_words_are_shown(provider, route, stream, dialect, frames, before):
    # `before`: the text the provider sent before a refusal without words of
    # its own; None for a refusal with its words.
    url = provider.script("/a", Reply(sse=frames)) + ("?alt=sse" if dialect == "gemini_generate_content" else "")
    with serving([rung(url, dialect)]) as (gateway, plane):
        answer = ask(route, gateway, stream)
        if before is None:
            assert answer == REFUSED_WITH_WORDS.get(f"{route} streamed" if stream else route, REFUSED_WITH_WORDS[route])
        else:
            expected = refused_without_words(route, stream, before)
            assert {key: answer.get(key) for key in expected} == expected, answer
        assert settled(plane) == [("failed", "refusal")]


# Two tool calls with one id cannot be told apart: the provider's fault on
# every path, never the gateway's, whether the answer ends in its tool calls
# or is cut at the length limit. Whatever the end, the account and the whole
# body name the fault in the route's own protocol, and a stream ends as on a
# malformed provider stream.
REPEATED_ID = {"chat": "A Chat tool-call ID was started twice.",
               "messages": "A Messages tool-call ID was started twice.",
               "responses": "A Responses tool-call ID was started twice."}


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize("finish", ["tool_calls", "length"])
def test_a_tool_call_id_started_twice_is_the_providers_fault_on_every_path(provider, route, stream, finish):
    calls = [{"tool_calls": [{"index": i, "id": "call_1", "type": "function",
                              "function": {"name": "f", "arguments": "{}"}}]} for i in (0, 1)]
    with serving(provider_route(provider, chat_stream(*calls, finish=finish))) as (gateway, plane):
        answer = ask(route, gateway, stream, words=True)
        # A stream refuses after its 200 head: Responses ends it "failed".
        assert "error" in answer or (route, stream, answer.get("end")) == ("responses", True, "failed"), answer
        if not stream:
            assert answer["error"] == 502, answer
        if stream:
            # Past the head, a stream ends as every malformed provider stream does.
            assert answer["message"] == "provider returned a malformed response; retry the request", answer
        else:
            code = None if route == "messages" else "invalid_provider_stream"
            assert (answer["code"], answer["message"]) == (code, REPEATED_ID[route]), answer
        assert settled(plane) == [("failed", "malformed_response")]
        assert [(a["failure"]["safe_message"], a["failure"]["provider_detail"]) for a in plane.arguments("settle")] == [
            ("provider returned a malformed response; retry the request", REPEATED_ID[route])]


# A chat tool call's "index" is its place among the calls the client sees
# (0, 1, … in start order), whatever block or output index the provider gave
# it and whatever the gateway withheld: the openai SDK's stream helper
# accumulates every such stream into the calls of the whole body.
CALLS = [{"id": "call_a", "name": "get_weather", "arguments": '{"city":"Paris"}'},
         {"id": "call_b", "name": "get_time", "arguments": '{"zone":"CET"}'}]
BLOCKS = [{"type": "thinking", "thinking": "Two lookups."}, {"type": "text", "text": "Looking."},
          *({"type": "tool_use", **c} for c in CALLS)]
SEARCH_CALL = {"id": "call_s1", "name": "tool_search", "arguments": '{"query":"weather"}'}


def chat_tool_deltas(*calls: dict) -> list[dict]:
    return [{"tool_calls": [{"index": i, "id": c["id"], "type": "function",
                             "function": {"name": c["name"], "arguments": c["arguments"]}}]}
            for i, c in enumerate(calls)]


TOOL_CALL_ROWS = [
    pytest.param("anthropic_messages", Reply(sse=anthropic_blocks_stream(BLOCKS)), {}, CALLS,
                 id="anthropic thinking and text blocks first"),
    pytest.param("bedrock_converse_stream", bedrock_reply(BLOCKS), {}, CALLS, id="bedrock blocks first"),
    pytest.param("openai_responses", Reply(sse=responses_stream("Looking.", tool_calls=CALLS)), {}, CALLS,
                 id="responses message item first"),
    pytest.param("openai_compatible",
                 Reply(sse=chat_stream(*chat_tool_deltas(SEARCH_CALL, CALLS[0]), finish="tool_calls")),
                 {"tool_search": {"tool_name": "tool_search"}}, CALLS[:1], id="withheld tool-search call first"),
]


@pytest.mark.parametrize("dialect,reply,admission,expected", TOOL_CALL_ROWS)
def test_chat_tool_call_indexes_count_the_calls_the_client_sees(provider, dialect, reply, admission, expected):
    url = provider.script("/tools", reply)
    with serving([rung(url, dialect)], admission=admission) as (gateway, plane):
        client = openai.OpenAI(base_url=gateway.base_url + "/v1", api_key=TEST_KEY, max_retries=0, timeout=30)
        indexes = []
        with client.chat.completions.stream(model="demo-model", messages=MESSAGES) as stream:
            for event in stream:
                if event.type == "chunk" and event.chunk.choices:
                    indexes += [c.index for c in event.chunk.choices[0].delta.tool_calls or [] if c.id]
            streamed = stream.get_final_completion().choices[0]
        whole = client.chat.completions.create(model="demo-model", messages=MESSAGES).choices[0]
        assert indexes == list(range(len(expected)))
        for choice in (streamed, whole):
            assert choice.finish_reason == "tool_calls"
            assert [{"id": c.id, "name": c.function.name, "arguments": c.function.arguments}
                    for c in choice.message.tool_calls or []] == expected
        assert [outcome for outcome, _ in settled(plane)][-2:] == ["completed", "completed"]


# A refusal shown as a completion is the answer: a keyed stream is kept for
# replay as the whole answer is, and its retry is the same bytes without a
# second provider call.
@pytest.mark.parametrize("stream", [False, True])
def test_a_keyed_chat_refusal_shown_as_a_completion_is_replayed(provider, stream):
    frames = [sse(chat_chunk({"role": "assistant", "refusal": ""})), sse(chat_chunk({"refusal": "I can't."})),
              sse(chat_chunk({}, "stop")), usage_chunk(), sse("[DONE]")]
    with serving(provider_route(provider, frames)) as (gateway, plane):
        answers = [httpx.post(gateway.base_url + "/v1/chat/completions", timeout=30,
                              json={"model": "demo-model", "messages": MESSAGES, "stream": stream},
                              headers={"authorization": f"Bearer {TEST_KEY}", "idempotency-key": "k-refused"})
                   for _ in range(2)]
        assert [a.status_code for a in answers] == [200, 200]
        assert "I can't." in answers[0].text
        assert answers[1].content == answers[0].content
        assert len(provider.requests_to("/a")) == 1
        assert settled(plane) == [("failed", "refusal")]


# A refused answer is not continued from: its reasoning is neither sealed
# nor shown, streamed or whole.
@pytest.mark.parametrize("stream", [False, True])
def test_a_refused_chat_answer_with_reasoning_shows_and_seals_no_carrier(provider, stream):
    frames = chat_stream({"reasoning_content": "thinking"}, {"refusal": "I can't."}, finish="stop")
    route = provider_route(provider, frames, fireworks_reasoning_route_sha256="ab" * 32)
    with serving(route) as (gateway, plane):
        answer = httpx.post(gateway.base_url + "/v1/chat/completions", timeout=30,
                            json={"model": "demo-model", "messages": MESSAGES, "stream": stream},
                            headers={"authorization": f"Bearer {TEST_KEY}"})
        assert answer.status_code == 200
        if stream:
            chunks = [json.loads(line[6:]) for line in answer.text.splitlines()
                      if line.startswith("data: {")]
            deltas = [c["choices"][0]["delta"] for c in chunks if c["choices"]]
            assert "".join(d.get("refusal") or "" for d in deltas) == "I can't."
            assert not any("reasoning_content" in d for d in deltas)
        else:
            message = answer.json()["choices"][0]["message"]
            assert message["refusal"] == "I can't."
            assert "reasoning_content" not in message
        assert plane.calls_to("seal_reasoning_content") == []
        assert settled(plane) == [("failed", "refusal")]


# The gateway's own search tool, whatever its declared name, is not a tool
# the attempt called: streamed and whole messages settle the same names.
@pytest.mark.parametrize("stream", [False, True])
def test_the_gateways_search_tool_is_in_no_settled_tool_names(provider, stream):
    search = {"id": "call_s1", "name": "tool_search_custom", "arguments": '{"query":"weather"}'}
    first = provider.script("/search", Reply(sse=openai_stream(finish="tool_calls", tool_call=search)))
    after = rung(provider.script("/after", Reply(sse=openai_stream("Sunny"))), deployment_id="dep-search")
    after["upstream_payload"] = upstream_payload("openai_compatible", {"messages": MESSAGES}, "up-model")
    after["idempotency_key"] = "round-1"
    reply = {"wire": after, "rounds": [{"call_id": "call_s1", "query": "weather", "matched": ["get_weather"],
                                        "declared_name": "tool_search_custom"}]}
    def start(argument: str) -> str:
        return json.dumps({"attempt_id": f"a-{json.loads(argument)['attempt_ordinal']}", "route_depth": 0})
    with serving([rung(first)], admission={"tool_search": {"tool_name": "tool_search_custom"}},
                 script={"tool_search_round": json.dumps(reply), "start_attempt": start}) as (gateway, plane):
        assert ask("messages", gateway, stream) == {"text": "Sunny", "end": "end_turn"}
        assert [a["tool_names"] for a in plane.arguments("settle")] == [[], []]


# A search call the gateway can no longer answer (output had begun) is
# disclosed on every path whose answer has not started: a whole answer
# always; a stream only when the call was held before its first frame.
@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("stream", [False, True])
@pytest.mark.parametrize("held", ["before output", "after output"])
def test_a_dropped_search_call_is_disclosed_where_the_answer_can_carry_it(provider, route, stream, held):
    call = sse(chat_chunk({"tool_calls": [{"index": 0, "id": "call_s1", "type": "function",
                                           "function": {"name": "tool_search", "arguments": "{}"}}]}))
    frames = chat_stream({"content": "Hello"}, finish="tool_calls")
    frames.insert(1 if held == "before output" else 2, call)
    path, body = {"chat": ("/v1/chat/completions", {"messages": MESSAGES}),
                  "messages": ("/v1/messages", {"messages": MESSAGES, "max_tokens": 64}),
                  "responses": ("/v1/responses", {"input": "Say hello"})}[route]
    with serving(provider_route(provider, frames), admission={"tool_search": {"tool_name": "tool_search"}}) as (
            gateway, plane):
        answer = httpx.post(gateway.base_url + path, json={"model": "demo-model", "stream": stream, **body},
                            headers={"authorization": f"Bearer {TEST_KEY}", "x-api-key": TEST_KEY}, timeout=30)
        assert answer.status_code == 200 and "Hello" in answer.text and "call_s1" not in answer.text
        carried = not stream or held == "before output"
        assert ("tool_search->dropped(after_output)" in answer.text) == carried


# An inline image cannot be shown on the messages surface: the whole answer
# refuses it as the stream does, and neither is billed as completed.
@pytest.mark.parametrize("stream", [False, True])
def test_an_inline_image_is_refused_by_a_whole_messages_answer_as_by_its_stream(provider, stream):
    from test_hostile_outputs import constant_webp
    image = {"type": "image_url",
             "image_url": {"url": "data:image/webp;base64," + base64.b64encode(constant_webp(2, 2)).decode()}}
    frames = chat_stream({"content": "Here"}, {"images": [image]}, finish="stop")
    with serving(provider_route(provider, frames, image_output=True)) as (gateway, plane):
        answer = ask("messages", gateway, stream, words=True)
        assert answer["error"] == (200 if stream else 502), answer
        if not stream:
            assert answer["message"] == "Generated image output requires Chat Completions or the Images API."
        assert settled(plane) == [("failed", "malformed_response")]


# A custom (free-form) tool call cannot be carried by a messages answer: its
# free text never goes out as argument JSON. Streamed (refused at the call's
# start, after the text before it) or whole, it is the provider's output the
# protocol cannot carry, settled as such.
CUSTOM_CALL = {"id": "call_c", "name": "run_code", "arguments": "print('h\u00e9llo \u4e2d')\n", "custom": True}
CUSTOM_REFUSAL = "Messages cannot represent a custom tool call."


@pytest.mark.parametrize("stream", [False, True])
def test_a_custom_tool_call_is_refused_by_a_messages_answer_before_its_input(provider, stream):
    url = provider.script("/a", Reply(sse=responses_stream("Running.", tool_call=CUSTOM_CALL)))
    with serving([rung(url, "openai_responses")]) as (gateway, plane):
        answer = ask("messages", gateway, stream, words=True)
        if stream:
            assert answer["error"] == 200, answer
            raw = httpx.post(gateway.base_url + "/v1/messages", timeout=30,
                             json={"model": "demo-model", "max_tokens": 64, "messages": MESSAGES, "stream": True},
                             headers={"x-api-key": TEST_KEY})
            assert '"text_delta","text":"Running."' in raw.text
            assert "input_json_delta" not in raw.text and '"tool_use"' not in raw.text, raw.text
            assert raw.text.rstrip().splitlines()[-2] == "event: error"
        else:
            assert (answer["error"], answer["message"]) == (502, CUSTOM_REFUSAL), answer
        settles = plane.arguments("settle")
        assert {(a["outcome"], a["failure"]["failure_class"], a["failure"]["provider_detail"]) for a in settles} == {
            ("failed", "malformed_response", CUSTOM_REFUSAL)}


# A refusal after refusal text has one reason on a messages answer, whole or
# streamed: the plain refusal the encoder writes after refusal text, though
# the provider's finish named a content filter (the attempt keeps that).
@pytest.mark.parametrize("stream", [False, True])
def test_a_messages_refusal_after_its_text_gives_one_reason_whole_or_streamed(provider, stream):
    frames = chat_stream({"refusal": "No."}, finish="content_filter")
    with serving(provider_route(provider, frames)) as (gateway, plane):
        r = httpx.post(gateway.base_url + "/v1/messages", timeout=30,
                       json={"model": "demo-model", "max_tokens": 64, "messages": MESSAGES, "stream": stream},
                       headers={"x-api-key": TEST_KEY})
        if stream:
            assert r.status_code == 200
            error = json.loads(r.text.rstrip().splitlines()[-1][len("data: "):])
        else:
            assert r.status_code == 400
            error = r.json()
        assert error == {"type": "error", "error": {"type": "invalid_request_error",
                                                    "message": "provider refused the request",
                                                    "refusal_reason": "unspecified"}}, r.text
        [settle] = plane.arguments("settle")
        assert (settle["failure"]["failure_class"], settle["failure"]["refusal_reason"]) == (
            "refusal", "content_policy")


# Calls listed in the order they started, whatever order they finished in:
# a Responses provider that finishes its second call first.
def calls_finished_out_of_order() -> list[str]:
    frames = [sse({"type": "response.created", "response": {"id": "resp_up", "status": "in_progress", "output": []}})]
    items = [{"id": f"fc_{c['id'][-1]}", "type": "function_call", "call_id": c["id"], "name": c["name"],
              "arguments": ""} for c in CALLS]
    for at, item in enumerate(items):
        frames.append(sse({"type": "response.output_item.added", "output_index": at,
                           "item": {**item, "status": "in_progress"}}))
    for at, (item, call) in enumerate(zip(items, CALLS)):
        frames.append(sse({"type": "response.function_call_arguments.delta", "output_index": at,
                           "item_id": item["id"], "delta": call["arguments"]}))
    for at in (1, 0):
        frames.append(sse({"type": "response.output_item.done", "output_index": at,
                           "item": {**items[at], "status": "completed", "arguments": CALLS[at]["arguments"]}}))
    frames.append(sse({"type": "response.completed",
                       "response": {"status": "completed", "usage": {"input_tokens": 6, "output_tokens": 2}}}))
    return frames


def call_ids(route: str, gateway, stream: bool) -> list[str]:
    if route == "chat":
        client = openai.OpenAI(base_url=gateway.base_url + "/v1", api_key=TEST_KEY, max_retries=0, timeout=30)
        if stream:
            with client.chat.completions.stream(model="demo-model", messages=MESSAGES) as events:
                message = events.get_final_completion().choices[0].message
        else:
            message = client.chat.completions.create(model="demo-model", messages=MESSAGES).choices[0].message
        return [c.id for c in message.tool_calls or []]
    if route == "messages":
        client = anthropic.Anthropic(base_url=gateway.base_url, api_key=TEST_KEY, max_retries=0, timeout=30)
        if stream:
            with client.messages.stream(model="demo-model", max_tokens=64, messages=MESSAGES) as events:
                content = events.get_final_message().content
        else:
            content = client.messages.create(model="demo-model", max_tokens=64, messages=MESSAGES).content
        return [b.id for b in content if b.type == "tool_use"]
    client = openai.OpenAI(base_url=gateway.base_url + "/v1", api_key=TEST_KEY, max_retries=0, timeout=30)
    if stream:
        response = list(client.responses.create(model="demo-model", input="Say hello", stream=True))[-1].response
    else:
        response = client.responses.create(model="demo-model", input="Say hello")
    return [item.call_id for item in response.output if item.type == "function_call"]


@pytest.mark.parametrize("route", ROUTES)
@pytest.mark.parametrize("stream", [False, True])
def test_tool_calls_keep_the_order_they_started_in_on_every_path(provider, route, stream):
    url = provider.script("/tools", Reply(sse=calls_finished_out_of_order()))
    with serving([rung(url, "openai_responses")]) as (gateway, plane):
        assert call_ids(route, gateway, stream) == ["call_a", "call_b"]
        assert settled(plane) == [("completed", None)]


# A request with the same key that arrives while the first runs joins it: it
# waits for the first request's published answer however long its final
# settle takes (past the request deadline), and gets that answer's bytes, as
# a later retry does.
def test_a_keyed_joiner_receives_its_owners_answer_behind_a_slow_final_settle(provider):
    from concurrent.futures import ThreadPoolExecutor

    from test_fault_matrix import Slow, final
    frames = chat_stream({"content": "Hello"}, finish="stop")
    with serving(provider_route(provider, frames), config={"request_timeout_seconds": 2},
                 script={"settle": Slow(3.0, "{}", when=final)}) as (gateway, plane):
        def keyed() -> httpx.Response:
            return httpx.post(gateway.base_url + "/v1/chat/completions", timeout=30,
                              json={"model": "demo-model", "messages": MESSAGES},
                              headers={"authorization": f"Bearer {TEST_KEY}", "idempotency-key": "k-slow"})
        with ThreadPoolExecutor(2) as pool:
            owner = pool.submit(keyed)
            wait_for(lambda: plane.calls_to("admit"))
            joiner = pool.submit(keyed)
            first, joined = owner.result(), joiner.result()
        assert (first.status_code, joined.status_code) == (200, 200), joined.text
        assert joined.content == first.content
        assert keyed().content == first.content
        assert len(provider.requests_to("/a")) == 1
        assert len(plane.calls_to("admit")) == 1
