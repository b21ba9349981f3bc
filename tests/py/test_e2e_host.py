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

from gateway_harness import free_port, route_missing

pytestmark = pytest.mark.skipif(route_missing("/v1/chat/completions") or route_missing("/v1/messages"),
                                reason="the model routes are not served yet")

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROVIDER_VARIABLES = ("OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY")


@pytest.fixture(scope="module")
def host():
    port = free_port()
    env = {k: v for k, v in os.environ.items() if k not in PROVIDER_VARIABLES}
    env["GATEWAY_PORT"] = str(port)
    process = subprocess.Popen([sys.executable, str(ROOT / "examples" / "host.py")], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    base = f"http://127.0.0.1:{port}"
    deadline = time.monotonic() + 30
    while True:
        try:
            httpx.get(base + "/health/live", timeout=1)
            break
        except httpx.TransportError:
            assert process.poll() is None and time.monotonic() < deadline, "the host did not start"
            time.sleep(0.1)
    yield base
    process.terminate()
    output, _ = process.communicate(timeout=30)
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
