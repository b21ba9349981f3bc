"""`serve`: its arguments and configuration, start-up failures, the bridge
threads, and stopping by handle or signal."""
import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import httpx
import pytest

import tes_gateway_native as native
from fake_providers import FakeProvider, Reply, openai_stream
from gateway_harness import TEST_KEY, FakeControlPlane, GatewayPlane, free_port, rung, running_gateway, wait_for

PY_PATH = os.pathsep.join(p for p in sys.path if p)


def serve_expecting_error(config, **kwargs):
    plane = FakeControlPlane({})
    text = config if isinstance(config, str) else json.dumps(config)
    return plane, lambda: native.serve(plane, text, **kwargs)


@pytest.mark.parametrize(
    "text,message",
    [
        ("{}", "missing field `host` at line 1 column 2"),
        ('{"host": "127.0.0.1"}', "missing field `port` at line 1 column 21"),
        ('{"port": 1}', "missing field `host` at line 1 column 11"),
        ('{"host": "h", "port": 1, "port": 2}', "duplicate field `port` at line 1 column 32"),
        ('{"host": "h", "port": 70000}', "invalid value: integer, expected u16 at line 1 column 27"),
        ('{"host": "h", "port": -1}', "invalid value: integer, expected u16 at line 1 column 24"),
        ('{"host": "h", "port": 1, "max_active_requests": 4.0}', None),
        ('{"host": "h", "port": 1, "max_active_requests": -1}', None),
        ('{"host": "h", "port": 1, "graceful_timeout_seconds": null}', None),
        ('{"host": null, "port": 1}', None),
        ('{"host": "h", "port": 1, "native_usage_enabled": 1}', None),
        ('{"host": "h", "port": 1, "callback_permits": 100000}', None),
        ('["h"]', "invalid length 1, expected struct ServeConfig with 13 elements at line 1 column 5"),
        ('"h"', "invalid type: string, expected struct ServeConfig at line 1 column 1"),
        ('{"host": "h", "port": 1} x', None),
        ('{"host": "h", "port": 1, "graceful_timeout_seconds": 1e300}', None),
    ],
)
def test_bad_configuration_is_refused_before_anything_starts(text, message):
    plane, call = serve_expecting_error(text)
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value).startswith("invalid serve config: ")
    if message is not None:
        assert str(info.value) == "invalid serve config: " + message
    assert plane.calls == []


@pytest.mark.parametrize(
    "kwargs,name",
    [
        ({"config_json": b"{}"}, "config_json"),
        ({"shutdown": object()}, "shutdown"),
        ({"guardrail_detectors": []}, "guardrail_detectors"),
        ({"guardrail_detectors": {1: object()}}, "guardrail_detectors"),
        ({"guardrail_detectors": {"adapter": object()}}, "RegexDetector"),
        ({"capture": object()}, "capture"),
    ],
)
def test_wrong_argument_types(kwargs, name):
    plane = FakeControlPlane({})
    args = {"config_json": json.dumps({"host": "127.0.0.1", "port": free_port()}), **kwargs}
    with pytest.raises(TypeError, match=name):
        native.serve(plane, **args)
    assert plane.calls == []


@pytest.mark.parametrize(
    "args,kwargs",
    [((), {}), ((1,), {}), ((1, "{}", None, None, None, None, None), {}), ((1, "{}"), {"config_json": "{}"}),
     ((1, "{}"), {"nope": 1})],
)
def test_usual_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        native.serve(*args, **kwargs)


