"""Every copy of the request a stored record holds is kept by one rule: a
Responses answer repeats the request's `tools` and `metadata` in its
created, in-progress and completed frames and in its whole body, and none of
their credentials is stored, in any destination (the Python sink, a batch
sink whose answers go through spill files, SQLite's `payload.response` and
`tes_capture_output`), streamed, whole or over the WebSocket, though the
client reads them back as it sent them."""
from __future__ import annotations

import json
import os

import httpx
import pytest
from websockets.sync.client import connect

import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, rung, running_gateway, wait_for
from test_capture_context import KeepingBatchSink
from test_capture_serve import PATH, CapturingPlane, PythonSink, config, local_store, stored_rows

# A remote MCP server as the Responses API documents it, with its key in the
# URL, its OAuth token and a header, and a metadata key.
SECRETS = ["AIzaSyS1ZqPlanted", "gho_S2ZqPlanted", "sk-proj-S3ZqPlanted", "sk-ant-S4ZqPlanted"]
MCP_TOOL = {"type": "mcp", "server_label": "wiki", "server_url": f"https://mcp.example.com/mcp?key={SECRETS[0]}",
            "authorization": SECRETS[1], "headers": {"X-Api-Key": SECRETS[2]}, "require_approval": "never"}
STORED_TOOL = dict(MCP_TOOL, server_url="https://mcp.example.com/mcp?key=[redacted]", authorization="[redacted]",
                   headers={"X-Api-Key": "[redacted]"})
REQUEST = {"model": "demo-model", "input": "Say hello", "tools": [MCP_TOOL],
           "metadata": {"api_key": SECRETS[3], "session_id": "sess-1"}}
STORED_METADATA = {"api_key": "[redacted]", "session_id": "sess-1"}


class EnvelopePlane(CapturingPlane):
    """Admits with the Responses envelope built from the request, as the
    example host does, and begins the capture with the request as its
    context."""

    def __init__(self, route, collector):
        super().__init__(route, collector, "responses")

    def _admit_and_begin(self, argument: str) -> str:
        document = json.loads(super()._admit_and_begin(argument))
        body = json.loads(json.loads(argument)["body"])
        document["envelope"] = {key: body[key] for key in ("metadata", "tools") if key in body}
        return json.dumps(document)


def streamed(gateway) -> str:
    with httpx.stream("POST", gateway.base_url + "/v1/responses", json=dict(REQUEST, stream=True), timeout=60,
                      headers={"authorization": f"Bearer {TEST_KEY}"}) as response:
        assert response.status_code == 200
        return response.read().decode()


def whole(gateway) -> str:
    response = httpx.post(gateway.base_url + "/v1/responses", json=REQUEST, timeout=60,
                          headers={"authorization": f"Bearer {TEST_KEY}"})
    assert response.status_code == 200
    return response.text


def over_the_websocket(gateway) -> str:
    frames = []
    with connect(f"ws://127.0.0.1:{gateway.port}/v1/responses", open_timeout=10,
                 additional_headers={"Authorization": f"Bearer {TEST_KEY}"}) as session:
        session.send(json.dumps(dict(REQUEST, type="response.create")))
        while not frames or json.loads(frames[-1])["type"] not in ("response.completed", "error"):
            frames.append(session.recv(timeout=30))
    assert json.loads(frames[-1])["type"] == "response.completed"
    return "\n".join(frames)


WAYS = [streamed, whole, over_the_websocket]


def echoed(value) -> list[dict]:
    """The response objects a stored answer holds: a whole body, or each
    frame's `response`."""
    if isinstance(value, dict) and value.get("kind") == "json":
        return [value["body"]]
    if isinstance(value, dict) and value.get("kind") == "sse":
        frames = value["frames"]
        if isinstance(frames, str):  # a part of frames, one a line
            frames = [json.loads(line) for line in frames.splitlines()]
        return [f["response"] for f in frames if isinstance(f, dict) and "response" in f]
    return []


def collector_for(destination: str, tmp_path):
    """The sink (or the database) and its collector; the batch sink's
    answers pass through spill files."""
    if destination == "python":
        sink = PythonSink()
        return sink, native.CaptureCollector(config(), sink)
    if destination == "sqlite":
        database, local = local_store(tmp_path)
        return database, native.CaptureCollector.sqlite(config(), local)
    sink = KeepingBatchSink()
    spill = {"directory": str(tmp_path / "spill"), "maximum_bytes": 67108864, "maximum_queued_bytes": 4194304,
             "maximum_inflight_bytes": 4194304, "part_threshold_bytes": 4096}
    os.mkdir(spill["directory"])
    return sink, native.CaptureCollector.batched(config(spill=spill, maximum_response_bytes=1024), sink)


