// CaptureCollector: one collector shared by the host's request methods, the
// native server and the storage destination's delivery worker. Every wait on
// the worker or the collector's mutex runs with the interpreter lock released.

#include "capture/python/capture_collector.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "capture/delivery/delivery.h"
#include "capture/delivery/limits.h"
#include "capture/link/ports.h"
#include "capture/link/start.h"
#include "capture/python/batch_sink.h"
#include "capture/python/interpreter.h"
#include "capture/python/python_sink.h"
#include "capture/route/capture_response.h"
#include "capture/spill/store.h"
#include "capture/sqlite/config.h"
#include "capture/sqlite/sink.h"
#include "python_api/args.h"

namespace capture::python {

namespace {

using Built = common::Expected<std::shared_ptr<collector::Collector>, std::string>;

// The two handles are pointers to shared_ptr because Python's allocator returns zeroed memory and
// runs no C++ constructors. wrap() creates them with new and dealloc_capture_collector() deletes
// them, so a field added here needs a step in both.
struct CaptureCollectorObject {
  PyObject_HEAD
  std::shared_ptr<collector::Collector>* collector;
  // The host's sink, which may refer back to this object; null for a
  // destination of the module's own.
  std::shared_ptr<SharedReference>* sink;
  // The process whose threads deliver.
  pid_t pid;
};

constexpr std::string_view kInvalidDrainTimeout = "invalid capture drain timeout";
constexpr std::string_view kLocalSettlement = "local capture cannot require hosted settlement";
constexpr double kMaximumDrainSeconds = 3600.0;
constexpr std::string_view kCloseOnWorker = "a capture sink cannot close its own collector";
constexpr std::string_view kForkedChild = "a capture collector does not deliver in a forked child";

// Checks in the order the plain constructor gives them.
Built build_plain(collector::Configuration configuration, std::unique_ptr<PythonSink> sink) {
  // Refused ahead of the bounds, so a configuration wrong in both ways reports the spill. Errors
  // travel back as text because the caller runs this without the interpreter lock, where no
  // exception may be raised.
  if (configuration.spill) return common::unexpected(std::string(sqlite::kSpillRefused));
  if (auto m = collector::check_delivery_bounds(configuration.delivery)) return common::unexpected(std::string(*m));
  if (auto m = collector::check_collector_bounds(configuration)) return common::unexpected(std::string(*m));
  // The reserve and the permits are both derived from the configuration and so must be computed
  // before the call below moves it away. Folding them into the argument list would leave the order
  // to the compiler.
  std::uint64_t reserve = delivery::python_sink_reserve(configuration.delivery.maximum_record_bytes);
  auto permits = route::make_body_permits(configuration);
  return link::start_collector(std::move(configuration), std::move(sink), reserve, nullptr, std::move(permits));
}

PyObject* wrap(PyTypeObject* type, std::shared_ptr<collector::Collector> built,
               std::shared_ptr<SharedReference> sink) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* object = reinterpret_cast<CaptureCollectorObject*>(self);
  // The object may already be known to the garbage collector at this point, with `sink` still
  // zero; that is one reason why traverse and clear test it for null.
  object->collector = new std::shared_ptr<collector::Collector>(std::move(built));
  // Remembered so that in_forked_child() can tell a copy of this object made by fork from the one
  // whose process started the threads.
  object->pid = ::getpid();
  if (sink) object->sink = new std::shared_ptr<SharedReference>(std::move(sink));
  return self;
}

// Shared end of the three constructors, to be called with the lock held again: an error text
// becomes a ValueError, and a collector gets its Python object. `sink` is null when the
// destination is no Python callable.
PyObject* finish(PyTypeObject* type, Built built, std::shared_ptr<SharedReference> sink) {
  if (!built) return python_api::raise_value_error(built.error());
  return wrap(type, std::move(*built), std::move(sink));
}

PyObject* new_capture_collector(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"config_json", "sink", nullptr};
  PyObject* argv[2];
  if (!python_api::unpack_args("CaptureCollector", args, kwargs, kNames, 2, argv)) return nullptr;
  std::string config_json;
  if (!python_api::arg_str(argv[0], "config_json", config_json)) return nullptr;
  // The sink is made before the configuration is parsed, so when both are bad the host hears about
  // the sink.
  auto sink = PythonSink::create(argv[1]);
  if (!sink) return python_api::raise_value_error(sink.error());
  auto configuration = collector::parse_configuration(config_json);
  if (!configuration) return python_api::raise_value_error(configuration.error());

