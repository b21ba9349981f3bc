"""examples/nginx-proxy.conf as an operator would use it: nginx ends TLS in
front of the example host, with only the port, the certificate and the
gateway's address replaced, and a streamed SDK call over HTTP/2, a
WebSocket Responses call over `wss:`, a chat over nginx's default body
limit and one past the gateway's own limit (answered by the gateway, in
JSON) all go through it, each claiming another address in `X-Real-IP`
that the gateway never sees."""
from __future__ import annotations

import json
import os
import pathlib
import pwd
import shutil
import socket
import ssl
import subprocess
import time

import httpx
import httpx2
import openai
import pytest
from websockets.sync.client import connect

from gateway_harness import free_port, uninstrumented_env
from test_e2e_host import Host

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = (ROOT / "examples" / "nginx-proxy.conf").read_text()
NGINX = shutil.which("nginx") or next((p for p in ("/usr/sbin/nginx",) if os.access(p, os.X_OK)), None)

pytestmark = [
    pytest.mark.skipif(NGINX is None or shutil.which("openssl") is None,
                       reason="nginx or openssl is not installed (scripts/setup.sh installs both)"),
    # One proxy serves the module, and its teardown checks what every test
    # had admitted: the tests run on one worker.
    pytest.mark.xdist_group("nginx_proxy"),
]

# What a client puts in X-Real-IP, hoping to be taken for another.
CLAIMED_ADDRESS = "203.0.113.7"

MAIN = """\
daemon off;
{user}worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/body;
  proxy_temp_path {tmp}/proxy;
  fastcgi_temp_path {tmp}/fastcgi;
  uwsgi_temp_path {tmp}/uwsgi;
  scgi_temp_path {tmp}/scgi;
  include {tmp}/gateway.conf;
}}
"""


def replaced(text: str, old: str, new: str) -> str:
    assert text.count(old) == 1, old
    return text.replace(old, new)


def self_signed(tmp: pathlib.Path) -> str:
    """A certificate for localhost and its key in `tmp`; the certificate's path."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-keyout", str(tmp / "key.pem"), "-out", str(tmp / "cert.pem"), "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True, timeout=60,
                   env=uninstrumented_env())
    return str(tmp / "cert.pem")


def trusting(certificate: str) -> ssl.SSLContext:
    """A client context of its own: httpx sets the protocols it offers on the context it is given."""
    return ssl.create_default_context(cafile=certificate)


@pytest.fixture(scope="module")
def proxy(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("nginx")
    certificate = self_signed(tmp)
    gateway = Host({})
    port = free_port()
    config = replaced(EXAMPLE, "listen 443 ssl http2;", f"listen 127.0.0.1:{port} ssl http2;")
    config = replaced(config, "/etc/ssl/certs/gateway.pem;", f"{tmp}/cert.pem;")
    config = replaced(config, "/etc/ssl/private/gateway.key;", f"{tmp}/key.pem;")
    config = replaced(config, "server 127.0.0.1:8080;", f"server {gateway.base.removeprefix('http://')};")
    (tmp / "gateway.conf").write_text(config)
    # Run as root, nginx hands its workers to another user, who could not
    # reach this folder: they stay with the user who runs the test.
    user = f"user {pwd.getpwuid(os.geteuid()).pw_name};\n" if os.geteuid() == 0 else ""
    (tmp / "nginx.conf").write_text(MAIN.format(user=user, tmp=tmp))
    process = subprocess.Popen([NGINX, "-p", str(tmp), "-c", str(tmp / "nginx.conf"), "-e", str(tmp / "error.log")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=uninstrumented_env())
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert process.poll() is None, process.stderr.read() if process.stderr else ""
                assert time.monotonic() < deadline, "nginx did not start"
                time.sleep(0.1)
        yield f"https://localhost:{port}", certificate
    finally:
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        output = gateway.stop()
    # The address a client claimed was overwritten with the one nginx saw.
    admitted = [line for line in output.splitlines() if line.startswith("control plane: admit(")]
    assert admitted and all('"client_ip": "127.0.0.1"' in line for line in admitted)
    assert CLAIMED_ADDRESS not in output


def test_a_streamed_sdk_call_goes_through_the_proxy_over_http2(proxy):
    base, certificate = proxy
    with httpx2.Client(verify=trusting(certificate), http2=True, timeout=30,
                       headers={"x-real-ip": CLAIMED_ADDRESS}) as http:
        health = http.get(base + "/health/live")
        assert (health.status_code, health.http_version) == (200, "HTTP/2")
        client = openai.OpenAI(base_url=base + "/v1", api_key="sk-demo", max_retries=0, http_client=http)
        chunks = client.chat.completions.create(model="demo-model", stream=True,
                                                messages=[{"role": "user", "content": "hi"}])
        text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    assert text.startswith("Hello") and text.endswith("You said: hi")


def test_a_chat_over_nginxs_default_body_limit_reaches_the_gateway(proxy):
    base, certificate = proxy
    content = "a" * (2 << 20)
    with httpx.Client(verify=trusting(certificate), http2=True, timeout=60,
                      headers={"x-real-ip": CLAIMED_ADDRESS}) as http:
        answer = http.post(base + "/v1/chat/completions", headers={"authorization": "Bearer sk-demo"},
                           json={"model": "demo-model", "messages": [{"role": "user", "content": content}]})
    # The gateway's own answer (the example host's demo provider takes no
    # more than 1 MiB either), not nginx's HTML 413.
    assert answer.headers["content-type"] == "application/json", answer.text[:200]
    assert answer.json()["error"]["code"] == "invalid_request"


def test_a_body_one_past_the_gateways_limit_gets_the_gateways_json_413(proxy):
    base, certificate = proxy
    body = b"a" * ((64 << 20) + 1)
    with httpx.Client(verify=trusting(certificate), timeout=120) as http:
        answer = http.post(base + "/v1/chat/completions", content=body,
                           headers={"authorization": "Bearer sk-demo", "content-type": "application/json",
                                    "x-real-ip": CLAIMED_ADDRESS})
    assert answer.status_code == 413, answer.text[:200]
    assert answer.headers["content-type"] == "application/json", answer.text[:200]
    assert answer.json()["error"]["code"] == "request_too_large"


def test_a_websocket_responses_call_goes_through_the_proxy(proxy):
    base, certificate = proxy
    url = base.replace("https://", "wss://") + "/v1/responses"
    with connect(url, ssl=trusting(certificate),
                 additional_headers={"Authorization": "Bearer sk-demo", "X-Real-IP": CLAIMED_ADDRESS},
                 open_timeout=30, max_size=None) as ws:
        ws.send(json.dumps({"type": "response.create", "model": "demo-model", "input": "hi"}))
        types = []
        while not types or types[-1] not in ("response.completed", "response.failed", "error"):
            types.append(json.loads(ws.recv(timeout=30))["type"])
    assert types[0] == "response.created" and types[-1] == "response.completed", types
