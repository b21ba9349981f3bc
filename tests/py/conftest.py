"""Makes the module built in the build tree importable by the tests, and
keeps each test's diagnostic lines its own."""
import gc
import os
import pathlib
import sys
import time

import pytest

_ROOT = pathlib.Path(__file__).resolve().parents[2]
_BUILD = pathlib.Path(os.environ.get("GATEWAY_BUILD_DIR", _ROOT / "build"))
sys.path.insert(0, str(_BUILD / "python"))

# The threads of a capture collector's delivery (its worker, its window
# clock, its spill and part writers): a record they still hold is named on
# standard error when it is lost.
_CAPTURE_THREADS = ("tes-capture", "tes-spill-", "tes-part-")


def _capture_threads() -> int:
    count = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        count += name.startswith(_CAPTURE_THREADS)
    return count


@pytest.fixture(autouse=True)
def _leftovers_freed_in_their_own_test(request):
    """A collector freed while it still holds records names each of them on
    standard error, one left in a reference cycle is freed whenever the
    garbage collector next runs, and a delivery let go while it still works
    ends on its own thread later: all in whichever test comes next on the
    same worker. So what a test leaves is freed in its own teardown, and a
    test that reads standard error begins once no delivery of an earlier test
    is still running (autouse fixtures are set up before `capfd` starts
    capturing)."""
    if {"capfd", "capsys"} & set(request.fixturenames):
        gc.collect()
        deadline = time.monotonic() + 10
        while _capture_threads() and time.monotonic() < deadline:
            time.sleep(0.02)
    yield
    gc.collect()
