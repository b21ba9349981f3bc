"""Shared fixtures for end-to-end tests of `serve`.

`FakeControlPlane` records every call and answers from a script;
`running_gateway` runs `serve` on a thread, waits for `on_listening` and stops
it with a `ShutdownHandle` when the block ends.
"""
from __future__ import annotations

import contextlib
import json
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import tes_gateway_native as native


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


def free_port() -> int:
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
def running_gateway(control_plane: Any, **config: Any):
    """Runs `serve` on a thread until the block ends; re-raises what serve raised."""
    port = config.pop("port", None) or free_port()
    settings = {"host": "127.0.0.1", "port": port, **config}
    handle = native.shutdown_handle()
    listening = threading.Event()
    outcome: dict = {}

    def target() -> None:
        try:
            native.serve(control_plane, json.dumps(settings), shutdown=handle, on_listening=listening.set)
        except BaseException as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    thread = threading.Thread(target=target, name="serve", daemon=True)
    thread.start()
    deadline = time.monotonic() + 15
    while not listening.wait(0.05):
        if not thread.is_alive() or time.monotonic() > deadline:
            thread.join(1)
            raise outcome.get("error") or RuntimeError("serve did not start listening")
    gateway = Gateway(port, handle, thread, outcome)
    try:
        yield gateway
    finally:
        gateway.stop()
    if "error" in outcome:
        raise outcome["error"]
