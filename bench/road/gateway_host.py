#!/usr/bin/env python3
"""The gateway leg of the road benchmark: `serve` under a trivial control plane.

Every key is accepted, nothing is captured, no guardrail runs, and every
request is admitted with one rung pointing at the mock provider on
127.0.0.1: the chat route's requests at its OpenAI-style chat endpoint, the
messages route's at its Anthropic-style messages endpoint. The provider is
always asked to stream; the gateway collects the stream for a client that
did not ask for one. Prints "listening" once the server accepts connections
and serves until SIGTERM or SIGINT.

usage: gateway_host.py BUILD_DIR PORT MOCK_PORT
"""
import itertools
import json
import re
import os
import sys


class TrivialControlPlane:
    """Answers what the chat and messages routes ask, as cheaply as it can.

    Its Python runs under one interpreter lock for all bridge threads, so it
    bounds the gateway's throughput: the admission document is spliced into
    a text made once, and the other answers are constants.
    """

    def __init__(self, native, mock_port):
        self._native = native
        self._ids = itertools.count()
        base = f"http://127.0.0.1:{mock_port}"
        self._documents = {
            False: _document_template(base + "/v1/chat/completions", "openai_compatible",
                                      {"authorization": "Bearer mock"}),
            True: _document_template(base + "/v1/messages", "anthropic_messages",
                                     {"x-api-key": "mock", "anthropic-version": "2023-06-01"}),
        }

    def authenticate(self, argument):
        return "{}"

    def admit(self, argument):
        call = json.loads(argument)
        body = json.loads(call["body"])
        messages = call.get("surface") == "messages"
        payload = dict(body, model="mock-model", stream=True)
        include_usage = False
        if not messages:
            include_usage = bool((body.get("stream_options") or {}).get("include_usage"))
            payload["stream_options"] = {"include_usage": True}
        parts = self._documents[messages]
        values = {"ID": f'"req-{next(self._ids)}"', "ALIAS": json.dumps(body.get("model", "bench-model")),
                  "STREAM": "true" if body.get("stream") is True else "false",
                  "USAGE": "true" if include_usage else "false", "PAYLOAD": json.dumps(payload)}
        filled = parts[:]
        filled[1::2] = [values[name] for name in parts[1::2]]
        return "".join(filled)

    def start_attempt(self, argument):
        # One rung, one attempt: a second start means the first failed.
        if '"attempt_ordinal":0,' not in argument:
            return '{"exhausted":true}'
        return f'{{"attempt_id":"att-{next(self._ids)}","route_depth":0}}'

    def settle(self, argument):
        return "{}"

    def abandon(self, argument):
        return "{}"

    def readiness(self, argument):
        return "true"

    def metrics_json(self, argument):
        return self._native.metrics_snapshot_json()

    def close_thread_resources(self, argument):
        return "{}"


_SLOT = re.compile(r'"@(\w+)@"')


def _document_template(url, dialect, headers):
    """The admission document as literal texts alternating with slot names."""
    rung = {"provider": "mock", "deployment_id": "mock-1", "dialect": dialect, "url": url, "headers": headers,
            "timeout_seconds": 60, "upstream_payload": "@PAYLOAD@", "idempotency_key": "@ID@"}
    document = {"request_id": "@ID@", "alias": "@ALIAS@", "alias_revision_id": "rev-1", "stream": "@STREAM@",
                "include_usage": "@USAGE@", "exact_model_id": "mock-model", "route_reason": "bench",
                "route": [rung], "maximum_total_attempts": 1, "maximum_same_deployment_attempts": 1,
                "output_guardrail": "off"}
    return _SLOT.split(json.dumps(document, separators=(",", ":")))


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    build, port, mock_port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    sys.path.insert(0, os.path.join(build, "python"))
    import tes_gateway_native as native

    config = {
        "host": "127.0.0.1",
        "port": port,
        # Room for the thousand concurrent streams of the memory figure.
        "max_active_requests": 4096,
        "public_upstreams_only": False,
    }
    # `serve` stops on SIGTERM and SIGINT by itself.
    native.serve(TrivialControlPlane(native, mock_port), json.dumps(config),
                 on_listening=lambda: print("listening", flush=True))


if __name__ == "__main__":
    main()
