"""Batch and file pass-through end to end: the official `openai` SDK and raw
HTTP against the gateway and a fake control plane that records each payload."""
import base64
import contextlib
import json
import socket
import threading
import time

import h2.config
import h2.connection
import h2.events
import httpx
import openai
import pytest

from gateway_harness import FakeControlPlane, public_error, running_gateway, wait_for

KEY = "sk-test"
BATCH = {"id": "batch_1", "object": "batch", "endpoint": "/v1/chat/completions", "input_file_id": "file_1",
         "completion_window": "24h", "status": "validating", "created_at": 1700000000}
FILE = {"id": "file_1", "object": "file", "bytes": 3, "created_at": 1700000000, "filename": "in.jsonl",
        "purpose": "batch", "status": "processed"}


def envelope(body, status=200) -> str:
    return json.dumps({"status": status, "body": body})


@contextlib.contextmanager
def gateway_with(script: dict, **config):
    plane = FakeControlPlane({"authenticate": "{}", **script})
    with running_gateway(plane, **config) as gw:
        gw.plane = plane
        yield gw


def sdk(gw) -> openai.OpenAI:
    return openai.OpenAI(api_key=KEY, base_url=f"{gw.base_url}/v1", max_retries=0)


def payloads(plane, method) -> list:
    return [json.loads(c.argument) for c in plane.calls_to(method)]


def test_batches_through_the_sdk():
    script = {
        "batch_create": envelope(BATCH),
        "batch_retrieve": envelope(BATCH),
        "batch_cancel": envelope({**BATCH, "status": "cancelling"}),
        "batch_list": envelope({"object": "list", "data": [BATCH], "has_more": False}),
    }
    with gateway_with(script) as gw:
        client = sdk(gw)
        created = client.batches.create(completion_window="24h", endpoint="/v1/chat/completions",
                                        input_file_id="file_1", metadata={"k": "v"})
        assert created.id == "batch_1"
        assert json.dumps(payloads(gw.plane, "batch_create")[0]) == json.dumps(
            {"bearer_key": KEY, "input_file_id": "file_1", "endpoint": "/v1/chat/completions", "metadata": {"k": "v"}})
        assert client.batches.retrieve("batch_1").status == "validating"
        assert client.batches.cancel("batch_1").status == "cancelling"
        assert payloads(gw.plane, "batch_cancel") == [{"bearer_key": KEY, "batch_id": "batch_1"}]
        page = client.batches.list(limit=20, after="b0")
        assert [b.id for b in page.data] == ["batch_1"]
        assert json.dumps(payloads(gw.plane, "batch_list")[0]) == json.dumps(
            {"bearer_key": KEY, "limit": 20, "after": "b0"})
        # Only the create endpoints ask the control plane to accept the key first.
        assert len(gw.plane.calls_to("authenticate")) == 1


def test_files_through_the_sdk():
    content = b'{"custom_id":"1"}\n'
    script = {
        "file_create": envelope(FILE),
        "file_retrieve": envelope(FILE),
        "file_content": envelope({"content_b64": base64.b64encode(content).decode()}),
    }
    with gateway_with(script) as gw:
        client = sdk(gw)
        created = client.files.create(file=("in.jsonl", content), purpose="batch")
        assert created.id == "file_1"
        [sent] = payloads(gw.plane, "file_create")
        assert list(sent) == ["bearer_key", "purpose", "filename", "content_b64"]
        assert sent == {"bearer_key": KEY, "purpose": "batch", "filename": "in.jsonl",
                        "content_b64": base64.b64encode(content).decode()}
        assert client.files.retrieve("file_1").filename == "in.jsonl"
        assert client.files.content("file_1").content == content
        raw = httpx.get(f"{gw.base_url}/v1/files/file_1/content", headers={"authorization": f"Bearer {KEY}"})
        assert raw.headers["content-type"] == "application/jsonl"
        assert "x-request-id" not in raw.headers


