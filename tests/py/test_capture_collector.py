"""CaptureCollector: construction, the request methods, delivery to a Python sink, close."""
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import tes_gateway_native as native


def config(**over):
    c = {
        "delivery": {"maximum_records": 8, "maximum_bytes": 16777216, "maximum_record_bytes": 1048576},
        "maximum_pending_records": 8,
        "maximum_pending_bytes": 1048576,
        "maximum_request_bytes": 65536,
        "maximum_response_bytes": 65536,
        "ttl_seconds": 60,
        "settlement_required": False,
    }
    c.update(over)
    return json.dumps(c)


def without(key):
    c = json.loads(config())
    del c[key]
    return json.dumps(c)


def local(retention_seconds=60, **over):
    """A SQLite store's configuration for `config()`, one enabled binding."""
    c = {"database_path": "/nonexistent/captures.db", "queue_capacity": 8,
         "bindings": [{"alias": "a", "policy": {
             "scope": {"user_id": "u", "application_id": "p"}, "enabled": True, "maximum_experiences": 10,
             "maximum_storage_bytes": 1048576, "maximum_experience_bytes": 65536,
             "retention_seconds": retention_seconds}}]}
    c.update(over)
    return json.dumps(c)


def request(request_id, context=None):
    return json.dumps({
        "request_id": request_id,
        "scope": {"organization_id": "o", "identity_id": "i", "application_id": "a"},
        "protocol": "responses",
        "context": context or {"schema_version": 1, "request": {"messages": ["hi"]}},
    })


class Sink:
    def __init__(self, accept=True):
        self.records = []
        self.accept = accept
        self.lock = threading.Lock()

    def __call__(self, text):
        with self.lock:
            self.records.append(json.loads(text))
        return self.accept


@pytest.mark.parametrize("make, message", [
    (lambda: native.CaptureCollector(config(), 3), "capture sink must be callable"),
    # Each configuration error names the member and the rule it breaks.
    (lambda: native.CaptureCollector("{", Sink()), "invalid capture configuration: EOF while parsing an object at line 1 column 1"),
    # An unknown member is named when its name is an identifier; any other
    # name is input that a message never quotes.
    (lambda: native.CaptureCollector(config(extra=1), Sink()),
     "invalid capture configuration: unknown field `extra` at line 1 column 283"),
    (lambda: native.CaptureCollector(
        config(delivery={"maximum_records": 8, "maximum_bytes": 16777216, "maximum_recrod_bytes": 1}), Sink()),
     "invalid capture configuration: unknown field `maximum_recrod_bytes` at line 1 column 86 in `delivery`"),
    (lambda: native.CaptureCollector(config(**{"Bearer sk-live-51Hx": 1}), Sink()),
     "invalid capture configuration: unknown field at line 1 column 297"),
    (lambda: native.CaptureCollector(config(**{"k" * 65: 1}), Sink()),
     "invalid capture configuration: unknown field at line 1 column 343"),
    (lambda: native.CaptureCollector(without("delivery"), Sink()),
     "invalid capture configuration: missing field `delivery` at line 1 column 178"),
    (lambda: native.CaptureCollector(
        config(delivery={"maximum_records": "8", "maximum_bytes": 16777216, "maximum_record_bytes": 1}), Sink()),
     "invalid capture configuration: invalid type: string, expected u64 at line 1 column 34 "
     "in `delivery.maximum_records`"),
    (lambda: native.CaptureCollector(
        config(delivery={"maximum_records": 0, "maximum_bytes": 16777216, "maximum_record_bytes": 1}), Sink()),
     "invalid capture delivery bounds: `delivery.maximum_records` must be from 1 to 4096"),
    (lambda: native.CaptureCollector(config(ttl_seconds=0), Sink()),
     "invalid capture collector bounds: `ttl_seconds` must be from 1 to 3600"),
    (lambda: native.CaptureCollector(config(maximum_pending_bytes=1024), Sink()),
     "invalid capture collector bounds: `maximum_pending_bytes` must be at least `maximum_response_bytes`"),
    (lambda: native.CaptureCollector(
        config(delivery={"maximum_records": 8, "maximum_bytes": 6291456, "maximum_record_bytes": 1048576}), Sink()),
     "capture byte budget must fit destination preparation and one record"),
    (lambda: native.CaptureCollector(config(spill={
        "directory": "/tmp/x", "maximum_bytes": 1048576, "maximum_queued_bytes": 65536,
        "maximum_inflight_bytes": 0, "part_threshold_bytes": 4096}), Sink()),
     "capture spill requires a destination that accepts split records"),
    (lambda: native.CaptureCollector.batched(config(), 3), "capture batch sink must be callable"),
    (lambda: native.CaptureCollector.batched(config(), Sink()),
     "capture byte budget must fit destination preparation and one record"),
    (lambda: native.CaptureCollector.sqlite(config(settlement_required=True), "{}"),
     "local capture cannot require hosted settlement"),
    (lambda: native.CaptureCollector.sqlite(config(), "{}"),
     "invalid local capture configuration: missing field `database_path` at line 1 column 2"),
    (lambda: native.CaptureCollector.sqlite(config(), local(queue_capacity=4)),
     "local delivery bounds must match: `queue_capacity` must equal the configuration's `delivery.maximum_records`"),
    (lambda: native.CaptureCollector.sqlite(config(), local(database_path="captures.db")),
     "invalid bounded local gateway capture configuration: `database_path` must be an absolute path"),
    (lambda: native.CaptureCollector.sqlite(config(), local(retention_seconds=0)),
     "invalid bounded local gateway capture configuration: "
     "`bindings[0].policy.retention_seconds` must be from 1 to 4611686018427387903"),
])
def test_construction_refusals(make, message):
    with pytest.raises(ValueError) as raised:
        make()
    assert str(raised.value) == message


