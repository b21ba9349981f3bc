"""A small host for trying the data plane by hand.

Imports the module from the build tree, gives it a minimal control plane and
serves on 127.0.0.1:8080 until Ctrl-C (or SIGTERM). Every control-plane call
is printed (keys masked), so you can watch what the data plane asks.

Chat completions, responses (text input) and messages are routed to the providers configured in
the environment: OPENAI_API_KEY (and OPENAI_BASE_URL for any
OpenAI-compatible server; set alone, it needs no key), ANTHROPIC_API_KEY
(and ANTHROPIC_BASE_URL likewise).
With none of them, a built-in demo provider on 127.0.0.1 answers, so the
first request works offline.

    make run
    curl -s http://127.0.0.1:8080/health/live
"""
import hashlib
import json
import os
import pathlib
import secrets
import sys
import threading
import time
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(pathlib.Path(os.environ.get("GATEWAY_BUILD_DIR", ROOT / "build")) / "python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import tes_gateway_native as native  # noqa: E402

import demo_provider  # noqa: E402
import providers  # noqa: E402

HOST = os.environ.get("GATEWAY_HOST", "127.0.0.1")
PORT = int(os.environ.get("GATEWAY_PORT", "8080"))
DEMO_KEY = "sk-demo"
MODELS = [{"id": "demo-model", "object": "model", "owned_by": "example"}]
# What a Responses answer echoes of its request: the gateway never reads the
# client's body, so the host copies these members into the admission.
ENVELOPE_MEMBERS = ("metadata", "temperature", "top_p", "reasoning", "tool_choice", "tools", "max_output_tokens",
                    "previous_response_id")
# The snapshot's plain numbers that go up and down; the others only grow.
GAUGES = ("active_requests", "active_tasks")


class Refused(Exception):
    """A refusal the client sees as the public error it carries."""

    def __init__(self, status: int, code: str, message: str, error_type: str = "invalid_request_error") -> None:
        super().__init__(message)
        self.public_error_json = json.dumps(
            {"status_code": status, "code": code, "message": message, "error_type": error_type}
        )


def _shown(argument: str) -> str:
    """The argument as printed: keys masked, a long body shortened."""
    try:
        value = json.loads(argument)
    except ValueError:
        return argument[:200]
    if isinstance(value, dict):
        if "raw_key" in value:
            value["raw_key"] = "***"
        if isinstance(value.get("body"), str) and len(value["body"]) > 200:
            value["body"] = value["body"][:200] + "..."
    return json.dumps(value)


def responses_envelope(body: dict[str, Any]) -> dict[str, Any]:
    """The admission's `envelope`: the members of the client's Responses
    request that its response objects repeat."""
    envelope = {key: body[key] for key in ENVELOPE_MEMBERS if key in body}
    if isinstance(body.get("parallel_tool_calls"), bool):
        envelope["parallel_tool_calls"] = body["parallel_tool_calls"]
    include = body.get("include")
    if isinstance(include, list) and "reasoning.encrypted_content" in include:
        envelope["include_encrypted_reasoning"] = True
    return envelope


def responses_as_chat(body: dict[str, Any]) -> dict[str, Any]:
    """A Responses request with text input as one chat turn, for the provider."""
    messages = [{"role": "system", "content": body["instructions"]}] if isinstance(body.get("instructions"), str) else []
    messages.append({"role": "user", "content": body["input"]})
    chat = {"model": body.get("model", "demo-model"), "messages": messages, "stream": body.get("stream") is True}
    for key in ("temperature", "top_p"):
        if key in body:
            chat[key] = body[key]
    if "max_output_tokens" in body:
        chat["max_tokens"] = body["max_output_tokens"]
    return chat


def prometheus_text(snapshot: dict[str, Any], control_plane_calls: int) -> str:
    """`native.metrics_snapshot_json()` and this host's own call count in the
    Prometheus text format (version 0.0.4). The snapshot's histogram buckets
    each count their own range; Prometheus buckets count everything up to
    their bound, so they are added up here."""
    lines: list[str] = []

    def family(name: str, kind: str, what: str) -> str:
        name = "tes_gateway_" + name
        lines.extend([f"# HELP {name} {what}", f"# TYPE {name} {kind}"])
        return name

    name = family("control_plane_calls_total", "counter", "Control-plane calls this host answered.")
    lines.append(f"{name} {control_plane_calls}")
    for key, value in snapshot.items():
        what = f"The data plane's {key}."
        if isinstance(value, int):
            kind = "gauge" if key in GAUGES else "counter"
            name = family(key if kind == "gauge" else key + "_total", kind, what)
            lines.append(f"{name} {value}")
        elif "buckets" in value:
            name = family(key.removesuffix("_ms") + "_milliseconds", "histogram", what)
            total = 0
            for bucket in value["buckets"]:
                total += bucket["count"]
                bound = "+Inf" if bucket["le_ms"] is None else str(bucket["le_ms"])
                lines.append(f'{name}_bucket{{le="{bound}"}} {total}')
            # The snapshot is not one instant: its count may differ from the
            # buckets' total, which Prometheus wants as the count.
            lines.extend([f"{name}_sum {value['sum_ms']}", f"{name}_count {total}"])
        else:  # a counter per outcome or reason
            label = "outcome" if key == "requests" else "reason"
            name = family(key + "_total", "counter", what)
            lines.extend(f'{name}{{{label}="{sub}"}} {count}' for sub, count in value.items())
    return "\n".join(lines) + "\n"


class MinimalControlPlane:
    """One virtual key and one model alias, routed to `deployments` in order."""

    def __init__(self, deployments: list[providers.Deployment]) -> None:
        self._lock = threading.Lock()
        self._calls = 0
        self._requests = 0
        self._deployments = deployments
        # Request ids must not repeat across restarts: public ids, capture rows
        # and the provider's idempotency keys are derived from them.
        self._run = f"{int(time.time()):x}-{secrets.token_hex(4)}"

    def _log(self, method: str, argument: str) -> None:
        with self._lock:
            self._calls += 1
        print(f"control plane: {method}({_shown(argument)})", flush=True)

    # The model routes: chat completions, responses, messages, token counting.

    def authenticate(self, argument: str) -> str:
        self._log("authenticate", argument)
        self._check_key(argument)
        return "{}"

    def claim_scope(self, argument: str) -> str:
        self._log("claim_scope", argument)
        arg = json.loads(argument)

        def sha(text: str) -> str:
            return hashlib.sha256(text.encode()).hexdigest()

        return json.dumps({"organization_id": "example", "identity_id": DEMO_KEY, "surface": "chat_completions",
                           "alias_revision_id": "1", "caller_operation_sha256": sha(arg["idempotency_key"]),
                           "canonical_request_sha256": sha(arg["body"])})

    def admit(self, argument: str) -> str:
        self._log("admit", argument)
        arg = json.loads(argument)
        try:
            body = json.loads(arg["body"])
        except ValueError:
            raise Refused(400, "invalid_json", "Request body must contain valid JSON.") from None
        surface = arg.get("surface", "chat")
        envelope = None
        if surface == "responses" and isinstance(body, dict) and isinstance(body.get("input"), str):
            # A Responses request with text input is served as one chat turn.
            envelope = responses_envelope(body)
            body = responses_as_chat(body)
            surface = "chat"
        if not isinstance(body, dict) or not isinstance(body.get("messages"), list):
            raise Refused(400, "invalid_request", "The request needs a list of messages.")
        with self._lock:
            self._requests += 1
            request_id = f"req-{self._run}-{self._requests}"
        route = [d.rung(request_id, depth, body, surface)
                 for depth, d in enumerate(providers.order_for(self._deployments, surface))]
        return json.dumps({
            "request_id": request_id, "alias": str(body.get("model", "demo-model")), "alias_revision_id": "1",
            "stream": bool(body.get("stream")),
            "include_usage": bool((body.get("stream_options") or {}).get("include_usage")),
            "exact_model_id": route[0]["exact_model_id"], "route_reason": "example",
            "route": route, "maximum_total_attempts": len(route), "maximum_same_deployment_attempts": 1,
            "envelope": envelope,
        })

    def start_attempt(self, argument: str) -> str:
        self._log("start_attempt", argument)
        arg = json.loads(argument)
        depth = 0 if arg["current_depth"] is None else arg["current_depth"] + 1
        failure = arg["failure"]
        if depth >= len(self._deployments) or (failure is not None and not failure.get("failover_eligible")):
            return json.dumps({"exhausted": True})
        return json.dumps({"attempt_id": f"{arg['request_id']}-{arg['attempt_ordinal']}", "route_depth": depth})

    def settle(self, argument: str) -> str:
        self._log("settle", argument)
        failure = json.loads(argument)["failure"]
        if failure is not None:
            # The client is told only the safe message; why the attempt failed
            # (an unknown dialect, a URL that cannot be opened, the
            # provider's status) is for the operator.
            print(f"attempt failed: {failure['failure_class']}: {failure['safe_message']}; "
                  f"{failure['provider_detail']}", flush=True)
        return "{}"

    def abandon(self, argument: str) -> str:
        self._log("abandon", argument)
        return "{}"

    def remember(self, argument: str) -> str:
        # Continuation is not kept here: a later previous_response_id starts afresh.
        self._log("remember", argument)
        return "{}"

    def count_tokens(self, argument: str) -> str:
        self._log("count_tokens", argument)
        # A rough estimate: about four bytes of request per token.
        return json.dumps({"input_tokens": max(1, len(json.loads(argument)["body"]) // 4)})

    # The server's own endpoints.

    def _check_key(self, argument: str) -> None:
        if json.loads(argument).get("raw_key") != DEMO_KEY:
            raise Refused(401, "invalid_key", "Unknown virtual key.", "authentication_error")

    def readiness(self, argument: str) -> str:
        self._log("readiness", argument)
        return "true"

    def models(self, argument: str) -> str:
        self._log("models", argument)
        self._check_key(argument)
        return json.dumps({"object": "list", "data": MODELS})

    def model_detail(self, argument: str) -> str:
        self._log("model_detail", argument)
        self._check_key(argument)
        wanted = json.loads(argument)["model_id"]
        for model in MODELS:
            if model["id"] == wanted:
                return json.dumps(model)
        raise Refused(404, "model_not_found", f"The model {wanted} does not exist.")

    def metrics_json(self, argument: str) -> str:
        self._log("metrics_json", argument)
        with self._lock:
            calls = self._calls
        return json.dumps({"control_plane_calls": calls, "data_plane": json.loads(native.metrics_snapshot_json())})

    def metrics_text(self, argument: str) -> str:
        self._log("metrics_text", argument)
        with self._lock:
            calls = self._calls
        return json.dumps({"text": prometheus_text(json.loads(native.metrics_snapshot_json()), calls)})

    def usage_json(self, argument: str) -> str:
        self._log("usage_json", argument)
        return json.dumps({"caller": "anonymous" if argument == "{}" else "keyed", "requests": []})

    def usage_page(self, argument: str) -> str:
        self._log("usage_page", argument)
        return json.dumps({"html": "<!doctype html><title>Usage</title><p>No usage yet.</p>"})

    def close_thread_resources(self, argument: str) -> str:
        return "{}"


def main() -> int:
    print(f"tes_gateway_native {native.__version__}", flush=True)
    deployments, public_only = providers.from_environment(demo_provider.start)
    for d in deployments:
        print(f"provider {d.name}: {d.dialect} {d.model} at {d.url}", flush=True)
    config = {"host": HOST, "port": PORT, "callback_permits": 4, "graceful_timeout_seconds": 2.0,
              "public_upstreams_only": public_only}

    def listening() -> None:
        print(f"serving on http://{HOST}:{PORT} (virtual key {DEMO_KEY!r}); Ctrl-C stops", flush=True)

    native.serve(MinimalControlPlane(deployments), json.dumps(config), on_listening=listening)
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
