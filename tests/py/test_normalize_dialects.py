"""normalize_stream_fixture over real-shaped OpenAI Responses, Anthropic
messages and Bedrock converse streams."""
import json

import eventstream_frames as es
import tes_gateway_native as native


def run(dialect, chunks):
    return json.loads(native.normalize_stream_fixture(dialect, json.dumps(chunks)))


def sse(obj, event=None):
    head = f"event: {event}\n" if event else ""
    return head + "data: " + (obj if isinstance(obj, str) else json.dumps(obj)) + "\n\n"


def kinds(result):
    return [e["kind"] for e in result["events"]]


MISSING_TERMINAL = {
    "failure_class": "malformed_response",
    "safe_message": "provider stream ended without a terminal event",
}

# --- OpenAI Responses -------------------------------------------------------

MESSAGE = {"id": "msg_1", "type": "message", "status": "in_progress", "content": [], "role": "assistant"}


def responses_text_stream():
    return [
        sse({"type": "response.created", "response": {"id": "resp_1", "status": "in_progress", "output": []}}),
        sse({"type": "response.output_item.added", "output_index": 0, "item": MESSAGE}),
        sse({"type": "response.output_text.delta", "output_index": 0, "item_id": "msg_1", "content_index": 0, "delta": "Hel"}),
        sse({"type": "response.output_text.delta", "output_index": 0, "item_id": "msg_1", "content_index": 0, "delta": "lo"}),
    ]


def test_responses_text_tool_and_usage():
    chunks = responses_text_stream() + [
        sse({"type": "response.output_item.added", "output_index": 1,
             "item": {"id": "fc_1", "type": "function_call", "call_id": "call_1", "name": "lookup", "arguments": ""}}),
        sse({"type": "response.function_call_arguments.delta", "output_index": 1, "item_id": "fc_1", "delta": '{"q":'}),
        sse({"type": "response.function_call_arguments.delta", "output_index": 1, "item_id": "fc_1", "delta": '"x"}'}),
        sse({"type": "response.output_item.done", "output_index": 1,
             "item": {"id": "fc_1", "type": "function_call", "status": "completed", "call_id": "call_1",
                      "name": "lookup", "arguments": '{"q":"x"}'}}),
        sse({"type": "response.completed",
             "response": {"status": "completed", "usage": {"input_tokens": 9, "output_tokens": 4,
                                                            "input_tokens_details": {"cached_tokens": 2}}}}),
    ]
    result = run("openai_responses", chunks)
    assert result["failure"] is None
    assert kinds(result) == [
        "provider_output_item_started", "provider_text_delta", "provider_text_delta",
        "provider_output_item_started", "tool_call_started", "tool_arguments_delta", "tool_arguments_delta",
        "provider_output_item_completed", "tool_call_completed",
        "provider_output_item_completed", "usage", "completed",
    ]
    assert result["events"][8] == {
        "kind": "tool_call_completed", "index": 1, "call_id": "call_1", "name": "lookup",
        "raw_arguments": '{"q":"x"}', "item_id": "fc_1", "status": "completed",
    }
    assert result["events"][9] == {
        "kind": "provider_output_item_completed", "output_index": 0, "item_type": "message",
        "item_id": "msg_1", "status": "completed",
    }
    assert result["events"][10] == {
        "kind": "usage", "input_tokens": 9, "output_tokens": 4, "cached_input_tokens": 2, "reasoning_tokens": None,
    }


def test_responses_hosted_tool_and_annotation():
    chunks = [
        sse({"type": "response.output_item.added", "output_index": 0,
             "item": {"id": "ws_1", "type": "web_search_call", "status": "in_progress"}}),
        sse({"type": "response.web_search_call.searching", "output_index": 0, "item_id": "ws_1"}),
        sse({"type": "response.output_item.done", "output_index": 0,
             "item": {"id": "ws_1", "type": "web_search_call", "status": "completed"}}),
        sse({"type": "response.output_text.annotation.added", "output_index": 1, "item_id": "msg_2",
             "annotation": {"type": "url_citation", "url": "https://example.com"}}),
        sse({"type": "response.completed", "response": {"status": "completed"}}),
    ]
    result = run("openai_responses", chunks)
    assert kinds(result) == [
        "hosted_tool_item_started", "hosted_tool_item_progress", "hosted_tool_item_completed",
        "provider_output_item_started", "provider_text_annotation", "provider_output_item_completed", "completed",
    ]
    assert result["events"][1]["payload"] == (
        '{"type":"response.web_search_call.searching","output_index":0,"item_id":"ws_1"}'
    )
    assert result["events"][4]["annotation"] == '{"type":"url_citation","url":"https://example.com"}'


