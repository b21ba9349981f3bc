/*
 * Turns capture records into Python objects and hands them in groups to a host callable. prepare()
 * makes one str or bytes from a record, or goes through prepare_split() when a spill store is
 * there to take what does not fit; the result waits as an EncodedRecord. deliver() then packs the
 * waiting objects into one tuple, calls the callable, and read_reply() turns its answer into one
 * outcome per record. Serializing and splitting happen before the interpreter is entered, so
 * Python is held just for making objects and for the call itself.
 */
#include "capture/python/batch_sink.h"

#include "capture/python/interpreter.h"
#include "capture/split/split.h"
#include "python_api/raised.h"

namespace capture::python {

namespace {

// Takes ownership of `item` into `tuple` at `i`; false (with both released)
// when `item` is null.
bool put(PyObject* tuple, Py_ssize_t i, PyObject* item) {
  if (item == nullptr) return false;
  // The tuple steals the reference to `item`: callers hand over freshly made objects and must not
  // release them again, since dropping the tuple does that.
  PyTuple_SetItem(tuple, i, item);
  return true;
}

// The length is passed explicitly, so a NUL byte inside the text does not cut it short. The str
// form needs valid UTF-8 and otherwise returns null with the error set; the bytes form takes any
// content.
PyObject* text_object(const std::string& text, bool as_bytes) {
  const auto n = static_cast<Py_ssize_t>(text.size());
  return as_bytes ? PyBytes_FromStringAndSize(text.data(), n)
                  : PyUnicode_FromStringAndSize(text.data(), n);
}

// ("split", encoded bytes, marker, [(kind, path, length), ...]); null with
// the error set when any piece could not be made (a path that is not UTF-8
// among them).
PyObject* split_object(const split::Result& result) {
  PyObject* parts = PyList_New(static_cast<Py_ssize_t>(result.parts.size()));
  if (parts == nullptr) return nullptr;
  for (std::size_t i = 0; i < result.parts.size(); ++i) {
    const split::Part& part = result.parts[i];
    PyObject* entry = PyTuple_New(3);
    const std::string& path = part.file.path();
    // The chain stops at the first failure, so no further Python object is made while an exception
    // is pending. A path that is not UTF-8 raises UnicodeDecodeError here (null selects strict
    // decoding), which prepare_split() looks for.
    bool ok = entry != nullptr && put(entry, 0, PyUnicode_FromString(part.frames ? "frames" : "json")) &&
              put(entry, 1, PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), nullptr)) &&
              put(entry, 2, PyLong_FromUnsignedLongLong(part.bytes));
    if (!ok) {
      // `entry` may itself be null here. Dropping the list also releases the entries already
      // stored; its unfilled slots are null, which a list tolerates.
      Py_XDECREF(entry);
      Py_DECREF(parts);
      return nullptr;
    }
    PyList_SetItem(parts, static_cast<Py_ssize_t>(i), entry);
  }
  PyObject* tuple = PyTuple_New(4);
  if (tuple == nullptr) {
    Py_DECREF(parts);
    return nullptr;
  }
  bool ok = put(tuple, 0, PyUnicode_FromString("split")) && put(tuple, 1, text_object(result.encoded, true)) &&
            put(tuple, 2, PyUnicode_FromStringAndSize(result.marker.data(),
                                                       static_cast<Py_ssize_t>(result.marker.size())));
  if (!ok) {
    Py_DECREF(parts);
    Py_DECREF(tuple);
    return nullptr;
  }
  // Done last because it gives `parts` away: until here the failure paths must release the list
  // separately, afterwards the tuple owns it.
  PyTuple_SetItem(tuple, 3, parts);
  return tuple;
}

bool holds_spilled_data(const delivery::CaptureRecord& record) {
  return record.wire_request_body().has_value() || record.background_messages() != nullptr ||
         record.response().kind == delivery::ResponseView::Kind::spilled;
}

}  // namespace

common::Expected<std::unique_ptr<PythonBatchSink>, std::string> PythonBatchSink::create(
    PyObject* sink, std::shared_ptr<spill::SpillStore> store, BatchOptions options) {
  if (sink == nullptr || PyCallable_Check(sink) == 0) {
    return common::unexpected(std::string(kBatchSinkNotCallable));
  }
  // A guard that could not be installed does not stop the sink from being made, but its exception
  // must not stay pending behind a successful return.
  if (!install_exit_guard()) PyErr_Clear();
  return std::unique_ptr<PythonBatchSink>(
      new PythonBatchSink(std::make_shared<SharedReference>(sink), std::move(store), options));
}

delivery::BatchBounds PythonBatchSink::batch_bounds() const {
  return {kBatchRecords, kBatchBytes, std::chrono::milliseconds(10)};
}

std::optional<std::uint64_t> PythonBatchSink::relay_body_threshold() const {
  if (!store_) return std::nullopt;
  return store_->part_threshold_bytes();
}

