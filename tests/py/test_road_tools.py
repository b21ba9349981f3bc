"""The road benchmark's mock provider and load client, run together briefly.

No figure is judged: the runs check that the client counts answers, content
tokens and gaps as the mock paced them, and that the open loop keeps to its
schedule.
"""
import os
import pathlib
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("GATEWAY_BUILD_DIR", ROOT / "build"))
MOCK = BUILD / "road_mock"
CLIENT = BUILD / "road_client"
CHUNKS = 3

pytestmark = pytest.mark.skipif(not (MOCK.exists() and CLIENT.exists()),
                                reason="the benchmark tools are not built here")

CHAT = '{"model":"m","messages":[{"role":"user","content":"hi"}]'
MESSAGES = '{"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]'


@pytest.fixture(scope="module")
def mock_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = subprocess.Popen([str(MOCK), "--port", str(port), "--threads", "1", "--chunks", str(CHUNKS),
                             "--gap-us", "200"])
    try:
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                assert proc.poll() is None and time.monotonic() < deadline, "road_mock did not listen"
                time.sleep(0.05)
        yield port
    finally:
        proc.terminate()
        proc.wait(timeout=10)


def run_client(port, *args, warmup="0.1"):
    out = subprocess.run([str(CLIENT), "--port", str(port), "--warmup", warmup, "--seconds", "0.5", *args],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    return {name: float(value) for name, value in (line.split() for line in out.stdout.splitlines())}


@pytest.mark.parametrize("path,body,stream", [
    ("/v1/chat/completions", CHAT + "}", False),
    ("/v1/chat/completions", CHAT + ',"stream":true,"stream_options":{"include_usage":true}}', True),
    ("/v1/messages", MESSAGES + "}", False),
    ("/v1/messages", MESSAGES + ',"stream":true}', True),
])
def test_client_counts_answers_tokens_and_gaps(mock_port, path, body, stream):
    f = run_client(mock_port, "--path", path, "--body", body, "--connections", "2", "--threads", "2")
    answers = f["latency_us_count"]
    assert f["failed"] == 0 and f["unfinished"] == 0 and answers > 0
    # Each streamed answer has the mock's content chunks, one first token and
    # a gap between each pair; a whole body has none of them.
    assert f["tokens"] == (answers * CHUNKS if stream else 0)
    assert f["ttft_us_count"] == (answers if stream else 0)
    assert f["gap_us_count"] == (answers * (CHUNKS - 1) if stream else 0)
    if stream:
        assert f["gap_us_p50"] >= 150


def test_open_loop_keeps_its_schedule(mock_port):
    f = run_client(mock_port, "--body", CHAT + "}", "--connections", "4", "--rate", "200")
    # 0.6 s of schedule at 200/s, of which 0.5 s is measured.
    assert f["failed"] == 0
    assert 80 <= f["latency_us_count"] <= 101


def test_streams_starting_at_once_are_each_measured_once(mock_port):
    body = CHAT + ',"stream":true}'
    f = run_client(mock_port, "--body", body, "--connections", "20", "--threads", "2", "--requests", "1",
                   warmup="0")
    # One answer a connection (a closed loop would send many in the window),
    # each with its first token timed from the common start, which lies
    # before the mock's first paced chunk.
    assert f["failed"] == 0 and f["unfinished"] == 0
    assert f["latency_us_count"] == f["ttft_us_count"] == 20
    assert f["tokens"] == 20 * CHUNKS
    assert f["ttft_us_p50"] >= 150


@pytest.mark.parametrize("args", [["--port", "0", "--body", "{}"], ["--port", "1", "--body", "{}", "--conections", "2"],
                                  ["--port", "1", "--body", "{}", "--seconds", "x"],
                                  ["--port", "1", "--body", "{}", "--requests", "-1"]])
def test_client_refuses_bad_options(args):
    out = subprocess.run([str(CLIENT), *args], capture_output=True, text=True, timeout=10)
    assert out.returncode == 2 and "usage" in out.stderr
