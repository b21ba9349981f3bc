#!/usr/bin/env python3
"""Resident memory of the gateway under JSON bodies whose parsed tree is many
times their text. A control plane that passes the client's body through as
the rung's `upstream_payload` (spliced into the admission reply as text,
never parsed by the host) admits every request; N clients at once each POST a
body of SIZE bytes in one shape to one route. What the gateway derives from a
body (the admit argument, the admission reply, the parsed payload, the bytes
sent upstream, a provider's reply parsed for it) is charged against the
process's request-body budget (512 MiB) beside the body; requests past it
are answered 503 "gateway_unavailable".

Then the provider's side: one small request per client on the images and
embeddings routes, each answered with a valid reply padded to SIZE bytes
with `"pad":[0,0,…]`; and honest embeddings replies of 2,048 vectors of
1,536 numbers (40 MiB each) to 3, 6 and 12 clients at once, with the
settlements' failure classes (each request served, or refused with the
gateway's own 503 and settled "unavailable", never as the provider's fault).

Then keyed replays ("replay" in ROUTES): one client asks for a whole chat
answer of 40 MiB with an idempotency key, and N clients send the same keyed
request while it runs and after it, and never read; every one of them is
answered from the one stored answer.

Then the other ways a body arrives or is copied: `response.create` frames of
SIZE bytes on the Responses WebSocket (one session, and three at once), a
chat request of 10 MiB whose host answers one tool-search round with the
body as the round's rung again, and `/v1/messages/count_tokens` (with the
model routes above).

Then, with "streams", 24 chat streams of 60 MiB bodies, begun one after
another, that a slow provider holds open after their first event until the
last has begun; with "streams_unread", 48 chat streams of 1 MiB deltas
whose clients read nothing for four seconds; with "bodies", 4 and 6
concurrent 10 MiB chat bodies of one long message (each served, or
refused at once with 503).

Then the copies a request makes besides its body's: with "answers", 20
unkeyed chat requests at once whose provider streams a whole answer of 40
MiB (gathered for a client that asked for no stream); with "wide", a chat
body of SIZE bytes of ASCII and one emoji through the pass-through host;
with "waiters", five embeddings requests of 24 MiB at once whose provider
answers 10 MiB to all five together (with the slowest answer's seconds);
with "count_tokens", also a 40 MiB conversation of short turns.

Prints, per route, shape and load, the answers by status and the peak
resident memory over the baseline before the load, in MiB and as a multiple
of one body, beside the budget. The gateway runs in a process of its own,
pinned with taskset to the first two allowed processors; each load gets a
fresh one.

usage: json_body_memory.py BUILD_DIR [SIZE_MIB [LOADS [ROUTES]]]
       (defaults: 64, "1,20", every route:
        chat,messages,responses,embeddings,batches,count_tokens,replies,replay,honest,websocket,round,
        streams,streams_unread,bodies,answers,wide,waiters)
"""

import collections
import concurrent.futures
import http.client
import http.server
import json
import os
import socket
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
BUDGET = 512 * MIB


