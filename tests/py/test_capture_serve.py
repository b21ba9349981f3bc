"""Capture on the real `serve`: each destination receives the record a chat
completion produces, an outage of the destination shorter than the time to
live changes nothing the client sees, the body permits count bytes, and a
captured answer's head is the uncaptured one."""
from __future__ import annotations

import contextlib
import inspect
import json
import os
import socket
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Iterator

import httpx
import pytest
from websockets.sync.client import connect

import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, chat_chunk, openai_stream, sse
from gateway_harness import TEST_KEY, GatewayPlane, rung, running_gateway, settled_outcomes, wait_for

PATH = "/v1/chat/completions"
BODY = {"model": "demo-model", "messages": [{"role": "user", "content": "Say hello"}]}
SCOPE = {"organization_id": "org-1", "identity_id": "id-1", "application_id": "app-1"}


def config(**over) -> str:
    c = {
        "delivery": {"maximum_records": 8, "maximum_bytes": 67108864, "maximum_record_bytes": 1048576},
        "maximum_pending_records": 8,
        "maximum_pending_bytes": 4194304,
        "maximum_request_bytes": 65536,
        "maximum_response_bytes": 1048576,
        "ttl_seconds": 60,
        "settlement_required": False,
    }
    c.update(over)
    return json.dumps(c)


class CapturingPlane(GatewayPlane):
    """A control plane that begins the capture of every request it admits,
    as the host does."""

    def __init__(self, route, collector, protocol: str = "chat_completions"):
        super().__init__(route)
        self.collector = collector
        self.protocol = protocol
        self.script["admit"] = self._admit_and_begin

    def _admit_and_begin(self, argument: str) -> str:
        document = self._admit(argument)
        request_id = json.loads(document)["request_id"]
        body = json.loads(json.loads(argument)["body"])
        assert self.collector.begin(json.dumps({
            "request_id": request_id, "scope": SCOPE, "protocol": self.protocol,
            "context": {"schema_version": 1, "request": body}}))
        return document


def post(gateway, timeout: float = 60) -> httpx.Response:
    return httpx.post(gateway.base_url + PATH, json=BODY, timeout=timeout,
                      headers={"authorization": f"Bearer {TEST_KEY}"})


def assert_whole_answer(response: httpx.Response) -> None:
    assert response.status_code == 200
    assert response.json()["choices"][0]["message"]["content"] == "Hello world"


@pytest.fixture
def provider_url():
    with FakeProvider() as p:
        yield p.script(PATH, Reply(sse=openai_stream("Hello", " world")))


class PythonSink:
    """Takes records; raises until `fail_until` (a monotonic time, set at the
    first call from `fail_for`)."""

    def __init__(self, fail_for: float = 0.0):
        self.records: list[dict] = []
        self.calls = 0
        self.fail_for = fail_for
        self.fail_until: float | None = None
        self.lock = threading.Lock()

    def __call__(self, text: str) -> None:
        with self.lock:
            self.calls += 1
            if self.fail_until is None:
                self.fail_until = time.monotonic() + self.fail_for
            if time.monotonic() < self.fail_until:
                raise RuntimeError("destination unavailable")
            self.records.append(json.loads(text))


def local_store(tmp_path: Path) -> tuple[Path, str]:
    database = tmp_path / "captures.db"
    sqlite3.connect(database).close()
    os.chmod(tmp_path, 0o700)
    os.chmod(database, 0o600)
    local = {"database_path": str(database), "queue_capacity": 8, "bindings": [{
        "alias": "demo-model",
        "policy": {"scope": {"user_id": SCOPE["identity_id"], "application_id": SCOPE["application_id"]},
                   "enabled": True, "maximum_experiences": 100, "maximum_storage_bytes": 67108864,
                   "maximum_experience_bytes": 1048576, "retention_seconds": 3600}}]}
    return database, json.dumps(local)


def stored_rows(database: Path) -> list[tuple]:
    with sqlite3.connect(database) as db:
        return db.execute("SELECT response_id, payload FROM gateway_captures").fetchall()


def check_record(record: dict) -> None:
    assert record["request"]["request_id"] == "req-1"
    assert "Hello world" in json.dumps(record["response"])


def test_each_destination_stores_the_record_of_a_real_completion(provider_url, tmp_path):
    # The Python sink: one record text per call.
    sink = PythonSink()
    collector = native.CaptureCollector(config(), sink)
    with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
        assert_whole_answer(post(gateway))
        wait_for(lambda: sink.records)
    check_record(sink.records[0])

    # The batch sink with a spill directory: tuples of records, one verdict each.
    batches: list[tuple] = []

    def batch_sink(batch):
        batches.append(batch)
        return [True] * len(batch)

    spill = {"directory": str(tmp_path / "spill"), "maximum_bytes": 67108864, "maximum_queued_bytes": 4194304,
             "maximum_inflight_bytes": 4194304, "part_threshold_bytes": 65536}
    os.mkdir(spill["directory"])
    batch_delivery = {"maximum_records": 8, "maximum_bytes": 67108864, "maximum_record_bytes": 1048576}
    collector = native.CaptureCollector.batched(config(spill=spill, delivery=batch_delivery), batch_sink)
    with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
        assert_whole_answer(post(gateway))
        wait_for(lambda: batches)
    assert len(batches[0]) == 1
    check_record(json.loads(batches[0][0]))

    # The local SQLite store: one row per record, under the binding's scope.
    database, local = local_store(tmp_path)
    collector = native.CaptureCollector.sqlite(config(), local)
    with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
        assert_whole_answer(post(gateway))
        wait_for(lambda: stored_rows(database))
    [(response_id, payload)] = stored_rows(database)
    assert "Hello world" in payload


def test_sink_raising_for_three_seconds_loses_nothing(provider_url):
    sink = PythonSink(fail_for=3.0)
    collector = native.CaptureCollector(config(), sink)
    with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
        began = time.monotonic()
        response = post(gateway)
        # The answer waited for its record and then went out whole.
        assert time.monotonic() - began >= 2.5
        assert_whole_answer(response)
    assert len(sink.records) == 1
    check_record(sink.records[0])
    assert sink.calls > 8


class MistypedSink:
    """A sink with a typo, as a host writes one: its first calls meet a name
    that does not exist, the next a missing key, then it takes what it is
    given. Batched, it answers one bool per record."""

    def __init__(self, batched: bool):
        self.batched = batched
        self.calls = 0
        self.records: list[dict] = []

    def __call__(self, given):
        self.calls += 1
        if self.calls <= 3:
            recrods.append(given)  # type: ignore[name-defined]  # noqa: F821 - the host's typo
        if self.calls <= 6:
            return {}["records"]
        texts = list(given) if self.batched else [given]
        self.records.extend(json.loads(t) for t in texts)
        return [True] * len(texts) if self.batched else None


def raised_at(statement: str) -> dict:
    """The `file` and `line` members naming `statement` in `MistypedSink`."""
    lines, first = inspect.getsourcelines(MistypedSink.__call__)
    [at] = [first + n for n, line in enumerate(lines) if statement in line]
    return {"file": MistypedSink.__call__.__code__.co_filename, "line": at}


@pytest.mark.parametrize("batched", [False, True], ids=["sink", "batched"])
def test_a_raising_sink_is_named_once_per_kind_where_it_raised(provider_url, capfd, batched):
    sink = MistypedSink(batched)
    collector = (native.CaptureCollector.batched(config(), sink) if batched
                 else native.CaptureCollector(config(), sink))
    with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
        capfd.readouterr()
        for _ in range(2):
            assert_whole_answer(post(gateway))
    assert sink.calls > 6 and len(sink.records) == 2
    err = capfd.readouterr().err
    named = [json.loads(line.split(": ", 1)[1]) for line in err.splitlines() if "capture_sink_failed" in line]
    assert named == [
        {"event": "capture_sink_failed", "type": "NameError", **raised_at("recrods.append(given)")},
        {"event": "capture_sink_failed", "type": "KeyError", **raised_at('return {}["records"]')},
    ]
    # Neither the record nor the exception's text reaches the line.
    assert "Say hello" not in err and "recrods" not in err


