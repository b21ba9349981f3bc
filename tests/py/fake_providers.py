"""Scripted fake model providers on 127.0.0.1 for end-to-end tests.

A `FakeProvider` is one HTTP/1.1 server. Each path has a queue of `Reply`
scripts: every request to the path takes the next one, and the last one
stays for every later request. A reply is a JSON body (or raw bytes) with
any status and headers, or an event stream of whole SSE frames sent as
chunks, with gaps before chosen frames and an optional cut (the connection
closed in the middle of the body). Every request is recorded with its path, headers and
parsed body.

The builders below write provider streams the way the OpenAI-compatible,
OpenAI Responses, Anthropic messages, Gemini generate-content and Bedrock
converse APIs send them.
"""
from __future__ import annotations

import json
import random
import socket
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

import eventstream_frames


@dataclass
class Reply:
    """What the provider answers to one request."""

    status: int = 200
    headers: dict[str, str] = field(default_factory=dict)
    json: Any = None
    # A body sent as it is (its content type in `headers`), in place of `json`.
    raw: bytes | None = None
    sse: list[str] | None = None
    # Seconds to wait before sending frame i (before the head for -1).
    gaps: dict[int, float] = field(default_factory=dict)
    # Close the connection after this many frames, leaving the body unended.
    cut_after: int | None = None
    # Answers only once this many requests wait on it (each request that
    # takes the reply waits), so that their bodies arrive together.
    together: threading.Barrier | None = None
    # When given, the monotonic time each answer's last byte was sent is
    # appended to it.
    sent: list[float] | None = None


@dataclass
class Received:
    path: str
    headers: dict[str, str]
    body: Any


def sse(obj: Any, event: str | None = None) -> str:
    head = f"event: {event}\n" if event else ""
    return head + "data: " + (obj if isinstance(obj, str) else json.dumps(obj)) + "\n\n"


def pieces_of(text: str | list[str]) -> list[str]:
    """A text a provider streams: whole, or in the pieces listed."""
    return [text] if isinstance(text, str) else text


# --- Embeddings ----------------------------------------------------------------


def honest_embeddings(inputs: int = 2048, dimensions: int = 1536) -> bytes:
    """An embeddings reply as a provider writes it: `inputs` vectors of
    `dimensions` numbers of ten decimals (40 MiB at the defaults)."""
    rng = random.Random(1)
    items = []
    for i in range(inputs):
        vector = ",".join(f"{rng.uniform(-0.1, 0.1):.10f}" for _ in range(dimensions))
        items.append(f'{{"object":"embedding","index":{i},"embedding":[{vector}]}}')
    usage = json.dumps({"prompt_tokens": inputs, "total_tokens": inputs})
    return ('{"object":"list","data":[' + ",".join(items) + '],"model":"m","usage":' + usage + "}").encode()


# --- OpenAI-compatible chat completions --------------------------------------


def chat_chunk(delta: dict, finish: str | None = None, **extra: Any) -> dict:
    return {"id": "chatcmpl-up", "object": "chat.completion.chunk", "created": 1, "model": "up-model",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}], **extra}


def openai_stream(*pieces: str, finish: str = "stop", usage: tuple[int, int] | None = (7, 3),
                  reasoning: list[str] | None = None, tool_call: dict | None = None,
                  done: bool = True) -> list[str]:
    """A chat-completions stream: reasoning_content deltas, text pieces, one
    tool call ({"id","name","arguments"}), the finish chunk, a usage chunk
    and `data: [DONE]`."""
    frames = [sse(chat_chunk({"role": "assistant", "content": ""}))]
    frames += [sse(chat_chunk({"reasoning_content": r})) for r in reasoning or []]
    frames += [sse(chat_chunk({"content": p})) for p in pieces]
    if tool_call:
        frames.append(sse(chat_chunk({"tool_calls": [{"index": 0, "id": tool_call["id"], "type": "function",
                                                      "function": {"name": tool_call["name"],
                                                                   "arguments": tool_call["arguments"]}}]})))
    frames.append(sse(chat_chunk({}, finish)))
    if usage:
        frames.append(sse({**chat_chunk({}), "choices": [],
                           "usage": {"prompt_tokens": usage[0], "completion_tokens": usage[1],
                                     "total_tokens": usage[0] + usage[1]}}))
    if done:
        frames.append(sse("[DONE]"))
    return frames


