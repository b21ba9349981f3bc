"""`serve` in a process of its own, pinned with taskset to chosen processors.

Run as a script, it serves with a control plane that answers each method
with a fixed text (and keeps nothing it is sent, so that the process's memory
is the gateway's, unless asked to record the calls), or with a `GatewayPlane`
over a route of rungs for the model routes, prints the port once listening,
and returns when its standard input closes, printing the recorded calls once
`serve` has returned. `pinned_gateway` starts and stops such a process.
"""
from __future__ import annotations

import contextlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable, Iterator

HERE = os.path.dirname(os.path.abspath(__file__))


class AnsweringPlane:
    """Answers each scripted method with its text; other methods do not exist.
    With `record`, keeps each call as [method, argument]."""

    def __init__(self, script: dict[str, str], record: bool = False, delays: dict[str, float] | None = None):
        self.script = script
        self.delays = delays or {}
        self.calls: list[list[str]] | None = [] if record else None
        self.lock = threading.Lock()

    def __getattr__(self, name: str):
        script = self.__dict__["script"]
        if name not in script:
            raise AttributeError(name)
        answer = script[name]

        def method(argument: str) -> str:
            if self.calls is not None:
                with self.lock:
                    self.calls.append([name, argument])
            time.sleep(self.delays.get(name, 0))
            return answer

        return method

    def close_thread_resources(self, argument: str) -> str:
        return "{}"


