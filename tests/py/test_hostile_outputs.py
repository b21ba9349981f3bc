"""A provider that sends what costs the gateway much to take in: an event of
many large images is refused within the request's deadline, and the loop
serving it keeps answering other requests meanwhile."""
from __future__ import annotations

import base64
import contextlib
import os
import struct
import threading
import time

import httpx

from fake_providers import FakeProvider, Reply, chat_chunk, sse
from gateway_harness import TEST_KEY, rung, serving


def constant_webp(width: int, height: int) -> bytes:
    """A lossless WebP of one colour whose pixels cost no bits: a few dozen
    bytes that decode to width x height pixels."""
    bits: list[int] = []

    def put(value: int, count: int) -> None:
        bits.extend((value >> i) & 1 for i in range(count))

    put(0x2F, 8)
    put(width - 1, 14)
    put(height - 1, 14)
    put(1, 1)  # alpha used
    put(0, 3)  # version
    put(0, 1)  # no transform
    put(0, 1)  # no colour cache
    put(0, 1)  # no meta prefix codes
    for code in range(5):
        put(1, 1)  # simple code
        put(0, 1)  # one symbol
        put(1, 1)  # of eight bits
        put(0xFF if code == 3 else 0, 8)
    stream = bytes(sum(bit << i for i, bit in enumerate(bits[at:at + 8])) for at in range(0, len(bits), 8))
    stream += bytes(8)
    chunk = b"VP8L" + struct.pack("<I", len(stream)) + stream + (b"\0" if len(stream) % 2 else b"")
    return b"RIFF" + struct.pack("<I", len(chunk) + 4) + b"WEBP" + chunk


@contextlib.contextmanager
def one_processor():
    """Threads started inside run on one processor: `serve` then runs one
    loop, and the image work competes with everything else on it."""
    kept = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(kept)})
    try:
        yield
    finally:
        os.sched_setaffinity(0, kept)


class LivenessProbe:
    """Asks /health/live every 50 ms, each ask bounded, and keeps the slowest
    answer's time (a failed ask counts as its full bound)."""

    def __init__(self, base_url: str):
        self.base_url = base_url
        self.slowest = 0.0
        self.answered = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        with httpx.Client(timeout=30) as client:
            for _ in range(2000):
                if self._stop.is_set():
                    return
                started = time.monotonic()
                try:
                    ok = client.get(self.base_url + "/health/live").status_code == 200
                except httpx.HTTPError:
                    ok = False
                took = time.monotonic() - started if ok else 30.0
                self.answered += ok
                self.slowest = max(self.slowest, took)
                self._stop.wait(0.05)

    def __enter__(self) -> "LivenessProbe":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join(40)


def test_event_of_many_large_images_is_refused_within_the_deadline():
    # 300 images of 4096 x 4096 in one event: undecoded they are 300 short
    # strings; decoded, five billion pixels, many seconds of a core.
    url = "data:image/webp;base64," + base64.b64encode(constant_webp(4096, 4096)).decode()
    images = [{"type": "image_url", "image_url": {"url": url}}] * 300
    frames = [sse(chat_chunk({"role": "assistant", "content": ""})),
              sse(chat_chunk({"images": images})),
              sse(chat_chunk({}, "stop")),
              sse("[DONE]")]
    with FakeProvider() as provider, one_processor():
        upstream = provider.script("/v1/chat/completions", Reply(sse=frames))
        with serving([rung(upstream, image_output=True)], {"request_timeout_seconds": 20}) as (gw, _):
            with LivenessProbe(gw.base_url) as probe:
                time.sleep(0.3)
                started = time.monotonic()
                r = httpx.post(gw.base_url + "/v1/chat/completions", timeout=60,
                               headers={"authorization": f"Bearer {TEST_KEY}"},
                               json={"model": "demo-model", "messages": [{"role": "user", "content": "Draw"}]})
                took = time.monotonic() - started
                time.sleep(0.3)
    assert r.status_code == 502, r.text[:300]
    assert r.json()["error"]["message"], r.text[:300]
    assert took < 20
    assert probe.answered > 0
    # One event's decode budget is about half a second of a core; the bound is
    # generous for a loaded machine. Decoding all 300 held the loop for tens
    # of seconds.
    assert probe.slowest < 8.0, probe.slowest
