"""An HTTP/2 client that opens large windows up front (16 MiB for each
stream and 16 MiB more for its connection, as httpx and httpcore do with
`http2=True`) sends no window update while it reads: the gateway learns how
far it has read only from what its socket acknowledges. Such a client
reading its socket steadily at a few times the floor gets its whole chat
answers, one on the connection or four sharing it.

The raw client's rows read slowly past the stall bound while the gateway's
send buffer drains less than a third of itself, so the gateway's writer
takes no new frame for longer than the bound: a gateway that judged streams
by the frames it took, or by window updates, would cut them there. The row
checks that it arranged this (by the connection's send queue, as `ss` reads
it) before it reads the rest quickly.

The official SDK does the same over one shared httpx client with
`http2=True`: four chat streams at once on its one connection, each read at
twice the floor past the bound, all whole. Four readers drain a third of the
largest send buffer sooner than the bound, so that row checks that the
writer took nothing for a long part of it (the socket's queued and
acknowledged bytes stay the same sum)."""
from __future__ import annotations

import asyncio
import json
import os
import re
import socket
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import httpx
import openai
import pytest

from fake_providers import FakeProvider, Reply
from gateway_harness import TEST_KEY, rung
from pinned_gateway import first_processors, pinned_gateway
from test_whole_answer_memory import answer_in_deltas

CHAT = "/v1/chat/completions"
# The floor and the stall bound on a write to a client, as
# docs/operations.md gives them.
FLOOR = 1024
STALL = 150.0
# What httpx and httpcore open with http2=True.
LARGE_WINDOW = 16 * 1024 * 1024
# The client's receive buffer: its kernel acknowledges a step of it at a time.
RECEIVE_BUFFER = 64 * 1024
# Four times the floor, on the connection as a whole.
RATE = 4 * FLOOR
TICK = 0.25
SLOW = STALL + 15
# More than the largest send buffer the kernel gives a socket (4 MiB) and
# the client's receive buffer together: the answers cannot be all queued at
# once, so the gateway's writer waits on the socket while the client reads.
TEXT = 6_000_000
# The SDK's streams on its one shared client, each read at twice the floor
# by the bytes it takes from its answer.
SDK_STREAMS = 4
STREAM_RATE = 2 * FLOOR
# More than the send buffer, what the four heads take from the socket while
# they wait for each other (up to 3.6 MB) and what the slow phase reads.
SDK_TEXT = 10_000_000


def chat_body() -> bytes:
    return json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]}).encode()


def connection_figures(gateway_port: int, client_port: int) -> tuple[int, int]:
    """The bytes the gateway's side of the connection holds unacknowledged
    or unsent, and the bytes its client's side has acknowledged, as the
    kernel reports them."""
    out = subprocess.run(["ss", "-tinH", "state", "established",
                          f"( sport = :{gateway_port} and dport = :{client_port} )"],
                         capture_output=True, text=True, check=True, timeout=10).stdout.split()
    assert len(out) >= 4, out
    acked = [int(field.split(":")[1]) for field in out if field.startswith("bytes_acked:")]
    return int(out[1]), acked[0] if acked else 0


def filled_send_queue(gateway_port: int, client_port: int) -> int:
    """The connection's send queue once the gateway has gathered its
    answers and filled it (it no longer grows)."""
    filled, queued = time.monotonic() + 60, 0
    while time.monotonic() < filled:
        time.sleep(1)
        now = connection_figures(gateway_port, client_port)[0]
        if now and now == queued:
            break
        queued = now
    return queued