  // Copied out before the sink is moved into the collector. The Python object and the delivering
  // sink then share one SharedReference, which is how clearing the object reaches the worker's
  // side.
  std::shared_ptr<SharedReference> callable = (*sink)->callable();
  std::optional<Built> built;
  // This macro opens a block that its partner closes, so results must be declared outside it, and
  // returning from inside would leave without taking the lock back. The same holds for each such
  // block in this code.
  Py_BEGIN_ALLOW_THREADS
  built.emplace(build_plain(std::move(*configuration), std::move(*sink)));
  Py_END_ALLOW_THREADS
  return finish(type, std::move(*built), std::move(callable));
}

PyObject* batched(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"config_json", "sink", "completion_references", "bytes_output", nullptr};
  // Null marks a flag the host left out; it then keeps the default from BatchOptions, which is
  // false for both.
  PyObject* argv[4] = {nullptr, nullptr, nullptr, nullptr};
  // Keyword-only flags: at most two positional arguments.
  if (args != nullptr && PyTuple_Size(args) > 2) {
    PyErr_SetString(PyExc_TypeError, "batched() takes 2 positional arguments");
    return nullptr;
  }
  if (!python_api::unpack_args("batched", args, kwargs, kNames, 2, argv)) return nullptr;
  std::string config_json;
  if (!python_api::arg_str(argv[0], "config_json", config_json)) return nullptr;
  BatchOptions options;
  if (argv[2] != nullptr && !python_api::arg_bool(argv[2], "completion_references", options.completion_references)) {
    return nullptr;
  }
  if (argv[3] != nullptr && !python_api::arg_bool(argv[3], "bytes_output", options.bytes_output)) return nullptr;
  // PythonBatchSink::create() checks this as well, but it runs after the configuration is parsed
  // and the store made. Testing here refuses a bad sink before any of that work.
  if (PyCallable_Check(argv[1]) == 0) return python_api::raise_value_error(std::string(kBatchSinkNotCallable));
  auto configuration = collector::parse_configuration(config_json);
  if (!configuration) return python_api::raise_value_error(configuration.error());

  // The sink needs the store, which is made without the lock: build the
  // store first when there is one, then the sink with the lock held.
  std::shared_ptr<spill::SpillStore> store;
  // An error met without the lock cannot be raised on the spot: it is kept as text and raised once
  // the lock is back.
  std::optional<std::string> refused;
  if (configuration->spill) {
    Py_BEGIN_ALLOW_THREADS
    if (auto m = collector::check_spill_bounds(*configuration->spill)) {
      refused = std::string(*m);
    } else {
      auto created = spill::SpillStore::create(*configuration->spill);
      if (created) store = std::move(*created);
      else refused = created.error();
    }
    Py_END_ALLOW_THREADS
    if (refused) return python_api::raise_value_error(*refused);
  }
  // `store` is passed by copy: the sink keeps one hold for splitting records, and the other is
  // moved into start_collector() below.
  auto sink = PythonBatchSink::create(argv[1], store, options);
  if (!sink) return python_api::raise_value_error(sink.error());
  std::shared_ptr<SharedReference> callable = (*sink)->callable();

  std::optional<Built> built;
  Py_BEGIN_ALLOW_THREADS
  collector::Configuration c = std::move(*configuration);
  // The first failing check gives the message, in the order delivery, spill, collector. Nothing is
  // started unless all of them pass.
  if (auto m = collector::check_delivery_bounds(c.delivery)) {
    built.emplace(common::unexpected(std::string(*m)));
  } else if (auto s = c.spill ? collector::check_spill_bounds(*c.spill) : std::nullopt) {
    built.emplace(common::unexpected(std::string(*s)));
  } else if (auto k = collector::check_collector_bounds(c)) {
    built.emplace(common::unexpected(std::string(*k)));
  } else {
    // Grouped delivery has its own reserve formula, unlike the plain constructor. As there, it is
    // computed before `c` is moved away.
    std::uint64_t reserve = delivery::batch_sink_reserve(c.delivery.maximum_record_bytes);
    auto permits = route::make_body_permits(c);
    built.emplace(link::start_collector(std::move(c), std::move(*sink), reserve, std::move(store), std::move(permits)));
  }
  Py_END_ALLOW_THREADS
  return finish(reinterpret_cast<PyTypeObject*>(capture_collector_type()), std::move(*built), std::move(callable));
}

