"""A stop while answers wait for the host, through `serve`: what each client
received agrees with its account. A Responses answer whose continuation is
still being stored (`remember` slow, or queued behind a bridge thread another
request's slow `admit` holds) is finished once the grace has ended, its
account following; an answer whose final `settle` the host takes late
reaches a client that keeps reading, and so does one whose final `settle`
begins in the grace that late account opens; a captured whole answer whose
provider ends while capture delivery closes is settled as its client saw
it; a whole answer a stop breaks off is counted with its line; a final
`settle` the host keeps refusing at a stop is retried to its end, with its
line. Over HTTP/1.1 and HTTP/2."""
from __future__ import annotations

import json
import pathlib
import random
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field

import h2.config
import h2.connection
import httpx
import pytest

import tes_gateway_native as native

from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, GatewayPlane, rung, running_gateway, uninstrumented_env, wait_for
from test_capture_serve import CapturingPlane, PythonSink
from test_capture_serve import config as capture_config
from test_fault_matrix import ONE_BODY, admit_one_body

CHAT, RESPONSES = "/v1/chat/completions", "/v1/responses"
GRACE = 0.3
# The host's slow call: past the grace for connections and the one for tasks.
SLOW = 5 * GRACE
HEADERS = {"authorization": f"Bearer {TEST_KEY}"}
BODIES = {
    CHAT: {"model": "demo-model", "messages": [{"role": "user", "content": "Say hello"}]},
    RESPONSES: {"model": "demo-model", "input": "Say hello"},
}


@dataclass
class Received:
    """What one client read: the status, the bytes, and the error that cut
    its read short, if any."""
    status: int | None = None
    body: bytes = b""
    error: str | None = None


def read_in_thread(base_url: str, path: str, body: dict, http2: bool) -> tuple[threading.Thread, Received]:
    """Sends one request and reads its whole answer on a thread of its own.
    Over HTTP/2 the reader is curl, which keeps reading its stream after the
    server's GOAWAY, as the protocol allows (the Python clients end every
    stream there)."""
    got = Received()

    def over_http1() -> None:
        try:
            with httpx.Client(base_url=base_url, timeout=30) as client:
                with client.stream("POST", path, json=body, headers=HEADERS) as r:
                    got.status = r.status_code
                    for chunk in r.iter_raw():
                        got.body += chunk
        except httpx.HTTPError as e:
            got.error = type(e).__name__

    def over_http2() -> None:
        with tempfile.TemporaryDirectory() as folder:
            out = pathlib.Path(folder) / "answer"
            command = ["curl", "--http2-prior-knowledge", "-sS", "--max-time", "60", "-o", str(out),
                       "-w", "%{http_code}", "-H", "content-type: application/json", "--data-binary", json.dumps(body)]
            for name, value in HEADERS.items():
                command += ["-H", f"{name}: {value}"]
            done = subprocess.run(command + [base_url + path], capture_output=True, text=True, timeout=90,
                                  env=uninstrumented_env())
            got.status = int(done.stdout or 0) or None
            got.body = out.read_bytes() if out.exists() else b""
            if done.returncode != 0:
                got.error = f"curl exit {done.returncode}: {done.stderr.strip()}"

    thread = threading.Thread(target=over_http2 if http2 else over_http1, daemon=True)
    thread.start()
    return thread, got


def whole(path: str, stream: bool, got: Received, text: str) -> bool:
    """Whether the client received the answer whole, by the protocol's own
    end: the closing event of a stream, a parsed body of a whole answer."""
    if got.error is not None or got.status != 200:
        return False
    body = got.body.decode()
    if stream:
        ending = "data: [DONE]" if path == CHAT else '"type":"response.completed"'
        return ending in body and text in (streamed_chat_text(body) if path == CHAT else body)
    document = json.loads(body)
    if path == RESPONSES:
        return document["status"] == "completed" and text in json.dumps(document)
    return document["choices"][0]["message"]["content"] == text


def streamed_chat_text(body: str) -> str:
    """The text a chat stream's deltas carry, joined."""
    chunks = [json.loads(line[len("data: "):]) for line in body.splitlines()
              if line.startswith("data: {")]
    return "".join(c["choices"][0]["delta"].get("content") or "" for c in chunks if c.get("choices"))


def final_outcomes(plane: GatewayPlane) -> dict[str, str]:
    """Each request's final settled outcome, by request id."""
    return {a["request_id"]: a["outcome"] for a in plane.arguments("settle") if a["finalize"]}


