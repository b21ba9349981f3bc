"""What the gateway builds from a JSON body stays within the request-body
budget: with a control plane that passes the client's body through as the
rung's payload, the parsed payload, the admit argument, the admission reply
and the bytes sent upstream are charged against the process's 512 MiB beside
the body, so that bodies whose tree would be tens of times their text are
answered 503 "gateway_unavailable" and resident memory stays within the
budget plus the host's own strings. Every client of a keyed answer reads
the one stored answer in place, so that clients which never read hold no
copy of it. A provider's honest reply is held to the same budget: what does
not fit is the gateway's own 503, never the provider's fault. The figures
per shape and route are printed by
bench/json_body_memory.py."""
from __future__ import annotations

import concurrent.futures
import contextlib
import json
import os
import threading
import time
from typing import Callable

import pytest

from fake_providers import FakeProvider, Reply, honest_embeddings, openai_stream
from gateway_harness import TEST_KEY, rung
from pinned_gateway import first_processors, longest_idle, pinned_gateway, reset_peak, resident_kib

MIB = 1 << 20
BUDGET = 512 * MIB
# The longest a reply waits for room on the memory budget (s).
ROOM_WAIT = 10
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


def post_json(port: int, path: str, body: bytes, headers: dict | None = None) -> tuple[int, dict, dict]:
    """Posts `body` to `path` (with the test key as a bearer unless `headers`
    say otherwise); the status, the headers and the parsed answer."""
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=240)
    try:
        connection.request("POST", path, body=body,
                           headers={"content-type": "application/json",
                                    **(headers or {"authorization": f"Bearer {TEST_KEY}"})})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), json.loads(response.read() or b"null")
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

            before = reset_peak(pid)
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
            before = reset_peak(pid)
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
@pytest.mark.xdist_group("resident_memory")  # one at a time: each holds hundreds of MiB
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


ANSWER = 40 * MIB


def keyed_chat(body: bytes) -> bytes:
    """A whole HTTP/1.1 chat request with the idempotency key "k1"."""
    head = ("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\n"
            f"authorization: Bearer {TEST_KEY}\r\ncontent-type: application/json\r\n"
            f"idempotency-key: k1\r\ncontent-length: {len(body)}\r\n\r\n")
    return head.encode() + body


# Every client with the key is answered from the one stored answer: clients
# that join the run or come after it and never read hold no copy of it.
@pytest.mark.xdist_group("resident_memory")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
@pytest.mark.parametrize("clients, permits", [(20, None), (30, 2)])
def test_keyed_clients_that_do_not_read_share_the_one_stored_answer(clients: int, permits: int | None):
    import http.client
    import socket
    import threading

    body = json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]}).encode()
    pieces = ["a" * MIB] * (ANSWER // MIB)
    config = {"max_active_requests": permits} if permits else {}
    with FakeProvider() as provider:
        # The provider answers late, so that most clients join the run.
        url = provider.script("/v1/chat/completions", Reply(sse=openai_stream(*pieces), gaps={-1: 1.5}))
        with pinned_gateway({}, first_processors(2), route=[rung(url)], request_timeout_seconds=300,
                            **config) as (port, pid):
            time.sleep(0.5)
            before = reset_peak(pid)
            owner: dict = {}

            def read_owner() -> None:
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=240)
                connection.request("POST", "/v1/chat/completions", body=body,
                                   headers={"authorization": f"Bearer {TEST_KEY}", "idempotency-key": "k1",
                                            "content-type": "application/json"})
                response = connection.getresponse()
                owner["status"], owner["body"] = response.status, response.read()
                connection.close()

            reader = threading.Thread(target=read_owner)
            reader.start()
            time.sleep(0.5)
            idle = []
            for i in range(clients):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", port))
                s.sendall(keyed_chat(body))
                idle.append(s)
                if i == clients // 2:
                    reader.join(240)  # the rest replay the stored answer
            reader.join(240)
            time.sleep(2)
            peak = resident_kib(pid)["VmHWM"] * 1024
            heads = []
            for s in idle:
                s.settimeout(30)
                heads.append(s.recv(12))
                s.close()

            assert owner["status"] == 200, owner["body"][:300]
            answer = json.loads(owner["body"])
            assert len(answer["choices"][0]["message"]["content"]) == ANSWER
            assert heads == [b"HTTP/1.1 200"] * clients
            # The run itself (the provider's reply, the answer built from it,
            # the stored answer) takes about four answers whatever the number
            # of clients; a copy per client would be twenty or thirty more.
            over = peak - before
            assert over < 6 * ANSWER, over / MIB


