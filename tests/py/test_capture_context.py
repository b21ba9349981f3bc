"""The context a host begins a capture with ("usually the client's body") is
stored by the relayed body's rules in every destination: its credentials
removed, U+0000 stored as U+FFFD, wide numbers kept in its source; what is
no credential stored as the host gave it. A relayed wire request's query
is read as one under every name a host gives it."""
from __future__ import annotations

import json
import os
import re

import pytest

import tes_gateway_native as native
from test_capture_provider_credentials import honest_bodies
from gateway_harness import running_gateway, wait_for
from test_capture_serve import (HONEST_CORPUS, CapturingPlane, PythonSink, ReassemblingBatchSink,  # noqa: F401
                                assert_whole_answer, config, local_store, post, provider_url, relay_bodies, rung,
                                stored_rows)

SCOPE = {"organization_id": "org-1", "identity_id": "id-1", "application_id": "app-1"}
WIDE = 18446744073709551616123


def contexts(pad: str = "") -> list[tuple[str, dict]]:
    """A chat and a Responses context, each with credential members, keyed
    and signed image URLs, U+0000 in a value and in a name, a wide number,
    and the host's own members beside the client's body."""
    images = ["https://maps.googleapis.com/maps/api/staticmap?center=Paris&size=400x400&key=SEC_IMG1",
              "https://b.s3.amazonaws.com/p.png?X-Amz-Expires=60&X-Amz-Signature=SEC_IMG2",
              "https://a.blob.core.windows.net/c/p.png?sv=2022-11-02&sig=SEC_IMG3",
              "https://u:SEC_IMG4@img.example/p.png",
              "https://storage.googleapis.com/b/p.png?X-Goog-Signature=SEC_IMG5&X-Goog-Expires=60",
              "https://img.example/p.png?token=SEC_IMG6",
              "https://img.example/p.png?access_token=SEC_IMG7&w=64",
              "https://img.example/p.png?api_key=SEC_IMG8"]
    metadata = {"api_key": "SEC_M1", "apiKey": "SEC_M2", "password": "SEC_M3", "access_token": "SEC_M4",
                "client_secret": "SEC_M5", "k\u0000": "v\u0000", "session_id": "sess-1", "user_id": "u-1"}
    chat = {"schema_version": 1, "request": {
        "model": "demo-model", "seed": WIDE, "metadata": metadata,
        "messages": [{"role": "user", "content": [{"type": "text", "text": "a\u0000b" + pad},
                                                  *[{"type": "image_url", "image_url": {"url": u}} for u in images]]}]},
        "tenant": "acme", "note": "the host's own"}
    responses = {"schema_version": 1, "request": {
        "model": "demo-model", "seed": WIDE, "metadata": metadata,
        "input": [{"role": "user", "content": [{"type": "input_text", "text": "a\u0000b" + pad},
                                               *[{"type": "input_image", "image_url": u} for u in images]]}],
        "tools": [{"type": "mcp", "server_label": "wiki", "server_url": "https://mcp.example/mcp",
                   "authorization": "SEC_MCP1", "headers": {"X-Tenant-Key": "SEC_MCP2"}, "require_approval": "never"}]},
        "tenant": "acme"}
    return [("chat_completions", chat), ("responses", responses)]


def scrubbed(value, nul: bool = True):
    """The value as it must be stored: each secret "[redacted]" (user
    information with it), U+0000 as U+FFFD in strings and names."""
    if isinstance(value, dict):
        return {scrubbed(k, nul): scrubbed(v, nul) for k, v in value.items()}
    if isinstance(value, list):
        return [scrubbed(v, nul) for v in value]
    if isinstance(value, str):
        value = re.sub(r"u:SEC_\w+|SEC_\w+", "[redacted]", value)
        return value.replace("\x00", "\ufffd") if nul else value
    return value


def begin_text(request_id: str, protocol: str, context: dict) -> str:
    return json.dumps({"request_id": request_id, "scope": SCOPE, "protocol": protocol, "context": context})


