#!/usr/bin/env python3
"""Writes the AAC audio fixtures of tests/fixtures/audio/ (run once; the files
are kept in the repository).

- aac_lc_44100.m4a: 2.000 s of a 440 Hz tone, AAC-LC mono at 44.1 kHz, as
  ffmpeg's own encoder writes it (one priming frame, cut by an edit list).
- he_aac_output_rate.m4a and he_aac_core_rate.m4a: the same 2.000 s as
  HE-AAC, whose AudioSpecificConfig names SBR explicitly (object type 5): a
  22,050 Hz core under a 44,100 Hz output. ffmpeg has no HE-AAC encoder, so
  the core's frames come from its AAC-LC encoder at 22,050 Hz and the MP4
  around them is built here. The first file's track declares the output rate
  (timescale 44,100, 2,048 samples a frame), the second the core rate
  (timescale 22,050, 1,024 samples a frame); both skip the priming frame with
  an edit list, as HE-AAC encoders do.

Needs ffmpeg on the PATH.
"""
from __future__ import annotations

import pathlib
import struct
import subprocess
import sys
import tempfile

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "audio"
SECONDS = 2
TONE = "sine=frequency=440:sample_rate={rate}:duration=" + str(SECONDS)


def ffmpeg(*args: str) -> None:
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def adts_frames(data: bytes) -> list[bytes]:
    """The raw AAC frames of an ADTS stream, headers removed."""
    frames = []
    at = 0
    while at < len(data):
        if data[at] != 0xFF or data[at + 1] & 0xF0 != 0xF0:
            sys.exit("not an ADTS frame header")
        protection_absent = data[at + 1] & 1
        length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
        header = 7 if protection_absent else 9
        frames.append(data[at + header:at + length])
        at += length
    return frames


def box(kind: bytes, *content: bytes) -> bytes:
    body = b"".join(content)
    return struct.pack(">I", 8 + len(body)) + kind + body


def full_box(kind: bytes, *content: bytes) -> bytes:
    return box(kind, b"\0\0\0\0", *content)


def descriptor(tag: int, body: bytes) -> bytes:
    return bytes([tag, len(body)]) + body


def he_aac_config(core_index: int, output_index: int) -> bytes:
    """Object type 5 (SBR), the core's rate, one channel, the output rate,
    then the AAC-LC core (type 2) with 1,024-sample frames."""
    bits = f"{5:05b}{core_index:04b}{1:04b}{output_index:04b}{2:05b}000"
    bits += "0" * (-len(bits) % 8)
    return int(bits, 2).to_bytes(len(bits) // 8, "big")


MATRIX = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)


def mp4(frames: list[bytes], config: bytes, timescale: int, per_frame: int, skipped: int) -> bytes:
    """One sound track: every frame a sample, all in one chunk, the first
    `skipped` samples of the track cut by an edit list."""
    shown_ms = SECONDS * 1000
    media_duration = len(frames) * per_frame
    mvhd = full_box(b"mvhd", struct.pack(">IIII", 0, 0, 1000, shown_ms), struct.pack(">IH", 0x10000, 0x100),
                    b"\0" * 10, MATRIX, b"\0" * 24, struct.pack(">I", 2))
    tkhd = box(b"tkhd", struct.pack(">I", 7), struct.pack(">IIIII", 0, 0, 1, 0, shown_ms), b"\0" * 8,
               struct.pack(">HHHH", 0, 0, 0x100, 0), MATRIX, b"\0" * 8)
    elst = full_box(b"elst", struct.pack(">IIiI", 1, shown_ms, skipped, 0x10000))
    mdhd = full_box(b"mdhd", struct.pack(">IIIIHH", 0, 0, timescale, media_duration, 0x55C4, 0))
    hdlr = full_box(b"hdlr", b"\0" * 4, b"soun", b"\0" * 12, b"\0")
    dref = full_box(b"dref", struct.pack(">I", 1), box(b"url ", b"\0\0\0\1"))
    decoder = bytes([0x40, 0x15]) + b"\0" * 11 + descriptor(5, config)
    esds = full_box(b"esds", descriptor(3, b"\0\0\0" + descriptor(4, decoder) + descriptor(6, b"\2")))
    entry = b"\0" * 6 + struct.pack(">H", 1) + b"\0" * 8 + struct.pack(">HHI", 1, 16, 0) + \
        struct.pack(">I", timescale << 16) + esds
    stsd = full_box(b"stsd", struct.pack(">I", 1), box(b"mp4a", entry))
    stts = full_box(b"stts", struct.pack(">III", 1, len(frames), per_frame))
    stsc = full_box(b"stsc", struct.pack(">IIII", 1, 1, len(frames), 1))
    stsz = full_box(b"stsz", struct.pack(">II", 0, len(frames)), b"".join(struct.pack(">I", len(f)) for f in frames))

    def head(offset: int) -> bytes:
        stco = full_box(b"stco", struct.pack(">II", 1, offset))
        stbl = box(b"stbl", stsd, stts, stsc, stsz, stco)
        minf = box(b"minf", full_box(b"smhd", b"\0" * 4), box(b"dinf", dref), stbl)
        trak = box(b"trak", tkhd, box(b"edts", elst), box(b"mdia", mdhd, hdlr, minf))
        return box(b"ftyp", b"M4A \0\0\0\0M4A isom") + box(b"moov", mvhd, trak)

    start = head(0)
    start = head(len(start) + 8)
    return start + box(b"mdat", *frames)


def main() -> None:
    OUT.mkdir(parents=True, exist_ok=True)
    ffmpeg("-f", "lavfi", "-i", TONE.format(rate=44100), "-ac", "1", "-c:a", "aac", "-b:a", "24k",
           "-fflags", "+bitexact", "-flags:a", "+bitexact", "-map_metadata", "-1", str(OUT / "aac_lc_44100.m4a"))
    with tempfile.TemporaryDirectory() as tmp:
        core = pathlib.Path(tmp) / "core.aac"
        ffmpeg("-f", "lavfi", "-i", TONE.format(rate=22050), "-ac", "1", "-c:a", "aac", "-b:a", "16k",
               "-fflags", "+bitexact", "-flags:a", "+bitexact", "-f", "adts", str(core))
        frames = adts_frames(core.read_bytes())
    config = he_aac_config(core_index=7, output_index=4)  # 22,050 Hz core, 44,100 Hz output
    # The encoder's priming is one core frame: 1,024 core samples.
    (OUT / "he_aac_output_rate.m4a").write_bytes(mp4(frames, config, 44100, 2048, 2048))
    (OUT / "he_aac_core_rate.m4a").write_bytes(mp4(frames, config, 22050, 1024, 1024))


if __name__ == "__main__":
    main()
