"""Concurrent transcription uploads stay within the request-body budget:
what a request holds from its body (the bytes read, the JSON form's parsed
value and decoded audio, the audio while it waits for and runs its
measurement) is charged against the process's 512 MiB, so that the gateway's
resident memory under many large uploads at once stays within the budget
plus the connections' read buffers. The figures are printed by
bench/audio_upload_memory.py."""
from __future__ import annotations

import base64
import bz2
import concurrent.futures
import contextlib
import json
import os
import time
import zlib
from typing import Iterator

import pytest

from pinned_gateway import first_processors, pinned_gateway, reset_peak, resident_kib
from test_audio_routes import SILENT_RAW, _ebml, _ebml_uint, aac_config, matroska_aac, ogg_opus
from test_blocking_work import multipart, post

MIB = 1 << 20
BUDGET = 512 * MIB
READ_BUFFER = 64 * 1024  # per HTTP/1 connection


def multipart_upload(content: bytes) -> tuple[str, bytes]:
    return multipart({"model": "voice"}, "file", "long.ogg", content)


def json_upload(content: bytes) -> tuple[str, bytes]:
    document = {"model": "voice", "input_audio": {"data": base64.b64encode(content).decode(), "format": "ogg"}}
    return "application/json", json.dumps(document).encode()


def long_audio() -> bytes:
    """24.6 MiB of one-byte 20 ms Opus packets: over four hours, and slow
    enough to measure (a second or so) that uploads queue for the pool."""
    return ogg_opus(255 * 48_000, b"\xfc", per_page=255)


def post_transcription(port: int, content_type: str, body: bytes) -> int:
    # As long as the gateway's request timeout: a loaded machine measures slowly.
    return post(port, "/v1/audio/transcriptions", body, content_type, timeout=300)[0]


def concurrent_uploads(port: int, pid: int, uploads: list[tuple[str, bytes]]) -> dict:
    """Sends every upload at once, each on its own connection; the statuses,
    the seconds taken, and the resident memory before and at the peak."""
    before = reset_peak(pid)
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(len(uploads)) as pool:
        statuses = list(pool.map(lambda upload: post_transcription(port, *upload), uploads))
    return {"statuses": statuses, "took": time.monotonic() - started, "before": before,
            "peak": resident_kib(pid)["VmHWM"] * 1024}


@contextlib.contextmanager
def warmed_gateway() -> Iterator[tuple[int, int]]:
    """(port, pid) of a gateway pinned to two processors that has taken one
    small upload of each form, so that its baseline holds every code path and
    thread the load uses."""
    with pinned_gateway({"authenticate": "{}"}, first_processors(2), request_timeout_seconds=300) as (port, pid):
        for form in (json_upload, multipart_upload):
            post_transcription(port, *form(ogg_opus(50)))
        time.sleep(0.5)
        yield port, pid


# Pinned to two processors, on which each upload takes about a second to
# measure: processors shared with other tests would outlast the client's wait.
@pytest.mark.alone
# Under the sanitizers' run time the allocator pads and quarantines every
# block: resident memory measures it, not us.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_concurrent_audio_uploads_stay_within_the_body_budget():
    audio = long_audio()
    uploads = [json_upload(audio)] * 8 + [multipart_upload(audio)] * 12
    with warmed_gateway() as (port, pid):
        result = concurrent_uploads(port, pid, uploads)
    # Each is measured and refused as too long, or held back for room.
    assert set(result["statuses"]) <= {400, 503}, result["statuses"]
    assert result["statuses"].count(400) >= 10, result["statuses"]
    # Twice as much was held before the measurement's copy and the parsed
    # JSON were charged; the margin is the allocator's and the reader's own.
    bound = BUDGET + len(uploads) * READ_BUFFER + 160 * MIB
    over = result["peak"] - result["before"]
    assert over < bound, (over / MIB, bound / MIB)


def inflating_uploads() -> list[tuple[str, bytes]]:
    """Uploads of a few kilobytes that the container reader would inflate
    to hundreds of megabytes while it opens them: a Matroska AAC track
    beside eight tracks whose CodecPrivate is the bzip2 of 25 MB, and MP3
    behind an ID3v2 tag of sixteen frames compressed from 8 MB each."""
    bomb = bz2.compress(b"\0" * 25_000_000)
    private_encoding = _ebml(0x6D80, _ebml(0x6240, _ebml_uint(0x5032, 2), _ebml(0x5034, _ebml_uint(0x4254, 1))))
    beside = [_ebml(0xAE, _ebml_uint(0xD7, 2 + i), _ebml_uint(0x73C5, 2 + i), _ebml_uint(0x83, 1),
                    _ebml(0x86, b"V_MJPEG"), _ebml(0x63A2, bomb), private_encoding) for i in range(8)]
    mka = matroska_aac([SILENT_RAW] * 100, (aac_config(3),), 48000)
    tracks_at = mka.index(bytes.fromhex("1654AE6B"))
    tracks_end = tracks_at + 12 + int.from_bytes(mka[tracks_at + 5:tracks_at + 12], "big")
    entries = mka[tracks_at + 12:tracks_end] + b"".join(beside)
    mka = mka[:tracks_at] + _ebml(0x1654AE6B, entries) + mka[tracks_end:]
    segment_at = mka.index(bytes.fromhex("18538067"))
    mka = mka[:segment_at] + _ebml(0x18538067, mka[segment_at + 12:])

    def syncsafe(n: int) -> bytes:
        return bytes([n >> 21 & 0x7F, n >> 14 & 0x7F, n >> 7 & 0x7F, n & 0x7F])

    frames = b""
    for i in range(16):
        plain = b"\0d" + str(i).encode() + b"\0" + b"a" * (8 << 20)
        packed = zlib.compress(plain, 9)
        frames += b"TXXX" + syncsafe(4 + len(packed)) + b"\x00\x09" + len(plain).to_bytes(4, "big") + packed
    mp3 = b"ID3\x04\x00\x00" + syncsafe(len(frames)) + frames + (b"\xff\xfb\x90\xc0" + bytes(413)) * 100
    return [multipart({"model": "voice"}, "file", "crafted.mka", mka),
            multipart({"model": "voice"}, "file", "crafted.mp3", mp3)]


# Four crafted uploads of a few kilobytes at once hold the gateway to a few
# MiB more than before (1.3 MiB), where the reader alone took 200 to 300
# MiB for each (837 MiB in all).
@pytest.mark.alone
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="resident memory under ASan")
def test_uploads_that_would_inflate_in_the_reader_hold_no_more_than_their_bytes():
    uploads = inflating_uploads() * 2
    assert max(len(body) for _, body in uploads) < 200_000
    with warmed_gateway() as (port, pid):
        result = concurrent_uploads(port, pid, uploads)
    # Each is measured without what it would inflate, then goes to an
    # admission this control plane has no answer for.
    assert result["statuses"] == [500] * 4, result["statuses"]
    over = result["peak"] - result["before"]
    assert over < 48 * MIB, (over / MIB, result["statuses"])
