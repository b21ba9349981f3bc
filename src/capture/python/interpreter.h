#pragma once
// Calling into Python from the capture worker thread. The interpreter lock is
// taken only around each call, and never once the host has begun exiting:
// a thread that tried then would be stopped inside the interpreter. Beside
// the module's own exit mark, an exit hook here waits for threads already on
// their way to the lock, so none is caught between the check and the lock.

#include <utility>

#include "module/python.h"

namespace capture::python {

// Registers the exit hook with `atexit` (once); with the lock held. False
// with the Python error set when it could not be registered.
bool install_exit_guard();

// Whether calls into Python may still be made.
bool interpreter_available();

// Runs `fn` with the interpreter lock held; false, without running it, when
// the interpreter is exiting or gone.
template <class F>
bool with_interpreter(F&& fn);

namespace detail {
// Counts a thread in before it takes the interpreter lock; false once the
// host is exiting.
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

}  // namespace capture::python
