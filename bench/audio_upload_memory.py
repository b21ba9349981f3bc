#!/usr/bin/env python3
"""Resident memory of the gateway under concurrent transcription uploads:
N clients at once each POST a 24.6 MiB Ogg Opus file of one-byte packets to
/v1/audio/transcriptions (a second or so to measure, then refused as longer
than four hours), first as JSON (the audio in base64), then as
multipart/form-data, then both forms together. What a request holds from its
body while it is read and parsed, and while it waits for and runs its
measurement, is charged against the process's request-body budget (512 MiB);
requests past it are answered 503 at once.

Prints, per load, the answers by status, the process's resident memory
before it, its peak over that baseline beside the bound (the body budget
plus the connections' read buffers), and what is still resident some
seconds after the clients left (the idle reclaim's work).

The gateway runs in a process of its own, pinned with taskset to the first
two allowed processors, with a control plane that keeps nothing. Takes about
a minute.

usage: audio_upload_memory.py BUILD_DIR [JSON_CLIENTS [MULTIPART_CLIENTS]]
"""

import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MIB = 1 << 20
SETTLE_SECONDS = 8


def main() -> None:
    if len(sys.argv) not in (2, 3, 4):
        raise SystemExit(__doc__)
    sys.path[:0] = [os.path.join(os.path.abspath(sys.argv[1]), "python"), os.path.join(ROOT, "tests", "py")]
    from pinned_gateway import resident_kib
    from test_audio_upload_memory import (BUDGET, READ_BUFFER, concurrent_uploads, json_upload, long_audio,
                                          multipart_upload, warmed_gateway)

    json_clients = int(sys.argv[2]) if len(sys.argv) > 2 else 14
    multipart_clients = int(sys.argv[3]) if len(sys.argv) > 3 else 19
    audio = long_audio()
    loads = (("JSON", [json_upload(audio)] * json_clients),
             ("multipart", [multipart_upload(audio)] * multipart_clients),
             ("both", [json_upload(audio)] * (json_clients // 2) + [multipart_upload(audio)] * (multipart_clients // 2)))
    for name, uploads in loads:
        with warmed_gateway() as (port, pid):
            r = concurrent_uploads(port, pid, uploads)
            time.sleep(SETTLE_SECONDS)
            after = resident_kib(pid)["VmRSS"] * 1024
        counts = {s: r["statuses"].count(s) for s in sorted(set(r["statuses"]))}
        bound = BUDGET + len(uploads) * READ_BUFFER
        print(f"{name}: {len(uploads)} uploads of {len(audio) / MIB:.1f} MiB audio, answered {counts} in {r['took']:.1f} s")
        print(f"  resident before {r['before'] / MIB:.0f} MiB, peak over baseline {(r['peak'] - r['before']) / MIB:.0f} MiB "
              f"(bound: budget + read buffers = {bound / MIB:.0f} MiB), "
              f"{SETTLE_SECONDS} s after: {(after - r['before']) / MIB:.0f} MiB over baseline")


if __name__ == "__main__":
    main()