def test_argument_types_are_checked_first():
    with pytest.raises(TypeError, match="config_json"):
        native.CaptureCollector(b"{}", Sink())
    with pytest.raises(TypeError, match="completion_references"):
        native.CaptureCollector.batched(config(), Sink(), completion_references=1)
    with pytest.raises(TypeError):
        native.CaptureCollector.batched(config(), Sink(), False)
    with pytest.raises(TypeError, match="local_json"):
        native.CaptureCollector.sqlite(config(), None)


def test_record_reaches_the_sink_and_close_drains():
    sink = Sink()
    c = native.CaptureCollector(config(), sink)
    assert c.begin(request("r1"))
    assert not c.begin(request("r1"))  # already pending
    c.select_model("r1", "model-a")
    c.settle("r1", True, False)
    assert c.close(5.0) is True
    assert len(sink.records) == 1
    record = sink.records[0]
    assert record["request"]["request_id"] == "r1"
    assert record["request"]["model_id"] == "model-a"
    assert record["response"] is None
    pending, size, success, failure, overload, skip = c.counts()
    assert (pending, size, success, failure, overload, skip) == (0, 0, 1, 0, 0, 1)
    assert c.maintenance_failures() == 0
    # Closed: nothing more is admitted; closing again is allowed.
    assert not c.begin(request("r2"))
    assert c.close() is True


def test_a_begun_request_counts_as_pending_until_it_is_settled():
    # What a stop waits for is what counts()[0] shows: a begin whose request
    # was then refused stays pending until the host withdraws it.
    c = native.CaptureCollector(config(), Sink())
    assert c.begin(request("refused"))
    pending, size, *_ = c.counts()
    assert pending == 1 and size > 0
    c.settle("refused", False, False)
    assert c.counts()[:2] == (0, 0)
    assert c.close(5.0) is True


def test_request_methods():
    sink = Sink()
    c = native.CaptureCollector(config(relay_metadata=True), sink)
    assert c.begin(request("r1"))
    assert c.claim_relay("r1")
    assert not c.claim_relay("r1")
    assert not c.claim_relay("missing")
    with pytest.raises(TypeError):
        c.begin_bytes(bytearray(b"{}"))
    with pytest.raises(TypeError, match="keep_prompt"):
        c.settle("r1", 1, True)
    c.settle("r1", False, False)  # withdrawn: dropped, nothing delivered, no skip
    assert c.close(5.0)
    assert sink.records == []
    assert c.counts() == (0, 0, 0, 0, 0, 0)


