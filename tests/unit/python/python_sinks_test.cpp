// The Python sinks against an embedded interpreter, driven through a real
// delivery with fake records.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "capture/delivery/delivery.h"
#include "capture/python/batch_sink.h"
#include "capture/python/interpreter.h"
#include "capture/python/python_sink.h"
#include "jsonio/reader.h"
#include "support/fake_capture_record.h"
#include "support/temp_dir.h"

namespace {

using namespace capture;
using namespace std::chrono_literals;
using testing_support::submit_wait;
using testing_support::kLongWindow;
using testing_support::FakeRecord;

// Holds the interpreter lock for one scope. main gives the lock up before the tests run, so code
// here that touches Python objects has to take it first. PyGILState_Ensure may be nested on one
// thread, which lets a helper that takes the lock be called from a scope that already holds it.
struct Gil {
  PyGILState_STATE state = PyGILState_Ensure();
  ~Gil() { PyGILState_Release(state); }
};

// Both functions append to calls before they raise or reply, so refused attempts are counted too.
// 'raise' counts down the calls still to fail. 'reply' is either a fixed value or a function of
// the records, and such a function can tell the first call by len(calls) == 1, because the append
// has already happened.
constexpr const char* kHost = R"(
calls = []
mode = {'raise': 0, 'result': None, 'reply': None}

def sink(text):
    calls.append(text)
    if mode['raise'] > 0:
        mode['raise'] -= 1
        raise RuntimeError('refused')
    return mode['result']

def batch(records):
    calls.append(records)
    reply = mode['reply']
    if reply is None:
        return [True] * len(records)
    if callable(reply):
        return reply(records)
    return reply
)";

// The host module's namespace, made once.
PyObject* host() {
  // The dictionary is never released, so references borrowed from it stay good for the life of the
  // process.
  static PyObject* globals = [] {
    Gil gil;
    PyObject* g = PyDict_New();
    PyDict_SetItemString(g, "__builtins__", PyEval_GetBuiltins());
    PyObject* code = Py_CompileString(kHost, "host", Py_file_input);
    PyObject* r = code ? PyEval_EvalCode(code, g, g) : nullptr;
    if (r == nullptr) PyErr_Print();
    Py_XDECREF(r);
    Py_XDECREF(code);
    return g;
  }();
  return globals;
}

// Evaluates an expression in the host namespace; a new reference.
PyObject* eval(const char* expression) {
  // Takes no lock itself: the caller must hold it, both for this call and for as long as it uses
  // and releases the result. An error is printed and gives null.
  PyObject* code = Py_CompileString(expression, "expr", Py_eval_input);
  PyObject* r = code ? PyEval_EvalCode(code, host(), host()) : nullptr;
  if (r == nullptr) PyErr_Print();
  Py_XDECREF(code);
  return r;
}

// Runs statements for their effect on the host namespace. A Python error is printed, which also
// clears it, and does not fail the test by itself.
void run(const char* statements) {
  Gil gil;
  PyObject* code = Py_CompileString(statements, "run", Py_file_input);
  PyObject* r = code ? PyEval_EvalCode(code, host(), host()) : nullptr;
  if (r == nullptr) PyErr_Print();
  Py_XDECREF(r);
  Py_XDECREF(code);
}

// Gives the text as Python's repr shows it, so a string comes back with its quotes, as in
// "'split'". An expression that fails gives an empty string.
std::string repr(const char* expression) {
  Gil gil;
  PyObject* v = eval(expression);
  PyObject* s = v ? PyObject_Repr(v) : nullptr;
  std::string out;
  if (s != nullptr) {
    Py_ssize_t n = 0;
    // The pointer refers to memory owned by s, so the text must be copied before s is released
    // below.
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    out.assign(p, static_cast<std::size_t>(n));
  }
  Py_XDECREF(s);
  Py_XDECREF(v);
  return out;
}

// A failed evaluation gives -1, which none of the expected counts or flags can equal.
long long integer(const char* expression) {
  Gil gil;
  PyObject* v = eval(expression);
  long long n = v ? PyLong_AsLongLong(v) : -1;
  Py_XDECREF(v);
  return n;
}

