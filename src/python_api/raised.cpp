#include "python_api/raised.h"

#include "events/wire_token.h"

namespace python_api {

namespace {

// A new reference to `object.name`; null (no error set) when there is none
// or it is None.
PyObject* attribute(PyObject* object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object, name);
  if (value == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  if (value == Py_None) {
    Py_DECREF(value);
    return nullptr;
  }
  return value;
}

}  // namespace

std::string type_object_name(PyObject* type) {
  std::string out;
  if (PyObject* name = PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type))) {
    Py_ssize_t n = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name, &n)) out.assign(text, static_cast<std::size_t>(n));
    Py_DECREF(name);
  }
  PyErr_Clear();
  return events::bounded_wire_token(out);
}

std::optional<diag::HostPlace> innermost_place(PyObject* traceback) {
  if (traceback == nullptr || traceback == Py_None) return std::nullopt;
  Py_INCREF(traceback);
  PyObject* last = traceback;
  // A traceback's chain is as long as the stack it unwound: walked once.
  while (PyObject* next = attribute(last, "tb_next")) {
    Py_DECREF(last);
    last = next;
  }
  std::optional<diag::HostPlace> place;
  PyObject* line = attribute(last, "tb_lineno");
  PyObject* frame = attribute(last, "tb_frame");
  PyObject* code = frame != nullptr ? attribute(frame, "f_code") : nullptr;
  PyObject* file = code != nullptr ? attribute(code, "co_filename") : nullptr;
  if (line != nullptr && file != nullptr && PyLong_Check(line) && PyUnicode_Check(file)) {
    const long number = PyLong_AsLong(line);
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(file, &n);
    if (text != nullptr && !PyErr_Occurred()) {
      place = diag::HostPlace{std::string(text, static_cast<std::size_t>(n)), static_cast<std::int64_t>(number)};
    }
  }
  PyErr_Clear();
  Py_XDECREF(file);
  Py_XDECREF(code);
  Py_XDECREF(frame);
  Py_XDECREF(line);
  Py_DECREF(last);
  return place;
}

Raised take_raised() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Raised out;
  out.type = type != nullptr ? type_object_name(type) : std::string();
  out.place = innermost_place(traceback);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_Clear();
  return out;
}

}  // namespace python_api