@contextlib.contextmanager
def locked_for(database: Path, seconds: float) -> Iterator[None]:
    """Another connection holds the file with `BEGIN EXCLUSIVE` for `seconds`."""
    locker = sqlite3.connect(database, isolation_level=None, check_same_thread=False)
    locker.execute("BEGIN EXCLUSIVE")
    unlock = threading.Timer(seconds, lambda: locker.execute("COMMIT"))
    unlock.start()
    try:
        yield
    finally:
        unlock.join()
        locker.close()


def test_sqlite_store_locked_for_five_seconds_loses_nothing(provider_url, tmp_path):
    database, local = local_store(tmp_path)
    collector = native.CaptureCollector.sqlite(config(), local)
    with locked_for(database, 5.0):
        with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
            began = time.monotonic()
            response = post(gateway)
            assert time.monotonic() - began >= 4.0
            assert_whole_answer(response)
            assert len(stored_rows(database)) == 1


def test_answers_waiting_for_relay_metadata_hold_only_their_bytes(provider_url):
    # Two whole answers fit the pending bytes; entries that wait for relay
    # metadata nobody sends keep their bytes, not a whole answer's permits.
    sink = PythonSink()
    collector = native.CaptureCollector(
        config(relay_metadata=True, maximum_response_bytes=1048576, maximum_pending_bytes=2097152), sink)
    with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
        for _ in range(4):
            began = time.monotonic()
            assert_whole_answer(post(gateway, timeout=30))
            assert time.monotonic() - began < 3.0
        # Nothing handed over: the four wait for their relay, and are counted
        # as pending, since a stop would wait for them.
        assert collector.counts()[0] == 4


def raw_head(port: int) -> bytes:
    body = json.dumps(BODY).encode()
    request = (f"POST {PATH} HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer {TEST_KEY}\r\n"
               f"content-type: application/json\r\ncontent-length: {len(body)}\r\nconnection: close\r\n\r\n").encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request + body)
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    head, _, rest = received.partition(b"\r\n\r\n")
    assert rest
    return head


def test_captured_answer_head_is_the_uncaptured_one(provider_url):
    with running_gateway(GatewayPlane([rung(provider_url)])) as gateway:
        plain = raw_head(gateway.port)
    collector = native.CaptureCollector(config(), PythonSink())
    with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
        captured = raw_head(gateway.port)
    assert b"content-length:" in plain.lower()
    assert captured == plain


# --- a slow sink leaves the loop free -------------------------------------------

# How long the slow sink takes over each record.
SINK_SECONDS = 4.0

CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, chat_chunk, openai_stream, sse
from gateway_harness import rung, running_gateway
from test_capture_serve import CapturingPlane, config, PATH, SINK_SECONDS

def slow_sink(text):
    time.sleep(SINK_SECONDS)

with FakeProvider() as p:
    url = p.script(PATH, Reply(sse=openai_stream("Hello", " world")))
    collector = native.CaptureCollector(config(), slow_sink)
    with running_gateway(CapturingPlane([rung(url)], collector), collector) as gateway:
        print(gateway.port, flush=True)
        sys.stdin.readline()
"""


@pytest.mark.alone  # pinned to one processor, and timed
def test_slow_sink_leaves_other_requests_on_the_loop_answering():
    # The child imports the module from where this process found it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # One processor: one loop serves every connection.
    child = subprocess.Popen(["taskset", "-c", "0", sys.executable, "-c", CHILD, os.path.dirname(__file__)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        port = int(child.stdout.readline())
        base = f"http://127.0.0.1:{port}"
        answers: list[httpx.Response] = []
        clients = [threading.Thread(target=lambda: answers.append(httpx.post(
            base + PATH, json=BODY, headers={"authorization": f"Bearer {TEST_KEY}"}, timeout=60)))
            for _ in range(3)]
        for c in clients:
            c.start()
        time.sleep(1.0)  # the captured answers now wait on the sink
        with httpx.Client(base_url=base, timeout=10) as probe:
            times = []
            for _ in range(5):
                began = time.monotonic()
                assert probe.get("/health/live").status_code == 200
                times.append(time.monotonic() - began)
        for c in clients:
            c.join(60)
        # A probe the loop kept behind the sink would wait seconds (the
        # first record is taken a second into its four); answered on a busy
        # machine, each takes milliseconds, at worst tenths.
        assert max(times) < SINK_SECONDS / 4, times
        assert len(answers) == 3
        for a in answers:
            assert_whole_answer(a)
    finally:
        child.stdin.close()
        try:
            child.wait(30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


# --- relayed exchanges keep no credential ----------------------------------------

def test_relayed_exchange_is_stored_without_its_credentials(provider_url):
    # Each way a credential was seen to slip through, in a query, the URL's
    # user part or a header, relayed by the host for a served request.
    url = (" https:\\\\user:s-userinfo@api.example/v1/chat/completions;key=s-path?%6Bey=s-percent&api%5Fkey=s-escape"
           "&key%20=s-blank&a=1;key=s-semicolon&key[]=s-list&token=s-value;s-tail&key=abc;tail=s-piece"
           "&openai_api_key=s-ending&alt=sse#access_token=s-fragment&key=s-fragment-key")
    headers = [["xi-api-key", "s-xi"], ["Ocp-Apim-Subscription-Key", "s-ocp"], ["anthropic-api-key", "s-anthropic"],
               ["authorization ", "s-bearer"], ["x-custom-token", "s-suffix"], ["api_key", "s-underscore"],
               ["apikey", "s-joined"], ["x_api_key", "s-x-underscore"], ["x-functions-key", "s-functions"],
               ["X-RapidAPI-Key", "s-rapid"], ["x-auth-key", "s-auth"], ["x-apikey", "s-x-apikey"],
               ["idempotency-key", "idem-1"]]
    listed = [{"name": n, "value": v} for n, v in headers]
    query = {"key": "s-query-object", "alt": "sse"}
    # Forwarded credentials, HAR lists, URLs under any name, a referer.
    listed += [{"name": "x-forwarded-authorization", "value": "Bearer s-forwarded"},
               {"name": "x-upstream-authorization", "value": "s-upstream"},
               {"name": "referer", "value": "https://h/docs?api_key=s-referer&tab=2"}]
    har = {"queryString": [{"name": "key", "value": "s-har-key"}, {"name": "aws_secret_access_key", "value": "s-aws"},
                           {"name": "private_key", "value": "s-private"}],
           "cookies": [{"name": "session", "value": "s-session"}],
           "href": "https://u:s-href@h/p?key=s-href-key", "endpoint": "https://h/x?key=s-endpoint"}
    metadata = {"wire_request": {"method": "POST", "url": url, "query": query, "headers": listed, **har},
                "headers": headers,
                "timing": None, "relay_completed": True, "client_disconnected": False}
    sink = PythonSink()
    collector = native.CaptureCollector(config(relay_metadata=True), sink)
    with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
        assert_whole_answer(post(gateway))
        assert collector.claim_relay("req-1")
        assert collector.finish_relay("req-1", json.dumps(metadata), b'{"x":1}')
    [record] = sink.records
    check_record(record)
    stored = json.dumps(record)
    assert not [s for s in stored.split('"') if s.startswith("s-")], stored
    transport = record["transport"]
    assert transport["wire_request"]["url"] == (
        " https:\\\\[redacted]@api.example/v1/chat/completions;key=[redacted]?%6Bey=[redacted]&api%5Fkey=[redacted]"
        "&key%20=[redacted]&a=1;key=[redacted]&key[]=[redacted]&token=[redacted]&key=[redacted]"
        "&openai_api_key=[redacted]&alt=sse#access_token=[redacted]&key=[redacted]")
    expected = [[n, "idem-1" if n == "idempotency-key" else "[redacted]"] for n, _ in headers]
    assert transport["headers"] == expected
    assert transport["wire_request"]["headers"][:len(expected)] == [{"name": n, "value": v} for n, v in expected]
    assert transport["wire_request"]["href"] == "https://[redacted]@h/p?key=[redacted]"
    assert transport["wire_request"]["query"] == {"key": "[redacted]", "alt": "sse"}


# --- a sink that never returns holds no answer --------------------------------

STUCK_CHILD = r"""
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import httpx
import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, chat_chunk, openai_stream, sse
from gateway_harness import TEST_KEY, rung, running_gateway
from test_capture_serve import BODY, PATH, CapturingPlane, config