def test_close_waits_for_delivery_within_its_budget():
    entered, release = threading.Event(), threading.Event()
    delivered = []

    def sink(text):
        entered.set()
        release.wait(30)
        delivered.append(json.loads(text)["request"]["request_id"])
        return True

    c = native.CaptureCollector(config(), sink)
    for bad in (-1, 3601, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="invalid capture drain timeout"):
            c.close(bad)
    with pytest.raises(TypeError, match="timeout_seconds"):
        c.close("1")
    assert c.begin(request("r1"))
    # Settling hands the record over and waits until the sink took it.
    settling = threading.Thread(target=c.settle, args=("r1", True, False))
    settling.start()
    try:
        assert entered.wait(10)
        # The sink holds the one record: no budget, and then a short one, is
        # not enough, and giving up leaves the record to the worker.
        assert c.close(0) is False
        assert c.close(0.2) is False
    finally:
        release.set()
        settling.join(30)
    assert c.close(5.0) is True
    assert delivered == ["r1"]


BATCH_DELIVERY = {"maximum_records": 8, "maximum_bytes": 16777216, "maximum_record_bytes": 65536}


def request_id_of(text):
    return json.loads(text)["request"]["request_id"]


@pytest.mark.parametrize("kind", ["sink", "batched"])
def test_settle_returns_once_the_destination_has_the_record(kind):
    got = []

    def sink(text):
        time.sleep(0.2)
        got.append(request_id_of(text))

    def batch_sink(batch):
        time.sleep(0.2)
        got.extend(request_id_of(t) for t in batch)
        return [True] * len(batch)

    if kind == "sink":
        c = native.CaptureCollector(config(), sink)
    else:
        c = native.CaptureCollector.batched(config(delivery=BATCH_DELIVERY), batch_sink)
    for request_id in ("r1", "r2", "r3"):
        assert c.begin(request(request_id))
        c.settle(request_id, True, False)
        # What the host reads right after settling is there.
        assert got[-1:] == [request_id]
    assert c.close(5.0) is True


def test_settle_blocks_while_the_sink_holds_the_queue_full():
    entered, release = threading.Event(), threading.Event()
    got = []

    def sink(text):
        entered.set()
        release.wait(30)
        got.append(request_id_of(text))

    delivery = {"maximum_records": 1, "maximum_bytes": 16777216, "maximum_record_bytes": 1048576}
    c = native.CaptureCollector(config(delivery=delivery), sink)
    settling = []
    try:
        for request_id in ("r1", "r2"):
            assert c.begin(request(request_id))
            t = threading.Thread(target=c.settle, args=(request_id, True, False))
            t.start()
            settling.append(t)
            if request_id == "r1":
                assert entered.wait(10)
        # A producer waits here: the sink holds the one record the queue takes.
        time.sleep(0.3)
        assert [t.is_alive() for t in settling] == [True, True]
        assert got == []
    finally:
        release.set()
        for t in settling:
            t.join(30)
    assert not any(t.is_alive() for t in settling)
    assert got == ["r1", "r2"]
    assert c.close(5.0) is True


def raising_sink(text):
    raise RuntimeError("destination down")


@pytest.mark.parametrize("make, context", [
    # Raises until the record's window ends.
    (lambda: native.CaptureCollector(config(ttl_seconds=1), raising_sink), None),
    # Its request fits the record limit, the whole record does not: never
    # preparable. (One whose request alone is past it is refused at the
    # hand-over.)
    (lambda: native.CaptureCollector(config(delivery={
        "maximum_records": 8, "maximum_bytes": 16777216, "maximum_record_bytes": 1024}), Sink()),
     {"schema_version": 1, "request": {"messages": ["x" * 750]}}),
], ids=["retry_window_passed", "unpreparable"])
def test_close_is_false_after_a_record_was_lost(make, context, capfd):
    c = make()
    assert c.begin(request("r1", context))
    c.settle("r1", True, False)  # returns with the record's fate
    assert c.close(10) is False
    assert c.close(1) is False
    assert '"event":"capture_record_dropped"' in capfd.readouterr().err


def test_batched_delivers_groups():
    got = []

    def sink(batch):
        got.extend(batch)
        return [True] * len(batch)

    delivery = {"maximum_records": 8, "maximum_bytes": 16777216, "maximum_record_bytes": 65536}
    c = native.CaptureCollector.batched(config(delivery=delivery), sink)
    assert isinstance(c, native.CaptureCollector)
    assert c.begin(request("b1"))
    c.settle("b1", True, False)
    assert c.close(5.0)
    assert len(got) == 1
    assert c.counts()[2] == 1


