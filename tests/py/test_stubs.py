"""The module's type stubs: they match the built module, and a type checker
holds a host to them."""
from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("GATEWAY_BUILD_DIR", ROOT / "build"))
STUBS = ROOT / "stubs"
# Names that exist for type checkers only.
TYPE_ONLY = ["ControlPlane", "FullControlPlane", "RecordSink", "BatchSink"]


def run(args: list[str], cwd: pathlib.Path, **env: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", *args], cwd=cwd, capture_output=True, text=True, timeout=300,
                          env={**os.environ, **env})


def test_stubs_match_the_built_module(tmp_path):
    allow = tmp_path / "allow.txt"
    allow.write_text("".join(f"tes_gateway_native.{name}\n" for name in TYPE_ONLY))
    out = run(["mypy.stubtest", "tes_gateway_native", "--allowlist", str(allow)], tmp_path,
              MYPYPATH=str(STUBS), PYTHONPATH=str(BUILD / "python"))
    assert out.returncode == 0, out.stdout + out.stderr


def test_a_host_is_held_to_the_stubs(tmp_path):
    host = tmp_path / "host.py"
    host.write_text(textwrap.dedent('''\
        import json
        import tes_gateway_native as native

        class Plane:
            def authenticate(self, argument: str) -> str: return "{}"
            def admit(self, argument: str) -> str: return "{}"
            def start_attempt(self, argument: str) -> str: return "{}"
            def settle(self, argument: str) -> str: return "{}"

        class Whole(Plane):
            def abandon(self, argument: str) -> str: return "{}"

        native.serve(Plane(), "{}")
        native.serve(Whole(), "{}", on_listening=lambda: None)
        native.serve(Whole(), {"port": 1})
        native.serve(Whole(), "{}", guardrail_detectors={"a": "not a detector"})
        native.RegexDetector("{}").redact("x").upper()
        native.failure_public_error_fixture("timeout")
        native.shutdown_handle().request_shutdown()
        native.ShutdownHandle()
        '''))
    out = run(["mypy", "--no-incremental", "--cache-dir", os.devnull, "--config-file", os.devnull, str(host)],
              tmp_path, MYPYPATH=str(STUBS))
    errors = [line.split(": error: ")[0].rsplit(":", 1)[-1] for line in out.stdout.splitlines() if ": error: " in line]
    # A control plane without `abandon`, a configuration that is no text, a
    # detector that is no RegexDetector, a redaction that may be None, a
    # missing argument and a stop handle not made by `shutdown_handle()`;
    # the whole control plane passes.
    assert errors == ["13", "15", "16", "17", "18", "20"], out.stdout