def multipart(parts: list[tuple[str, dict, bytes]], boundary: str = "XyZ") -> bytes:
    out = b""
    for disposition, headers, data in parts:
        out += f"--{boundary}\r\nContent-Disposition: form-data; {disposition}\r\n".encode()
        for name, value in headers.items():
            out += f"{name}: {value}\r\n".encode()
        out += b"\r\n" + data + b"\r\n"
    return out + f"--{boundary}--\r\n".encode()


def upload(gw, body: bytes, content_type: str = "multipart/form-data; boundary=XyZ", key: str | None = KEY):
    headers = {"content-type": content_type}
    if key:
        headers["authorization"] = f"Bearer {key}"
    return httpx.post(f"{gw.base_url}/v1/files", content=body, headers=headers, timeout=30)


def test_upload_parts_and_purpose_charsets():
    with gateway_with({"file_create": envelope(FILE, 201)}) as gw:
        cases = [
            # (parts, expected purpose, expected filename, expected bytes)
            ([('name="file"', {}, b"abc")], "", "batch.jsonl", b"abc"),
            ([('name="purpose"', {"Content-Type": "text/plain; charset=windows-1252"}, b"\xe9"),
              ('name="file"; filename="a.jsonl"', {"Content-Type": "application/jsonl"}, b"one"),
              ('name="expires_after"', {}, b"3600"),
              ('name="file"', {}, b"two")], "\u00e9", "batch.jsonl", b"two"),
            ([('name="purpose"', {"Content-Type": "text/plain; charset=no-such"}, b"b\xffx"),
              ('name="file"; filename="x.jsonl"', {}, b"")], "b\ufffdx", "x.jsonl", b""),
            ([('name="purpose"', {"Content-Type": "text/plain; charset=utf-8"}, b"\xff\xfeb\x00a\x00"),
              ('name="File"', {}, b"skipped"), ('name="file"; filename="y"', {}, b"\x00\xff")],
             "ba", "y", b"\x00\xff"),
        ]
        for parts, purpose, filename, data in cases:
            r = upload(gw, multipart(parts))
            assert r.status_code == 201, r.text
            sent = payloads(gw.plane, "file_create")[-1]
            assert (sent["purpose"], sent["filename"], base64.b64decode(sent["content_b64"])) == (
                purpose, filename, data)


def test_upload_refusals():
    with gateway_with({"file_create": envelope(FILE)}) as gw:
        for content_type in ["application/json", "multipart/form-data", "text/plain; boundary=XyZ"]:
            r = upload(gw, b"{}", content_type)
            assert r.status_code == 400
            assert r.headers["content-type"] == "text/plain; charset=utf-8"
            assert r.text == "Invalid `boundary` for `multipart/form-data` request"
        assert not gw.plane.calls_to("authenticate")

        r = upload(gw, multipart([('name="File"', {}, b"x"), ('name="purpose"', {}, b"batch")]))
        assert r.status_code == 400
        assert r.json()["error"]["message"] == "The upload must carry a multipart part named file."
        r = upload(gw, multipart([('name="file"', {}, b"x")])[:-8])
        assert r.status_code == 400
        assert r.json()["error"] == {"message": "The multipart upload is malformed or truncated.",
                                     "type": "invalid_request_error", "param": None, "code": "invalid_request"}
        r = upload(gw, multipart([('name="file"', {}, b"x")]), key=None)
        assert r.status_code == 401
        assert len(gw.plane.calls_to("authenticate")) == 2
        assert not gw.plane.calls_to("file_create")


def test_upload_body_limit():
    limit = 115343360
    with gateway_with({"file_create": envelope(FILE)}) as gw:
        head = b'--XyZ\r\nContent-Disposition: form-data; name="file"\r\n\r\n'
        tail = b"\r\n--XyZ--\r\n"
        exact = head + b"a" * (limit - len(head) - len(tail)) + tail
        assert len(exact) == limit
        assert upload(gw, exact).status_code == 200
        assert len(base64.b64decode(payloads(gw.plane, "file_create")[0]["content_b64"])) == limit - len(head) - len(tail)

        over = head + b"a" * (limit - len(head) - len(tail) + 1) + tail
        r = upload(gw, over)
        assert r.status_code == 413
        assert r.json()["error"]["code"] == "request_too_large"

        def chunks():
            yield head
            for _ in range(111):
                yield b"a" * (1 << 20)
            yield tail

        r = httpx.post(f"{gw.base_url}/v1/files", content=chunks(), timeout=30,
                       headers={"content-type": "multipart/form-data; boundary=XyZ",
                                "authorization": f"Bearer {KEY}"})
        assert r.status_code == 413
        assert len(gw.plane.calls_to("file_create")) == 1


