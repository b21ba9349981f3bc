"""A conversation of two tool turns through every provider dialect, on chat,
messages and Responses (whole and streamed, with the history sent again or
continued over `previous_response_id`, and over a WebSocket): the official
SDKs against the gateway, a fake control plane and scripted fake providers.

A client pairs the results it sends back with their calls by id across the
whole conversation, so the calls of two turns never share an id: an id the
provider sent is shown as sent, and one the gateway makes for a call sent
without one is the request's own."""
from __future__ import annotations

import hashlib
import json
import re

import anthropic
import httpx
import openai
import pytest
from websockets.sync.client import connect

from fake_providers import (FakeProvider, Reply, anthropic_blocks_stream, bedrock_reply, gemini_call_stream,
                            openai_stream, responses_stream)
from gateway_harness import TEST_KEY, response_id, rung, serving, upstream_payload

QUESTION = "What is the weather in Paris, and the time there?"
# The two turns: the model asks for one tool in each.
TURNS = [{"name": "get_weather", "arguments": '{"city":"Paris"}', "result": "18 C and sunny"},
         {"name": "get_time", "arguments": '{"zone":"CET"}', "result": "14:05"}]


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def provider_turn(dialect: str, call_id: str | None, turn: dict) -> Reply:
    """The provider's answer of one turn: one call of the turn's tool, with
    `call_id` (None: the provider sends no id)."""
    call = {"id": call_id, "name": turn["name"], "arguments": turn["arguments"]}
    if dialect == "openai_compatible":
        return Reply(sse=openai_stream(tool_call=call, finish="tool_calls"))
    if dialect == "openai_responses":
        return Reply(sse=responses_stream("Looking it up.", tool_call=call))
    if dialect == "anthropic_messages":
        return Reply(sse=anthropic_blocks_stream([{"type": "tool_use", **call}]))
    if dialect == "bedrock_converse_stream":
        return bedrock_reply([{"type": "tool_use", **call}])
    return Reply(sse=gemini_call_stream(call))


def digest(request_id: str) -> str:
    return hashlib.sha256(request_id.encode()).hexdigest()[:16]


# What the client sees for a call the provider sent without an id, in the
# turn of request `req-N`.
MADE = {
    "gemini_generate_content": lambda request_id: re.escape(f"gemini-call-{digest(request_id)}-0"),
    "openai_compatible": lambda request_id: r"call_gw0_[0-9a-f]+_[0-9a-f]+_[0-9a-f]+",
}

# (dialect, the ids the provider sends in the two turns)
DIALECTS = [
    pytest.param("openai_compatible", ["call_w", "call_t"], id="compatible"),
    pytest.param("openai_compatible", [None, None], id="compatible without ids"),
    pytest.param("openai_responses", ["call_w", "call_t"], id="responses"),
    pytest.param("anthropic_messages", ["toolu_w", "toolu_t"], id="anthropic"),
    pytest.param("bedrock_converse_stream", ["tooluse_w", "tooluse_t"], id="bedrock"),
    pytest.param("gemini_generate_content", [None, None], id="gemini"),
    pytest.param("gemini_generate_content", ["gem_w", "gem_t"], id="gemini with ids"),
]


