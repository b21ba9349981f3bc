#include "python_api/raised.h"

#include <algorithm>
#include <string_view>
#include <vector>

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

// The file and line of one traceback entry; none when it names none.
std::optional<diag::HostPlace> frame_place(PyObject* entry) {
  std::optional<diag::HostPlace> place;
  PyObject* line = attribute(entry, "tb_lineno");
  PyObject* frame = attribute(entry, "tb_frame");
  PyObject* code = frame != nullptr ? attribute(frame, "f_code") : nullptr;
  PyObject* file = code != nullptr ? attribute(code, "co_filename") : nullptr;
  if (line != nullptr && file != nullptr && PyLong_Check(line) && PyUnicode_Check(file)) {
    const long number = PyLong_AsLong(line);
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(file, &n);
    if (text != nullptr && !PyErr_Occurred()) {
      place = diag::HostPlace{std::string(text, static_cast<std::size_t>(n)), static_cast<std::int64_t>(number), {}, 0};
    }
  }
  PyErr_Clear();
  Py_XDECREF(file);
  Py_XDECREF(code);
  Py_XDECREF(frame);
  Py_XDECREF(line);
  return place;
}

// Appends the text of `value` to `out` when it is a str.
void add_text(std::vector<std::string>& out, PyObject* value) {
  Py_ssize_t n = 0;
  const char* text = value != nullptr && PyUnicode_Check(value) ? PyUnicode_AsUTF8AndSize(value, &n) : nullptr;
  if (text != nullptr && n > 0) out.emplace_back(text, static_cast<std::size_t>(n));
}

// The folders of the standard library and of installed packages, as this
// interpreter names them: a frame in them is not the host's own code. Read
// at each fault (they are few, and a module-wide copy would be one more
// thing to keep across interpreters); none when they cannot be read.
std::vector<std::string> library_folders() {
  std::vector<std::string> out;
  if (PyObject* sysconfig = PyImport_ImportModule("sysconfig")) {
    if (PyObject* paths = PyObject_CallMethod(sysconfig, "get_paths", nullptr)) {
      for (const char* name : {"stdlib", "platstdlib", "purelib", "platlib"}) {
        if (PyDict_Check(paths)) add_text(out, PyDict_GetItemString(paths, name));
      }
      Py_DECREF(paths);
    }
    Py_DECREF(sysconfig);
  }
  PyErr_Clear();
  // Packages a distribution installs apart from the interpreter's scheme
  // (dist-packages).
  if (PyObject* site = PyImport_ImportModule("site")) {
    if (PyObject* folders = PyObject_CallMethod(site, "getsitepackages", nullptr)) {
      if (PyList_Check(folders)) {
        for (Py_ssize_t i = 0; i < PyList_Size(folders); ++i) add_text(out, PyList_GetItem(folders, i));
      }
      Py_DECREF(folders);
    }
    Py_DECREF(site);
  }
  PyErr_Clear();
  return out;
}

// Whether `file` lies in one of `libraries`, or is a module frozen into
// the interpreter.
bool in_library(std::string_view file, const std::vector<std::string>& libraries) {
  if (file.starts_with("<frozen ")) return true;
  return std::any_of(libraries.begin(), libraries.end(), [&](const std::string& folder) {
    std::string_view base(folder);
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    return file.size() > base.size() && file.starts_with(base) && file[base.size()] == '/';
  });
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
  const std::vector<std::string> libraries = library_folders();
  std::optional<diag::HostPlace> innermost;
  std::optional<diag::HostPlace> own;
  Py_INCREF(traceback);
  // A traceback's chain is as long as the stack it unwound: walked once,
  // from the outermost frame in.
  for (PyObject* at = traceback; at != nullptr;) {
    innermost = frame_place(at);
    if (innermost && !in_library(innermost->file, libraries)) own = innermost;
    PyObject* next = attribute(at, "tb_next");
    Py_DECREF(at);
    at = next;
  }
  PyErr_Clear();
  if (!own) return innermost;
  if (innermost && (innermost->file != own->file || innermost->line != own->line)) {
    own->raised_file = std::move(innermost->file);
    own->raised_line = innermost->line;
  }
  return own;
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