class PassThroughPlane:
    """Admits every model request with a valid key (chat, messages,
    Responses, embeddings, images) onto one rung whose `upstream_payload` is
    the client's body, spliced into the admission reply as text and never
    parsed here, as a pass-through control plane does (a body that opens
    with `{"stream":true` is admitted as a stream); counts tokens, accepts
    every batch, every settlement and every Responses memory, and keeps
    nothing unless asked to record the settlements; answers `/metrics.json`
    with the gateway's own figures. An embeddings or images admission asks
    the provider for `items` vectors or images."""

    def __init__(self, rung: dict, key: str, round_tool: str | None = None, items: int = 1,
                 record: bool = False, envelope: dict | None = None):
        self.rung = rung
        # Given, the Responses envelope a Responses admission carries.
        self.envelope = envelope
        self.key = key
        self.items = items
        self.lock = threading.Lock()
        self.admitted = 0
        # With `round_tool`, a chat request runs gateway tool search on that
        # tool, and each round answers with a rung whose payload is the
        # request's body again (kept until its round).
        self.round_tool = round_tool
        self.bodies: dict[str, str] = {}
        self.calls: list[list[str]] | None = [] if record else None

    def authenticate(self, argument: str) -> str:
        if json.loads(argument)["raw_key"] != self.key:
            raise ValueError("unknown key")
        return "{}"

    def _spliced(self, argument: str, members: dict | Callable[[str], dict]) -> str:
        body = json.loads(argument)["body"]
        if callable(members):
            members = members(body)
        with self.lock:
            self.admitted += 1
            request_id = f"req-{self.admitted}"
        head = json.dumps({"request_id": request_id, "alias": "demo-model", "alias_revision_id": "rev-1",
                           "exact_model_id": "up-model", "route_reason": "primary", "maximum_total_attempts": 1,
                           "maximum_same_deployment_attempts": 1, **members})
        if self.round_tool is not None:
            with self.lock:
                self.bodies[request_id] = body
        return head[:-1] + ',"route":[' + self._rung(request_id, body) + "]}"

    def _rung(self, request_id: str, body: str) -> str:
        return json.dumps(dict(self.rung, idempotency_key=request_id))[:-1] + ',"upstream_payload":' + body + "}"

    def admit(self, argument: str) -> str:
        def members(body: str) -> dict:
            # A body that opens with `{"stream":true` asks for a stream, as
            # a host reading its `stream` member would learn.
            stream = body.startswith('{"stream":true')
            extra = {}
            if self.round_tool is not None:  # the round's rung is a second attempt
                extra = {"tool_search": {"tool_name": self.round_tool}, "maximum_total_attempts": 2,
                         "maximum_same_deployment_attempts": 2}
            if self.envelope is not None and json.loads(argument).get("surface") == "responses":
                extra["envelope"] = self.envelope
            return {"stream": stream, "include_usage": stream, **extra}

        return self._spliced(argument, members)

    def tool_search_round(self, argument: str) -> str:
        request_id = json.loads(argument)["request_id"]
        with self.lock:
            body = self.bodies.pop(request_id)
        return '{"rounds":[],"wire":' + self._rung(request_id + "-round", body) + "}"

    def count_tokens(self, argument: str) -> str:
        return json.dumps({"input_tokens": len(json.loads(argument)["body"]) // 4})

    def admit_embeddings(self, argument: str) -> str:
        return self._spliced(argument, {"input_count": self.items})

    def admit_images(self, argument: str) -> str:
        return self._spliced(argument, {"image_count": self.items})

    def batch_create(self, argument: str) -> str:
        return json.dumps({"status": 200, "body": {"id": "batch-1"}})

    def start_attempt(self, argument: str) -> str:
        arg = json.loads(argument)
        if arg["failure"] is not None:
            return json.dumps({"exhausted": True})
        return json.dumps({"attempt_id": f"{arg['request_id']}-{arg['attempt_ordinal']}", "route_depth": 0})

    def sign_dispatch(self, argument: str) -> str:
        return json.dumps({"headers": {}})

    def _keep(self, method: str, argument: str) -> None:
        if self.calls is not None:
            with self.lock:
                self.calls.append([method, argument])

    def settle(self, argument: str) -> str:
        self._keep("settle", argument)
        return "{}"

    def metrics_json(self, argument: str) -> str:
        import tes_gateway_native as native

        return native.metrics_snapshot_json()

    def remember(self, argument: str) -> str:
        """Takes a Responses answer's memory and keeps none of it."""
        return "{}"

    def abandon(self, argument: str) -> str:
        self._keep("abandon", argument)
        return "{}"

    def close_thread_resources(self, argument: str) -> str:
        return "{}"


def first_processors(count: int) -> list[int]:
    return sorted(os.sched_getaffinity(0))[:count]


@contextlib.contextmanager
def pinned_gateway(script: dict[str, str], processors: list[int], recorded: list | None = None,
                   delays: dict[str, float] | None = None, route: list[dict] | None = None,
                   pass_through: dict | None = None, pass_through_items: int = 1,
                   descriptor_limit: int | None = None, round_tool: str | None = None,
                   envelope: dict | None = None, environment: dict[str, str] | None = None, **config) -> Iterator[tuple[int, int]]:
    """Yields (port, pid) of a gateway pinned to `processors`. With
    `recorded`, the calls its control plane received, as [method, argument],
    are added to it once the process has ended; `delays` holds the seconds a
    method takes before it answers. With `route`, the control plane is a
    `GatewayPlane` over those rungs instead (neither recorded nor delayed);
    with `pass_through` (a rung), a `PassThroughPlane` over it, asking for
    `pass_through_items` vectors or images (with `recorded`, its settlements
    and abandonments are added). With `descriptor_limit`, the process may
    open no more descriptors than that; with `round_tool` (and
    `pass_through`), chat requests run tool-search rounds on that tool, and
    with `envelope`, Responses admissions carry that envelope.
    `environment` holds variables set for the process besides."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **(environment or {}))
    spec = json.dumps({"script": script, "config": config, "record": recorded is not None, "delays": delays,
                       "route": route, "pass_through": pass_through, "pass_through_items": pass_through_items,
                       "descriptor_limit": descriptor_limit, "round_tool": round_tool,
                       "envelope": envelope})
    if len(spec) > 65536:
        # A script too long for an argument (a large scripted reply) goes by
        # a file.
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            f.write(spec)
        spec_file = f.name
        spec = "@" + spec_file
    else:
        spec_file = None
    command = ["taskset", "-c", ",".join(map(str, processors)), sys.executable, os.path.abspath(__file__), spec]
    # Standard error goes to a file, never a pipe nobody reads: under load
    # the diagnostic lines would fill a pipe and stall the gateway's threads
    # in their writes, and the test would measure that stall.
    errors = tempfile.TemporaryFile("w+")
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors,
                            text=True, env=env)
    try:
        line = proc.stdout.readline().strip()
        if not line.isdigit():
            proc.kill()
            proc.wait(timeout=10)
            errors.seek(0)
            raise RuntimeError("pinned gateway did not start: " + errors.read()[-2000:])
        yield int(line), proc.pid
    finally:
        with contextlib.suppress(OSError):
            proc.stdin.close()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=10)
        if recorded is not None:
            recorded.extend(json.loads(proc.stdout.read() or "[]"))
        if spec_file is not None:
            os.unlink(spec_file)
        errors.close()


def no_trim_library() -> str:
    """The library (built beside the module) that, preloaded, makes every
    heap trim of its process a no-op: a gateway as it would be without
    trimming, for a baseline."""
    import tes_gateway_native

    build = os.path.dirname(os.path.dirname(os.path.abspath(tes_gateway_native.__file__)))
    return os.path.join(build, "preload", "libno_trim.so")


def process_figures(pid: int) -> tuple[float, int]:
    """Processor seconds (user and system) and minor faults of `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK"), int(fields[7])


def resident_kib(pid: int) -> dict[str, int]:
    """VmRSS (now) and VmHWM (peak) of a process, in KiB."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                out[name] = int(value.split()[0])
    return out


def schedstat(pid: int, tid: int) -> tuple[int, int]:
    """Nanoseconds thread `tid` of `pid` has run on a processor, and waited
    for one while it could run."""
    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
        run, wait, _ = f.read().split()
    return int(run), int(wait)


def thread_times(pid: int) -> dict[int, tuple[str, int]]:
    """Each thread of `pid` still running: its name and its time on a processor (ns)."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            out[int(tid)] = (name, schedstat(pid, int(tid))[0])
        except OSError:  # ended meanwhile
            pass
    return out


@contextlib.contextmanager
def longest_idle(pid: int, interval: float = 0.05) -> Iterator[list[float]]:
    """Yields a list that holds, once the block has ended, the longest time
    (s) in which the threads of `pid` together ran or waited for a
    processor less than a tenth of the time: the process stood idle, which
    a busy machine does not make it (its threads wait to run)."""
    wanted: list[tuple[float, int]] = []
    stop = threading.Event()

    def sample() -> None:
        while True:
            total = 0
            for tid in os.listdir(f"/proc/{pid}/task"):
                try:
                    total += sum(schedstat(pid, int(tid)))
                except OSError:  # ended meanwhile
                    pass
            wanted.append((time.monotonic(), total))
            if stop.wait(interval):
                return

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    longest: list[float] = []
    try:
        yield longest
    finally:
        stop.set()
        sampler.join()
    idle = most = 0.0
    for (began, before), (ended, after) in zip(wanted, wanted[1:]):
        idle = idle + ended - began if after - before < (ended - began) * 1e9 / 10 else 0.0
        most = max(most, idle)
    longest.append(most)


def reset_peak(pid: int) -> int:
    """The bytes `pid` has resident now; its peak (VmHWM) counts from here on."""
    before = resident_kib(pid)["VmRSS"] * 1024
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    return before


def _serve(spec: dict) -> None:
    sys.path.insert(0, HERE)
    if spec.get("descriptor_limit") is not None:
        import resource
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (spec["descriptor_limit"], hard))
    from gateway_harness import GatewayPlane, running_gateway

    answering = AnsweringPlane(spec["script"], spec.get("record", False), spec.get("delays"))
    plane: object = answering if spec.get("route") is None else GatewayPlane(spec["route"])
    recorded = answering.calls
    if spec.get("pass_through") is not None:
        from gateway_harness import TEST_KEY
        plane = PassThroughPlane(spec["pass_through"], TEST_KEY, spec.get("round_tool"),
                                 spec.get("pass_through_items", 1), spec.get("record", False),
                                 spec.get("envelope"))
        recorded = plane.calls
    with running_gateway(plane, **spec["config"]) as gw:
        print(gw.port, flush=True)
        sys.stdin.read()
    if recorded is not None:
        print(json.dumps(recorded), flush=True)


if __name__ == "__main__":
    ARGUMENT = sys.argv[1]
    if ARGUMENT.startswith("@"):
        with open(ARGUMENT[1:]) as spec_text:
            ARGUMENT = spec_text.read()
    _serve(json.loads(ARGUMENT))
