#include "capture/python/python_sink.h"

#include "capture/python/interpreter.h"

namespace capture::python {

PreparedObject::~PreparedObject() { release(object_); }

common::Expected<std::unique_ptr<PythonSink>, std::string> PythonSink::create(PyObject* sink) {
  if (sink == nullptr || PyCallable_Check(sink) == 0) {
    return common::unexpected(std::string(kSinkNotCallable));
  }
  // Without the guard the sink still works; only an exiting host is then
  // not noticed early.
  if (!install_exit_guard()) PyErr_Clear();
  return std::unique_ptr<PythonSink>(new PythonSink(std::make_shared<SharedReference>(sink)));
}

delivery::Preparation PythonSink::prepare(const delivery::CaptureRecord& record,
                                          std::uint64_t maximum_record_bytes) {
  // Neither can change on a later attempt.
  if (!record.valid()) return delivery::Preparation::reject();
  std::optional<std::string> text = record.serialize_update(maximum_record_bytes, false);
  if (!text) return delivery::Preparation::reject();
  PyObject* str = nullptr;
  bool ran = with_interpreter([&] {
    str = PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
    if (str == nullptr) PyErr_Clear();
  });
  if (!ran || str == nullptr) return delivery::Preparation::retry();
  return delivery::Preparation::of(std::make_unique<PreparedObject>(str, text->size()));
}

std::vector<delivery::Outcome> PythonSink::deliver(const std::vector<delivery::Prepared*>& batch) {
  std::vector<delivery::Outcome> outcomes;
  outcomes.reserve(batch.size());
  for (delivery::Prepared* item : batch) {
    PyObject* str = static_cast<PreparedObject*>(item)->object();
    bool accepted = false;
    with_interpreter([&] {
      PyObject* callable = callable_->take_new();
      // Cleared by the garbage collector: its collector is unreachable.
      if (callable == nullptr) return;
      PyObject* result = PyObject_CallFunctionObjArgs(callable, str, nullptr);
      Py_DECREF(callable);
      if (result == nullptr) {
        // Not accepted; the exception is neither raised nor printed, but
        // its kind is named the first time.
        failures_.take();
        return;
      }
      Py_DECREF(result);
      accepted = true;
    });
    // An exception says nothing about whether a later call would succeed.
    outcomes.push_back(accepted ? delivery::Outcome::accepted : delivery::Outcome::retry);
  }
  return outcomes;
}

}  // namespace capture::python
