#pragma once
// The Python batch sink: capture records go to the host's callable in
// groups, one tuple per call, and the host answers one boolean per record.
// With a spill store, records holding spilled data, or too large as a whole,
// arrive split into an encoded record and part files.

#include <memory>
#include <string>
#include <vector>

#include "capture/delivery/sink.h"
#include "capture/python/sink_failures.h"
#include "capture/python/python_sink.h"
#include "capture/spill/store.h"
#include "capture/split/builder.h"
#include "common/expected.h"

namespace capture::python {

// The prepared form of one record: its Python object and, for a split
// record, the part files it keeps on disk while it waits.
class EncodedRecord : public PreparedObject {
 public:
  EncodedRecord(PyObject* object, std::uint64_t size, std::vector<split::Part> parts)
      : PreparedObject(object, size), parts_(std::move(parts)) {}

 private:
  std::vector<split::Part> parts_;
};

struct BatchOptions {
  bool completion_references = false;
  bool bytes_output = false;
};

class PythonBatchSink : public delivery::Sink {
 public:
  // With the interpreter lock held: `sink` must be callable ("capture batch
  // sink must be callable").
  static common::Expected<std::unique_ptr<PythonBatchSink>, std::string> create(
      PyObject* sink, std::shared_ptr<spill::SpillStore> store, BatchOptions options);
  ~PythonBatchSink() override = default;
  PythonBatchSink(const PythonBatchSink&) = delete;
  PythonBatchSink& operator=(const PythonBatchSink&) = delete;

  // delivery::Sink
  delivery::Preparation prepare(const delivery::CaptureRecord& record,
                                std::uint64_t maximum_record_bytes) override;
  std::vector<delivery::Outcome> deliver(const std::vector<delivery::Prepared*>& batch) override;
  delivery::BatchBounds batch_bounds() const override;
  std::optional<std::uint64_t> relay_body_threshold() const override;

  delivery::Preparation prepare_split(const delivery::CaptureRecord& record,
                                      std::uint64_t maximum_record_bytes);

  // The callable, for the collector object's garbage-collector support.
  const std::shared_ptr<SharedReference>& callable() const { return callable_; }

 private:
  PythonBatchSink(std::shared_ptr<SharedReference> callable, std::shared_ptr<spill::SpillStore> store,
                  BatchOptions options)
      : callable_(std::move(callable)), store_(std::move(store)), options_(options) {}

  std::shared_ptr<SharedReference> callable_;
  std::shared_ptr<spill::SpillStore> store_;
  BatchOptions options_;
  SinkFailures failures_;
};

inline constexpr std::string_view kBatchSinkNotCallable = "capture batch sink must be callable";
inline constexpr std::size_t kBatchRecords = 64;
inline constexpr std::uint64_t kBatchBytes = 2'097'152;

// What is wrong with a reply that is not `n` booleans: the fault
// ("not_a_sequence", "str", "length", "not_bool", or "unreadable" for a
// sequence whose length or items raised), the Python type that made it so
// (the reply's, or the first element's that is no boolean) and the
// reply's length where it has one.
struct ReplyFault {
  std::string_view fault;
  std::string type;
  std::optional<std::size_t> answers;
};

// Whether a reply of the host is a sequence of `n` booleans (not a str);
// their values when it is, else what is wrong with it. Leaves no Python
// error set.
common::Expected<std::vector<bool>, ReplyFault> read_reply(PyObject* reply, std::size_t n);

}  // namespace capture::python
