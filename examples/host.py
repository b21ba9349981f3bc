"""A small host for trying the data plane by hand.

Imports the module from the build tree, gives it a minimal control plane and
serves on 127.0.0.1:8080 until Ctrl-C (or SIGTERM). Every control-plane call
is printed, so you can watch what the data plane asks.

    make run
    curl -s http://127.0.0.1:8080/health/live
"""
import json
import os
import pathlib
import sys
import threading

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(pathlib.Path(os.environ.get("GATEWAY_BUILD_DIR", ROOT / "build")) / "python"))

import tes_gateway_native as native  # noqa: E402

HOST = os.environ.get("GATEWAY_HOST", "127.0.0.1")
PORT = int(os.environ.get("GATEWAY_PORT", "8080"))
DEMO_KEY = "sk-demo"
MODELS = [{"id": "demo-model", "object": "model", "owned_by": "example"}]


class Refused(Exception):
    """A refusal the client sees as the public error it carries."""

    def __init__(self, status, code, message, error_type="invalid_request_error"):
        super().__init__(message)
        self.public_error_json = json.dumps(
            {"status_code": status, "code": code, "message": message, "error_type": error_type}
        )


class MinimalControlPlane:
    """Answers the server's own endpoints; one virtual key, one model."""

    def __init__(self):
        self._lock = threading.Lock()
        self._calls = 0

    def _log(self, method, argument):
        with self._lock:
            self._calls += 1
        print(f"control plane: {method}({argument})", flush=True)

    def _check_key(self, argument):
        if json.loads(argument).get("raw_key") != DEMO_KEY:
            raise Refused(401, "invalid_key", "Unknown virtual key.", "authentication_error")

    def readiness(self, argument):
        self._log("readiness", argument)
        return "true"

    def models(self, argument):
        self._log("models", argument)
        self._check_key(argument)
        return json.dumps({"object": "list", "data": MODELS})

    def model_detail(self, argument):
        self._log("model_detail", argument)
        self._check_key(argument)
        wanted = json.loads(argument)["model_id"]
        for model in MODELS:
            if model["id"] == wanted:
                return json.dumps(model)
        raise Refused(404, "model_not_found", f"The model {wanted} does not exist.")

    def metrics_json(self, argument):
        self._log("metrics_json", argument)
        with self._lock:
            calls = self._calls
        return json.dumps({"control_plane_calls": calls, "data_plane": json.loads(native.metrics_snapshot_json())})

    def metrics_text(self, argument):
        self._log("metrics_text", argument)
        with self._lock:
            calls = self._calls
        return json.dumps({"text": f"# TYPE control_plane_calls counter\ncontrol_plane_calls {calls}\n"})

    def usage_json(self, argument):
        self._log("usage_json", argument)
        return json.dumps({"caller": "anonymous" if argument == "{}" else "keyed", "requests": []})

    def usage_page(self, argument):
        self._log("usage_page", argument)
        return json.dumps({"html": "<!doctype html><title>Usage</title><p>No usage yet.</p>"})

    def close_thread_resources(self, argument):
        return "{}"


def main() -> int:
    print(f"tes_gateway_native {native.__version__}", flush=True)
    config = {"host": HOST, "port": PORT, "callback_permits": 4, "graceful_timeout_seconds": 2.0}

    def listening():
        print(f"serving on http://{HOST}:{PORT} (virtual key {DEMO_KEY!r}); Ctrl-C stops", flush=True)

    native.serve(MinimalControlPlane(), json.dumps(config), on_listening=listening)
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