// The reference is borrowed from the host namespace, so the caller must not release it.
PyObject* callable(const char* name) {
  Gil gil;
  PyObject* f = PyDict_GetItemString(host(), name);
  return f;
}

std::unique_ptr<FakeRecord> record(std::string id) {
  auto r = std::make_unique<FakeRecord>();
  r->id = std::move(id);
  return r;
}

// The last limit is the same 1,000,000 that the callers pass to the reserve functions. The tests
// with 1,100,000 characters of padding rely on going past it.
std::unique_ptr<delivery::Delivery> start(std::unique_ptr<delivery::Sink> sink, std::uint64_t reserve,
                                          delivery::Limits limits = {128, 40'000'000, 1'000'000}) {
  auto d = delivery::Delivery::start(limits, reserve, std::move(sink), kLongWindow);
  EXPECT_TRUE(d.has_value());
  return std::move(d).value();
}

// The sink is created under the lock because that touches Python objects. The inner scope gives
// the lock back before the delivery starts, since its worker needs it to call the host.
std::unique_ptr<delivery::Delivery> python_delivery() {
  std::unique_ptr<python::PythonSink> sink;
  {
    Gil gil;
    auto s = python::PythonSink::create(callable("sink"));
    EXPECT_TRUE(s.has_value());
    sink = std::move(s).value();
  }
  return start(std::move(sink), delivery::python_sink_reserve(1'000'000));
}

// With a store, records reach the host as split tuples whose parts lie in files; without one they
// arrive whole.
std::unique_ptr<delivery::Delivery> batch_delivery(std::shared_ptr<spill::SpillStore> store = nullptr,
                                                   python::BatchOptions options = {}) {
  std::unique_ptr<python::PythonBatchSink> sink;
  {
    Gil gil;
    auto s = python::PythonBatchSink::create(callable("batch"), std::move(store), options);
    EXPECT_TRUE(s.has_value());
    sink = std::move(s).value();
  }
  return start(std::move(sink), delivery::batch_sink_reserve(1'000'000));
}

// Empties the objects in place, since the host functions and the tests share them. Each test that
// uses the host starts with this, or it would count calls left by an earlier one.
void reset_host() { run("calls.clear()\nmode.update({'raise': 0, 'result': None, 'reply': None})"); }

// Must be called without the interpreter lock, which the worker may need to finish its last call.
// The wait is limited to three seconds.
void finish(delivery::Delivery& d) {
  d.close();
  auto end = std::chrono::steady_clock::now() + 3s;
  while (!d.join_if_finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
}

TEST(PythonSink, RefusesWhatCannotBeCalled) {
  Gil gil;
  auto plain = python::PythonSink::create(Py_None);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error(), "capture sink must be callable");
  auto batched = python::PythonBatchSink::create(Py_None, nullptr, {});
  ASSERT_FALSE(batched.has_value());
  EXPECT_EQ(batched.error(), "capture batch sink must be callable");
}

TEST(PythonSink, AnyReturnAcceptsAndARaiseIsRetriedWithTheSameText) {
  reset_host();
  // False is an ordinary return value for this sink: only the batch sink reads its reply as an
  // answer.
  run("mode['result'] = False");
  auto d = python_delivery();
  EXPECT_TRUE(submit_wait(*d, record("a"), nullptr, nullptr));
  // The first attempt at "b" raises and the second succeeds, so calls holds a, b, b.
  run("mode['raise'] = 1\nmode['result'] = None");
  EXPECT_TRUE(submit_wait(*d, record("b"), nullptr, nullptr));
  EXPECT_EQ(integer("len(calls)"), 3);
  EXPECT_EQ(integer("int(calls[1] == calls[2])"), 1);
  EXPECT_EQ(integer("int(isinstance(calls[0], str))"), 1);
  FakeRecord expected;
  expected.id = "b";
  // The expected JSON is wrapped in single quotes and evaluated as a Python literal, so both sides
  // are compared in the same repr form. This works only while the JSON holds no single quote or
  // backslash.
  EXPECT_EQ(repr("calls[2]"), repr(("'" + *expected.serialize_update(1'000'000, false) + "'").c_str()));
  auto counts = d->counts();
  // Failures count attempts, not records: "b" adds one failure and then one success.
  EXPECT_EQ(counts.success, 2u);
  EXPECT_EQ(counts.failure, 1u);
  finish(*d);
}