def response_create(items: bytes) -> str:
    return '{"type":"response.create","input":' + items.decode() + "}"


@pytest.mark.xdist_group("resident_memory")  # one at a time: each measures its gateway's peak
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_a_websocket_frame_is_charged_as_a_body_before_it_is_parsed():
    from websockets.sync.client import connect

    frame_bytes = 64 * MIB
    with FakeProvider() as provider:
        url = provider.script("/v1/chat/completions", Reply(sse=openai_stream("hello")))
        with pinned_gateway({}, first_processors(2), pass_through=rung(url),
                            request_timeout_seconds=300) as (port, pid):
            with connect(f"ws://127.0.0.1:{port}/v1/responses", additional_headers={"authorization": f"Bearer {TEST_KEY}"},
                         open_timeout=30, max_size=None) as ws:
                frame = response_create(nested_zeros(frame_bytes - 40))
                time.sleep(0.5)
                before = reset_peak(pid)
                ws.send(frame)
                refused = json.loads(ws.recv(timeout=240))
                peak = resident_kib(pid)["VmHWM"] * 1024
                del frame

                # Parsed, the frame would hold about 40 times its text: the
                # gateway's own 503 instead, within the budget beside the
                # frame's text (the socket's buffer and the message).
                assert (refused["type"], refused["status"]) == ("error", 503), refused
                assert refused["error"]["code"] == "gateway_unavailable", refused
                over = peak - before
                bound = BUDGET + 2 * frame_bytes
                assert over < bound, (over / MIB, bound / MIB)

                # The session goes on with the next frame.
                ws.send(response_create(b'"hi"'))
                answer = json.loads(ws.recv(timeout=60))
                assert answer.get("type") != "error", answer


@pytest.mark.xdist_group("resident_memory")  # one at a time: each measures its gateway's peak
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_a_token_count_reply_many_times_its_text_as_a_tree_is_relayed_as_text():
    # A count the host answers with a value tens of times its text once
    # parsed: relayed as text, it never becomes that tree, and the process
    # holds a few copies of its text, far below the tree and the budget.
    reply = nested_zeros(24 * MIB).decode()
    with pinned_gateway({"authenticate": "{}", "count_tokens": reply}, first_processors(2),
                        request_timeout_seconds=300) as (port, pid):
        import http.client

        before = reset_peak(pid)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=240)
        connection.request("POST", "/v1/messages/count_tokens", body=b'{"messages":[]}',
                           headers={"x-api-key": TEST_KEY, "content-type": "application/json"})
        response = connection.getresponse()
        answer = response.read()
        connection.close()
        peak = resident_kib(pid)["VmHWM"] * 1024
        assert (response.status, answer) == (200, reply.encode())
        assert peak - before < 8 * 24 * MIB, (peak - before) / MIB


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


def rise_since(pid: int) -> Callable[[], int]:
    """Starts watching `pid`'s peak resident memory; the returned function
    gives its rise over the memory resident now."""
    before = reset_peak(pid)
    return lambda: resident_kib(pid)["VmHWM"] * 1024 - before


def settled_classes(calls: list) -> list:
    return sorted((json.loads(argument)["failure"] or {}).get("failure_class", "completed")
                  for method, argument in calls if method == "settle")


