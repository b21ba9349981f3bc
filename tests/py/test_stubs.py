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
        from collections.abc import Iterator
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

        def takes(batch: tuple[object, ...]) -> list[bool]: return [True] * len(batch)
        def numbers(batch: tuple[object, ...]) -> list[int]: return [1 for _ in batch]
        def words(batch: tuple[object, ...]) -> list[str]: return ["ok" for _ in batch]
        def one(batch: tuple[object, ...]) -> bool: return True
        def forgets(batch: tuple[object, ...]) -> None: pass
        def lazily(batch: tuple[object, ...]) -> Iterator[bool]: return (True for _ in batch)
        native.CaptureCollector.batched("{}", takes)
        native.CaptureCollector.batched("{}", lambda batch: (True,) * len(batch))
        native.CaptureCollector.batched("{}", numbers)
        native.CaptureCollector.batched("{}", words)
        native.CaptureCollector.batched("{}", one)
        native.CaptureCollector.batched("{}", forgets)
        native.CaptureCollector.batched("{}", lazily)
        '''))
    out = run(["mypy", "--no-incremental", "--cache-dir", os.devnull, "--config-file", os.devnull, str(host)],
              tmp_path, MYPYPATH=str(STUBS))
    errors = [line.split(": error: ")[0].rsplit(":", 1)[-1] for line in out.stdout.splitlines() if ": error: " in line]
    # A control plane without `abandon`, a configuration that is no text, a
    # detector that is no RegexDetector, a redaction that may be None, a
    # missing argument and a stop handle not made by `shutdown_handle()`;
    # the whole control plane passes. A batch sink answers one bool per
    # record: numbers, words, one bool, nothing and a generator are refused.
    assert errors == ["14", "16", "17", "18", "19", "21", "31", "32", "33", "34", "35"], out.stdout
