"""POST /v1/chat/completions end to end: the official openai SDK (and raw
HTTP where the bytes matter) against the gateway, a fake control plane and
scripted fake providers on 127.0.0.1."""
from __future__ import annotations

import json
import socket
import threading
import time

import httpx
import openai
import pytest

from fake_providers import (FakeProvider, Reply, anthropic_stream, chat_chunk, gemini_stream, openai_error,
                            openai_stream, sse)
from gateway_harness import (TEST_KEY, cancelled_settlement, public_error, redact_secret, rung, serving,
                             settled_outcomes, upstream_payload, wait_for)

PATH = "/v1/chat/completions"
MESSAGES = [{"role": "user", "content": "Say hello"}]
BODY = {"model": "demo-model", "messages": MESSAGES}
INTERNAL = {"message": "The gateway request failed. Retry the request; if this persists, ask the gateway "
                       "operator to inspect the server logs.", "type": "api_error", "param": None,
            "code": "internal_error"}
SERVED_ORDER = ["x-request-id", "x-gateway-alias", "x-gateway-alias-revision", "x-gateway-canonical-model",
                "x-gateway-provider", "x-gateway-deployment", "x-gateway-route-depth", "x-gateway-route-reason"]


@pytest.fixture
def provider():
    with FakeProvider() as p:
        yield p


def sdk(gateway, key: str = TEST_KEY) -> openai.OpenAI:
    return openai.OpenAI(base_url=gateway.base_url + "/v1", api_key=key, max_retries=0, timeout=30)


def post(gateway, body, headers=None, timeout: httpx.Timeout | float = 30) -> httpx.Response:
    content = body if isinstance(body, bytes) else json.dumps(body).encode()
    return httpx.post(gateway.base_url + PATH, content=content, timeout=timeout,
                      headers={"authorization": f"Bearer {TEST_KEY}", "content-type": "application/json",
                               **(headers or {})})


def streamed_text(stream) -> tuple[str, list]:
    chunks = list(stream)
    return "".join(c.choices[0].delta.content or "" for c in chunks if c.choices), chunks


def gateway_headers(response: httpx.Response) -> list[str]:
    return [name.decode().lower() for name, _ in response.headers.raw
            if name.lower() == b"content-type" or name.lower().startswith(b"x-")]


# --- success ---------------------------------------------------------------------


def test_completion_whole_and_streamed(provider):
    url = provider.script("/v1/chat/completions", Reply(sse=openai_stream("Hello", " world")))
    with serving([rung(url)]) as (gateway, plane):
        raw = sdk(gateway).chat.completions.with_raw_response.create(model="demo-model", messages=MESSAGES)
        completion = raw.parse()
        assert completion.object == "chat.completion"
        assert completion.model == "demo-model"
        assert completion.choices[0].message.content == "Hello world"
        assert completion.choices[0].finish_reason == "stop"
        assert (completion.usage.prompt_tokens, completion.usage.completion_tokens) == (7, 3)
        assert raw.headers["x-request-id"] == "req-1"
        assert raw.headers["x-gateway-deployment"] == "dep-0"

        stream = sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES, stream=True,
                                                      stream_options={"include_usage": True})
        text, chunks = streamed_text(stream)
        assert text == "Hello world"
        assert [c.choices[0].finish_reason for c in chunks if c.choices][-1] == "stop"
        assert chunks[-1].usage.completion_tokens == 3
        assert {c.id for c in chunks} == {chunks[0].id}

        # The control plane saw one admission per request, no key claim, and
        # one completed settlement each.
        admits = plane.arguments("admit")
        assert [a["idempotency_key"] for a in admits] == [None, None]
        assert all("claimed_guardrail_revision" not in a and "surface" not in a for a in admits)
        assert json.loads(admits[1]["body"])["stream"] is True
        assert plane.calls_to("claim_scope") == []
        assert settled_outcomes(plane) == ["completed", "completed"]
        assert provider.requests_to("/v1/chat/completions")[0].body["messages"] == MESSAGES


