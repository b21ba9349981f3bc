"""Batched collectors of several processes sharing one spill directory: each
record keeps its own part files, the private modes hold, and a live store's
files survive another store's start."""
import json
import os
import shutil
import stat
import subprocess
import sys
import textwrap

import tes_gateway_native as native

MIB = 1048576


def config(directory):
    return json.dumps({
        "delivery": {"maximum_records": 8, "maximum_bytes": 64 * MIB, "maximum_record_bytes": 65536},
        "maximum_pending_records": 8,
        "maximum_pending_bytes": 8 * MIB,
        "maximum_request_bytes": 4 * MIB,
        "maximum_response_bytes": 65536,
        "ttl_seconds": 60,
        "settlement_required": False,
        "spill": {"directory": directory, "maximum_bytes": 16 * MIB, "maximum_queued_bytes": MIB,
                  "maximum_inflight_bytes": 8 * MIB, "part_threshold_bytes": 4096},
    })


def request(request_id, text):
    return json.dumps({
        "request_id": request_id,
        "scope": {"organization_id": "o", "identity_id": "i", "application_id": "a"},
        "protocol": "responses",
        "context": {"schema_version": 1, "request": {"messages": [text]}},
    })


class PartReader:
    """A batch sink that reads every part file while the call lasts."""

    def __init__(self):
        self.parts = {}
        self.modes = []

    def __call__(self, batch):
        for item in batch:
            assert item[0] == "split"
            record = json.loads(item[1])
            texts = []
            for kind, path, length in item[3]:
                self.modes.append(stat.S_IMODE(os.stat(path).st_mode))
                with open(path, "rb") as f:
                    texts.append(f.read())
            self.parts[record["request"]["request_id"]] = texts
        return [True] * len(batch)


CHILD = textwrap.dedent("""
    import json, sys
    sys.path.insert(0, sys.argv[2])
    import tes_gateway_native as native
    from test_capture_spill_sharing import PartReader, config, request
    sink = PartReader()
    c = native.CaptureCollector.batched(config(sys.argv[1]), sink)
    assert c.begin(request("child", "c" * 300000))
    print("ready", flush=True)
    sys.stdin.readline()  # the parent started its own store meanwhile
    c.settle("child", True, False)
    assert c.close(10.0)
    print(json.dumps(sink.parts["child"][0].decode()), flush=True)
""")


def test_two_collectors_and_two_processes_share_a_directory(tmp_path):
    directory = str(tmp_path / "spill")
    # The child imports the module from where this process found it.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, directory, os.path.dirname(__file__)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
        first, second = PartReader(), PartReader()
        a = native.CaptureCollector.batched(config(directory), first)
        b = native.CaptureCollector.batched(config(directory), second)
        assert stat.S_IMODE(os.stat(directory).st_mode) == 0o700
        assert a.begin(request("same", "a" * 300000))
        assert b.begin(request("same", "b" * 300000))
        a.settle("same", True, False)
        b.settle("same", True, False)
        assert a.close(10.0) and b.close(10.0)
        child.stdin.write("go\n")
        child.stdin.flush()
        child_part = json.loads(child.stdout.readline())
        assert child.wait(20) == 0
    finally:
        child.kill()
    assert first.parts["same"] == [json.dumps(["a" * 300000], separators=(",", ":")).encode()]
    assert second.parts["same"] == [json.dumps(["b" * 300000], separators=(",", ":")).encode()]
    assert child_part == json.dumps(["c" * 300000], separators=(",", ":"))
    assert all(mode & 0o077 == 0 for mode in first.modes + second.modes)
    assert (a.counts()[2], b.counts()[2]) == (1, 1)


def test_a_directory_removed_and_made_again_is_used_again(tmp_path):
    directory = tmp_path / "spill"
    sink = PartReader()
    c = native.CaptureCollector.batched(config(str(directory)), sink)
    # The store made the folder at its start; it goes and comes back.
    shutil.rmtree(directory)
    directory.mkdir(mode=0o700)
    try:
        assert c.begin(request("after", "b" * 300000))
        c.settle("after", True, False)
    finally:
        assert c.close(10.0)
    assert sink.parts["after"] == [json.dumps(["b" * 300000], separators=(",", ":")).encode()]
    assert c.counts()[2] == 1
