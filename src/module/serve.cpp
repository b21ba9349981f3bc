// serve(): parses the configuration, starts the bridge, releases the
// interpreter lock and runs the server on a run time of its own until it
// stops.

#include <pthread.h>

#include <csignal>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include "bridge/bridge.h"
#include "capture/python/capture_collector.h"
#include "gateway/run.h"
#include "module/control_plane.h"
#include "module/interpreter.h"
#include "module/regex_detector.h"
#include "module/registry.h"
#include "module/shutdown_handle.h"
#include "python_api/args.h"
#include "runtime/runtime.h"
#include "server/config.h"
#include "settlement/guard/deliver.h"

namespace module {

namespace {

using RunResult = common::Expected<common::Ok, std::string>;

PyObject* type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return nullptr;
}

PyObject* runtime_error(const std::string& message) {
  PyObject* msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                       "replace");
  if (msg == nullptr) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, msg);
  Py_DECREF(msg);
  return nullptr;
}

bool is_none(PyObject* obj) { return obj == nullptr || obj == Py_None; }

// Calls the host's listening callback from a thread of the run time.
RunResult call_on_listening(PyObject* callback) {
  if (interpreter_finalizing()) return common::unexpected(std::string("the interpreter is exiting"));
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* r = PyObject_CallNoArgs(callback);
  RunResult out = common::Ok{};
  if (r == nullptr) out = common::unexpected(describe_raised_exception());
  Py_XDECREF(r);
  PyGILState_Release(gil);
  return out;
}

// SIGINT and SIGTERM blocked on the calling thread for its lifetime. Every
// thread started meanwhile (and every thread those start) inherits the
// block, so a process-directed stop signal never lands on one of them, also
// while one is still ending after `serve` returned: it reaches a thread of
// the host, whose handler sees it at once.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &previous_);
  }
  ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Runs the server to its end on `rt`, with the calling thread waiting.
RunResult run_to_completion(runtime::Runtime& rt, gateway::RunInputs inputs) {
  std::promise<RunResult> done;
  auto finished = done.get_future();
  boost::asio::co_spawn(
      rt.context(),
      [&done, in = std::move(inputs)]() mutable -> boost::asio::awaitable<void> {
        RunResult result = co_await gateway::run(std::move(in));
        done.set_value(std::move(result));
      },
      [&done](std::exception_ptr e) {
        if (e) done.set_value(common::unexpected(std::string("gateway server failed: unexpected error")));
      });
  return finished.get();
}