# A batch sink's replies of the wrong shape, as a host writes them, each with
# the line that names it; the record is tried again after each.
WRONG_REPLIES = [
    (lambda batch: None, {"fault": "not_a_sequence", "type": "NoneType", "answers": None}),  # no `return`
    (lambda batch: True, {"fault": "not_a_sequence", "type": "bool", "answers": None}),
    (lambda batch: (True for _ in batch), {"fault": "not_a_sequence", "type": "generator", "answers": None}),
    (lambda batch: [1 for _ in batch], {"fault": "not_bool", "type": "int", "answers": 1}),
    (lambda batch: ["accepted" for _ in batch], {"fault": "not_bool", "type": "str", "answers": 1}),
    (lambda batch: "True", {"fault": "str", "type": "str", "answers": None}),
    (lambda batch: [True, True], {"fault": "length", "type": "list", "answers": 2}),
    # A shape met before is not named again.
    (lambda batch: None, None),
    (lambda batch: [2 for _ in batch], None),
]


def test_a_batch_reply_of_the_wrong_shape_is_named_once_per_shape(capfd):
    replies = iter(WRONG_REPLIES)
    delivered = []

    def sink(batch):
        answer = next(replies, None)
        if answer is None:
            delivered.extend(batch)
            return [True] * len(batch)
        return answer[0](batch)

    c = native.CaptureCollector.batched(config(delivery=BATCH_DELIVERY), sink)
    capfd.readouterr()
    assert c.begin(request("w1"))
    c.settle("w1", True, False)  # returns once the record is taken
    assert [request_id_of(t) for t in delivered] == ["w1"]
    err = capfd.readouterr().err
    named = [json.loads(line[line.index("{"):]) for line in err.splitlines()
             if '"event":"capture_sink_reply_refused"' in line]
    assert named == [{"event": "capture_sink_reply_refused", **line, "records": 1}
                     for _, line in WRONG_REPLIES if line is not None]
    assert "hi" not in err
    assert c.close(5.0) is True


def test_serve_takes_the_collector_and_closes_it_at_shutdown(capfd):
    from gateway_harness import FakeControlPlane, free_port

    sink = Sink()
    c = native.CaptureCollector(config(), sink)
    assert c.begin(request("s1"))
    c.settle("s1", True, False)
    handle = native.shutdown_handle()
    handle.request_shutdown()  # set before serve: binds, then stops at once
    native.serve(FakeControlPlane({}), json.dumps(["127.0.0.1", free_port()]), handle, None, None, c)
    # Shutdown closed the collector and drained its delivery: it serves one
    # `serve`, and a host that hands it to another is told so.
    capfd.readouterr()
    assert not c.begin(request("s2"))
    assert len(sink.records) == 1
    assert c.counts()[5] == 1
    lines = [json.loads(line[line.index("{"):]) for line in capfd.readouterr().err.splitlines()
             if '"event":"capture_begin_refused"' in line]
    assert lines == [{"event": "capture_begin_refused", "reason": "collector_closed"}]
    with pytest.raises(TypeError, match="capture"):
        native.serve(FakeControlPlane({}), json.dumps(["127.0.0.1", free_port()]), None, None, None, object())


# --- where the host's own habits meet the collector ---------------------------

def run_child(script, *args, timeout=90):
    """Runs `script` in a fresh interpreter that imports this file's helpers;
    its stdout's last line is JSON."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", script, os.path.dirname(__file__), *args],
                           capture_output=True, text=True, env=env, timeout=timeout)
    assert child.returncode == 0, child.stderr
    return json.loads(child.stdout.strip().splitlines()[-1]), child.stderr


EXIT_DRAIN_CHILD = r"""
import atexit, json, sys, threading, time
sys.path.insert(0, sys.argv[1])
order = sys.argv[2]
state, got = {}, []

def drain():
    c = state["collector"]
    began = time.monotonic()
    ok = c.close(5)
    print(json.dumps({"close": ok, "seconds": time.monotonic() - began, "got": sorted(got),
                      "counts": list(c.counts())}), flush=True)

if order == "before_import":
    atexit.register(drain)
import tes_gateway_native as native
from test_capture_collector import config, request, request_id_of
if order == "before_collector":
    atexit.register(drain)

def sink(text):
    time.sleep(0.2)
    got.append(request_id_of(text))

state["collector"] = c = native.CaptureCollector(config(), sink)
if order == "after_collector":
    atexit.register(drain)
for i in range(5):
    assert c.begin(request(f"r{i}"))
# Settled from daemon threads as the main thread returns.
for i in range(5):
    threading.Thread(target=c.settle, args=(f"r{i}", True, False), daemon=True).start()
