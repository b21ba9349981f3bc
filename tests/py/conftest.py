"""Makes the module built in the build tree importable by the tests, and
keeps each test's diagnostic lines its own."""
import gc
import os
import pathlib
import sys
import threading
import time

import pytest

_ROOT = pathlib.Path(__file__).resolve().parents[2]
_BUILD = pathlib.Path(os.environ.get("GATEWAY_BUILD_DIR", _ROOT / "build"))
sys.path.insert(0, str(_BUILD / "python"))

# The threads of a capture collector's delivery (its worker, its window
# clock, its spill and part writers): a record they still hold is named on
# standard error when it is lost.
_CAPTURE_THREADS = ("tes-capture", "tes-spill-", "tes-part-")
# The thread `gateway_harness.running_gateway` serves on: a gateway an
# earlier test could not stop writes its lines in the tests after it.
_GATEWAY_THREAD = "serve"
# How long a reader waits for an earlier test's writers to end.
_WRITERS_DEADLINE_SECONDS = 30


def _writers() -> list[str]:
    """The threads of earlier tests still alive that write diagnostic lines."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if name.startswith(_CAPTURE_THREADS):
            found.append(name)
    return found + [t.name for t in threading.enumerate() if t.name == _GATEWAY_THREAD]


@pytest.fixture(autouse=True)
def _leftovers_freed_in_their_own_test(request):
    """A collector freed while it still holds records names each of them on
    standard error, one left in a reference cycle is freed whenever the
    garbage collector next runs, and a delivery let go while it still works
    ends on its own thread later: all in whichever test comes next on the
    same worker, as are the lines of a gateway an earlier test could not
    stop. So what a test leaves is freed in its own teardown, and a test that
    reads standard error begins once no delivery and no gateway of an earlier
    test is still running (autouse fixtures are set up before `capfd` starts
    capturing); if one still runs at the deadline, the test is not run, as it
    would read that writer's lines as its own."""
    if {"capfd", "capsys"} & set(request.fixturenames):
        gc.collect()
        deadline = time.monotonic() + _WRITERS_DEADLINE_SECONDS
        while (writers := _writers()) and time.monotonic() < deadline:
            time.sleep(0.02)
        if writers:
            pytest.fail(f"an earlier test left {sorted(set(writers))} running, whose diagnostic lines this test "
                        "would read as its own", pytrace=False)
    yield
    gc.collect()