TEST(PythonSink, OversizedRecordNeverReachesTheHost) {
  reset_host();
  auto d = python_delivery();
  auto big = record("big");
  // At 1,100,000 characters the record cannot fit the limit of 1,000,000, so it fails once, is not
  // retried, and the host sees no call.
  big->padding = std::string(1'100'000, 'p');
  EXPECT_FALSE(submit_wait(*d, std::move(big), nullptr, nullptr));
  EXPECT_EQ(integer("len(calls)"), 0);
  EXPECT_EQ(d->counts().failure, 1u);
  finish(*d);
}

TEST(PythonBatchSink, RepliesAnswerPerRecord) {
  reset_host();
  // The first call accepts "a" and refuses "b". Only "b" is sent again, with the same text, so the
  // second call holds one record and one failure is counted.
  run("mode['reply'] = lambda records: [True, False] if len(calls) == 1 else [True] * len(records)");
  auto d = batch_delivery();
  auto first = d->checkpoint(record("a"), nullptr, nullptr, false, delivery::Keep::window);
  auto second = d->checkpoint(record("b"), nullptr, nullptr, false, delivery::Keep::window);
  EXPECT_EQ(first->wait(), std::optional<bool>(true));
  EXPECT_EQ(second->wait(), std::optional<bool>(true));
  EXPECT_EQ(integer("len(calls)"), 2);
  EXPECT_EQ(integer("len(calls[0])"), 2);
  EXPECT_EQ(integer("len(calls[1])"), 1);
  EXPECT_EQ(integer("int(calls[0][1] == calls[1][0])"), 1);
  EXPECT_EQ(d->counts().failure, 1u);
  finish(*d);
}

TEST(PythonBatchSink, BadRepliesFailEveryRecordOfTheCall) {
  // The bad replies are a list too short, a string of the right length, a value that is no
  // sequence, integers in place of booleans, and an exception. Each costs both records one
  // failure, and the second call then accepts both, giving two calls and two failures. The last
  // row also shows that a tuple is as good as a list.
  const char* replies[] = {
      "mode['reply'] = lambda records: [True] if len(calls) == 1 else [True] * len(records)",
      "mode['reply'] = lambda records: 'TT' if len(calls) == 1 else [True] * len(records)",
      "mode['reply'] = lambda records: 1 if len(calls) == 1 else [True] * len(records)",
      "mode['reply'] = lambda records: [1, 1] if len(calls) == 1 else [True] * len(records)",
      "mode['reply'] = lambda records: 1 / 0 if len(calls) == 1 else (True, True)",
  };
  for (const char* reply : replies) {
    reset_host();
    run(reply);
    auto d = batch_delivery();
    auto first = d->checkpoint(record("a"), nullptr, nullptr, false, delivery::Keep::window);
    auto second = d->checkpoint(record("b"), nullptr, nullptr, false, delivery::Keep::window);
    EXPECT_EQ(first->wait(), std::optional<bool>(true)) << reply;
    EXPECT_EQ(second->wait(), std::optional<bool>(true)) << reply;
    EXPECT_EQ(d->counts().failure, 2u) << reply;
    EXPECT_EQ(integer("len(calls)"), 2) << reply;
    finish(*d);
  }
}

