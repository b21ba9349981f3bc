#include "module/control_plane.h"

#include <optional>
#include <string>

#include "diag/diag.h"
#include "events/wire_token.h"
#include "module/interpreter.h"
#include "python_api/raised.h"
#include "respond/respond.h"

namespace module {

namespace {

errors::PublicError internal() { return errors::PublicError::internal_error(); }

// The exception a failed call left pending, taken and normalised; cleared
// when this goes.
class PendingException {
 public:
  PendingException() {
    PyErr_Fetch(&type_, &value_, &traceback_);
    PyErr_NormalizeException(&type_, &value_, &traceback_);
  }
  ~PendingException() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
    PyErr_Clear();
  }
  PendingException(const PendingException&) = delete;
  PendingException& operator=(const PendingException&) = delete;

  std::string type_name() const { return type_ != nullptr ? python_api::type_object_name(type_) : std::string(); }
  // Where in the host it arose.
  std::optional<diag::HostPlace> place() const { return python_api::innermost_place(traceback_); }

  // What the exception carries in `public_error_json`: whether it has the
  // attribute at all, and the public error when it is a str holding valid
  // public-error JSON.
  struct Carried {
    bool present = false;
    std::optional<errors::PublicError> error;
  };
  Carried carried_public_error() const {
    Carried out;
    if (value_ == nullptr) return out;
    PyObject* attr = PyObject_GetAttrString(value_, "public_error_json");
    if (attr == nullptr) {
      PyErr_Clear();
      return out;
    }
    out.present = true;
    if (PyUnicode_Check(attr)) {
      Py_ssize_t n = 0;
      const char* text = PyUnicode_AsUTF8AndSize(attr, &n);
      if (text != nullptr) {
        auto parsed = errors::parse_public_error(std::string_view(text, static_cast<std::size_t>(n)));
        if (parsed) out.error = std::move(*parsed);
      }
    }
    Py_DECREF(attr);
    PyErr_Clear();
    return out;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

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
  // Every way a call can fail short of a public error leaves one line: the
  // client is told to ask the operator to read the logs.
  auto failed = [method](std::string_view fault, std::string_view type,
                         const std::optional<diag::HostPlace>& place = std::nullopt) {
    diag::control_plane_call_failed(method, fault, type, place);
    return common::unexpected(internal());
  };
  PyObject* arg = PyUnicode_DecodeUTF8(argument.data(), static_cast<Py_ssize_t>(argument.size()),
                                       "strict");
  argument.clear();
  argument.shrink_to_fit();
  if (arg == nullptr) {
    PyErr_Clear();
    return failed("argument_not_utf8", {});
  }
  PyObject* callable = PyObject_GetAttrString(control_plane, method);
  if (callable == nullptr) {
    Py_DECREF(arg);
    // A lookup that raised anything but AttributeError (a property, a
    // `__getattr__`) raised; the method is not missing.
    const bool missing = PyErr_ExceptionMatches(PyExc_AttributeError) != 0;
    PendingException raised;
    return failed(missing ? "missing" : "raised", raised.type_name(), raised.place());
  }
  PyObject* result = PyObject_CallFunctionObjArgs(callable, arg, nullptr);
  Py_DECREF(callable);
  Py_DECREF(arg);
  if (result == nullptr) {
    PendingException raised;
    PendingException::Carried carried = raised.carried_public_error();
    if (carried.error) {
      // Its client gets a 500 for a status no response can carry: the
      // host's bug is named, not taken for a refusal it meant.
      if (respond::sent_status(carried.error->status_code) != carried.error->status_code) {
        diag::wire_contract_failed(method, "not a status a response can carry", "public_error_json.status_code");
      }
      return common::unexpected(std::move(*carried.error));
    }
    return failed(carried.present ? "public_error_unreadable" : "raised", raised.type_name(), raised.place());
  }
  if (!PyUnicode_Check(result)) {
    const std::string type = python_api::type_object_name(reinterpret_cast<PyObject*>(Py_TYPE(result)));
    Py_DECREF(result);
    return failed("not_str", type);
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(result, &n);
  if (text == nullptr) {
    PyErr_Clear();
    Py_DECREF(result);
    return failed("not_utf8", "str");
  }
  bridge::CallResult out = std::string(text, static_cast<std::size_t>(n));
  Py_DECREF(result);
  return out;
}

}  // namespace module
