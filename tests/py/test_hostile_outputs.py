"""A provider that sends what costs the gateway much to take in: an event of
many large images is refused within the request's deadline, and the loop
serving it keeps answering other requests meanwhile."""
from __future__ import annotations

import base64
import struct
import time

import httpx
import pytest

from fake_providers import FakeProvider, Reply, chat_chunk, sse
from gateway_harness import TEST_KEY, rung
from pinned_gateway import first_processors, pinned_gateway
from test_blocking_work import assert_loop_answered, probe_while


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


@pytest.mark.alone  # pinned to one processor, and timed
def test_event_of_many_large_images_is_refused_within_the_deadline():
    # 300 images of 4096 x 4096 in one event: undecoded they are 300 short
    # strings; decoded, five billion pixels, many seconds of a core.
    url = "data:image/webp;base64," + base64.b64encode(constant_webp(4096, 4096)).decode()
    images = [{"type": "image_url", "image_url": {"url": url}}] * 300
    frames = [sse(chat_chunk({"role": "assistant", "content": ""})),
              sse(chat_chunk({"images": images})),
              sse(chat_chunk({}, "stop")),
              sse("[DONE]")]
    with FakeProvider() as provider:
        upstream = provider.script("/v1/chat/completions", Reply(sse=frames))
        route = [rung(upstream, image_output=True)]
        with pinned_gateway({}, first_processors(1), route=route, request_timeout_seconds=20) as (port, pid):
            def chat() -> tuple[httpx.Response, float]:
                started = time.monotonic()
                r = httpx.post(f"http://127.0.0.1:{port}/v1/chat/completions", timeout=60,
                               headers={"authorization": f"Bearer {TEST_KEY}"},
                               json={"model": "demo-model", "messages": [{"role": "user", "content": "Draw"}]})
                return r, time.monotonic() - started

            (r, took), probes = probe_while((port, pid), chat)
    assert r.status_code == 502, r.text[:300]
    assert r.json()["error"]["message"], r.text[:300]
    assert took < 20
    # The images are decoded off the loop, within one event's decode budget
    # (about half a second of a core): the loop answers at once throughout.
    assert_loop_answered(probes)