def test_responses_endings():
    refused = run("openai_responses", [
        sse({"type": "response.refusal.delta", "output_index": 0, "item_id": "msg_1", "delta": "No."}),
        sse({"type": "response.completed", "response": {"status": "completed"}}),
    ])
    assert refused["events"][-1] == {
        "kind": "failed", "failure_class": "refusal", "safe_message": "provider refused the request",
    }
    truncated = run("openai_responses", responses_text_stream() + [
        sse({"type": "response.incomplete",
             "response": {"status": "incomplete", "incomplete_details": {"reason": "max_output_tokens"}}}),
    ])
    assert truncated["events"][-2:] == [
        {"kind": "provider_output_item_completed", "output_index": 0, "item_type": "message",
         "item_id": "msg_1", "status": "incomplete"},
        {"kind": "incomplete"},
    ]
    failed = run("openai_responses", [
        sse({"type": "response.failed",
             "response": {"status": "failed", "error": {"code": "server_error", "message": "boom"}}}),
        sse({"type": "response.completed", "response": {"status": "completed"}}),
    ])
    assert failed == {"events": [{"kind": "failed", "failure_class": "provider_internal",
                                  "safe_message": "provider stream failed"}], "failure": None}
    errored = run("openai_responses", [sse({"type": "error", "code": 429, "message": "Rate limit reached"}, "error")])
    assert errored["events"][0]["failure_class"] == "throttled"


def test_responses_streams_cut_short():
    # After output: open items close incomplete.
    cut = run("openai_responses", responses_text_stream())
    assert cut["failure"] is None
    assert kinds(cut)[-2:] == ["provider_output_item_completed", "incomplete"]
    # Without output: the missing terminal is the failure.
    assert run("openai_responses", [sse({"type": "response.created", "response": {}})]) == {
        "events": [], "failure": MISSING_TERMINAL,
    }
    # "[DONE]" is not a Responses terminal.
    done = run("openai_responses", responses_text_stream() + [sse("[DONE]")])
    assert done["failure"] == {
        "failure_class": "malformed_response",
        "safe_message": "OpenAI Responses stream ended before a terminal event",
    }


# --- Anthropic messages -----------------------------------------------------


def anthropic(obj):
    return sse(obj, obj["type"])


ANTHROPIC_START = anthropic({
    "type": "message_start",
    "message": {"id": "msg_01", "type": "message", "role": "assistant", "content": [], "model": "m",
                "usage": {"input_tokens": 10, "cache_read_input_tokens": 5, "cache_creation_input_tokens": 3,
                          "output_tokens": 1}},
})


def test_anthropic_thinking_text_and_tool():
    chunks = [
        ANTHROPIC_START,
        anthropic({"type": "content_block_start", "index": 0, "content_block": {"type": "thinking", "thinking": ""}}),
        anthropic({"type": "content_block_delta", "index": 0, "delta": {"type": "thinking_delta", "thinking": "Hmm"}}),
        anthropic({"type": "content_block_delta", "index": 0, "delta": {"type": "signature_delta", "signature": "c2ln"}}),
        anthropic({"type": "content_block_stop", "index": 0}),
        anthropic({"type": "content_block_start", "index": 1, "content_block": {"type": "text", "text": ""}}),
        anthropic({"type": "content_block_delta", "index": 1, "delta": {"type": "text_delta", "text": "Hi"}}),
        anthropic({"type": "content_block_stop", "index": 1}),
        anthropic({"type": "content_block_start", "index": 2,
                   "content_block": {"type": "tool_use", "id": "toolu_1", "name": "f", "input": {}}}),
        anthropic({"type": "content_block_delta", "index": 2,
                   "delta": {"type": "input_json_delta", "partial_json": '{"a":1}'}}),
        anthropic({"type": "content_block_stop", "index": 2}),
        anthropic({"type": "ping"}),
        anthropic({"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 30}}),
        anthropic({"type": "message_stop"}),
    ]
    result = run("anthropic_messages", chunks)
    assert result["failure"] is None
    assert result["events"] == [
        {"kind": "usage", "input_tokens": 18, "output_tokens": 1, "cached_input_tokens": 5,
         "reasoning_tokens": None, "cache_creation_input_tokens": 3},
        {"kind": "thinking_delta", "index": 0, "text": "Hmm"},
        {"kind": "thinking_signature", "index": 0, "signature": "c2ln"},
        {"kind": "text_block_started", "index": 1},
        {"kind": "text_delta", "text": "Hi"},
        {"kind": "tool_call_started", "index": 2, "call_id": "toolu_1", "name": "f"},
        {"kind": "tool_arguments_delta", "index": 2, "text": '{"a":1}'},
        {"kind": "tool_call_completed", "index": 2, "call_id": "toolu_1", "name": "f", "raw_arguments": '{"a":1}'},
        {"kind": "usage", "input_tokens": 18, "output_tokens": 30, "cached_input_tokens": 5,
         "reasoning_tokens": None, "cache_creation_input_tokens": 3},
        {"kind": "completed"},
    ]


def test_anthropic_pause_error_and_cut_stream():
    paused = run("anthropic_messages", [
        ANTHROPIC_START,
        anthropic({"type": "message_delta", "delta": {"stop_reason": "pause_turn"}, "usage": {"output_tokens": 2}}),
        anthropic({"type": "message_stop"}),
    ])
    assert kinds(paused) == ["usage", "usage", "paused_turn"]
    errored = run("anthropic_messages", [
        ANTHROPIC_START,
        anthropic({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}),
    ])
    assert errored["events"][-1]["kind"] == "failed"
    assert errored["failure"] is None
    cut = run("anthropic_messages", [
        ANTHROPIC_START,
        anthropic({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": "Hi"}}),
    ])
    assert kinds(cut) == ["usage", "text_block_started", "text_delta", "usage", "incomplete"]
    # A block index past 32 bits is refused, not folded onto another block.
    wide = run("anthropic_messages", [
        ANTHROPIC_START,
        anthropic({"type": "content_block_start", "index": 2**32, "content_block": {"type": "text", "text": ""}}),
    ])
    assert wide["failure"] == {
        "failure_class": "malformed_response",
        "safe_message": "Anthropic content index exceeds the supported range",
    }


# --- Bedrock converse -------------------------------------------------------


def bedrock_stream(stop_reason="end_turn"):
    return [
        es.event("messageStart", {"role": "assistant"}),
        es.event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"text": "Think"}}}),
        es.event("contentBlockStop", {"contentBlockIndex": 0}),
        es.event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"text": "caf\u00e9"}}),
        es.event("contentBlockStop", {"contentBlockIndex": 1}),
        es.event("contentBlockStart", {"contentBlockIndex": 2,
                                        "start": {"toolUse": {"toolUseId": "tooluse_1", "name": "f"}}}),
        es.event("contentBlockDelta", {"contentBlockIndex": 2, "delta": {"toolUse": {"input": '{"a":1}'}}}),
        es.event("contentBlockStop", {"contentBlockIndex": 2}),
        es.event("messageStop", {"stopReason": stop_reason}),
        es.event("metadata", {"usage": {"inputTokens": 10, "outputTokens": 7, "cacheReadInputTokens": 4},
                              "metrics": {"latencyMs": 100}}),
    ]


