"""An HTTP/2 client that reads every frame but never opens its flow-control
window (SETTINGS_INITIAL_WINDOW_SIZE 0, no WINDOW_UPDATE) holds nothing past
the bound on one write (150 s, as docs/operations.md gives it): each of
its streams is reset (CANCEL), whole answers and streams alike; the requests' gauges come
back to zero, and the room its whole answers held serves an honest client
that needs it."""
from __future__ import annotations

import json
import os
import socket
import time
import urllib.request

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.settings
import pytest

from fake_providers import FakeProvider, Reply
from gateway_harness import TEST_KEY, rung
from pinned_gateway import first_processors, pinned_gateway
from test_whole_answer_memory import answer_in_deltas, ask

CHAT = "/v1/chat/completions"
# The bound on one write, as docs/operations.md gives it.
WRITE_BOUND = 150.0
# Six whole answers of 60 MB held hold about 343 MiB of the 512 MiB bound:
# another such answer, which takes about three times its text while it is
# built, cannot be served beside them.
ANSWER = 60_000_000
HELD = 6
STREAMED = 2


def chat_body(stream: bool) -> bytes:
    # The pass-through control plane admits a body that opens with
    # `{"stream":true` as a stream.
    return json.dumps({"stream": stream, "model": "demo-model",
                       "messages": [{"role": "user", "content": "hi"}]}).encode()


def never_opened(port: int, bodies: list[bytes], limit: float) -> dict[int, tuple[float, int]]:
    """Sends each body as a chat request on one HTTP/2 connection whose
    windows stay closed, reading every frame; for each stream, the seconds
    from its request to its reset and the reset's error code."""
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
    sent: dict[int, float] = {}
    resets: dict[int, tuple[float, int]] = {}
    with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
        for body in bodies:
            stream_id = conn.get_next_available_stream_id()
            conn.send_headers(stream_id, [(b":method", b"POST"), (b":scheme", b"http"), (b":authority", b"t"),
                                          (b":path", CHAT.encode()), (b"authorization", f"Bearer {TEST_KEY}".encode()),
                                          (b"content-type", b"application/json")])
            conn.send_data(stream_id, body, end_stream=True)
            sent[stream_id] = time.monotonic()
        s.sendall(conn.data_to_send())
        end = time.monotonic() + limit
        while len(resets) < len(sent) and time.monotonic() < end:
            try:
                chunk = s.recv(65536)
            except TimeoutError:
                continue
            if not chunk:
                break
            for event in conn.receive_data(chunk):
                assert not isinstance(event, h2.events.DataReceived), "data sent past a closed window"
                if isinstance(event, h2.events.StreamReset):
                    resets[event.stream_id] = (time.monotonic() - sent[event.stream_id], event.error_code)
            s.sendall(conn.data_to_send())
    return resets


def gauges(port: int) -> dict:
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics.json", timeout=10) as r:
        figures = json.loads(r.read())
    return {name: figures[name] for name in ("active_requests", "active_tasks")}


@pytest.mark.xdist_group("resident_memory")  # one at a time: six 60 MB answers at once
@pytest.mark.timeout(900)  # two turns of the write bound, then the room they gave back serving an honest client
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_a_client_that_never_opens_its_window_holds_nothing_past_the_write_bound():
    with FakeProvider(keep_bodies=False) as provider:
        url = provider.script(CHAT, Reply(sse=answer_in_deltas(ANSWER)))
        with pinned_gateway({}, first_processors(2), pass_through=rung(url, timeout_seconds=600),
                            request_timeout_seconds=600) as (port, _):
            bodies = [chat_body(False)] * HELD + [chat_body(True)] * STREAMED
            # Two turns of the bound: the answers whose write begins only once
            # the first ones are cut begin their bound then (measured, before
            # the bound grew to 150 s: two cut at 62 s, six at 123-127 s).
            resets = never_opened(port, bodies, limit=2 * WRITE_BOUND + 100)
            assert len(resets) == len(bodies), sorted(resets.items())
            for stream_id, (after, code) in resets.items():
                assert code == h2.errors.ErrorCodes.CANCEL, (stream_id, code)
                assert after >= WRITE_BOUND, (stream_id, after)
            deadline = time.monotonic() + 10
            while gauges(port) != {"active_requests": 0, "active_tasks": 0} and time.monotonic() < deadline:
                time.sleep(0.1)
            assert gauges(port) == {"active_requests": 0, "active_tasks": 0}
            status, answer, took = ask(port)
            assert status == 200, answer
            assert len(answer["choices"][0]["message"]["content"]) == ANSWER
            assert took < 60
