import hashlib
import json

import pytest

import tes_gateway_native as native

CREATED = 1700000000


def public_id(prefix, seed):
    return f"{prefix}_{hashlib.sha256(seed.encode()).hexdigest()[:32]}"


RESP = public_id("resp", "req-1")
MSG = public_id("msg", "req-1")


def frame(kind, seq, members=""):
    extra = f",{members}" if members else ""
    return f'event: {kind}\ndata: {{"type":"{kind}","sequence_number":{seq}{extra}}}\n\n'


def response(status, output="[]", usage="null", error="null", incomplete="null", tail=""):
    completed_at = CREATED if status == "completed" else "null"
    return (
        f'{{"id":"{RESP}","object":"response","created_at":{CREATED},"completed_at":{completed_at},'
        f'"status":"{status}","error":{error},"incomplete_details":{incomplete},"instructions":null,'
        f'"metadata":null,"model":"m","output":{output},"parallel_tool_calls":true,"temperature":null,'
        f'"top_p":null,"reasoning":{{"effort":null,"summary":null}},"tool_choice":"auto","tools":[],'
        f'"max_output_tokens":null,"previous_response_id":null,"usage":{usage}{tail}}}'
    )


OPENING = [
    frame("response.created", 0, '"response":' + response("in_progress")),
    frame("response.in_progress", 1, '"response":' + response("in_progress")),
]


def encode(events, envelope="{}"):
    return native.encode_responses_fixture("req-1", "m", CREATED, envelope, json.dumps(events))


def completed_body(events, envelope="{}"):
    return native.completed_responses_fixture("req-1", "m", CREATED, envelope, json.dumps(events))


def test_signatures_and_docstrings():
    for fn in (native.encode_responses_fixture, native.completed_responses_fixture):
        assert fn.__text_signature__ == "(request_id, model, created_at, envelope_json, events_json)"
        assert "simplified event" in fn.__doc__


def test_registration_order_follows_the_chat_fixture():
    names = [n for n in vars(native) if n.endswith("_fixture")]
    assert names.index("encode_responses_fixture") == names.index("encode_chat_fixture") + 1
    assert names.index("completed_responses_fixture") == names.index("encode_chat_fixture") + 2


def test_text_usage_and_completed_frames():
    item_done = (
        f'{{"id":"{MSG}","type":"message","role":"assistant","status":"completed",'
        '"content":[{"type":"output_text","text":"hé","annotations":[]}]}'
    )
    usage = (
        '{"input_tokens":3,"input_tokens_details":{"cached_tokens":1,"cache_write_tokens":0},'
        '"output_tokens":2,"output_tokens_details":{"reasoning_tokens":0},"total_tokens":5,'
        '"unreported_token_details":["cache_write_tokens","reasoning_tokens"]}'
    )
    msg = f'"item_id":"{MSG}","output_index":0,"content_index":0'
    events = [
        {"kind": "text_delta", "text": "hé"},
        {"kind": "usage", "input_tokens": 3, "output_tokens": 2, "cached_input_tokens": 1},
        {"kind": "completed"},
    ]
    assert encode(events) == OPENING + [
        frame(
            "response.output_item.added",
            2,
            f'"output_index":0,"item":{{"id":"{MSG}","type":"message","role":"assistant",'
            '"status":"in_progress","content":[]}',
        ),
        frame("response.content_part.added", 3, msg + ',"part":{"type":"output_text","text":"","annotations":[]}'),
        frame("response.output_text.delta", 4, msg + ',"delta":"hé","logprobs":[]'),
        frame("response.output_text.done", 5, msg + ',"text":"hé","logprobs":[]'),
        frame("response.content_part.done", 6, msg + ',"part":{"type":"output_text","text":"hé","annotations":[]}'),
        frame("response.output_item.done", 7, '"output_index":0,"item":' + item_done),
        frame("response.completed", 8, '"response":' + response("completed", f"[{item_done}]", usage)),
    ]
    assert completed_body(events) == response("completed", f"[{item_done}]", usage)


