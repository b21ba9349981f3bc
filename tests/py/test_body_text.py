"""A client's body reaches the host with the meaning it was written with,
small or large: the large form of an argument (its wide characters escaped
in the body's own JSON) is written only for a body that is JSON, and a body
escaping half of a surrogate pair, which the host would keep and write back
in a reply no reader here takes, is refused at the edge as the request's
fault on every route that hands its body on."""
from __future__ import annotations

import json

import httpx
import pytest

from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, GatewayPlane, running_gateway, rung, serving

AUTH = {"authorization": f"Bearer {TEST_KEY}", "x-api-key": TEST_KEY, "anthropic-version": "2023-06-01",
        "content-type": "application/json"}
# Past this much ASCII beside one emoji the argument is written escaped.
LARGE_PAD = "a" * 300_000
EMOJI = "\U0001F600"

# (the text between the quotes of a message's content, as the client wrote it)
CONTENTS = [
    "\\\u00e9 " + EMOJI,          # a backslash before a wide character: not JSON
    "\\\\\\" + EMOJI,             # an escaped backslash, then a backslash before an emoji
    "\\\\\u00e9 " + EMOJI,        # an escaped backslash, then the character
    "\\u00e9\\\\u00e9 \u00e9" + EMOJI,
    "\\\"\u00e9\\/\u4e2d" + EMOJI,
    "\\ud83d\\ude00 \\\\ud800",   # a whole pair; a backslash, then six characters
    "\u00a0" + EMOJI + "\\t",
]


def chat_text(pad: str, content: str, tail: str = "") -> bytes:
    return ('{"model":"demo-model","messages":[{"role":"user","content":"' + pad + '"},'
            '{"role":"user","content":"' + content + '"}]' + tail + "}").encode()


def python_reading(text: bytes):
    try:
        return json.loads(text)
    except ValueError:
        return None


@pytest.mark.parametrize("content, tail", [(c, "") for c in CONTENTS] + [(EMOJI, ', "x":1 ' + EMOJI)],
                         ids=[f"content-{i}" for i in range(len(CONTENTS))] + ["emoji-outside-strings"])
def test_small_and_large_bodies_get_the_answer_their_text_has(content, tail):
    with FakeProvider() as provider:
        url = provider.script("/a", Reply(sse=openai_stream("Hello")))
        with serving([rung(url)]) as (gateway, _plane):
            answers = []
            for pad in ("", LARGE_PAD):
                text = chat_text(pad, content, tail)
                r = httpx.post(gateway.base_url + "/v1/chat/completions", content=text, headers=AUTH, timeout=60)
                read = python_reading(text)
                if read is None:
                    # The host's own reader refuses it, whatever its size.
                    assert (r.status_code, r.json()["error"]["code"]) == (400, "invalid_json"), r.text
                else:
                    assert r.status_code == 200, r.text
                    assert provider.requests_to("/a")[-1].body["messages"] == read["messages"]
                answers.append((r.status_code, r.json().get("error")))
            assert answers[0] == answers[1]


# (path, body with the content "__C__"): every route that hands its body on.
ROUTES = {
    "chat": ("/v1/chat/completions", {"model": "demo-model", "messages": [{"role": "user", "content": "__C__"}]}),
    "messages": ("/v1/messages", {"model": "demo-model", "max_tokens": 8,
                                  "messages": [{"role": "user", "content": "__C__"}]}),
    "count_tokens": ("/v1/messages/count_tokens", {"model": "demo-model",
                                                   "messages": [{"role": "user", "content": "__C__"}]}),
    "responses": ("/v1/responses", {"model": "demo-model", "input": "__C__"}),
    "embeddings": ("/v1/embeddings", {"model": "demo-model", "input": "__C__"}),
    "images": ("/v1/images/generations", {"model": "demo-model", "prompt": "__C__"}),
    "speech": ("/v1/audio/speech", {"model": "demo-model", "input": "__C__", "voice": "v"}),
    "decisions": ("/v1/decisions", {"model": "demo-model", "input": "__C__"}),
    "velmora": ("/v1/velmora", {"model": "demo-model", "input": "__C__"}),
}
HALVES = ["\\ud800", "x\\udfff", "\\ud83d\\u0041", "\\ude00\\ud83d"]


@pytest.mark.parametrize("route", ROUTES)
def test_half_a_surrogate_pair_is_the_requests_fault_on_every_route(route):
    path, body = ROUTES[route]
    plane = GatewayPlane([])
    with running_gateway(plane) as gateway:
        # The large form within the smallest limit (speech, 128 KiB).
        for pad in ("", LARGE_PAD[:100_000] + EMOJI):
            for half in HALVES:
                text = json.dumps(body).replace("__C__", pad + half).encode()
                r = httpx.post(gateway.base_url + path, content=text, headers=AUTH, timeout=60)
                assert r.status_code == 400, (route, half, r.text)
                error = r.json()["error"]
                assert error["type"] == "invalid_request_error", error
                if route not in ("messages", "count_tokens"):
                    assert error["code"] == "invalid_json", error
                assert "surrogate" in error["message"] and "line 1 column" in error["message"], error
        # Refused before anything is asked of the host but who is calling.
        assert {c.method for c in plane.calls} <= {"authenticate"}, [c.method for c in plane.calls]
