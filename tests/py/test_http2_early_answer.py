"""An answer sent over HTTP/2 before its request body ended reaches the
client, whichever way the client sends: httpx sends the whole body before it
reads the answer, curl reads while it sends and stops when the stream is
reset with NO_ERROR."""
from __future__ import annotations

import json
import subprocess

import httpx
import pytest

from gateway_harness import FakeControlPlane, running_gateway, uninstrumented_env

# Over the transcription route's body limit, and many times the windows a
# stream and a connection open at once.
BODY_BYTES = 37 << 20
PATH = "/v1/audio/transcriptions"
CONTENT_TYPE = "multipart/form-data; boundary=early-answer"

# (case, request headers, status, error code)
CASES = [
    ("too large", {"authorization": "Bearer sk-test"}, 413, "request_too_large"),
    ("no key", {}, 401, None),
]


@pytest.fixture(scope="module")
def gateway():
    with running_gateway(FakeControlPlane({"authenticate": "{}"})) as gw:
        yield gw


@pytest.fixture(scope="module")
def body_file(tmp_path_factory) -> str:
    path = tmp_path_factory.mktemp("early") / "body.bin"
    path.write_bytes(b"x" * BODY_BYTES)
    return str(path)


def check_answer(status: int, body: bytes, want_status: int, want_code: str | None) -> None:
    assert status == want_status, body[:300]
    error = json.loads(body)["error"]
    if want_code is not None:
        assert error["code"] == want_code


@pytest.mark.parametrize("case,headers,status,code", CASES, ids=[c[0] for c in CASES])
def test_httpx_over_http2_reads_an_early_answer(gateway, case, headers, status, code):
    with httpx.Client(http1=False, http2=True, timeout=30) as client:
        # In pieces, with the length declared: one piece of 37 MiB would be
        # copied again for every frame the client sends.
        piece = b"x" * (1 << 20)
        r = client.post(gateway.base_url + PATH, content=iter([piece] * (BODY_BYTES // len(piece))),
                        headers={"content-type": CONTENT_TYPE, "content-length": str(BODY_BYTES), **headers})
        assert r.http_version == "HTTP/2"
        check_answer(r.status_code, r.content, status, code)
        # The connection is still good for the next request.
        assert client.get(gateway.base_url + "/health/live").status_code == 200


@pytest.mark.parametrize("case,headers,status,code", CASES, ids=[c[0] for c in CASES])
def test_curl_over_http2_reads_an_early_answer(gateway, body_file, tmp_path, case, headers, status, code):
    out = tmp_path / "answer"
    command = ["curl", "--http2-prior-knowledge", "-sS", "--max-time", "30", "-o", str(out),
               "-w", "%{http_code} %{http_version}", "-H", f"content-type: {CONTENT_TYPE}",
               "--data-binary", "@" + body_file]
    for name, value in headers.items():
        command += ["-H", f"{name}: {value}"]
    done = subprocess.run(command + [gateway.base_url + PATH], capture_output=True, text=True, timeout=60,
                          env=uninstrumented_env())
    assert done.returncode == 0, done.stderr
    got_status, version = done.stdout.split()
    assert version == "2"
    check_answer(int(got_status), out.read_bytes(), status, code)
