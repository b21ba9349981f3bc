"""Shared fixtures for end-to-end tests of `serve`.

`FakeControlPlane` records every call and answers from a script;
`running_gateway` runs `serve` on a thread, waits for `on_listening` and stops
it with a `ShutdownHandle` when the block ends.
"""
from __future__ import annotations

import contextlib
from collections.abc import Iterator
import hashlib
import json
import os
import random
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable

import tes_gateway_native as native

if TYPE_CHECKING:
    from tes_gateway_native import ControlPlane


class PublicErrorRaised(Exception):
    """A control-plane refusal carrying the public error the client sees."""

    def __init__(self, public_error: Any):
        super().__init__("refused")
        self.public_error_json = public_error if isinstance(public_error, str) else json.dumps(public_error)


def public_error(status: int, code: str = "refused", message: str = "Refused.", **extra: Any) -> PublicErrorRaised:
    return PublicErrorRaised({"status_code": status, "code": code, "message": message, **extra})


def thread_name() -> str:
    """The operating-system name of the calling thread."""
    try:
        with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
            return f.read().strip()
    except OSError:
        return threading.current_thread().name


@dataclass
class Call:
    method: str
    argument: str
    thread: str


class FakeControlPlane:
    """A control plane whose methods answer from `script`.

    Each entry maps a method name to its answer: a str is returned, an
    exception instance is raised, a callable is called with the argument and
    its result returned (or its exception raised), anything else is returned
    as it is. Methods not in the script do not exist.
    """

    def __init__(self, script: dict[str, Any] | None = None):
        self.script = dict(script or {})
        self.calls: list[Call] = []
        self.closed_threads: list[str] = []
        self._lock = threading.Lock()

    def __getattr__(self, name: str) -> Callable[[str], Any]:
        script = self.__dict__.get("script", {})
        if name not in script:
            raise AttributeError(name)

        def method(argument: str) -> Any:
            with self._lock:
                self.calls.append(Call(name, argument, thread_name()))
            answer = self.script[name]
            if isinstance(answer, BaseException):
                raise answer
            if callable(answer):
                return answer(argument)
            return answer

        return method

    def close_thread_resources(self, argument: str) -> str:
        with self._lock:
            self.closed_threads.append(thread_name())
            self.calls.append(Call("close_thread_resources", argument, thread_name()))
        return "{}"

    def calls_to(self, method: str) -> list[Call]:
        with self._lock:
            return [c for c in self.calls if c.method == method]


def uninstrumented_env() -> dict[str, str]:
    """The environment for a tool not built with the sanitizers (curl): with
    their run time preloaded (`make sanitize`) it hangs before sending."""
    return {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}


# Ports handed out below the range the kernel takes its own from (clients'
# ports included), each pytest-xdist worker from a block of its own, so that
# a port found free is not taken by another test before its server binds it.
_PORT_BLOCK = 1000
_PORT_BASE = 10000
_port_lock = threading.Lock()
_port_next: list[int] = []


def _port_block() -> range | None:
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw-1").removeprefix("gw")
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = int(f.read().split()[0])
        start = _PORT_BASE + (int(worker) + 1) * _PORT_BLOCK
    except (OSError, ValueError, IndexError):
        return None
    return range(start, start + _PORT_BLOCK) if start + _PORT_BLOCK <= ephemeral else None


def free_port() -> int:
    """A port nothing listens on, for a server a test starts."""
    block = _port_block()
    if block is not None:
        with _port_lock:
            if not _port_next:
                # Another run of the suite beside this one starts elsewhere in the block.
                _port_next.append(block.start + random.randrange(len(block)))
            for _ in range(len(block)):
                port = _port_next[0]
                _port_next[0] = block.start + (port + 1 - block.start) % len(block)
                with socket.socket() as s:
                    try:
                        s.bind(("127.0.0.1", port))
                    except OSError:
                        continue
                return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Gateway:
    port: int
    handle: Any
    thread: threading.Thread
    outcome: dict = field(default_factory=dict)

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def stop(self, timeout: float = 30.0) -> None:
        self.handle.request_shutdown()
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "serve did not return after request_shutdown"