@pytest.mark.parametrize("destination", ["python", "batched_with_spill", "sqlite"])
def test_no_copy_of_the_request_in_a_stored_answer_keeps_its_credentials(destination, tmp_path):
    sink, collector = collector_for(destination, tmp_path)
    with FakeProvider() as provider:
        url = provider.script(PATH, Reply(sse=openai_stream("Hello", " world")))
        with running_gateway(EnvelopePlane([rung(url)], collector), collector) as gateway:
            for n, way in enumerate(WAYS, start=1):
                read = way(gateway)
                # The client reads its request's members back as it sent them.
                assert all(secret in read for secret in SECRETS), (way.__name__, read[:400])
                if destination == "sqlite":
                    wait_for(lambda: len(stored_rows(sink)) == n)
                else:
                    wait_for(lambda: len(sink.records) == n)
    assert collector.close(10.0)

    if destination == "sqlite":
        stored = [payload for _, payload in stored_rows(sink)]
        payloads = [json.loads(p) for p in stored]
        answers = [p["response"] for p in payloads] + [
            r for p in payloads for r in echoed(p["request"]["tes_capture_output"]["response"])]
    else:
        stored = [json.dumps(r) for r in sink.records] + list(getattr(sink, "texts", []))
        answers = [r for record in sink.records for r in echoed(record["response"])]
        if destination == "batched_with_spill":
            # Each stream's frames went through a part of its own.
            assert sink.parts >= 2
    # Nothing stored, record or part, holds a secret; each copy of the
    # request's members is there, as the rule stores it.
    assert not [s for s in stored if any(secret in s for secret in SECRETS)]
    assert len(answers) >= len(WAYS)
    for answer in answers:
        assert answer["tools"] == [STORED_TOOL]
        assert answer["metadata"] == STORED_METADATA


# A credential the user pasted, which the model repeats in its text, its
# reasoning and a tool call's arguments, beside what the model wrote of its
# own: example credentials, template expressions, a path, a list of
# endpoints. Only the user's value may go, from every stored copy.
PASTED = "postgres://admin:S1ZpwQ7vXk@db.internal:5432/prod"
PASTED_KEPT = "postgres://[redacted]@db.internal:5432/prod"
ENDPOINTS = "https://a.acme.com:8443;https://b.acme.com:8443;owner=ops@acme.io"
HONEST = [
    "DATABASE_URL=postgres://postgres:postgres@localhost:5432/app",
    "redis://user:pass@cache:6379/0 and mysql://root:root@127.0.0.1/test",
    "fetch('https://maps.example.com/api/js?key=YOUR_API_KEY&token=abc123')",
    "url = f\"https://maps.example.com/geocode?address={q}&key={os.environ['GOOGLE_MAPS_API_KEY']}\"",
    "curl \"https://api.example.com/v1/items?token=$(cat ~/.config/example/token)\"",
    "/oauth/callback?code=4/0AeaYSHA&state=xyz",
    ENDPOINTS,
]
ANSWER = "\n".join(HONEST) + f"\nYou wrote {PASTED}; try {PASTED} again.\n"
ARGUMENTS = json.dumps({"dsn": PASTED, "example": HONEST[0]})


def in_pieces(text: str, n: int = 4) -> list[str]:
    return [text[i:i + n] for i in range(0, len(text), n)]


def answer_text(response) -> str:
    """The answer's text as a stored response (or a client's body) holds it:
    its text deltas joined (Responses or chat), or a whole answer's text."""
    if isinstance(response, dict) and response.get("kind") == "sse":
        frames = response["frames"]
        if isinstance(frames, str):
            frames = [json.loads(line) for line in frames.splitlines()]
        frames = [f for f in frames if isinstance(f, dict)]
        return "".join(f.get("delta", "") for f in frames if f.get("type") == "response.output_text.delta") + \
            "".join(c["delta"].get("content") or "" for f in frames for c in f.get("choices", []))
    body = response["body"] if isinstance(response, dict) and response.get("kind") == "json" else response
    if "choices" in body:
        return "".join(c["message"].get("content") or "" for c in body["choices"])
    return "".join(part.get("text", "") for item in body.get("output", []) if item.get("type") == "message"
                   for part in item.get("content", []))


