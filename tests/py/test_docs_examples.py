"""The README's examples run as written: its curl commands and SDK calls
against `make run`'s example host, its Python blocks in processes of their
own (the port moved off 8080). The example host gives request ids that do
not repeat across restarts."""
from __future__ import annotations

import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time

import httpx
import pytest

from gateway_harness import free_port, uninstrumented_env
from test_e2e_host import Host

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = (ROOT / "README.md").read_text()
BUILD = pathlib.Path(os.environ.get("GATEWAY_BUILD_DIR", ROOT / "build"))


def blocks(language: str) -> list[str]:
    return re.findall(rf"^```{language}\n(.*?)^```", README, re.S | re.M)


def shell_commands() -> list[tuple[str, str | None]]:
    """The curl commands of the README's shell blocks (continuation lines
    joined), each with the answer a comment line after it shows; every other
    line must be a comment or a way to start `make run`."""
    commands: list[tuple[str, str | None]] = []
    for block in blocks("sh"):
        for line in block.replace("\\\n", " ").splitlines():
            line = line.strip()
            if line.startswith("curl "):
                commands.append((line, None))
            elif line.startswith("# {") and commands:
                commands[-1] = (commands[-1][0], line[2:])
            else:
                assert line.startswith("#") or re.match(r"^(\w+=\S+ )*make run\b", line), line
    return commands


@pytest.fixture(scope="module")
def host():
    running = Host({})
    yield running.base
    running.stop()


@pytest.mark.skipif(shutil.which("curl") is None, reason="the README's commands need curl")
@pytest.mark.parametrize("command, shown", shell_commands())
def test_the_readme_curl_commands_answer(host, command, shown):
    port = host.rsplit(":", 1)[1]
    argv = shlex.split(command.replace("127.0.0.1:8080", f"127.0.0.1:{port}"), comments=True)
    env = uninstrumented_env()
    done = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip()
    if shown is not None:
        assert done.stdout.strip() == shown


def test_the_readme_sdk_example_answers(host):
    [sdk] = [b for b in blocks("python") if "import openai" in b]
    done = subprocess.run([sys.executable, "-c", sdk.replace("http://127.0.0.1:8080", host)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("Hello from the built-in demo provider.") == 4


PRELUDE = f"""
import json, sys, time, urllib.request
sys.path[:0] = [{str(BUILD / "python")!r}, {str(ROOT / "tests" / "py")!r}]
from gateway_harness import FakeControlPlane
control_plane = FakeControlPlane({{"readiness": "true"}})
store = []

def host_work(port):
    deadline = time.monotonic() + 30
    while True:
        try:
            print(urllib.request.urlopen(f"http://127.0.0.1:{{port}}/health/live", timeout=1).read().decode())
            return
        except OSError:
            assert time.monotonic() < deadline
            time.sleep(0.05)
"""


def run_block(block: str, stop_when_listening: bool = False) -> str:
    """Runs a README Python block in a process of its own on a free port; the
    block's `...` stands for the host's own work, here a liveness probe. With
    `stop_when_listening`, the process gets SIGTERM once the gateway listens."""
    port = free_port()
    assert block.count("8080") == 1
    code = PRELUDE + block.replace("8080", str(port)).replace("\n...\n", f"\nhost_work({port})\n")
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True)
    try:
        if stop_when_listening:
            deadline = time.monotonic() + 30
            while True:
                try:
                    httpx.get(f"http://127.0.0.1:{port}/health/live", timeout=1)
                    break
                except httpx.TransportError:
                    assert process.poll() is None and time.monotonic() < deadline, process.communicate()[1]
                    time.sleep(0.05)
            process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
    assert process.returncode == 0, err
    return out


def test_the_readme_python_interface_example_runs():
    [block] = [b for b in blocks("python") if "shutdown_handle()" in b]
    assert run_block(block).splitlines() == ["listening", '{"status":"live"}']


def test_the_readme_capture_example_runs_until_stopped():
    [block] = [b for b in blocks("python") if "CaptureCollector(" in b]
    run_block(block, stop_when_listening=True)


def test_the_example_host_gives_new_request_ids_after_a_restart():
    ids = []
    for _ in range(2):
        running = Host({})
        try:
            answer = httpx.post(running.base + "/v1/chat/completions", timeout=30,
                                headers={"authorization": "Bearer sk-demo"},
                                json={"model": "demo-model", "messages": [{"role": "user", "content": "hi"}]})
            ids.append((answer.headers["x-request-id"], answer.json()["id"]))
        finally:
            running.stop()
    assert ids[0][0] != ids[1][0] and ids[0][1] != ids[1][1]