"""


@pytest.mark.parametrize("order", ["before_import", "before_collector", "after_collector"])
def test_an_exit_time_drain_delivers_whatever_order_the_host_registered_it_in(order):
    result, err = run_child(EXIT_DRAIN_CHILD, order)
    assert result["close"] is True, (result, err)
    assert result["got"] == [f"r{i}" for i in range(5)], result
    # Nothing pending, all five delivered. A try the worker makes while the
    # host is between its exit hooks (marked exiting, its drain not yet
    # begun) cannot call in and counts one failure, as a try with no
    # interpreter does; the record is tried again within the drain, so how
    # many such tries a loaded machine sees is not asserted.
    pending, held, delivered = result["counts"][:3]
    assert (pending, held, delivered) == (0, 0, 5), result
    assert "capture_record_dropped" not in err


EXIT_LOSS_CHILD = r"""
import atexit, json, sys, threading, time
sys.path.insert(0, sys.argv[1])
drain = sys.argv[2]
state = {}

def on_helper_thread():
    helper = threading.Thread(target=state["collector"].close, args=(5,))
    helper.start()
    helper.join()

def polling():
    deadline = time.monotonic() + 5
    while state["collector"].counts()[0] and time.monotonic() < deadline:
        time.sleep(0.05)

# Registered before the import: the hook runs after the module's own.
if drain != "none":
    atexit.register({"helper_thread": on_helper_thread, "polling": polling}[drain])
import tes_gateway_native as native
from test_capture_collector import config, request, request_id_of

def sink(text):
    time.sleep(0.2)
    print("stored", request_id_of(text), flush=True)

state["collector"] = c = native.CaptureCollector(config(), sink)
for i in range(5):
    assert c.begin(request(f"r{i}"))
for i in range(5):
    threading.Thread(target=c.settle, args=(f"r{i}", True, False), daemon=True).start()
# Every record is with delivery when the main thread returns.
while sum(c.counts()[:3:2]) < 5:
    time.sleep(0.01)
"""


@pytest.mark.parametrize("drain", ["helper_thread", "polling", "none"])
def test_each_record_left_at_exit_is_delivered_or_named_by_a_line(drain):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.run([sys.executable, "-c", EXIT_LOSS_CHILD, os.path.dirname(__file__), drain],
                           capture_output=True, text=True, env=env, timeout=90)
    assert child.returncode == 0, child.stderr
    stored = [line.split()[1] for line in child.stdout.splitlines() if line.startswith("stored ")]
    assert len(set(stored)) == len(stored), child.stdout
    lost = [line for line in child.stderr.splitlines() if '"event":"capture_record_dropped"' in line]
    # Still queued at the interpreter's end, or inside the sink call that
    # the exiting interpreter ended.
    assert all('"reason":"interpreter_exiting"' in line or '"stage":"deliver","reason":"abandoned"' in line
               for line in lost), child.stderr
    assert len(stored) + len(lost) == 5, (child.stdout, child.stderr)


EXIT_BEGUN_CHILD = r"""
import atexit, json, sys
sys.path.insert(0, sys.argv[1])
required, closing = sys.argv[2] == "required", sys.argv[3] == "close"
state = {}

def close():
    state["closed"] = state["collector"].close(1)
    print(json.dumps({"closed": state["closed"], "counts": list(state["collector"].counts())}), flush=True)

# Registered before the import: the hook runs after the module's own.
if closing:
    atexit.register(close)
import tes_gateway_native as native
from test_capture_collector import Sink, config, request

state["collector"] = c = native.CaptureCollector(config(settlement_required=required), Sink())
for i in range(3):
    assert c.begin(request(f"r{i}"))
if not closing:
    print(json.dumps({}), flush=True)
