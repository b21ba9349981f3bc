"""The audio routes end to end: the official `openai` SDK and raw HTTP
against a fake control plane and a fake provider on 127.0.0.1."""
from __future__ import annotations

import concurrent.futures
import hashlib
import json
import pathlib
import random
import shutil
import socket
import struct
import subprocess
import threading
import time
import zlib
from collections.abc import Callable, Iterator

import httpx
import openai
import pytest

from fake_audio_provider import FakeAudioProvider, Reply, wav
from gateway_harness import FakeControlPlane, running_gateway, uninstrumented_env

INTERNAL = "The gateway request failed. Retry the request; if this persists, ask the gateway operator to inspect the server logs."


# Bits of each byte in reverse order.
_REVERSED = bytes(int(f"{i:08b}"[::-1], 2) for i in range(256))


def _ogg_crc(page: bytes) -> int:
    """Ogg's CRC-32 (polynomial 0x04C11DB7, most significant bit first, no
    inversion): zlib's reflected CRC of the bit-reversed bytes, started at
    zero and reversed back, so that pages of many megabytes are quick."""
    reflected = zlib.crc32(page.translate(_REVERSED), 0xFFFFFFFF) ^ 0xFFFFFFFF
    return int(f"{reflected:032b}"[::-1], 2)


def ogg_opus(packets: int, packet: bytes = b"\xfc\x01\x02", per_page: int = 50) -> bytes:
    """An Ogg Opus stream: both headers, then `packets` 20 ms packets, `per_page` (at most 255) to a page."""
    head = b"OpusHead" + bytes([1, 1]) + struct.pack("<HIhB", 0, 48000, 0, 0)
    tags = b"OpusTags" + struct.pack("<I", 4) + b"test" + struct.pack("<I", 0)
    pages, granule, sequence = [], 0, 0
    groups = [[head], [tags]] + [[packet] * min(per_page, packets - i) for i in range(0, packets, per_page)]
    for index, group in enumerate(groups):
        if index >= 2:
            granule += 960 * len(group)
        flags = (0x02 if index == 0 else 0) | (0x04 if index == len(groups) - 1 else 0)
        lacing = b"".join(bytes([255] * (len(p) // 255) + [len(p) % 255]) for p in group)
        page = (b"OggS\x00" + bytes([flags]) + struct.pack("<QIII", granule if index >= 2 else 0, 7, sequence, 0)
                + bytes([len(lacing)]) + lacing + b"".join(group))
        page = page[:22] + struct.pack("<I", _ogg_crc(page)) + page[26:]
        pages.append(page)
        sequence += 1
    return b"".join(pages)


def rung(provider: FakeAudioProvider, path: str, payload: dict, **extra) -> dict:
    return {
        "provider": "fakeprov",
        "deployment_id": "dep-1",
        "dialect": "openai_compatible",
        "url": provider.url(path),
        "headers": {"Authorization": "Bearer provider-key"},
        "idempotency_key": "idem-1",
        "upstream_payload": payload,
        "timeout_seconds": 10,
        **extra,
    }


def admission(route: list[dict], billing: list[str], **extra) -> str:
    return json.dumps({
        "request_id": "req_audio-1",
        "alias": "voice",
        "alias_revision_id": "rev-1",
        "exact_model_id": "whisper-large",
        "route_reason": "primary",
        "route": route,
        "billing_modes": billing,
        "maximum_total_attempts": 2,
        "maximum_same_deployment_attempts": 1,
        **extra,
    })


def plane_for(admit_method: str, document: str | None = None, **more) -> FakeControlPlane:
    script = {
        "authenticate": "anything",
        "start_attempt": '{"attempt_id":"att-1","route_depth":0}',
        "settle": "{}",
        "abandon": "{}",
    }
    if document is not None:
        script[admit_method] = document
    script.update(more)
    return FakeControlPlane(script)


def client(gw) -> openai.OpenAI:
    return openai.OpenAI(api_key="sk-test", base_url=gw.base_url + "/v1", max_retries=0)


def test_transcription_through_the_sdk_is_measured_admitted_served_and_settled():
    audio = wav(2000)
    with FakeAudioProvider() as provider:
        provider.script(Reply(200, b'{"text":"hello","usage":{"type":"duration","seconds":2.0}}',
                              [("Content-Type", "application/json")]))
        document = admission([rung(provider, "/v1/audio/transcriptions", {"model": "whisper-1", "temperature": 0.2})],
                             ["audio_second"], maximum_audio_milli=2000)
        plane = plane_for("admit_transcription", document)
        with running_gateway(plane) as gw:
            result = client(gw).audio.transcriptions.with_raw_response.create(
                model="voice", file=("talk.final.wav", audio, "audio/wav"), language="en",
                extra_headers={"x-client-request-id": "cid-7"})
            assert result.parse().text == "hello"
            headers = [(k.lower(), v) for k, v in result.headers.raw if not k.lower().startswith(b"content-length")]
            assert [k for k, _ in headers][-10:] == [
                b"x-request-id", b"x-gateway-alias", b"x-gateway-alias-revision", b"x-gateway-canonical-model",
                b"x-gateway-provider", b"x-gateway-deployment", b"x-gateway-route-depth",
                b"x-gateway-route-reason", b"x-client-request-id", b"content-type"]
            assert result.headers["x-gateway-provider"] == "fakeprov"
            assert result.headers["x-client-request-id"] == "cid-7"

        admitted = json.loads(plane.calls_to("admit_transcription")[0].argument)
        assert list(admitted) == ["raw_key", "remaining_milli", "upload", "app_referer", "app_title",
                                  "user_agent", "originator"]
        upload = json.loads(admitted["upload"])
        assert upload["model"] == "voice" and upload["language"] == "en"
        assert list(upload)[-1] == "file"
        assert upload["file"] == {"bytes": len(audio), "filename": "talk.final.wav", "content_type": "audio/wav",
                                  "sha256": hashlib.sha256(audio).hexdigest(), "duration_milli": 2000}

        settle = json.loads(plane.calls_to("settle")[0].argument)
        assert settle["outcome"] == "completed" and settle["attempt_id"] == "att-1"

        sent = provider.received[0]
        content_type = sent.header("content-type")[0]
        assert content_type.startswith("multipart/form-data; boundary=tes-gateway-reqaudio1-")
        boundary = content_type.split("boundary=")[1]
        assert len(boundary) <= 70
        assert sent.header("idempotency-key") == ["idem-1"]
        assert sent.body.startswith(f'--{boundary}\r\nContent-Disposition: form-data; name="model"\r\n\r\nwhisper-1\r\n'.encode())
        assert sent.body.endswith(audio + f"\r\n--{boundary}--\r\n".encode())


def test_transcription_text_format_and_a_reply_over_the_admitted_duration():
    with FakeAudioProvider() as provider:
        provider.script(Reply(200, b'{"text":"plain words","duration":1.5}'),
                        Reply(200, b'{"text":"too long","duration":2.0001}'))
        document = admission([rung(provider, "/t", {"model": "w"})], ["audio_second"], maximum_audio_milli=2000,
                             response_format="text")
        plane = plane_for("admit_transcription", document)
        with running_gateway(plane) as gw:
            files = {"file": ("a.wav", wav(1500), "audio/wav")}
            auth = {"Authorization": "Bearer sk-test"}
            ok = httpx.post(gw.base_url + "/v1/audio/transcriptions", files=files, data={"model": "voice"},
                            headers=auth)
            assert ok.status_code == 200
            assert ok.text == "plain words"
            assert ok.headers["content-type"] == "text/plain; charset=utf-8"
            over = httpx.post(gw.base_url + "/v1/audio/transcriptions", files=files, data={"model": "voice"},
                              headers=auth)
            assert over.status_code == 502
            assert over.json()["error"]["code"] == "all_routes_failed"
            failed = json.loads(plane.calls_to("settle")[-1].argument)
            assert failed["outcome"] == "failed"


def test_speech_through_the_sdk():
    with FakeAudioProvider() as provider:
        provider.script(Reply(200, b"ID3-mp3-bytes", [("Content-Type", "audio/mpeg")]))
        document = admission([rung(provider, "/v1/audio/speech", {"model": "tts-1", "input": "hi"})],
                             ["characters"], input_characters=2)
        plane = plane_for("admit_speech", document)
        with running_gateway(plane) as gw:
            spoken = client(gw).audio.speech.create(model="voice", voice="alloy", input="hi")
            assert spoken.content == b"ID3-mp3-bytes"
            assert spoken.response.headers["content-type"] == "audio/mpeg"
        admitted = json.loads(plane.calls_to("admit_speech")[0].argument)
        assert json.loads(admitted["body"]) == {"input": "hi", "model": "voice", "voice": "alloy"}
        assert json.loads(provider.received[0].body) == {"model": "tts-1", "input": "hi"}
        settle = json.loads(plane.calls_to("settle")[0].argument)
        assert settle["outcome"] == "completed"
        assert settle["usage"]["billed_units"] == {"kind": "character", "variant": "", "quantity_milli": 2000}


def curl(url: str, *args: str) -> tuple[int, dict]:
    env = uninstrumented_env()
    out = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", *args, url],
                         capture_output=True, check=True, timeout=30, env=env).stdout.decode()
    body, _, status = out.rpartition("\n")
    return int(status), json.loads(body) if body else {}


def test_malformed_inputs_get_the_clients_errors(tmp_path):
    not_utf8 = tmp_path / "body.bin"
    not_utf8.write_bytes(b'{"input":"\xff\xfe"}')
    too_large = tmp_path / "large.bin"
    too_large.write_bytes(b"x" * 131_073)
    with FakeAudioProvider() as provider:
        plane = plane_for("admit_transcription", admission([rung(provider, "/t", {})], ["audio_second"]),
                          admit_speech=admission([rung(provider, "/s", {})], ["characters"]))
        with running_gateway(plane) as gw:
            t = gw.base_url + "/v1/audio/transcriptions"
            s = gw.base_url + "/v1/audio/speech"
            auth = "Authorization: Bearer sk-test"

            status, body = curl(t, "-F", "model=voice")
            assert status == 401 and body["error"]["code"] == "invalid_key"

            status, body = curl(t, "-H", auth, "-H", "Content-Type: multipart/form-data; boundary=x",
                                "--data-binary", "--x\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nv")
            assert status == 400 and body["error"]["code"] == "invalid_request"

            status, body = curl(t, "-H", auth, "-F", "model=voice", "-F", "file=@/etc/hostname;filename=a.wav")
            assert status == 400
            assert body["error"]["param"] == "file"
            assert body["error"]["message"].startswith("The audio's duration could not be measured.")

            status, body = curl(s, "-H", auth, "-H", "Content-Type: application/json", "--data-binary", f"@{not_utf8}")
            assert (status, body["error"]["code"]) == (400, "invalid_json")

            status, body = curl(s, "-H", auth, "--data-binary", f"@{too_large}")
            assert (status, body["error"]["code"]) == (413, "request_too_large")

            assert plane.calls_to("admit_transcription") == [] and plane.calls_to("admit_speech") == []

            # Text that is UTF-8 but not JSON is the control plane's to judge;
            # a body of exactly the limit is read.
            plane.script["admit_speech"] = '{"escalate":"needs a multi-deployment pool"}'
            for text in ("not json", "y" * 131_072):
                r = httpx.post(s, content=text.encode(), headers={"Authorization": "Bearer sk-test"})
                assert r.status_code == 500
                assert r.json()["error"]["message"].startswith("The gateway cannot serve this request natively.")
                assert json.loads(plane.calls_to("admit_speech")[-1].argument)["body"] == text


def test_served_header_text_that_cannot_be_written_is_wire_drift_before_any_provider_call():
    with FakeAudioProvider() as provider:
        document = json.loads(admission([rung(provider, "/s", {})], ["characters"]))
        document["route_reason"] = "line\nbreak"
        plane = plane_for("admit_speech", json.dumps(document))
        with running_gateway(plane) as gw:
            r = httpx.post(gw.base_url + "/v1/audio/speech", content=b'{"input":"hi"}',
                           headers={"Authorization": "Bearer sk-test"})
            assert r.status_code == 500
            assert r.json()["error"]["message"] == INTERNAL
        assert provider.received == []
        assert plane.calls_to("start_attempt") == []
        abandoned = json.loads(plane.calls_to("abandon")[0].argument)
        assert abandoned["failure"]["safe_message"] == "gateway admission wire contract failed"


@pytest.mark.parametrize("billing_modes", [["characters", "characters"], []])
def test_billing_modes_that_do_not_match_the_route_are_wire_drift(billing_modes):
    with FakeAudioProvider() as provider:
        plane = plane_for("admit_speech", admission([rung(provider, "/s", {})], billing_modes))
        with running_gateway(plane) as gw:
            r = httpx.post(gw.base_url + "/v1/audio/speech", content=b"{}", headers={"Authorization": "Bearer k"})
            assert r.status_code == 500
        assert len(plane.calls_to("abandon")) == 1
        assert provider.received == []


def test_four_hours_is_the_longest_audio_admitted():
    # PCM at 1000 samples per second: one byte per millisecond.
    def pcm_u8(milli: int) -> bytes:
        fmt = struct.pack("<HHIIHH", 1, 1, 1000, 1000, 1, 8)
        chunks = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", milli)
        return b"RIFF" + struct.pack("<I", len(chunks) + milli) + chunks + b"\x80" * milli

    plane = plane_for("admit_transcription", '{"escalate":"host policy"}')
    with running_gateway(plane) as gw:
        url = gw.base_url + "/v1/audio/transcriptions"
        auth = {"Authorization": "Bearer sk-test"}
        longest = httpx.post(url, files={"file": ("four.hours.WAV", pcm_u8(14_400_000), "audio/wav")},
                             headers=auth, timeout=60)
        assert longest.status_code == 500  # escalated by the control plane: it was admitted for judgement
        upload = json.loads(json.loads(plane.calls_to("admit_transcription")[0].argument)["upload"])
        assert upload["file"]["duration_milli"] == 14_400_000
        longer = httpx.post(url, files={"file": ("a.wav", pcm_u8(14_400_001), "audio/wav")}, headers=auth,
                            timeout=60)
        assert longer.status_code == 400
        assert longer.json()["error"] == {
            "message": "The audio is longer than 4 hours. Split it and transcribe each part.",
            "type": "invalid_request_error", "param": "file", "code": "invalid_request"}
        assert len(plane.calls_to("admit_transcription")) == 1


@pytest.mark.alone  # which deadline ends which wait depends on the machine's pace
def test_deadlines_of_the_permit_wait_the_upload_and_the_admission_call():
    arrived, holding, release = threading.Event(), threading.Event(), threading.Event()

    def slow_admission(argument: str) -> str:
        holding.set()
        release.wait(30)
        return '{"escalate":"late"}'

    def authenticate(argument: str) -> str:
        # The waiter arrives first (its deadline falls first) but is let in
        # only once the holder has taken the only permit and waits in its
        # admission: an order of events, however slowly the machine runs.
        if json.loads(argument)["raw_key"] == "waiter":
            arrived.set()
            holding.wait(30)
        return "{}"

    plane = plane_for("admit_speech", admit_speech=slow_admission, authenticate=authenticate)
    with running_gateway(plane, max_active_requests=1, request_timeout_seconds=6, callback_permits=4) as gw:
        url = gw.base_url + "/v1/audio/speech"
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            waiting = pool.submit(httpx.post, url, content=b"{}", headers={"Authorization": "Bearer waiter"},
                                  timeout=30)
            assert arrived.wait(30)
            # The holder's deadline falls after the waiter's by this much.
            time.sleep(0.1)
            holder = pool.submit(httpx.post, url, content=b"{}", headers={"Authorization": "Bearer holder"},
                                 timeout=30)
            try:
                held, queued = holder.result(), waiting.result()
            finally:
                release.set()
        assert held.status_code == 503 and held.json()["error"]["code"] == "deadline_exceeded"
        assert queued.status_code == 503 and queued.headers["retry-after"] == "2"
        assert queued.json()["error"]["message"] == "gateway execution queue deadline exceeded"
        assert len(plane.calls_to("admit_speech")) == 1

        # An upload that stops arriving is answered at the deadline.
        with socket.create_connection(("127.0.0.1", gw.port)) as s:
            s.sendall(b"POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k\r\n"
                      b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1000\r\n\r\n--b\r\n")
            s.settimeout(10)
            answer = s.recv(65536).decode()
        assert answer.startswith("HTTP/1.1 408")
        assert "The audio upload did not arrive before the request deadline." in answer


def test_ogg_opus_upload_through_the_sdk_is_measured_per_packet():
    with FakeAudioProvider() as provider:
        provider.script(Reply(200, b'{"text":"opus","duration":10}'))
        document = admission([rung(provider, "/t", {"model": "w"})], ["audio_second"], maximum_audio_milli=10000)
        plane = plane_for("admit_transcription", document)
        with running_gateway(plane) as gw:
            result = client(gw).audio.transcriptions.create(model="voice",
                                                            file=("voice.ogg", ogg_opus(500), "audio/ogg"))
            assert result.text == "opus"
        upload = json.loads(json.loads(plane.calls_to("admit_transcription")[0].argument)["upload"])
        assert upload["file"]["duration_milli"] == 10000
        settle = json.loads(plane.calls_to("settle")[0].argument)
        assert settle["outcome"] == "completed"
        assert settle["usage"]["billed_units"] == {"kind": "audio_second", "variant": "", "quantity_milli": 10000}


def test_token_billed_speech_gathers_the_event_streams_audio():
    events = (b'data: {"type":"speech.audio.delta","audio":"T2dn"}\n\n'
              b"data: [DONE]\n\n"
              b'data: {"type":"speech.audio.delta","audio":"Uw=="}\r\n\r\n'
              b'data: {"type":"speech.audio.done","usage":{"input_tokens":4,"output_tokens":9}}\n\n')
    with FakeAudioProvider() as provider:
        provider.script(Reply(200, events, [("Content-Type", "text/event-stream")]))
        document = admission([rung(provider, "/s", {"input": "hi", "response_format": "opus"})], ["tokens"],
                             token_ceilings=[[4, 9]])
        plane = plane_for("admit_speech", document)
        with running_gateway(plane) as gw:
            spoken = client(gw).audio.speech.create(model="voice", voice="alloy", input="hi")
            assert spoken.content == b"OggS"
            assert spoken.response.headers["content-type"] == "audio/ogg"
        usage = json.loads(plane.calls_to("settle")[0].argument)["usage"]
        assert (usage["input_tokens"], usage["output_tokens"]) == (4, 9)


FIXTURES = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "audio"


# Two seconds of a tone, written once by scripts/make_aac_fixtures.py. Each
# AAC packet is one frame of the core coder; the priming frame the edit list
# cuts is not played. A measurement within one frame of the true length
# never bills the client for twice its audio.
@pytest.mark.parametrize("name,core_rate", [
    ("aac_lc_44100.m4a", 44100),
    ("he_aac_output_rate.m4a", 22050),  # SBR: a 22,050 Hz core under 44,100 Hz
    ("he_aac_core_rate.m4a", 22050),
])
def test_aac_upload_is_measured_within_one_frame_of_its_length(name, core_rate):
    with FakeAudioProvider() as provider:
        provider.script(Reply(200, b'{"text":"tone","duration":2}'))
        document = admission([rung(provider, "/t", {"model": "w"})], ["audio_second"], maximum_audio_milli=60000)
        plane = plane_for("admit_transcription", document)
        with running_gateway(plane) as gw:
            result = client(gw).audio.transcriptions.create(
                model="voice", file=(name, (FIXTURES / name).read_bytes(), "audio/mp4"))
            assert result.text == "tone"
        upload = json.loads(json.loads(plane.calls_to("admit_transcription")[0].argument)["upload"])
        assert abs(upload["file"]["duration_milli"] - 2000) <= 1024 * 1000 / core_rate


# MP4 files a decoder plays, measured against what it outputs:
# `ffmpeg -i F -map 0:a:0 -f s16le -`, mono at 48 kHz unless told.
needs_ffmpeg = pytest.mark.skipif(shutil.which("ffmpeg") is None,
                                  reason="ffmpeg builds and decodes these files (scripts/setup.sh installs it)")


def ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def decoded_milli(path: pathlib.Path, rate: int = 48000) -> float:
    pcm = subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "quiet", "-i", str(path), "-map", "0:a:0",
                          "-f", "s16le", "-"], capture_output=True, timeout=60).stdout
    return len(pcm) / 2 * 1000 / rate


def _box(kind: bytes, *content: bytes) -> bytes:
    body = b"".join(content)
    return struct.pack(">I", 8 + len(body)) + kind + body


def _full_box(kind: bytes, *content: bytes, version: int = 0) -> bytes:
    return _box(kind, bytes([version, 0, 0, 0]), *content)


def adts_frames(data: bytes, headers: bool = False) -> list[bytes]:
    """The AAC frames of an ADTS stream, headers removed unless `headers`."""
    frames, at = [], 0
    while at < len(data):
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        frames.append(data[at + (0 if headers else 7 if data[at + 1] & 1 else 9):at + length])
        at += length
    return frames


def _descriptor(tag: int, body: bytes) -> bytes:
    return bytes([tag, len(body)]) + body


def esds_box(config: bytes) -> bytes:
    """An elementary stream descriptor of MPEG-4 audio carrying `config`."""
    decoder = bytes([0x40, 0x15]) + b"\0" * 11 + _descriptor(5, config)
    return _full_box(b"esds", _descriptor(3, b"\0\0\0" + _descriptor(4, decoder) + _descriptor(6, b"\2")))


def aac_config(rate_index: int) -> bytes:
    """AAC-LC, mono, at the rate of `rate_index` (3: 48 kHz, 11: 8 kHz)."""
    return bytes([0x10 | rate_index >> 1, (rate_index & 1) << 7 | 0x08])


def edited_m4a(frames: list[bytes], edits: list[tuple[int, int, int]], movie_scale: int, media_scale: int,
               wide: bool, configs: tuple[bytes, ...] = (aac_config(3),),
               offsets: list[tuple[int, int]] | None = None) -> bytes:
    """One AAC track (mono, 48 kHz unless its `configs` say, a sample of
    1,024 media units each of `frames`) played by `edits` (duration in the
    movie's scale, media time, rate); version 1 of the edit list box when
    `wide`. Each of `configs` in an esds box of its own; `offsets`, runs of
    (samples, offset), as its composition-offset table."""
    entry_form = ">QqI" if wide else ">IiI"
    elst = _full_box(b"elst", struct.pack(">I", len(edits)), *(struct.pack(entry_form, *e) for e in edits),
                     version=1 if wide else 0)
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    mvhd = _full_box(b"mvhd", struct.pack(">IIII", 0, 0, movie_scale, 0), struct.pack(">IH", 0x10000, 0x100),
                     b"\0" * 10, matrix, b"\0" * 24, struct.pack(">I", 2))
    tkhd = _box(b"tkhd", struct.pack(">I", 7), struct.pack(">IIIII", 0, 0, 1, 0, 0), b"\0" * 8,
                struct.pack(">HHHH", 0, 0, 0x100, 0), matrix, b"\0" * 8)
    mdhd = _full_box(b"mdhd", struct.pack(">IIIIHH", 0, 0, media_scale, len(frames) * 1024, 0x55C4, 0))
    hdlr = _full_box(b"hdlr", b"\0" * 4, b"soun", b"\0" * 13)
    dref = _full_box(b"dref", struct.pack(">I", 1), _box(b"url ", b"\0\0\0\1"))
    entry = (b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 8 + struct.pack(">HHII", 1, 16, 0, 48000 << 16)
             + b"".join(esds_box(c) for c in configs))
    stsd = _full_box(b"stsd", struct.pack(">I", 1), _box(b"mp4a", entry))
    stts = _full_box(b"stts", struct.pack(">III", 1, len(frames), 1024))
    stsc = _full_box(b"stsc", struct.pack(">IIII", 1, 1, len(frames), 1))
    stsz = _full_box(b"stsz", struct.pack(">II", 0, len(frames)), *(struct.pack(">I", len(f)) for f in frames))
    ctts = b""
    if offsets is not None:
        ctts = _full_box(b"ctts", struct.pack(">I", len(offsets)), *(struct.pack(">Ii", *o) for o in offsets))
    edts = _box(b"edts", elst) if edits else b""

    def head(offset: int) -> bytes:
        stbl = _box(b"stbl", stsd, stts, ctts, stsc, stsz, _full_box(b"stco", struct.pack(">II", 1, offset)))
        minf = _box(b"minf", _full_box(b"smhd", b"\0" * 4), _box(b"dinf", dref), stbl)
        trak = _box(b"trak", tkhd, edts, _box(b"mdia", mdhd, hdlr, minf))
        return _box(b"ftyp", b"M4A \0\0\0\0M4A isom") + _box(b"moov", mvhd, trak)

    return head(len(head(0)) + 8) + _box(b"mdat", *frames)


def random_edits(rng: random.Random, media: int, wide: bool) -> list[tuple[int, int, int]]:
    """Up to 12 edits: empty ones, negative media times (-1 among them, in
    any place), times inside and past the media, durations of 0, a few
    frames or past the media, and rates a decoder ignores."""
    edits = []
    for _ in range(rng.randint(1, 12)):
        time = rng.choice([-1, -1, -2, rng.randint(-3 * media, -2), -(1 << 40) if wide else -(1 << 31), 0, 1024,
                           rng.randint(0, media), rng.randint(media, 2 * media)])
        duration = rng.choice([0, rng.randint(1, 100), rng.randint(1, 3000), rng.randint(1, 1 << 31)])
        rate = rng.choice([0x10000, 0x10000, 0, 0x8000, 0x20000, rng.getrandbits(32)])
        edits.append((duration, time, rate))
    return edits


def admitted(gw, plane: FakeControlPlane, name: str, data: bytes) -> int | str:
    """The duration the upload was admitted with, or the reason it was refused."""
    r = httpx.post(gw.base_url + "/v1/audio/transcriptions", files={"file": (name, data, "audio/mp4")},
                   headers={"Authorization": "Bearer sk-test"}, timeout=60)
    if r.status_code == 400:
        return r.json()["error"]["message"]
    assert r.status_code == 500  # escalated by the control plane: it was admitted for judgement
    upload = json.loads(json.loads(plane.calls_to("admit_transcription")[-1].argument)["upload"])
    return upload["file"]["duration_milli"]


@needs_ffmpeg
def test_edit_lists_are_never_measured_below_what_a_decoder_plays(tmp_path):
    # A second of AAC at 48 kHz, 48 frames (with the encoder's priming).
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1", "-ac", "1", "-c:a", "aac",
           "-b:a", "24k", "-f", "adts", str(tmp_path / "tone.aac"))
    frames = adts_frames((tmp_path / "tone.aac").read_bytes())
    media = len(frames) * 1024
    rng = random.Random(83)
    plane = plane_for("admit_transcription", '{"escalate":"host policy"}')
    with running_gateway(plane) as gw:
        for case in range(40):
            wide = rng.random() < 0.3
            edits = random_edits(rng, media, wide)
            if wide:  # durations past 2^63 a decoder refuses
                edits = [(d % (1 << 62), t, r) for d, t, r in edits]
            else:
                edits = [(d % (1 << 32), t, r) for d, t, r in edits]
            movie_scale = rng.choice([1000, 600, 48000, 90000, 1, 0, 1 << 31, (1 << 32) - 1, rng.getrandbits(32)])
            media_scale = rng.choice([48000, 44100, 1000, 1, 0, 1 << 31, (1 << 32) - 1])
            path = tmp_path / f"case{case}.m4a"
            path.write_bytes(edited_m4a(frames, edits, movie_scale, media_scale, wide))
            measured = admitted(gw, plane, path.name, path.read_bytes())
            decoded = decoded_milli(path)
            what = f"case {case}: edits {edits}, scales {movie_scale}/{media_scale}, wide {wide}"
            assert isinstance(measured, int), f"{what}: {measured}"
            # Whole milliseconds, rounded down.
            assert measured >= int(decoded), f"{what}: measured {measured} ms, decoded {decoded} ms"