def array_of(item: bytes, size: int) -> bytes:
    return b"[" + b",".join([item] * ((size - 2) // (len(item) + 1))) + b"]"


def nested(size: int) -> bytes:
    one = b'{"a":' * 120 + b"0" + b"}" * 120
    return array_of(one, size)


SHAPES = {
    "[0,...]": lambda size: array_of(b"0", size),
    '["a",...]': lambda size: array_of(b'"a"', size),
    "[[0],...]": lambda size: array_of(b"[0]", size),
    '120-deep {"a":...}': nested,
}

ROUTES = {
    "chat": "/v1/chat/completions",
    "messages": "/v1/messages",
    "responses": "/v1/responses",
    "embeddings": "/v1/embeddings",
    "batches": "/v1/batches",
    "count_tokens": "/v1/messages/count_tokens",
}
WEBSOCKET_SESSIONS = (1, 3)
ROUND_BODY = 10 * MIB


class Provider:
    """Answers every POST with `reply` after reading and dropping its body.
    With `hold` seconds, sends the reply's first `split` bytes, waits that
    long or until `release` is set, then the rest, and closes (a slow
    stream)."""

    def __init__(self) -> None:
        self.reply = b""
        self.content_type = "application/json"
        self.delay = 0.0
        self.hold = 0.0
        self.split = 0
        self.release = threading.Event()
        # Replies given before `reply`, one per request, in order.
        self.first: list[bytes] = []
        provider = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:
                pass

            def do_POST(self) -> None:  # noqa: N802
                left = int(self.headers.get("content-length") or 0)
                while left > 0:
                    left -= len(self.rfile.read(min(left, 1 << 20)))
                time.sleep(provider.delay)
                reply = provider.first.pop(0) if provider.first else provider.reply
                self.send_response(200)
                self.send_header("content-type", provider.content_type)
                if provider.hold:
                    self.send_header("connection", "close")
                    self.close_connection = True
                else:
                    self.send_header("content-length", str(len(reply)))
                self.end_headers()
                try:
                    if provider.hold:
                        self.wfile.write(reply[:provider.split])
                        self.wfile.flush()
                        provider.release.wait(provider.hold)
                        self.wfile.write(reply[provider.split:])
                    else:
                        self.wfile.write(reply)
                except ConnectionError:
                    pass  # the gateway stopped reading a reply past its budget

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self) -> str:
        return f"http://127.0.0.1:{self.server.server_address[1]}/v1/x"


def chat_stream(delta: dict | None = None, finish: str = "stop") -> bytes:
    chunk = {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
             "choices": [{"index": 0, "delta": delta or {"content": "hi"}, "finish_reason": finish}]}
    usage = dict(chunk, choices=[], usage={"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2})
    return b"".join(b"data: " + json.dumps(c).encode() + b"\n\n" for c in (chunk, usage)) + b"data: [DONE]\n\n"


def mib_deltas(count: int) -> bytes:
    """A chat stream of `count` deltas of 1 MiB of text each, then its end."""
    chunk = {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
             "choices": [{"index": 0, "delta": {"content": "a" * MIB}, "finish_reason": None}]}
    return (b"data: " + json.dumps(chunk).encode() + b"\n\n") * count + chat_stream()


def padded(reply: dict, size: int) -> bytes:
    text = json.dumps(reply).encode()
    return text[:-1] + b',"pad":' + array_of(b"0", size - len(text) - 8) + b"}"


def post(port: int, path: str, body: bytes, key: str, headers: dict | None = None) -> int:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    try:
        connection.request("POST", path, body=body,
                           headers={"authorization": f"Bearer {key}", "content-type": "application/json",
                                    **(headers or {})})
        response = connection.getresponse()
        response.read()
        return response.status
    except (OSError, http.client.HTTPException):
        return 0
    finally:
        connection.close()


def search_call() -> bytes:
    """A chat stream whose one output is a call of the gateway-run search tool."""
    call = {"tool_calls": [{"index": 0, "id": "c1", "type": "function",
                            "function": {"name": "search", "arguments": "{}"}}]}
    return chat_stream(call, "tool_calls")


def websocket_create(port: int, frame: str, key: str) -> int:
    """Sends one request frame on a session of its own; the status of its
    answer (200 for a completed response, else its error frame's)."""
    from websockets.sync.client import connect

    try:
        with connect(f"ws://127.0.0.1:{port}/v1/responses", additional_headers={"authorization": f"Bearer {key}"},
                     open_timeout=30, max_size=None) as ws:
            ws.send(frame)
            while True:
                message = json.loads(ws.recv(timeout=600))
                if message.get("type") == "error":
                    return message.get("status", 0)
                if message.get("object") == "response" or message.get("type") == "response.completed":
                    return 200
    except Exception:  # noqa: BLE001 (the session ended without an answer)
        return 0


def measure(provider: Provider, path: str, body: bytes, clients: int, round_tool: str | None = None,
            send=None, items: int = 1, recorded: list | None = None) -> tuple[dict, float]:
    from gateway_harness import TEST_KEY, rung
    from pinned_gateway import first_processors, pinned_gateway, reset_peak, resident_kib

    send = send or post
    with pinned_gateway({}, first_processors(2), recorded, pass_through=rung(provider.url()), round_tool=round_tool,
                        pass_through_items=items, request_timeout_seconds=600) as (port, pid):
        time.sleep(0.3)
        before = reset_peak(pid)
        with concurrent.futures.ThreadPoolExecutor(clients) as pool:
            statuses = list(pool.map(lambda _: send(port, path, body, TEST_KEY), range(clients)))
        alive = os.path.exists(f"/proc/{pid}/status")
        peak = resident_kib(pid)["VmHWM"] * 1024 if alive else float("nan")
    return dict(collections.Counter(statuses)), peak - before


def keyed_request(body: bytes, key: str) -> bytes:
    head = ("POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\n"
            f"authorization: Bearer {key}\r\ncontent-type: application/json\r\n"
            f"idempotency-key: k1\r\ncontent-length: {len(body)}\r\n\r\n")
    return head.encode() + body


def measure_keyed(provider: Provider, clients: int, permits: int | None) -> tuple[dict, float]:
    """One keyed client that reads its answer, and `clients` that send the
    same keyed request (half while it runs, half after) and never read."""
    import socket

    from gateway_harness import TEST_KEY, rung
    from pinned_gateway import first_processors, pinned_gateway, reset_peak, resident_kib

    body = json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]}).encode()
    config = {"max_active_requests": permits} if permits else {}
    with pinned_gateway({}, first_processors(2), route=[rung(provider.url())], request_timeout_seconds=600,
                        **config) as (port, pid):
        time.sleep(0.3)
        before = reset_peak(pid)
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            owner = pool.submit(post, port, "/v1/chat/completions", body, TEST_KEY, {"idempotency-key": "k1"})
            time.sleep(0.5)
            idle = []
            for i in range(clients):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", port))
                s.sendall(keyed_request(body, TEST_KEY))
                idle.append(s)
                if i == clients // 2:
                    owner.result()
            statuses = [owner.result()]
        time.sleep(2)
        peak = resident_kib(pid)["VmHWM"] * 1024
        for s in idle:
            s.settimeout(60)
            head = s.recv(12)
            statuses.append(int(head[9:12]) if head.startswith(b"HTTP/1.1 ") else 0)
            s.close()
    return dict(collections.Counter(statuses)), peak - before


