"""`make run`'s example host answers the model routes offline, from its
built-in demo provider, through the official SDKs."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import time

import anthropic
import httpx
import openai
import pytest

from fake_providers import FakeProvider, Reply, anthropic_stream, openai_stream
from gateway_harness import free_port

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROVIDER_VARIABLES = ("OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL")


class Host:
    """examples/host.py in a process of its own, with `variables` in its environment."""

    def __init__(self, variables: dict[str, str]):
        port = free_port()
        env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARIABLES}
        env.update(variables, GATEWAY_PORT=str(port))
        self.process = subprocess.Popen([sys.executable, str(ROOT / "examples" / "host.py")], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 30
        while True:
            try:
                httpx.get(self.base + "/health/live", timeout=1)
                return
            except httpx.TransportError:
                assert self.process.poll() is None and time.monotonic() < deadline, "the host did not start"
                time.sleep(0.1)

    def stop(self) -> str:
        """Stops the host; its printed output."""
        self.process.terminate()
        return self.process.communicate(timeout=30)[0]


@pytest.fixture(scope="module")
def host():
    running = Host({})
    yield running.base
    output = running.stop()
    assert "sk-demo" not in "\n".join(line for line in output.splitlines() if "control plane:" in line)


def test_chat_completion_offline(host):
    client = openai.OpenAI(base_url=host + "/v1", api_key="sk-demo", max_retries=0, timeout=30)
    completion = client.chat.completions.create(model="demo-model", messages=[{"role": "user", "content": "hi"}])
    assert completion.choices[0].message.content.endswith("You said: hi")
    chunks = client.chat.completions.create(model="demo-model", messages=[{"role": "user", "content": "hi"}],
                                            stream=True)
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices).startswith("Hello")


def test_messages_offline(host):
    client = anthropic.Anthropic(base_url=host, api_key="sk-demo", max_retries=0, timeout=30)
    message = client.messages.create(model="demo-model", max_tokens=64, messages=[{"role": "user", "content": "hi"}])
    assert message.content[0].text.endswith("You said: hi")
    assert client.messages.count_tokens(model="demo-model", messages=[{"role": "user", "content": "hi"}]) \
        .input_tokens > 0


def test_configured_providers_get_their_keys_and_the_output_shows_none():
    with FakeProvider() as provider:
        provider.script("/v1/chat/completions", Reply(sse=openai_stream("from openai")))
        provider.script("/anthropic/v1/messages", Reply(sse=anthropic_stream("from anthropic")))
        running = Host({"OPENAI_API_KEY": "sk-openai-marker", "OPENAI_BASE_URL": provider.url("/v1"),
                        "ANTHROPIC_API_KEY": "sk-ant-marker", "ANTHROPIC_BASE_URL": provider.url("/anthropic")})
        try:
            chat = openai.OpenAI(base_url=running.base + "/v1", api_key="sk-demo", max_retries=0, timeout=30)
            completion = chat.chat.completions.create(model="demo-model",
                                                      messages=[{"role": "user", "content": "hi"}])
            assert completion.choices[0].message.content == "from openai"
            messages = anthropic.Anthropic(base_url=running.base, api_key="sk-demo", max_retries=0, timeout=30)
            message = messages.messages.create(model="demo-model", max_tokens=64,
                                               messages=[{"role": "user", "content": "hi"}])
            assert message.content[0].text == "from anthropic"
        finally:
            output = running.stop()
        [to_openai] = provider.requests_to("/v1/chat/completions")
        assert to_openai.headers["authorization"] == "Bearer sk-openai-marker"
        assert to_openai.body["model"] == "gpt-4o-mini" and to_openai.body["stream"] is True
        [to_anthropic] = provider.requests_to("/anthropic/v1/messages")
        assert to_anthropic.headers["x-api-key"] == "sk-ant-marker"
        assert "provider openai" in output and "marker" not in output


def test_an_anthropic_base_url_alone_is_used_without_a_key():
    # As OPENAI_BASE_URL alone is: a server of the operator's that needs no key.
    with FakeProvider() as provider:
        provider.script("/anthropic/v1/messages", Reply(sse=anthropic_stream("from anthropic")))
        running = Host({"ANTHROPIC_BASE_URL": provider.url("/anthropic")})
        try:
            messages = anthropic.Anthropic(base_url=running.base, api_key="sk-demo", max_retries=0, timeout=30)
            message = messages.messages.create(model="demo-model", max_tokens=64,
                                               messages=[{"role": "user", "content": "hi"}])
        finally:
            output = running.stop()
        assert message.content[0].text == "from anthropic"
        [to_anthropic] = provider.requests_to("/anthropic/v1/messages")
        assert "x-api-key" not in to_anthropic.headers
        assert to_anthropic.headers["anthropic-version"] == "2023-06-01"
        assert "provider anthropic" in output


def test_responses_answers_echo_the_request_through_the_envelope(host):
    body = {"model": "demo-model", "input": "hi", "instructions": "Be brief.", "metadata": {"ticket": "T-1"},
            "temperature": 0.2, "max_output_tokens": 64, "parallel_tool_calls": False}
    response = httpx.post(host + "/v1/responses", json=body, headers={"authorization": "Bearer sk-demo"}, timeout=30)
    assert response.status_code == 200, response.text
    answer = response.json()
    assert {key: answer[key] for key in ("metadata", "temperature", "max_output_tokens", "parallel_tool_calls")} == \
        {"metadata": {"ticket": "T-1"}, "temperature": 0.2, "max_output_tokens": 64, "parallel_tool_calls": False}


def test_the_metrics_text_is_the_data_planes_in_prometheus_format(host):
    from test_docs_operations import parse_exposition

    response = httpx.get(host + "/metrics", timeout=30)
    assert response.headers["content-type"] == "text/plain; version=0.0.4; charset=utf-8"
    families = parse_exposition(response.text)
    assert {"tes_gateway_control_plane_calls_total", "tes_gateway_requests_total",
            "tes_gateway_bridge_call_milliseconds"} <= set(families)


def test_a_provider_that_cannot_be_reached_is_named_in_the_hosts_output():
    running = Host({"OPENAI_BASE_URL": "http://127.0.0.1:1/v1"})
    try:
        response = httpx.post(running.base + "/v1/chat/completions", headers={"authorization": "Bearer sk-demo"},
                              json={"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]},
                              timeout=30)
    finally:
        output = running.stop()
    assert response.status_code == 502
    assert "attempt failed: transport: " in output