"""


@pytest.mark.parametrize("required", ["required", "optional"])
@pytest.mark.parametrize("closing", ["close", "none"])
def test_each_request_begun_and_never_finished_is_named_at_exit(required, closing):
    result, err = run_child(EXIT_BEGUN_CHILD, required, closing)
    if closing == "close":
        assert result == {"closed": False, "counts": [3, result["counts"][1], 0, 0, 0, 0]}, result
    lost = [json.loads(line[line.index("{"):]) for line in err.splitlines()
            if '"event":"capture_record_dropped"' in line]
    assert [(line["stage"], line["reason"] in ("abandoned", "interpreter_exiting")) for line in lost] == [
        ("pending", True)] * 3, err


@pytest.mark.parametrize("asynchronous", [False, True])
def test_a_record_past_the_record_limit_is_refused_at_the_hand_over(asynchronous):
    # Queued, it could only fail to prepare: refused at once, an overload.
    limits = {"maximum_records": 8, "maximum_bytes": 16777216, "maximum_record_bytes": 4096}
    sink = Sink()
    c = native.CaptureCollector(config(delivery=limits, asynchronous_delivery=asynchronous), sink)
    assert c.begin(request("big", {"schema_version": 1, "request": {"messages": ["x" * 5000]}}))
    assert c.begin(request("small"))
    c.settle("big", True, False)
    c.settle("small", True, False)
    assert c.close(5) is True
    assert c.counts()[:5] == (0, 0, 1, 0, 1)
    assert [request_id_of(json.dumps(r)) for r in sink.records] == ["small"]


FORK_CHILD = r"""
import json, os, signal, sys
sys.path.insert(0, sys.argv[1])
import tes_gateway_native as native
from test_capture_collector import Sink, config, request

c = native.CaptureCollector(config(), Sink())
assert c.begin(request("r"))
read, write = os.pipe()
pid = os.fork()
if pid == 0:
    signal.alarm(20)  # a wait that never ends fails the test, not the run
    try:
        c.settle("r", True, False)
        settled = "returned"
    except RuntimeError as e:
        settled = str(e)
    os.write(write, json.dumps({"settle": settled, "close": c.close(30)}).encode())
    os._exit(0)
os.close(write)
_, status = os.waitpid(pid, 0)
print(json.dumps({"child": json.loads(os.read(read, 4096) or b"null"), "status": status}), flush=True)
"""


def test_a_forked_child_neither_waits_for_a_verdict_nor_drains():
    result, err = run_child(FORK_CHILD)
    assert result["status"] == 0, (result, err)
    assert result["child"] == {"settle": "a capture collector does not deliver in a forked child",
                               "close": False}, result


def thread_count():
    return len(os.listdir("/proc/self/task"))


def test_a_sink_referring_to_its_collector_is_freed_by_the_garbage_collector():
    import gc

    before = thread_count()
    for _ in range(50):
        box = {}
        box["collector"] = native.CaptureCollector(config(), lambda text, box=box: box["collector"].counts())
        del box
    gc.collect()
    # Each collector's threads end once it is freed.
    deadline = time.monotonic() + 60
    while thread_count() > before and time.monotonic() < deadline:
        time.sleep(0.05)
    assert thread_count() <= before


UNCLOSED_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[1])
import tes_gateway_native as native
from test_capture_collector import config

class Host:
    def __init__(self, path):
        self.log = open(path, "w")
        self.log.write("host line\n")
        self.collector = native.CaptureCollector(config(), self.sink)

    def sink(self, text):
        self.log.write(text)

host = Host(sys.argv[2])
"""


def test_a_collector_never_closed_leaves_the_host_teardown_to_flush_its_file(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    path = tmp_path / "host.log"
    child = subprocess.run([sys.executable, "-c", UNCLOSED_CHILD, os.path.dirname(__file__), str(path)],
                           capture_output=True, text=True, env=env, timeout=60)
    assert child.returncode == 0, child.stderr
    assert path.read_text() == "host line\n"


def test_a_sink_that_calls_back_into_its_collector_is_not_waited_for(capfd):
    box, got = {}, []

    def sink(text):
        request_id = request_id_of(text)
        got.append(request_id)
        if request_id != "a":
            return
        c = box["collector"]
        # Handed over without waiting: only this thread could deliver it.
        box["begun"] = c.begin(request("inner"))
        c.settle("inner", True, False)
        box["counts"] = c.counts()
        try:
            c.close(1)
        except RuntimeError as e:
            box["close"] = str(e)

    c = box["collector"] = native.CaptureCollector(config(ttl_seconds=20), sink)
    assert c.begin(request("a"))
    began = time.monotonic()
    c.settle("a", True, False)
    # Well inside the 20 s window, which a wait on the worker would have run out.
    assert time.monotonic() - began < 10
    assert box["begun"] is True
    assert box["counts"][0] == 2  # "a" in the running call, "inner" behind it
    assert box["close"] == "a capture sink cannot close its own collector"
    assert c.close(10) is True
    assert got == ["a", "inner"]
    assert c.counts()[2:4] == (2, 0)
    assert "capture_record_dropped" not in capfd.readouterr().err


def test_a_record_the_destination_takes_after_its_window_counts_as_delivered(capfd):
    got = []

    def sink(text):
        time.sleep(2.5)
        got.append(request_id_of(text))

    c = native.CaptureCollector(config(ttl_seconds=1), sink)
    assert c.begin(request("slow"))
    c.settle("slow", True, False)  # the waiter's cut at the window stands
    assert got == []
    # The drain waits for the call still holding it, and the record is stored.
    assert c.close(10) is True
    assert got == ["slow"]
    assert c.counts() == (0, 0, 1, 0, 0, 0)
    err = capfd.readouterr().err
    assert "capture_record_dropped" not in err
    late = [line for line in err.splitlines() if '"event":"capture_record_late"' in line]
    assert len(late) == 1 and '"stage":"deliver","tries":0' in late[0], err


INTERRUPT_CHILD = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import tes_gateway_native as native
from test_capture_collector import config, request

# As an interactive host has it, even when started with SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
c = native.CaptureCollector(config(ttl_seconds=20), lambda text: time.sleep(30))
assert c.begin(request("r"))
threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT)).start()
began = time.monotonic()
try:
    c.settle("r", True, False)
    raised = None