// Builds a collector around a native sink, so no Python callable is involved and the object gets
// no `sink`. The host receives a collector, None, or a ValueError.
PyObject* sqlite(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"config_json", "local_json", nullptr};
  PyObject* argv[2];
  if (!python_api::unpack_args("sqlite", args, kwargs, kNames, 2, argv)) return nullptr;
  std::string config_json;
  std::string local_json;
  if (!python_api::arg_str(argv[0], "config_json", config_json)) return nullptr;
  if (!python_api::arg_str(argv[1], "local_json", local_json)) return nullptr;
  auto configuration = collector::parse_configuration(config_json);
  if (!configuration) return python_api::raise_value_error(configuration.error());
  if (auto m = collector::check_bounds(*configuration)) return python_api::raise_value_error(std::string(*m));
  if (configuration->settlement_required) return python_api::raise_value_error(std::string(kLocalSettlement));
  // Read after the main configuration because the delivery record limit takes part in reading the
  // local one.
  auto local_config = sqlite::read_configuration(local_json, configuration->delivery.maximum_records);
  if (!local_config) return python_api::raise_value_error(local_config.error());

  std::optional<Built> built;
  // Remembers that open_sink() succeeded with a null sink. No collector is started then, and None
  // is returned after the lock is taken back, since handling Python objects needs it.
  bool none = false;
  Py_BEGIN_ALLOW_THREADS
  auto opened = sqlite::open_sink(*local_config, configuration->spill.has_value());
  if (!opened) {
    built.emplace(common::unexpected(opened.error()));
  } else if (*opened == nullptr) {
    none = true;
  } else {
    // The configuration is still whole here; reserve and permits must be taken from it before it
    // is moved into the collector.
    std::uint64_t reserve = delivery::local_store_reserve(configuration->delivery.maximum_record_bytes);
    auto permits = route::make_body_permits(*configuration);
    built.emplace(
        link::start_collector(std::move(*configuration), std::move(*opened), reserve, nullptr, std::move(permits)));
  }
  Py_END_ALLOW_THREADS
  if (none) Py_RETURN_NONE;
  return finish(reinterpret_cast<PyTypeObject*>(capture_collector_type()), std::move(*built), nullptr);
}

