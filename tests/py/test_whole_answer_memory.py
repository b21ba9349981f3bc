"""Whole answers gathered at once take the gateway's memory in turns: an
answer that finds no room waits for it with its provider's transfer paused,
the oldest first, so that every answer that fits alone is served whole
within its deadline, while resident memory stays near the 512 MiB bound."""
from __future__ import annotations

import concurrent.futures
import json
import os
import random
import threading
import time

import pytest

from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, rung
from pinned_gateway import first_processors, pinned_gateway, reset_peak, resident_kib

KIB = 1 << 10
MIB = 1 << 20
BUDGET = 512 * MIB
DELTA = 64 * KIB
DEADLINE = 240


def answer_in_deltas(size: int) -> list[str]:
    """A chat stream of `size` bytes of text in 64 KiB deltas; the deltas
    share one frame, so that the provider holds one copy of it."""
    whole, rest = divmod(size, DELTA)
    head, delta, *tail = openai_stream("a" * DELTA)
    frames = [head] + [delta] * whole
    if rest:
        frames.append(openai_stream("a" * rest)[1])
    return frames + tail


def ask(port: int) -> tuple[int, dict, float]:
    import http.client

    body = json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]})
    began = time.monotonic()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=DEADLINE + 60)
    try:
        connection.request("POST", "/v1/chat/completions", body=body,
                           headers={"authorization": f"Bearer {TEST_KEY}", "content-type": "application/json"})
        response = connection.getresponse()
        return response.status, json.loads(response.read() or b"null"), time.monotonic() - began
    finally:
        connection.close()


def serve_together(sizes: list[int], over: float = 0) -> tuple[list[tuple[int, dict, float]], int]:
    """Asks a pinned gateway for answers of `sizes` at once (the provider
    answers them together, each trickled over `over` seconds so that they
    also end together); their results and the rise of the gateway's resident
    memory over its idle figure."""
    with FakeProvider(keep_bodies=False) as provider:
        together = threading.Barrier(len(sizes))
        replies = []
        for size in sizes:
            frames = answer_in_deltas(size)
            gaps = {i: over / len(frames) for i in range(1, len(frames))} if over else {}
            replies.append(Reply(sse=frames, gaps=gaps, together=together))
        url = provider.script("/v1/chat/completions", *replies)
        with pinned_gateway({}, first_processors(2), pass_through=rung(url),
                            request_timeout_seconds=DEADLINE) as (port, pid):
            time.sleep(0.5)
            idle = reset_peak(pid)
            with concurrent.futures.ThreadPoolExecutor(len(sizes)) as pool:
                results = list(pool.map(lambda _: ask(port), sizes))
            rise = resident_kib(pid)["VmHWM"] * 1024 - idle
    return results, rise


def assert_all_served(sizes: list[int], results: list[tuple[int, dict, float]]) -> None:
    assert [status for status, _, _ in results] == [200] * len(sizes), \
        [(status, answer.get("error")) for status, answer, _ in results if status != 200]
    served = sorted(len(answer["choices"][0]["message"]["content"]) for _, answer, _ in results)
    assert served == sorted(sizes)
    assert max(took for _, _, took in results) < DEADLINE


def random_sizes(seed: int) -> list[int]:
    """Up to 64 answers of 64 KiB to 48 MiB (evenly spread in their
    logarithm), at most 768 MiB in all so that a set takes seconds."""
    rng = random.Random(seed)
    while True:
        sizes = [int(DELTA * (768 ** rng.random())) for _ in range(rng.randint(2, 64))]
        if sum(sizes) <= 768 * MIB:
            return sizes


# Each set at once: every answer fits alone, so every one is served whole,
# in turns, within the deadline, and the gateway stays within 1.3 times the
# bound.
@pytest.mark.alone
@pytest.mark.xdist_group("resident_memory")  # one at a time: each measures its gateway's peak
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
@pytest.mark.parametrize("sizes", [pytest.param(random_sizes(seed), id=f"seed{seed}") for seed in (1, 2, 3)]
                         + [pytest.param([int(33.5 * 1e6)] * 16, id="sixteen_of_33.5MB")])
def test_whole_answers_asked_at_once_are_all_served_in_turns(sizes):
    results, rise = serve_together(sizes)
    assert_all_served(sizes, results)
    assert rise < 1.3 * BUDGET, rise / MIB


# Four answers of 60 MB that end together are built from their events in
# turns: each copy the ending makes (the answer's tree, the builder's copy of
# its text, the text written) is counted before it is made, so the gateway
# stays within 1.3 times the bound however many finish at once.
@pytest.mark.alone
@pytest.mark.xdist_group("resident_memory")  # one at a time: each measures its gateway's peak
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_whole_answers_that_end_together_are_built_in_turns():
    sizes = [60_000_000] * 4
    results, rise = serve_together(sizes, over=3.0)
    assert_all_served(sizes, results)
    assert rise < 1.3 * BUDGET, rise / MIB