# Video beside the one sound track, as ffmpeg writes it: uncompressed
# pictures in QuickTime (whose entry type names raw sound too), and
# fragments for streaming, each track's indexed apart, and fragments whose
# second track fragment's data follows the first's with no base given.
@needs_ffmpeg
@pytest.mark.parametrize("name,video,audio,movflags", [
    ("raw_aac.mov", ["-c:v", "rawvideo", "-pix_fmt", "rgb24"], ["-c:a", "aac"], []),
    ("h264_aac_dash.mp4", ["-c:v", "libx264", "-g", "10"], ["-c:a", "aac"], ["-movflags", "+dash"]),
    ("h264_opus_dash.mp4", ["-c:v", "libx264", "-g", "10"], ["-c:a", "libopus"], ["-movflags", "+dash"]),
    ("h264_aac_implicit_bases.mp4", ["-c:v", "libx264", "-g", "10"], ["-c:a", "aac"],
     ["-movflags", "frag_keyframe+empty_moov+omit_tfhd_offset"]),
])
def test_video_files_with_one_sound_track_are_measured(tmp_path, name, video, audio, movflags):
    path = tmp_path / name
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=64x48:rate=10:duration=3", "-f", "lavfi",
           "-i", "sine=duration=3:sample_rate=48000", *video, *audio, "-ac", "1", *movflags, "-shortest", str(path))
    plane = plane_for("admit_transcription", '{"escalate":"host policy"}')
    with running_gateway(plane) as gw:
        measured = admitted(gw, plane, name, path.read_bytes())
    decoded = decoded_milli(path)
    assert isinstance(measured, int), measured
    assert int(decoded) <= measured <= decoded + 1024 * 1000 / 48000