class Conversation:
    """One client's conversation on one route: `turn` sends the history with
    the results of the calls so far and gives (call id, tool name) of the
    calls the model asked for; `results` are the (call id, result) pairs
    the client sent back."""

    def __init__(self, route: str, gateway, stream: bool):
        self.route, self.gateway, self.stream = route, gateway, stream
        self.history: list = []
        self.results: list[tuple[str, str]] = []
        self.previous: str | None = None
        self.ws = None

    def openai(self) -> openai.OpenAI:
        return openai.OpenAI(base_url=self.gateway.base_url + "/v1", api_key=TEST_KEY, max_retries=0, timeout=30)

    def turn(self) -> list[tuple[str, str]]:
        calls = getattr(self, self.route.replace(" ", "_"))()
        for call_id, name in calls:
            result = next(t["result"] for t in TURNS if t["name"] == name)
            self.results.append((call_id, result))
            self.answer(call_id, result)
        return calls

    def chat(self) -> list[tuple[str, str]]:
        if not self.history:
            self.history = [{"role": "user", "content": QUESTION}]
        client = self.openai()
        if self.stream:
            with client.chat.completions.stream(model="demo-model", messages=self.history) as events:
                message = events.get_final_completion().choices[0].message
        else:
            message = client.chat.completions.create(model="demo-model", messages=self.history).choices[0].message
        calls = message.tool_calls or []
        self.history.append({"role": "assistant", "content": message.content, "tool_calls": [
            {"id": c.id, "type": "function", "function": {"name": c.function.name, "arguments": c.function.arguments}}
            for c in calls]})
        return [(c.id, c.function.name) for c in calls]

    def messages(self) -> list[tuple[str, str]]:
        if not self.history:
            self.history = [{"role": "user", "content": QUESTION}]
        client = anthropic.Anthropic(base_url=self.gateway.base_url, api_key=TEST_KEY, max_retries=0, timeout=30)
        if self.stream:
            with client.messages.stream(model="demo-model", max_tokens=256, messages=self.history) as events:
                content = events.get_final_message().content
        else:
            content = client.messages.create(model="demo-model", max_tokens=256, messages=self.history).content
        uses = [b for b in content if b.type == "tool_use"]
        self.history.append({"role": "assistant", "content": [
            {"type": "tool_use", "id": b.id, "name": b.name, "input": b.input} for b in uses]})
        self.history.append({"role": "user", "content": []})
        return [(b.id, b.name) for b in uses]

    def responses(self) -> list[tuple[str, str]]:
        if not self.history:
            self.history = [{"role": "user", "content": QUESTION}]
        response = self.respond(input=self.history)
        calls = [item for item in response.output if item.type == "function_call"]
        self.history += [{"type": "function_call", "call_id": c.call_id, "name": c.name, "arguments": c.arguments}
                         for c in calls]
        return [(c.call_id, c.name) for c in calls]

    def responses_continued(self) -> list[tuple[str, str]]:
        response = self.respond(input=self.history or QUESTION,
                                **({"previous_response_id": self.previous} if self.previous else {}))
        self.previous, self.history = response.id, []
        return [(item.call_id, item.name) for item in response.output if item.type == "function_call"]

    def respond(self, **request):
        client = self.openai()
        if self.stream:
            return list(client.responses.create(model="demo-model", stream=True, **request))[-1].response
        return client.responses.create(model="demo-model", **request)

    def websocket(self) -> list[tuple[str, str]]:
        if self.ws is None:
            self.ws = connect(f"ws://127.0.0.1:{self.gateway.port}/v1/responses", open_timeout=10,
                              additional_headers={"Authorization": f"Bearer {TEST_KEY}"})
        frame = {"type": "response.create", "model": "demo-model", "input": self.history or QUESTION}
        if self.previous:
            frame["previous_response_id"] = self.previous
        self.ws.send(json.dumps(frame))
        while (event := json.loads(self.ws.recv(timeout=15)))["type"] != "response.completed":
            assert event["type"] != "error", event
        response = event["response"]
        self.previous, self.history = response["id"], []
        return [(item["call_id"], item["name"]) for item in response["output"] if item["type"] == "function_call"]

    def answer(self, call_id: str, result: str) -> None:
        if self.route == "chat":
            self.history.append({"role": "tool", "tool_call_id": call_id, "content": result})
        elif self.route == "messages":
            self.history[-1]["content"].append({"type": "tool_result", "tool_use_id": call_id, "content": result})
        else:
            self.history.append({"type": "function_call_output", "call_id": call_id, "output": result})


ROUTES = [pytest.param(route, stream, id=f"{route}{' streamed' if stream else ''}")
          for route in ("chat", "messages", "responses", "responses continued") for stream in (False, True)]
ROUTES.append(pytest.param("websocket", True, id="websocket continued"))