// The garbage collector's view: the sink is the one object this holds, and
// a sink that calls its collector makes a cycle through it.
int traverse_capture_collector(PyObject* self, visitproc visit, void* arg) {
  auto* object = reinterpret_cast<CaptureCollectorObject*>(self);
  if (object->sink != nullptr) {
    // A nonzero result from the visitor has to be passed on at once, as the garbage collector's
    // protocol requires.
    if (int r = (*object->sink)->traverse(visit, arg)) return r;
  }
  // A heap type's instances hold their type.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Breaks the cycle: the worker finds the sink gone and calls nothing.
int clear_capture_collector(PyObject* self) {
  auto* object = reinterpret_cast<CaptureCollectorObject*>(self);
  // Empties the shared reference but keeps its holder, which dealloc still deletes.
  // PythonBatchSink::deliver() then gets a null callable, makes no call and leaves its records on
  // retry.
  if (object->sink != nullptr) (*object->sink)->clear();
  return 0;
}

void dealloc_capture_collector(PyObject* self) {
  // Read first because `self` cannot be used after free_fn(); the type is needed for its last
  // release below.
  PyTypeObject* type = Py_TYPE(self);
  // Must come before the fields are torn down: the lock is released further on, and a garbage
  // collection running in another thread meanwhile must not traverse a half-destroyed object.
  PyObject_GC_UnTrack(self);
  auto* object = reinterpret_cast<CaptureCollectorObject*>(self);
  // Only this object's hold goes: a worker left to drain alone still calls
  // the sink (a cycle's sink was cleared first).
  delete object->sink;
  auto* held = object->collector;
  // The last holder's release may end a worker that calls into Python.
  Py_BEGIN_ALLOW_THREADS
  delete held;
  Py_END_ALLOW_THREADS
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // An instance of a heap type owns a reference to its type, taken at allocation. It is given back
  // last, when nothing of the instance is left to need the type.
  Py_DECREF(type);
}

// A forked child has none of the collector's threads: nothing there would
// ever give a verdict or finish a drain.
bool in_forked_child(PyObject* self) { return reinterpret_cast<CaptureCollectorObject*>(self)->pid != ::getpid(); }

// Returns null so that callers can return its result directly with the exception set.
PyObject* forked_child_error() {
  PyErr_SetString(PyExc_RuntimeError, std::string(kForkedChild).c_str());
  return nullptr;
}

// A strong handle for the call, so that the collector outlives it.
std::shared_ptr<collector::Collector> held(PyObject* self) {
  return *reinterpret_cast<CaptureCollectorObject*>(self)->collector;
}

// How often a host thread waiting for a verdict runs the interpreter's
// signal handlers, as Python's own blocking calls do.
constexpr auto kSignalCheckEvery = std::chrono::milliseconds(100);

// The verdict of a hand-over a host call made; none, with the exception
// set, when a signal handler raised meanwhile (Ctrl-C): the record's
// delivery goes on and is accounted all the same. On the delivery worker's
// own thread (a sink calling back) nothing is awaited, since only that
// thread could give the verdict: the record is handed over and delivered
// after the call that is running.
std::optional<bool> await_verdict(const collector::Collector& c, const collector::Handover& handover) {
  // Some hand-overs are decided at once and carry their result; they need neither the thread check
  // nor a wait.
  if (handover.settled) return *handover.settled;
  // True here means that the record was handed over, not that it was accepted: a sink calling
  // finish_relay() from its own delivery gets True before the record is delivered.
  if (c.on_delivery_thread()) return handover.verdict != nullptr;
  // Each round waits at most 100 ms without the lock, then takes it back and looks for signals. A
  // verdict after 250 ms ends two rounds empty and is returned by the third. One that has arrived
  // is returned before signals are checked, so it is not lost to Ctrl-C.
  while (true) {
    std::optional<bool> got;
    Py_BEGIN_ALLOW_THREADS
    {
      HostWait wait;
      got = handover.wait_until(collector::Clock::now() + kSignalCheckEvery);
    }
    Py_END_ALLOW_THREADS
    if (got) return got;
    // Python runs signal handlers on the main thread alone; on other threads this returns 0 and
    // the loop goes on. When a handler raised, the exception is already set and callers just
    // return null.
    if (PyErr_CheckSignals() < 0) return std::nullopt;
  }
}

PyObject* begin(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"request_json", nullptr};
  PyObject* argv[1];
  if (!python_api::unpack_args("begin", args, kwargs, kNames, 1, argv)) return nullptr;
  // The text is copied into a C++ string while the lock is held, so the work below touches no
  // Python object. begin_bytes() does without that copy.
  std::string text;
  if (!python_api::arg_str(argv[0], "request_json", text)) return nullptr;
  auto c = held(self);
  bool ok = false;
  Py_BEGIN_ALLOW_THREADS
  ok = c->begin_text(text);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(ok ? 1 : 0);
}

PyObject* begin_bytes(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"request_json", nullptr};
  PyObject* argv[1];
  if (!python_api::unpack_args("begin_bytes", args, kwargs, kNames, 1, argv)) return nullptr;
  // A view into the caller's bytes object, not a copy. It must not be used after this call
  // returns, when the host may drop the object.
  std::string_view text;
  if (!python_api::arg_bytes(argv[0], "request_json", text)) return nullptr;
  auto c = held(self);
  bool ok = false;
  // The bytes object is immutable and referenced by the call meanwhile.
  Py_BEGIN_ALLOW_THREADS
  ok = c->begin_text(text);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(ok ? 1 : 0);
}

// Has no result to report: once the arguments are read, the host gets None whatever the collector
// made of the ids.
PyObject* select_model(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"request_id", "model_id", nullptr};
  PyObject* argv[2];
  if (!python_api::unpack_args("select_model", args, kwargs, kNames, 2, argv)) return nullptr;
  std::string request_id;
  std::string model_id;
  if (!python_api::arg_str(argv[0], "request_id", request_id)) return nullptr;
  if (!python_api::arg_str(argv[1], "model_id", model_id)) return nullptr;
  auto c = held(self);
  Py_BEGIN_ALLOW_THREADS
  c->select_model(request_id, model_id);
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyObject* claim_relay(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"request_id", nullptr};
  PyObject* argv[1];
  if (!python_api::unpack_args("claim_relay", args, kwargs, kNames, 1, argv)) return nullptr;
  std::string request_id;
  if (!python_api::arg_str(argv[0], "request_id", request_id)) return nullptr;
  auto c = held(self);
  // Declared outside the block below, whose scope ends before the result is turned into a Python
  // bool.
  bool ok = false;
  Py_BEGIN_ALLOW_THREADS
  ok = c->claim_relay(request_id);
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(ok ? 1 : 0);
}