class LargeWindowClient:
    """A raw h2 client with httpx's windows over a socket whose receive
    buffer is small, reading a given number of bytes from it at a time."""

    def __init__(self, port: int):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        self.sock.settimeout(30)
        self.sock.connect(("127.0.0.1", port))
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        self.conn.initiate_connection()
        self.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: LARGE_WINDOW})
        self.conn.increment_flow_control_window(LARGE_WINDOW)
        self.bodies: dict[int, bytearray] = {}
        self.ended: set[int] = set()
        self.reset: set[int] = set()
        self.status: dict[int, bytes] = {}

    def ask(self, count: int) -> None:
        for _ in range(count):
            stream_id = self.conn.get_next_available_stream_id()
            self.conn.send_headers(stream_id, [(b":method", b"POST"), (b":scheme", b"http"), (b":authority", b"t"),
                                              (b":path", CHAT.encode()),
                                              (b"authorization", f"Bearer {TEST_KEY}".encode()),
                                              (b"content-type", b"application/json")])
            self.conn.send_data(stream_id, chat_body(), end_stream=True)
            self.bodies[stream_id] = bytearray()
        self.sock.sendall(self.conn.data_to_send())

    def done(self) -> bool:
        return len(self.ended | self.reset) == len(self.bodies)

    def read(self, most: int) -> int:
        """Reads up to `most` bytes from the socket; what it read. Window
        updates are due only once half a 16 MiB window is read, which these
        answers never reach."""
        chunk = self.sock.recv(most)
        if not chunk:
            raise ConnectionError("the gateway closed the connection")
        for event in self.conn.receive_data(chunk):
            if isinstance(event, h2.events.ResponseReceived):
                self.status[event.stream_id] = dict(event.headers)[b":status"]
            elif isinstance(event, h2.events.DataReceived):
                self.bodies[event.stream_id] += event.data
                self.conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                self.ended.add(event.stream_id)
            elif isinstance(event, h2.events.StreamReset):
                self.reset.add(event.stream_id)
        if pending := self.conn.data_to_send():
            self.sock.sendall(pending)
        return len(chunk)


@pytest.mark.timeout(600)
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the reading schedule under ASan")
@pytest.mark.parametrize("streams", [1, 4])
def test_a_client_with_large_windows_reading_a_few_times_the_floor_gets_its_answers_whole(streams):
    size = TEXT // streams
    with FakeProvider(keep_bodies=False) as provider:
        url = provider.script(CHAT, Reply(sse=answer_in_deltas(size)))
        with pinned_gateway({}, first_processors(2), pass_through=rung(url, timeout_seconds=600),
                            request_timeout_seconds=900) as (port, _):
            client = LargeWindowClient(port)
            client_port = client.sock.getsockname()[1]
            try:
                client.ask(streams)
                queued = filled_send_queue(port, client_port)
                # The writer's next frame waits for a third of the send
                # buffer to drain; the slow phase reads less than that.
                assert queued > 3 * RATE * SLOW, f"send queue {queued}: the row would not outlast the bound"
                began = time.monotonic()
                read = 0
                while time.monotonic() - began < SLOW and not client.done():
                    due = int(RATE * (time.monotonic() - began + TICK))
                    while read < due and not client.done():
                        read += client.read(due - read)
                    time.sleep(TICK)
                assert not client.reset, f"reset while reading at {RATE} B/s after {time.monotonic() - began:.0f} s"
                assert not client.done(), "the answers ended within the slow phase: nothing was judged"
                # The rest quickly: a reset sent at the bound arrives behind
                # the bytes already queued, so only reading them shows it.
                while not client.done():
                    client.read(1 << 20)
            finally:
                client.sock.close()
    assert client.reset == set()
    for stream_id, body in client.bodies.items():
        assert client.status[stream_id] == b"200", bytes(body[:300])
        content = json.loads(body)["choices"][0]["message"]["content"]
        assert len(content) == size and re.fullmatch("a+", content), (stream_id, len(content))


async def read_slowly(stream: openai.AsyncStream, began: float) -> dict:
    """Reads one SDK stream at `STREAM_RATE` by the bytes it took from its
    answer until the slow phase ends, then the rest quickly: its text, its
    finish reason, when it ended and what it raised."""
    got = {"text": [], "finish": None, "error": None}
    try:
        async for chunk in stream:
            for choice in chunk.choices:
                got["text"].append(choice.delta.content or "")
                got["finish"] = choice.finish_reason or got["finish"]
            due = began + stream.response.num_bytes_downloaded / STREAM_RATE
            await asyncio.sleep(max(0.0, min(due, began + SLOW) - time.monotonic()))
    except Exception as error:  # noqa: BLE001 - the row reports what any stream raised
        got["error"] = error
    got["ended"] = time.monotonic() - began
    return got


