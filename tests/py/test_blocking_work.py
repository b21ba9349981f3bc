"""Heavy jobs leave the loop: with the gateway pinned to one processor (one
loop), a request whose work takes a long time (a hostile audio upload to
measure, a large decision reply to parse, a large file to encode) does not
keep `/health/live` on the same loop from answering at once."""
from __future__ import annotations

import bz2
import concurrent.futures
import dataclasses
import http.client
import json
import os
import socket
import threading
import time
import zlib
from typing import Any, Callable

import pytest

from fake_providers import FakeProvider as ModelProvider
from fake_providers import Reply as ModelReply
from fake_providers import openai_stream
from gateway_harness import TEST_KEY
from gateway_harness import rung as model_rung
from pinned_gateway import first_processors, pinned_gateway, resident_kib, schedstat, thread_times
from test_audio_routes import aac_config, matroska_aac, ogg_opus, zlib_compressed_frames
from test_decisions import FakeProvider, Reply, admission, rung
from test_json_body_memory import leave_after, stream_request

KEY = "sk-blocking"
# A probe's answer may wait for the loop to run at most this share of the
# work done off the loop meanwhile (honest: a fifth or less).
PROBE_SHARE = 2

# Pins the gateway to chosen processors and measures it: run alone.
pytestmark = pytest.mark.alone


def multipart(fields: dict[str, str], name: str, filename: str, content: bytes) -> tuple[str, bytes]:
    boundary = "blocking-work-boundary"
    parts = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
             for k, v in fields.items()]
    parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="{filename}"\r\n'
                 f"Content-Type: application/octet-stream\r\n\r\n".encode() + content + b"\r\n")
    parts.append(f"--{boundary}--\r\n".encode())
    return f"multipart/form-data; boundary={boundary}", b"".join(parts)


def post(port: int, path: str, body: bytes, content_type: str, timeout: float = 120,
         key: str = KEY) -> tuple[int, bytes]:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("POST", path, body=body,
                           headers={"authorization": f"Bearer {key}", "content-type": content_type})
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


def ask_live(connection: http.client.HTTPConnection) -> None:
    connection.request("GET", "/health/live")
    response = connection.getresponse()
    response.read()
    assert response.status == 200


def grown(before: dict[int, tuple[str, int]], after: dict[int, tuple[str, int]]) -> dict[int, int]:
    return {tid: ran - before.get(tid, (name, 0))[1] for tid, (name, ran) in after.items()}


@dataclasses.dataclass
class Probes:
    """What `probe_while` saw: each probe's time and the processor time the
    loop spent while it waited, and the processor time the gateway's threads
    other than the loop and the bridge (the pools) spent meanwhile."""
    took: list[float]
    loop_ran: list[float]
    off_loop: float


def probe_while(gateway: tuple[int, int], heavy: Callable[[], Any], budget: float = 90.0) -> tuple[Any, Probes]:
    """Runs `heavy` on a thread and asks `/health/live` of the gateway
    (port, pid), pinned to one processor, over and over until it returns;
    its result and what the probes saw."""
    port, pid = gateway
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["result"] = heavy()
        except BaseException as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    worker = threading.Thread(target=run, daemon=True)
    probes = Probes([], [], 0.0)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    connection.connect()
    connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    # The loop is the thread that runs while probes are answered on an
    # otherwise idle gateway (one loop: the gateway has one processor).
    idle = thread_times(pid)
    for _ in range(100):
        ask_live(connection)
    answered = thread_times(pid)
    ran = grown(idle, answered)
    loop = max((tid for tid in ran if not answered[tid][0].startswith("gw-bridge")), key=lambda tid: ran[tid])
    before = thread_times(pid)
    worker.start()
    end = time.monotonic() + budget
    try:
        while worker.is_alive() and time.monotonic() < end:
            loop_before = schedstat(pid, loop)[0]
            started = time.perf_counter()
            ask_live(connection)
            probes.took.append(time.perf_counter() - started)
            probes.loop_ran.append((schedstat(pid, loop)[0] - loop_before) / 1e9)
            time.sleep(0.005)
    finally:
        connection.close()
    after = thread_times(pid)
    probes.off_loop = sum(ns for tid, ns in grown(before, after).items()
                          if tid != loop and not after[tid][0].startswith("gw-bridge")) / 1e9
    worker.join(max(0.0, end - time.monotonic()) + 1)
    assert not worker.is_alive(), "the heavy request did not finish in time"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"], probes