def test_batch_list_query_and_create_body():
    with gateway_with({"batch_list": envelope({"data": []}), "batch_create": envelope(BATCH)}) as gw:
        auth = {"authorization": f"Bearer {KEY}"}
        assert httpx.get(f"{gw.base_url}/v1/batches", headers=auth).status_code == 200
        assert payloads(gw.plane, "batch_list") == [{"bearer_key": KEY}]
        for query in ["limit=-1", "limit=", "limit=4294967296", "limit=1&limit=2"]:
            r = httpx.get(f"{gw.base_url}/v1/batches?{query}", headers=auth)
            assert r.status_code == 400, query
            assert r.text.startswith("Failed to deserialize query string: ")
        r = httpx.get(f"{gw.base_url}/v1/batches?other=1&after=", headers=auth)
        assert r.status_code == 200
        assert payloads(gw.plane, "batch_list")[-1] == {"bearer_key": KEY, "after": ""}
        assert len(gw.plane.calls_to("batch_list")) == 2

        url = f"{gw.base_url}/v1/batches"
        for body in [b"[1]", b'"x"', b"not json"]:
            r = httpx.post(url, content=body, headers={**auth, "content-type": "text/plain"})
            assert r.status_code == 400
            assert r.json()["error"]["message"] == "The request body must be a JSON object."
        httpx.post(url, content=b'{"completion_window":"24h","endpoint":"e","input_file_id":"f","metadata":null}',
                   headers=auth)
        httpx.post(url, content=b"{}", headers=auth)
        assert [json.dumps(p) for p in payloads(gw.plane, "batch_create")] == [
            json.dumps({"bearer_key": KEY, "endpoint": "e", "input_file_id": "f", "metadata": None})
            .replace('"endpoint": "e", "input_file_id": "f"', '"input_file_id": "f", "endpoint": "e"'),
            json.dumps({"bearer_key": KEY}),
        ]
        assert httpx.post(url, content=b"{}").status_code == 401


# A lone surrogate escape is refused naming where it stands, in chat's words;
# a whole pair and the character itself are passed on as the host's text.
def test_batch_create_names_a_lone_surrogate_as_chat_does():
    lone = b'{"input_file_id": "f",\n "metadata": {"note": "caf\\u00e9 \\ud83d"}}'
    with gateway_with({"batch_create": envelope(BATCH)}) as gw:
        auth = {"authorization": f"Bearer {KEY}", "content-type": "application/json"}
        refused = httpx.post(f"{gw.base_url}/v1/batches", content=lone, headers=auth)
        chat = httpx.post(f"{gw.base_url}/v1/chat/completions", content=lone, headers=auth)
        assert (refused.status_code, refused.json()) == (400, chat.json())
        assert "line 2 column" in refused.json()["error"]["message"]
        for note in ['"\\ud83d\\ude00 ok"', '"\U0001F642 \u4e16\u754c"']:
            body = ('{"input_file_id": "f", "metadata": {"note": %s}}' % note).encode()
            assert httpx.post(f"{gw.base_url}/v1/batches", content=body, headers=auth).status_code == 200
        assert [p["metadata"]["note"] for p in payloads(gw.plane, "batch_create")] == ["\U0001F600 ok", "\U0001F642 世界"]

        bad_path = httpx.get(f"{gw.base_url}/v1/batches/%FF", headers=auth)
        assert bad_path.status_code == 400 and bad_path.text.startswith("Invalid URL: ")


