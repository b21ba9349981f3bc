"""Builds AWS event-stream messages as Bedrock sends them: string headers,
a JSON payload and valid prelude and message checksums (CRC-32, as zlib
computes it). The fixture takes each character as one byte, so messages are
returned as Latin-1 text."""
import json
import struct
import zlib


def _string_header(name, value):
    name_bytes = name.encode("utf-8")
    value_bytes = value.encode("utf-8")
    return bytes([len(name_bytes)]) + name_bytes + b"\x07" + struct.pack(">H", len(value_bytes)) + value_bytes


def message_bytes(headers, payload):
    """One whole message from (name, value) string headers and payload bytes."""
    header_bytes = b"".join(_string_header(n, v) for n, v in headers)
    prelude = struct.pack(">II", 16 + len(header_bytes) + len(payload), len(header_bytes))
    prelude += struct.pack(">I", zlib.crc32(prelude))
    body = prelude + header_bytes + payload
    return body + struct.pack(">I", zlib.crc32(body))


def _payload(obj):
    return (obj if isinstance(obj, str) else json.dumps(obj)).encode("utf-8")


def event(event_type, obj):
    """A Bedrock event message, as fixture text."""
    headers = [(":event-type", event_type), (":content-type", "application/json"), (":message-type", "event")]
    return message_bytes(headers, _payload(obj)).decode("latin-1")


def exception(exception_type, obj):
    """A Bedrock exception message, as fixture text."""
    headers = [(":exception-type", exception_type), (":content-type", "application/json"), (":message-type", "exception")]
    return message_bytes(headers, _payload(obj)).decode("latin-1")
