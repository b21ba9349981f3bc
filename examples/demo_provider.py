"""A tiny OpenAI-compatible chat provider on 127.0.0.1 for the example host.

It answers every POST with a short streamed chat completion that repeats
the last user message, so that a first request through the gateway works
without any provider account or network. It is a toy: one answer, no
tools, no sampling parameters.
"""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 1 << 20
DISCARD_LIMIT = 64 << 20


def _last_user_text(body):
    for message in reversed(body.get("messages") or []):
        if isinstance(message, dict) and message.get("role") == "user":
            content = message.get("content")
            if isinstance(content, str):
                return content
            if isinstance(content, list):
                return " ".join(p.get("text", "") for p in content if isinstance(p, dict))
    return ""


def _chunk(delta, finish=None, usage=None):
    out = {"id": "chatcmpl-demo", "object": "chat.completion.chunk", "created": 0, "model": "demo-upstream",
           "choices": [] if usage else [{"index": 0, "delta": delta, "finish_reason": finish}]}
    if usage:
        out["usage"] = usage
    return ("data: " + json.dumps(out) + "\n\n").encode()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):  # noqa: N802 - the server's name
        length = int(self.headers.get("content-length") or 0)
        if length > MAX_BODY:
            # Read the body before refusing it: a peer still sending when the
            # connection closes sees a reset instead of the 413.
            if length <= DISCARD_LIMIT:
                remaining = length
                while remaining > 0:
                    chunk = self.rfile.read(min(remaining, 1 << 16))
                    if not chunk:
                        break
                    remaining -= len(chunk)
            self.send_error(413)
            return
        try:
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            body = {}
        said = _last_user_text(body if isinstance(body, dict) else {})[:200]
        words = ["Hello", " from", " the", " built-in", " demo", " provider."]
        if said:
            words += [" You", " said:", " " + said]
        frames = [_chunk({"role": "assistant", "content": ""})]
        frames += [_chunk({"content": w}) for w in words]
        frames.append(_chunk({}, "stop"))
        prompt = max(1, len(said) // 4)
        frames.append(_chunk({}, usage={"prompt_tokens": prompt, "completion_tokens": len(words),
                                        "total_tokens": prompt + len(words)}))
        frames.append(b"data: [DONE]\n\n")
        payload = b"".join(frames)
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def start():
    """Starts the provider on a free port; returns its chat-completions URL."""
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, name="demo-provider", daemon=True).start()
    return f"http://127.0.0.1:{server.server_address[1]}/v1/chat/completions"