@pytest.mark.parametrize("dialect,path,frames,usage", [
    ("anthropic_messages", "/v1/messages", anthropic_stream("Hi", " there"), (9, 4)),
    ("gemini_generate_content", "/v1beta/models/up:streamGenerateContent", gemini_stream("Hi", " there"), (5, 2)),
])
def test_chat_client_served_from_another_dialect(provider, dialect, path, frames, usage):
    url = provider.script(path, Reply(sse=frames))
    if dialect == "gemini_generate_content":
        url += "?alt=sse"
    with serving([rung(url, dialect)]) as (gateway, plane):
        completion = sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES)
        assert completion.choices[0].message.content == "Hi there"
        assert (completion.usage.prompt_tokens, completion.usage.completion_tokens) == usage
        text, _ = streamed_text(sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES,
                                                                     stream=True))
        assert text == "Hi there"
        assert settled_outcomes(plane) == ["completed", "completed"]


# --- refusals before any attempt -------------------------------------------------


def test_key_is_required_before_anything_else(provider):
    with serving([rung(provider.url("/none"))]) as (gateway, plane):
        with pytest.raises(openai.AuthenticationError) as err:
            sdk(gateway, key="sk-wrong").chat.completions.create(model="demo-model", messages=MESSAGES)
        assert err.value.code == "invalid_key"
        r = httpx.post(gateway.base_url + PATH, json=BODY)
        assert r.status_code == 401
        assert r.json()["error"]["code"] == "invalid_key"
        assert "x-request-id" not in r.headers
        # Only the wrong key reached the control plane, and nothing was admitted.
        assert [a["raw_key"] for a in plane.arguments("authenticate")] == ["sk-wrong"]
        assert plane.calls_to("admit") == []


def test_body_that_is_not_utf8_is_refused_after_authentication(provider):
    with serving([rung(provider.url("/none"))]) as (gateway, plane):
        r = post(gateway, b'{"model":"\xff\xfe"}')
        assert r.status_code == 400
        assert r.json() == {"error": {"message": "Request body must contain valid JSON. Re-encode the payload "
                                                 "and resend.", "type": "invalid_request_error", "param": None,
                                      "code": "invalid_json"}}
        assert len(plane.calls_to("authenticate")) == 1
        assert plane.calls_to("admit") == []


@pytest.mark.parametrize("reply", ['{"escalate":"stateful_feature"}', '{"escalate":null}', '{"escalate":5}'])
def test_escalation_is_a_500_that_reaches_no_provider(provider, reply):
    with serving([rung(provider.url("/none"))], script={"admit": reply}) as (gateway, plane):
        with pytest.raises(openai.InternalServerError) as err:
            sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES)
        assert err.value.status_code == 500
        assert err.value.body == {**INTERNAL, "message": "The gateway cannot serve this request natively. Ask "
                                                         "the gateway operator to inspect the server logs."}
        assert plane.calls_to("start_attempt") == [] and provider.received == []


def test_wire_drift_abandons_the_named_request(provider):
    bad_reply = json.dumps({"request_id": "req-drift", "alias": 5})
    with serving([rung(provider.url("/none"))], script={"admit": bad_reply}) as (gateway, plane):
        with pytest.raises(openai.InternalServerError) as err:
            sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES)
        assert err.value.body == INTERNAL
        wait_for(lambda: plane.calls_to("abandon"))
        assert [a["request_id"] for a in plane.arguments("abandon")] == ["req-drift"]
        assert provider.received == []


def test_logprobs_under_an_output_guardrail_are_wire_drift(provider):
    route = [rung(provider.url("/none"), upstream_payload={"model": "up-model", "logprobs": True})]
    with serving(route, admission={"output_guardrail": "buffer"}) as (gateway, plane):
        r = post(gateway, BODY)
        assert r.status_code == 500 and r.json() == {"error": INTERNAL}
        assert plane.calls_to("start_attempt") == [] and provider.received == []