TEST(PythonBatchSink, BytesOutputAndCompletionReferences) {
  reset_host();
  auto d = batch_delivery(nullptr, {true, true});
  auto marked = record("m");
  // With both options on, the marked record with a JSON response is written as schema version 2
  // without its context, while the plain record stays at version 1. Each is awaited before the
  // next is submitted, so they arrive in separate calls.
  marked->mark = true;
  marked->response_kind = delivery::ResponseView::Kind::json;
  marked->body = boost::json::object{{"id", "r"}};
  EXPECT_TRUE(submit_wait(*d, std::move(marked), nullptr, nullptr));
  EXPECT_TRUE(submit_wait(*d, record("plain"), nullptr, nullptr));
  EXPECT_EQ(integer("int(isinstance(calls[0][0], bytes))"), 1);
  EXPECT_EQ(integer("int(calls[0][0].startswith(b'{\"schema_version\":2'))"), 1);
  EXPECT_EQ(integer("int(b'context' in calls[0][0])"), 0);
  EXPECT_EQ(integer("int(calls[1][0].startswith(b'{\"schema_version\":1'))"), 1);
  finish(*d);
}

TEST(PythonBatchSink, SplitRecordsArriveWithTheirPartsAndLeaveNoFiles) {
  reset_host();
  testing_support::TempDir dir;
  auto store = spill::SpillStore::create({dir.path(), 16'777'216, 1'048'576, 1'048'576, 4'096});
  ASSERT_TRUE(store.has_value());
  auto d = batch_delivery(*store);
  auto r = record("s");
  r->record_context = boost::json::object{{"request", boost::json::object{{"messages", boost::json::array{1, 2}}}}};
  r->wire_body = std::string(R"({"input":"x"})");
  r->transport = boost::json::object{{"wire_request", boost::json::object{{"body_kind", "json"}, {"body", nullptr}}}};
  auto big = record("too-large-whole");
  // This size is refused when there is no store, but here the record can be accepted because the
  // padding leaves the main text.
  big->padding = std::string(1'100'000, 'p');
  EXPECT_TRUE(submit_wait(*d, std::move(r), nullptr, nullptr));
  EXPECT_TRUE(submit_wait(*d, std::move(big), nullptr, nullptr));
  EXPECT_EQ(repr("calls[0][0][0]"), "'split'");
  EXPECT_EQ(integer("int(isinstance(calls[0][0][1], bytes))"), 1);
  EXPECT_EQ(integer("len(calls[0][0][3])"), 1);
  EXPECT_EQ(repr("calls[0][0][3][0][0]"), "'json'");
  // Five is the length of [1,2], the messages array in compact JSON.
  EXPECT_EQ(integer("calls[0][0][3][0][2]"), 5);
  const std::string prefix = "int(calls[0][0][3][0][1].startswith('" + dir.path() + "/tes-capture-'))";
  EXPECT_EQ(integer(prefix.c_str()), 1);
  // The whole record over the limit was split too: its padding moved out.
  EXPECT_EQ(repr("calls[1][0][0]"), "'split'");
  // Accepted records let their part files go.
  auto end = std::chrono::steady_clock::now() + 3s;
  // The files may still be there when the submit returns, so their removal is polled for up to
  // three seconds.
  while (!std::filesystem::is_empty(dir.path()) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  finish(*d);
}

// Runs last: the host's exit hooks mark the interpreter as exiting for good.
TEST(PythonZExit, NothingIsCalledOnceTheHostExits) {
  reset_host();
  auto d = python_delivery();
  // Runs the registered exit hooks while the interpreter itself is still alive, so the sink has to
  // go by the hooks' mark.
  run("import atexit\natexit._run_exitfuncs()");
  EXPECT_FALSE(python::interpreter_available());
  auto reply = d->checkpoint(record("late"), nullptr, nullptr, false, delivery::Keep::window);
  std::this_thread::sleep_for(100ms);
  // The attempt is counted as a failure but the record stays unsettled, so waiting on the reply
  // here could block. The delivery is then destroyed instead of being drained with finish.
  EXPECT_FALSE(reply->settled());
  EXPECT_GE(d->counts().failure, 1u);
  d.reset();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Zero leaves Python's signal handlers uninstalled, so an interrupt still ends the test program
  // in the usual way.
  Py_InitializeEx(0);
  // Builds the host namespace while this thread still holds the lock and before a test has started
  // a worker.
  host();
  // The worker threads take the interpreter lock themselves.
  PyThreadState* main_thread = PyEval_SaveThread();
  int rc = RUN_ALL_TESTS();
  PyEval_RestoreThread(main_thread);
  return rc;
}