@pytest.mark.parametrize("reply,status,body", [
    ('{"status": 404, "body": {"error": {"message": "no"}}}', 404, b'{"error":{"message":"no"}}'),
    ('{"status": 201, "body": null}', 201, b"null"),
    ('{"status": 204, "body": {"a": 1}}', 204, b""),
    ('{"status": 304, "body": {"a": 1}}', 304, b""),
    ('{"status": 204}', 204, b""),
])
def test_reply_envelope_over_http(reply, status, body):
    # 204 and 304 name no length on HTTP/1.1; the connection still serves the
    # next request, so the empty answer ended where the client expected.
    length = None if status in (204, 304) else str(len(body))
    with gateway_with({"batch_retrieve": reply}) as gw:
        for http2 in (False, True):
            with httpx.Client(http1=not http2, http2=http2) as c:
                for _ in range(2):
                    r = c.get(f"{gw.base_url}/v1/batches/b1", headers={"authorization": f"Bearer {KEY}"})
                    assert (r.status_code, r.content) == (status, body)
                    if not http2:
                        assert r.headers.get("content-length") == length


def test_control_plane_refusal_and_capacity():
    with gateway_with({"batch_retrieve": public_error(404, "not_found", "No such batch.")}) as gw:
        with pytest.raises(openai.NotFoundError) as err:
            sdk(gw).batches.retrieve("b1")
        assert err.value.body["code"] == "not_found"

    # An upload that stalls mid-body holds its permit while it is read,
    # until the request deadline ends the read: only then does another
    # request get the permit (its own deadline comes half a second later).
    with gateway_with({"batch_cancel": envelope(BATCH)}, max_active_requests=1, request_timeout_seconds=1) as gw:
        with socket.create_connection(("127.0.0.1", gw.port)) as held:
            held.sendall(b"POST /v1/files HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n"
                         b"content-type: multipart/form-data; boundary=XyZ\r\n"
                         b"authorization: Bearer " + KEY.encode() + b"\r\n\r\n--XyZ\r\n")
            stalled = time.monotonic()
            for _ in range(250):
                if gw.plane.calls_to("authenticate"):
                    break
                time.sleep(0.02)
            time.sleep(max(0.0, stalled + 0.5 - time.monotonic()))
            r = httpx.post(f"{gw.base_url}/v1/batches/b1/cancel", headers={"authorization": f"Bearer {KEY}"},
                           timeout=30)
            assert time.monotonic() - stalled >= 0.9
            assert r.status_code == 200
            assert gw.plane.calls_to("batch_cancel")
            held.settimeout(5)
            assert held.recv(65536).startswith(b"HTTP/1.1 ")


UPLOAD_HEAD = (b"POST /v1/files HTTP/1.1\r\nhost: x\r\ncontent-length: 1000\r\n"
               b"content-type: multipart/form-data; boundary=XyZ\r\n"
               b"authorization: Bearer " + KEY.encode() + b"\r\n\r\n--XyZ\r\n")


def test_upload_past_the_deadline_is_answered_as_on_every_route():
    # Half an upload, then nothing: the request deadline ends the read, and
    # that is the gateway's timeout, not the client's malformed upload.
    with gateway_with({"file_create": envelope(FILE)}, request_timeout_seconds=1) as gw:
        with socket.create_connection(("127.0.0.1", gw.port)) as s:
            s.sendall(UPLOAD_HEAD)
            started = time.monotonic()
            s.settimeout(10)
            data = b""
            while b'"}' not in data and (chunk := s.recv(65536)):
                data += chunk
        assert 0.8 <= time.monotonic() - started < 6.0
        head, _, body = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 503 "), data
        assert json.loads(body)["error"]["code"] == "deadline_exceeded"
        assert not gw.plane.calls_to("file_create")


def h2_send(sock: socket.socket, conn: h2.connection.H2Connection, stream: int, size: int, end: bool,
            answers: dict) -> None:
    """Sends `size` body bytes on `stream` as the peer's windows allow; stops
    early when that stream is answered. Answers go into `answers`."""
    piece = b"a" * 16384
    give_up = time.monotonic() + 60
    while size > 0 and stream not in answers and time.monotonic() < give_up:
        room = min(conn.local_flow_control_window(stream), conn.max_outbound_frame_size, size)
        if room > 0:
            conn.send_data(stream, piece[:room], end_stream=end and room == size)
            size -= room
            sock.sendall(conn.data_to_send())
            continue
        h2_receive(sock, conn, answers)


