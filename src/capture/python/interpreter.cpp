#include "capture/python/interpreter.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/collector/pending.h"
#include "capture/delivery/answer.h"

namespace capture::python {

namespace {

// Threads on their way to the interpreter lock, the exit mark and the waits
// of the thread that set it. They outlive static destruction, since worker
// threads may still ask late.
struct Entry {
  std::mutex mutex;
  std::condition_variable drained;
  int entering = 0;
  bool exiting = false;
  std::thread::id exiting_thread;
  int exiting_waits = 0;  // the exiting thread's waits in progress

  // Under `mutex`.
  bool open() const { return (!exiting || exiting_waits > 0) && Py_IsInitialized(); }
  // Under `mutex`: until the threads on their way hold the lock.
  void drain(std::unique_lock<std::mutex>& lock) {
    drained.wait(lock, [&] { return entering == 0; });
  }
};

Entry& entry() {
  static Entry* e = new Entry();
  return *e;
}

bool g_installed = false;  // under the interpreter lock

PyObject* mark_exiting(PyObject*, PyObject*) {
  // From now on no thread starts to take the interpreter lock unless this
  // one waits in a collector call; those on their way get it (it is let go
  // here) before the host goes on exiting.
  PyThreadState* saved = PyEval_SaveThread();
  {
    Entry& e = entry();
    std::unique_lock lock(e.mutex);
    e.exiting = true;
    e.exiting_thread = std::this_thread::get_id();
    e.drain(lock);
  }
  PyEval_RestoreThread(saved);
  Py_RETURN_NONE;
}

PyMethodDef kMarkDef = {"_capture_exit_guard", mark_exiting, METH_NOARGS, nullptr};

// The interpreter has ended: no worker calls into it again, so every record
// still owed is lost now, each with its line, however the host drained (on
// a helper thread, by polling the counts, or not at all).
void at_interpreter_end() {
  delivery::drop_every_open_answer("interpreter_exiting");
  collector::name_every_abandoned_entry("interpreter_exiting");
}

}  // namespace

namespace detail {

bool enter() {
  Entry& e = entry();
  std::lock_guard lock(e.mutex);
  if (!e.open()) return false;
  ++e.entering;
  return true;
}

void entered() {
  Entry& e = entry();
  {
    std::lock_guard lock(e.mutex);
    --e.entering;
  }
  e.drained.notify_all();
}

}  // namespace detail

HostWait::HostWait() {
  Entry& e = entry();
  std::lock_guard lock(e.mutex);
  exiting_thread_ = e.exiting && e.exiting_thread == std::this_thread::get_id();
  if (exiting_thread_) ++e.exiting_waits;
}

HostWait::~HostWait() {
  if (exiting_thread_) {
    // The thread may go on to finalize once it holds the lock again: no
    // worker may still be on its way to it then.
    Entry& e = entry();
    std::unique_lock lock(e.mutex);
    --e.exiting_waits;
    e.drain(lock);
  }
}

bool install_exit_guard() {
  if (g_installed) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* fn = PyCFunction_NewEx(&kMarkDef, nullptr, nullptr);
  PyObject* r = fn != nullptr ? PyObject_CallMethod(atexit, "register", "O", fn) : nullptr;
  Py_XDECREF(fn);
  Py_DECREF(atexit);
  if (r == nullptr) return false;
  Py_DECREF(r);
  // Called at the end of finalization; full (it holds 32) only in a host
  // that registered that many, which then loses the lines, not records.
  (void)Py_AtExit(at_interpreter_end);
  g_installed = true;
  return true;
}

bool interpreter_available() {
  Entry& e = entry();
  std::lock_guard lock(e.mutex);
  return e.open();
}

void release(PyObject* object) {
  if (object == nullptr) return;
  with_interpreter([&] { Py_DECREF(object); });
}

}  // namespace capture::python