def diagnostic_lines(err: str, event: str) -> list[dict]:
    prefix = "tes-gateway-native: "
    return [json.loads(line[len(prefix):]) for line in err.splitlines()
            if line.startswith(prefix) and f'"event":"{event}"' in line]


# --- a continuation still being stored at the stop ---------------------------------


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_a_stop_finishes_an_answer_whose_remember_is_slower_than_two_graces(capfd, http2: bool, stream: bool):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hello", " there")))
        plane = GatewayPlane([rung(url)])
        entered = threading.Event()
        remember = plane.script["remember"]

        def slowly(argument: str) -> str:
            entered.set()
            time.sleep(SLOW)
            return remember(argument)

        plane.script["remember"] = slowly
        with running_gateway(plane, graceful_timeout_seconds=GRACE) as gw:
            capfd.readouterr()
            thread, got = read_in_thread(gw.base_url, RESPONSES, {**BODIES[RESPONSES], "stream": stream}, http2)
            assert entered.wait(15)
            gw.stop()
            thread.join(30)
    # The answer went out whole once the grace had ended, without the
    # continuation the host was still storing, and its account says so.
    assert whole(RESPONSES, stream, got, "Hello there"), got
    assert final_outcomes(plane) == {"req-1": "completed"}
    [line] = diagnostic_lines(capfd.readouterr().err, "responses_continuation_not_remembered")
    assert line["request_id"] == "req-1"


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
def test_a_stop_finishes_answers_whose_remember_waits_behind_a_held_bridge_thread(http2: bool):
    streams = 3
    with FakeProvider() as provider:
        # The provider ends once the other request's slow admission holds the
        # only bridge thread: each stream's `remember` then waits for it.
        sent: list[float] = []
        url = provider.script(CHAT, Reply(sse=openai_stream("Hello", " there"), gaps={2: 0.5}, sent=sent))
        plane = GatewayPlane([rung(url)])
        admit = plane.script["admit"]
        admitting = threading.Event()

        def admitted(argument: str) -> str:
            if json.loads(json.loads(argument)["body"])["model"] == "slow-model":
                admitting.set()
                time.sleep(SLOW)
            return admit(argument)

        plane.script["admit"] = admitted
        with running_gateway(plane, graceful_timeout_seconds=GRACE, callback_permits=1) as gw:
            readers = [read_in_thread(gw.base_url, RESPONSES, {**BODIES[RESPONSES], "stream": True}, http2)
                       for _ in range(streams)]
            wait_for(lambda: len(plane.calls_to("start_attempt")) == streams)
            holder, _ = read_in_thread(gw.base_url, CHAT, {**BODIES[CHAT], "model": "slow-model"}, http2)
            assert admitting.wait(15)
            wait_for(lambda: len(sent) == streams)
            gw.stop()
            for thread, _ in readers:
                thread.join(30)
            holder.join(30)
    outcomes = final_outcomes(plane)
    for n, (_, got) in enumerate(readers):
        request_id = f"req-{n + 1}"
        # Whole and completed, or neither: never completed for a cut answer.
        assert whole(RESPONSES, True, got, "Hello there") == (outcomes.get(request_id) == "completed"), (n, got)
    assert all(whole(RESPONSES, True, got, "Hello there") for _, got in readers)


# --- a final settle the host takes late --------------------------------------------

# A 2 MiB whole answer; a 1 MiB streamed Responses answer, whose closing
# frames each show the whole text again (5 MiB in all). The grace is what
# their connections get to write them once the settle is taken.
LARGE = {CHAT: "x" * (2 << 20), RESPONSES: "y" * (1 << 20)}
LATE_GRACE = 1.0


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
@pytest.mark.parametrize("path,stream", [(CHAT, False), (RESPONSES, True)], ids=["chat-whole", "responses-streamed"])
def test_a_late_final_settle_at_a_stop_lets_its_large_answer_reach_the_client(http2: bool, path: str, stream: bool):
    text = LARGE[path]
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream(text)))
        plane = GatewayPlane([rung(url)])
        entered = threading.Event()

        def settle(argument: str) -> str:
            if json.loads(argument)["finalize"]:
                entered.set()
                time.sleep(2.5 * LATE_GRACE)
            return "{}"

        plane.script["settle"] = settle
        with running_gateway(plane, graceful_timeout_seconds=LATE_GRACE) as gw:
            thread, got = read_in_thread(gw.base_url, path, {**BODIES[path], "stream": stream}, http2)
            assert entered.wait(30)
            gw.stop()
            thread.join(30)
    assert final_outcomes(plane) == {"req-1": "completed"}
    assert whole(path, stream, got, text), (got.status, got.error, len(got.body))
# --- a final settle the host refuses at a stop -------------------------------------