def h2_receive(sock: socket.socket, conn: h2.connection.H2Connection, answers: dict) -> None:
    chunk = sock.recv(65536)
    if not chunk:
        raise ConnectionError("the gateway closed the connection")
    for event in conn.receive_data(chunk):
        if isinstance(event, h2.events.ResponseReceived):
            answers[event.stream_id] = [int(dict(event.headers)[b":status"]), b""]
        elif isinstance(event, h2.events.DataReceived):
            answers[event.stream_id][1] += event.data
            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
    sock.sendall(conn.data_to_send())


def test_upload_refused_as_busy_is_answered_as_on_every_route():
    # Two uploads on one HTTP/2 connection: the first holds 100 MiB, so the
    # second passes the bodies the connection may hold at once (128 MiB).
    with gateway_with({"file_create": envelope(FILE)}, request_timeout_seconds=60) as gw:
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        answers: dict = {}
        headers = [(":method", "POST"), (":scheme", "http"), (":authority", "t"), (":path", "/v1/files"),
                   ("content-type", "multipart/form-data; boundary=XyZ"), ("authorization", f"Bearer {KEY}")]
        with socket.create_connection(("127.0.0.1", gw.port)) as s:
            s.settimeout(20)
            s.sendall(conn.data_to_send())
            conn.send_headers(1, headers)
            conn.send_data(1, b'--XyZ\r\nContent-Disposition: form-data; name="file"\r\n\r\n')
            h2_send(s, conn, 1, 100 << 20, False, answers)
            conn.send_headers(3, headers)
            conn.send_data(3, b'--XyZ\r\nContent-Disposition: form-data; name="file"\r\n\r\n')
            h2_send(s, conn, 3, 60 << 20, True, answers)
            for _ in range(1000):
                if 3 in answers and answers[3][1].endswith(b"}"):
                    break
                h2_receive(s, conn, answers)
        status, body = answers[3]
        assert status == 503, body
        assert json.loads(body)["error"] == {
            "message": "The gateway is holding as many request bodies as it can. Retry later.",
            "type": "api_error", "param": None, "code": "gateway_unavailable"}
        assert 1 not in answers
        assert not gw.plane.calls_to("file_create")


def test_batch_request_that_finds_no_permit_in_time_is_told_the_gateway_is_at_capacity():
    # A batch creation whose two control-plane calls each take most of the
    # request timeout holds the only permit past the time another request
    # waits for it: that one is answered 429 and never reaches the control
    # plane, while the holder is still answered in full. Seconds, not
    # fractions of one, so that a loaded machine that is slow to send the
    # second request still sends it well inside the holder's hold.
    def slow(answer: str):
        def method(argument: str) -> str:
            time.sleep(3.2)
            return answer
        return method

    script = {"authenticate": slow("{}"), "batch_create": slow(envelope(BATCH)), "batch_retrieve": envelope(BATCH)}
    with gateway_with(script, max_active_requests=1, request_timeout_seconds=5) as gw:
        held = []
        holder = threading.Thread(target=lambda: held.append(sdk(gw).batches.create(
            input_file_id="file_1", endpoint="/v1/chat/completions", completion_window="24h")))
        holder.start()
        for _ in range(250):
            if gw.plane.calls_to("authenticate"):
                break
            time.sleep(0.02)
        started = time.monotonic()
        r = httpx.get(f"{gw.base_url}/v1/batches/b1", headers={"authorization": f"Bearer {KEY}"}, timeout=30)
        waited = time.monotonic() - started
        holder.join(30)
        assert r.status_code == 429, r.text
        assert r.json()["error"] == {"message": "The gateway is at capacity; retry the batch request shortly.",
                                     "type": "api_error", "param": None, "code": "unavailable_route"}
        assert waited >= 4.0
        assert not gw.plane.calls_to("batch_retrieve")
        assert [b.id for b in held] == ["batch_1"]


def slow(answer: str, seconds: float):
    """A control-plane method that takes `seconds` before it answers."""
    def method(argument: str) -> str:
        time.sleep(seconds)
        return answer
    return method


