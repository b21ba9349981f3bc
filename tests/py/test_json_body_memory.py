"""What the gateway builds from a JSON body stays within the request-body
budget: with a control plane that passes the client's body through as the
rung's payload, the parsed payload, the admit argument, the admission reply
and the bytes sent upstream are charged against the process's 512 MiB beside
the body, so that bodies whose tree would be tens of times their text are
answered 503 "gateway_unavailable" and resident memory stays within the
budget plus the host's own strings. A provider's honest reply is held to
the same budget: what does not fit is the gateway's own 503, never the
provider's fault. The figures per shape and route are printed by
bench/json_body_memory.py."""
from __future__ import annotations

import concurrent.futures
import json
import os
import threading
import time

import pytest

from fake_providers import FakeProvider, Reply, honest_embeddings, openai_stream
from gateway_harness import TEST_KEY, rung
from pinned_gateway import first_processors, pinned_gateway, resident_kib

MIB = 1 << 20
BUDGET = 512 * MIB
BODY = 32 * MIB


def post_chat(port: int, body: bytes) -> tuple[int, dict]:
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=240)
    try:
        connection.request("POST", "/v1/chat/completions", body=body,
                           headers={"authorization": f"Bearer {TEST_KEY}", "content-type": "application/json"})
        response = connection.getresponse()
        return response.status, json.loads(response.read() or b"null")
    finally:
        connection.close()


def nested_zeros(size: int) -> bytes:
    """`[[0],[0],…]` of `size` bytes: about 40 times its text once parsed."""
    return b"[" + b",".join([b"[0]"] * ((size - 2) // 4)) + b"]"


def one_string(size: int) -> bytes:
    """A chat body whose one message is `size` bytes of text: a tree no larger
    than its text."""
    return json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "a" * size}]}).encode()


# Under the sanitizers' run time the allocator pads and quarantines every
# block: resident memory measures it, not us.
@pytest.mark.xdist_group("resident_memory")  # one at a time: each measures its gateway's peak
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_worst_shape_bodies_stay_within_the_budget_and_are_refused_503():
    with FakeProvider() as provider:
        url = provider.script("/v1/chat/completions",
                              *[Reply(sse=openai_stream("hello")) for _ in range(3)])
        with pinned_gateway({}, first_processors(2), pass_through=rung(url),
                            request_timeout_seconds=300) as (port, pid):
            # A large body the budget holds, parsed, passes through whole.
            status, answer = post_chat(port, one_string(BODY))
            assert status == 200, answer
            assert answer["choices"][0]["message"]["content"] == "hello"
            assert len(provider.requests_to("/v1/chat/completions")[0].body["messages"][0]["content"]) == BODY
            time.sleep(0.5)

            before = resident_kib(pid)["VmRSS"] * 1024
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # the peak from here on
            bodies = [nested_zeros(BODY)] * 4
            with concurrent.futures.ThreadPoolExecutor(len(bodies)) as pool:
                results = list(pool.map(lambda body: post_chat(port, body), bodies))
            peak = resident_kib(pid)["VmHWM"] * 1024

            # Each alone would hold more than the budget once parsed.
            for status, answer in results:
                assert status == 503, answer
                assert answer["error"]["code"] == "gateway_unavailable", answer
            # The budget, and per request the host's strings (the argument it
            # was handed, the body in it, the reply it wrote) with margin.
            bound = BUDGET + len(bodies) * 4 * BODY
            over = peak - before
            assert over < bound, (over / MIB, bound / MIB)
            # The gateway still serves once they are gone.
            status, answer = post_chat(port, one_string(1024))
            assert status == 200, answer


def post_embeddings(port: int, inputs: int) -> tuple[int, dict, dict]:
    import http.client

    body = json.dumps({"model": "demo-model", "input": ["a"] * inputs}).encode()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=240)
    try:
        connection.request("POST", "/v1/embeddings", body=body,
                           headers={"authorization": f"Bearer {TEST_KEY}", "content-type": "application/json"})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), json.loads(response.read() or b"null")
    finally:
        connection.close()


# Replies of 2,048 vectors of 1,536 numbers (40 MiB of text each) to
# concurrent clients: three fit in the budget together and are all served;
# of six, those that fit are served and the others get the gateway's own
# 503 "gateway_unavailable", their attempts settled as the gateway's
# ("unavailable"), never as a provider failure.
@pytest.mark.xdist_group("resident_memory")  # one at a time: each holds hundreds of MiB
@pytest.mark.parametrize("clients", [3, 6])
def test_honest_replies_are_served_or_refused_as_the_gateways_own(clients):
    reply = honest_embeddings()
    assert 40 * MIB <= len(reply) < 41 * MIB
    calls: list = []
    with FakeProvider() as provider:
        url = provider.script("/v1/embeddings", Reply(raw=reply, headers={"content-type": "application/json"},
                                                      together=threading.Barrier(clients)))
        with pinned_gateway({}, first_processors(2), calls, pass_through=rung(url), pass_through_items=2048,
                            request_timeout_seconds=300) as (port, _):
            with concurrent.futures.ThreadPoolExecutor(clients) as pool:
                results = list(pool.map(lambda _: post_embeddings(port, 2048), range(clients)))

    served = 0
    for status, headers, answer in results:
        if status == 200:
            served += 1
            assert len(answer["data"]) == 2048
            assert len(answer["data"][2047]["embedding"]) == 1536
            continue
        assert status == 503, answer
        assert answer["error"]["code"] == "gateway_unavailable", answer
        assert headers.get("retry-after") == "2", headers
    settled = sorted((json.loads(argument)["outcome"], (json.loads(argument)["failure"] or {}).get("failure_class"))
                     for method, argument in calls if method == "settle")
    assert settled == sorted([("completed", None)] * served + [("failed", "unavailable")] * (clients - served))
    if clients == 3:
        assert served == 3
