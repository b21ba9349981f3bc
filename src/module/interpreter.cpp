#include "module/interpreter.h"

#include <atomic>
#include <string>

namespace module {

namespace {

std::atomic<bool> g_finalizing{false};

PyObject* mark_finalizing(PyObject*, PyObject*) {
  g_finalizing.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyMethodDef kMarkDef = {"_mark_finalizing", mark_finalizing, METH_NOARGS, nullptr};

std::string text_of(PyObject* obj) {
  if (obj == nullptr) return {};
  PyObject* s = PyObject_Str(obj);
  if (s == nullptr) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out = p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
  if (p == nullptr) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

}  // namespace

int register_finalization_guard(PyObject*) {
  // Python runs `atexit` callbacks before it stops other threads, so the
  // flag is up before a bridge thread could be caught taking the lock.
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return -1;
  PyObject* fn = PyCFunction_NewEx(&kMarkDef, nullptr, nullptr);
  if (fn == nullptr) {
    Py_DECREF(atexit);
    return -1;
  }
  PyObject* r = PyObject_CallMethod(atexit, "register", "O", fn);
  Py_DECREF(fn);
  Py_DECREF(atexit);
  if (r == nullptr) return -1;
  Py_DECREF(r);
  return 0;
}

bool interpreter_finalizing() {
  return g_finalizing.load(std::memory_order_acquire) || !Py_IsInitialized();
}

std::string describe_raised_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string name = "Exception";
  if (type != nullptr) {
    PyObject* n = PyObject_GetAttrString(type, "__name__");
    if (n != nullptr) {
      name = text_of(n);
      Py_DECREF(n);
    } else {
      PyErr_Clear();
    }
  }
  std::string message = text_of(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
  return message.empty() ? name : name + ": " + message;
}

}  // namespace module