# (the methods the host is slow in, the request) — each request's calls take
# longer than its whole deadline.
SLOW_CALLS = [
    ("batch_create", ("authenticate", "batch_create"),
     lambda gw, auth: httpx.post(f"{gw.base_url}/v1/batches", headers=auth, timeout=30,
                                 json={"input_file_id": "file_1", "endpoint": "/v1/chat/completions"})),
    ("batch_list", ("batch_list",),
     lambda gw, auth: httpx.get(f"{gw.base_url}/v1/batches", headers=auth, timeout=30)),
    ("file_create", ("authenticate", "file_create"),
     lambda gw, auth: httpx.post(f"{gw.base_url}/v1/files", headers=auth, timeout=30,
                                 files={"file": ("in.jsonl", b'{"custom_id":"1"}\n')}, data={"purpose": "batch"})),
    ("file_content", ("file_content",),
     lambda gw, auth: httpx.get(f"{gw.base_url}/v1/files/file_1/content", headers=auth, timeout=30)),
]


@pytest.mark.parametrize("method, slow_methods, send", SLOW_CALLS, ids=[row[0] for row in SLOW_CALLS])
def test_a_host_slower_than_the_request_deadline_is_waited_for(method, slow_methods, send):
    # The host creates what it was asked for whatever the deadline: a 503 in
    # its place would make the client retry a call that succeeded.
    replies = {"authenticate": "{}", "batch_create": envelope(BATCH, 201), "batch_list": envelope({"data": [BATCH]}),
               "file_create": envelope(FILE, 201), "file_content": envelope({"content_b64": "eyJpZCI6MX0K"})}
    script = {name: slow(replies[name], 1.6) if name in slow_methods else replies[name] for name in replies}
    with gateway_with(script, request_timeout_seconds=1) as gw:
        started = time.monotonic()
        r = send(gw, {"authorization": f"Bearer {KEY}"})
        waited = time.monotonic() - started
    assert waited >= 1.6 * len(slow_methods)
    expected = json.loads(replies[method])
    assert r.status_code == expected["status"], r.text
    if method == "file_content":
        assert r.content == base64.b64decode(expected["body"]["content_b64"])
    else:
        assert r.json() == expected["body"]
    assert len(gw.plane.calls_to(method)) == 1


def test_a_client_that_leaves_a_slow_call_gives_its_permit_back():
    # The only permit is held by a call the host does not answer; its client
    # leaves after half a second, and the next request gets the permit then,
    # not after the host's answer (its own wait of one second would have
    # ended in a 429 long before).
    release = threading.Event()

    def stuck(argument: str) -> str:
        release.wait(10)
        return envelope(BATCH)

    script = {"batch_retrieve": stuck, "batch_cancel": envelope(BATCH)}
    with gateway_with(script, max_active_requests=1, request_timeout_seconds=1) as gw:
        try:
            with pytest.raises(httpx.ReadTimeout):
                httpx.get(f"{gw.base_url}/v1/batches/b1", headers={"authorization": f"Bearer {KEY}"},
                          timeout=httpx.Timeout(30, read=0.5))
            r = httpx.post(f"{gw.base_url}/v1/batches/b1/cancel", headers={"authorization": f"Bearer {KEY}"},
                           timeout=30)
            assert r.status_code == 200, r.text
            assert not release.is_set()
        finally:
            release.set()


def raw_create(path: str) -> bytes:
    """A whole HTTP/1.1 create request, head and body, as one client sends it."""
    if path == "/v1/files":
        boundary = "b82"
        body = (f'--{boundary}\r\ncontent-disposition: form-data; name="purpose"\r\n\r\nbatch\r\n'
                f'--{boundary}\r\ncontent-disposition: form-data; name="file"; filename="in.jsonl"\r\n'
                f'content-type: application/jsonl\r\n\r\n{{"custom_id":"1"}}\n\r\n--{boundary}--\r\n').encode()
        content_type = f"multipart/form-data; boundary={boundary}"
    else:
        body = json.dumps({"input_file_id": "file_1", "endpoint": "/v1/chat/completions"}).encode()
        content_type = "application/json"
    return (f"POST {path} HTTP/1.1\r\nhost: gw\r\nauthorization: Bearer {KEY}\r\n"
            f"content-type: {content_type}\r\ncontent-length: {len(body)}\r\n\r\n").encode() + body