def _ebml(element: int, *content: bytes) -> bytes:
    body = b"".join(content)
    head = element.to_bytes((element.bit_length() + 7) // 8, "big")
    return head + b"\x01" + len(body).to_bytes(7, "big") + body


def _ebml_uint(element: int, value: int) -> bytes:
    return _ebml(element, value.to_bytes(8, "big"))


def matroska_aac(blocks: list[bytes], configs: tuple[bytes, ...], rate: float, doctype: bytes = b"matroska",
                 track_extra: bytes = b"") -> bytes:
    """One AAC track, each of `configs` as a CodecPrivate of its own, the
    track's rate `rate`, `track_extra` (whole elements) in its entry; each
    of `blocks` a SimpleBlock 1,024/`rate` seconds after the last
    (timestamps a reader does not count)."""
    header = _ebml(0x1A45DFA3, _ebml_uint(0x4286, 1), _ebml_uint(0x42F7, 1), _ebml_uint(0x42F2, 4),
                   _ebml_uint(0x42F3, 8), _ebml(0x4282, doctype), _ebml_uint(0x4287, 4), _ebml_uint(0x4285, 2))
    info = _ebml(0x1549A966, _ebml_uint(0x2AD7B1, 1_000_000))
    track = _ebml(0xAE, _ebml_uint(0xD7, 1), _ebml_uint(0x73C5, 1), _ebml_uint(0x83, 2), _ebml(0x86, b"A_AAC"),
                  *(_ebml(0x63A2, c) for c in configs), track_extra,
                  _ebml(0xE1, _ebml(0xB5, struct.pack(">d", rate)), _ebml_uint(0x9F, 1)))
    clusters, per_cluster = [], 200
    for first in range(0, len(blocks), per_cluster):
        start = round(first * 1024 * 1000 / rate)
        simple = [_ebml(0xA3, b"\x81", struct.pack(">h", round((first + i) * 1024 * 1000 / rate) - start), b"\x80", b)
                  for i, b in enumerate(blocks[first:first + per_cluster])]
        clusters.append(_ebml(0x1F43B675, _ebml_uint(0xE7, start), *simple))
    return header + _ebml(0x18538067, info, _ebml(0x1654AE6B, track), *clusters)


def zlib_compressed_frames(algorithm: int = 0) -> bytes:
    """A Matroska ContentEncodings element: each frame of the track inflated
    by zlib (or bzip2, `algorithm` 1) before it is read."""
    compression = _ebml(0x5034, _ebml_uint(0x4254, algorithm))
    return _ebml(0x6D80, _ebml(0x6240, _ebml_uint(0x5031, 0), _ebml_uint(0x5032, 1), _ebml_uint(0x5033, 0),
                               compression))


def decoded_wav_milli(path: pathlib.Path) -> float:
    """What a decoder plays: the samples of `ffmpeg -map 0:a:0` to WAV (mono,
    16-bit, at the rate decoded), divided by the WAV's rate."""
    out = path.with_suffix(".decoded.wav")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "quiet", "-y", "-i", str(path), "-map", "0:a:0",
                    "-ac", "1", "-c:a", "pcm_s16le", str(out)], timeout=120, check=True)
    # Read by its chunks: past 48 kHz the header is the extensible form.
    data, at, rate, frames = out.read_bytes(), 12, 0, 0
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        if kind == b"fmt ":
            rate = struct.unpack("<I", data[at + 12:at + 16])[0]
        elif kind == b"data":
            frames = min(size, len(data) - at - 8) // 2
        at += 8 + size + (size & 1)
    return frames * 1000 / rate