def strings(value):
    """Every string and name of a value, at any depth."""
    if isinstance(value, dict):
        for k, v in value.items():
            yield k
            yield from strings(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings(v)
    elif isinstance(value, str):
        yield value


def assert_stored(stored: dict, sent: dict) -> None:
    """No secret and no U+0000 anywhere; the rest as sent; the wide number's
    digits in the source, which holds no secret either."""
    assert not [s for s in strings(stored) if "SEC_" in s or "\x00" in s]
    source = stored.pop("source_json")
    want = scrubbed(sent)
    want["request"]["seed"] = float(WIDE)
    assert stored == want
    assert str(WIDE) in source and "SEC_" not in source
    assert json.loads(source) == scrubbed(sent, nul=False)


class KeepingBatchSink(ReassemblingBatchSink):
    """Keeps each record whole, and the texts of the record and its parts as
    written."""

    def __init__(self):
        super().__init__()
        self.texts: list[str] = []
        self.parts = 0

    def __call__(self, batch):
        for item in batch:
            if isinstance(item, (str, bytes)):
                self.texts.append(item.decode() if isinstance(item, bytes) else item)
                continue
            _, encoded, _, parts = item
            self.texts.append(encoded.decode() if isinstance(encoded, bytes) else encoded)
            for _, path, _ in parts:
                with open(path, "rb") as f:
                    self.texts.append(f.read().decode())
                self.parts += 1
        return super().__call__(batch)


def collector_for(destination, tmp_path):
    if destination == "python":
        sink = PythonSink()
        return sink, native.CaptureCollector(config(maximum_request_bytes=1048576), sink)
    sink = KeepingBatchSink()
    spill = {"directory": str(tmp_path / "spill"), "maximum_bytes": 67108864, "maximum_queued_bytes": 4194304,
             "maximum_inflight_bytes": 4194304, "part_threshold_bytes": 4096}
    os.mkdir(spill["directory"])
    # Messages past half the record limit are spilled at `begin`.
    delivery = {"maximum_records": 8, "maximum_bytes": 67108864, "maximum_record_bytes": 65536}
    return sink, native.CaptureCollector.batched(
        config(spill=spill, delivery=delivery, maximum_request_bytes=1048576), sink)


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
@pytest.mark.parametrize("pad", [0, 40000])
def test_the_context_is_stored_by_the_relayed_bodys_rules(destination, pad, tmp_path):
    sink, collector = collector_for(destination, tmp_path)
    sent = contexts("y" * pad)
    for n, (protocol, context) in enumerate(sent):
        assert collector.begin(begin_text(f"req-{n}", protocol, context))
        collector.settle(f"req-{n}", True, False)
    assert collector.close(10.0)
    records = {r["request"]["request_id"]: r["request"]["context"] for r in sink.records}
    assert len(records) == len(sent)
    for n, (_, context) in enumerate(sent):
        assert_stored(records[f"req-{n}"], context)
    if destination != "python":
        # In the record and in each part as written, the messages spilled
        # apart at `begin` among them.
        assert sink.parts >= (2 if pad else 0)
        assert not [t for t in sink.texts if "SEC_" in t]


def test_the_local_store_keeps_the_context_by_the_same_rules(provider_url, tmp_path):  # noqa: F811
    database, local = local_store(tmp_path)
    collector = native.CaptureCollector.sqlite(config(), local)
    sent = contexts()

    class Plane(CapturingPlane):
        def _admit_and_begin(self, argument: str) -> str:
            document = self._admit(argument)
            # Each context under the protocol the served answer speaks: the
            # store keeps only an answer it can read.
            _, context = sent[len(stored_rows(database)) % len(sent)]
            assert self.collector.begin(begin_text(json.loads(document)["request_id"], "chat_completions", context))
            return document

    with running_gateway(Plane([rung(provider_url)], collector), collector) as gateway:
        for n in range(len(sent)):
            assert_whole_answer(post(gateway))
            wait_for(lambda: len(stored_rows(database)) == n + 1)
    rows = stored_rows(database)
    assert not [payload for _, payload in rows if "SEC_" in payload]
    for n, (_, payload) in enumerate(rows):
        assert_stored(json.loads(payload)["request"]["tes_context"], sent[n][1])


def test_honest_bodies_begun_as_the_context_are_stored_as_given():
    # The corpus of honest bodies and a body of each request type an honest
    # client fills, each the context's request as the host passes it.
    bodies = [item["body"] for item in json.loads(HONEST_CORPUS.read_text())] + honest_bodies()
    bodies = [b for b in bodies if b.lstrip().startswith("{") and json_object(b)]
    assert len(bodies) > 150
    sink = PythonSink()
    collector = native.CaptureCollector(config(maximum_request_bytes=4194304, maximum_pending_bytes=16777216,
                                               maximum_pending_records=512), sink)
    texts = {}
    for n, body in enumerate(bodies):
        texts[f"req-{n}"] = '{"schema_version":1,"request":' + body + ',"host_note":"kept"}'
        assert collector.begin('{"request_id":"req-%d","scope":%s,"protocol":"chat_completions","context":%s}'
                               % (n, json.dumps(SCOPE), texts[f"req-{n}"]))
        collector.settle(f"req-{n}", True, False)
    assert collector.close(30.0)
    changed = []
    for record in sink.records:
        request_id = record["request"]["request_id"]
        stored = record["request"]["context"]
        if "source_json" in stored:
            # A wide number: its source is the context's text as sent.
            if stored["source_json"] != texts[request_id]:
                changed.append((texts[request_id], stored["source_json"]))
        elif stored != json.loads(texts[request_id]):
            changed.append((texts[request_id], stored))
    assert len(sink.records) == len(bodies)
    assert not changed, changed[:3]


def json_object(text: str) -> bool:
    """An object the begin request's reader takes: strict JSON, no lone
    surrogate."""
    try:
        value = json.loads(text)
        json.dumps(value, ensure_ascii=False).encode()
    except (ValueError, UnicodeEncodeError):
        return False
    return isinstance(value, dict)


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
def test_a_key_in_every_query_member_of_the_wire_request_is_removed(destination, provider_url, tmp_path):  # noqa: F811
    # The names a host takes from its server or its client: a URL's own
    # query, ASGI's "query_string", a framework's "query_params", the HTTP
    # clients' "params", each as a string and as an object.
    wire = {"method": "POST", "url": "https://generativelanguage.googleapis.com/v1beta/models/m:gen?key=SEC_Q0&alt=sse",
            "query": "key=SEC_Q1&alt=sse", "query_string": "key=SEC_Q2&alt=sse",
            "query_params": {"key": "SEC_Q3", "alt": "sse"}, "params": {"key": "SEC_Q4", "alt": "sse"},
            "hosts": [{"query": {"key": "SEC_Q5", "alt": "sse"}, "query_string": {"key": "SEC_Q6"},
                       "query_params": "key=SEC_Q7&alt=sse", "params": "alt=sse&key=SEC_Q8"}]}
    metadata = {"wire_request": wire, "headers": [], "timing": None, "relay_completed": True,
                "client_disconnected": False}
    batch_sink = None if destination == "python" else ReassemblingBatchSink()
    sink = relay_bodies(destination, tmp_path, provider_url, [b'{"model":"m"}'], metadata, batch_sink=batch_sink)
    stored = sink.records[0]["transport"]["wire_request"]
    assert "SEC_" not in json.dumps(stored)
    want = scrubbed(wire)
    assert {k: stored[k] for k in want} == want


# --- what was found: honest templates kept, the remaining credential forms gone ---

# Code a user pastes: templates that name where a password comes from.
HONEST_LINES = [
    "mongodb+srv://${user}:${encodeURIComponent(password)}@cluster0.x.mongodb.net/",
    'f"postgresql+psycopg://{user}:{quote_plus(password)}@{host}:5432/{db}"',
    "postgres://app:$(DB_PASSWORD)@db:5432/app",
    "postgres://${PGUSER:-app}:${PGPASSWORD}@localhost/app",
    "curl -X POST https://deploy.example.com/hook?token=${{ secrets.DEPLOY_TOKEN }}",
]
JDBC = "jdbc:sqlserver://localhost:1433;databaseName=AdventureWorks;user=MyUserName;password={};encrypt=false;"
TOKEN_USER = "https://{}@github.com/acme/app.git"
GHP = "ghp_S7ZqAbCdEfGhIjKlMnOpQrStUvWxYz012345"
SERVICE_NAMES = ["github_token", "hf_token", "gitlab_token", "vault_token", "openai_key", "anthropic_key", "gemini_key",
                 "stripe_key", "raw_key", "virtual_key", "pat", "gh_pat"]


def found_rows() -> tuple[dict, dict]:
    """A context holding each row, and the context as it must be stored."""
    def request(jdbc_password: str, token: str, secret, default: str) -> dict:
        return {
            "model": "demo-model",
            "messages": [{"role": "user", "content": "\n".join(
                HONEST_LINES + [JDBC.format(jdbc_password), "git clone " + TOKEN_USER.format(token)])}],
            "metadata": {**{name: secret(n) for n, name in enumerate(SERVICE_NAMES)},
                         "params": {"key": "checkout.button.label", "locale": "de"},
                         "db_password": default, "templates": HONEST_LINES,
                         "jdbc": JDBC.format(jdbc_password), "repo": TOKEN_USER.format(token)},
            "params": {"code": "DE", "session": "keynote-2"},
            "headers": {"X-Api-Key": default},
            "dsn": "postgres://app:" + default + "@db/app" if default != "[redacted]" else "postgres://[redacted]@db/app",
            "hook": f"https://h.example/v1?api_key={default}&x=1",
        }
    sent = request("S1Zpw", GHP, lambda n: f"SEC_N{n}", "${DB_PASS-hunter2}")
    stored = request("[redacted]", "[redacted]", lambda n: "[redacted]", "[redacted]")
    return {"schema_version": 1, "request": sent}, {"schema_version": 1, "request": stored}


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
def test_honest_templates_are_kept_and_the_remaining_credential_forms_go(destination, tmp_path):
    sink, collector = collector_for(destination, tmp_path)
    sent, want = found_rows()
    assert collector.begin(begin_text("req-0", "chat_completions", sent))
    collector.settle("req-0", True, False)
    assert collector.close(10.0)
    [record] = sink.records
    assert record["request"]["context"] == want
    for secret in ("hunter2", "S1Zpw", GHP, "SEC_"):
        assert not [t for t in [json.dumps(r) for r in sink.records] + getattr(sink, "texts", []) if secret in t]


def multipart(fields: list[tuple[str, str]]) -> bytes:
    out = b""
    for name, value in fields:
        out += (f'--b0und4ry\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n').encode()
    out += b'--b0und4ry\r\nContent-Disposition: form-data; name="file"; filename="a.wav"\r\n' \
           b'Content-Type: audio/wav\r\n\r\nRIFF....WAVE\r\n--b0und4ry--\r\n'
    return out


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
def test_a_multipart_forms_credential_fields_are_removed(destination, provider_url, tmp_path):  # noqa: F811
    # As an upload sends its key beside the file, and as a URL-encoded form's
    # fields of the same names are removed.
    body = multipart([("model_id", "scribe_v1"), ("api_key", "SEC_F1"), ("token", "SEC_F2"),
                      ("xi-api-key", "SEC_F3"), ("prompt", "key=value; the token is ETH")])
    metadata = {"wire_request": {"method": "POST"}, "headers": [], "timing": None, "relay_completed": True,
                "client_disconnected": False}
    batch_sink = None if destination == "python" else ReassemblingBatchSink()
    sink = relay_bodies(destination, tmp_path, provider_url, [body], metadata, batch_sink=batch_sink)
    stored = sink.records[0]["transport"]["wire_request"]
    assert stored["body"] == body.decode().replace("SEC_F1", "[redacted]").replace("SEC_F2", "[redacted]") \
        .replace("SEC_F3", "[redacted]")
