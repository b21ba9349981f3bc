import json

import pytest

import tes_gateway_native as native

HEAD = (
    '{"id":"chatcmpl_9456bdfa12ea76959c94a3572f5d91c7","object":"chat.completion.chunk",'
    '"created":1700000000,"model":"m"'
)


def chunk(delta, finish="null", extra=""):
    return (
        f'data: {HEAD},"choices":[{{"index":0,"delta":{delta},"finish_reason":{finish},'
        f'"logprobs":null}}]{extra}}}\n\n'
    )


ROLE = chunk('{"role":"assistant"}')
DONE = "data: [DONE]\n\n"


def encode(events, include_usage=False, **kwargs):
    return native.encode_chat_fixture("req-1", "m", 1700000000, include_usage, json.dumps(events), **kwargs)


def test_signature():
    assert native.encode_chat_fixture.__text_signature__ == (
        "(request_id, model, created_at, include_usage, events_json, ignored_parameters=...)"
    )


def test_completed_alone():
    assert encode([{"kind": "completed"}]) == [ROLE, chunk("{}", '"stop"'), DONE]


def test_empty_list_gives_start_frames_only():
    assert native.encode_chat_fixture("req-1", "m", 1700000000, False, "[]") == [ROLE]


def test_text_tool_usage_and_ignored_parameters():
    ignored = ',"x-tessaline-ignored-parameters":["temperature","temperature"]'
    frames = native.encode_chat_fixture(
        events_json=json.dumps(
            [
                {"kind": "text_delta", "text": "hé"},
                {"kind": "tool_call_started", "index": 0, "call_id": "c", "name": "f"},
                {"kind": "tool_arguments_delta", "index": 0, "text": "{}"},
                {"kind": "tool_call_completed", "index": 0, "call_id": "c", "name": "f", "raw_arguments": "{}"},
                {"kind": "usage", "input_tokens": 3, "output_tokens": 2, "cached_input_tokens": 1},
                {"kind": "completed"},
            ]
        ),
        include_usage=True,
        created_at=1700000000,
        model="m",
        request_id="req-1",
        ignored_parameters=("temperature", "temperature"),
    )
    assert frames == [
        chunk('{"role":"assistant"}', extra=ignored),
        chunk('{"content":"hé"}', extra=ignored),
        chunk(
            '{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"f","arguments":""}}]}',
            extra=ignored,
        ),
        chunk('{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}', extra=ignored),
        chunk("{}", '"tool_calls"', extra=ignored),
        f'data: {HEAD},"choices":[],"usage":{{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,'
        '"prompt_tokens_details":{"cached_tokens":1},"completion_tokens_details":{"reasoning_tokens":0},'
        '"unreported_token_details":["cache_write_tokens","reasoning_tokens"]}}\n\n',
        DONE,
    ]


def test_failed_event_frames():
    assert encode([{"kind": "failed", "text": "upstream broke"}]) == [
        ROLE,
        'data: {"error":{"message":"upstream broke","type":"api_error","param":null,'
        '"code":"all_routes_failed"}}\n\n',
        DONE,
    ]


def test_no_terminal_no_closing_frames():
    assert encode([{"kind": "text_delta", "text": "a"}, {"kind": "incomplete"}])[-1] == DONE
    assert encode([{"kind": "text_delta", "text": "a"}]) == [ROLE, chunk('{"content":"a"}')]


def test_custom_completion_is_refused_with_the_encoder_error():
    events = [
        {"kind": "tool_call_started", "index": 0, "call_id": "c", "name": "f", "custom": True},
        {"kind": "tool_call_completed", "index": 0, "call_id": "c", "name": "f"},
    ]
    with pytest.raises(ValueError) as info:
        encode(events)
    assert str(info.value) == (
        '{"status_code":502,"code":"invalid_provider_stream",'
        '"message":"Chat tool completion changed its custom tool kind.","error_type":"api_error",'
        '"param":null,"retry_after_seconds":null}'
    )


def test_event_after_terminal_is_refused():
    with pytest.raises(ValueError, match="received an event after its terminal"):
        encode([{"kind": "completed"}, {"kind": "text_delta"}])


@pytest.mark.parametrize(
    "events_json,message",
    [
        ('[{"kind":"paused_turn"}]', "unknown event kind: paused_turn"),
        ('[{"kind":"text_delta","status":"done"}]', "unknown provider output item status: done"),
        ('[{"kind":"provider_text_delta","text":"a"}]', "provider text delta requires item_id"),
    ],
)
def test_event_parse_errors(events_json, message):
    with pytest.raises(ValueError) as info:
        native.encode_chat_fixture("r", "m", 0, False, events_json)
    assert str(info.value) == message


def test_invalid_events_json():
    with pytest.raises(ValueError, match=r"^invalid events: .* at line 1 column \d+$"):
        native.encode_chat_fixture("r", "m", 0, False, "{}")


@pytest.mark.parametrize(
    "args,kwargs,exc,param",
    [
        (("r", "m", 0, False, "[]", "temperature"), {}, TypeError, "ignored_parameters"),
        (("r", "m", 0, False, "[]", None), {}, TypeError, "ignored_parameters"),
        (("r", "m", 0, False, "[]", {"temperature"}), {}, TypeError, "ignored_parameters"),
        (("r", "m", 0, False, "[]", iter(["a"])), {}, TypeError, "ignored_parameters"),
        (("r", "m", 0, False, "[]", ["a", 1]), {}, TypeError, "ignored_parameters"),
        (("r", "m", 0, 1, "[]"), {}, TypeError, "include_usage"),
        (("r", "m", 1.5, False, "[]"), {}, TypeError, "created_at"),
        (("r", "m", 2**63, False, "[]"), {}, OverflowError, "created_at"),
        ((b"r", "m", 0, False, "[]"), {}, TypeError, "request_id"),
        (("r", "m", 0, False, b"[]"), {}, TypeError, "events_json"),
        (("r", "m", 0, False), {}, TypeError, "events_json"),
        (("r", "m", 0, False, "[]", [], 1), {}, TypeError, None),
        (("r", "m", 0, False, "[]"), {"model": "x"}, TypeError, None),
        (("r", "m", 0, False, "[]"), {"other": 1}, TypeError, None),
    ],
)
def test_argument_errors(args, kwargs, exc, param):
    with pytest.raises(exc) as info:
        native.encode_chat_fixture(*args, **kwargs)
    if param:
        assert param in str(info.value)


def test_conversion_stops_at_the_first_bad_argument():
    # created_at fails before the bad events are ever read.
    with pytest.raises(TypeError, match="created_at"):
        native.encode_chat_fixture("r", "m", "0", False, "not json")


def test_ignored_parameters_list_and_created_edges():
    frames = native.encode_chat_fixture("r", "m", -(2**63), False, "[]", ["temperature"])
    assert '"created":-9223372036854775808' in frames[0]
    assert frames[0].endswith(',"x-tessaline-ignored-parameters":["temperature"]}\n\n')