@pytest.mark.parametrize("wait", ["permit", "authenticate"])
@pytest.mark.parametrize("path, create", [("/v1/files", "file_create"), ("/v1/batches", "batch_create")])
def test_an_http1_client_that_leaves_a_create_before_its_body_is_read_is_gone(path, create, wait):
    # The client sent its whole request and closed while the route waited
    # (for the permit, or for the host's word on its key) with the body
    # unread: its permit comes back at once, and nothing is created for it.
    release = threading.Event()

    def held(reply: str):
        def answer(argument: str) -> str:
            release.wait(10)
            return reply
        return answer

    script = {create: envelope(FILE if create == "file_create" else BATCH), "batch_list": envelope({"data": []}),
              "batch_retrieve": held(envelope(BATCH)) if wait == "permit" else envelope(BATCH),
              "authenticate": held("{}") if wait == "authenticate" else "{}"}
    auth = {"authorization": f"Bearer {KEY}"}
    with gateway_with(script, max_active_requests=1, request_timeout_seconds=20) as gw:
        try:
            holder = None
            if wait == "permit":
                holder = threading.Thread(target=lambda: httpx.get(f"{gw.base_url}/v1/batches/b1", headers=auth,
                                                                   timeout=30))
                holder.start()
                wait_for(lambda: gw.plane.calls_to("batch_retrieve"))
            host, port = gw.base_url.removeprefix("http://").split(":")
            with socket.create_connection((host, int(port))) as client:
                client.sendall(raw_create(path))
                if wait == "authenticate":
                    wait_for(lambda: gw.plane.calls_to("authenticate"))
                time.sleep(0.3)
            # The departure reaches the gateway while the route still waits:
            # released at once, the permit could be handed over before the
            # client's end of stream is seen.
            time.sleep(0.3)
            if wait == "permit":
                release.set()
                holder.join(10)
            # The permit is free within a second of the departure, while the
            # host may still be deciding on the departed client's key.
            started = time.monotonic()
            r = httpx.get(f"{gw.base_url}/v1/batches", headers=auth, timeout=30)
            assert r.status_code == 200, r.text
            assert time.monotonic() - started < 1
            release.set()
            time.sleep(0.5)
            assert gw.plane.calls_to(create) == []
            assert len(gw.plane.calls_to("authenticate")) == (1 if wait == "authenticate" else 0)
        finally:
            release.set()