@dataclass
class Sweep:
    family: str
    requests: int
    # The instants the stops come at, after the requests are sent.
    instants: list[float] = field(default_factory=list)


SWEEPS = [Sweep(family, 6, [round(random.Random(n).uniform(0.0, 0.4), 3) for n in range(3)])
          for family in ("embeddings", "images")]


@pytest.mark.parametrize("sweep", SWEEPS, ids=[s.family for s in SWEEPS])
def test_a_final_settle_returning_none_at_a_stop_is_retried_to_its_end(capfd, sweep: Sweep):
    route = ONE_BODY[sweep.family]
    refused = 0
    for instant in sweep.instants:
        with FakeProvider() as provider:
            url = provider.script("/p0", Reply(**{**route.reply.__dict__, "gaps": {-1: 0.2}}))
            plane = GatewayPlane([rung(url, route.dialect)])
            plane.script[route.admit] = admit_one_body(plane, route)
            plane.script["settle"] = lambda argument: None
            with running_gateway(plane, graceful_timeout_seconds=GRACE) as gw:
                capfd.readouterr()
                readers = [read_in_thread(gw.base_url, route.path, route.body["json"], True)
                           for _ in range(sweep.requests)]
                time.sleep(instant)  # the instant swept, not an ordering
                gw.stop()
                for thread, _ in readers:
                    thread.join(30)
        err = capfd.readouterr().err
        admitted = [json.loads(c.argument) for c in plane.calls_to(route.admit)]
        finals: dict[str, int] = {}
        for a in plane.arguments("settle"):
            if a["finalize"]:
                finals[a["request_id"]] = finals.get(a["request_id"], 0) + 1
        given_up = sorted(line["request_id"] for line in diagnostic_lines(err, "settlement_give_up")
                          if line["method"] == "settle")
        abandoned = {a["request_id"] for a in plane.arguments("abandon")}
        assert len(admitted) <= sweep.requests
        # Every request whose final settle the host refused was tried four
        # times and given up with its line before `serve` returned.
        assert sorted(finals) == given_up, (instant, finals, given_up)
        assert all(count == 4 for count in finals.values()), (instant, finals)
        # Each admitted request has its one account: a settle given up, or an
        # abandonment.
        assert len(set(finals) | abandoned) == len(plane.calls_to(route.admit)), (instant, finals, abandoned)
        assert not set(finals) & abandoned
        refused += len(finals)
    # The sweep met the refusals it is about.
    assert refused > 0


# --- answers whose accounts begin in the last grace --------------------------------


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_an_answer_whose_final_settle_begins_in_the_grace_a_late_account_opens_reaches_its_client(
        http2: bool, stream: bool):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hello", " there")))
        plane = GatewayPlane([rung(url)])
        stopping, first_settling, first_taken, second_starting = (threading.Event() for _ in range(4))
        start_attempt = plane.script["start_attempt"]

        def settle(argument: str) -> str:
            account = json.loads(argument)
            if account["finalize"] and account["request_id"] == "req-1":
                # Taken past both graces: the late account.
                first_settling.set()
                stopping.wait(15)
                time.sleep(3 * GRACE)
                first_taken.set()
            elif account["finalize"]:
                # Still with the host when the grace the late account opened ends.
                time.sleep(2 * GRACE)
            return "{}"

        def started(argument: str) -> str:
            if json.loads(argument)["request_id"] == "req-2":
                # Its provider ends in the middle of the grace the late
                # account opens.
                second_starting.set()
                first_taken.wait(15)
                time.sleep(GRACE / 2)
            return start_attempt(argument)

        plane.script["settle"] = settle
        plane.script["start_attempt"] = started
        with running_gateway(plane, graceful_timeout_seconds=GRACE) as gw:
            first, got_first = read_in_thread(gw.base_url, CHAT, {**BODIES[CHAT], "stream": stream}, http2)
            assert first_settling.wait(15)
            second, got_second = read_in_thread(gw.base_url, CHAT, {**BODIES[CHAT], "stream": stream}, http2)
            assert second_starting.wait(15)
            stopping.set()
            gw.stop()
            first.join(30)
            second.join(30)
    outcomes = final_outcomes(plane)
    for request_id, got in (("req-1", got_first), ("req-2", got_second)):
        assert whole(CHAT, stream, got, "Hello there") == (outcomes.get(request_id) == "completed"), (request_id, got)
    assert outcomes == {"req-1": "completed", "req-2": "completed"}