def test_signature_docstrings_and_registration_order():
    assert native.serve.__text_signature__ == (
        "(control_plane, config_json, shutdown=None, on_listening=None, guardrail_detectors=None, capture=None)"
    )
    assert native.serve.__doc__.splitlines()[0] == "Serve the gateway data plane until shutdown (SIGINT, SIGTERM, or an"
    assert native.shutdown_handle.__text_signature__ == "()"
    assert native.shutdown_handle.__doc__ == "Create one stop handle to pass to `serve`."
    assert native.metrics_snapshot_json.__text_signature__ == "()"
    assert native.ShutdownHandle.request_shutdown.__text_signature__ == "($self)"
    assert native.ShutdownHandle.__doc__.startswith("Embedder-owned stop signal for one `serve` call.\n\n")
    names = [n for n in vars(native) if not n.startswith("__") or n == "__version__"]
    order = ["ShutdownHandle", "shutdown_handle", "serve", "metrics_snapshot_json",
             "failure_public_error_fixture", "__version__", "AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION",
             "GUARDRAIL_CONTRACT_VERSION", "MODEL_STAGE_CONTRACT_VERSION"]
    assert [n for n in names if n in order] == order
    with pytest.raises(TypeError):
        native.ShutdownHandle()


def test_array_config_and_empty_detector_dict_serve():
    plane = FakeControlPlane({})
    handle = native.shutdown_handle()
    handle.request_shutdown()  # set before serve: binds, calls back, stops at once
    port = free_port()
    called = []
    native.serve(plane, json.dumps(["127.0.0.1", port]), handle, lambda: called.append(1), {}, None)
    assert called == [1]
    handle.request_shutdown()  # after serve returned: no effect, no error


def test_on_listening_that_raises_fails_start_up_and_frees_the_port():
    port = free_port()

    def boom():
        raise ValueError("boom")

    plane = FakeControlPlane({})
    with pytest.raises(RuntimeError) as info:
        native.serve(plane, json.dumps({"host": "127.0.0.1", "port": port}), on_listening=boom)
    assert str(info.value) == "on_listening callback failed: ValueError: boom"
    with socket.socket() as s:
        s.bind(("127.0.0.1", port))
    assert len(plane.closed_threads) == 4


class ListeningRefused(Exception):
    pass


@pytest.mark.parametrize(
    "raised, text",
    [
        (ValueError(""), "ValueError: "),  # an empty message keeps the separator
        (ListeningRefused("no"), f"{__name__}.ListeningRefused: no"),  # qualified as Python shows it
        (KeyError("k"), "KeyError: 'k'"),
    ],
)
def test_on_listening_failure_text_is_the_exception_as_python_shows_it(raised, text):
    def boom():
        raise raised

    with pytest.raises(RuntimeError) as info:
        native.serve(FakeControlPlane({}), json.dumps({"host": "127.0.0.1", "port": free_port()}), on_listening=boom)
    assert str(info.value) == "on_listening callback failed: " + text


def test_shutdown_handle_type_name_has_its_module_part():
    # Without one, Python warns at import; the name itself stays bare.
    assert repr(native.ShutdownHandle) == "<class 'tes_gateway_native.ShutdownHandle'>"
    assert native.ShutdownHandle.__name__ == "ShutdownHandle"


def test_bind_failures():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(RuntimeError) as info:
            native.serve(FakeControlPlane({}), json.dumps({"host": "127.0.0.1", "port": port}))
    assert str(info.value) == f"failed to bind 127.0.0.1:{port}: Address already in use"
    with pytest.raises(RuntimeError) as info:
        native.serve(FakeControlPlane({}), json.dumps({"host": "nonexistent.invalid", "port": 1}))
    assert str(info.value).startswith("failed to bind nonexistent.invalid:1: ")
    assert str(info.value).endswith("could not resolve to any address")


@pytest.mark.parametrize("permits,threads", [(0, 1), (1, 1), (3, 3)])
def test_each_bridge_thread_releases_its_resources_once(permits, threads):
    plane = FakeControlPlane({"readiness": "true"})
    with running_gateway(plane, callback_permits=permits) as gw:
        httpx.get(gw.base_url + "/health/ready")
    assert sorted(plane.closed_threads) == [f"gw-bridge-{i}" for i in range(threads)]
    assert all(c.argument == "{}" for c in plane.calls_to("close_thread_resources"))
    assert {c.thread for c in plane.calls_to("readiness")} <= set(plane.closed_threads)


