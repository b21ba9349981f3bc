#pragma once
// The Python sink: every capture record goes to the host's callable as one
// JSON string, one call per record, from the delivery worker thread.

#include <memory>
#include <string>

#include "capture/delivery/sink.h"
#include "capture/python/interpreter.h"
#include "capture/python/sink_failures.h"
#include "common/expected.h"
#include "python_api/python.h"

namespace capture::python {

class PythonSink : public delivery::Sink {
 public:
  // With the interpreter lock held: `sink` must be callable ("capture sink
  // must be callable"); the sink keeps a strong reference to it.
  static common::Expected<std::unique_ptr<PythonSink>, std::string> create(PyObject* sink);
  ~PythonSink() override = default;
  PythonSink(const PythonSink&) = delete;
  PythonSink& operator=(const PythonSink&) = delete;

  // delivery::Sink
  delivery::Preparation prepare(const delivery::CaptureRecord& record,
                                std::uint64_t maximum_record_bytes) override;
  std::vector<delivery::Outcome> deliver(const std::vector<delivery::Prepared*>& batch) override;

  // The callable, for the collector object's garbage-collector support.
  const std::shared_ptr<SharedReference>& callable() const { return callable_; }

 private:
  explicit PythonSink(std::shared_ptr<SharedReference> callable) : callable_(std::move(callable)) {}
  std::shared_ptr<SharedReference> callable_;
  SinkFailures failures_;
};

// A prepared Python object, released under the interpreter lock.
class PreparedObject : public delivery::Prepared {
 public:
  PreparedObject(PyObject* object, std::uint64_t size) : object_(object), size_(size) {}
  ~PreparedObject() override;
  PreparedObject(const PreparedObject&) = delete;
  PreparedObject& operator=(const PreparedObject&) = delete;

  std::uint64_t size() const override { return size_; }
  PyObject* object() const { return object_; }

 private:
  PyObject* object_;
  std::uint64_t size_;
};

inline constexpr std::string_view kSinkNotCallable = "capture sink must be callable";

}  // namespace capture::python