def token(text: str, logprob: float) -> dict:
    return {"token": text, "logprob": logprob, "bytes": list(text.encode()),
            "top_logprobs": [{"token": text.upper(), "logprob": logprob - 1, "bytes": None}]}


def with_logprobs(chunk: dict, logprobs: dict | None) -> dict:
    chunk["choices"][0]["logprobs"] = logprobs
    return chunk


# Logprobs a rung asks of its provider reach the chat client as the provider
# sent them: each chunk's own, streamed, and all of them joined in the whole
# body; a rung that did not ask shows none, whatever the provider sent.
@pytest.mark.parametrize("asked", [True, False])
def test_logprobs_the_rung_asks_for_reach_the_chat_client(provider, asked):
    pieces = [[token("Hé", -0.25)], [token("llo", -0.5), token(" 🌍", -1.5)]]
    frames = [sse(with_logprobs(chat_chunk({"role": "assistant", "content": ""}), None))]
    frames += [sse(with_logprobs(chat_chunk({"content": "".join(t["token"] for t in p)}),
                                 {"content": p, "refusal": None})) for p in pieces]
    frames += [sse(with_logprobs(chat_chunk({}, "stop"), None)), sse("[DONE]")]
    url = provider.script("/lp", Reply(sse=frames))
    payload = {**upstream_payload("openai_compatible", BODY, "up-model"), **({"logprobs": True} if asked else {})}
    with serving([rung(url, upstream_payload=payload)]) as (gateway, plane):
        whole = post(gateway, {**BODY, "logprobs": True}).json()["choices"][0]
        streamed = list(sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES, stream=True))
        shown = [c.choices[0].logprobs.model_dump() for c in streamed if c.choices and c.choices[0].logprobs]
        text = "".join(c.choices[0].delta.content or "" for c in streamed if c.choices)
        assert (whole["message"]["content"], text) == ("Héllo 🌍", "Héllo 🌍")
        if asked:
            assert whole["logprobs"] == {"content": pieces[0] + pieces[1], "refusal": None}
            assert shown == [{"content": p, "refusal": None} for p in pieces]
        else:
            assert (whole["logprobs"], shown) == (None, [])
        assert settled_outcomes(plane) == ["completed", "completed"]


# --- the ladder ------------------------------------------------------------------


def test_fail_over_to_the_second_rung(provider):
    first = provider.script("/a", openai_error(503, "overloaded", error_type="server_error"))
    second = provider.script("/b", Reply(sse=openai_stream("from b")))
    with serving([rung(first), rung(second, deployment_id="dep-1")]) as (gateway, plane):
        raw = sdk(gateway).chat.completions.with_raw_response.create(model="demo-model", messages=MESSAGES)
        assert raw.parse().choices[0].message.content == "from b"
        assert (raw.headers["x-gateway-deployment"], raw.headers["x-gateway-route-depth"]) == ("dep-1", "1")
        assert len(provider.requests_to("/a")) == 1 and len(provider.requests_to("/b")) == 1
        assert settled_outcomes(plane)[-1] == "completed"
        assert plane.arguments("start_attempt")[1]["failure"]["failover_eligible"] is True


def test_provider_rate_limit_reaches_the_client_with_its_delay(provider):
    url = provider.script("/a", openai_error(429, "slow down", code="rate_limit_exceeded", retry_after=7,
                                             error_type="rate_limit_error"))
    with serving([rung(url)]) as (gateway, _):
        with pytest.raises(openai.RateLimitError) as err:
            sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES)
        assert err.value.response.headers["retry-after"] == "7"