class DocumentedBatchHost:
    """A file and batch host written from docs/control-plane.md alone: each
    method reads its argument by the documented names, the caller's key as
    `bearer_key`, and keeps files and batches in memory."""

    def __init__(self) -> None:
        self.files: dict[str, dict] = {}
        self.contents: dict[str, bytes] = {}
        self.batches: dict[str, dict] = {}
        self.arguments: list[tuple[str, list[str]]] = []  # (method, member names in order)

    def _read(self, method: str, argument: str) -> tuple[dict, str | None]:
        """The argument, and the envelope of a refused key (or None)."""
        arg = json.loads(argument)
        self.arguments.append((method, list(arg)))
        if arg["bearer_key"] != KEY:
            return arg, envelope({"error": {"message": "Unknown key.", "code": "invalid_key"}}, 401)
        return arg, None

    def authenticate(self, argument: str) -> str:
        if json.loads(argument)["raw_key"] != KEY:
            raise public_error(401, "invalid_key", "Unknown key.", "authentication_error")
        return "{}"

    def file_create(self, argument: str) -> str:
        arg, refused = self._read("file_create", argument)
        if refused:
            return refused
        file_id = f"file-{len(self.files)}"
        data = base64.b64decode(arg["content_b64"], validate=True)
        self.contents[file_id] = data
        self.files[file_id] = {"id": file_id, "object": "file", "bytes": len(data), "created_at": 1700000000,
                               "filename": arg["filename"], "purpose": arg["purpose"], "status": "processed"}
        return envelope(self.files[file_id])

    def file_retrieve(self, argument: str) -> str:
        arg, refused = self._read("file_retrieve", argument)
        if refused:
            return refused
        if arg["file_id"] not in self.files:
            return envelope({"error": {"message": "No such file.", "type": "invalid_request_error"}}, 404)
        return envelope(self.files[arg["file_id"]])

    def file_content(self, argument: str) -> str:
        arg, refused = self._read("file_content", argument)
        return refused or envelope({"content_b64": base64.b64encode(self.contents[arg["file_id"]]).decode()})

    def batch_create(self, argument: str) -> str:
        arg, refused = self._read("batch_create", argument)
        if refused:
            return refused
        batch_id = f"batch-{len(self.batches)}"
        self.batches[batch_id] = {"id": batch_id, "object": "batch", "endpoint": arg["endpoint"],
                                  "input_file_id": arg["input_file_id"], "metadata": arg.get("metadata"),
                                  "completion_window": "24h", "status": "validating", "created_at": 1700000000}
        return envelope(self.batches[batch_id])

    def batch_retrieve(self, argument: str) -> str:
        arg, refused = self._read("batch_retrieve", argument)
        return refused or envelope(self.batches[arg["batch_id"]])

    def batch_cancel(self, argument: str) -> str:
        arg, refused = self._read("batch_cancel", argument)
        if refused:
            return refused
        self.batches[arg["batch_id"]]["status"] = "cancelling"
        return envelope(self.batches[arg["batch_id"]])

    def batch_list(self, argument: str) -> str:
        arg, refused = self._read("batch_list", argument)
        if refused:
            return refused
        ids = sorted(self.batches)
        if "after" in arg:
            ids = [i for i in ids if i > arg["after"]]
        page = ids[:arg.get("limit", 20)]
        return envelope({"object": "list", "data": [self.batches[i] for i in page],
                         "has_more": len(page) < len(ids)})

    def close_thread_resources(self, argument: str) -> str:
        return "{}"


def test_a_host_written_from_the_documented_arguments_serves_the_sdk():
    from test_docs_contract import DOC, doc_table, names

    host = DocumentedBatchHost()
    with running_gateway(host) as gw:
        client = sdk(gw)
        content = b'{"custom_id":"1","method":"POST","url":"/v1/chat/completions","body":{}}\n'
        uploaded = client.files.create(file=("requests.jsonl", content), purpose="batch")
        assert (uploaded.id, uploaded.filename, uploaded.bytes) == ("file-0", "requests.jsonl", len(content))
        assert client.files.retrieve("file-0").purpose == "batch"
        assert client.files.content("file-0").content == content
        with pytest.raises(openai.NotFoundError):
            client.files.retrieve("file-9")
        for window in range(3):
            created = client.batches.create(input_file_id="file-0", endpoint="/v1/chat/completions",
                                            completion_window="24h", metadata={"run": str(window)})
            assert created.metadata == {"run": str(window)}
        assert client.batches.retrieve("batch-1").input_file_id == "file-0"
        assert client.batches.cancel("batch-1").status == "cancelling"
        assert [b.id for b in client.batches.list(limit=1, after="batch-0").data] == ["batch-1"]
        assert [b.id for b in client.batches.list().data] == ["batch-0", "batch-1", "batch-2"]
        stranger = openai.OpenAI(api_key="sk-other", base_url=f"{gw.base_url}/v1", max_retries=0)
        with pytest.raises(openai.AuthenticationError):
            stranger.batches.list()
    # Every member the gateway sent is one the table names for that method,
    # in the table's order, and every member the table names was sent.
    documented = {names(row[1])[0]: ["bearer_key"] + names(row[2])
                  for row in doc_table(DOC, "batch-arguments")}
    sent: dict[str, set[str]] = {}
    for method, members in host.arguments:
        assert members == [m for m in documented[method] if m in members], (method, members)
        sent.setdefault(method, set()).update(members)
    assert {method: set(members) for method, members in documented.items()} == sent