async def sdk_streams_read_slowly(port: int) -> tuple[list[dict], int, int, float | None]:
    """Four chat streams over one shared HTTP/2 client, read slowly: what
    each stream got, the bytes on the connection when the slow phase began,
    the bytes the streams downloaded, and when the gateway first wrote into
    the socket again during the slow phase (None: not within it)."""
    transport = httpx.AsyncHTTPTransport(http1=False, http2=True, socket_options=[
        (socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)])
    async with httpx.AsyncClient(transport=transport) as http:
        sdk = openai.AsyncOpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key=TEST_KEY, http_client=http,
                                 max_retries=0, timeout=120)
        # Asked at once: one asked after another's head would find that
        # answer's bytes on the socket first and take them all.
        streams = await asyncio.gather(*(sdk.chat.completions.create(
            model="demo-model", stream=True, messages=[{"role": "user", "content": "hi"}])
            for _ in range(SDK_STREAMS)))
        connections = {s.response.extensions["network_stream"] for s in streams}
        assert len(connections) == 1 and streams[0].response.http_version == "HTTP/2"
        client_port = connections.pop().get_extra_info("client_addr")[1]
        await asyncio.to_thread(filled_send_queue, port, client_port)
        written = sum(await asyncio.to_thread(connection_figures, port, client_port))
        began = time.monotonic()
        readers = [asyncio.create_task(read_slowly(stream, began)) for stream in streams]
        # How long the gateway wrote nothing into the socket: what it holds
        # there and what its client acknowledged add up to the same while
        # its writer waits.
        quiet = None
        while quiet is None and time.monotonic() - began < SLOW:
            await asyncio.sleep(1)
            if sum(await asyncio.to_thread(connection_figures, port, client_port)) != written:
                quiet = time.monotonic() - began
        got = await asyncio.wait_for(asyncio.gather(*readers), timeout=500)
        return got, written, sum(stream.response.num_bytes_downloaded for stream in streams), quiet


# The largest send buffer the kernel gives a socket (4 MiB) wakes the writer
# once a third of it drained: at these rates (about 12 KB/s on the socket, as
# httpx reads ahead of the SDK's 64 KiB events) the gateway wrote nothing for
# 73-104 s. A gateway judging streams by the frames its writer took, over a
# 60 s window, cut all four: the SDK raised `APIConnectionError` on each
# once it read quickly, with 0.9-1.2 MB of its 2.5 MB. This one serves all
# four whole. The asynchronous client: the threaded one, asking from four
# threads at once, sometimes left a stream's head unread on its side.
@pytest.mark.timeout(600)
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the reading schedule under ASan")
def test_the_sdk_streaming_four_answers_slowly_over_one_shared_http2_client_gets_them_whole():
    size = SDK_TEXT // SDK_STREAMS
    with FakeProvider(keep_bodies=False) as provider:
        url = provider.script(CHAT, Reply(sse=answer_in_deltas(size)))
        # A control plane that reads the body's `stream` member wherever the
        # SDK puts it.
        with pinned_gateway({}, first_processors(2), route=[rung(url, timeout_seconds=600)],
                            request_timeout_seconds=900) as (port, _):
            got, written, downloaded, quiet = asyncio.run(sdk_streams_read_slowly(port))
    for one in got:
        assert one["error"] is None, f"{one['error']!r} after {one['ended']:.0f} s"
        assert one["ended"] > SLOW, "a stream ended within the slow phase: nothing was judged"
        text = "".join(one["text"])
        assert len(text) == size and re.fullmatch("a+", text) and one["finish"] == "stop", (len(text), one["finish"])
    # The arrangement held: the answers did not fit in the socket when the
    # slow phase began, and the writer waited on it for a long part of the
    # bound.
    assert written < downloaded
    assert quiet is None or quiet > STALL / 3, f"the gateway wrote again after {quiet:.0f} s"