def test_provider_cut_mid_stream(provider):
    url = provider.script("/a", Reply(sse=openai_stream("Hello", " world"), cut_after=2))
    with serving([rung(url)]) as (gateway, plane):
        stream = sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES, stream=True)
        seen = []
        with pytest.raises(openai.APIError):
            for chunk in stream:
                seen.append(chunk.choices[0].delta.content or "")
        assert "".join(seen) == "Hello"
        wait_for(lambda: plane.calls_to("settle"))
        assert settled_outcomes(plane) == ["failed"]

        # The same cut, raw: an error chunk, then the stream's end.
        body = post(gateway, {**BODY, "stream": True}).text
        frames = body.split("\n\n")
        assert body.endswith("data: [DONE]\n\n")
        assert frames[-3].startswith('data: {"error":{')

        with pytest.raises(openai.APIStatusError) as err:
            sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES)
        assert err.value.status_code == 502


# A rejection needs both a readable failure and its rounds: then it rejects
# whatever else the reply holds. A failure without rounds is no rejection:
# with a `wire` the round is accepted and the next attempt runs the new rung
# as a round's; without one the reply is unreadable (500, the attempt settled
# as the round's failure).
ROUND_REPLIES = [
    ("rejected", {"rounds": [], "wire": True}, 400, ["blocked by policy"]),
    ("failure without rounds, with a wire", {"wire": True}, 200, [None, None]),
    ("failure without rounds or wire", {}, 500, ["gateway tool search round failed"]),
]


@pytest.mark.parametrize("members,status,settled", [row[1:] for row in ROUND_REPLIES],
                         ids=[row[0] for row in ROUND_REPLIES])
def test_a_tool_search_round_reply_rejects_only_with_its_failure_and_rounds(provider, members, status, settled):
    url = provider.script("/a", Reply(sse=openai_stream(tool_call={"id": "c1", "name": "search", "arguments": "{}"},
                                                        finish="tool_calls")))
    after = provider.script("/after", Reply(sse=openai_stream("Sunny")))
    wire = rung(after, deployment_id="dep-r")
    wire.update(upstream_payload=upstream_payload("openai_compatible", BODY, "up-model"), idempotency_key="k-r")
    reply = {"inspection_failure": {"failure_class": "guardrail", "safe_message": "blocked by policy"},
             **members, **({"wire": wire} if members.get("wire") else {})}
    def same_depth(argument: str) -> str:  # the round's rung replaces the one at its depth
        return json.dumps({"attempt_id": f"a-{json.loads(argument)['attempt_ordinal']}", "route_depth": 0})
    with serving([rung(url)], admission={"tool_search": {"tool_name": "search"}},
                 script={"tool_search_round": json.dumps(reply), "start_attempt": same_depth}) as (gateway, plane):
        r = post(gateway, BODY)
        assert r.status_code == status, r.text
        if status == 200:
            assert r.json()["choices"][0]["message"]["content"] == "Sunny"
            assert [a["tool_search_round"] for a in plane.arguments("start_attempt")] == [False, True]
        elif status == 500:
            assert r.json()["error"] == INTERNAL
        else:
            assert r.json()["error"]["code"] == "content_filter"
        assert len(plane.calls_to("tool_search_round")) == 1
        assert [(a.get("failure") or {}).get("safe_message") for a in plane.arguments("settle")] == settled
        assert len(provider.requests_to("/after")) == (status == 200)


def test_a_client_leaving_during_a_round_after_the_providers_end_is_settled_completed(provider, capfd):
    # The provider finished (its calls withheld for the round); the client
    # leaves while the control plane answers the round. What the provider
    # finished stands: the attempt is settled completed, its usage final.
    url = provider.script("/a", Reply(sse=openai_stream(tool_call={"id": "c1", "name": "search", "arguments": "{}"},
                                                        finish="tool_calls")))
    def slow_round(argument: str) -> str:
        time.sleep(3)
        return "{}"
    with serving([rung(url)], admission={"tool_search": {"tool_name": "search"}},
                 script={"tool_search_round": slow_round}) as (gateway, plane):
        with socket.create_connection(("127.0.0.1", gateway.port)) as s:
            body = json.dumps(BODY).encode()
            s.sendall(b"POST " + PATH.encode() + b" HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                      b"authorization: Bearer " + TEST_KEY.encode() + b"\r\n"
                      + b"content-length: %d\r\n\r\n" % len(body) + body)
            wait_for(lambda: plane.calls_to("tool_search_round"))
        wait_for(lambda: plane.calls_to("settle"))
        [account] = plane.arguments("settle")
        assert (account["outcome"], account["failure"]) == ("completed", None), account
        assert account["usage_incomplete_due_to_disconnect"] is False
        assert (account["usage"]["input_tokens"], account["usage"]["output_tokens"]) == (7, 3)
    meter = [json.loads(line.split("tes-gateway-native: ", 1)[1]) for line in capfd.readouterr().err.splitlines()
             if "stream_meter_at_cancel" in line]
    assert [(m["provider_terminal_observed"], m["usage_final"]) for m in meter] == [(True, True)]


