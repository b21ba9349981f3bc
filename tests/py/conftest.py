"""Makes the module built in the build tree importable by the tests."""
import os
import pathlib
import sys

_ROOT = pathlib.Path(__file__).resolve().parents[2]
_BUILD = pathlib.Path(os.environ.get("GATEWAY_BUILD_DIR", _ROOT / "build"))
sys.path.insert(0, str(_BUILD / "python"))