def assert_loop_answered(probes: Probes) -> None:
    # Enough probes to cover the heavy work, and none held up by more than a
    # part of that work: had the loop run it, one probe would wait for all
    # of it, and the pools would have run next to none. A probe is judged by
    # the loop's processor time while it waited, not by its own time, which
    # a busy machine stretches with waits for a processor; and against the
    # work done off the loop in the same run, not a fixed time, which a
    # slower machine would pass.
    assert len(probes.took) >= 10, probes.took
    assert max(probes.loop_ran) * PROBE_SHARE < probes.off_loop, (
        f"the loop ran {sorted(probes.loop_ran)[-5:]} s while the slowest probes waited, beside "
        f"{probes.off_loop} s of work off the loop (the slowest probes took {sorted(probes.took)[-5:]} s)")


def decision_reply(size: int) -> bytes:
    # Escapes make the parse cost more per byte than plain text does.
    head = (b'{"answers":{"q1":{"type":"choice","choice":"yes","confidence":0.8,'
            b'"probabilities":{"yes":0.6,"no":0.4},"reason":"short"}},'
            b'"usage":{"input_tokens":12,"output_tokens":3},"pad":"')
    unit = b"\\u00e9\\n"
    return head + unit * ((size - len(head) - 2) // len(unit)) + b'"}'


def test_a_hostile_audio_upload_is_measured_off_the_loop():
    # Two-byte packets of six empty 20 ms frames, as many to a page as fit:
    # costly to measure for the size, and over the four hours allowed.
    hostile = ogg_opus(255 * 1_900, b"\xff\x06", per_page=255)
    content_type, body = multipart({"model": "voice"}, "file", "hostile.ogg", hostile)
    script = {"authenticate": "{}"}
    with pinned_gateway(script, first_processors(1)) as (port, pid):
        (status, reply), probes = probe_while(
            (port, pid), lambda: post(port, "/v1/audio/transcriptions", body, content_type))
    assert status == 400, reply
    assert json.loads(reply)["error"]["message"].startswith("The audio is longer than 4 hours.")
    assert_loop_answered(probes)


def long_jobs_ran(pid: int) -> int:
    """Nanoseconds the gateway's long-job threads (its nicest) have run."""
    threads = []  # (niceness, time on a processor)
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                threads.append((int(f.read().rsplit(")", 1)[1].split()[16]), schedstat(pid, int(tid))[0]))
        except OSError:  # ended meanwhile
            pass
    nicest = max(nice for nice, _ in threads)
    return sum(ran for nice, ran in threads if nice == nicest)


def uploads_being_measured(pool: concurrent.futures.ThreadPoolExecutor, port: int, pid: int, count: int,
                           body: bytes, content_type: str, ran_ns: int) -> list[concurrent.futures.Future]:
    """`count` audio uploads posted from `pool`, once the gateway's long-job
    threads have run `ran_ns` on them (or one is answered)."""
    idle = long_jobs_ran(pid)
    posts = [pool.submit(post, port, "/v1/audio/transcriptions", body, content_type) for _ in range(count)]
    while long_jobs_ran(pid) - idle < ran_ns and not any(f.done() for f in posts):
        time.sleep(0.002)
    return posts


def test_hostile_audio_uploads_do_not_hold_up_another_route():
    # One-byte packets of one 10 ms frame, 255 to a page, about 3 MB: just
    # over four hours, so each is read to nearly its last page, over a
    # million packets (most of a second of the gateway's one processor
    # each, the second measured after the first).
    hostile = ogg_opus(255 * 6_000, b"\x90", per_page=255)
    hostile_type, hostile_body = multipart({"model": "voice"}, "file", "hostile.ogg", hostile)
    files_type, files_body = multipart({"purpose": "batch"}, "file", "small.jsonl", b'{"n":1}\n' * 25_000)
    script = {"authenticate": "{}", "file_create": '{"status":200,"body":{"id":"file-1"}}'}
    with pinned_gateway(script, first_processors(1), request_timeout_seconds=120) as (port, pid):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            # The first is being measured: a twentieth of its work is done.
            hostile_posts = uploads_being_measured(pool, port, pid, 2, hostile_body, hostile_type, 40_000_000)
            status, reply = post(port, "/v1/files", files_body, files_type)
            # Answered before either is, not behind them.
            measuring = [not f.done() for f in hostile_posts]
            answers = [f.result(timeout=120) for f in hostile_posts]
    assert status == 200, reply
    assert measuring == [True, True]
    for hostile_status, hostile_reply in answers:
        assert hostile_status == 400, hostile_reply
        assert json.loads(hostile_reply)["error"]["message"].startswith("The audio is longer than 4 hours.")


# Matroska blocks of 8 KB that zlib inflates to 8 MB of empty AAC blocks
# each (a decoder's read of 3.2 GB from a 3.2 MB upload), the same streams
# cut short by 8 bytes (inflated in full and then dropped as broken), and
# blocks of 50 bytes that bzip2 inflates to 25 MB each: four of them on the
# gateway's one processor, and an honest minute of Opus beside them, which
# is answered about as soon as it is alone, not behind them.
@pytest.mark.parametrize("blocks,algorithm", [
    pytest.param([zlib.compress(b"\xe0" * (8 << 20), 9)] * 400, 0, id="zlib"),
    pytest.param([zlib.compress(b"\xe0" * (8 << 20), 9)[:-8]] * 400, 0, id="zlib-cut-short"),
    pytest.param([bz2.compress(b"\xe0" * 25_000_000)] * 2_000, 1, id="bzip2"),
])
def test_compressed_matroska_does_not_hold_the_long_job_pool(blocks, algorithm):
    crafted = matroska_aac(blocks, (aac_config(3),), 48000, track_extra=zlib_compressed_frames(algorithm))
    crafted_type, crafted_body = multipart({"model": "voice"}, "file", "crafted.mka", crafted)
    honest_type, honest_body = multipart({"model": "voice"}, "file", "honest.ogg", ogg_opus(3000))
    script = {"authenticate": "{}", "admit_transcription": '{"escalate":"host policy"}'}

    def honest() -> float:
        began = time.monotonic()
        status, reply = post(port, "/v1/audio/transcriptions", honest_body, honest_type)
        # Measured, then escalated by the control plane for judgement.
        assert status == 500, reply
        return time.monotonic() - began

    with pinned_gateway(script, first_processors(1), request_timeout_seconds=120) as (port, pid):
        alone = min(honest() for _ in range(3))
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            # A crafted upload is being measured.
            crafted_posts = uploads_being_measured(pool, port, pid, 4, crafted_body, crafted_type, 5_000_000)
            beside = honest()
            answers = [f.result(timeout=120) for f in crafted_posts]
    for status, reply in answers:
        assert status == 400, reply
        assert json.loads(reply)["error"]["message"].startswith("The audio's duration could not be measured.")
    assert beside < 20 * alone + 2.0, f"alone {alone:.3f} s, beside four crafted uploads {beside:.3f} s"


def test_a_large_decision_reply_is_parsed_off_the_loop():
    with FakeProvider() as provider:
        provider.script["/p0"] = [Reply(body=decision_reply(48 << 20))]
        document = admission([rung(provider, timeout_seconds=60)], maximum_total_attempts=1)
        script = {"authenticate": "{}", "admit_decisions": json.dumps(document),
                  "start_attempt": '{"attempt_id":"att-0","route_depth":0}', "settle": "true", "abandon": "true"}
        with pinned_gateway(script, first_processors(1), request_timeout_seconds=120) as (port, pid):
            (status, reply), probes = probe_while((port, pid),
                                                  lambda: post(port, "/v1/velmora", b"{}", "application/json"))
    assert status == 200, reply[:500]
    assert json.loads(reply)["answers"]["q1"]["choice"] == "yes"
    assert_loop_answered(probes)


def test_a_large_file_upload_is_encoded_off_the_loop():
    content_type, body = multipart({"purpose": "batch"}, "file", "big.jsonl", b"\x00\xff" * (48 << 19))
    script = {"authenticate": "{}", "file_create": '{"status":200,"body":{"id":"file-1"}}'}
    with pinned_gateway(script, first_processors(1)) as (port, pid):
        (status, reply), probes = probe_while((port, pid), lambda: post(port, "/v1/files", body, content_type))
    assert status == 200, reply
    assert json.loads(reply) == {"id": "file-1"}
    assert_loop_answered(probes)


# Under the sanitizers' run time (`make sanitize` preloads it) the allocator
# pads and quarantines every block: resident memory measures it, not us.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_a_file_upload_holds_the_file_about_twice_at_most():
    # The file's bytes and the Base64 call text, then that text and the
    # interpreter's copy of it in the bridge: 8/3 of the file at the peak.
    size = 24 << 20
    content_type, body = multipart({"purpose": "batch"}, "file", "big.jsonl", b"\x00\xff\x7f" * (size // 3))
    _, small = multipart({"purpose": "batch"}, "file", "small.jsonl", b"{}\n")
    script = {"authenticate": "{}", "file_create": '{"status":200,"body":{"id":"file-1"}}'}
    with pinned_gateway(script, first_processors(2)) as (port, pid):
        assert post(port, "/v1/files", small, content_type)[0] == 200
        before = resident_kib(pid)["VmRSS"] * 1024
        assert post(port, "/v1/files", body, content_type)[0] == 200
        peak = resident_kib(pid)["VmHWM"] * 1024
    assert (peak - before) / size < 3.2, (peak - before) / size


def chat_body(size: int, escaped: bool) -> bytes:
    """A chat request of about `size` bytes whose text mixes 2-, 3- and
    4-byte characters, written as UTF-8 or escaped as an SDK escapes it."""
    unit = "\u00e9\u6f22\U0001f600 "
    per_unit = len(json.dumps(unit, ensure_ascii=escaped).encode()) - 2
    text = unit * (size // per_unit)
    return json.dumps({"model": "demo-model", "messages": [{"role": "user", "content": text}]},
                      ensure_ascii=escaped).encode()


# A 60 MiB body is checked (UTF-8, lone surrogates, integers wider than 64
# bits, whether it is JSON), measured for its reservation and escaped into
# the control plane's argument on the pool, and its admission read there.
@pytest.mark.parametrize("escaped", [False, True], ids=["utf8", "escaped"])
def test_a_large_chat_body_is_read_off_the_loop(escaped):
    body = chat_body(60 << 20, escaped)
    with ModelProvider(keep_bodies=False) as provider:
        url = provider.script("/v1/chat/completions", ModelReply(sse=openai_stream("fine")))
        with pinned_gateway({}, first_processors(1), pass_through=model_rung(url),
                            request_timeout_seconds=120) as (port, pid):
            (status, reply), probes = probe_while(
                (port, pid), lambda: post(port, "/v1/chat/completions", body, "application/json", key=TEST_KEY))
    assert status == 200, reply[:500]
    assert json.loads(reply)["choices"][0]["message"]["content"] == "fine"
    assert_loop_answered(probes)


# Clients that leave while their large bodies are judged on the pool leave
# nothing held: each request's account is given back once its job ends, so
# a large body asked after eight of them is still let in.
def test_clients_that_leave_while_their_bodies_are_judged_leave_nothing_held():
    body = chat_body(60 << 20, False)
    request = stream_request(body)
    with ModelProvider(keep_bodies=False) as provider:
        url = provider.script("/v1/chat/completions", ModelReply(sse=openai_stream("fine")))
        with pinned_gateway({}, first_processors(1), pass_through=model_rung(url),
                            request_timeout_seconds=120) as (port, _):
            for _ in range(8):
                leave_after(port, request, 0, 0.2)
            status, reply = post(port, "/v1/chat/completions", body, "application/json", key=TEST_KEY)
    assert status == 200, reply[:500]
    assert json.loads(reply)["choices"][0]["message"]["content"] == "fine"