# Whole answers gathered for clients that asked for no stream are charged to
# their requests as they grow, and take the room in turns: every one is
# served whole, settled "completed", and together they stay near the budget.
@pytest.mark.xdist_group("resident_memory")  # one at a time: each measures its gateway's peak
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_whole_answers_are_charged_as_they_are_gathered():
    clients = 20
    body = json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]}).encode()
    calls: list = []
    with FakeProvider() as provider:
        url = provider.script("/v1/chat/completions", Reply(sse=openai_stream(*["a" * MIB] * (ANSWER // MIB))))
        with pinned_gateway({}, first_processors(2), calls, pass_through=rung(url),
                            request_timeout_seconds=300) as (port, pid):
            time.sleep(0.5)
            rise = rise_since(pid)
            with concurrent.futures.ThreadPoolExecutor(clients) as pool:
                results = list(pool.map(lambda _: post_chat(port, body), range(clients)))
            over = rise()
            # Once they are done, one is served whole.
            status, answer = post_chat(port, body)
            assert status == 200, answer

    for status, answer in results:
        assert status == 200, answer
        assert len(answer["choices"][0]["message"]["content"]) == ANSWER
    assert settled_classes(calls) == ["completed"] * (clients + 1)
    assert over < 1.3 * BUDGET, over / MIB


# The body goes into the control plane's argument in the form the
# interpreter holds in fewer bytes: one emoji in a long ASCII body is
# escaped in the body's own JSON, so that neither the argument nor the body
# a pass-through host takes from it (nor its reply) is held at four bytes a
# character. The provider still reads the emoji.
@pytest.mark.xdist_group("resident_memory")  # one at a time: each measures its gateway's peak
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_a_wide_character_does_not_widen_the_argument():
    size = 48 * MIB
    body = json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "a" * size + "\U0001F600"}]},
                      ensure_ascii=False).encode()
    with FakeProvider() as provider:
        url = provider.script("/v1/chat/completions", Reply(sse=openai_stream("hello")))
        with pinned_gateway({}, first_processors(2), pass_through=rung(url),
                            request_timeout_seconds=300) as (port, pid):
            time.sleep(0.5)
            rise = rise_since(pid)
            status, answer = post_chat(port, body)
            over = rise()
    assert status == 200, answer
    content = provider.requests_to("/v1/chat/completions")[0].body["messages"][0]["content"]
    assert len(content) == size + 1 and content.endswith("\U0001F600")
    assert over < 1.3 * BUDGET, over / MIB


