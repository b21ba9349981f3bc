#!/usr/bin/env python3
"""Resident memory of the gateway under many unframed HTTP/2 request bodies:
8 connections each open 20 streams to POST /v1/chat/completions without a
key and without a content-length, and send 60 MB bodies on all of them at
once. The route reads a body whole before it looks at the key, so the
process's body budget (512 MiB) decides how many are held; the others are
refused as they pass it. A stream stops sending once it is answered.

Prints the process's resident memory before the load, its peak during it,
the peak over the baseline beside the bound (the body budget plus the
connections' flow-control windows), and what is still resident some seconds
after every client has gone (the idle reclaim's work).

The gateway runs in a process of its own, pinned with taskset to the first
two allowed processors, with a control plane that keeps nothing. The
clients write HTTP/2 frames by hand (one thread per connection), so that
they can send gigabytes quickly. Takes half a minute or so.

usage: h2_body_memory.py BUILD_DIR
"""

import os
import select
import socket
import struct
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
CONNECTIONS = 8
STREAMS = 20
BODY = 60_000_000
FRAME = 16384
BUDGET = 512 * MIB
CONNECTION_WINDOW = 16 * MIB  # what the gateway opens per connection
SETTLE_SECONDS = 12  # two idle-reclaim periods and some


def frame(kind: int, flags: int, stream: int, payload: bytes) -> bytes:
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal(name: str, value: str) -> bytes:
    """An HPACK literal field without indexing, new name (short texts)."""
    return b"\x00" + bytes([len(name)]) + name.encode() + bytes([len(value)]) + value.encode()


class Connection(threading.Thread):
    """One client connection: opens its streams, sends every body as the
    windows allow, stops a stream once it is answered."""

    def __init__(self, port: int):
        super().__init__(daemon=True)
        self.port = port
        self.answered = 0
        self.ended = 0  # streams whose whole body went out
        self.error: BaseException | None = None

    def run(self) -> None:
        try:
            self.serve()
        except BaseException as e:  # noqa: BLE001 - reported by main
            self.error = e

    def serve(self) -> None:
        sock = socket.create_connection(("127.0.0.1", self.port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        ids = [1 + 2 * i for i in range(STREAMS)]
        head = (literal(":method", "POST") + literal(":scheme", "http") + literal(":path", "/v1/chat/completions")
                + literal(":authority", "bench") + literal("content-type", "application/json"))
        out = [b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", frame(4, 0, 0, b"")]
        out += [frame(1, 0x4, sid, head) for sid in ids]  # END_HEADERS, body to follow
        sock.sendall(b"".join(out))
        payload = b"{" * FRAME
        data = {sid: frame(0, 0, sid, payload) for sid in ids}
        stream_window = {sid: 65535 for sid in ids}
        initial = 65535
        connection_window = 65535
        sent = {sid: 0 for sid in ids}
        live = set(ids)
        inbox = b""
        while live:
            readable, _, _ = select.select([sock], [], [], 0 if self._sendable(live, sent, stream_window,
                                                                              connection_window) else 5)
            if readable:
                chunk = sock.recv(1 << 20)
                if not chunk:
                    return
                inbox += chunk
                while len(inbox) >= 9:
                    length = int.from_bytes(inbox[:3], "big")
                    if len(inbox) < 9 + length:
                        break
                    kind, flags = inbox[3], inbox[4]
                    sid = int.from_bytes(inbox[5:9], "big") & 0x7FFFFFFF
                    body = inbox[9:9 + length]
                    inbox = inbox[9 + length:]
                    if kind == 4 and not flags & 1:  # SETTINGS: ack, note the stream window
                        for at in range(0, len(body), 6):
                            key, value = struct.unpack(">HI", body[at:at + 6])
                            if key == 4:
                                for s in stream_window:
                                    stream_window[s] += value - initial
                                initial = value
                        sock.sendall(frame(4, 1, 0, b""))
                    elif kind == 8:  # WINDOW_UPDATE
                        increment = int.from_bytes(body[:4], "big") & 0x7FFFFFFF
                        if sid == 0:
                            connection_window += increment
                        elif sid in stream_window:
                            stream_window[sid] += increment
                    elif kind == 1 and sid in live:  # the answer's head: stop sending
                        live.discard(sid)
                        self.answered += 1
                        if sent[sid] < BODY:
                            sock.sendall(frame(3, 0, sid, struct.pack(">I", 8)))  # RST_STREAM CANCEL
                    elif kind == 3 and sid in live:
                        live.discard(sid)
                    elif kind == 7:  # GOAWAY
                        return
            batch = []
            for sid in list(live):
                while (sent[sid] < BODY and stream_window[sid] >= FRAME and connection_window >= FRAME
                       and len(batch) < 64):
                    n = min(FRAME, BODY - sent[sid])
                    if n == FRAME and sent[sid] + n < BODY:
                        batch.append(data[sid])
                    else:
                        batch.append(frame(0, 1 if sent[sid] + n == BODY else 0, sid, payload[:n]))
                    sent[sid] += n
                    stream_window[sid] -= n
                    connection_window -= n
                    if sent[sid] == BODY:
                        self.ended += 1
            if batch:
                sock.sendall(b"".join(batch))
        sock.close()

    @staticmethod
    def _sendable(live, sent, stream_window, connection_window) -> bool:
        return connection_window >= FRAME and any(sent[s] < BODY and stream_window[s] >= FRAME for s in live)


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    sys.path[:0] = [os.path.join(os.path.abspath(sys.argv[1]), "python"), os.path.join(ROOT, "tests", "py")]
    from pinned_gateway import first_processors, pinned_gateway, resident_kib

    with pinned_gateway({}, first_processors(2), request_timeout_seconds=120) as (port, pid):
        time.sleep(0.5)
        before = resident_kib(pid)["VmRSS"] * 1024
        started = time.monotonic()
        clients = [Connection(port) for _ in range(CONNECTIONS)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(600)
        took = time.monotonic() - started
        peak = resident_kib(pid)["VmHWM"] * 1024
        time.sleep(SETTLE_SECONDS)
        after = resident_kib(pid)["VmRSS"] * 1024
    for c in clients:
        if c.error is not None:
            raise SystemExit(f"a client failed: {c.error!r}")
    answered = sum(c.answered for c in clients)
    whole = sum(c.ended for c in clients)
    bound = BUDGET + CONNECTIONS * CONNECTION_WINDOW
    print(f"{CONNECTIONS} connections x {STREAMS} streams of {BODY / 1e6:.0f} MB: {answered} answered, "
          f"{whole} sent whole, in {took:.1f} s")
    print(f"resident before {before / MIB:.0f} MiB, peak {peak / MIB:.0f} MiB, "
          f"peak over baseline {(peak - before) / MIB:.0f} MiB (bound: budget + windows = {bound / MIB:.0f} MiB)")
    print(f"resident {SETTLE_SECONDS} s after the clients left: {after / MIB:.0f} MiB")


if __name__ == "__main__":
    main()