# An ADTS frame of silence for 8 kHz mono: its header (no checksum, eleven
# bytes in all) and one empty mono element.
SILENT_ADTS_8K = bytes([0xFF, 0xF1, 0x6C, 0x40, 0x01, 0x7F, 0xFC, 0x00, 0x00, 0x00, 0x07])


def measured_beside_decoded(gw, plane: FakeControlPlane, tmp_path: pathlib.Path,
                            files: dict[str, bytes]) -> Iterator[tuple[str, int | str, float]]:
    """Each file's name, the duration it was admitted with (or the reason
    it was refused), and what ffmpeg decodes of it."""
    for name, data in files.items():
        path = tmp_path / name
        path.write_bytes(data)
        decoded = decoded_wav_milli(path)
        assert decoded > 0, name
        yield name, admitted(gw, plane, name, data), decoded


def chunks(items: list[bytes], each: int) -> list[bytes]:
    return [b"".join(items[i:i + each]) for i in range(0, len(items), each)]


# A decoder reads the codec's own framing inside each packet: ADTS headers
# (each frame's rate and blocks, every frame of the packet, the last of two
# configs) and FLAC frame headers (every frame, files joined end to end),
# and judges an edit by composition times; it reads a fragment's runs from
# its own reckoning of their bases and offsets. Whatever a container's
# header says, these layouts are measured at no less than it plays, or
# refused.
@needs_ffmpeg
def test_packet_framing_and_fragment_layouts_are_never_measured_below_what_a_decoder_plays(tmp_path):
    # A minute of a tone as ADTS at 8 kHz, its frames with their headers
    # and without; and a second at 1 kHz and 8 kHz as native FLAC, joined
    # end to end as `cat` joins files.
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000:duration=60", "-ac", "1", "-c:a", "aac",
           "-b:a", "16k", "-f", "adts", str(tmp_path / "tone.aac"))
    adts = adts_frames((tmp_path / "tone.aac").read_bytes(), headers=True)
    raw = adts_frames((tmp_path / "tone.aac").read_bytes())
    lc8k, lc96k = aac_config(11), aac_config(0)
    flac = {}
    for rate in (8000, 1000):
        ffmpeg("-f", "lavfi", "-i", f"sine=frequency=100:sample_rate={rate}:duration=1", "-ac", "1",
               str(tmp_path / f"one_{rate}.flac"))
        flac[rate] = (tmp_path / f"one_{rate}.flac").read_bytes()
    layouts = {
        "adts_in_mp4_true_rate.m4a": edited_m4a(adts, [], 1000, 8000, False, (lc8k,)),
        "adts_in_mp4_false_rate.m4a": edited_m4a(adts, [], 1000, 8000, False, (lc96k,)),
        "adts_ten_a_sample.m4a": edited_m4a(chunks(adts, 10), [], 1000, 8000, False, (lc8k,)),
        "adts_in_matroska_false_rate.mka": matroska_aac(adts, (lc96k,), 96000),
        "adts_in_matroska_true_rate.mka": matroska_aac(adts, (lc8k,), 8000),
        "adts_ten_a_block.webm": matroska_aac(chunks(adts, 10), (lc8k,), 8000, b"webm"),
        # A decoder reads on past the last ADTS frame of a packet: the
        # raw frame there plays too.
        "adts_then_a_raw_frame.m4a": edited_m4a([a + r for a, r in zip(adts, raw[1:])], [], 1000, 8000, False,
                                                (lc8k,)),
        "raw_two_configs.m4a": edited_m4a(raw, [], 1000, 8000, False, (lc96k, lc8k)),
        "raw_two_configs.mka": matroska_aac(raw, (lc96k, lc8k), 96000),
        # The 14.3 MB file's shape, small: copies of one silent frame under
        # a config that says 96 kHz.
        "silent_copies.m4a": edited_m4a([SILENT_ADTS_8K] * 3000, [], 1000, 96000, False, (lc96k,)),
        "silent_copies_joined.m4a": edited_m4a([SILENT_ADTS_8K * 40] * 75, [], 1000, 96000, False, (lc96k,)),
        # Composition offsets that put every frame two later, and one edit
        # that starts at the first frame presented.
        "offsets_and_an_edit.m4a": edited_m4a(raw[:300], [(38_400, 2048, 0x10000)], 1000, 8000, False, (lc8k,),
                                               offsets=[(300, 2048)]),
        "offsets_and_a_late_edit.m4a": edited_m4a(raw[:300], [(38_400, 4096, 0x10000)], 1000, 8000, False, (lc8k,),
                                                   offsets=[(300, 2048)]),
        "ten_flac_files.flac": flac[8000] * 10,
        "joined_flac_at_1khz.flac": flac[1000] * 37,
        **fragment_layouts(lc8k),
    }
    # ADTS frames grouped at random into packets, under configs at random
    # rates.
    rng = random.Random(90)
    for case in range(6):
        groups, at = [], 0
        while at < len(adts):
            each = rng.choice([1, 1, 2, 3, 7, 40])
            groups.append(b"".join(adts[at:at + each]))
            at += each
        index = rng.choice([0, 3, 8, 11, 12])
        rate = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350][index]
        if case % 2:
            layouts[f"adts_grouped_{case}.mka"] = matroska_aac(groups, (aac_config(index),), rate)
        else:
            layouts[f"adts_grouped_{case}.m4a"] = edited_m4a(groups, [], 1000, rate, False, (aac_config(index),))
    # Honest files, and fragments the format and a decoder read alike,
    # measured as a decoder plays them.
    honest = {"one_flac_file.flac": flac[8000], "one_flac_file_at_1khz.flac": flac[1000],
              "adts_in_mp4_true_rate.m4a": layouts["adts_in_mp4_true_rate.m4a"],
              **{name: layouts[name] for name in ("first_run_without_offset.m4a",
                                                  "two_track_fragments_of_one_track.m4a")}}
    plane = plane_for("admit_transcription", '{"escalate":"host policy"}')
    below = []
    with running_gateway(plane) as gw:
        for name, measured, decoded in measured_beside_decoded(gw, plane, tmp_path, layouts):
            # Refused, or whole milliseconds rounded down from no less.
            if not (isinstance(measured, str) or measured >= int(decoded)):
                below.append(f"{name}: {measured} ms, decoded {decoded} ms")
        for name, measured, decoded in measured_beside_decoded(gw, plane, tmp_path, honest):
            assert measured == int(decoded), name
    assert not below, "\n".join(below)


