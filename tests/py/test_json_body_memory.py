"""What the gateway builds from a JSON body stays within the request-body
budget: with a control plane that passes the client's body through as the
rung's payload, the parsed payload, the admit argument, the admission reply
and the bytes sent upstream are charged against the process's 512 MiB beside
the body, so that bodies whose tree would be tens of times their text are
answered 503 "gateway_unavailable" and resident memory stays within the
budget plus the host's own strings. The figures per shape and route are
printed by bench/json_body_memory.py."""
from __future__ import annotations

import concurrent.futures
import json
import os
import threading
import time

import pytest

from fake_providers import FakeProvider, Reply, openai_stream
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


def post_stream_started(port: int, body: bytes, started: threading.Event, statuses: list) -> None:
    """Posts a chat body; `started` is set once the answer's head (or the
    failure) is in, and the status is added once the answer has ended."""
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=240)
    try:
        connection.request("POST", "/v1/chat/completions", body=body,
                           headers={"authorization": f"Bearer {TEST_KEY}", "content-type": "application/json"})
        response = connection.getresponse()
        started.set()
        text = response.read()
        statuses.append((response.status, json.loads(text) if response.status != 200 else None))
    except (OSError, http.client.HTTPException) as e:
        statuses.append((0, repr(e)))
    finally:
        started.set()
        connection.close()


def stream_body(size: int) -> bytes:
    """A chat body of `size` bytes asking for a stream: one long message."""
    head = b'{"stream":true,"model":"demo-model","messages":[{"role":"user","content":"'
    return head + b"a" * (size - len(head) - 4) + b'"}]}'


# Streams begun one after another, each held open by its provider after its
# first event until the last has begun: what each keeps of its body (the
# bytes sent upstream) stays charged until it ends, so that the streams
# let in stay within the budget and the others are refused at once.
@pytest.mark.alone
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_live_streams_keep_their_bodies_within_the_budget():
    clients, size = 24, 60 * MIB
    with FakeProvider(keep_bodies=False) as provider:
        url = provider.script("/v1/chat/completions", Reply(sse=openai_stream("hello"), gaps={2: 20.0}))
        with pinned_gateway({}, first_processors(2), pass_through=rung(url),
                            request_timeout_seconds=300) as (port, pid):
            time.sleep(0.5)
            before = resident_kib(pid)["VmRSS"] * 1024
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
            body = stream_body(size)
            statuses: list = []
            threads = []
            began = time.monotonic()
            for _ in range(clients):
                started = threading.Event()
                threads.append(threading.Thread(target=post_stream_started, args=(port, body, started, statuses)))
                threads[-1].start()
                assert started.wait(60)
            staged = time.monotonic() - began
            time.sleep(0.5)
            peak = resident_kib(pid)["VmHWM"] * 1024
            for thread in threads:
                thread.join(120)
            # Once they have ended, their charges are back: a body that needs
            # most of the budget is served.
            provider.script("/v1/chat/completions", Reply(sse=openai_stream("hello")))
            status, answer = post_chat(port, one_string(size))
            assert status == 200, answer

    served = [s for s, _ in statuses if s == 200]
    refused = [answer for s, answer in statuses if s != 200]
    assert served, statuses
    for answer in refused:
        assert answer["error"]["code"] == "gateway_unavailable", answer
    # The provider saw only the streams let in (and the last body).
    assert len(provider.requests_to("/v1/chat/completions")) == len(served) + 1
    # The budget, and the host's own strings of the one request admitted at
    # a time (the argument it was handed, the body in it, the reply it
    # wrote) with margin.
    over = peak - before
    bound = BUDGET + 4 * size
    assert over < bound, (over / MIB, bound / MIB, len(served))


# Bodies at once: those that fit are served whole, the others are refused at
# once with the gateway's own 503 before any provider is asked, never all
# cut part-way. A body of one long message fits several times over; one of
# many small parts (whose tree is about nine times its text) or of zeros
# (twelve times) once.
@pytest.mark.alone
@pytest.mark.parametrize("shape,clients,all_fit", [("one string", 6, True), ("text parts", 6, False),
                                                   ("[0,...]", 4, False)])
def test_concurrent_bodies_are_served_or_refused_at_once(shape, clients, all_fit):
    size = 10 * MIB
    if shape == "one string":
        body = one_string(size)
    elif shape == "[0,...]":
        body = b'{"model":"demo-model","messages":[],"x":' + b"[" + b",".join([b"0"] * (size // 2 - 40)) + b"]}"
    else:
        part = {"type": "text", "text": "hi"}
        count = size // (len(json.dumps(part, separators=(",", ":"))) + 1)
        body = json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": [part] * count}]},
                          separators=(",", ":")).encode()
    with FakeProvider(keep_bodies=False) as provider:
        url = provider.script("/v1/chat/completions", Reply(sse=openai_stream("hello")))
        with pinned_gateway({}, first_processors(2), pass_through=rung(url),
                            request_timeout_seconds=300) as (port, _):
            with concurrent.futures.ThreadPoolExecutor(clients) as pool:
                results = list(pool.map(lambda _: post_chat(port, body), range(clients)))
    served = [answer for status, answer in results if status == 200]
    for status, answer in results:
        if status == 200:
            assert answer["choices"][0]["message"]["content"] == "hello", answer
        else:
            assert status == 503 and answer["error"]["code"] == "gateway_unavailable", (status, answer)
    assert served, results
    assert len(provider.requests_to("/v1/chat/completions")) == len(served)
    if all_fit:
        assert len(served) == clients, results
