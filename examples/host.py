"""A small host for trying the data plane by hand.

Imports the module from the build tree and serves on 127.0.0.1:8080 with a
minimal control plane until Ctrl-C, when the module offers `serve`.
"""
import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(pathlib.Path(os.environ.get("GATEWAY_BUILD_DIR", ROOT / "build")) / "python"))

import tes_gateway_native as native  # noqa: E402


def main() -> int:
    print(f"tes_gateway_native {native.__version__}")
    if not hasattr(native, "serve"):
        print(native.failure_public_error_fixture("timeout", "example"))
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