def fragmented_movie(config: bytes, rate: int, edits: list[tuple[int, int]] | None = None,
                     metadata_track: bool = False) -> bytes:
    """The file type and a movie of one AAC track (id 1) holding no sample
    itself and announcing fragments, with `edits` (duration in
    milliseconds, media time) as its edit list; with `metadata_track`, a
    timed-metadata track (id 2) beside it, for which the movie gives no
    fragment defaults."""
    edits = edits or []
    matrix = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)
    mvhd = _full_box(b"mvhd", struct.pack(">IIII", 0, 0, 1000, 0), struct.pack(">IH", 0x10000, 0x100),
                     b"\0" * 10, matrix, b"\0" * 24, struct.pack(">I", 3 if metadata_track else 2))
    dref = _full_box(b"dref", struct.pack(">I", 1), _box(b"url ", b"\0\0\0\1"))

    def trak(track: int, handler: bytes, entry: bytes, edts: bytes) -> bytes:
        tkhd = _box(b"tkhd", struct.pack(">I", 7), struct.pack(">IIIII", 0, 0, track, 0, 0), b"\0" * 8,
                    struct.pack(">HHHH", 0, 0, 0x100, 0), matrix, b"\0" * 8)
        mdhd = _full_box(b"mdhd", struct.pack(">IIIIHH", 0, 0, rate, 0, 0x55C4, 0))
        hdlr = _full_box(b"hdlr", b"\0" * 4, handler, b"\0" * 13)
        stbl = _box(b"stbl", _full_box(b"stsd", struct.pack(">I", 1), entry),
                    *(_full_box(kind, struct.pack(">I", 0)) for kind in (b"stts", b"stsc")),
                    _full_box(b"stsz", struct.pack(">II", 0, 0)), _full_box(b"stco", struct.pack(">I", 0)))
        return _box(b"trak", tkhd, edts,
                    _box(b"mdia", mdhd, hdlr, _box(b"minf", _full_box(b"smhd", b"\0" * 4), _box(b"dinf", dref), stbl)))

    sound = _box(b"mp4a", b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 8 + struct.pack(">HHII", 1, 16, 0, rate << 16)
                 + esds_box(config))
    elst = _full_box(b"elst", struct.pack(">I", len(edits)), *(struct.pack(">IiI", d, t, 0x10000) for d, t in edits))
    traks = [trak(1, b"soun", sound, _box(b"edts", elst) if edits else b"")]
    if metadata_track:
        traks.append(trak(2, b"meta", _box(b"mett", b"\0" * 6 + struct.pack(">H", 1) + b"\0\0"), b""))
    mvex = _box(b"mvex", _full_box(b"trex", struct.pack(">IIIII", 1, 1, 0, 0, 0)))
    return _box(b"ftyp", b"iso5\0\0\0\0iso5iso6mp41") + _box(b"moov", mvhd, *traks, mvex)


def tfhd(track: int, flags: int = 0x020000, base: int | None = None, description: int | None = None) -> bytes:
    """A track fragment's header: its data counted from the movie fragment's
    start unless `flags` say otherwise; `base` and `description` given
    when not None."""
    fields = struct.pack(">Q", base) if base is not None else b""
    fields += struct.pack(">I", description) if description is not None else b""
    flags |= (1 if base is not None else 0) | (2 if description is not None else 0)
    return _box(b"tfhd", struct.pack(">II", flags, track), fields)


def tfdt(time: int) -> bytes:
    return _full_box(b"tfdt", struct.pack(">I", time))


def trun(sizes: list[int], data_offset: int | None = None) -> bytes:
    """A run of samples of 1,024 media units and `sizes`, its data offset
    written unless None."""
    head = struct.pack(">II", 0x300 | (data_offset is not None), len(sizes))
    head += struct.pack(">i", data_offset) if data_offset is not None else b""
    return _box(b"trun", head, *(struct.pack(">II", 1024, size) for size in sizes))