# With capture on, a stop's second grace goes to capture delivery: a whole
# answer whose provider ends then, after the stop let its last answers out,
# can no longer reach its client.
CAPTURE_GRACE = 0.5


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
@pytest.mark.parametrize("path", [CHAT, RESPONSES], ids=["chat", "responses"])
def test_a_captured_whole_answer_whose_provider_ends_in_the_second_grace_is_settled_as_received(
        http2: bool, path: str):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream("Hello", " there")))
        collector = native.CaptureCollector(capture_config(), PythonSink())
        plane = CapturingPlane([rung(url)], collector, protocol="chat_completions" if path == CHAT else "responses")
        stopping, starting = threading.Event(), threading.Event()
        start_attempt = plane.script["start_attempt"]

        def started(argument: str) -> str:
            starting.set()
            stopping.wait(15)
            time.sleep(1.5 * CAPTURE_GRACE)
            return start_attempt(argument)

        def settle(argument: str) -> str:
            if json.loads(argument)["finalize"]:
                time.sleep(2 * CAPTURE_GRACE)
            return "{}"

        plane.script["start_attempt"] = started
        plane.script["settle"] = settle
        with running_gateway(plane, capture=collector, graceful_timeout_seconds=CAPTURE_GRACE) as gw:
            thread, got = read_in_thread(gw.base_url, path, BODIES[path], http2)
            assert starting.wait(15)
            stopping.set()
            gw.stop()
            thread.join(30)
    outcomes = final_outcomes(plane)
    assert set(outcomes) == {"req-1"}
    assert whole(path, False, got, "Hello there") == (outcomes["req-1"] == "completed"), (outcomes, got)


# --- a whole answer a stop breaks off ----------------------------------------------

# Past what the kernel's buffers on both sides of a loopback socket hold for
# a client that reads nothing (4 MiB to send, the client's receive buffer
# kept small).
BROKEN_OFF = ["z" * (64 << 10)] * 128


def never_reading(port: int, transport: str) -> socket.socket:
    """Sends one chat request (a whole answer), or a Responses one over a
    WebSocket, and reads nothing of its answer."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    body = json.dumps(BODIES[CHAT]).encode()
    if transport == "http1":
        s.sendall(b"POST %s HTTP/1.1\r\nhost: t\r\nauthorization: Bearer %s\r\ncontent-type: application/json\r\n"
                  b"content-length: %d\r\n\r\n%s" % (CHAT.encode(), TEST_KEY.encode(), len(body), body))
        return s
    if transport == "websocket":
        s.sendall(b"GET %s HTTP/1.1\r\nhost: t\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
                  b"sec-websocket-version: 13\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  b"authorization: Bearer %s\r\n\r\n" % (RESPONSES.encode(), TEST_KEY.encode()))
        payload = json.dumps({"type": "response.create", **BODIES[RESPONSES]}).encode()
        mask = b"\x01\x02\x03\x04"
        assert len(payload) < 126
        s.sendall(bytes([0x81, 0x80 | len(payload)]) + mask +
                  bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
        return s
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(b":method", b"POST"), (b":scheme", b"http"), (b":authority", b"t"),
                          (b":path", CHAT.encode()), (b"authorization", f"Bearer {TEST_KEY}".encode()),
                          (b"content-type", b"application/json")])
    conn.send_data(1, body, end_stream=True)
    s.sendall(conn.data_to_send())
    return s


@pytest.mark.parametrize("transport", ["http1", "http2", "websocket"])
def test_an_answer_a_stop_breaks_off_is_counted_with_its_line(capfd, transport: str):
    with FakeProvider() as provider:
        url = provider.script(CHAT, Reply(sse=openai_stream(*BROKEN_OFF)))
        plane = GatewayPlane([rung(url)])
        with running_gateway(plane, graceful_timeout_seconds=GRACE) as gw:
            capfd.readouterr()
            before = json.loads(native.metrics_snapshot_json())["cut_deliveries"]
            with never_reading(gw.port, transport):
                # A whole answer goes out once settled; a WebSocket's frames
                # as they come.
                wait_for(lambda: final_outcomes(plane) if transport != "websocket" else provider.requests_to(CHAT))
                gw.stop()
            after = json.loads(native.metrics_snapshot_json())["cut_deliveries"]
    # A whole answer settled before the stop keeps the provider's outcome;
    # the stop that broke its answer off says so.
    if transport != "websocket":
        assert final_outcomes(plane) == {"req-1": "completed"}
    [line] = diagnostic_lines(capfd.readouterr().err, "answer_cut")
    assert (line["request_id"], line["transport"], line["reason"]) == ("req-1", transport, "stopped")
    assert line["delivered"] < len("".join(BROKEN_OFF))
    assert after - before == 1