def gemini_signed_thoughts(count: int) -> list[str]:
    """`count` frames of one signed empty thought part each: held back before commit."""
    part = {"thought": True, "text": "", "thoughtSignature": "c2ln"}
    return [sse({"candidates": [{"content": {"role": "model", "parts": [part]}, "index": 0}]})] * count


@pytest.mark.parametrize("stream", [False, True])
def test_output_held_back_past_its_bound_is_too_large_not_retry(provider, stream):
    # 257 held-back parts overflow the pre-commit buffer: retrying cannot help,
    # so the client is told the output was too large, not to retry.
    frames = gemini_signed_thoughts(257) + gemini_stream("late text")
    url = provider.script("/g", Reply(sse=frames)) + "?alt=sse"
    with serving([rung(url, "gemini_generate_content")]) as (gateway, plane):
        r = post(gateway, {**BODY, "stream": stream})
        assert r.status_code == 502
        assert r.json()["error"]["code"] == "provider_output_too_large"
        assert r.json()["error"]["type"] == "api_error"
        assert settled_outcomes(plane) == ["failed"]
        settled = plane.arguments("settle")[0]["failure"]
        assert settled["safe_message"] == "provider output exceeded the gateway response limit"
    # Another rung may still answer.
    second = provider.script("/b", Reply(sse=openai_stream("from b")))
    with serving([rung(url, "gemini_generate_content"), rung(second, deployment_id="dep-1")]) as (gateway, plane):
        r = post(gateway, {**BODY, "stream": stream})
        assert r.status_code == 200 and "from b" in r.text
        reported = plane.arguments("start_attempt")[1]["failure"]
        assert (reported["failover_eligible"], reported["retryable_same_deployment"]) == (True, False)


# --- the client going away -----------------------------------------------------


def test_client_gone_before_the_response_head(provider):
    url = provider.script("/a", Reply(sse=openai_stream("late"), gaps={-1: 3.0}))
    with serving([rung(url)]) as (gateway, plane):
        with pytest.raises(httpx.ReadTimeout):
            post(gateway, BODY, timeout=httpx.Timeout(30, read=0.5))
        wait_for(lambda: cancelled_settlement(plane))


def leave_after_first_text(gateway, headers: bytes = b"") -> None:
    """Sends a streamed request, reads up to its first text, and goes away."""
    with socket.create_connection(("127.0.0.1", gateway.port)) as s:
        body = json.dumps({**BODY, "stream": True}).encode()
        s.sendall(b"POST " + PATH.encode() + b" HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                  b"authorization: Bearer " + TEST_KEY.encode() + b"\r\n" + headers
                  + b"content-length: %d\r\n\r\n" % len(body) + body)
        s.settimeout(20)
        received = b""
        while b"Hello" not in received:
            more = s.recv(4096)
            assert more, "the stream ended before its first text"
            received += more
        assert received.startswith(b"HTTP/1.1 200")


def test_client_gone_after_the_response_head(provider):
    url = provider.script("/a", Reply(sse=openai_stream("Hello", " world"), gaps={2: 3.0}))
    with serving([rung(url)]) as (gateway, plane):
        leave_after_first_text(gateway)
        wait_for(lambda: cancelled_settlement(plane))
        assert plane.calls_to("settle") and "completed" not in settled_outcomes(plane)