def sink(text):
    time.sleep(3600)

def call(base, out):
    began = time.monotonic()
    try:
        status = httpx.post(base + PATH, json=BODY, headers={"authorization": f"Bearer {TEST_KEY}"},
                            timeout=60).status_code
    except httpx.HTTPError as e:
        status = type(e).__name__
    out.append([status, time.monotonic() - began])

with FakeProvider() as p:
    url = p.script(PATH, Reply(sse=openai_stream("Hello", " world")))
    collector = native.CaptureCollector(config(ttl_seconds=2), sink)
    calls = []
    with running_gateway(CapturingPlane([rung(url)], collector), collector,
                         graceful_timeout_seconds=30) as gateway:
        clients = [threading.Thread(target=call, args=(gateway.base_url, calls)) for _ in range(2)]
        for c in clients:
            c.start()
        for c in clients:
            c.join(120)
        stopping = time.monotonic()
    print(json.dumps({"calls": calls, "shutdown": time.monotonic() - stopping}), flush=True)
"""


def test_a_sink_that_never_returns_holds_no_answer_past_its_window():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", STUCK_CHILD, os.path.dirname(__file__)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        # The child exits although its sink thread is still asleep.
        out, err = child.communicate(timeout=90)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    result = json.loads(out)
    # Both captured clients end about when their records' windows (2 s) end.
    assert len(result["calls"]) == 2
    assert all(seconds < 2 + 8 for _, seconds in result["calls"]), result
    # Shutdown need not wait out its graceful period for the stuck call.
    assert result["shutdown"] < 10, result
    # The record waiting behind the call is lost; the one inside it is with
    # the destination, which may still store it: it is named in doubt, and
    # no loss is claimed for it while its call is out.
    dropped = [line for line in err.splitlines() if '"event":"capture_record_dropped"' in line]
    assert ['"stage":"queue","reason":"retry_window_passed"' in line for line in dropped].count(True) == 1, err
    # The call never returns: the child's exit loses that record, and says so.
    assert len(dropped) == 2, err
    in_doubt = [line for line in err.splitlines() if '"event":"capture_record_in_doubt"' in line]
    assert in_doubt == ['tes-gateway-native: {"event":"capture_record_in_doubt","stage":"deliver","tries":0}'], err


# Logprobs the gateway asks of a provider for capture's sake are capture's:
# the record keeps them, marked injected, and the chat client, who did not
# ask, sees none, streamed or whole.
@pytest.mark.parametrize("stream", [False, True])
def test_injected_logprobs_reach_the_record_and_not_the_client(stream):
    record = {"token": "Hi", "logprob": -0.5, "bytes": [72, 105], "top_logprobs": []}
    text = chat_chunk({"content": "Hi"})
    text["choices"][0]["logprobs"] = {"content": [record], "refusal": None}
    frames = [sse(chat_chunk({"role": "assistant", "content": ""})), sse(text), sse(chat_chunk({}, "stop")),
              sse("[DONE]")]
    sink = PythonSink()
    # The record keeps room for logprobs beside a response of its largest size.
    collector = native.CaptureCollector(config(capture_logprobs=True, maximum_response_bytes=65536), sink)
    with FakeProvider() as provider:
        url = provider.script(PATH, Reply(sse=frames))
        with running_gateway(CapturingPlane([rung(url, capture_logprobs=True)], collector), collector) as gateway:
            answer = httpx.post(gateway.base_url + PATH, json={**BODY, "stream": stream}, timeout=60,
                                headers={"authorization": f"Bearer {TEST_KEY}"})
            wait_for(lambda: sink.records)
        assert provider.requests_to(PATH)[0].body["logprobs"] is True
    assert answer.status_code == 200
    if stream:
        shown = [json.loads(line[6:])["choices"] for line in answer.text.splitlines() if line.startswith("data: {")]
        assert [c[0]["logprobs"] for c in shown if c] == [None] * len([c for c in shown if c])
        assert "Hi" in answer.text
    else:
        assert answer.json()["choices"][0]["logprobs"] is None
    captured = sink.records[0]["provider_logprobs"]
    assert (captured["logprobs_injected"], captured["content"]) == (True, [record])


# --- a whole answer its client leaves while its account is taken -------------------

WHOLE_ROUTES = [
    ("/v1/chat/completions", BODY, "chat_completions"),
    ("/v1/messages", {"model": "demo-model", "max_tokens": 64, "messages": BODY["messages"]}, "messages"),
    ("/v1/responses", {"model": "demo-model", "input": "Say hello"}, "responses"),
]


@pytest.mark.parametrize("path, body, protocol", WHOLE_ROUTES, ids=[r[2] for r in WHOLE_ROUTES])
def test_a_whole_answer_left_during_a_slow_settle_finishes_its_record_at_once(provider_url, path, body, protocol):
    # A ledger write makes the completed answer's settle take 2 s; its
    # client gives up after 0.3 s. The record is finished as the answer is
    # dropped, long before the settle ends or its time to live: nothing is
    # left for a stop to wait out.
    settling = threading.Event()

    def slow_settle(argument: str) -> str:
        if json.loads(argument)["outcome"] == "completed":
            settling.set()
            time.sleep(2)
        return "{}"

    sink = PythonSink()
    collector = native.CaptureCollector(config(ttl_seconds=60), sink)
    plane = CapturingPlane([rung(provider_url)], collector, protocol)
    plane.script["settle"] = slow_settle
    with running_gateway(plane, collector, graceful_timeout_seconds=5) as gateway:
        with pytest.raises(httpx.ReadTimeout):
            httpx.post(gateway.base_url + path, json=body, timeout=0.3,
                       headers={"authorization": f"Bearer {TEST_KEY}", "x-api-key": TEST_KEY,
                                "anthropic-version": "2023-06-01"})
        assert settling.is_set()
        left = time.monotonic()
        wait_for(lambda: collector.counts()[0] == 0, timeout=1.0)
        assert time.monotonic() - left < 1.0
        wait_for(lambda: sink.records)
        # The client was sent none of the answer.
        assert sink.records[0]["response"] is None
    assert settled_outcomes(plane) == ["completed"]
    stopping = time.monotonic()
    assert collector.close(10.0)
    assert time.monotonic() - stopping < 1.0


def post_and_give_up(path: str, body: object):
    """A client that posts `body` and gives up after 1 s."""
    def leave(gateway, plane: CapturingPlane) -> None:
        with pytest.raises(httpx.ReadTimeout):
            httpx.post(gateway.base_url + path, json=body, timeout=1.0,
                       headers={"authorization": f"Bearer {TEST_KEY}", "x-api-key": TEST_KEY,
                                "anthropic-version": "2023-06-01"})
        assert plane.calls_to("start_attempt")
    return leave


def close_the_session(gateway, plane: CapturingPlane) -> None:
    """A WebSocket client that asks for a response and closes its session
    once the attempt has started."""
    with connect(f"ws://127.0.0.1:{gateway.port}/v1/responses", open_timeout=10,
                 additional_headers={"Authorization": f"Bearer {TEST_KEY}"}) as session:
        session.send(json.dumps({"type": "response.create", "model": "demo-model", "input": "Say hello"}))
        wait_for(lambda: plane.calls_to("start_attempt"))


# A whole answer's provider holds the rest of it past its first frame; a
# stream's holds its first frame, so that the head has not gone out.
LEFT_BEFORE_THE_HEAD = [(protocol, 1, post_and_give_up(path, body)) for path, body, protocol in WHOLE_ROUTES] + [
    ("chat_completions", 0, post_and_give_up(PATH, dict(BODY, stream=True))),
    ("responses", 0, close_the_session)]


@pytest.mark.parametrize("protocol, held_frame, leave", LEFT_BEFORE_THE_HEAD,
                         ids=[r[2] for r in WHOLE_ROUTES] + ["chat streamed", "responses session"])
def test_an_answer_left_while_its_attempt_runs_finishes_its_record_at_once(protocol, held_frame, leave):
    # The provider holds a frame for 4 s; the client leaves before, while
    # the gateway still gathers the answer, or waits for a stream's first
    # output. The record is finished as the request is dropped, not at its
    # time to live.
    with FakeProvider() as provider:
        url = provider.script(PATH, Reply(sse=openai_stream("Hello", " world"), gaps={held_frame: 4.0}))
        sink = PythonSink()
        collector = native.CaptureCollector(config(ttl_seconds=60), sink)
        plane = CapturingPlane([rung(url)], collector, protocol)
        with running_gateway(plane, collector, graceful_timeout_seconds=5) as gateway:
            leave(gateway, plane)
            left = time.monotonic()
            wait_for(lambda: collector.counts()[0] == 0, timeout=1.0)
            assert time.monotonic() - left < 1.0
            wait_for(lambda: sink.records)
            assert sink.records[0]["response"] is None
        stopping = time.monotonic()
        assert collector.close(10.0)
        assert time.monotonic() - stopping < 1.0


# --- a request refused at its admission reply -----------------------------------------

def positional(text: str) -> str:
    """The document in the positional array form, its values in declared order."""
    document = json.loads(text)
    order = ("request_id", "alias", "alias_revision_id", "stream", "include_usage", "exact_model_id",
             "route_reason", "route", "ignored_parameters", "maximum_total_attempts",
             "maximum_same_deployment_attempts")
    return json.dumps([document.get(key, []) for key in order])


# (case, how the host's reply is rewritten after it began the capture)
UNSERVED_REPLIES = [
    ("nan", lambda text: text.replace('"maximum_total_attempts": 4', '"maximum_total_attempts": NaN')),
    ("byte-order-mark", lambda text: "\ufeff" + text),
    ("route-not-a-list", lambda text: text.replace('"route": [', '"route": "nope", "x": [')),
    ("array-bad-type", lambda text: positional(text.replace('"alias": "demo-model"', '"alias": 7'))),
    # Read, then refused before its first attempt: a limit past what the
    # gateway serves.
    ("attempt-limit", lambda text: text.replace('"maximum_total_attempts": 4', '"maximum_total_attempts": 9')),
]


@pytest.mark.parametrize("rewrite", [r[1] for r in UNSERVED_REPLIES], ids=[r[0] for r in UNSERVED_REPLIES])
def test_a_request_refused_at_its_admission_reply_drops_its_record_at_once(provider_url, rewrite, capfd):
    # No answer will finish the record the host began in `admit`: it leaves
    # the pending set with the refusal, counted as skipped with its line, and
    # a stop has nothing to wait for.
    sink = PythonSink()
    collector = native.CaptureCollector(config(ttl_seconds=60), sink)
    plane = CapturingPlane([rung(provider_url)], collector)
    begin_and_admit = plane.script["admit"]
    plane.script["admit"] = lambda argument: rewrite(begin_and_admit(argument))
    with running_gateway(plane, collector, graceful_timeout_seconds=5) as gateway:
        capfd.readouterr()
        assert post(gateway).status_code == 500
        assert collector.counts()[0] == 0
        assert collector.counts()[5] == 1
        wait_for(lambda: plane.calls_to("abandon"))
        stopping = time.monotonic()
    assert time.monotonic() - stopping < 2.0
    assert [a["request_id"] for a in plane.arguments("abandon")] == ["req-1"]
    assert sink.records == []
    assert [(line["stage"], line["reason"]) for line in dropped_lines(capfd.readouterr().err)] == \
        [("pending", "unserved")]
    assert collector.close(10.0)


# --- a request its client left before any answer ------------------------------------

def leave_while_admitted(gateway, plane: CapturingPlane) -> threading.Thread | None:
    """The host begins the record, then takes 1.5 s more to answer `admit`;
    the client gives up before it does."""
    begin_and_admit = plane.script["admit"]

    def slow_admit(argument: str) -> str:
        document = begin_and_admit(argument)
        time.sleep(1.5)
        return document
    plane.script["admit"] = slow_admit
    with pytest.raises(httpx.ReadTimeout):
        post(gateway, timeout=0.5)
    return None


def leave_while_waiting_for_a_permit(gateway, plane: CapturingPlane) -> threading.Thread | None:
    """One permit, held by an answer its provider holds for 4 s; a second
    request is admitted, waits for the permit, and its client gives up. The
    holder's thread is returned."""
    holder = threading.Thread(target=lambda: post(gateway), daemon=True)
    holder.start()
    wait_for(lambda: plane.calls_to("start_attempt"))
    with pytest.raises(httpx.ReadTimeout):
        post(gateway, timeout=0.5)
    assert len(plane.calls_to("admit")) == 2
    return holder


