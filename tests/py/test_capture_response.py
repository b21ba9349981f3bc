"""CaptureResponse: the host's view of a captured response."""
import json

import pytest

import tes_gateway_native as native

MESSAGE_START = {"type": "message_start", "message": {"type": "message", "content": []}}


def sse(*frames):
    out = b""
    for f in frames:
        data = f if isinstance(f, str) else json.dumps(f)
        out += b"data: " + data.encode() + b"\n\n"
    return out


def test_arguments_are_converted_in_order():
    with pytest.raises(ValueError, match="unknown capture protocol"):
        native.CaptureResponse("chat_completions", b"{}", False)
    with pytest.raises(TypeError, match="body"):
        native.CaptureResponse("nope", "{}", False)
    with pytest.raises(TypeError, match="body"):
        native.CaptureResponse("chat", bytearray(b"{}"), False)
    with pytest.raises(TypeError, match="sse"):
        native.CaptureResponse("chat", b"{}", 1)

    class Raw(bytes):
        pass

    r = native.CaptureResponse(protocol="chat", body=Raw(b"{}"), sse=False)
    assert r.body_json == "{}"
    with pytest.raises(AttributeError):
        r.completed = True


def test_responses_stream_projects_to_the_terminal_response():
    body = sse({"type": "response.created", "response": {"status": "in_progress"}},
               {"type": "response.completed", "response": {"id": "r", "status": "completed"}})
    r = native.CaptureResponse("responses", body, True)
    assert r.body_json == '{"id":"r","status":"completed"}'
    assert r.events_json is None
    assert r.completed is True


def test_cut_responses_stream_keeps_every_frame():
    body = sse({"type": "response.created", "response": {}}, {"type": "response.output_text.delta", "delta": "x"})
    r = native.CaptureResponse("responses", body, True)
    assert r.body_json == '{"capture_incomplete":true}'
    assert json.loads(r.events_json)[1]["delta"] == "x"
    assert r.completed is False


def test_wide_numbers_keep_their_digits_in_events():
    body = b'data: {"type":"response.output_text.delta","n":18446744073709551616}\n\n' + sse(
        {"type": "response.completed", "response": {"status": "completed"}})
    r = native.CaptureResponse("responses", body, True)
    assert '"n":18446744073709551616' in r.events_json
    assert r.completed is True


def test_chat_stream_completion_needs_done():
    chunks = [{"id": "c", "model": "m", "choices": [{"index": 0, "delta": {"content": "hi"},
                                                     "finish_reason": "stop"}]}]
    done = native.CaptureResponse("chat", sse(*chunks, "[DONE]"), True)
    assert done.completed is True
    assert json.loads(done.body_json)["choices"][0]["message"]["content"] == "hi"
    assert done.events_json is None
    assert native.CaptureResponse("chat", sse(*chunks), True).completed is False


def test_messages_stream():
    body = sse(MESSAGE_START,
               {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
               {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "hey"}},
               {"type": "content_block_stop", "index": 0},
               {"type": "message_delta", "delta": {"stop_reason": "end_turn"}},
               {"type": "message_stop"})
    r = native.CaptureResponse("messages", body, True)
    assert json.loads(r.body_json)["content"] == [{"type": "text", "text": "hey"}]
    assert r.completed is True
    assert r.events_json is None


@pytest.mark.parametrize("body,expected", [
    (b'{"a":1} trailing', '{"capture_unparsed_response":true}'),
    (b"[1,2]", '{"capture_unparsed_response":true}'),
    (b"\xff", '{"capture_unparsed_response":true}'),
    (b"", "{}"),
    (b'{ "status" : "completed" }', '{ "status" : "completed" }'),
])
def test_json_bodies(body, expected):
    r = native.CaptureResponse("responses", body, False)
    assert r.body_json == expected
    assert r.events_json is None
    assert r.completed is (expected.startswith("{ "))