def chat_body(size: int, stream: bool = False) -> bytes:
    """An honest chat body of `size` bytes: one long user message."""
    head = b'{"stream":true,' if stream else b"{"
    head += b'"model":"demo-model","messages":[{"role":"user","content":"'
    return head + b"a" * (size - len(head) - 4) + b'"}]}'


def live_streams(provider: Provider, body: bytes, clients: int) -> tuple[dict, float]:
    """Clients that each start once the one before has its stream's head (or
    its refusal), all held open by the provider until the last has begun:
    the peak resident memory over the baseline while they are open."""
    from gateway_harness import TEST_KEY, rung
    from pinned_gateway import first_processors, pinned_gateway, reset_peak, resident_kib

    provider.release.clear()
    statuses: list[int] = []
    with pinned_gateway({}, first_processors(2), pass_through=rung(provider.url()),
                        request_timeout_seconds=600) as (port, pid):
        time.sleep(0.3)
        before = reset_peak(pid)

        def one(started: threading.Event) -> None:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            try:
                connection.request("POST", ROUTES["chat"], body=body,
                                   headers={"authorization": f"Bearer {TEST_KEY}",
                                            "content-type": "application/json"})
                response = connection.getresponse()
                started.set()
                response.read()
                statuses.append(response.status)
            except (OSError, http.client.HTTPException):
                statuses.append(0)
            finally:
                started.set()
                connection.close()

        threads = []
        for _ in range(clients):
            started = threading.Event()
            threads.append(threading.Thread(target=one, args=(started,)))
            threads[-1].start()
            started.wait(120)
        time.sleep(1)
        peak = resident_kib(pid)["VmHWM"] * 1024
        provider.release.set()
        for thread in threads:
            thread.join()
    return dict(collections.Counter(statuses)), peak - before


def unread_streams(provider: Provider, body: bytes, clients: int) -> tuple[dict, float]:
    """Clients that ask for a stream and read nothing for four seconds, then
    read it whole: the peak resident memory over the baseline meanwhile."""
    from gateway_harness import TEST_KEY, rung
    from pinned_gateway import first_processors, pinned_gateway, reset_peak, resident_kib

    request = (f"POST {ROUTES['chat']} HTTP/1.1\r\nhost: x\r\nauthorization: Bearer {TEST_KEY}\r\n"
               f"content-type: application/json\r\ncontent-length: {len(body)}\r\n\r\n").encode() + body
    statuses: list[int] = []
    with pinned_gateway({}, first_processors(2), pass_through=rung(provider.url()),
                        request_timeout_seconds=600) as (port, pid):
        time.sleep(0.3)
        before = reset_peak(pid)
        idle = []
        for _ in range(clients):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", port))
            s.sendall(request)
            idle.append(s)
        time.sleep(4)
        peak = resident_kib(pid)["VmHWM"] * 1024
        for s in idle:
            s.settimeout(300)
            response = http.client.HTTPResponse(s, method="POST")
            try:
                response.begin()
                response.read()
                statuses.append(response.status)
            except (OSError, http.client.HTTPException):
                statuses.append(0)
            s.close()
    return dict(collections.Counter(statuses)), peak - before