except KeyboardInterrupt:
    raised = "KeyboardInterrupt"
# The record's delivery goes on: it is still in the sink.
print(json.dumps({"raised": raised, "seconds": time.monotonic() - began, "counts": list(c.counts())}), flush=True)
os._exit(0)
"""


def test_ctrl_c_interrupts_a_settle_waiting_for_its_record():
    result, err = run_child(INTERRUPT_CHILD)
    assert result["raised"] == "KeyboardInterrupt", (result, err)
    # The signal comes at 1 s, against a 20 s window.
    assert result["seconds"] < 6, result
    assert result["counts"][0] == 1, result


def test_records_lost_at_their_window_behind_a_stuck_call_count_as_failures():
    # "a" holds the only destination call past the windows of "b" and "c",
    # which are lost without a try; "a" is stored late.
    def sink(text):
        time.sleep(4.5)

    c = native.CaptureCollector(config(ttl_seconds=1), sink)
    for request_id in ("a", "b", "c"):
        assert c.begin(request(request_id))
        c.settle(request_id, True, False)  # each waiter goes at its window
    assert c.close(10) is False  # two were lost
    assert c.counts() == (0, 0, 1, 2, 0, 0)


@pytest.mark.alone  # sixteen threads at once, each judged by its own processor time
def test_begins_past_the_pending_bytes_are_refused_before_their_context_is_read():
    # Sixteen host threads begin 7 MB contexts at once where the pending
    # bytes fit one: each refused begin costs its thread a small part of
    # what the one taken cost (its text is read, its credentials are not).
    prose = "See https://h.example/p?q=1; token = t.next() and api_key=S1Z. " * 160
    context = {"schema_version": 1, "request": {
        "messages": [{"role": "user", "content": prose} for _ in range(700)], "metadata": {"api_key": "S2Z"}}}
    scope = {"organization_id": "o", "identity_id": "i", "application_id": "a"}
    texts = [json.dumps({"request_id": f"r{n}", "scope": scope, "protocol": "chat_completions", "context": context})
             for n in range(16)]
    sink_records: list[str] = []
    collector = native.CaptureCollector(config(
        maximum_pending_bytes=12000000, maximum_request_bytes=8388608,
        delivery={"maximum_records": 8, "maximum_bytes": 67108864, "maximum_record_bytes": 1048576}),
        sink_records.append)
    spent: list[tuple[bool, float]] = []
    lock = threading.Lock()
    start = threading.Barrier(len(texts))

    def begin(text: str) -> None:
        start.wait()
        before = time.thread_time()
        taken = collector.begin(text)
        with lock:
            spent.append((taken, time.thread_time() - before))

    threads = [threading.Thread(target=begin, args=(t,)) for t in texts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    [accepted] = [cpu for taken, cpu in spent if taken]
    refused = [cpu for taken, cpu in spent if not taken]
    assert len(refused) == len(texts) - 1
    assert collector.counts()[5] == len(refused)
    assert max(refused) * 4 < accepted, (max(refused), accepted)
    for n in range(len(texts)):
        collector.settle(f"r{n}", False, False)
    assert collector.close(10.0)
