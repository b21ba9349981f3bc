"""normalize_stream_fixture: raw provider chunks through the frame decoder and
the dialect normalizer, with the exact events and failure."""
import json

import pytest

import tes_gateway_native as native

MISSING_TERMINAL = {
    "failure_class": "malformed_response",
    "safe_message": "provider stream ended without a terminal event",
}


def run(dialect, chunks):
    text = native.normalize_stream_fixture(dialect, json.dumps(chunks))
    value = json.loads(text)
    assert json.dumps(value, separators=(",", ":"), ensure_ascii=False) == text
    return value


def sse(obj):
    return "data: " + (obj if isinstance(obj, str) else json.dumps(obj)) + "\n\n"


def chunk(delta, finish=None):
    return {"id": "c", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def test_signature_and_argument_conversion():
    assert native.normalize_stream_fixture.__text_signature__ == "(dialect, chunks_json)"
    assert "chunks_json" in native.normalize_stream_fixture.__doc__
    assert json.loads(native.normalize_stream_fixture(chunks_json="[]", dialect="openai_compatible"))
    with pytest.raises(TypeError):
        native.normalize_stream_fixture(b"openai_compatible", "[]")
    with pytest.raises(TypeError):
        native.normalize_stream_fixture("openai_compatible")
    with pytest.raises(TypeError):
        native.normalize_stream_fixture("openai_compatible", "[]", "extra")
    with pytest.raises(TypeError):
        native.normalize_stream_fixture("openai_compatible", chunks="[]")


@pytest.mark.parametrize(
    "dialect,chunks,prefix",
    [
        ("openai", "[]", "unknown dialect: openai"),
        ("OPENAI_COMPATIBLE", "not json", "unknown dialect: OPENAI_COMPATIBLE"),
        ("openai_compatible", "{}", "invalid chunks: "),
        ("openai_compatible", "[1]", "invalid chunks: "),
        ("openai_compatible", '["a"] x', "invalid chunks: "),
        ("openai_compatible", '["a"', "invalid chunks: "),
    ],
)
def test_input_errors_raise_value_error(dialect, chunks, prefix):
    with pytest.raises(ValueError) as err:
        native.normalize_stream_fixture(dialect, chunks)
    assert str(err.value).startswith(prefix)
    if prefix.startswith("unknown"):
        assert str(err.value) == prefix


def test_result_is_compact_json():
    text = native.normalize_stream_fixture("openai_compatible", "[]")
    assert text == (
        '{"events":[],"failure":{"failure_class":"malformed_response",'
        '"safe_message":"provider stream ended without a terminal event"}}'
    )


CASES = [
    (
        "openai_compatible",
        [sse(chunk({"content": "Hi"})), sse(chunk({}, "stop")), sse("[DONE]")],
        {"events": [{"kind": "text_delta", "text": "Hi"}, {"kind": "completed"}], "failure": None},
    ),
    (
        "openai_compatible",
        [sse(chunk({"content": "x"}, "content_filter")), sse("[DONE]")],
        {
            "events": [
                {"kind": "text_delta", "text": "x"},
                {"kind": "refusal_delta", "text": ""},
                {
                    "kind": "failed",
                    "failure_class": "refusal",
                    "safe_message": "provider refused the request: content policy",
                    "refusal_reason": "content_policy",
                },
            ],
            "failure": None,
        },
    ),
    (
        "openai_compatible",
        [sse(chunk({"tool_calls": [{"index": 0, "id": "call_1", "function": {"name": "f", "arguments": '{"a":'}}]}))],
        {
            "events": [
                {"kind": "tool_call_started", "index": 0, "call_id": "call_1", "name": "f"},
                {"kind": "tool_arguments_delta", "index": 0, "text": '{"a":'},
                {"kind": "incomplete"},
            ],
            "failure": None,
        },
    ),
    (
        "gemini_generate_content",
        [
            sse({"candidates": [{"content": {"parts": [{"text": "Hi"}]}, "finishReason": "STOP"}]}),
            sse({"usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 1}}),
        ],
        {
            "events": [
                {"kind": "text_delta", "text": "Hi"},
                {
                    "kind": "usage",
                    "input_tokens": 5,
                    "output_tokens": 1,
                    "cached_input_tokens": 0,
                    "reasoning_tokens": 0,
                },
                {"kind": "completed"},
            ],
            "failure": None,
        },
    ),
    (
        "gemini_generate_content",
        [sse({"candidates": [{"content": {"parts": [{"text": "Hi"}]}, "finishReason": "SAFETY"}]})],
        {
            "events": [
                {"kind": "text_delta", "text": "Hi"},
                {
                    "kind": "failed",
                    "failure_class": "refusal",
                    "safe_message": "provider refused the request: content policy",
                    "refusal_reason": "content_policy",
                },
            ],
            "failure": None,
        },
    ),
    (
        "gemini_generate_content",
        ["data: {\"candidates\":["],
        {
            "events": [],
            "failure": {"failure_class": "transport", "safe_message": "provider transport failed; retry the request"},
        },
    ),
    (
        "quillet_velmora",
        [sse(chunk({"content": "x"}))],
        {
            "events": [],
            "failure": {"failure_class": "malformed_response", "safe_message": "decision models do not stream"},
        },
    ),
    (
        "quillet_velmora",
        [],
        {
            "events": [],
            "failure": {"failure_class": "malformed_response", "safe_message": "decision models do not stream"},
        },
    ),
]


@pytest.mark.parametrize("dialect,chunks,expected", CASES)
def test_streams(dialect, chunks, expected):
    assert run(dialect, chunks) == expected


def test_every_split_gives_the_same_result():
    body = (
        sse(chunk({"content": "caf\u00e9"}))
        + ": ping\r\n\r\n"
        + sse(chunk({"tool_calls": [{"index": 0, "id": "c1", "function": {"name": "f", "arguments": "{}"}}]}))
        + sse(chunk({}, "tool_calls"))
        + "data: [DONE]"
    )
    # The fixture takes characters as bytes: send the UTF-8 bytes as Latin-1.
    latin1 = body.encode("utf-8").decode("latin-1")
    whole = run("openai_compatible", [latin1])
    assert whole["events"][0] == {"kind": "text_delta", "text": "caf\u00e9"}
    assert whole["events"][-1] == {"kind": "completed"}
    for at in range(len(latin1) + 1):
        assert run("openai_compatible", [latin1[:at], latin1[at:]]) == whole, at


def test_characters_become_single_bytes():
    # U+00E9 is the byte 0xE9 alone: not UTF-8 on the wire.
    assert run("openai_compatible", [sse(chunk({"content": "x"})).replace("x", "\u00e9")]) == {
        "events": [],
        "failure": {"failure_class": "malformed_response", "safe_message": "provider stream contains invalid UTF-8"},
    }
    # U+20AC is above U+00FF and becomes "?".
    got = run("openai_compatible", ['data: {"choices":[{"delta":{"content":"\u20ac"}}]}\n\n', sse("[DONE]")])
    assert got["events"][0] == {"kind": "text_delta", "text": "?"}


def test_chunks_after_the_terminal_are_never_decoded():
    assert run("openai_compatible", [sse(chunk({"content": "k"})) + sse("[DONE]"), "\u00ff\n\n", "data: {"]) == {
        "events": [{"kind": "text_delta", "text": "k"}, {"kind": "completed"}],
        "failure": None,
    }


def test_decoding_errors_are_reported_in_the_result():
    got = run("openai_compatible", ["event: x"])
    assert got == {
        "events": [],
        "failure": {
            "failure_class": "malformed_response",
            "safe_message": "provider stream ended with an incomplete SSE field",
        },
    }
    got = run("bedrock_converse_stream", ["\u0000\u0000\u0000\u000f"])
    assert got["failure"] == {
        "failure_class": "malformed_response",
        "safe_message": "provider event-stream message length is invalid",
    }