// bytes or bytearray (copied), or a sequence of integers 0 to 255; not str.
bool arg_body(PyObject* obj, std::string& out) {
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &n) < 0) return false;
    out.assign(data, static_cast<std::size_t>(n));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    // A bytearray can change as soon as other threads run, so it is copied while the lock is still
    // held.
    out.assign(PyByteArray_AsString(obj), static_cast<std::size_t>(PyByteArray_Size(obj)));
    return true;
  }
  // A str also passes as a sequence, so it is excluded by name; otherwise the host would get a
  // puzzling complaint about its items.
  if (PyUnicode_Check(obj) || PySequence_Check(obj) == 0) {
    PyErr_Format(PyExc_TypeError, "argument 'body' must be bytes, not %s", python_api::type_name(obj).c_str());
    return false;
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  // The length was taken once. If the sequence shrinks meanwhile, the item lookup fails and its
  // exception is passed on.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    // An item that is no integer becomes -1 and falls into the range check below. bool is a kind
    // of int, so True is taken as 1.
    long v = PyLong_Check(item) ? PyLong_AsLong(item) : -1;
    Py_DECREF(item);
    if (v < 0 || v > 255) {
      // An integer too large for a long has already set OverflowError, which is kept. 256, -1 or a
      // non-integer has set nothing and gets the TypeError.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "argument 'body' must hold integers 0 to 255");
      return false;
    }
    // Values above 127 keep their bit pattern: 200 is stored as the byte 0xC8.
    out.push_back(static_cast<char>(v));
  }
  return true;
}

PyObject* finish_relay(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"request_id", "metadata_json", "body", nullptr};
  PyObject* argv[3];
  if (!python_api::unpack_args("finish_relay", args, kwargs, kNames, 3, argv)) return nullptr;
  std::string request_id;
  std::string metadata_json;
  std::string body;
  if (!python_api::arg_str(argv[0], "request_id", request_id)) return nullptr;
  if (!python_api::arg_str(argv[1], "metadata_json", metadata_json)) return nullptr;
  if (!arg_body(argv[2], body)) return nullptr;
  // Has to come before the hand-over: in the child no worker would ever give a verdict, and
  // await_verdict() could wait without end.
  if (in_forked_child(self)) return forked_child_error();
  auto c = held(self);
  collector::Handover handover;
  Py_BEGIN_ALLOW_THREADS
  handover = c->finish_relay(request_id, metadata_json, std::move(body));
  Py_END_ALLOW_THREADS
  std::optional<bool> ok = await_verdict(*c, handover);
  // No value differs from false: it means that a signal handler's exception is set and must reach
  // the host, while false is an ordinary answer.
  if (!ok) return nullptr;
  return PyBool_FromLong(*ok ? 1 : 0);
}

