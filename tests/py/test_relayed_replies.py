"""A host reply is judged by what its route reads of it: a reply the route
sends on keeps every number as the host wrote it, however wide; a member the
route never reads is not judged; a member read as a number still has to be
one that 64 bits carry."""
from __future__ import annotations

import base64
import json

import httpx
import pytest

from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, FakeControlPlane, running_gateway, rung, serving
from test_control_plane_faults import diagnostic_lines

AUTH = {"authorization": f"Bearer {TEST_KEY}", "x-api-key": TEST_KEY}
WIDE = ["18446744073709551616", "-9223372036854775809", "123456789012345678901234567890"]
MESSAGES = [{"role": "user", "content": "Say hello"}]


def holding(number: str, template: str) -> str:
    """`template` with each `N` standing for `number` as written."""
    return template.replace("N", number)


def get(path: str):
    return lambda base: httpx.get(base + path, headers=AUTH, timeout=30)


COUNT = {"model": "demo-model", "max_tokens": 64, "messages": MESSAGES}

# (route, its method, the request, the host's relayed JSON with N for the
# number, the envelope's status or None for a reply sent on whole)
RELAYED = [
    ("models", get("/v1/models"), '{"object":"list","data":[{"id":"m","created":N}]}', None),
    ("model_detail", get("/v1/models/m"), '{"id":"m","created":N,"tiers":[N, 1.5, -0, 1e2]}', None),
    ("usage_json", get("/usage.json"), '{"spent":N, "keys":[{"n":N}]}', None),
    ("metrics_json", get("/metrics.json"), '{"requests_total":N}', None),
    ("count_tokens", lambda base: httpx.post(base + "/v1/messages/count_tokens", json=COUNT, headers=AUTH,
                                             timeout=30), '{"input_tokens":N}', None),
    ("file_retrieve", get("/v1/files/f1"), '{"id":"f1","bytes":N}', 200),
    ("batch_retrieve", get("/v1/batches/b1"), '{"id":"b1","request_counts":{"total":N}}', 200),
    ("batch_list", get("/v1/batches"), '{"data":[{"id":"b1","created_at":N}]}', 200),
    ("batch_cancel", lambda base: httpx.post(base + "/v1/batches/b1/cancel", headers=AUTH, timeout=30),
     '{"id":"b1","cancelled_at":N}', 200),
    ("file_content", get("/v1/files/f1/content"), '{"error":{"message":"gone","at":N}}', 404),
]


@pytest.mark.parametrize("method, send, template, status", RELAYED, ids=[row[0] for row in RELAYED])
def test_a_relayed_reply_keeps_the_hosts_digits(method, send, template, status):
    # A wide number at the edges of 64 bits and far past them, in the same
    # reply as the numbers the writer has always written its own way.
    replies = [holding(number, template) for number in WIDE]
    sent = iter(replies if status is None else [f'{{"status": {status}, "body": {r}}}' for r in replies])
    script = {method: lambda argument: next(sent)}
    plane = FakeControlPlane({"authenticate": "{}", **script})
    with running_gateway(plane, native_usage_enabled=True) as gw:
        for number, reply in zip(WIDE, replies):
            r = send(gw.base_url)
            assert r.status_code == (status or 200), r.text
            # Python reads every integer exactly: equal values, equal digits.
            assert json.loads(r.text) == json.loads(reply)
            assert number in r.text and " " not in r.text


# (route, its method, the request, the host's reply with N for an integer
# in a member the route does not read, what the client gets)
UNREAD = [
    ("metrics_text", get("/metrics"), '{"text":"up 1\\n","v":N}', b"up 1\n"),
    ("usage_page", get("/usage"), '{"html":"<p>ok</p>","v":[N]}', b"<p>ok</p>"),
    ("file_content", get("/v1/files/f1/content"),
     '{"status":200,"body":{"content_b64":"' + base64.b64encode(b'{"a":1}\n').decode() + '","bytes":N}}',
     b'{"a":1}\n'),
]


@pytest.mark.parametrize("method, send, template, content", UNREAD, ids=[row[0] for row in UNREAD])
def test_a_wide_integer_the_route_does_not_read_is_not_judged(method, send, template, content):
    plane = FakeControlPlane({"authenticate": "{}", method: holding(WIDE[0], template)})
    with running_gateway(plane, native_usage_enabled=True) as gw:
        r = send(gw.base_url)
        assert (r.status_code, r.content) == (200, content), r.text


def test_a_wide_integer_beside_the_replay_key_is_not_judged():
    with FakeProvider() as provider:
        url = provider.script("/a", Reply(sse=openai_stream("Hello")))
        with serving([rung(url)]) as (gateway, plane):
            claim = plane.script["claim_scope"]
            plane.script["claim_scope"] = lambda argument: claim(argument)[:-1] + ',"v":' + WIDE[0] + "}"
            r = httpx.post(gateway.base_url + "/v1/chat/completions", timeout=30,
                           json={"model": "demo-model", "messages": MESSAGES},
                           headers={**AUTH, "idempotency-key": "k1"})
            assert r.status_code == 200, r.text
            assert len(plane.calls_to("claim_scope")) == 1


def test_a_wide_status_is_still_the_hosts_fault(capfd):
    # The envelope's status is read as a number: one past 64 bits cannot be
    # a status, and its body is not sent under a status the host did not mean.
    plane = FakeControlPlane({"authenticate": "{}",
                              "file_retrieve": '{"status": 18446744073709551816, "body": {"id": "f1"}}'})
    with running_gateway(plane) as gw:
        capfd.readouterr()
        r = httpx.get(gw.base_url + "/v1/files/f1", headers=AUTH, timeout=30)
        assert r.status_code == 500 and r.json()["error"]["type"] == "api_error"
    lines = diagnostic_lines(capfd.readouterr().err, "wire_contract_failed")
    assert [(line["contract"], line["member"]) for line in lines] == [("file_retrieve", "status")]
