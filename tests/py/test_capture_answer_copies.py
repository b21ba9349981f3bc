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