// Follows the same path as finish_relay(): arguments, fork check, hand-over without the lock, then
// the wait. The verdict itself is not returned, so a refused record also gives None, and just a
// signal handler's exception ends the call differently.
PyObject* settle(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"request_id", "keep_prompt", "keep_response", nullptr};
  PyObject* argv[3];
  if (!python_api::unpack_args("settle", args, kwargs, kNames, 3, argv)) return nullptr;
  std::string request_id;
  bool keep_prompt = false;
  bool keep_response = false;
  if (!python_api::arg_str(argv[0], "request_id", request_id)) return nullptr;
  if (!python_api::arg_bool(argv[1], "keep_prompt", keep_prompt)) return nullptr;
  if (!python_api::arg_bool(argv[2], "keep_response", keep_response)) return nullptr;
  if (in_forked_child(self)) return forked_child_error();
  auto c = held(self);
  // A host settles and then reads its store, reports or exits: the call
  // returns once delivery accepted or refused the record (at the latest at
  // its window's end), and a fast producer meets back-pressure here.
  collector::Handover handover;
  Py_BEGIN_ALLOW_THREADS
  handover = c->settle(request_id, keep_prompt, keep_response);
  Py_END_ALLOW_THREADS
  if (!await_verdict(*c, handover)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* close(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"timeout_seconds", nullptr};
  // Null means that no timeout was given, and the 10 seconds below apply.
  PyObject* argv[1] = {nullptr};
  if (!python_api::unpack_args("close", args, kwargs, kNames, 0, argv)) return nullptr;
  double seconds = 10.0;
  if (argv[0] != nullptr) {
    if (!PyFloat_Check(argv[0]) && !PyLong_Check(argv[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'timeout_seconds' must be a number, not %s",
                   python_api::type_name(argv[0]).c_str());
      return nullptr;
    }
    seconds = PyFloat_AsDouble(argv[0]);
    // -1.0 is both the error mark and a possible input, so the pending exception decides. A plain
    // -1.0 goes on and is refused by the range check.
    if (seconds == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
      PyErr_Clear();
      // An integer too large for a double, such as 10**400, is treated as infinite, so that it
      // gets the same ValueError as other timeouts out of range and not an OverflowError.
      seconds = HUGE_VAL;
    }
  }
  // The finite test is needed for NaN, for which both comparisons are false. 0 and 3600 are
  // accepted. The upper limit also keeps the conversion to clock ticks below from overflowing.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > kMaximumDrainSeconds) {
    return python_api::raise_value_error(std::string(kInvalidDrainTimeout));
  }
  // One deadline covers both waits: if closing takes 7 of 10 seconds, 3 are left for the last
  // deliveries. When closing fails, the second wait is skipped and the result is False.
  auto deadline = collector::Clock::now() +
                  std::chrono::duration_cast<collector::Clock::duration>(std::chrono::duration<double>(seconds));
  // Nothing to drain in a forked child: nothing there delivers.
  if (in_forked_child(self)) Py_RETURN_FALSE;
  auto c = held(self);
  // Draining waits for the worker, which only this thread could end.
  if (c->on_delivery_thread()) {
    PyErr_SetString(PyExc_RuntimeError, std::string(kCloseOnWorker).c_str());
    return nullptr;
  }
  bool ok = false;
  // The worker may be inside a call into a Python sink: it needs the lock.
  // A signal does not end this wait.
  Py_BEGIN_ALLOW_THREADS
  {
    HostWait wait;
    ok = c->close_until(deadline) && c->delivered_all_until(deadline);
  }
  Py_END_ALLOW_THREADS
  return PyBool_FromLong(ok ? 1 : 0);
}

PyObject* counts(PyObject* self, PyObject*) {
  auto c = held(self);
  // Filled by a single call and returned as a tuple read by position: pending, bytes, success,
  // failure, overload, skip. Changing that order would silently change what hosts read. The casts
  // match the width that the K format takes from the variable arguments.
  collector::Collector::Counts n;
  Py_BEGIN_ALLOW_THREADS
  n = c->counts();
  Py_END_ALLOW_THREADS
  return Py_BuildValue("(KKKKKK)", static_cast<unsigned long long>(n.pending),
                       static_cast<unsigned long long>(n.bytes), static_cast<unsigned long long>(n.success),
                       static_cast<unsigned long long>(n.failure), static_cast<unsigned long long>(n.overload),
                       static_cast<unsigned long long>(n.skip));
}

// Read in the same way as counts(), but kept out of its tuple, so a host asks for it separately.
PyObject* maintenance_failures(PyObject* self, PyObject*) {
  auto c = held(self);
  std::uint64_t n = 0;
  Py_BEGIN_ALLOW_THREADS
  n = c->maintenance_failures();
  Py_END_ALLOW_THREADS
  return PyLong_FromUnsignedLongLong(n);
}