def test_bedrock_stream_split_anywhere():
    body = "".join(bedrock_stream("tool_use"))
    whole = run("bedrock_converse_stream", [body])
    assert whole == {
        "events": [
            {"kind": "reasoning_text_delta", "text": "Think"},
            {"kind": "text_delta", "text": "caf\u00e9"},
            {"kind": "tool_call_started", "index": 2, "call_id": "tooluse_1", "name": "f"},
            {"kind": "tool_arguments_delta", "index": 2, "text": '{"a":1}'},
            {"kind": "tool_call_completed", "index": 2, "call_id": "tooluse_1", "name": "f", "raw_arguments": '{"a":1}'},
            {"kind": "usage", "input_tokens": 14, "output_tokens": 7, "cached_input_tokens": 4, "reasoning_tokens": None},
            {"kind": "completed"},
        ],
        "failure": None,
    }
    for at in range(0, len(body) + 1, 7):
        assert run("bedrock_converse_stream", [body[:at], body[at:]]) == whole, at


def test_bedrock_stop_reasons_and_exceptions():
    refused = run("bedrock_converse_stream", bedrock_stream("guardrail_intervened"))
    assert refused["events"][-1]["kind"] == "failed"
    assert refused["events"][-1]["failure_class"] == "refusal"
    truncated = run("bedrock_converse_stream", bedrock_stream("max_tokens"))
    assert kinds(truncated)[-1] == "incomplete"
    throttled = run("bedrock_converse_stream", bedrock_stream()[:4] + [
        es.exception("throttlingException", {"message": "Too many requests, please wait."}),
    ] + bedrock_stream()[4:])
    assert throttled["events"][-1] == {
        "kind": "failed", "failure_class": "throttled", "safe_message": "provider throttled the request",
    }
    assert len(throttled["events"]) == 3


def test_bedrock_broken_frames():
    stream = bedrock_stream()
    corrupt = stream[3][:-1] + chr(ord(stream[3][-1]) ^ 1)
    assert run("bedrock_converse_stream", stream[:3] + [corrupt])["failure"] == {
        "failure_class": "malformed_response", "safe_message": "provider event-stream message checksum failed",
    }
    cut = run("bedrock_converse_stream", stream[:4] + [stream[4][:10]])
    assert kinds(cut) == ["reasoning_text_delta", "text_delta"]
    assert cut["failure"] == {
        "failure_class": "malformed_response",
        "safe_message": "provider stream ended inside an event-stream message",
    }
    wide = run("bedrock_converse_stream", [es.event("contentBlockDelta", {"contentBlockIndex": 2**32, "delta": {"text": "x"}})])
    assert wide["failure"] == {
        "failure_class": "malformed_response",
        "safe_message": "Bedrock contentBlockIndex exceeds the supported range",
    }
