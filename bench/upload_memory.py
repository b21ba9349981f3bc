#!/usr/bin/env python3
"""Peak resident memory of the gateway while it takes the largest file upload
(POST /v1/files whose body is exactly the 115,343,360-byte limit), beside the
process's own resident memory before the upload and the file's size.

The gateway runs in a process of its own (pinned with taskset to the first
two allowed processors) with a control plane that keeps nothing it is sent,
so the peak is the gateway's: the file's bytes, the Base64 call text and the
interpreter's copy of that text. Takes a few seconds.

usage: upload_memory.py BUILD_DIR
"""

import http.client
import os
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UPLOAD_LIMIT = 115_343_360
MIB = 1 << 20


def upload_body(total: int) -> tuple[str, bytes, int]:
    boundary = "upload-memory-bench"
    head = (f'--{boundary}\r\nContent-Disposition: form-data; name="purpose"\r\n\r\nbatch\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="file"; filename="big.jsonl"\r\n'
            "Content-Type: application/jsonl\r\n\r\n").encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    size = total - len(head) - len(tail)
    content = (b'{"custom_id":"r","body":{}}\n' * (size // 28 + 1))[:size]
    return f"multipart/form-data; boundary={boundary}", head + content + tail, size


def post(port: int, content_type: str, body: bytes) -> int:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        connection.request("POST", "/v1/files", body=body,
                           headers={"authorization": "Bearer sk-bench", "content-type": content_type})
        response = connection.getresponse()
        response.read()
        return response.status
    finally:
        connection.close()


def main() -> None:
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    sys.path[:0] = [os.path.join(os.path.abspath(sys.argv[1]), "python"), os.path.join(ROOT, "tests", "py")]
    from pinned_gateway import first_processors, pinned_gateway, resident_kib

    script = {"authenticate": "{}", "file_create": '{"status":200,"body":{"id":"file-1"}}'}
    small_type, small_body, _ = upload_body(1 << 16)
    content_type, body, file_size = upload_body(UPLOAD_LIMIT)
    assert len(body) == UPLOAD_LIMIT
    with pinned_gateway(script, first_processors(2)) as (port, pid):
        # One small upload first, so that the baseline includes every code
        # path and the threads the big one uses.
        assert post(port, small_type, small_body) == 200
        time.sleep(0.2)
        before = resident_kib(pid)
        started = time.monotonic()
        status = post(port, content_type, body)
        took = time.monotonic() - started
        after = resident_kib(pid)
    if status != 200:
        raise SystemExit(f"upload answered {status}")
    baseline = before["VmRSS"] * 1024
    peak = after["VmHWM"] * 1024
    print(f"file {file_size} bytes ({file_size / MIB:.1f} MiB) in a {UPLOAD_LIMIT}-byte body, answered in {took:.2f} s")
    print(f"resident before {baseline / MIB:.0f} MiB, peak {peak / MIB:.0f} MiB, "
          f"peak over baseline {(peak - baseline) / MIB:.0f} MiB = {(peak - baseline) / file_size:.2f} x the file")


if __name__ == "__main__":
    main()