# Requests whose replies wait for room give back what they set aside for
# their admission before they wait: a batch that fits is served as the
# replies come, not after each waited out the wait's ten seconds. The
# provider answers the five together, so that all five wait at once. Kept
# waiting on each other's room, the gateway would stand idle through much
# of those ten seconds; served in turns, it is never idle for long, however
# long a busy machine makes each turn (about a second alone).
@pytest.mark.alone
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_requests_waiting_for_reply_room_make_progress():
    clients, items = 5, 512
    reply = honest_embeddings(items)
    assert 10 * MIB <= len(reply) < 11 * MIB
    # Many short inputs: a tree several times the text, set aside at admission.
    body = json.dumps({"model": "demo-model", "input": ["a" * 100] * (24 * MIB // 103)}).encode()
    assert 24 * MIB <= len(body) < 25 * MIB

    def timed(_: int) -> tuple[int, float, dict]:
        began = time.monotonic()
        status, _headers, answer = post_json(port, "/v1/embeddings", body)
        return status, time.monotonic() - began, answer

    with FakeProvider(keep_bodies=False) as provider:
        url = provider.script("/v1/embeddings", Reply(raw=reply, headers={"content-type": "application/json"},
                                                      together=threading.Barrier(clients)))
        with pinned_gateway({}, first_processors(2), pass_through=rung(url), pass_through_items=items,
                            request_timeout_seconds=300) as (port, pid):
            time.sleep(0.5)
            rise = rise_since(pid)
            with longest_idle(pid) as idle, concurrent.futures.ThreadPoolExecutor(clients) as pool:
                results = list(pool.map(timed, range(clients)))
            over = rise()
    for status, _took, answer in results:
        assert status == 200, answer
        assert len(answer["data"]) == items
    # A quarter of the wait: seven times the longest pause between turns
    # seen with every processor kept busy; kept waiting on each other's
    # room, the five leave the gateway idle for over half of it.
    assert idle[0] < ROOM_WAIT / 4, (idle, [took for _, took, _ in results])
    assert over < 1.3 * BUDGET, over / MIB


# A token count builds no tree of its body: it sets aside the body's text
# and the argument written from it, so that a 40 MiB conversation (whose
# tree would pass the budget) is counted on an idle gateway.
@pytest.mark.xdist_group("resident_memory")  # one at a time: each measures its gateway's peak
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_a_large_token_count_is_served_on_an_idle_gateway():
    turns = '{"role":"user","content":"hello there, how are you"},{"role":"assistant","content":"fine thanks"}'
    body = ('{"model":"demo-model","messages":[' + ",".join([turns] * (40 * MIB // (len(turns) + 1))) + "]}").encode()
    with pinned_gateway({"authenticate": "{}", "count_tokens": '{"input_tokens":7}'}, first_processors(2),
                        request_timeout_seconds=300) as (port, pid):
        time.sleep(0.5)
        rise = rise_since(pid)
        status, _headers, answer = post_json(port, "/v1/messages/count_tokens", body,
                                             {"x-api-key": TEST_KEY, "anthropic-version": "2023-06-01"})
        over = rise()
    assert (status, answer) == (200, {"input_tokens": 7})
    assert over < 1.3 * BUDGET, over / MIB


def stream_request(body: bytes) -> bytes:
    """A whole HTTP/1.1 chat request for `body`."""
    head = ("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\n"
            f"authorization: Bearer {TEST_KEY}\r\ncontent-type: application/json\r\n"
            f"content-length: {len(body)}\r\n\r\n")
    return head.encode() + body


def streamed_content(sock) -> tuple[int, str, list]:
    """Reads a streamed chat answer from `sock`: its status, the text of its
    deltas and its events' data (keep-alive comments left out)."""
    import http.client

    response = http.client.HTTPResponse(sock, method="POST")
    response.begin()
    text = response.read().decode()
    data = [line[len("data: "):] for line in text.split("\n") if line.startswith("data: ")]
    content = "".join((json.loads(d)["choices"] or [{}])[0].get("delta", {}).get("content") or ""
                      for d in data if d != "[DONE]")
    return response.status, content, data


# Streams whose clients do not read while their provider sends deltas of a
# MiB: each holds the frames queued for its client and no more (the next
# delta waits at the provider), so that 48 of them stay within the budget;
# once their clients read, each gets its whole answer.
@pytest.mark.xdist_group("resident_memory")  # one at a time: each measures its gateway's peak
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_streams_whose_clients_do_not_read_hold_their_queues_only():
    import socket

    clients, deltas = 48, 16
    body = json.dumps({"stream": True, "model": "demo-model", "messages": [{"role": "user", "content": "hi"}]},
                      separators=(",", ":")).encode()
    with FakeProvider() as provider:
        url = provider.script("/v1/chat/completions", Reply(sse=openai_stream(*["a" * MIB] * deltas)))
        with pinned_gateway({}, first_processors(2), pass_through=rung(url),
                            request_timeout_seconds=300) as (port, pid):
            time.sleep(0.5)
            rise = rise_since(pid)
            idle = []
            for _ in range(clients):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", port))
                s.sendall(stream_request(body))
                idle.append(s)
            time.sleep(4)
            over = rise()
            answers = []
            for s in idle:
                s.settimeout(120)
                answers.append(streamed_content(s))
                s.close()
    for status, content, data in answers:
        assert status == 200
        assert content == "a" * (deltas * MIB)
        assert data[-1] == "[DONE]"
    assert over < 1.3 * BUDGET, over / MIB


def leave_after(port: int, request: bytes, read: int, seconds: float) -> None:
    """Sends `request` (all of it), reads up to `read` bytes of the answer
    and leaves after `seconds`."""
    import socket

    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        with contextlib.suppress(OSError):
            s.sendall(request)
            if read:
                s.recv(read)
            time.sleep(seconds)


def _reset_h2_stream(port: int, body: bytes) -> None:
    """A streamed HTTP/2 request whose client resets its stream 2 s in."""
    import httpx

    with httpx.Client(http1=False, http2=True, timeout=60) as client:
        with contextlib.suppress(httpx.HTTPError):
            # In pieces: the client would copy one large piece for every frame.
            pieces = iter([body[i:i + MIB] for i in range(0, len(body), MIB)])
            with client.stream("POST", f"http://127.0.0.1:{port}/v1/chat/completions", content=pieces,
                               headers={"authorization": f"Bearer {TEST_KEY}", "content-type": "application/json",
                                        "content-length": str(len(body))}) as response:
                began = time.monotonic()
                for _ in response.iter_raw():
                    if time.monotonic() - began > 2:
                        break


def _websocket_then_close(port: int, frame: str) -> None:
    from websockets.sync.client import connect

    with contextlib.suppress(Exception):
        with connect(f"ws://127.0.0.1:{port}/v1/responses", additional_headers={"authorization": f"Bearer {TEST_KEY}"},
                     open_timeout=30, max_size=None) as ws:
            ws.send(frame)
            time.sleep(0.5)


# Two rounds of mixed load at once against a provider that streams 60 ticks
# 0.2 s apart: streams whose clients read 100 bytes and leave, whole
# requests whose clients leave after 2 s, bodies past the limit, bodies cut
# half-way, HTTP/2 streams reset at 2 s, WebSocket sessions that send a
# 16 MiB frame and close. Every copy they make is counted or bounded: the
# process stays within 1.3 times the bound.
#
# What it measures is the copies, so glibc maps every block of 1 MiB or
# more afresh here: with its default, a freed block of up to 32 MiB stays in
# its thread's heap, and what lies at a heap's top stays resident until
# that thread needs it again (the gateway gives the rest back as it goes),
# so how much of it was resident at the peak followed how the threads were
# scheduled. On two processors the peak rose 437 to 483 MiB beside busy
# loops, 470 to 581 MiB beside a compiler and 697 MiB (past the bound) in a
# full run beside three others; with blocks mapped afresh, 329 to 335 MiB
# beside a compiler.
@pytest.mark.alone
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_mixed_load_stays_within_the_bound():
    size = 16 * MIB
    streamed = json.dumps({"stream": True, "model": "demo-model",
                           "messages": [{"role": "user", "content": "a" * size}]}).encode()
    whole = one_string(size)
    too_large = one_string(64 * MIB)
    cut = stream_request(whole)[: len(whole) // 2]
    frame = json.dumps({"type": "response.create", "model": "demo-model", "input": "a" * size})
    loads = ([lambda: leave_after(port, stream_request(streamed), 100, 0)] * 6
             + [lambda: leave_after(port, stream_request(whole), 0, 2)] * 6
             + [lambda: leave_after(port, stream_request(too_large), 100, 0)] * 6
             + [lambda: leave_after(port, cut, 0, 0)] * 4
             + [lambda: _reset_h2_stream(port, streamed)] * 4
             + [lambda: _websocket_then_close(port, frame)] * 3)
    with FakeProvider(keep_bodies=False) as provider:
        url = provider.script("/v1/chat/completions",
                              Reply(sse=openai_stream(*["tick"] * 60), gaps={i: 0.2 for i in range(1, 61)}))
        with pinned_gateway({}, first_processors(2), pass_through=rung(url), request_timeout_seconds=300,
                            environment={"MALLOC_MMAP_THRESHOLD_": str(MIB)}) as (port, pid):
            time.sleep(0.5)
            rise = rise_since(pid)
            for _ in range(2):
                with concurrent.futures.ThreadPoolExecutor(len(loads)) as pool:
                    list(pool.map(lambda load: load(), loads))
            over = rise()
            status, answer = post_chat(port, one_string(100))
    assert status == 200, answer
    assert over < 1.3 * BUDGET, over / MIB
