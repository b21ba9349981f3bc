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

// The text of an attribute; empty when it is missing.
std::string attr_text(PyObject* obj, const char* name) {
  PyObject* a = PyObject_GetAttrString(obj, name);
  if (a == nullptr) {
    PyErr_Clear();
    return {};
  }
  std::string out = text_of(a);
  Py_DECREF(a);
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
    // As Python's own traceback shows it: the qualified name, after its
    // module unless that is builtins or __main__.
    std::string qualname = attr_text(type, "__qualname__");
    std::string module = attr_text(type, "__module__");
    if (!qualname.empty()) name = qualname;
    if (!module.empty() && module != "builtins" && module != "__main__") {
      name = module + "." + name;
    }
  }
  std::string message = text_of(value);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
  return name + ": " + message;
}

}  // namespace module