@pytest.mark.parametrize("leave", [leave_while_admitted, leave_while_waiting_for_a_permit],
                         ids=["during its admission call", "while it waits for a permit"])
def test_a_request_left_before_its_attempt_drops_its_record_at_once(leave, capfd):
    # No answer will finish the record the host began: it leaves the pending
    # set as the request ends, counted as skipped with its line, as a refused
    # permit's does, not at its time to live.
    with FakeProvider() as provider:
        url = provider.script(PATH, Reply(sse=openai_stream("Hello", " world"), gaps={1: 4.0}))
        sink = PythonSink()
        collector = native.CaptureCollector(config(ttl_seconds=60), sink)
        plane = CapturingPlane([rung(url)], collector)
        with running_gateway(plane, collector, max_active_requests=1, graceful_timeout_seconds=5) as gateway:
            capfd.readouterr()
            holder = leave(gateway, plane)
            left = time.monotonic()
            wait_for(lambda: collector.counts()[5] == 1, timeout=3.0)
            assert time.monotonic() - left < 2.0
            wait_for(lambda: plane.calls_to("abandon"))
            if holder is not None:
                holder.join(30)
                wait_for(lambda: sink.records)
        assert collector.counts()[0] == 0
        assert [a["request_id"] for a in plane.arguments("abandon")] == ["req-2" if holder else "req-1"]
        assert [(line["stage"], line["reason"]) for line in dropped_lines(capfd.readouterr().err)] == \
            [("pending", "unserved")]
        assert [r["request"]["request_id"] for r in sink.records] == (["req-1"] if holder else [])
        assert collector.close(10.0)


def slow_start(plane: CapturingPlane, seconds: float) -> threading.Event:
    """The host takes `seconds` to answer `start_attempt` (and then starts
    the attempt); the event is set once the call is in."""
    entered = threading.Event()
    start = plane.script["start_attempt"]

    def slowly(argument: str) -> str:
        entered.set()
        time.sleep(seconds)
        return start(argument)
    plane.script["start_attempt"] = slowly
    return entered


def leave_while_starting(gateway, plane: CapturingPlane) -> None:
    entered = slow_start(plane, 1.5)
    with pytest.raises(httpx.ReadTimeout):
        post(gateway, timeout=0.5)
    assert entered.is_set()


def close_the_session_while_starting(gateway, plane: CapturingPlane) -> None:
    entered = slow_start(plane, 1.5)
    with connect(f"ws://127.0.0.1:{gateway.port}/v1/responses", open_timeout=10,
                 additional_headers={"Authorization": f"Bearer {TEST_KEY}"}) as session:
        session.send(json.dumps({"type": "response.create", "model": "demo-model", "input": "Say hello"}))
        assert entered.wait(10)


@pytest.mark.parametrize("protocol, leave", [("chat_completions", leave_while_starting),
                                             ("responses", close_the_session_while_starting)],
                         ids=["http", "websocket"])