TrackFragments = Callable[[int, int], list[list[bytes]]]


def fragmented(movie: bytes, fragments: list[tuple[TrackFragments, bytes]]) -> bytes:
    """`movie`, then a movie fragment and its media data for each of
    `fragments`: the boxes of each track fragment, given the movie
    fragment's offset in the file and its media data's, and that data."""
    out = movie
    for sequence, (track_fragments, data) in enumerate(fragments, 1):
        def moof(at: int, data_at: int) -> bytes:
            return _box(b"moof", _full_box(b"mfhd", struct.pack(">I", sequence)),
                        *(_box(b"traf", *boxes) for boxes in track_fragments(at, data_at)))
        at = len(out)
        out += moof(at, at + len(moof(0, 0)) + 8) + _box(b"mdat", data)
    return out


def fragmented_m4a(frames: list[bytes], edits: list[tuple[int, int]], config: bytes, rate: int,
                   per_fragment: int = 10) -> bytes:
    """One AAC track in fragments of `per_fragment` samples (each of 1,024
    media units), its movie announcing them and holding no sample itself,
    with `edits` (duration in milliseconds, media time) as its edit list."""
    parts = [frames[first:first + per_fragment] for first in range(0, len(frames), per_fragment)]
    return fragmented(fragmented_movie(config, rate, edits),
                      [(lambda at, data_at, first=i * per_fragment, part=part:
                        [[tfhd(1), tfdt(first * 1024), trun([len(f) for f in part], data_at - at)]],
                        b"".join(part)) for i, part in enumerate(parts)])


# A silent mono frame in four bytes: one single channel element whose
# window codes no band, then ID_END.
SILENT_RAW = bytes([0x00, 0x46, 0x00, 0x07])


def filled_raw(size: int) -> bytes:
    """One silent mono frame in `size` bytes (20 to 275): the frame's
    channel, a fill element of the bytes left, then ID_END and a zero bit."""
    fill = size - 6
    bits = "0000000" "00100011" "0" "000000000" "0000" "110" "1111" f"{fill - 14:08b}" + "0" * 8 * fill + "1110"
    return int(bits, 2).to_bytes(size, "big")