@pytest.mark.parametrize("route,stream", ROUTES)
@pytest.mark.parametrize("dialect,sent", DIALECTS)
def test_two_tool_turns_give_distinct_call_ids_each_paired_with_its_result(provider, route, stream, dialect, sent):
    url = provider.script("/p", *(provider_turn(dialect, call_id, turn) for call_id, turn in zip(sent, TURNS)))
    with serving([rung(url, dialect)]) as (gateway, plane):
        conversation = Conversation(route, gateway, stream)
        try:
            turns = [conversation.turn(), conversation.turn()]
        finally:
            if conversation.ws is not None:
                conversation.ws.close()
        # One call a turn, of the turn's tool; every result the client sent
        # back names exactly one call, the call whose tool gave it.
        assert [[name for _, name in calls] for calls in turns] == [[t["name"]] for t in TURNS]
        ids = [calls[0][0] for calls in turns]
        assert ids[0] != ids[1]
        calls = {call_id: name for turn in turns for call_id, name in turn}
        assert [(calls[call_id], result) for call_id, result in conversation.results] == \
            [(t["name"], t["result"]) for t in TURNS]
        # The id the provider sent, or for a call sent without one an id of
        # the turn's request.
        for n, (seen, given) in enumerate(zip(ids, sent)):
            assert re.fullmatch(re.escape(given) if given else MADE[dialect](f"req-{n + 1}"), seen), ids
        if route in ("responses continued", "websocket"):
            # The memory of each response holds its own call, under the id
            # the client saw, and the continuation answers the call of the
            # response it continues.
            remembered = [[c["call_id"] for c in plane.remembered[response_id(f"req-{n}")]["tool_calls"]]
                          for n in (1, 2)]
            assert remembered == [[ids[0]], [ids[1]]]
            second = json.loads(plane.arguments("admit")[1]["body"])
            assert second["previous_response_id"] == response_id("req-1")
            assert [item["call_id"] for item in second["input"]] == [ids[0]]


# A retry of a keyed request is served the stored answer: the ids the gateway
# made for its calls are the ones the first answer carried.
@pytest.mark.parametrize("stream", [False, True])
def test_a_keyed_retry_shows_the_call_ids_of_the_stored_answer(provider, stream):
    url = provider.script("/p", Reply(sse=gemini_call_stream({"name": "get_weather", "arguments": "{}"})))
    with serving([rung(url, "gemini_generate_content")]) as (gateway, plane):
        def keyed() -> httpx.Response:
            return httpx.post(gateway.base_url + "/v1/chat/completions", timeout=30,
                              json={"model": "demo-model", "stream": stream,
                                    "messages": [{"role": "user", "content": QUESTION}]},
                              headers={"authorization": f"Bearer {TEST_KEY}", "idempotency-key": "k-tools"})
        first, retry = keyed(), keyed()
        assert first.status_code == retry.status_code == 200
        assert f"gemini-call-{digest('req-1')}-0".encode() in first.content
        assert retry.content == first.content
        assert len(provider.requests_to("/p")) == 1 and len(plane.calls_to("admit")) == 1


# A dial after a tool-search round numbers its calls from zero again, and a
# Responses answer shows the round's call beside the calls of that dial: the
# two never share an id, whole or streamed.
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_a_responses_answer_shows_a_search_rounds_call_apart_from_the_dials_after_it(provider, stream):
    search = provider.script("/search", Reply(sse=gemini_call_stream({"name": "tool_search",
                                                                      "arguments": '{"query":"weather"}'})))
    after = rung(provider.script("/after", Reply(sse=gemini_call_stream({"name": "get_weather", "arguments": "{}"}))),
                 "gemini_generate_content", deployment_id="dep-search")
    after.update(upstream_payload=upstream_payload("gemini_generate_content", {"input": QUESTION}, "up-model"),
                 idempotency_key="round-1")

    def round_reply(argument: str) -> str:
        [call] = json.loads(argument)["calls"]
        return json.dumps({"wire": after, "rounds": [{"call_id": call["call_id"], "query": "weather",
                                                      "matched": ["get_weather"]}]})

    def same_depth(argument: str) -> str:  # the round's rung replaces the one at its depth
        return json.dumps({"attempt_id": f"a-{json.loads(argument)['attempt_ordinal']}", "route_depth": 0})

    with serving([rung(search, "gemini_generate_content")], admission={"tool_search": {"tool_name": "tool_search"}},
                 script={"tool_search_round": round_reply, "start_attempt": same_depth}) as (gateway, plane):
        r = httpx.post(gateway.base_url + "/v1/responses", timeout=30,
                       json={"model": "demo-model", "input": QUESTION, "stream": stream},
                       headers={"authorization": f"Bearer {TEST_KEY}"})
    assert r.status_code == 200, r.text
    response = r.json() if not stream else [json.loads(line[6:]) for line in r.text.splitlines()
                                            if line.startswith("data: ")][-1]["response"]
    [withheld] = plane.arguments("tool_search_round")[0]["calls"]
    [shown] = [item["call_id"] for item in response["output"] if item["type"] == "function_call"]
    assert [item["call_id"] for item in response["output"] if item["type"].startswith("tool_search")] == \
        [withheld["call_id"]] * 2
    assert withheld["call_id"].startswith("gemini-call-") and shown.startswith("gemini-call-")
    assert withheld["call_id"] != shown