def test_a_request_left_while_its_attempt_is_started_drops_its_record(provider_url, capfd, protocol, leave):
    # The client goes while the host still chooses the attempt: the request
    # never reaches one (the attempt the late reply starts is settled
    # unrun), so its record is dropped unserved, not delivered without an
    # answer.
    sink = PythonSink()
    collector = native.CaptureCollector(config(ttl_seconds=60), sink)
    plane = CapturingPlane([rung(provider_url)], collector, protocol)
    with running_gateway(plane, collector, graceful_timeout_seconds=5) as gateway:
        capfd.readouterr()
        leave(gateway, plane)
        wait_for(lambda: collector.counts()[5] == 1, timeout=3.0)
        wait_for(lambda: plane.arguments("settle"))
    assert collector.counts()[0] == 0
    assert [(a["request_id"], a["outcome"], a["finalize"]) for a in plane.arguments("settle")] == \
        [("req-1", "failed", True)]
    assert [(line["stage"], line["reason"]) for line in dropped_lines(capfd.readouterr().err)] == \
        [("pending", "unserved")]
    assert sink.records == []
    assert collector.close(10.0)


def test_a_stop_drops_the_records_of_requests_whose_attempt_waits_for_a_bridge_thread(provider_url, capfd):
    # One bridge thread, held by the first request's `start_attempt` until
    # the stop; the others were admitted (each `authenticate` waits for all
    # of them to arrive, and the bridge takes calls in order) and their
    # `start_attempt` waits for the thread. The stop takes those calls back
    # and drops the first, whose late reply's attempt never runs: no
    # request reached an attempt, and no record is delivered.
    from test_serve import requests_read_by_server

    clients = 3
    sink = PythonSink()
    collector = native.CaptureCollector(config(ttl_seconds=60), sink)
    plane = CapturingPlane([rung(provider_url)], collector)
    stopping = threading.Event()
    entered = threading.Event()
    start = plane.script["start_attempt"]

    def held(argument: str) -> str:
        entered.set()
        stopping.wait(60)
        time.sleep(1.0)  # past both graces
        return start(argument)

    def authenticating(argument: str) -> str:
        wait_for(lambda: requests_read_by_server(gateway.port) >= clients, timeout=30)
        # Read off their sockets, the requests still have to reach the
        # bridge's queue, which a loaded runner's loop threads may delay.
        time.sleep(0.3)
        return "{}"

    admit = plane.script["admit"]

    def admitting(argument: str) -> str:
        # Each `admit` takes long enough that the last request's, queued as
        # its `authenticate` returns, is ahead of the first `start_attempt`,
        # queued as the first `admit` returns.
        time.sleep(0.3)
        return admit(argument)

    plane.script["start_attempt"] = held
    plane.script["authenticate"] = authenticating
    plane.script["admit"] = admitting
    body = json.dumps(BODY).encode()
    request = (f"POST {PATH} HTTP/1.1\r\nhost: gateway\r\nauthorization: Bearer {TEST_KEY}\r\n"
               f"content-type: application/json\r\ncontent-length: {len(body)}\r\n\r\n").encode() + body
    with running_gateway(plane, collector, graceful_timeout_seconds=0.2, callback_permits=1) as gateway:
        capfd.readouterr()
        connections = [socket.create_connection(("127.0.0.1", gateway.port)) for _ in range(clients)]
        try:
            for c in connections:
                c.sendall(request)
            wait_for(lambda: entered.is_set() and len(plane.calls_to("admit")) == clients, timeout=30)
            time.sleep(0.1)  # the other requests' `start_attempt` queue behind the held one
        finally:
            stopping.set()
        gateway.stop()
        for c in connections:
            c.close()
    assert len(plane.calls_to("start_attempt")) == 1
    assert collector.counts()[0] == 0 and collector.counts()[5] == clients
    assert [(line["stage"], line["reason"]) for line in dropped_lines(capfd.readouterr().err)] == \
        [("pending", "unserved")] * clients
    assert collector.close(10.0)
    assert sink.records == []


# --- shutdown with records owed at the graceful deadline ---------------------------

OWED_CHILD = r"""
import json, sys, threading, time
sys.path.insert(0, sys.argv[1])
import httpx
import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, rung, running_gateway
from test_capture_serve import BODY, PATH, CapturingPlane, config

delivered = []

def sink(text):
    time.sleep(5)
    delivered.append(text)

def call(base):
    try:
        httpx.post(base + PATH, json=BODY, headers={"authorization": f"Bearer {TEST_KEY}"}, timeout=120)
    except httpx.HTTPError:
        pass

with FakeProvider() as p:
    url = p.script(PATH, Reply(sse=openai_stream("Hello", " world")))
    collector = native.CaptureCollector(config(ttl_seconds=60), sink)
    plane = CapturingPlane([rung(url)], collector)
    with running_gateway(plane, collector, graceful_timeout_seconds=2) as gateway:
        for _ in range(5):
            threading.Thread(target=call, args=(gateway.base_url,), daemon=True).start()
        # Every request is admitted, so its record is owed when the stop comes.
        while len(plane.calls_to("admit")) < 5:
            time.sleep(0.05)
    print("serve returned", flush=True)
    # The worker accepts the next records after the run time is gone: each
    # acceptance wakes a wait that the teardown dropped.
    while len(delivered) < 2:
        time.sleep(0.1)
print("exit", flush=True)
"""


