"""What WebSocket clients that stop reading cost the gateway.

Each client opens a /v1/responses session, asks for one long streamed answer
(a fake provider sends it at once, in many deltas) and then reads nothing, so
that the answer piles up in the gateway until the send deadline closes the
session. Prints the gateway process's peak resident memory above its level
before the clients came, for each number of clients.

    GATEWAY_BUILD_DIR=build .venv/bin/python bench/ws_stalled_clients.py [CLIENTS...]

`serve` runs in this process (the fake provider and control plane too, set up
before the measurement starts), so the figures are of one process on
127.0.0.1 only.
"""
from __future__ import annotations

import base64
import json
import os
import socket
import sys
import time

_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(os.environ.get("GATEWAY_BUILD_DIR", os.path.join(_ROOT, "build")), "python"))
sys.path.insert(0, os.path.join(_ROOT, "tests", "py"))

from fake_providers import FakeProvider, Reply, chat_chunk, sse  # noqa: E402
from gateway_harness import TEST_KEY, rung, serving  # noqa: E402

DELTAS = 4000
DELTA_BYTES = 4096


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def stalled_client(port: int) -> socket.socket:
    """A session that sent one response.create and will read nothing more."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /v1/responses HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n"
               f"Authorization: Bearer {TEST_KEY}\r\n\r\n").encode())
    head = b""
    s.settimeout(10)
    while b"\r\n\r\n" not in head:
        got = s.recv(1)
        if not got:
            raise RuntimeError("the upgrade was refused")
        head += got
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        raise RuntimeError(head.decode(errors="replace"))
    payload = json.dumps({"type": "response.create", "model": "demo-model", "input": "Write at length"}).encode()
    mask = os.urandom(4)
    size = len(payload)
    length = bytes([0x80 | size]) if size < 126 else bytes([0x80 | 126]) + size.to_bytes(2, "big")
    frame = bytes([0x81]) + length + mask
    frame += bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    s.sendall(frame)
    return s


def measure(clients: int) -> int:
    """The peak resident KB above the start."""
    delta = "x" * DELTA_BYTES
    frames = [sse(chat_chunk({"role": "assistant", "content": ""}))]
    frames += [sse(chat_chunk({"content": delta}))] * DELTAS
    frames += [sse(chat_chunk({}, "stop")), sse("[DONE]")]
    with FakeProvider() as provider:
        upstream = provider.script("/v1/chat/completions", *[Reply(sse=frames) for _ in range(clients)])
        with serving([rung(upstream)], {"request_timeout_seconds": 60}) as (gw, _):
            time.sleep(0.5)
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")  # the peak starts again from the present
            base = status_kb("VmRSS")
            sockets = [stalled_client(gw.port) for _ in range(clients)]
            # The send deadline (5 s) closes every stalled session by then.
            time.sleep(8)
            peak = status_kb("VmHWM")
            for s in sockets:
                s.close()
    return peak - base


def main() -> None:
    counts = [int(a) for a in sys.argv[1:]] or [1, 10]
    for n in counts:
        added = measure(n)
        print(f"{n} stalled clients: peak resident +{added / 1024:.1f} MiB ({added / 1024 / n:.1f} MiB each)",
              flush=True)


if __name__ == "__main__":
    main()