def openai_error(status: int, message: str, code: str | None = None, retry_after: int | None = None,
                 error_type: str = "invalid_request_error") -> Reply:
    headers = {"retry-after": str(retry_after)} if retry_after is not None else {}
    return Reply(status=status, headers=headers,
                 json={"error": {"message": message, "type": error_type, "param": None, "code": code}})


# --- OpenAI Responses ---------------------------------------------------------


def responses_reasoning_item(pieces: list[str]) -> list[str]:
    """A reasoning item at output index 0 whose one summary part streams in
    `pieces`, with its encrypted content on the finished item."""
    item = {"id": "rs_up", "type": "reasoning", "summary": []}
    part = {"item_id": "rs_up", "output_index": 0, "summary_index": 0}
    whole = "".join(pieces)
    return [sse({"type": "response.output_item.added", "output_index": 0, "item": item}),
            sse({"type": "response.reasoning_summary_part.added", **part,
                 "part": {"type": "summary_text", "text": ""}}),
            *(sse({"type": "response.reasoning_summary_text.delta", **part, "delta": p}) for p in pieces),
            sse({"type": "response.reasoning_summary_text.done", **part, "text": whole}),
            sse({"type": "response.reasoning_summary_part.done", **part,
                 "part": {"type": "summary_text", "text": whole}}),
            sse({"type": "response.output_item.done", "output_index": 0,
                 "item": {**item, "summary": [{"type": "summary_text", "text": whole}],
                          "encrypted_content": "gAAAAB" + "x" * 64}})]


def responses_stream(text: str, *, tool_call: dict | None = None, status: str = "completed",
                     usage: tuple[int, int] = (6, 2), tool_calls: list[dict] | None = None,
                     reasoning: list[str] | None = None) -> list[str]:
    """A Responses stream: a reasoning item summarised in the `reasoning`
    pieces (if any), one message item holding `text`, optional function or
    custom tool call items ({"id","name","arguments", "custom"}: `tool_call`,
    then each of `tool_calls`), then "response.completed" (or
    "response.incomplete" for another `status`)."""
    message = {"id": "msg_up", "type": "message", "role": "assistant", "status": "in_progress", "content": []}
    first = 1 if reasoning else 0
    frames = [sse({"type": "response.created", "response": {"id": "resp_up", "status": "in_progress", "output": []}}),
              *(responses_reasoning_item(reasoning) if reasoning else []),
              sse({"type": "response.output_item.added", "output_index": first, "item": message}),
              sse({"type": "response.output_text.delta", "output_index": first, "item_id": "msg_up",
                   "content_index": 0, "delta": text}),
              sse({"type": "response.output_item.done", "output_index": first,
                   "item": {**message, "status": "completed",
                            "content": [{"type": "output_text", "text": text, "annotations": []}]}})]
    for n, call in enumerate(([tool_call] if tool_call else []) + (tool_calls or [])):
        custom = call.get("custom", False)
        kind, field = ("custom_tool_call", "input") if custom else ("function_call", "arguments")
        item_id, at = ("fc_up" if n == 0 else f"fc_up{n}"), first + 1 + n
        item = {"id": item_id, "type": kind, "call_id": call["id"], "name": call["name"], field: ""}
        frames.append(sse({"type": "response.output_item.added", "output_index": at,
                           "item": {**item, "status": "in_progress"}}))
        delta = "response.custom_tool_call_input.delta" if custom else "response.function_call_arguments.delta"
        frames.append(sse({"type": delta, "output_index": at, "item_id": item_id, "delta": call["arguments"]}))
        frames.append(sse({"type": "response.output_item.done", "output_index": at,
                           "item": {**item, "status": "completed", field: call["arguments"]}}))
    ending = {"status": status, "usage": {"input_tokens": usage[0], "output_tokens": usage[1]}}
    if status == "completed":
        frames.append(sse({"type": "response.completed", "response": ending}))
    else:
        frames.append(sse({"type": "response.incomplete",
                           "response": {**ending, "incomplete_details": {"reason": "max_output_tokens"}}}))
    return frames