def streamed_text(raw: str) -> str:
    frames = [json.loads(line[6:]) for line in raw.splitlines() if line.startswith("data: {")]
    return answer_text({"kind": "sse", "frames": frames})


@pytest.mark.parametrize("destination,route", [("python", "responses"), ("batched_with_spill", "responses"),
                                               ("sqlite", "responses"), ("python", "chat_completions"),
                                               ("batched_with_spill", "chat_completions")])
def test_a_pasted_credential_goes_from_every_copy_and_the_model_s_own_text_stays(destination, route, tmp_path):
    sink, collector = collector_for(destination, tmp_path)
    if destination == "sqlite":
        database, local = local_store(tmp_path)
        sink, collector = database, native.CaptureCollector.sqlite(config(capture_hidden_reasoning=True), local)
    elif destination == "python":
        collector = native.CaptureCollector(config(capture_hidden_reasoning=True), sink)
    else:
        spill = {"directory": str(tmp_path / "spill"), "maximum_bytes": 67108864, "maximum_queued_bytes": 4194304,
                 "maximum_inflight_bytes": 4194304, "part_threshold_bytes": 4096}
        collector = native.CaptureCollector.batched(
            config(spill=spill, maximum_response_bytes=1024, capture_hidden_reasoning=True), sink)
    question = f"Why does {PASTED} refuse me? Our endpoints: {ENDPOINTS}"
    request = {"model": "demo-model", "input": question}
    path = "/v1/responses"
    if route == "chat_completions":
        request, path = {"model": "demo-model", "messages": [{"role": "user", "content": question}]}, PATH
    reply = openai_stream(*in_pieces(ANSWER), reasoning=in_pieces(f"The user gave {PASTED}, so use it."),
                          tool_call={"id": "call_1", "name": "connect", "arguments": ARGUMENTS})
    read = []
    with FakeProvider() as provider:
        url = provider.script(PATH, *[Reply(sse=reply)] * 2)
        plane = CapturingPlane([rung(url, reasoning_output_hidden=True)], collector, route)
        with running_gateway(plane, collector) as gateway:
            headers = {"authorization": f"Bearer {TEST_KEY}"}
            with httpx.stream("POST", gateway.base_url + path, json=dict(request, stream=True),
                              timeout=60, headers=headers) as response:
                read.append(streamed_text(response.read().decode()))
            read.append(answer_text(httpx.post(gateway.base_url + path, json=request, timeout=60,
                                               headers=headers).json()))
            if destination == "sqlite":
                wait_for(lambda: len(stored_rows(sink)) == 2)
            else:
                wait_for(lambda: len(sink.records) == 2)
    assert collector.close(10.0)
    # The client read the model's text as it was written.
    assert read == [ANSWER, ANSWER]

    if destination == "sqlite":
        payloads = [json.loads(p) for _, p in stored_rows(sink)]
        stored = [json.dumps(p) for p in payloads]
        texts = [answer_text(p["response"]) for p in payloads]
        texts += [answer_text(p["request"]["tes_capture_output"]["response"]) for p in payloads]
        contexts = [json.dumps(p["request"]) for p in payloads]
    else:
        stored = [json.dumps(r) for r in sink.records] + list(getattr(sink, "texts", []))
        texts = [answer_text(r["response"]) for r in sink.records]
        contexts = [json.dumps(r["request"]["context"]) for r in sink.records]
        calls = [r["provider_tool_calls_json"] for r in sink.records]
        assert len(calls) == 2 and all(PASTED_KEPT in c for c in calls), calls
        reasoning = [r["provider_reasoning"] for r in sink.records]
        assert reasoning == [f"The user gave {PASTED_KEPT}, so use it."] * 2, reasoning
        if destination == "batched_with_spill":
            assert sink.parts >= 1  # the stream went through a part of its own
    # No stored byte spells the user's value, whole or across pieces; the
    # model's own text is stored as the client read it, but for that value.
    assert not [s for s in stored if "S1ZpwQ7vXk" in s]
    assert texts and all(t == ANSWER.replace(PASTED, PASTED_KEPT) for t in texts), texts
    assert all(ENDPOINTS in c for c in contexts)