// Functions with keywords take three parameters while PyCFunction names two. The step through void
// (*)() keeps compilers from warning about the mismatch, and METH_KEYWORDS makes Python call them
// with all three.
#define CAPTURE_KW(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// The flags must agree with each function's parameters, since the casts hide any mismatch from the
// compiler. The text before "--" in a doc string is what Python shows as the signature, so it
// should follow the kNames list of the function. Python keeps pointers into this table, which
// therefore has to outlive the type.
PyMethodDef kMethods[] = {
    {"batched", CAPTURE_KW(batched), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "batched(config_json, sink, *, completion_references=False, bytes_output=False)\n--\n\n"
     "Deliver bounded groups with per-update commit acknowledgements. Default\n"
     "records remain complete schema 1. Opt-in schema-2 completion references\n"
     "require a destination that retries until the prompt checkpoint is durable."},
    {"sqlite", CAPTURE_KW(sqlite), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "sqlite(config_json, local_json)\n--\n\n"
     "Use the same collector and delivery worker with a native local SQLite sink."},
    {"begin", CAPTURE_KW(begin), METH_VARARGS | METH_KEYWORDS,
     "begin($self, request_json)\n--\n\n"
     "Register effective input from authenticated admission, without writing content."},
    {"begin_bytes", CAPTURE_KW(begin_bytes), METH_VARARGS | METH_KEYWORDS,
     "begin_bytes($self, request_json)\n--\n\n"
     "Borrow immutable UTF-8 bytes without widening and re-encoding a Python string."},
    {"select_model", CAPTURE_KW(select_model), METH_VARARGS | METH_KEYWORDS,
     "select_model($self, request_id, model_id)\n--\n\n"
     "Freeze resolved model provenance before response collection begins."},
    {"claim_relay", CAPTURE_KW(claim_relay), METH_VARARGS | METH_KEYWORDS,
     "claim_relay($self, request_id)\n--\n\n"
     "Claim caller-facing metadata only for an admitted original response."},
    {"finish_relay", CAPTURE_KW(finish_relay), METH_VARARGS | METH_KEYWORDS,
     "finish_relay($self, request_id, metadata_json, body)\n--\n\n"
     "Transfer raw wire bytes once; the delivery worker alone parses their JSON."},
    {"settle", CAPTURE_KW(settle), METH_VARARGS | METH_KEYWORDS,
     "settle($self, request_id, keep_prompt, keep_response)\n--\n\n"
     "Apply the host's final content eligibility, independently of inference accounting."},
    {"close", CAPTURE_KW(close), METH_VARARGS | METH_KEYWORDS,
     "close($self, timeout_seconds=10.0)\n--\n\n"
     "Close within the stated drain budget, releasing the GIL while a sink finishes."},
    {"counts", counts, METH_NOARGS,
     "counts($self)\n--\n\n"
     "Content-free pending, byte, success, failure, overload and skip counters."},
    {"maintenance_failures", maintenance_failures, METH_NOARGS,
     "maintenance_failures($self)\n--\n\n"
     "Retention or WAL cleanup failures, separate from durable-write failures."},
    {nullptr, nullptr, 0, nullptr},
};

#undef CAPTURE_KW

// No allocation or free slot is given, so the PyType_GetSlot() lookups in wrap() and dealloc find
// the inherited ones. The entry with slot 0 ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(new_capture_collector)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_capture_collector)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_capture_collector)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_capture_collector)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("CaptureCollector(config_json, sink)\n--\n\n"
                                  "One collector shared by the authority adapter, native server and storage "
                                  "destination.")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, so instances have exactly this
// layout. Py_TPFLAGS_HAVE_GC goes together with the traverse and clear slots and with the
// untracking in dealloc.
PyType_Spec kSpec = {
    "tes_gateway_native.CaptureCollector",
    static_cast<int>(sizeof(CaptureCollectorObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    kSlots,
};

// Holds one reference for the life of the process. It is filled on first use and read with the
// interpreter lock held, which stands in for a mutex.
PyObject* g_type = nullptr;

}  // namespace

PyObject* capture_collector_type() {
  // After a failure g_type stays null with the exception set, so a later call tries again. Callers
  // get a borrowed reference and must not release it.
  if (g_type == nullptr) g_type = PyType_FromSpec(&kSpec);
  return g_type;
}

// Gives native code its own hold on the collector, which stays valid after the Python object is
// gone. Needs the interpreter lock. Null means that the object is of another type or the type
// could not be made; the error is cleared, so callers test just the pointer.
std::shared_ptr<collector::Collector> collector_of(PyObject* object) {
  PyObject* type = capture_collector_type();
  if (type == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type)) == 0) return nullptr;
  return *reinterpret_cast<CaptureCollectorObject*>(object)->collector;
}

// Returns -1 with the exception left set, so that the module's initialization can fail with it. A
// missing exit guard is an error here, while PythonBatchSink::create() carries on without one.
int register_capture_collector(PyObject* module) {
  // At import, so that a host's exit hooks registered later run before it.
  if (!install_exit_guard()) return -1;
  PyObject* type = capture_collector_type();
  if (type == nullptr) return -1;
  // PyModule_AddObjectRef() takes a reference of its own, so the one in g_type stays valid even if
  // the module's attribute is deleted.
  return PyModule_AddObjectRef(module, "CaptureCollector", type);
}

}  // namespace capture::python
