#include "capture/python/interpreter.h"

#include "module/interpreter.h"

#include <condition_variable>
#include <mutex>

namespace capture::python {

namespace {

// Threads on their way to the interpreter lock, and the exit mark. Both
// outlive static destruction, since worker threads may still ask late.
struct Entry {
  std::mutex mutex;
  std::condition_variable drained;
  int entering = 0;
  bool exiting = false;
};

Entry& entry() {
  static Entry* e = new Entry();
  return *e;
}

bool g_installed = false;  // under the interpreter lock

PyObject* mark_exiting(PyObject*, PyObject*) {
  // From now on no thread starts to take the interpreter lock; those on
  // their way get it (it is let go here) before the host goes on exiting.
  PyThreadState* saved = PyEval_SaveThread();
  {
    Entry& e = entry();
    std::unique_lock lock(e.mutex);
    e.exiting = true;
    e.drained.wait(lock, [&] { return e.entering == 0; });
  }
  PyEval_RestoreThread(saved);
  Py_RETURN_NONE;
}

PyMethodDef kMarkDef = {"_capture_exit_guard", mark_exiting, METH_NOARGS, nullptr};

}  // namespace

namespace detail {

bool enter() {
  Entry& e = entry();
  std::lock_guard lock(e.mutex);
  if (e.exiting || module::interpreter_finalizing()) return false;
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
  g_installed = true;
  return true;
}

bool interpreter_available() {
  Entry& e = entry();
  std::lock_guard lock(e.mutex);
  return !e.exiting && !module::interpreter_finalizing();
}

void release(PyObject* object) {
  if (object == nullptr) return;
  with_interpreter([&] { Py_DECREF(object); });
}

}  // namespace capture::python
