#pragma once
// Calling into Python from the capture worker thread. The interpreter lock is
// taken only around each call, and never once the interpreter may have begun
// finalizing: a thread that tried then would be stopped inside the
// interpreter.
//
// Finalization starts after the last exit hook returns, and the limited API
// of the oldest supported interpreter has no way to see it coming. So an
// exit hook here marks the host as exiting and remembers its thread; from
// then on a worker may call in only while that thread waits inside one of
// the collector's own calls (a drain's `close` or `settle`), since it cannot
// finalize before that call returns, and the call takes the lock back only
// once every worker on its way to the lock got it. A host's exit-time drain
// thus delivers whatever order the host registered its hooks in.

#include <mutex>
#include <utility>

#include "python_api/python.h"

namespace capture::python {

// Registers the exit hook with `atexit` (once); with the lock held. False
// with the Python error set when it could not be registered.
bool install_exit_guard();

// Whether calls into Python may be made now.
bool interpreter_available();

// Runs `fn` with the interpreter lock held; false, without running it, when
// the interpreter is exiting or gone.
template <class F>
bool with_interpreter(F&& fn);

// Spans a host thread's wait on capture delivery, made inside a release of
// the interpreter lock and ended before the lock is taken back (not by this
// object: a daemon thread is stopped there once the interpreter finalizes,
// and no destructor may be on its stack then). The exiting thread's wait
// lets the worker call in meanwhile.
class HostWait {
 public:
  HostWait();
  ~HostWait();
  HostWait(const HostWait&) = delete;
  HostWait& operator=(const HostWait&) = delete;

 private:
  bool exiting_thread_;
};

namespace detail {
// Counts a thread in before it takes the interpreter lock; false while
// calls may not be made.
bool enter();
// Counts it out once it holds the lock.
void entered();
}  // namespace detail

template <class F>
bool with_interpreter(F&& fn) {
  if (!detail::enter()) return false;
  PyGILState_STATE state = PyGILState_Ensure();
  detail::entered();
  std::forward<F>(fn)();
  PyGILState_Release(state);
  return true;
}

// Drops a reference from any thread; left alone once the host is exiting.
void release(PyObject* object);

// The one strong reference to a host object (a sink) that a worker thread
// calls, shared with the Python object that owns the worker, so that the
// garbage collector sees it (traverse) and can break a cycle through it
// (clear) while the worker may still hold it.
class SharedReference {
 public:
  // Takes a new reference to `object`.
  explicit SharedReference(PyObject* object) : object_(object) { Py_XINCREF(object); }
  // Released from any thread.
  ~SharedReference() { release(object_); }
  SharedReference(const SharedReference&) = delete;
  SharedReference& operator=(const SharedReference&) = delete;

  // With the interpreter lock held: a new reference, or null once cleared.
  PyObject* take_new() {
    std::lock_guard lock(mutex_);
    Py_XINCREF(object_);
    return object_;
  }
  // With the interpreter lock held.
  int traverse(visitproc visit, void* arg) {
    PyObject* object = nullptr;
    {
      std::lock_guard lock(mutex_);
      object = object_;
    }
    if (object != nullptr) return visit(object, arg);
    return 0;
  }
  // With the interpreter lock held: lets the object go.
  void clear() {
    PyObject* object = nullptr;
    {
      std::lock_guard lock(mutex_);
      object = std::exchange(object_, nullptr);
    }
    Py_XDECREF(object);
  }

 private:
  std::mutex mutex_;
  PyObject* object_;
};

}  // namespace capture::python