def test_function_call_reasoning_and_hosted_items():
    events = [
        {"kind": "provider_output_item_started", "item_type": "reasoning", "output_index": 0, "item_id": "rs_1"},
        {"kind": "reasoning_summary_delta", "output_index": 0, "summary_index": 0, "item_id": "rs_1", "text": "plan"},
        {"kind": "encrypted_reasoning", "output_index": 0, "item_id": "rs_1", "encrypted_content": "enc"},
        {"kind": "provider_output_item_completed", "item_type": "reasoning", "output_index": 0, "item_id": "rs_1"},
        {"kind": "tool_call_started", "index": 1, "call_id": "c", "name": "f"},
        {"kind": "tool_arguments_delta", "index": 1, "text": "{}"},
        {"kind": "tool_call_completed", "index": 1, "call_id": "c", "name": "f", "raw_arguments": "{}"},
        {
            "kind": "hosted_tool_item_started",
            "output_index": 2,
            "item_id": "h",
            "item_type": "web_search_call",
            "item": '{"id":"h","type":"web_search_call","status":"in_progress"}',
        },
        {
            "kind": "hosted_tool_item_progress",
            "output_index": 2,
            "item_id": "h",
            "event_type": "response.web_search_call.searching",
            "payload": '{"type":"x","a":1,"b":2,"c":3}',
        },
        {"kind": "completed"},
    ]
    frames = encode(events, envelope='{"include_encrypted_reasoning":true}')
    types = [f.split("\n", 1)[0][len("event: ") :] for f in frames]
    assert types == [
        "response.created",
        "response.in_progress",
        "response.output_item.added",
        "response.reasoning_summary_part.added",
        "response.reasoning_summary_text.delta",
        "response.reasoning_summary_text.done",
        "response.reasoning_summary_part.done",
        "response.output_item.done",
        "response.output_item.added",
        "response.function_call_arguments.delta",
        "response.function_call_arguments.done",
        "response.output_item.done",
        "response.output_item.added",
        "response.web_search_call.searching",
        "response.output_item.done",
        "response.completed",
    ]
    assert frames[7] == frame(
        "response.output_item.done",
        7,
        '"output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text",'
        '"text":"plan"}],"status":"completed","encrypted_content":"enc"}',
    )
    assert frames[13] == frame("response.web_search_call.searching", 13, '"c":3,"a":1,"b":2,"output_index":2')
    fc = public_id("fc", RESP + ":c")
    body = json.loads(completed_body(events, envelope='{"include_encrypted_reasoning":true}'))
    assert [item["id"] for item in body["output"]] == ["rs_1", fc, "h"]
    assert body == json.loads(frames[-1].split("data: ", 1)[1])["response"]


def test_terminals():
    incomplete = encode([{"kind": "incomplete"}])
    assert incomplete[-1] == frame(
        "response.incomplete",
        2,
        '"response":' + response("incomplete", incomplete='{"reason":"max_output_tokens"}'),
    )
    failed = encode([{"kind": "failed", "text": "boom"}])
    assert failed[-1] == frame(
        "response.failed", 2, '"response":' + response("failed", error='{"code":"server_error","message":"boom"}')
    )
    unnamed = encode([{"kind": "failed", "failure_class": "timeout", "safe_message": "x"}])[-1]
    assert '"error":{"code":"server_error","message":"provider stream failed"}' in unnamed


def test_list_without_terminal_has_no_closing_frames():
    assert encode([]) == OPENING
    frames = encode([{"kind": "text_delta", "text": "a"}])
    assert len(frames) == 5
    assert not any("response.completed" in f or "output_item.done" in f for f in frames)


def test_envelope_is_echoed():
    envelope = json.dumps(
        {
            "metadata": {"b": 1, "a": 2},
            "tools": None,
            "tool_choice": None,
            "reasoning": None,
            "max_output_tokens": "12",
            "ignored_parameters": ["top_k"],
            "reasoning_displayed": True,
        }
    )
    frames = encode([{"kind": "reasoning_text_delta", "text": "hidden"}, {"kind": "completed"}], envelope)
    assert len(frames) == 3  # displayed reasoning stays off whatever the JSON says
    for f in frames:
        assert '"metadata":{"b":1,"a":2}' in f
        assert '"reasoning":null,"tool_choice":null,"tools":null,"max_output_tokens":"12"' in f
        assert f.endswith(',"x-tessaline-ignored-parameters":["top_k"]}}\n\n')
    body = completed_body([{"kind": "completed"}], '{"ignored_parameters":[]}')
    assert "x-tessaline-ignored-parameters" not in body