# --- Anthropic messages -------------------------------------------------------


def anthropic_event(obj: dict) -> str:
    return sse(obj, obj["type"])


def anthropic_stream(*pieces: str, stop_reason: str = "end_turn", usage: tuple[int, int] = (9, 4),
                     stop: bool = True) -> list[str]:
    """A messages stream: one text block holding the pieces (none: no content
    block at all), then message_delta and message_stop."""
    frames = [anthropic_event({"type": "message_start", "message": {
        "id": "msg_up", "type": "message", "role": "assistant", "content": [], "model": "up-model",
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": usage[0], "output_tokens": min(1, usage[1])}}})]
    if pieces:
        frames.append(anthropic_event({"type": "content_block_start", "index": 0,
                                       "content_block": {"type": "text", "text": ""}}))
        frames += [anthropic_event({"type": "content_block_delta", "index": 0,
                                    "delta": {"type": "text_delta", "text": p}}) for p in pieces]
        frames.append(anthropic_event({"type": "content_block_stop", "index": 0}))
    frames.append(anthropic_event({"type": "message_delta", "delta": {"stop_reason": stop_reason,
                                                                      "stop_sequence": None},
                                   "usage": {"output_tokens": usage[1]}}))
    if stop:
        frames.append(anthropic_event({"type": "message_stop"}))
    return frames


def anthropic_blocks_stream(blocks: list[dict], stop_reason: str = "tool_use",
                            usage: tuple[int, int] = (9, 4)) -> list[str]:
    """A messages stream of whole content blocks at indexes 0, 1, …: a
    {"type": "thinking", "thinking"} block (the text, or a list of the pieces
    it streams in) with its signature ("signature", else "sig-<index>"), a
    {"type": "text", "text"} block or a {"type": "tool_use", "id", "name",
    "arguments"} block (the arguments as JSON text)."""
    frames = [anthropic_event({"type": "message_start", "message": {
        "id": "msg_up", "type": "message", "role": "assistant", "content": [], "model": "up-model",
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": usage[0], "output_tokens": 1}}})]
    for index, block in enumerate(blocks):
        kind = block["type"]
        start: dict[str, Any]
        if kind == "thinking":
            start, deltas = {"type": "thinking", "thinking": "", "signature": ""}, [
                *({"type": "thinking_delta", "thinking": p} for p in pieces_of(block["thinking"])),
                {"type": "signature_delta", "signature": block.get("signature", "sig-" + str(index))}]
        elif kind == "text":
            start, deltas = {"type": "text", "text": ""}, [{"type": "text_delta", "text": block["text"]}]
        else:
            start = {"type": "tool_use", "id": block["id"], "name": block["name"], "input": {}}
            deltas = [{"type": "input_json_delta", "partial_json": block["arguments"]}]
        frames.append(anthropic_event({"type": "content_block_start", "index": index, "content_block": start}))
        frames += [anthropic_event({"type": "content_block_delta", "index": index, "delta": d}) for d in deltas]
        frames.append(anthropic_event({"type": "content_block_stop", "index": index}))
    frames.append(anthropic_event({"type": "message_delta", "delta": {"stop_reason": stop_reason,
                                                                      "stop_sequence": None},
                                   "usage": {"output_tokens": usage[1]}}))
    frames.append(anthropic_event({"type": "message_stop"}))
    return frames


def anthropic_error(status: int, message: str, error_type: str = "invalid_request_error",
                    retry_after: int | None = None) -> Reply:
    headers = {"retry-after": str(retry_after)} if retry_after is not None else {}
    return Reply(status=status, headers=headers,
                 json={"type": "error", "error": {"type": error_type, "message": message}})


# --- Gemini generate content --------------------------------------------------


def gemini_stream(*pieces: str, finish: str = "STOP", usage: tuple[int, int] = (5, 2),
                  thoughts: list[str] | None = None) -> list[str]:
    """A generate-content stream: a thought part per piece of `thoughts`,
    then a text part per piece, the last with the finish and the usage."""
    frames = [sse({"candidates": [{"content": {"role": "model", "parts": [{"text": t, "thought": True}]},
                                   "index": 0}]}) for t in thoughts or []]
    frames += [sse({"candidates": [{"content": {"role": "model", "parts": [{"text": p}]}, "index": 0}]})
               for p in pieces[:-1]]
    last = pieces[-1] if pieces else ""
    frames.append(sse({"candidates": [{"content": {"role": "model", "parts": [{"text": last}]},
                                       "finishReason": finish, "index": 0}],
                       "usageMetadata": {"promptTokenCount": usage[0], "candidatesTokenCount": usage[1],
                                         "totalTokenCount": usage[0] + usage[1]}}))
    return frames


def gemini_call_stream(*calls: dict, usage: tuple[int, int] = (5, 2)) -> list[str]:
    """A generate-content stream whose one frame holds a function call per
    element of `calls` ({"name", "arguments"} as JSON text, with "id" only
    where the provider sends one: `generateContent` normally sends none),
    with the finish and the usage."""
    parts = [{"functionCall": {"name": c["name"], "args": json.loads(c["arguments"]),
                               **({"id": c["id"]} if c.get("id") is not None else {})}} for c in calls]
    return [sse({"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP", "index": 0}],
                 "usageMetadata": {"promptTokenCount": usage[0], "candidatesTokenCount": usage[1],
                                   "totalTokenCount": usage[0] + usage[1]}})]


# --- Bedrock converse stream -------------------------------------------------


def bedrock_reply(blocks: list[dict], stop_reason: str = "tool_use", usage: tuple[int, int] = (10, 7)) -> Reply:
    """A converse stream of content blocks at indexes 0, 1, … (the block forms
    of `anthropic_blocks_stream`; a thinking block's signature, when it has
    one, in a delta of its own after its text), as AWS event-stream messages."""
    events = [eventstream_frames.event("messageStart", {"role": "assistant"})]
    for index, block in enumerate(blocks):
        kind = block["type"]
        if kind == "thinking":
            deltas = [{"reasoningContent": {"text": p}} for p in pieces_of(block["thinking"])]
            if "signature" in block:
                deltas.append({"reasoningContent": {"signature": block["signature"]}})
        elif kind == "text":
            deltas = [{"text": block["text"]}]
        else:
            events.append(eventstream_frames.event("contentBlockStart", {
                "contentBlockIndex": index, "start": {"toolUse": {"toolUseId": block["id"], "name": block["name"]}}}))
            deltas = [{"toolUse": {"input": block["arguments"]}}]
        events += [eventstream_frames.event("contentBlockDelta", {"contentBlockIndex": index, "delta": d})
                   for d in deltas]
        events.append(eventstream_frames.event("contentBlockStop", {"contentBlockIndex": index}))
    events.append(eventstream_frames.event("messageStop", {"stopReason": stop_reason}))
    events.append(eventstream_frames.event("metadata", {"usage": {"inputTokens": usage[0], "outputTokens": usage[1]},
                                                       "metrics": {"latencyMs": 100}}))
    return Reply(raw="".join(events).encode("latin-1"),
                 headers={"content-type": "application/vnd.amazon.eventstream"})


# --- the server ---------------------------------------------------------------


class _QueuingServer(ThreadingHTTPServer):
    """Queues as many connections as a provider's server does: with the
    library's five, connections the gateway opens at once wait a second for
    the client's retry, which a test would take for the gateway's."""

    request_queue_size = 128


class FakeProvider:
    """One scripted provider; use as a context manager or call `close`."""

    def __init__(self, keep_bodies: bool = True) -> None:
        """Without `keep_bodies`, request bodies are read and dropped (each
        `Received.body` is None): for bodies too large to keep."""
        self._lock = threading.Lock()
        self._scripts: dict[str, list[Reply]] = {}
        self.received: list[Received] = []
        provider = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args: Any) -> None:  # quiet
                pass

            def do_POST(self) -> None:  # noqa: N802 - the server's name
                length = int(self.headers.get("content-length") or 0)
                body: Any = None
                if not keep_bodies:
                    while length > 0:
                        length -= len(self.rfile.read(min(length, 1 << 20))) or length
                    length = 0
                raw = self.rfile.read(length) if length else b""
                try:
                    body = json.loads(raw) if raw else None
                except ValueError:
                    body = raw
                path = self.path.split("?", 1)[0]
                reply = provider._take(Received(self.path, {k.lower(): v for k, v in self.headers.items()}, body),
                                       path)
                try:
                    provider._answer(self, reply)
                except OSError:
                    # The gateway closed the transport: nothing more to send.
                    self.close_connection = True

        self._server = _QueuingServer(("127.0.0.1", 0), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-provider", daemon=True)
        self._thread.start()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def script(self, path: str, *replies: Reply) -> str:
        """Queues `replies` for `path` (replacing earlier ones); returns its URL."""
        with self._lock:
            self._scripts[path] = list(replies)
        return self.url(path)

    def requests_to(self, path: str) -> list[Received]:
        with self._lock:
            return [r for r in self.received if r.path.split("?", 1)[0] == path]

    def _take(self, received: Received, path: str) -> Reply:
        with self._lock:
            self.received.append(received)
            queue = self._scripts.get(path)
            if not queue:
                return Reply(status=404, json={"error": {"message": "no script for " + path, "type": "not_found"}})
            return queue.pop(0) if len(queue) > 1 else queue[0]

    @staticmethod
    def _answer(handler: BaseHTTPRequestHandler, reply: Reply) -> None:
        if reply.together is not None:
            reply.together.wait(timeout=60)
        if -1 in reply.gaps:
            time.sleep(reply.gaps[-1])
        handler.send_response(reply.status)
        for name, value in reply.headers.items():
            handler.send_header(name, value)
        if reply.sse is None:
            data = reply.raw
            if data is None:
                data = json.dumps(reply.json if reply.json is not None else {}).encode()
                handler.send_header("content-type", "application/json")
            handler.send_header("content-length", str(len(data)))
            handler.end_headers()
            handler.wfile.write(data)
            handler.wfile.flush()
            return
        handler.send_header("content-type", "text/event-stream")
        handler.send_header("transfer-encoding", "chunked")
        handler.end_headers()
        handler.wfile.flush()
        for i, frame in enumerate(reply.sse):
            if reply.cut_after is not None and i >= reply.cut_after:
                break
            if i in reply.gaps:
                time.sleep(reply.gaps[i])
            data = frame.encode()
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            handler.wfile.flush()
        if reply.cut_after is not None:
            # An unended chunked body: the gateway sees a broken transfer.
            handler.close_connection = True
            handler.connection.shutdown(socket.SHUT_RDWR)
            return
        handler.wfile.write(b"0\r\n\r\n")
        handler.wfile.flush()
        if reply.sent is not None:
            reply.sent.append(time.monotonic())

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self) -> "FakeProvider":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