PyObject* serve(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"control_plane", "config_json",         "shutdown",
                                       "on_listening",  "guardrail_detectors", "capture",
                                       nullptr};
  PyObject* argv[6];
  if (!python_api::unpack_args("serve", args, kwargs, kNames, 2, argv)) return nullptr;
  PyObject* control_plane = argv[0];
  std::string config_json;
  if (!python_api::arg_str(argv[1], "config_json", config_json)) return nullptr;
  PyObject* shutdown = argv[2];
  if (!is_none(shutdown) && !is_shutdown_handle(shutdown)) {
    return type_error("shutdown must be ShutdownHandle or None, not " + python_api::type_name(shutdown));
  }
  PyObject* on_listening = is_none(argv[3]) ? nullptr : argv[3];
  PyObject* detectors = argv[4];
  if (!is_none(detectors) && !PyDict_Check(detectors)) {
    return type_error("guardrail_detectors must be dict or None, not " + python_api::type_name(detectors));
  }
  PyObject* capture = argv[5];
  std::shared_ptr<capture::collector::Collector> collector;
  if (!is_none(capture)) {
    collector = capture::python::collector_of(capture);
    if (!collector) return type_error("capture must be CaptureCollector or None, not " + python_api::type_name(capture));
  }

  auto config = server::read_serve_config(config_json);
  if (!config) return python_api::raise_value_error("invalid serve config: " + config.error());

  auto detector_map = std::make_shared<server::DetectorMap>();
  if (!is_none(detectors)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(detectors, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        return type_error("guardrail_detectors keys must be str, not " + python_api::type_name(key));
      }
      auto detector = detector_of(value);
      if (!detector) {
        return type_error("guardrail_detectors values must be RegexDetector, not " + python_api::type_name(value));
      }
      Py_ssize_t n = 0;
      const char* id = PyUnicode_AsUTF8AndSize(key, &n);
      if (id == nullptr) return nullptr;
      (*detector_map)[std::string(id, static_cast<std::size_t>(n))] = std::move(detector);
    }
  }

  server::DerivedSettings derived = server::derive_settings(*config);
  std::optional<StopSignalsBlocked> starting_threads(std::in_place);
  auto bridge = bridge::Bridge::start(
      derived.bridge_threads, [control_plane](std::size_t) {
        return make_control_plane_worker(control_plane);
      });
  if (!bridge) {
    return runtime_error("failed to start bridge worker " + std::to_string(bridge.error().index) +
                         ": " + bridge.error().reason);
  }

  gateway::RunInputs inputs;
  inputs.config = std::move(*config);
  inputs.bridge = *bridge;
  inputs.detectors = std::move(detector_map);
  inputs.capture = std::move(collector);
  if (!is_none(shutdown)) inputs.shutdown = take_stop_receiver(shutdown);
  if (on_listening != nullptr) {
    // `serve` holds the callable for its whole run, so a borrowed pointer
    // outlives every call.
    inputs.on_listening = [on_listening] { return call_on_listening(on_listening); };
  }
  std::shared_ptr<bridge::Bridge> bridge_handle = std::move(*bridge);

  PyThreadState* saved = PyEval_SaveThread();
  RunResult result = common::Ok{};
  auto rt = runtime::Runtime::build();
  starting_threads.reset();
  if (!rt) {
    inputs = gateway::RunInputs{};
    result = common::unexpected("cannot construct the asynchronous run time: " + rt.error());
  } else {
    result = run_to_completion(**rt, std::move(inputs));
    // Every task still alive is dropped with the run time; a bridge thread
    // finishing a call meanwhile must not post to it, so answers are held
    // until it is gone. Then the bridge is released, which waits for each
    // of its threads to release its resources (they need the interpreter
    // lock, which is free).
    bridge_handle->hold_replies();
    (*rt)->shutdown();
    rt->reset();
    bridge_handle->release_replies();
    // The accounts of requests the teardown dropped: delivered, or given up
    // with their line, before `serve` returns.
    settlement::deliver_left_over(bridge_handle);
  }
  bridge_handle->shutdown();
  bridge_handle.reset();
  PyEval_RestoreThread(saved);

  if (!result) return runtime_error(result.error());
  Py_RETURN_NONE;
}

PyMethodDef kDef = {
    "serve",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(serve)),
    METH_VARARGS | METH_KEYWORDS,
    "serve(control_plane, config_json, shutdown=None, on_listening=None, "
    "guardrail_detectors=None, capture=None)\n--\n\n"
    "Serve the gateway data plane until shutdown (SIGINT, SIGTERM, or an\n"
    "optional embedder-owned `ShutdownHandle`).\n"
    "\n"
    "`control_plane` is a Python object exposing `authenticate`, `admit`,\n"
    "`start_attempt`, `sign_dispatch`, `settle`, `abandon`, `remember`,\n"
    "`enforce_output`, `enforce_output_segment`, `models`, `model_detail`,\n"
    "`usage_json`, `usage_page`,\n"
    "`metrics_json`, `metrics_text`, `readiness`, and\n"
    "`close_thread_resources`, each taking and returning one JSON string.\n"
    "`config_json` carries host, port, and concurrency bounds.\n"
    "`enforce_output` is called only when admission sets `output_guardrail` to\n"
    "`buffer`, and `enforce_output_segment` only when it sets `stream`;\n"
    "`close_thread_resources` is called once per bridge worker thread as it\n"
    "exits so per-thread caches release with the pool.\n"
    "`guardrail_detectors` maps a policy `adapter_id` to one compiled\n"
    "`RegexDetector`, so an admission whose output chain is deterministic runs\n"
    "entirely in the data plane instead of calling `enforce_output`.",
};

}  // namespace

int register_serve(PyObject* module) { return add_function(module, &kDef); }

}  // namespace module