def main() -> None:
    if len(sys.argv) not in (2, 3, 4, 5):
        raise SystemExit(__doc__)
    sys.path[:0] = [os.path.join(os.path.abspath(sys.argv[1]), "python"), os.path.join(ROOT, "tests", "py")]
    size = int(sys.argv[2]) * MIB if len(sys.argv) > 2 else 64 * MIB
    loads = [int(n) for n in (sys.argv[3] if len(sys.argv) > 3 else "1,20").split(",")]
    chosen = set(sys.argv[4].split(",")) if len(sys.argv) > 4 else set(ROUTES) | {"replies", "replay", "honest", "websocket", "round",
                                                                           "streams", "streams_unread", "bodies", "answers",
                                                                           "wide", "waiters"}
    provider = Provider()
    print(f"body {size / MIB:.0f} MiB, budget {BUDGET / MIB:.0f} MiB; peak resident memory over baseline")
    print(f"{'route':<22}{'shape':<22}{'clients':>8}{'MiB':>9}{'x body':>8}  statuses")

    def row(route: str, shape: str, clients: int, result: tuple[dict, float], of: int = size) -> None:
        statuses, over = result
        print(f"{route:<22}{shape:<22}{clients:>8}{over / MIB:>9.0f}{over / of:>8.1f}  {statuses}", flush=True)

    provider.content_type = "text/event-stream"
    provider.reply = chat_stream()
    if "websocket" in chosen:
        for shape in ("[[0],...]", "[0,...]", '120-deep {"a":...}', '["a",...]'):
            items = SHAPES[shape](size - 40)
            frame = ('{"type":"response.create","input":' + items.decode() + "}")
            for sessions in WEBSOCKET_SESSIONS:
                row("websocket frame", shape, sessions,
                    measure(provider, "", frame, sessions,
                            send=lambda port, _path, text, key: websocket_create(port, text, key)))
    if "round" in chosen:
        # The first attempt's search call is withheld for the round; the
        # round's rung (the body again) answers.
        for clients in (1,):
            provider.first = [search_call()] * clients
            row("chat, one search round", "[0,...]", clients,
                measure(provider, ROUTES["chat"], array_of(b"0", ROUND_BODY), clients, round_tool="search"),
                ROUND_BODY)
            row("chat, no round", "[0,...]", clients,
                measure(provider, ROUTES["chat"], array_of(b"0", ROUND_BODY), clients), ROUND_BODY)
            provider.first = []

    provider.content_type = "text/event-stream"
    provider.reply = chat_stream()
    for shape, make in SHAPES.items():
        body = make(size)
        for route, path in ROUTES.items():
            if route not in chosen:
                continue
            sent = body
            if route == "batches":
                sent = b'{"input_file_id":' + body[: size - 19] + b"}" if shape == "[0,...]" else body
                if shape != "[0,...]":
                    continue
            if route == "count_tokens" and shape != "[0,...]":
                continue  # the body is passed on as text, whatever its shape
            if route == "embeddings":
                provider.content_type = "application/json"
                provider.reply = json.dumps({"data": [{"index": 0, "embedding": [0.5]}],
                                             "usage": {"prompt_tokens": 1, "total_tokens": 1}}).encode()
            for clients in loads:
                row(route, shape, clients, measure(provider, path, sent, clients))
            provider.content_type = "text/event-stream"
            provider.reply = chat_stream()

    if "streams" in chosen:
        # Streams begun one after another that the provider holds open after
        # their first event: what each keeps of its body (the bytes sent
        # upstream) is charged until it ends.
        provider.content_type = "text/event-stream"
        provider.reply = chat_stream()
        provider.split = provider.reply.index(b"\n\n") + 2
        provider.hold = 300.0
        row("chat live streams", "60 MiB one string", 24,
            live_streams(provider, chat_body(60 * MIB, stream=True), 24), 60 * MIB)
        provider.hold = 0.0
    if "streams_unread" in chosen:
        # Streams of 1 MiB deltas whose clients do not read for a while: each
        # holds the frames queued for its client, the next delta waits.
        provider.content_type = "text/event-stream"
        provider.reply = mib_deltas(16)
        row("chat streams unread", "1 MiB deltas", 48,
            unread_streams(provider, b'{"stream":true,"model":"demo-model","messages":[{"role":"user","content":"hi"}]}', 48), MIB)
    if "bodies" in chosen:
        # Bodies at once: each is served, or refused at once (503).
        provider.content_type = "text/event-stream"
        provider.reply = chat_stream()
        body = chat_body(10 * MIB)
        for clients in (4, 6):
            row("chat", "10 MiB one string", clients, measure(provider, ROUTES["chat"], body, clients), 10 * MIB)

    provider.content_type = "application/json"
    replies = {
        "images reply": ("/v1/images/generations", {"created": 1, "data": [{"b64_json": "cG5n"}],
                                                    "usage": {"input_tokens": 1, "output_tokens": 1}}),
        "embeddings reply": ("/v1/embeddings", {"data": [{"index": 0, "embedding": [0.5]}],
                                                "usage": {"prompt_tokens": 1, "total_tokens": 1}}),
    }
    for route, (path, reply) in replies.items():
        if "replies" not in chosen:
            break
        provider.reply = padded(reply, size)
        for clients in loads:
            row(route, '"pad":[0,...]', clients, measure(provider, path, b'{"input":"a","prompt":"a"}', clients))

    if "replay" in chosen:
        provider.content_type = "text/event-stream"
        provider.reply = mib_deltas(40)
        provider.delay = 1.5
        for clients, permits, label in ((20, None, "20 replay joiners"), (30, 2, "30, 2 permits")):
            # "x body": as a multiple of the answer.
            row("keyed 40 MiB answer", label, clients, measure_keyed(provider, clients, permits), 40 * MIB)
        provider.delay = 0.0
    if "answers" in chosen:
        # Whole answers gathered for clients that asked for no stream.
        provider.content_type = "text/event-stream"
        provider.reply = mib_deltas(40)
        row("unkeyed 40 MiB answer", "20 whole answers", 20,
            measure(provider, ROUTES["chat"], chat_body(1024), 20), 40 * MIB)
    if "wide" in chosen:
        provider.content_type = "text/event-stream"
        provider.reply = chat_stream()
        wide = json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "a" * size + "\U0001F600"}]},
                          ensure_ascii=False).encode()
        row("chat", "ASCII and one emoji", 1, measure(provider, ROUTES["chat"], wide, 1))
    if "waiters" in chosen:
        from fake_providers import honest_embeddings

        provider.content_type = "application/json"
        provider.reply = honest_embeddings(512)
        body = json.dumps({"model": "demo-model", "input": ["a" * 100] * (24 * MIB // 103)}).encode()
        began = time.monotonic()
        result = measure(provider, "/v1/embeddings", body, 5, items=512)
        print(f"{'embeddings 24 MiB':<22}{'10 MiB replies':<22}{5:>8}{result[1] / MIB:>9.0f}"
              f"{result[1] / len(body):>8.1f}  {result[0]} in {time.monotonic() - began:.1f} s", flush=True)
    if "count_tokens" in chosen:
        turns = '{"role":"user","content":"hello there, how are you"},{"role":"assistant","content":"fine thanks"}'
        body = ('{"model":"demo-model","messages":[' + ",".join([turns] * (40 * MIB // (len(turns) + 1))) +
                "]}").encode()
        row("count_tokens", "40 MiB short turns", 1, measure(provider, ROUTES["count_tokens"], body, 1), 40 * MIB)
    if "honest" in chosen:
        from fake_providers import honest_embeddings

        provider.reply = honest_embeddings()
        body = json.dumps({"model": "demo-model", "input": ["a"] * 2048}).encode()
        for clients in (3, 6, 12):
            calls: list = []
            statuses, over = measure(provider, "/v1/embeddings", body, clients, items=2048, recorded=calls)
            settled = collections.Counter(
                (json.loads(argument).get("failure") or {}).get("failure_class", "completed")
                for method, argument in calls if method == "settle")
            print(f"{'embeddings 40 MiB':<22}{'honest reply':<22}{clients:>8}{over / MIB:>9.0f}"
                  f"{over / len(provider.reply):>8.1f}  {statuses} settled {dict(settled)}", flush=True)


if __name__ == "__main__":
    main()