def test_missing_close_thread_resources_is_tolerated():
    class Plane:
        def readiness(self, arg):
            return "true"

    with running_gateway(Plane()) as gw:
        assert httpx.get(gw.base_url + "/health/ready").status_code == 200


def concurrency_probe(delay):
    state = {"now": 0, "max": 0}
    lock = threading.Lock()

    def method(arg):
        with lock:
            state["now"] += 1
            state["max"] = max(state["max"], state["now"])
        time.sleep(delay)
        with lock:
            state["now"] -= 1
        return "{}"

    return state, method


@pytest.mark.parametrize("permits,expected_max", [(1, 1), (4, 4)])
def test_callback_permits_bound_calls_in_flight(permits, expected_max):
    state, method = concurrency_probe(0.2)
    plane = FakeControlPlane({"metrics_json": method})
    with running_gateway(plane, callback_permits=permits) as gw:
        threads = [threading.Thread(target=httpx.get, args=(gw.base_url + "/metrics.json",)) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert state["max"] == expected_max


def test_a_request_in_flight_finishes_during_the_graceful_stop():
    started = threading.Event()

    def slow(arg):
        started.set()
        time.sleep(0.5)
        return '{"ok": true}'

    plane = FakeControlPlane({"metrics_json": slow})
    results = []
    with running_gateway(plane) as gw:
        t = threading.Thread(target=lambda: results.append(httpx.get(gw.base_url + "/metrics.json")))
        t.start()
        assert started.wait(5)
        gw.handle.request_shutdown()
        t.join(10)
    assert results and (results[0].status_code, results[0].text) == (200, '{"ok":true}')


def test_graceful_timeout_bounds_the_wait_for_open_connections():
    plane = FakeControlPlane({})
    with running_gateway(plane, graceful_timeout_seconds=0.2) as gw:
        # A body left unsent keeps the connection open well past the grace
        # period (the server reads what follows a refused body for a while).
        hung = socket.create_connection(("127.0.0.1", gw.port))
        hung.sendall(b"POST /v2/x HTTP/1.1\r\nhost: x\r\ncontent-length: 100\r\n\r\n0123456789")
        assert hung.recv(65536).startswith(b"HTTP/1.1 404 ")
        began = time.monotonic()
        gw.stop()
        assert time.monotonic() - began < 2.0
        hung.close()


GRACE = 0.2


def diagnostic_lines(err, event):
    prefix = "tes-gateway-native: "
    return [json.loads(line[len(prefix):]) for line in err.splitlines()
            if line.startswith(prefix) and f'"event":"{event}"' in line]


# (the method still running in the host when the stop comes, what closes
# the request then, its line)
STOPPED_CALLS = [
    ("admit", "abandon", "late_admission_abandoned"),
    ("start_attempt", "settle", "late_attempt_settled"),
]


@pytest.mark.parametrize("slow,closing,event", STOPPED_CALLS, ids=[row[0] for row in STOPPED_CALLS])
def test_a_call_answering_after_the_grace_has_its_account_delivered_before_serve_returns(capfd, slow, closing,
                                                                                          event):
    with FakeProvider() as provider:
        url = provider.script("/v1/chat/completions", Reply(sse=openai_stream("Hello")))
        plane = GatewayPlane([rung(url)])
        entered = threading.Event()
        # Each account the control plane is given, and whether `serve` was
        # still running then.
        accounts = []
        slow_method = plane.script[slow]

        def slowly(argument):
            entered.set()
            time.sleep(4 * GRACE)  # past the grace for connections and the one for tasks
            return slow_method(argument)

        def account(method):
            def record(argument):
                accounts.append((method, json.loads(argument), gw.thread.is_alive()))
                return "{}"
            return record

        plane.script[slow] = slowly
        plane.script["abandon"] = account("abandon")
        plane.script["settle"] = account("settle")
        with running_gateway(plane, graceful_timeout_seconds=GRACE) as gw:
            capfd.readouterr()
            client = threading.Thread(target=lambda: _post_quietly(gw.base_url + "/v1/chat/completions"),
                                      daemon=True)
            client.start()
            assert entered.wait(10)
            gw.stop()
        assert provider.requests_to("/v1/chat/completions") == []
    [(method, argument, serving)] = accounts
    assert (method, serving) == (closing, True)
    assert argument["request_id"] == "req-1"
    if closing == "settle":
        assert (argument["attempt_id"], argument["outcome"], argument["finalize"]) == \
            ("req-1-attempt-0", "failed", True)
        assert argument["failure"]["failure_class"] == "cancelled"
    else:
        assert argument["failure"] == {"failure_class": "cancelled", "safe_message": "gateway request was cancelled"}
    [line] = diagnostic_lines(capfd.readouterr().err, event)
    assert (line["request_id"], line["why"]) == ("req-1", "stopped")


ROUTE_BODIES = {
    "/v1/chat/completions": {"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]},
    "/v1/messages": {"model": "demo-model", "max_tokens": 64, "messages": [{"role": "user", "content": "hi"}]},
    "/v1/responses": {"model": "demo-model", "input": "hi"},
}


def _post_quietly(url):
    try:
        httpx.post(url, json=ROUTE_BODIES["/v1/chat/completions"], headers={"authorization": f"Bearer {TEST_KEY}"},
                   timeout=30)
    except httpx.HTTPError:
        pass  # the stop closes the connection


def requests_read_by_server(port: int) -> int:
    """Connections to the gateway on `port` whose bytes it has read off the
    socket (an empty receive queue on its side, from /proc/net/tcp)."""
    local = f"0100007F:{port:04X}"
    read = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            # ESTABLISHED, with nothing waiting in the gateway's receive queue.
            if fields[1] == local and fields[3] == "01" and int(fields[4].split(":")[1], 16) == 0:
                read += 1
    return read


# (route, bridge permits, the method slow in the host, requests sent at once).
# The slow calls hold every permit when the stop comes; the other requests'
# calls wait for one, admitted requests' `start_attempt` among them, and the
# stop takes those back unmade.
CROWDED_STOPS = [
    ("/v1/chat/completions", 2, "start_attempt", 8),
    ("/v1/messages", 2, "start_attempt", 6),
    ("/v1/responses", 1, "start_attempt", 5),
    ("/v1/chat/completions", 4, "start_attempt", 10),
    ("/v1/chat/completions", 2, "admit", 6),
    ("/v1/responses", 1, "admit", 4),
    # Every attempt is started first; the calls that wait are plain ones,
    # and each request's guard settles its attempt.
    ("/v1/chat/completions", 2, "sign_dispatch", 6),
]


@pytest.mark.parametrize("path,permits,slow,clients", CROWDED_STOPS,
                         ids=[f"{row[0].rsplit('/', 1)[1]}-{row[1]}-permits-slow-{row[2]}" for row in CROWDED_STOPS])
def test_a_stop_gives_every_admitted_request_one_account_however_its_calls_wait(capfd, path, permits, slow, clients):
    with FakeProvider() as provider:
        url = provider.script(path, Reply(sse=openai_stream("Hello")))
        # A rung with a body of its own is signed before it goes out.
        signed = {"upstream_body": json.dumps({"model": "up-model", "stream": True})} if slow == "sign_dispatch" else {}
        plane = GatewayPlane([rung(url, **signed)])
        lock = threading.Lock()
        admitted = []
        entered = []
        # Each final account, and whether `serve` was still running then.
        finals = []
        admit, slow_method = plane.script["admit"], plane.script[slow]

        def admitting(argument):
            reply = admit(argument) if slow != "admit" else slowly(argument)
            with lock:
                admitted.append(json.loads(reply)["request_id"])
            return reply

        def slowly(argument):
            with lock:
                entered.append(argument)
            # Held until the stop, then past the grace for connections and
            # the one for tasks: however late a loaded machine makes the
            # stop, no slow call ends before it.
            stopping.wait(60)
            time.sleep(4 * GRACE)
            return (admit if slow == "admit" else slow_method)(argument)

        def final(method):
            def record(argument):
                a = json.loads(argument)
                if method == "abandon" or a["finalize"]:
                    with lock:
                        finals.append((a["request_id"], gw.thread.is_alive()))
                return "{}"
            return record

        def authenticating(argument):
            # Every request is in before the first is admitted: the bridge
            # takes calls in order, so each admission comes before the
            # first `start_attempt`. Waited for, not slept for: every
            # request sent and read off its socket by the gateway (whose
            # next step is its `authenticate` call), then a moment more.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not (sent.is_set() and
                                                       requests_read_by_server(gw.port) >= clients):
                time.sleep(0.005)
            time.sleep(0.02)
            return "{}"

        plane.script["authenticate"] = authenticating
        plane.script["admit"] = admitting
        if slow != "admit":
            plane.script[slow] = slowly
        plane.script["abandon"] = final("abandon")
        plane.script["settle"] = final("settle")
        body = json.dumps(ROUTE_BODIES[path]).encode()
        request = (f"POST {path} HTTP/1.1\r\nhost: gateway\r\nauthorization: Bearer {TEST_KEY}\r\n"
                   f"content-type: application/json\r\ncontent-length: {len(body)}\r\n\r\n").encode() + body
        sent = threading.Event()
        stopping = threading.Event()
        with running_gateway(plane, graceful_timeout_seconds=GRACE, callback_permits=permits) as gw:
            capfd.readouterr()
            connections = [socket.create_connection(("127.0.0.1", gw.port)) for _ in range(clients)]
            for c in connections:
                c.sendall(request)
            sent.set()
            try:
                # The slow calls hold every permit, and (unless `admit` is
                # the slow one) more requests were admitted than there are
                # permits: their `start_attempt` waits for one with its
                # account owed.
                wait_for(lambda: len(entered) == permits and (slow == "admit" or len(admitted) > permits),
                         timeout=60)
                time.sleep(0.1)  # the admitted requests' calls queue behind the slow ones
            finally:
                stopping.set()
            gw.stop()
            for c in connections:
                c.close()
        assert provider.requests_to(path) == []
    # Only the calls holding a permit were made; each admitted request was
    # closed once, before `serve` returned.
    assert len(entered) == permits
    assert sorted(finals) == sorted((rid, True) for rid in admitted)
    if slow != "admit":
        assert len(admitted) > permits  # some waited for a permit with their account owed
    err = capfd.readouterr().err
    late = [(line["event"], line["why"]) for line in diagnostic_lines(err, "late_attempt_settled") +
            diagnostic_lines(err, "late_start_abandoned") + diagnostic_lines(err, "late_admission_abandoned")]
    # A `start_attempt` that waited is named by its request's abandonment
    # (with a slow `sign_dispatch`, one may still wait behind the first
    # signatures); a request dropped in its attempt is settled by its guard.
    abandoned = [("late_start_abandoned", "stopped")] * len(plane.calls_to("abandon"))
    expected = {
        "start_attempt": [("late_attempt_settled", "stopped")] * permits + abandoned,
        "admit": [("late_admission_abandoned", "stopped")] * permits,
        "sign_dispatch": abandoned,
    }[slow]
    assert sorted(late) == sorted(expected)


def test_a_handle_stops_at_most_one_serve():
    handle = native.shutdown_handle()
    handle.request_shutdown()
    native.serve(FakeControlPlane({}), json.dumps({"host": "127.0.0.1", "port": free_port()}), shutdown=handle)
    # The second server is not stopped by the handle; a signal still stops it.
    script = textwrap.dedent(
        f"""
        import json, os, signal, sys, threading, time
        sys.path[:0] = {sys.path!r}
        import tes_gateway_native as native
        from gateway_harness import FakeControlPlane
        handle = native.shutdown_handle()
        handle.request_shutdown()
        native.serve(FakeControlPlane({{}}), json.dumps({{"host": "127.0.0.1", "port": {free_port()}}}), shutdown=handle)
        def later():
            handle.request_shutdown()
            time.sleep(0.5)
            print("still serving", flush=True)
            os.kill(os.getpid(), signal.SIGTERM)
        native.serve(FakeControlPlane({{}}), json.dumps({{"host": "127.0.0.1", "port": {free_port()}}}),
                     shutdown=handle, on_listening=lambda: threading.Thread(target=later).start())
        print("returned", flush=True)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["still", "serving", "returned"]


SIGNAL_HOST = textwrap.dedent(
    """
    import json, os, signal, sys
    sys.path[:0] = {path!r}
    import tes_gateway_native as native
    from gateway_harness import FakeControlPlane
    seen = []
    signal.signal(signal.SIGTERM, lambda *a: seen.append("host-term"))
    # The host's own SIGINT disposition, set here so that it does not depend
    # on the one this process inherited (a background job starts with SIGINT
    # ignored, and Python then installs no KeyboardInterrupt handler).
    signal.signal(signal.SIGINT, {host_sigint})
    plane = FakeControlPlane({{}})

    def open_to_stop_signals():
        # Every thread but the host's own main thread must block SIGINT and
        # SIGTERM, or a signal could land on one that is still ending after
        # serve returned and the host would not see it at once.
        stop = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
        names = []
        for tid in os.listdir("/proc/self/task"):
            if int(tid) == os.getpid():
                continue
            try:
                with open(f"/proc/self/task/{{tid}}/status") as f:
                    fields = dict(line.split(":", 1) for line in f)
            except FileNotFoundError:
                continue
            if int(fields["SigBlk"], 16) & stop != stop:
                names.append(fields["Name"].strip())
        return sorted(names)

    native.serve(plane, json.dumps({{"host": "127.0.0.1", "port": {port}}}),
                 on_listening=lambda: print("listening", open_to_stop_signals(), flush=True))
    print("returned", sorted(plane.closed_threads), flush=True)
    # The host's own handlers are back.
    os.kill(os.getpid(), signal.SIGTERM)
    print(seen, flush=True)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        print("no KeyboardInterrupt", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
    """
)


# Starts the host the way a background job starts: SIGINT ignored, which exec
# keeps (no preexec_fn: the test process has threads of its own).
ENTRY_IGNORES_SIGINT = (
    "import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_IGN); os.execv(sys.argv[1], sys.argv[1:])"
)


# (host's SIGINT disposition, what SIGINT does after serve returned); each is
# run with SIGINT ignored and with it at its default on entry to the process.
HOST_SIGINT = [
    ("signal.default_int_handler", "KeyboardInterrupt"),
    ("signal.SIG_IGN", "no KeyboardInterrupt"),
]


@pytest.mark.parametrize("entry_ignored", [False, True], ids=["entry-default", "entry-ignored"])
@pytest.mark.parametrize("host_sigint,after", HOST_SIGINT, ids=["host-raises", "host-ignores"])
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signals_stop_serve_and_the_host_handlers_come_back(signum, host_sigint, after, entry_ignored):
    port = free_port()
    host = [sys.executable, "-c", SIGNAL_HOST.format(path=sys.path, port=port, host_sigint=host_sigint)]
    if entry_ignored:
        host = [sys.executable, "-c", ENTRY_IGNORES_SIGINT, *host]
    proc = subprocess.Popen(host, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "listening []"
        assert httpx.get(f"http://127.0.0.1:{port}/health/live").status_code == 200
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert lines[0] == "returned ['gw-bridge-0', 'gw-bridge-1', 'gw-bridge-2', 'gw-bridge-3']"
    assert lines[1:] == ["['host-term']", after]


def test_metrics_snapshot_shape_and_bridge_histogram():
    snap = json.loads(native.metrics_snapshot_json())
    assert list(snap) == [
        "requests", "served_requests", "escalated_requests", "open_retries", "encrypted_reasoning_stripped",
        "encrypted_reasoning_stripped_proactive", "settlement_retries", "settlement_give_ups", "cut_deliveries",
        "active_requests", "active_tasks", "time_to_first_byte_ms", "request_duration_ms", "permit_wait_ms", "bridge_call_ms",
    ]
    assert list(snap["requests"]) == ["completed", "incomplete", "failed", "cancelled"]
    assert list(snap["escalated_requests"]) == ["project_alias", "deployment_pool", "provider_dialect",
                                                "host_policy", "other"]
    hist = snap["bridge_call_ms"]
    assert list(hist) == ["count", "sum_ms", "buckets"]
    assert [b["le_ms"] for b in hist["buckets"]] == [1, 2, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000,
                                                     30000, 60000, None]
    before = hist["count"]
    with running_gateway(FakeControlPlane({"readiness": "true"})) as gw:
        for _ in range(3):
            httpx.get(gw.base_url + "/health/ready")
    after = json.loads(native.metrics_snapshot_json())["bridge_call_ms"]
    assert after["count"] == before + 3
    assert sum(b["count"] for b in after["buckets"]) == after["count"]
    assert isinstance(after["sum_ms"], float)


def test_host_exiting_while_serve_runs_on_a_daemon_thread():
    # The interpreter finalizes with the server still running and a
    # control-plane call in progress: the process must end cleanly.
    port = free_port()
    script = textwrap.dedent(
        f"""
        import json, sys, threading, time, urllib.request
        sys.path[:0] = {sys.path!r}
        import tes_gateway_native as native
        from gateway_harness import FakeControlPlane
        listening = threading.Event()
        def slow(arg):
            time.sleep(0.5)
            return "true"
        plane = FakeControlPlane({{"readiness": slow}})
        threading.Thread(target=native.serve, daemon=True,
                         args=(plane, json.dumps({{"host": "127.0.0.1", "port": {port}}})),
                         kwargs={{"on_listening": listening.set}}).start()
        listening.wait(10)
        for _ in range(4):
            threading.Thread(target=urllib.request.urlopen, daemon=True,
                             args=("http://127.0.0.1:{port}/health/ready",)).start()
        time.sleep(0.2)
        print("exiting", flush=True)
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "exiting"


# Under the sanitizers' run time (`make sanitize` preloads it) its own
# allocator serves the host, mapping each large block afresh.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizers' allocator")
def test_serve_leaves_the_host_s_allocator_as_it_found_it():
    # A fresh host makes and frees a 4 MiB block 200 times: the allocator
    # maps the first and serves the rest from its heap. With `serve` started
    # first, and after it returned, it must do the same: an allocator retuned
    # to map such blocks afresh faults all 1,024 pages of each one.
    script = textwrap.dedent(
        f"""
        import json, resource, sys
        sys.path[:0] = {sys.path!r}
        from gateway_harness import FakeControlPlane, running_gateway

        def faults():
            before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            for _ in range(200):
                block = bytearray(4 << 20)
                del block
            return resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before

        if sys.argv[1] == "alone":
            print(json.dumps([faults()]), flush=True)
        else:
            with running_gateway(FakeControlPlane({{}})):
                serving = faults()
            print(json.dumps([serving, faults()]), flush=True)
        """
    )

    def counts(how: str) -> list[int]:
        out = subprocess.run([sys.executable, "-c", script, how], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        return json.loads(out.stdout.strip().splitlines()[-1])

    [alone] = counts("alone")
    serving, after = counts("serve")
    assert serving <= alone + 1024 and after <= alone + 1024, (alone, serving, after)
