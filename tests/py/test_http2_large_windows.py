"""An HTTP/2 client that opens large windows up front (16 MiB for each
stream and 16 MiB more for its connection, as httpx and httpcore do with
`http2=True`) sends no window update while it reads: the gateway learns how
far it has read only from what its socket acknowledges. Such a client
reading its socket steadily at a few times the floor gets its whole chat
answers, one on the connection or four sharing it.

Each row reads slowly past the stall bound while the gateway's send buffer
drains less than a third of itself, so the gateway's writer takes no new
frame for longer than the bound: a gateway that judged streams by the frames
it took, or by window updates, would cut them there. The row checks that
it arranged this (by the connection's send queue, as `ss` reads it) before
it reads the rest quickly."""
from __future__ import annotations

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


def chat_body() -> bytes:
    return json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]}).encode()


def send_queue(gateway_port: int, client_port: int) -> int:
    """The bytes the gateway's side of the connection holds unacknowledged
    or unsent, as the kernel reports them."""
    out = subprocess.run(["ss", "-tnH", "state", "established", f"( sport = :{gateway_port} and dport = :{client_port} )"],
                         capture_output=True, text=True, check=True, timeout=10).stdout.split()
    assert len(out) >= 4, out
    return int(out[1])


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
                # Let the gateway gather the answers and fill the connection.
                filled, queued = time.monotonic() + 60, 0
                while time.monotonic() < filled:
                    time.sleep(1)
                    now = send_queue(port, client_port)
                    if now and now == queued:
                        break
                    queued = now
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