def fragment_layouts(config: bytes) -> dict[str, bytes]:
    """Movie fragments of 8 kHz AAC laid out where the format and a
    decoder may read a run's samples from different bytes: the frames a
    reading of the one holds beside the frames of the other's differ, 32
    silent frames a sample against one frame filled to the same size."""
    dense, filled = SILENT_RAW * 16, filled_raw(64)
    movie = fragmented_movie(config, 8000)

    def second_run_without_offset(base: str) -> bytes:
        # The first run one frame after eight dense samples; the second,
        # without a data offset, eight samples at the base (as the decoder
        # reads it) or after the first run (as the format does).
        def track_fragment(at: int, data_at: int) -> list[list[bytes]]:
            header = {"given": tfhd(1, 0, base=data_at), "movie fragment": tfhd(1), "implicit": tfhd(1, 0)}[base]
            start = data_at if base == "given" else at
            return [[header, tfdt(0), trun([4], data_at - start + 8 * 64), trun([64] * 8)]]
        return fragmented(movie, [(track_fragment, dense * 8 + SILENT_RAW + filled * 8)])

    def by_time(times: list[int]) -> bytes:
        return fragmented(movie, [(lambda at, data_at, t=t: [[tfhd(1), tfdt(t * 1024), trun([64] * 4, data_at - at)]],
                                   dense * 4) for t in times])

    def moved(offset: int, fragment: int) -> bytes:
        # Two fragments, the run of the first or the second starting
        # `offset` bytes from its media data.
        return fragmented(movie, [(lambda at, data_at, i=i: [[tfhd(1), tfdt(4096 * i),
                                                              trun([64] * 4, data_at - at + offset * (i == fragment))]],
                                   dense * 4) for i in range(2)])

    # The decoder reads the runs of a track fragment whose track has no
    # fragment defaults as the previous track fragment's.
    without_defaults = fragmented(fragmented_movie(config, 8000, metadata_track=True), [(
        lambda at, data_at: [[tfhd(1), tfdt(0), trun([4], data_at - at)], [tfhd(2), trun([64] * 4, data_at - at + 4)]],
        SILENT_RAW + dense * 4)])
    # It skips a run of a sample description the track lacks, which then
    # does not move the next track fragment's implicit base: that one's
    # run is dense where the decoder reads it, filled where the format
    # puts it.
    def skipping(gap: int) -> bytes:
        return fragmented(movie, [(lambda at, data_at: [[tfhd(1, 0, base=data_at, description=2), trun([4], 0)],
                                                       [tfhd(1, 0), tfdt(0), trun([64] * 2, data_at - at + 4)]],
                                   SILENT_RAW + dense * 2 + bytes(gap) + filled * 2)])
    # The decoder reads the second run 4 bytes into the media data, the
    # format 4 bytes past the first run: the movie fragment's size and its
    # media data's head further on.
    moof_size = len(skipping(0)) - len(movie) - 8 - (4 + 4 * 64)
    skipped = skipping(moof_size + 8 + 8 - 4 - 2 * 64)
    # A 64-bit size moves the decoder's start of a movie fragment eight
    # bytes on from its first byte.
    wide = fragmented(movie, [(lambda at, data_at: [[tfhd(1), tfdt(0), trun([64] * 4, data_at - at)]], dense * 4)])
    moof_at = len(movie)
    moof_size = int.from_bytes(wide[moof_at:moof_at + 4], "big")
    wide = wide[:moof_at] + struct.pack(">I4sQ", 1, b"moof", moof_size + 8) + wide[moof_at + 8:]
    # The decoder reads a movie fragment inside any box it reads as a
    # container, user data among them.
    hidden = fragmented(movie, [(lambda at, data_at: [[tfhd(1), tfdt(0), trun([64] * 4, data_at - at)]], dense * 4)])
    hidden += _box(b"udta", _box(b"moof", _full_box(b"mfhd", struct.pack(">I", 2)),
                                 _box(b"traf", tfhd(1, 0, base=len(hidden) - 256), tfdt(4096), trun([64] * 4))))
    return {
        "second_run_without_offset_given_base.m4a": second_run_without_offset("given"),
        "second_run_without_offset_movie_fragment_base.m4a": second_run_without_offset("movie fragment"),
        "second_run_without_offset_implicit_base.m4a": second_run_without_offset("implicit"),
        "first_run_without_offset.m4a": fragmented(
            movie, [(lambda at, data_at: [[tfhd(1, 0, base=data_at), tfdt(0), trun([64] * 8)]], dense * 8)]),
        "two_track_fragments_of_one_track.m4a": fragmented(movie, [(
            lambda at, data_at: [[tfhd(1, 0, base=data_at), tfdt(0), trun([4] * 4, 0)],
                                 [tfhd(1, 0), tfdt(4096), trun([64] * 2)]],
            SILENT_RAW * 4 + filled * 2)]),
        "two_track_fragments_after_an_empty_one.m4a": fragmented(movie, [(
            lambda at, data_at: [[tfhd(1, 0, base=data_at), tfdt(0), trun([4] * 4, 0)],
                                 [tfhd(1, 0, base=data_at), trun([], 16)], [tfhd(1, 0), tfdt(4096), trun([64] * 2)]],
            SILENT_RAW * 4 + filled * 2)]),
        "a_track_without_fragment_defaults.m4a": without_defaults,
        "a_sample_description_the_track_lacks.m4a": skipped,
        "a_64_bit_movie_fragment_size.m4a": wide,
        "a_movie_fragment_in_user_data.m4a": hidden,
        "decode_times_going_back.m4a": by_time([100, 0, 50]),
        "decode_times_repeated.m4a": by_time([0, 0, 0]),
        "a_run_past_its_media_data.m4a": moved(64, 0),
        "a_run_into_the_next_fragment.m4a": moved(320, 0),
        "a_run_into_the_movie.m4a": moved(-len(movie) // 2, 1),
        "a_run_past_the_file.m4a": moved(4, 1),
        "a_run_before_the_file.m4a": moved(-len(movie) - 400, 1),
    }


# Raw AAC packets (no ADTS), which a decoder reads block after block: real
# encodes of speech, noise and clicks (low complexity, Main with prediction
# and long-term prediction, mono and stereo, rates from 8 to 96 kHz), as
# ffmpeg muxes them into MP4, QuickTime and Matroska, and packed by random
# groupings of one to hundreds of frames a packet in MP4 and Matroska; the crafted shape of 63 silent frames a packet at 7,350 Hz; raw
# packets after an ADTS packet at another rate; and fragmented files with
# and without edits, ffmpeg's own among them. None measures below what
# ffmpeg decodes, and every file of real frames measures what it decodes.
@needs_ffmpeg
def test_raw_aac_packets_are_never_measured_below_what_a_decoder_plays(tmp_path):
    speech = "flite=text='Please transcribe all of this, every word of it, however it is packed.':voice=slt"
    sources = [
        ("speech_16k", speech, 16000, 1, ["-b:a", "24k"]),
        ("speech_44k_stereo", speech, 44100, 2, []),
        ("noise_48k_stereo", "anoisesrc=r=48000:d=2:a=0.5:c=pink", 48000, 2, ["-b:a", "320k"]),
        ("clicks_22k_main", "aevalsrc='if(lt(mod(t,0.25),0.004),0.9*sin(2*PI*3000*t),0.01*sin(2*PI*200*t))':s=22050:d=2",
         22050, 1, ["-profile:a", "aac_main", "-aac_pred", "1"]),
        ("noise_32k_ltp", "anoisesrc=r=32000:d=2:a=0.3", 32000, 1,
         ["-profile:a", "aac_ltp", "-aac_ltp", "1", "-strict", "-2"]),
        ("tone_8k", "sine=frequency=300:sample_rate=8000:duration=2", 8000, 1, ["-b:a", "12k"]),
        ("tone_96k_stereo", "sine=frequency=5000:sample_rate=96000:duration=2", 96000, 2, []),
    ]
    rng = random.Random(98)
    exact = {}
    for name, source, rate, channels, options in sources:
        ffmpeg("-f", "lavfi", "-i", source, "-ar", str(rate), "-ac", str(channels), "-c:a", "aac", *options,
               "-f", "adts", str(tmp_path / f"{name}.aac"))
        data = (tmp_path / f"{name}.aac").read_bytes()
        frames = adts_frames(data)
        # The stream's own config, from its first header: profile, rate and
        # channels.
        profile, rate_index, layout = data[2] >> 6, data[2] >> 2 & 15, (data[2] & 1) << 2 | data[3] >> 6
        config = ((profile + 1) << 11 | rate_index << 7 | layout << 3).to_bytes(2, "big")
        groups, at = [], 0
        while at < len(frames):
            each = rng.choice([1, 2, 3, 10, 63, 200])
            groups.append(b"".join(frames[at:at + each]))
            at += each
        exact[f"{name}_a_frame_a_packet.m4a"] = edited_m4a(frames, [], 1000, rate, False, (config,))
        exact[f"{name}_grouped.m4a"] = edited_m4a(groups, [], 1000, rate, False, (config,))
        exact[f"{name}_grouped.mka"] = matroska_aac(groups, (config,), rate)
        # The same frames as ffmpeg's own muxers write them.
        for muxed in (f"{name}_muxed.m4a", f"{name}_muxed.mov", f"{name}_muxed.mka"):
            ffmpeg("-i", str(tmp_path / f"{name}.aac"), "-c", "copy", str(tmp_path / muxed))
            exact[muxed] = (tmp_path / muxed).read_bytes()
    lc8k, lc96k, lc7350 = aac_config(11), aac_config(0), aac_config(12)
    tone_aac = (tmp_path / "tone_8k.aac").read_bytes()
    tone = adts_frames(tone_aac)
    played = len(tone) * 128  # milliseconds of frames at 8 kHz
    exact.update({
        # The 26.2 MB file's shape, small.
        "63_silent_frames_a_packet_at_7350.m4a": edited_m4a([SILENT_RAW * 63] * 40, [], 1000, 7350, False, (lc7350,)),
        # A decoder reads raw packets after an ADTS packet at the ADTS rate.
        "raw_after_an_adts_packet.m4a": edited_m4a(adts_frames(tone_aac, headers=True)[:1] + tone[1:], [], 1000,
                                                   96000, False, (lc96k,)),
        # A decoder applies no edit list to fragments: not the priming's
        # cut, not an edit's replay.
        "fragments_and_an_edit_of_8000_samples.m4a": fragmented_m4a(tone, [(played - 1000, 8000)], lc8k, 8000),
        "fragments_and_an_edit_from_0.m4a": fragmented_m4a(tone, [(played, 0)], lc8k, 8000),
        "fragments_and_two_edits.m4a": fragmented_m4a(tone, [(played - 128, 1024), (played, 0)], lc8k, 8000),
        "fragments_without_an_edit.m4a": fragmented_m4a(tone, [], lc8k, 8000),
    })
    tone48 = "sine=frequency=440:sample_rate=48000:duration=3"
    for name, args in [("frag_empty_moov.mp4", ["-movflags", "frag_keyframe+empty_moov"]),
                       ("frag_delay_moov.mp4", ["-movflags", "frag_keyframe+empty_moov+delay_moov"]),
                       ("frag_custom.mp4", ["-frag_duration", "500000", "-movflags", "+frag_custom+delay_moov"])]:
        ffmpeg("-f", "lavfi", "-i", tone48, "-c:a", "aac", *args, str(tmp_path / name))
        exact[name] = (tmp_path / name).read_bytes()
    ffmpeg("-f", "lavfi", "-i", tone48, "-c:a", "aac", "-f", "dash", "-single_file", "1", str(tmp_path / "dash.mpd"))
    exact["dash_single_file.mp4"] = (tmp_path / "dash-stream0.mp4").read_bytes()
    plane = plane_for("admit_transcription", '{"escalate":"host policy"}')
    with running_gateway(plane) as gw:
        wrong = [f"{name}: {measured} ms, decoded {decoded} ms"
                 for name, measured, decoded in measured_beside_decoded(gw, plane, tmp_path, exact)
                 if measured != int(decoded)]
    assert not wrong, "\n".join(wrong)


# ADTS headers inside packets of a 7,350 Hz mono track, 20 packets of 13
# silent frames: the second packet's second block opens with a header of
# 96 kHz. A decoder reads every block after it at 96 kHz, but plays its
# frames at 96 kHz only once the header configures its output: with a
# channel configuration (here mono), or with a program config after it
# laying out the channel. With configuration 0 alone it plays on at 7,350 Hz,
# thirteen times as long.
ADTS_96K_CONFIGURATION_0 = bytes.fromhex("fff14000017ffc")
ADTS_96K_MONO = bytes.fromhex("fff14040017ffc")
# A program config laying out one front single channel of tag 0 (42 bits,
# six to align, an empty comment).
PROGRAM_ONE_FRONT_SINGLE = int("101 0000 01 0000 0001 0000 0000 00 000 0000 0 0 0 0 0000 000000 00000000"
                               .replace(" ", ""), 2).to_bytes(7, "big")


@needs_ffmpeg
@pytest.mark.parametrize("name,header", [
    ("configuration_0.m4a", ADTS_96K_CONFIGURATION_0),
    ("configuration_0.mka", ADTS_96K_CONFIGURATION_0),
    ("configuration_1.m4a", ADTS_96K_MONO),
    ("configuration_1.mka", ADTS_96K_MONO),
    ("configuration_0_and_a_program_config.m4a", ADTS_96K_CONFIGURATION_0 + PROGRAM_ONE_FRONT_SINGLE),
    ("configuration_0_and_a_program_config.mka", ADTS_96K_CONFIGURATION_0 + PROGRAM_ONE_FRONT_SINGLE),
])
def test_adts_headers_play_at_the_rate_the_decoders_output_is_configured_for(tmp_path, name, header):
    packets = [SILENT_RAW * 13] * 20
    packets[1] = SILENT_RAW + header + SILENT_RAW * 12
    lc7350 = aac_config(12)
    data = (edited_m4a(packets, [], 1000, 7350, False, (lc7350,)) if name.endswith(".m4a")
            else matroska_aac(packets, (lc7350,), 7350))
    plane = plane_for("admit_transcription", '{"escalate":"host policy"}')
    with running_gateway(plane) as gw:
        [(_, measured, decoded)] = list(measured_beside_decoded(gw, plane, tmp_path, {name: data}))
    assert isinstance(measured, int), measured
    # Never below what it plays, and within a frame of it.
    assert int(decoded) <= measured <= decoded + 1024 * 1000 / 7350, f"measured {measured} ms, decoded {decoded} ms"


def raw_block(*elements: str) -> bytes:
    """A raw data block of `elements` (binary digits, spaces ignored), ID_END
    and zero bits to the byte."""
    digits = "".join(elements).replace(" ", "") + "111"
    digits += "0" * (-len(digits) % 8)
    return int(digits, 2).to_bytes(len(digits) // 8, "big")


def adts_header_before(block: bytes, rate_index: int, channels: int) -> bytes:
    """`block` behind an ADTS header (LC, no checksum) of `rate_index` and
    channel configuration `channels`."""
    n = 7 + len(block)
    return bytes([0xFF, 0xF1, 0x40 | rate_index << 2 | channels >> 2, (channels & 3) << 6 | (n >> 11 & 3),
                  n >> 3 & 0xFF, (n & 7) << 5 | 0x1F, 0xFC]) + block


def lc_config(rate_index: int, channels: int) -> bytes:
    return bytes([0x10 | rate_index >> 1, (rate_index & 1) << 7 | channels << 3])


# Silent channel streams (a gain, no bands coded), the elements holding
# them, an SBR payload after a channel skipped by its count, and a program
# config laying out one front single channel.
_SILENT_STREAM = "10001100 0 00 0 000000 0 0 0 0"
_SINGLE = "000 0000 " + _SILENT_STREAM
_PAIR = "001 0000 0 " + _SILENT_STREAM + _SILENT_STREAM
_LFE = "011 0000 " + _SILENT_STREAM
_SBR = "110 0100 1101" + "1" * 28
_ONE_FRONT_SINGLE = "101 0000 01 0000 0001 0000 0000 00 000 0000 0 0 0 0 0000 000000 00000000"


def _crafted_in_band_layouts() -> dict[str, tuple[list[bytes], bytes, int]]:
    """Packets whose in-band headers, refused blocks or SBR leave the
    decoder's configuration where the container's structures cannot follow
    it, each with its track's config and rate; 400 packets each, the
    second the crafted one."""
    single, pair, pair_sbr = raw_block(_SINGLE), raw_block(_PAIR), raw_block(_PAIR, _SBR)
    mono, stereo = lc_config(12, 1), lc_config(12, 2)

    def around(second: bytes, rest: bytes = single, first: bytes | None = None) -> list[bytes]:
        packets = [rest] * 400
        packets[0], packets[1] = first if first is not None else rest, second
        return packets

    return {
        # ffmpeg plays each block of SBR behind the header at 2,048 samples
        # and the kept 7,350 Hz: twice what the frames are read as.
        "sbr_after_configuration_0": (around(adts_header_before(pair_sbr, 12, 0), pair_sbr, pair), stereo, 7350),
        # The decoder drops the block it cannot map and the rest of its
        # packet, and plays on at 7,350 Hz: the 96 kHz header is never read.
        "lone_pair_under_7_1_then_96k_header": (
            around(adts_header_before(pair, 12, 7) + adts_header_before(single, 0, 1) + single * 12), mono, 7350),
        "lfe_in_mono_then_96k_program_config": (
            around(adts_header_before(raw_block(_SINGLE, _LFE), 0, 1) + raw_block(_ONE_FRONT_SINGLE, _SINGLE)
                   + single * 12), mono, 7350),
        "lfe_in_mono_track_then_96k_header": (
            around(raw_block(_SINGLE, _LFE) + adts_header_before(single, 0, 1) + single * 12), mono, 7350),
        # A header of configuration 0 at 96 kHz over a single channel, which
        # a stereo layout does not map by its tag: the decoder drops it and
        # goes back to 7,350 Hz, where a program config in each packet after
        # it then plays the packet's 13 blocks.
        "configuration_0_96k_over_a_single_in_stereo_then_program_configs": (
            around(adts_header_before(single, 0, 0), raw_block(_ONE_FRONT_SINGLE, _SINGLE) + single * 12, pair),
            stereo, 7350),
    }


# What a decoder plays of these is longer than the frames read at the
# rates the headers name: they are refused, in MP4 and in Matroska. The
# honest ADTS-in-packet HE-AAC shape (a header of the core's rate and
# configuration 2 before each pair and its SBR) measures what it plays.
@needs_ffmpeg
def test_in_band_configurations_a_decoder_cannot_be_followed_in_are_refused(tmp_path):
    files: dict[str, bytes] = {}
    for name, (packets, config, rate) in _crafted_in_band_layouts().items():
        files[name + ".m4a"] = edited_m4a(packets, [], 1000, rate, False, (config,))
        files[name + ".mka"] = matroska_aac(packets, (config,), rate)
    honest = [adts_header_before(raw_block(_PAIR, _SBR), 6, 2)] * 400
    files["he_aac_adts_in_packets.m4a"] = edited_m4a(honest, [], 1000, 24000, False, (lc_config(6, 2),))
    files["he_aac_adts_in_packets.mka"] = matroska_aac(honest, (lc_config(6, 2),), 24000)
    plane = plane_for("admit_transcription", '{"escalate":"host policy"}')
    with running_gateway(plane) as gw:
        outcomes = list(measured_beside_decoded(gw, plane, tmp_path, files))
    for name, measured, decoded in outcomes:
        if name.startswith("he_aac"):
            assert measured == int(decoded), f"{name}: measured {measured} ms, decoded {decoded} ms"
        else:
            # Each fixture is what it claims: the decoder plays on at
            # 7,350 Hz (the crafted packet dropped, at most), at twice the
            # frames where SBR doubles them, never at the 96 kHz named.
            frames = 1 + 2 * 399 if name.startswith("sbr") else 399
            assert decoded >= frames * 1024 * 1000 / 7350, f"{name}: decoded {decoded} ms"
            assert isinstance(measured, str) and "could not be measured" in measured, f"{name}: {measured}"


def mpeg_audio_frames(data: bytes) -> list[bytes]:
    """The frames of an MPEG audio file (an ID3 tag skipped), each cut by
    the length its header gives (layer III, no free format)."""
    rates = {3: (44100, 48000, 32000), 2: (22050, 24000, 16000), 0: (11025, 12000, 8000)}
    kbits = {3: (0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320),
             2: (0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160)}
    at = 0
    if data[:3] == b"ID3":
        at = 10 + (data[6] << 21 | data[7] << 14 | data[8] << 7 | data[9])
    frames = []
    while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] >> 5 == 7:
        version, bitrate, rate_index, padding = data[at + 1] >> 3 & 3, data[at + 2] >> 4, data[at + 2] >> 2 & 3, \
            data[at + 2] >> 1 & 1
        size = (144 if version == 3 else 72) * kbits[3 if version == 3 else 2][bitrate] * 1000 \
            // rates[version][rate_index] + padding
        frames.append(data[at:at + size])
        at += size
    return frames


# MP3 whose frames change rate. The container reader keeps a rate until
# three headers agree on another, and at each change a decoder plays up to
# half a frame more than the headers say: frames of a 48 kHz and an 8 kHz
# encode interleaved two and two (ffmpeg: 50.3 s of what the headers call
# 38.4 s and the reader 19.2 s) are measured at no less than that, and
# recordings of different rates joined end to end, as honest tools join
# them, at no less: within a frame of each join where each recording's
# first frames are left out, within five where each is whole (the info
# frame an encoder writes first, which a decoder does not play, is counted
# as a frame, and the frames the reader keeps the rate before for at their
# longer length).
@needs_ffmpeg
def test_mp3_frames_changing_rate_are_never_measured_below_what_a_decoder_plays(tmp_path):
    encodes = {}
    wholes = {}
    for rate, kbit in [(48000, 64), (8000, 8), (44100, 64), (22050, 32)]:
        path = tmp_path / f"tone{rate}.mp3"
        ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration=20", "-ac", "1",
               "-c:a", "libmp3lame", "-b:a", f"{kbit}k", str(path))
        wholes[rate] = path.read_bytes()
        encodes[rate] = mpeg_audio_frames(wholes[rate])[2:]
    high, low = encodes[48000], encodes[8000]
    interleaved = [f for i in range(0, 400, 2) for f in high[i:i + 2] + low[i:i + 2]]
    files = {
        "interleaved_two_and_two.mp3": b"".join(interleaved),
        "interleaved_one_and_three.mp3": b"".join(f for i in range(0, 300, 3) for f in high[i:i + 1] + low[i:i + 3]),
    }
    joined = {
        "joined_48k_8k.mp3": [48000, 8000],
        "joined_8k_48k_44k_22k.mp3": [8000, 48000, 44100, 22050],
    }
    for name, rates in joined.items():
        files[name] = b"".join(b"".join(encodes[r]) for r in rates)
    whole_joins = {
        "whole_8k_22k_8k.mp3": [8000, 22050, 8000],
        "whole_48k_8k_44k.mp3": [48000, 8000, 44100],
    }
    for name, rates in whole_joins.items():
        files[name] = b"".join(wholes[r] for r in rates)
    plane = plane_for("admit_transcription", '{"escalate":"host policy"}')
    with running_gateway(plane) as gw:
        outcomes = list(measured_beside_decoded(gw, plane, tmp_path, files))
    for name, measured, decoded in outcomes:
        assert isinstance(measured, int) and measured >= int(decoded), f"{name}: measured {measured}, decoded {decoded}"
        if name.startswith("joined"):
            joins = len(joined[name]) - 1
            assert measured <= decoded + joins * 72 + 200, f"{name}: measured {measured}, decoded {decoded}"
        if name.startswith("whole"):
            joins = len(whole_joins[name]) - 1
            assert measured <= decoded + joins * 5 * 72 + 200, f"{name}: measured {measured}, decoded {decoded}"