@contextlib.contextmanager
def running_gateway(control_plane: ControlPlane, capture: Any = None, detectors: dict | None = None,
                    **config: Any) -> Iterator[Gateway]:
    """Runs `serve` on a thread until the block ends; re-raises what serve raised.
    `capture` is an optional CaptureCollector and `detectors` an optional
    `guardrail_detectors` dict handed to `serve`."""
    chosen = config.pop("port", None)
    for attempt in range(5):
        port = chosen or free_port()
        settings = {"host": "127.0.0.1", "port": port, **config}
        handle = native.shutdown_handle()
        listening = threading.Event()
        outcome: dict = {}

        def target() -> None:
            try:
                native.serve(control_plane, json.dumps(settings), shutdown=handle, on_listening=listening.set,
                             capture=capture, guardrail_detectors=detectors)
            except BaseException as e:  # noqa: BLE001 - handed to the test
                outcome["error"] = e

        thread = threading.Thread(target=target, name="serve", daemon=True)
        thread.start()
        deadline = time.monotonic() + 15
        while not listening.wait(0.05):
            if not thread.is_alive() or time.monotonic() > deadline:
                thread.join(1)
                break
        if listening.is_set():
            break
        # Another process took the port between the look and the bind.
        if chosen is None and attempt < 4 and "Address already in use" in str(outcome.get("error")):
            continue
        raise outcome.get("error") or RuntimeError("serve did not start listening")
    gateway = Gateway(port, handle, thread, outcome)
    try:
        yield gateway
    finally:
        gateway.stop()
    if "error" in outcome:
        raise outcome["error"]


# --- a control plane that routes model requests to fake providers -------------

TEST_KEY = "sk-test"


def rung(url: str, dialect: str = "openai_compatible", *, deployment_id: str = "dep-0", provider: str = "fake",
         model_id: str = "up-model", timeout_seconds: float = 30, **extra: Any) -> dict:
    """One deployment rung template; `GatewayPlane` fills its payload and key per request."""
    return {"provider": provider, "deployment_id": deployment_id, "exact_model_id": model_id, "dialect": dialect,
            "url": url, "headers": {}, "model_id": model_id, "timeout_seconds": timeout_seconds, **extra}


def upstream_payload(dialect: str, body: Any, model_id: str) -> dict:
    """The provider request a control plane would write for a client body."""
    messages = body.get("messages", []) if isinstance(body, dict) else []
    if isinstance(body, dict) and not messages and isinstance(body.get("input"), str):
        # A Responses body: its text input is the one user message.
        messages = [{"role": "user", "content": body["input"]}]
    if dialect == "anthropic_messages":
        return {"model": model_id, "messages": messages, "max_tokens": body.get("max_tokens", 1024), "stream": True}
    if dialect == "gemini_generate_content":
        return {"contents": [{"role": "user", "parts": [{"text": json.dumps(m.get("content"))}]} for m in messages]}
    return {"model": model_id, "messages": messages, "stream": True, "stream_options": {"include_usage": True}}