def test_keyed_stream_runs_on_for_its_replay_after_the_client_left(provider):
    url = provider.script("/a", Reply(sse=openai_stream("Hello", " world"), gaps={2: 1.5}))
    with serving([rung(url)]) as (gateway, plane):
        leave_after_first_text(gateway, b"idempotency-key: k3\r\n")
        wait_for(lambda: plane.calls_to("settle"))
        assert settled_outcomes(plane) == ["completed"]
        replay = post(gateway, {**BODY, "stream": True}, {"idempotency-key": "k3"})
        assert replay.status_code == 200
        assert '"content":" world"' in replay.text and replay.text.endswith("data: [DONE]\n\n")
        assert ": keepalive" not in replay.text
        assert len(provider.requests_to("/a")) == 1


# --- settlement giving up ------------------------------------------------------


def test_settlement_that_gives_up(provider):
    url = provider.script("/a", Reply(sse=openai_stream("Hello")))
    refused = public_error(503, "unavailable", "Settlement store unavailable.")
    with serving([rung(url)], script={"settle": refused}) as (gateway, plane):
        r = post(gateway, BODY)
        assert r.status_code == 500 and r.json() == {"error": INTERNAL}
        # Streamed: the content, then the error chunk in place of the finish.
        body = post(gateway, {**BODY, "stream": True}).text
        frames = body.split("\n\n")
        assert '"content":"Hello"' in frames[1]
        assert json.loads(frames[-3][len("data: "):])["error"]["type"] == "api_error"
        assert body.endswith("data: [DONE]\n\n") and '"finish_reason":"stop"' not in body
        assert len(plane.calls_to("settle")) >= 2


# --- keyed replay ----------------------------------------------------------------


@pytest.mark.parametrize("stream", [False, True])
def test_keyed_request_is_replayed_byte_for_byte(provider, stream):
    url = provider.script("/a", Reply(sse=openai_stream("Hello", " world")))
    with serving([rung(url)]) as (gateway, plane):
        body = {**BODY, "stream": stream}
        # A header byte above 0x7F is Latin-1 text, sent back as the same
        # byte by the owner's answer (whole or live) and by the replay.
        first = post(gateway, body, {"idempotency-key": "k1", "x-client-request-id": b"c\xe9"})
        again = post(gateway, body, {"idempotency-key": "k1", "x-client-request-id": b"c\xe9"})
        assert first.status_code == again.status_code == 200
        assert first.content == again.content
        # The replay carries the served headers sorted; so does the owner's
        # answer, unless it was streamed live.
        owner = [h for h in first.headers.raw if h[0].startswith(b"x-")]
        replayed = [h for h in again.headers.raw if h[0].startswith(b"x-")]
        assert replayed == sorted(replayed)
        assert (sorted(owner) if stream else owner) == replayed
        assert (b"x-client-request-id", b"c\xe9") in owner
        assert len(provider.requests_to("/a")) == 1
        assert [a["idempotency_key"] for a in plane.arguments("claim_scope")] == ["k1", "k1"]
        assert "claimed_guardrail_revision" in plane.arguments("admit")[0]


def test_keyed_joiner_gets_the_owners_answer(provider):
    url = provider.script("/a", Reply(sse=openai_stream("Hello", " world"), gaps={3: 0.8}))
    with serving([rung(url)]) as (gateway, _):
        answers = {}
        owner = threading.Thread(target=lambda: answers.setdefault("owner", post(gateway, BODY,
                                                                             {"idempotency-key": "k2"})))
        owner.start()
        wait_for(lambda: provider.requests_to("/a"))
        joiner = post(gateway, BODY, {"idempotency-key": "k2"})
        owner.join(30)
        assert joiner.status_code == answers["owner"].status_code == 200
        assert joiner.content == answers["owner"].content
        assert json.loads(joiner.content)["choices"][0]["message"]["content"] == "Hello world"
        assert len(provider.requests_to("/a")) == 1