def test_completed_body_of_a_failure_is_null_and_bodies_are_compact():
    assert completed_body([{"kind": "text_delta", "text": "a"}, {"kind": "failed"}]) == "null"
    body = completed_body([{"kind": "text_delta", "text": "a b\n"}, {"kind": "completed"}])
    assert body == json.dumps(json.loads(body), separators=(",", ":"), ensure_ascii=False)


@pytest.mark.parametrize("fn", [native.encode_responses_fixture, native.completed_responses_fixture])
def test_input_errors(fn):
    with pytest.raises(ValueError, match="^invalid envelope: "):
        fn("req-1", "m", CREATED, "not json", "{}")
    with pytest.raises(ValueError, match="^invalid envelope: .*duplicate field `tools`"):
        fn("req-1", "m", CREATED, '{"tools":[],"tools":[]}', "[]")
    with pytest.raises(ValueError, match="^invalid envelope: .*expected a boolean"):
        fn("req-1", "m", CREATED, '{"parallel_tool_calls":null}', "[]")
    with pytest.raises(ValueError, match="^invalid envelope: "):
        fn("req-1", "m", CREATED, "[" + ",".join(["null"] * 12) + "]", "[]")
    with pytest.raises(ValueError, match="^invalid events: "):
        fn("req-1", "m", CREATED, "{}", "{}")
    with pytest.raises(ValueError, match="^unknown event kind: paused_turn$"):
        fn("req-1", "m", CREATED, "{}", '[{"kind":"paused_turn"}]')


@pytest.mark.parametrize("fn", [native.encode_responses_fixture, native.completed_responses_fixture])
def test_argument_conversion(fn):
    with pytest.raises(TypeError):
        fn("req-1", "m", CREATED, "{}")
    with pytest.raises(TypeError):
        fn("req-1", "m", CREATED, "{}", "[]", "extra")
    with pytest.raises(TypeError):
        fn("req-1", "m", CREATED, "{}", events_json="[]", envelope_json="{}")
    with pytest.raises(TypeError):
        fn(b"req-1", "m", CREATED, "{}", "[]")
    with pytest.raises(TypeError):
        fn("req-1", "m", 1.5, "{}", "[]")
    with pytest.raises(OverflowError):
        fn("req-1", "m", 2**63, "{}", "[]")
    # Converted in order: the bad model is reported before the bad created_at.
    with pytest.raises(TypeError, match="model"):
        fn("req-1", None, "x", "{}", "[]")
    assert fn(events_json='[{"kind":"completed"}]', envelope_json="{}", created_at=CREATED, model="m", request_id="req-1")


def test_encoder_refusals_are_value_errors_with_the_error_payload():
    with pytest.raises(ValueError) as caught:
        encode([{"kind": "refusal_delta", "text": "b"}, {"kind": "text_delta", "text": "a"}])
    assert json.loads(str(caught.value)) == {
        "status_code": 502,
        "code": "invalid_provider_stream",
        "message": "Responses output cannot mix text and refusal deltas.",
        "error_type": "api_error",
        "param": None,
        "retry_after_seconds": None,
    }
    with pytest.raises(ValueError) as caught:
        encode(
            [
                {"kind": "tool_call_started", "index": 0, "call_id": "c", "name": "f", "custom": True},
                {"kind": "tool_call_completed", "index": 0, "call_id": "c", "name": "f"},
            ]
        )
    assert "Responses tool completion changed streamed identity or bytes." in str(caught.value)


def test_completed_body_errors():
    for events in ([], [{"kind": "text_delta", "text": "a"}]):
        with pytest.raises(ValueError) as caught:
            completed_body(events)
        assert json.loads(str(caught.value))["message"] == "Provider stream ended without a terminal result."
        assert json.loads(str(caught.value))["code"] == "all_routes_failed"
    with pytest.raises(ValueError, match="Responses hosted tool item completed before its start."):
        completed_body(
            [
                {"kind": "hosted_tool_item_completed", "output_index": 0, "item": '{"id":"h"}'},
                {"kind": "completed"},
            ]
        )