delivery::Preparation PythonBatchSink::prepare(const delivery::CaptureRecord& record,
                                               std::uint64_t maximum_record_bytes) {
  if (store_ && holds_spilled_data(record)) return prepare_split(record, maximum_record_bytes);
  std::optional<std::string> text;
  if (record.valid()) {
    // All three must hold for the update form: the host opted in, the record carries a checkpoint
    // mark, and there is a response. An invalid record skips serializing and leaves `text` empty,
    // just like one that is too large.
    bool update = options_.completion_references && record.checkpoint_mark() &&
                  record.response().kind != delivery::ResponseView::Kind::none;
    text = record.serialize_update(maximum_record_bytes, update);
  }
  if (!text) {
    if (store_) return prepare_split(record, maximum_record_bytes);
    // Invalid or too large, and nothing can split it: no later attempt
    // would do better.
    return delivery::Preparation::reject();
  }
  PyObject* object = nullptr;
  bool ran = with_interpreter([&] {
    object = text_object(*text, options_.bytes_output);
    if (object == nullptr) PyErr_Clear();
  });
  // Either the interpreter could not be entered or the object could not be made; the record is
  // kept for another attempt and not rejected.
  if (!ran || object == nullptr) return delivery::Preparation::retry();
  return delivery::Preparation::of(
      std::make_unique<EncodedRecord>(object, text->size(), std::vector<split::Part>{}));
}

// Needs store_ to be set; prepare() tests it before both of its calls.
delivery::Preparation PythonBatchSink::prepare_split(const delivery::CaptureRecord& record,
                                                     std::uint64_t maximum_record_bytes) {
  auto result = split::split(record, *store_, maximum_record_bytes);
  if (!result) {
    return result.error() == split::Failure::impossible ? delivery::Preparation::reject()
                                                        : delivery::Preparation::retry();
  }
  PyObject* object = nullptr;
  bool path_refused = false;
  bool ran = with_interpreter([&] {
    object = split_object(*result);
    if (object == nullptr) {
      // "capture spill path is not UTF-8", or no memory: discarded.
      path_refused = PyErr_ExceptionMatches(PyExc_UnicodeDecodeError) != 0;
      PyErr_Clear();
    }
  });
  if (!ran || object == nullptr) {
    // A directory whose path is not UTF-8 never becomes one.
    return path_refused ? delivery::Preparation::reject() : delivery::Preparation::retry();
  }
  // Counts the encoded bytes alone, not the part files: 900 encoded bytes with a 5 MB part count
  // as 900. The parts move into the EncodedRecord and live as long as it does.
  const std::uint64_t size = result->encoded.size();
  return delivery::Preparation::of(
      std::make_unique<EncodedRecord>(object, size, std::move(result->parts)));
}

common::Expected<std::vector<bool>, ReplyFault> read_reply(PyObject* reply, std::size_t n) {
  auto wrong = [](std::string_view fault, PyObject* culprit, std::optional<std::size_t> answers = std::nullopt) {
    PyErr_Clear();
    return common::unexpected(
        ReplyFault{fault, python_api::type_object_name(reinterpret_cast<PyObject*>(Py_TYPE(culprit))), answers});
  };
  // A str is a sequence too, so it has to be caught before the sequence check to get its own fault
  // name.
  if (PyUnicode_Check(reply)) return wrong("str", reply);
  if (PySequence_Check(reply) == 0) return wrong("not_a_sequence", reply);
  Py_ssize_t size = PySequence_Size(reply);
  if (size < 0) return wrong("unreadable", reply);
  const auto answers = static_cast<std::size_t>(size);
  // Compared before any item is read: 63 booleans for 64 records give "length" with 63 answers,
  // and none of them is used.
  if (answers != n) return wrong("length", reply, answers);
  std::vector<bool> out;
  out.reserve(n);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(reply, i);
    if (item == nullptr) return wrong("unreadable", reply, answers);
    if (!PyBool_Check(item)) {
      // The fault names the item's type, so it is built before the item is released.
      auto fault = wrong("not_bool", item, answers);
      Py_DECREF(item);
      return fault;
    }
    // bool has exactly two instances and cannot be subclassed, so after the check above identity
    // decides the value. Integers such as 1 were refused already.
    out.push_back(item == Py_True);
    Py_DECREF(item);
  }
  return out;
}

std::vector<delivery::Outcome> PythonBatchSink::deliver(const std::vector<delivery::Prepared*>& batch) {
  // Starting from retry means that each early return below leaves the whole batch to be tried
  // again.
  std::vector<delivery::Outcome> outcomes(batch.size(), delivery::Outcome::retry);
  with_interpreter([&] {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(batch.size()));
    if (tuple == nullptr) {
      PyErr_Clear();
      return;
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
      PyObject* object = static_cast<PreparedObject*>(batch[i])->object();
      // The tuple steals one reference, and the prepared record keeps its own for a possible next
      // attempt.
      Py_INCREF(object);
      PyTuple_SetItem(tuple, static_cast<Py_ssize_t>(i), object);
    }
    PyObject* callable = callable_->take_new();
    // Cleared by the garbage collector: its collector is unreachable.
    PyObject* reply = callable != nullptr ? PyObject_CallFunctionObjArgs(callable, tuple, nullptr) : nullptr;
    Py_XDECREF(callable);
    Py_DECREF(tuple);
    if (callable == nullptr) return;
    if (reply == nullptr) {
      // Every record is tried again; the exception's kind is named the
      // first time.
      failures_.take();
      return;
    }
    // A reply of the wrong shape leaves every record to be tried again,
    // until its window passes: the shape is named the first time.
    auto answers = read_reply(reply, batch.size());
    if (answers) {
      for (std::size_t i = 0; i < answers->size(); ++i) {
        // Answers match records by position: [True, False, True] accepts the first and third and
        // retries the second.
        outcomes[i] = (*answers)[i] ? delivery::Outcome::accepted : delivery::Outcome::retry;
      }
    } else {
      failures_.refused_reply(answers.error().fault, answers.error().type, batch.size(), answers.error().answers);
    }
    Py_DECREF(reply);
  });
  return outcomes;
}

}  // namespace capture::python