class GatewayPlane(FakeControlPlane):
    """A fake control plane that admits every request with a valid key onto
    `route` (rung templates, see `rung`), walks the rungs in order on each
    failure a fail-over allows, and accepts every settlement.

    `admission` holds members that replace those of every admission
    document; any method can be replaced through `script` (or later through
    `plane.script[name]`).
    """

    def __init__(self, route: list[dict], *, admission: dict | None = None, script: dict | None = None,
                 keys: tuple[str, ...] = (TEST_KEY,)):
        self.route = route
        self.admission = dict(admission or {})
        self.keys = keys
        self._requests = 0
        # What "remember" received, by the public id of the response it
        # continues (the id the gateway derives from the request id).
        self.remembered: dict[str, dict] = {}
        base: dict[str, Any] = {
            "authenticate": self._authenticate,
            "claim_scope": self._claim_scope,
            "admit": self._admit,
            "start_attempt": self._start_attempt,
            "sign_dispatch": lambda argument: json.dumps({"headers": {}}),
            "settle": "{}",
            "abandon": "{}",
            "seal_reasoning_content": lambda argument: json.dumps(
                {"carrier": "sealed:" + str(len(json.loads(argument)["content"]))}),
            "count_tokens": lambda argument: json.dumps({"input_tokens": len(json.loads(argument)["body"]) // 4}),
            "remember": self._remember,
            "enforce_output": json.dumps({"action": "allow"}),
            "enforce_output_segment": lambda argument: json.dumps(
                {"action": "allow", "release": json.loads(argument)["pending"], "pending": ""}),
        }
        base.update(script or {})
        super().__init__(base)

    def arguments(self, method: str) -> list[Any]:
        """The parsed arguments of every call to `method`, in order."""
        return [json.loads(c.argument) for c in self.calls_to(method)]

    def _remember(self, argument: str) -> str:
        memory = json.loads(argument)
        with self._lock:
            self.remembered[response_id(memory["request_id"])] = memory
        return "{}"

    def _authenticate(self, argument: str) -> str:
        if json.loads(argument)["raw_key"] not in self.keys:
            raise public_error(401, "invalid_key", "Unknown virtual key.", error_type="authentication_error")
        return "{}"

    def _claim_scope(self, argument: str) -> str:
        arg = json.loads(argument)
        digest = hashlib.sha256(arg["body"].encode()).hexdigest()
        return json.dumps({"organization_id": "org-1", "identity_id": "id-1",
                           "surface": arg.get("surface", "chat_completions"),
                           "alias_revision_id": self.admission.get("alias_revision_id", "rev-1"),
                           "caller_operation_sha256": hashlib.sha256(arg["idempotency_key"].encode()).hexdigest(),
                           "canonical_request_sha256": digest})

    def _admit(self, argument: str) -> str:
        arg = json.loads(argument)
        try:
            body = json.loads(arg["body"])
        except ValueError:
            raise public_error(400, "invalid_json", "Request body must be JSON.") from None
        with self._lock:
            self._requests += 1
            request_id = f"req-{self._requests}"
        route = []
        for depth, template in enumerate(self.route):
            r = dict(template)
            r.setdefault("upstream_payload", upstream_payload(r["dialect"], body, r["model_id"]))
            r["idempotency_key"] = f"{request_id}-{depth}"
            route.append(r)
        stream_options = body.get("stream_options") or {}
        document = {"request_id": request_id, "alias": body.get("model", "demo-model"), "alias_revision_id": "rev-1",
                    "stream": bool(body.get("stream")), "include_usage": bool(stream_options.get("include_usage")),
                    "exact_model_id": "up-model", "route_reason": "primary", "route": route,
                    "maximum_total_attempts": 4, "maximum_same_deployment_attempts": 1}
        document.update(self.admission)
        return json.dumps(document)

    def _start_attempt(self, argument: str) -> str:
        arg = json.loads(argument)
        failure = arg["failure"]
        depth = 0 if arg["current_depth"] is None else arg["current_depth"] + 1
        if failure is not None and not failure["failover_eligible"] or depth >= len(self.route):
            return json.dumps({"exhausted": True})
        return json.dumps({"attempt_id": f"{arg['request_id']}-attempt-{arg['attempt_ordinal']}", "route_depth": depth})


def response_id(request_id: str) -> str:
    """The Responses id the gateway shows for `request_id`."""
    return "resp_" + hashlib.sha256(request_id.encode()).hexdigest()[:32]


def settled_outcomes(plane: FakeControlPlane) -> list[str]:
    """The outcome of every `settle` call, in order."""
    return [json.loads(c.argument)["outcome"] for c in plane.calls_to("settle")]


def redact_secret(argument: str) -> str:
    """An "enforce_output_segment" reply that releases the pending text with "secret" masked."""
    pending = json.loads(argument)["pending"]
    return json.dumps({"action": "allow", "release": pending.replace("secret", "******"), "pending": ""})


@contextlib.contextmanager
def serving(route: list[dict], config: dict | None = None, capture: Any = None, **plane_options: Any):
    """A `GatewayPlane` over `route` and a gateway serving it: (gateway, plane)."""
    plane = GatewayPlane(route, **plane_options)
    with running_gateway(plane, capture, **(config or {})) as gateway:
        yield gateway, plane


def wait_for(predicate: Callable[[], Any], timeout: float = 15.0) -> Any:
    """Polls `predicate` until it answers something true; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        answer = predicate()
        if answer or time.monotonic() > deadline:
            assert answer, "condition not reached"
            return answer
        time.sleep(0.02)


def cancelled_settlement(plane: FakeControlPlane) -> bool:
    """A settlement or abandonment of class `cancelled` reached the control plane."""
    for call in plane.calls_to("settle") + plane.calls_to("abandon"):
        failure = json.loads(call.argument).get("failure") or {}
        if failure.get("failure_class") == "cancelled":
            return True
    return False