def test_serve_returns_normally_when_capture_owes_records_at_its_deadline():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    # Repeated: the fault was a use after free, seen in most runs, not all.
    children = [subprocess.Popen([sys.executable, "-c", OWED_CHILD, os.path.dirname(__file__)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
                for _ in range(3)]
    try:
        results = [child.communicate(timeout=180) for child in children]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    for child, (out, err) in zip(children, results):
        assert child.returncode == 0, err
        assert out.split() == ["serve", "returned", "exit"], (out, err)
        assert err.count("capture delivery exceeded the graceful shutdown deadline") == 1, err


# --- a capture its own budget gives up never cuts the answer -----------------------

def test_stream_whose_capture_its_budget_drops_midway_reaches_done():
    # "Hi", then, after a pause, one tool call past the record's response
    # limit: the capture is dropped while the answer streams on.
    tool = {"id": "call_1", "name": "lookup", "arguments": json.dumps({"q": "x" * 9000})}
    with FakeProvider() as p:
        url = p.script(PATH, Reply(sse=openai_stream("Hi", tool_call=tool), gaps={2: 0.3}))
        sink = PythonSink()
        collector = native.CaptureCollector(config(maximum_response_bytes=8192), sink)
        with running_gateway(CapturingPlane([rung(url)], collector), collector) as gateway:
            with httpx.stream("POST", gateway.base_url + PATH, json={**BODY, "stream": True}, timeout=60,
                              headers={"authorization": f"Bearer {TEST_KEY}"}) as response:
                assert response.status_code == 200
                # An answer broken off raises here (an incomplete chunked read).
                text = response.read().decode()
            assert collector.counts()[5] == 1  # skipped: dropped by its budget
    assert text.rstrip().endswith("data: [DONE]"), text[-200:]
    assert sink.records == []


# --- a record given up by a bound of its own never cuts the answer -----------------

LONG_ANSWER = "y" * 40000


def dropped_lines(err: str) -> list[dict]:
    return [json.loads(line[line.index("{"):]) for line in err.splitlines()
            if '"event":"capture_record_dropped"' in line]


def post_long(gateway, stream: bool) -> str:
    """The answer's whole text; an answer broken off raises on its read."""
    body = {**BODY, "messages": [{"role": "user", "content": "p" * 30000}], "stream": stream}
    with httpx.stream("POST", gateway.base_url + PATH, json=body, timeout=60,
                      headers={"authorization": f"Bearer {TEST_KEY}"}) as response:
        assert response.status_code == 200
        text = response.read().decode()
    if not stream:
        return json.loads(text)["choices"][0]["message"]["content"]
    assert text.rstrip().endswith("data: [DONE]"), text[-200:]
    return "".join(json.loads(line[6:])["choices"][0]["delta"].get("content") or ""
                   for line in text.splitlines() if line.startswith("data: {") and '"choices":[{' in line)


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("bound", ["record_limit", "destination_limit", "spill_directory_gone"])
def test_a_record_past_a_bound_of_its_own_is_withdrawn_and_the_answer_is_whole(bound, stream, tmp_path, capfd):
    sink = PythonSink()
    limits = {"maximum_records": 8, "maximum_bytes": 67108864, "maximum_record_bytes": 65536}
    if bound == "record_limit":
        collector = native.CaptureCollector(config(delivery=limits), sink)
    elif bound == "spill_directory_gone":
        # The record fits only split, and its parts have nowhere to go: no
        # later try does better, so it is not held until its window ends.
        batches: list[tuple] = []

        def batch_sink(batch):
            batches.append(batch)
            return [True] * len(batch)

        directory = tmp_path / "spill"
        os.mkdir(directory)
        spill = {"directory": str(directory), "maximum_bytes": 67108864, "maximum_queued_bytes": 4194304,
                 "maximum_inflight_bytes": 4194304, "part_threshold_bytes": 1048576}
        collector = native.CaptureCollector.batched(config(spill=spill, delivery=limits), batch_sink)
        os.rmdir(directory)
    else:
        database, local = local_store(tmp_path)
        document = json.loads(local)
        document["bindings"][0]["policy"]["maximum_experience_bytes"] = 4000
        collector = native.CaptureCollector.sqlite(config(), json.dumps(document))
    with FakeProvider() as p:
        url = p.script(PATH, Reply(sse=openai_stream(LONG_ANSWER)))
        plane = CapturingPlane([rung(url)], collector)
        with running_gateway(plane, collector) as gateway:
            assert post_long(gateway, stream) == LONG_ANSWER
            wait_for(lambda: settled_outcomes(plane))
        collector.close(10.0)
    assert settled_outcomes(plane) == ["completed"]
    err = capfd.readouterr().err
    lines = dropped_lines(err)
    assert [(line["stage"], line["reason"]) for line in lines] == [("prepare", "unpreparable")], err
    assert sink.records == []
    if bound == "spill_directory_gone":
        assert batches == []
    if bound == "destination_limit":
        assert stored_rows(database) == []


# --- a stop never cuts an answer that waits only for its capture ---------------------

@pytest.mark.parametrize("destination", ["slow_sink", "locked_sqlite"])
def test_stop_finishes_answers_waiting_only_for_their_capture(destination, provider_url, tmp_path, capfd):
    delivered: list[dict] = []
    lock: contextlib.AbstractContextManager = contextlib.nullcontext()
    if destination == "slow_sink":
        def sink(text):
            time.sleep(2)
            delivered.append(json.loads(text))

        collector = native.CaptureCollector(config(), sink)
    else:
        database, local = local_store(tmp_path)
        collector = native.CaptureCollector.sqlite(config(), local)
        lock = locked_for(database, 4.0)
    plane = CapturingPlane([rung(provider_url)], collector)
    answers: list = [None] * 5

    def call(i: int) -> None:
        try:
            answers[i] = post(gateway)
        except httpx.HTTPError as error:
            answers[i] = error

    with lock:
        with running_gateway(plane, collector, graceful_timeout_seconds=1) as gateway:
            callers = [threading.Thread(target=call, args=(i,)) for i in range(5)]
            for caller in callers:
                caller.start()
            # Every account is settled, so every answer waits only for its record.
            wait_for(lambda: len(plane.calls_to("settle")) == 5)
        for caller in callers:
            caller.join(60)
        collector.close(30.0)
    assert settled_outcomes(plane) == ["completed"] * 5
    for answer in answers:
        assert isinstance(answer, httpx.Response), answer
        assert_whole_answer(answer)
    err = capfd.readouterr().err
    stored = delivered if destination == "slow_sink" else stored_rows(database)
    # Every record is stored or named by its line.
    assert len(stored) + len(dropped_lines(err)) == 5, err
    if destination == "locked_sqlite":
        assert len(stored) == 5


# --- a relayed body keeps no credential either --------------------------------

class PartsReadingBatchSink:
    """A batch sink that keeps each record's text with the text of every
    part file it refers to, read while the call lasts."""

    def __init__(self):
        self.texts: list[str] = []

    def __call__(self, batch):
        for item in batch:
            if isinstance(item, (str, bytes)):
                self.texts.append(item.decode() if isinstance(item, bytes) else item)
                continue
            _, encoded, _, parts = item
            text = encoded.decode() if isinstance(encoded, bytes) else encoded
            for _, path, _ in parts:
                with open(path, "rb") as f:
                    text += f.read().decode()
            self.texts.append(text)
        return [True] * len(batch)


class ReassemblingBatchSink:
    """A batch sink that keeps each record as the whole one it stands for:
    every reference replaced by the value its part holds."""

    def __init__(self):
        self.records: list[dict] = []

    def __call__(self, batch):
        for item in batch:
            if isinstance(item, (str, bytes)):
                self.records.append(json.loads(item))
                continue
            _, encoded, marker, parts = item
            values = []
            for kind, path, _ in parts:
                with open(path, "rb") as f:
                    text = f.read().decode()
                values.append(json.loads(text) if kind == "json" else text)

            def whole(value):
                if isinstance(value, dict):
                    if len(value) == 1 and marker in value:
                        return whole(values[value[marker]])
                    return {k: whole(v) for k, v in value.items()}
                if isinstance(value, list):
                    return [whole(v) for v in value]
                return value

            self.records.append(whole(json.loads(encoded)))
        return [True] * len(batch)


# (text of the answer, whether its record keeps it). The answer goes to a
# spill file as it is sent (`maximum_response_bytes` 1024); read back, it
# holds 5 bytes for each of its bytes within `maximum_pending_bytes` (4 MiB):
# 200 kB fits, 900 kB never would and is withdrawn from its record.
READ_BACK = [(200_000, True), (900_000, False)]


@pytest.mark.parametrize("length, kept", READ_BACK, ids=["within", "past"])
def test_a_spilled_whole_answer_is_read_back_within_the_pending_bytes(tmp_path, length, kept):
    text = "w" * length
    sink = ReassemblingBatchSink()
    spill = {"directory": str(tmp_path / "spill"), "maximum_bytes": 67108864, "maximum_queued_bytes": 4194304,
             "maximum_inflight_bytes": 4194304, "part_threshold_bytes": 4096}
    collector = native.CaptureCollector.batched(config(spill=spill, maximum_response_bytes=1024), sink)
    with FakeProvider() as provider:
        url = provider.script(PATH, Reply(sse=openai_stream(text)))
        with running_gateway(CapturingPlane([rung(url)], collector), collector) as gateway:
            answer = post(gateway)
            assert answer.json()["choices"][0]["message"]["content"] == text
            wait_for(lambda: sink.records)
    assert collector.close(10.0)
    [record] = sink.records
    if kept:
        assert record["response"]["body"]["choices"][0]["message"]["content"] == text
    else:
        assert record["response"] is None
    assert record["request"]["request_id"] == "req-1"


def relay_bodies(destination, tmp_path, provider_url, bodies, metadata, batch_sink=None):
    """Serves one answer per body and relays each body with `metadata` to a
    Python sink or a batch sink with spill files (`batch_sink`, or one that
    keeps texts); returns the sink once every record reached it."""
    if destination == "python":
        sink = PythonSink()
        collector = native.CaptureCollector(config(relay_metadata=True), sink)
    else:
        sink = batch_sink if batch_sink is not None else PartsReadingBatchSink()
        spill = {"directory": str(tmp_path / "spill"), "maximum_bytes": 67108864,
                 "maximum_queued_bytes": 4194304, "maximum_inflight_bytes": 4194304, "part_threshold_bytes": 4096}
        collector = native.CaptureCollector.batched(config(relay_metadata=True, spill=spill), sink)
    with running_gateway(CapturingPlane([rung(provider_url)], collector), collector) as gateway:
        for n, body in enumerate(bodies, start=1):
            assert_whole_answer(post(gateway))
            assert collector.claim_relay(f"req-{n}")
            assert collector.finish_relay(f"req-{n}", json.dumps(metadata), body)
        if hasattr(sink, "records"):
            wait_for(lambda: len(sink.records) == len(bodies))
        else:
            wait_for(lambda: len(sink.texts) == len(bodies))
    return sink


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
def test_a_relayed_body_is_stored_without_its_credentials(destination, provider_url, tmp_path):
    # Each body is relayed for its own served request; bodies past the part
    # threshold are the ones a batch destination keeps apart from the record.
    pad = "x" * 5000
    bodies = [
        (b'{"api_key":"S14Z","x":{"token":"S15Z"}}', '"x":{"token":"[redacted]"}'),
        (b'{"authorization":"Bearer S16Z"}', '"authorization":"[redacted]"'),
        (b"key=S17Z&x=1", "key=[redacted]&x=1"),
        (b'{"callback":"https://h/cb?key=S18Z"}', "https://h/cb?key=[redacted]"),
        (json.dumps({"openaiApiKey": "S19Z", "privateKey": "S20Z", "accessKey": "S21Z", "credentials": "S22Z",
                     "passwd": "S23Z", "pwd": "S24Z", "bearer": "S25Z", "maxTokens": 5}).encode(), '"maxTokens":5'),
        (json.dumps({"apiKey": "S26Z", "pad": pad}).encode(), '"apiKey":"[redacted]"'),
        (f"access_token=S27Z&pad={pad}".encode(), "access_token=[redacted]&pad="),
        # Forms the rule read too narrowly: URLs anywhere in a text or a
        # form, bodies that are no strict JSON, name/value pairs in any case,
        # names by their words.
        (b"x=1&cb=https://u:S30Z@h.example/p", "x=1&cb=https://[redacted]@h.example/p"),
        (b"see https://u:S31Z@h.example/x now", "see https://[redacted]@h.example/x now"),
        (b'{"model":"m","api_key":"S32Z","messages":[', "[redacted]"),
        (b'{"authorization":"Bearer S33Z"} trailing', "} trailing"),
        (json.dumps({"h": [{"Name": "X-Api-Key", "Value": "S34Z"}, {"header": "Authorization", "value": "Bearer S35Z"}],
                     "signing_key": "S36Z", "passphrase": "S37Z", "pad": pad}, separators=(",", ":")).encode(),
         '{"Name":"X-Api-Key","Value":"[redacted]"}'),
        # A link's credential alone, where the link ends: before the prose
        # of another script, inside a Markdown link.
        (json.dumps({"model": "m", "messages": [{"role": "user", "content":
                     "下载 https://h.example/f?x=1&sig=S42Z下载后告诉我结果。另外请检查日志"}]}).encode(),
         "&sig=[redacted]"),
        (json.dumps({"model": "m", "messages": [{"role": "user", "content": [{"type": "text", "text":
                     "[reset](https://h/r?token=S43Z) or https://u:S44Z@h.example/x"}]}]}).encode(),
         "token=[redacted])"),
    ]
    secrets = [f"S{n}Z" for n in range(14, 28)] + [f"S{n}Z" for n in range(30, 38)] + ["S40Z", "S41Z", "S42Z",
                                                                                      "S43Z", "S44Z"]
    # And the metadata's own camel-case and single-word names.
    metadata = {"wire_request": {"method": "POST", "clientSecret": "S40Z"}, "headers": [["bearer", "S41Z"]],
                "timing": None, "relay_completed": True, "client_disconnected": False}
    sink = relay_bodies(destination, tmp_path, provider_url, [body for body, _ in bodies], metadata)
    # Compact, as a record's text and its parts are written.
    stored = [json.dumps(r, separators=(",", ":")) for r in sink.records] if destination == "python" else sink.texts
    for text in stored:
        assert not [s for s in secrets if s in text], text
    for _, kept in bodies:
        assert any(kept in text for text in stored), kept


# --- an honest body is stored as the client sent it -----------------------------

# Code prose as a code assistant's prompts hold it: ";", "?", "#", "=", names
# like "session" and "token", URLs without user information; long enough
# that a batch destination keeps the body apart from its record.
CODE_PROSE = ("import requests; session = requests.Session()\nfor t in toks: x = 1; token = t.next()\n"
              "# is a=b; c=d a form? see https://docs.example/p;v=2?q=1&page=3#section=x\n") * 24


def sdk_clients():
    """The official clients, each call recorded (in the list returned
    beside them) as the bytes it sends, and refused."""
    import anthropic
    import httpx2
    import openai

    sent: list[bytes] = []

    def record(request: httpx2.Request) -> httpx2.Response:
        sent.append(request.content)
        return httpx2.Response(400, json={"error": {"message": "recorded", "type": "invalid_request_error"}})

    http = httpx2.Client(transport=httpx2.MockTransport(record))
    chat = openai.OpenAI(api_key="sk-test", base_url="http://sdk.test/v1", http_client=http, max_retries=0)
    messages = anthropic.Anthropic(api_key="sk-ant-test", base_url="http://sdk.test", http_client=http,
                                   max_retries=0)
    return chat, messages, sent


def sent_by(calls, sent: list[bytes]) -> list[bytes]:
    """The bytes each call sends, in order."""
    import anthropic
    import openai

    for call in calls:
        with pytest.raises((openai.APIStatusError, anthropic.APIStatusError)):
            call()
    return sent


def sdk_bodies() -> list[bytes]:
    """The bytes the official clients send on chat, messages and Responses,
    with tools named by credential words, their calls, thinking blocks with
    signatures, logprob items and schema properties named like credentials."""
    chat, messages, sent = sdk_clients()
    schema = {"type": "object", "properties": {"token": {"type": "string"}, "key": {"type": "string"},
                                               "password": {"type": "string", "minLength": 8}},
              "required": ["token"], "additionalProperties": False}
    calls = [
        lambda: chat.chat.completions.create(
            model="gpt-4o", logprobs=True, top_logprobs=2, max_tokens=100, prompt_cache_key="pk-1",
            seed=2**70, metadata={"user_ref": "u-1"},
            messages=[{"role": "system", "content": "You write Python."},
                      {"role": "user", "content": [{"type": "text", "text": CODE_PROSE},
                                                   {"type": "image_url", "image_url": {
                                                       "url": "https://images.example/cat.png?size=large&v=2"}}]},
                      {"role": "assistant", "content": None, "tool_calls": [{
                          "id": "call_1", "type": "function",
                          "function": {"name": "refresh_token", "arguments": '{"user_id": "u1"}'}}]},
                      {"role": "tool", "tool_call_id": "call_1", "content": "done; token = 3?"}],
            tools=[{"type": "function", "function": {"name": "refresh_token", "description": "Refresh a token.",
                                                     "parameters": schema}}]),
        lambda: messages.messages.create(
            model="claude-sonnet-4-5", max_tokens=2048, extra_body={"thinking": {"type": "enabled", "budget_tokens": 1024}},
            system=CODE_PROSE,
            tools=[{"name": "get_session", "description": "Look a session up.", "input_schema": schema},
                   {"name": "verify_signature", "input_schema": {"type": "object", "properties": {}}},
                   {"name": "set_password", "input_schema": schema}],
            messages=[{"role": "user", "content": "Where is my session?"},
                      {"role": "assistant", "content": [
                          {"type": "thinking", "thinking": "Look it up.", "signature": "EqQBCkYIBxgCKkDsig=="},
                          {"type": "tool_use", "id": "toolu_01", "name": "get_session", "input": {"user": "u1"}}]},
                      {"role": "user", "content": [
                          {"type": "tool_result", "tool_use_id": "toolu_01", "content": "ok"},
                          {"type": "text", "text": "Open https://h.example/path;v=1?q=2&page=3#frag now."}]}]),
        lambda: chat.responses.create(
            model="gpt-5", include=["message.output_text.logprobs"], top_logprobs=3, reasoning={"effort": "low"},
            prompt_cache_key="k",
            input=[{"role": "user", "content": [{"type": "input_text", "text": CODE_PROSE}]},
                   {"type": "reasoning", "id": "rs_1", "summary": [], "encrypted_content": "gAAAAB"},
                   {"type": "function_call", "id": "fc_1", "call_id": "call_9", "name": "reset_password",
                    "arguments": '{"email": "a@b.example"}'},
                   {"type": "function_call_output", "call_id": "call_9", "output": "sent"},
                   {"type": "message", "role": "assistant", "id": "msg_1", "status": "completed", "content": [
                       {"type": "output_text", "text": "Hi", "annotations": [], "logprobs": [
                           {"token": "Hi", "logprob": -0.1, "bytes": [72, 105],
                            "top_logprobs": [{"token": "Hey", "logprob": -2.5, "bytes": [72]}]}]}]}],
            tools=[{"type": "function", "name": "reset_password", "description": "Reset it.", "strict": True,
                    "parameters": schema}]),
    ]
    return sent_by(calls, sent)


# The honest corpus, kept as data: request bodies of the shapes the field
# sends most, each on every route where it can stand (metadata keys, tool
# inputs of common agents, CSV, prose of other scripts, package manifests,
# Markdown, bodies that are no strict JSON).
HONEST_CORPUS = Path(__file__).resolve().parent.parent / "fixtures" / "capture" / "honest_bodies.json"


def corpus_bodies() -> list[bytes]:
    return [item["body"].encode() for item in json.loads(HONEST_CORPUS.read_text())]


def sdk_agent_bodies() -> list[bytes]:
    """The corpus's tool inputs and metadata as the official clients send
    them on each route, padded past a batch destination's part threshold."""
    chat, messages, sent = sdk_clients()
    inputs = [{"action": "key", "key": "Enter"}, {"issue_key": "PROJ-123"},
              {"TableName": "users", "Key": {"pk": {"S": "USER#1"}}}, {"hash_key": "pk", "range_key": "sk"},
              {"object_key": "a/b.csv", "public_key": "ssh-ed25519 AAAAC3Nz me@host"},
              {"signature": "Best regards,\nAlice"}, {"token": "ETH"}, {"next_page_token": "CAESBg"},
              {"eos_token": "</s>"}, {"session_number": 4}, {"password_policy": {"min_length": 12}},
              {"secretary": "Ms. Lee"}, {"rows": [["Session", "Speaker"], ["Keynote", "Ada"]]}]
    text = ("请访问https://example.com，有问题联系admin@example.com。谢谢\n"
            "Acme Corp,https://acme.com,sales@acme.com,+1-555-0100\n"
            "clone ssh://git@github.com/acme/app.git; [docs](https://h.example/docs?page=2)\n") * 24
    metadata = {"session_id": "sess-7f3a", "user_id": "u-1"}
    calls = [
        lambda: chat.chat.completions.create(
            model="gpt-4o", metadata=metadata, store=True,
            messages=[{"role": "user", "content": text},
                      {"role": "assistant", "content": None, "tool_calls": [
                          {"id": f"call_{n}", "type": "function",
                           "function": {"name": "tool", "arguments": json.dumps(args)}}
                          for n, args in enumerate(inputs)]},
                      *[{"role": "tool", "tool_call_id": f"call_{n}", "content": json.dumps(args)}
                        for n, args in enumerate(inputs)]]),
        lambda: messages.messages.create(
            model="claude-sonnet-4-5", max_tokens=1024, metadata={"user_id": "u-1"},
            messages=[{"role": "user", "content": text},
                      {"role": "assistant", "content": [
                          {"type": "tool_use", "id": f"toolu_{n}", "name": "tool", "input": args}
                          for n, args in enumerate(inputs)]},
                      {"role": "user", "content": [
                          {"type": "tool_result", "tool_use_id": f"toolu_{n}", "content": json.dumps(args)}
                          for n, args in enumerate(inputs)]}]),
        lambda: chat.responses.create(
            model="gpt-5", metadata=metadata, instructions=text,
            input=[item for n, args in enumerate(inputs) for item in (
                {"type": "function_call", "call_id": f"call_{n}", "name": "tool", "arguments": json.dumps(args)},
                {"type": "function_call_output", "call_id": f"call_{n}", "output": json.dumps(args)})]),
    ]
    return sent_by(calls, sent)


def assert_stored_as_sent(destination, sink, bodies):
    if destination == "python":
        stored = {r["request"]["request_id"]: r["transport"]["wire_request"] for r in sink.records}
        for n, body in enumerate(bodies, start=1):
            wire = stored[f"req-{n}"]
            # The tree rounds a wide integer; its source text is kept for it.
            if "body_source_json" in wire:
                assert wire["body_source_json"] == body.decode()
            elif wire["body_kind"] == "json":
                assert wire["body"] == json.loads(body), body
            else:
                assert wire["body_kind"] == "text" and wire["body"] == body.decode(), body
    else:
        # Kept apart and read again into the record: nothing of it redacted.
        assert not [text for text in sink.texts if "[redacted]" in text]


def test_a_body_kept_apart_is_stored_as_the_whole_record_stores_it(provider_url, tmp_path):
    # A wide integer keeps its digits in the source text, and U+0000 (in a
    # key, a short string and a string long enough for a part of its own)
    # is stored as U+FFFD: in the record, in the batch record written whole,
    # and in the one split with the body past the part threshold.
    short = ('{"model":"m","seed":18446744073709551616123,"n":-9223372036854775809,"note":"a\\u0000b",'
             '"k\\u0000":1,"api_key":"S1Z"')
    bodies = [(short + "}").encode(), (short + ',"long":"\\u0000' + "y" * 5000 + '"}').encode(),
              b"plain \x00 text " + b"z" * 5000]
    metadata = {"wire_request": {"method": "POST"}, "headers": [], "timing": None, "relay_completed": True,
                "client_disconnected": False}
    whole = relay_bodies("python", tmp_path / "whole", provider_url, bodies, metadata)
    (tmp_path / "split").mkdir()
    split = relay_bodies("batched_with_spill", tmp_path / "split", provider_url, bodies, metadata,
                         batch_sink=ReassemblingBatchSink())
    stored = {r["request"]["request_id"]: r["transport"]["wire_request"] for r in whole.records}
    kept_apart = {r["request"]["request_id"]: r["transport"]["wire_request"] for r in split.records}
    for n in range(1, len(bodies) + 1):
        a, b = stored[f"req-{n}"], kept_apart[f"req-{n}"]
        assert json.dumps(a) == json.dumps(b), (n, list(a), list(b))
    wire = kept_apart["req-2"]
    assert list(wire) == ["method", "body_source_json", "body_kind", "body"]
    assert "18446744073709551616123" in wire["body_source_json"]
    assert '"api_key":"[redacted]"' in wire["body_source_json"]
    assert wire["body"]["note"] == "a\ufffdb" and wire["body"]["long"].startswith("\ufffdy")
    assert "k\ufffd" in wire["body"] and "S1Z" not in json.dumps(split.records)
    assert kept_apart["req-3"]["body_kind"] == "text"
    assert kept_apart["req-3"]["body"].startswith("plain \ufffd text")


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
def test_an_honest_body_is_stored_as_the_client_sent_it(destination, provider_url, tmp_path):
    bodies = sdk_bodies() + sdk_agent_bodies()
    assert len(bodies) == 6 and all(len(b) > 4096 for b in bodies)
    metadata = {"wire_request": {"method": "POST"}, "headers": [], "timing": None, "relay_completed": True,
                "client_disconnected": False}
    sink = relay_bodies(destination, tmp_path, provider_url, bodies, metadata)
    assert_stored_as_sent(destination, sink, bodies)
    if destination == "python":
        assert sum("body_source_json" in r["transport"]["wire_request"] for r in sink.records) == 1
    else:
        # The names and values the last rules took all there.
        joined = "".join(sink.texts)
        for kept in ("EqQBCkYIBxgCKkDsig==", '"get_session"', '"reset_password"', '"refresh_token"',
                     '"token":"Hey"', '"minLength":8', '"key":"Enter"', '"session_id":"sess-7f3a"',
                     '"issue_key":"PROJ-123"', "admin@example.com", "ssh://git@github.com/acme/app.git"):
            assert kept in joined, kept


@pytest.mark.parametrize("destination", ["python", "batched_with_spill"])
def test_the_honest_corpus_is_stored_as_sent(destination, provider_url, tmp_path):
    # Each body alone (kept in its record), and all of them as one text past
    # the part threshold (kept apart by a batch destination).
    bodies = corpus_bodies()
    assert len(bodies) > 80
    bodies.append(b"\n".join(bodies))
    metadata = {"wire_request": {"method": "POST"}, "headers": [], "timing": None, "relay_completed": True,
                "client_disconnected": False}
    sink = relay_bodies(destination, tmp_path, provider_url, bodies, metadata)
    assert_stored_as_sent(destination, sink, bodies)