# --- reasoning-carrier sealing ---------------------------------------------------

TOOL_CALL = {"id": "call_1", "name": "lookup", "arguments": '{"q":1}'}


def sealing_route(provider):
    url = provider.script("/a", Reply(sse=openai_stream(reasoning=["think", "ing"], tool_call=TOOL_CALL,
                                                        finish="tool_calls")))
    return [rung(url, fireworks_reasoning_route_sha256="ab" * 32)]


def test_reasoning_is_sealed_before_the_client_sees_it(provider):
    with serving(sealing_route(provider)) as (gateway, plane):
        message = sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES).choices[0].message
        assert message.tool_calls[0].function.name == "lookup"
        assert message.reasoning_content == "sealed:8"
        assert plane.arguments("seal_reasoning_content") == [{
            "request_id": "req-1", "route_depth": 0, "route_sha256": "ab" * 32, "content": "thinking",
            "assistant_content": None,
            "tool_calls": [{"call_id": "call_1", "name": "lookup", "raw_arguments": '{"q":1}'}]}]

        _, chunks = streamed_text(sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES,
                                                                       stream=True))
        carried = [getattr(c.choices[0].delta, "reasoning_content", None) for c in chunks if c.choices]
        assert [c for c in carried if c] == ["sealed:8"]
        assert settled_outcomes(plane) == ["completed", "completed"]


def test_refused_sealing_fails_the_answer(provider):
    refused = public_error(403, "forbidden", "No.")
    with serving(sealing_route(provider), script={"seal_reasoning_content": refused}) as (gateway, plane):
        with pytest.raises(openai.APIStatusError) as err:
            sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES)
        assert err.value.status_code == 502
        # The control plane's own refusal text never reaches the client.
        assert "No." not in err.value.response.text
        with pytest.raises(openai.APIError):
            streamed_text(sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES, stream=True))
        assert settled_outcomes(plane) == ["failed", "failed"]


def test_a_slow_sealing_shows_keepalives_while_the_stream_waits(provider):
    def slow_seal(argument: str) -> str:
        time.sleep(2.5)
        return json.dumps({"carrier": "sealed:" + str(len(json.loads(argument)["content"]))})

    with serving(sealing_route(provider), {"request_timeout_seconds": 6},
                 script={"seal_reasoning_content": slow_seal}) as (gateway, plane):
        arrivals: list[tuple[float, str]] = []
        with httpx.stream("POST", gateway.base_url + "/v1/chat/completions", json={**BODY, "stream": True},
                          headers={"authorization": f"Bearer {TEST_KEY}"}, timeout=30) as r:
            for line in r.iter_lines():
                if line:
                    arrivals.append((time.monotonic(), line))
        sealed_at = next(at for at, line in arrivals if "sealed:8" in line)
        waits = [at for at, line in arrivals if line == ": keepalive"]
        # At least one keep-alive a second while sealing, each sent as it came, not held to the end.
        assert len(waits) >= 2, arrivals
        assert sealed_at - waits[0] >= 1.0, arrivals
        assert arrivals[-1][1] == "data: [DONE]"
        assert settled_outcomes(plane) == ["completed"]


