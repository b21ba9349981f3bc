#include "module/control_plane.h"

#include <string>

#include "module/interpreter.h"

namespace module {

namespace {

errors::PublicError internal() { return errors::PublicError::internal_error(); }

// The public error an exception carries in `public_error_json`, if valid.
std::optional<errors::PublicError> carried_public_error(PyObject* exception) {
  if (exception == nullptr) return std::nullopt;
  PyObject* attr = PyObject_GetAttrString(exception, "public_error_json");
  if (attr == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::optional<errors::PublicError> out;
  if (PyUnicode_Check(attr)) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(attr, &n);
    if (text != nullptr) {
      auto parsed = errors::parse_public_error(std::string_view(text, static_cast<std::size_t>(n)));
      if (parsed) out = std::move(*parsed);
    }
  }
  Py_DECREF(attr);
  PyErr_Clear();
  return out;
}

// The interpreter lock, released while the worker waits for jobs. Once the
// interpreter is finalizing it is not taken back.
struct InterpreterGate final : bridge::Gate {
  InterpreterGate() : saved(PyEval_SaveThread()) {}
  void enter() override {
    if (interpreter_finalizing()) {
      abandoned = true;
      return;
    }
    PyEval_RestoreThread(saved);
  }
  void leave() override {
    if (!abandoned) saved = PyEval_SaveThread();
  }
  PyThreadState* saved;
  bool abandoned = false;
};

class ControlPlaneWorker final : public bridge::Worker {
 public:
  explicit ControlPlaneWorker(PyObject* control_plane) : control_plane_(control_plane) {
    Py_INCREF(control_plane_);
  }

  // Only a worker whose thread never started is destroyed with its
  // reference still held; that happens on the thread building the bridge,
  // which holds the interpreter lock.
  ~ControlPlaneWorker() override {
    if (control_plane_ != nullptr && !interpreter_finalizing()) Py_DECREF(control_plane_);
  }

  void run(bridge::JobQueue& jobs) override {
    PyObject* control_plane = std::exchange(control_plane_, nullptr);
    if (interpreter_finalizing()) {
      drain_without_python(jobs);
      return;
    }
    PyGILState_STATE gil = PyGILState_Ensure();
    InterpreterGate gate;
    while (true) {
      std::optional<bridge::Job> job = jobs.next(gate);
      if (gate.abandoned) {
        // The lock cannot be taken back safely any more: answer what is
        // left without Python and leave the thread state behind.
        job.reset();
        drain_without_python(jobs);
        return;
      }
      if (!job) break;
      // Holding the lock, run every job already queued: handing the lock
      // to another bridge thread costs a wake-up per call.
      do {
        bridge::CallResult result = call_control_plane(control_plane, job->method(), job->take_argument());
        job->reply(std::move(result));
      } while ((job = jobs.try_next()));
      gate.leave();
    }
    PyObject* r = PyObject_CallMethod(control_plane, "close_thread_resources", "s", "{}");
    Py_XDECREF(r);
    PyErr_Clear();
    Py_DECREF(control_plane);
    PyGILState_Release(gil);
  }

 private:
  static void drain_without_python(bridge::JobQueue& jobs) {
    // Dropping a job answers its caller with the internal error.
    while (jobs.next()) {
    }
  }

  PyObject* control_plane_;
};

}  // namespace

std::unique_ptr<bridge::Worker> make_control_plane_worker(PyObject* control_plane) {
  return std::make_unique<ControlPlaneWorker>(control_plane);
}

bridge::CallResult call_control_plane(PyObject* control_plane, const char* method,
                                      std::string argument) {
  PyObject* arg = PyUnicode_DecodeUTF8(argument.data(), static_cast<Py_ssize_t>(argument.size()),
                                       "strict");
  argument.clear();
  argument.shrink_to_fit();
  PyObject* name = PyUnicode_FromString(method);
  if (arg == nullptr || name == nullptr) {
    Py_XDECREF(arg);
    Py_XDECREF(name);
    PyErr_Clear();
    return common::unexpected(internal());
  }
  PyObject* result = PyObject_CallMethodObjArgs(control_plane, name, arg, nullptr);
  Py_DECREF(arg);
  Py_DECREF(name);
  if (result == nullptr) {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::optional<errors::PublicError> carried = carried_public_error(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_Clear();
    if (carried) return common::unexpected(std::move(*carried));
    return common::unexpected(internal());
  }
  bridge::CallResult out = common::unexpected(internal());
  if (PyUnicode_Check(result)) {
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(result, &n);
    if (text != nullptr) out = std::string(text, static_cast<std::size_t>(n));
    else PyErr_Clear();
  }
  Py_DECREF(result);
  return out;
}

}  // namespace module