# More answer text than the carrier keeps before any reasoning, then
# reasoning content: the same output is refused however often it is asked
# for, so the client gets the refusal in its own words, whole and streamed,
# not a malformed answer worth a retry.
def test_reasoning_after_a_long_answer_is_refused_as_the_invalid_stream_it_is(provider):
    frames = [sse(chat_chunk({"role": "assistant", "content": ""}))]
    frames += [sse(chat_chunk({"content": "x" * 65536}))] * 24
    frames += [sse(chat_chunk({"reasoning_content": "think"})), sse(chat_chunk({}, "stop")), sse("[DONE]")]
    url = provider.script("/a", Reply(sse=frames))
    refusal = {"message": "Chat reasoning content arrived after more answer text than the gateway carrier keeps.",
               "type": "api_error", "param": None, "code": "invalid_provider_stream"}
    with serving([rung(url, fireworks_reasoning_route_sha256="ab" * 32)]) as (gateway, plane):
        whole = post(gateway, BODY)
        assert (whole.status_code, whole.json()["error"]) == (502, refusal), whole.text
        streamed = post(gateway, {**BODY, "stream": True})
        assert streamed.status_code == 200
        data = [line[len("data: "):] for line in streamed.text.split("\n") if line.startswith("data: ")]
        assert data[-1] == "[DONE]" and json.loads(data[-2]) == {"error": refusal}, data[-2:]
        assert plane.calls_to("seal_reasoning_content") == []
        failures = [json.loads(c.argument)["failure"] for c in plane.calls_to("settle")]
        assert [(f["failure_class"], f["safe_message"]) for f in failures] == \
            [("malformed_response", refusal["message"])] * 2


# --- output guardrails -----------------------------------------------------------


@pytest.mark.parametrize("stream", [False, True])
def test_buffered_guardrail_rewrites_the_whole_answer(provider, stream):
    url = provider.script("/a", Reply(sse=openai_stream("my secret")))
    modify = json.dumps({"action": "modify", "replacement_text": "[redacted]"})
    with serving([rung(url)], admission={"output_guardrail": "buffer"},
                 script={"enforce_output": modify}) as (gateway, plane):
        client = sdk(gateway)
        if stream:
            text, _ = streamed_text(client.chat.completions.create(model="demo-model", messages=MESSAGES,
                                                                   stream=True))
        else:
            text = client.chat.completions.create(model="demo-model", messages=MESSAGES).choices[0].message.content
        assert text == "[redacted]"
        assert len(plane.calls_to("enforce_output")) == 1


def test_buffered_guardrail_block(provider):
    url = provider.script("/a", Reply(sse=openai_stream("my secret")))
    with serving([rung(url)], admission={"output_guardrail": "buffer"},
                 script={"enforce_output": json.dumps({"action": "block"})}) as (gateway, plane):
        with pytest.raises(openai.BadRequestError) as err:
            sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES)
        assert err.value.code == "content_filter"
        assert "secret" not in err.value.response.text
        assert settled_outcomes(plane) == ["failed"]


def test_streaming_guardrail_releases_checked_segments(provider):
    url = provider.script("/a", Reply(sse=openai_stream("the secret", " is out")))

    with serving([rung(url)], admission={"output_guardrail": "stream"},
                 script={"enforce_output_segment": redact_secret}) as (gateway, plane):
        text, _ = streamed_text(sdk(gateway).chat.completions.create(model="demo-model", messages=MESSAGES,
                                                                     stream=True))
        assert text == "the ****** is out"
        assert plane.calls_to("enforce_output_segment") and plane.calls_to("enforce_output") == []


# --- bytes on the wire -----------------------------------------------------------


def test_stream_bytes_heartbeat_header_order_and_done(provider):
    url = provider.script("/a", Reply(sse=openai_stream("Hello", " world"), gaps={2: 2.5}))
    with serving([rung(url)]) as (gateway, _):
        r = post(gateway, {**BODY, "stream": True}, {"x-client-request-id": "c-9"})
        assert r.status_code == 200
        assert r.headers["content-type"] == "text/event-stream; charset=utf-8"
        assert gateway_headers(r) == ["content-type", *SERVED_ORDER[:3], "x-client-request-id", *SERVED_ORDER[3:]]
        body = r.text
        assert body.startswith('data: {"id":"chatcmpl')
        assert body.index('"content":"Hello"') < body.index(": keepalive\n\n") < body.index('"content":" world"')
        assert body.endswith("data: [DONE]\n\n")

        whole = post(gateway, BODY)
        assert whole.headers["content-type"] == "application/json"
        assert gateway_headers(whole) == ["content-type", *SERVED_ORDER]
