/*
 * Turns the arguments of a Python call into C++ values, and C++ text back into Python objects.
 * unpack_args comes first and sorts the arguments into slots; a converter then takes one filled
 * slot, so the caller must test an optional slot for nullptr before converting it. Failure travels
 * as false or nullptr with Python's error indicator set, and the caller should return to the
 * interpreter without clearing it. The GIL must be held throughout.
 */
#include "python_api/args.h"

#include <cstring>
#include <string>

namespace python_api {

// Asks for __name__ as an attribute because the limited API hides the type's fields. The closing
// PyErr_Clear also drops an error pending before the call, so call this before raising, as
// type_error does.
std::string type_name(PyObject* obj) {
  PyObject* name = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  std::string out = "object";
  if (name != nullptr) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &n) : nullptr;
    if (s != nullptr) out.assign(s, static_cast<std::size_t>(n));
    Py_DECREF(name);
  }
  PyErr_Clear();
  return out;
}

namespace {

bool type_error(const char* param, const char* expected, PyObject* obj) {
  std::string msg = std::string(param) + " must be " + expected + ", not " + type_name(obj);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}

}  // namespace

// `out` needs room for every entry in `names`. The references stored are borrowed from `args` and
// `kwargs`, so they must not be released and last only as long as those do.
bool unpack_args(const char* function, PyObject* args, PyObject* kwargs,
                 const char* const* names, int required, PyObject** out) {
  int count = 0;
  while (names[count] != nullptr) ++count;
  // Cleared before the first possible return; the repeat and missing checks below both read
  // nullptr as "not given".
  for (int i = 0; i < count; ++i) out[i] = nullptr;
  Py_ssize_t npos = args != nullptr ? PyTuple_Size(args) : 0;
  if (npos > count) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments (%zd given)", function, count,
                 npos);
    return false;
  }
  for (Py_ssize_t i = 0; i < npos; ++i) out[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t klen = 0;
      const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &klen) : nullptr;
      if (k == nullptr) {
        // A str with lone surrogates has no UTF-8 form and leaves its own error, which the
        // TypeError replaces.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
        return false;
      }
      int slot = -1;
      for (int i = 0; i < count; ++i) {
        // Comparing lengths first keeps a keyword with an embedded NUL from matching a shorter
        // name.
        if (std::strlen(names[i]) == static_cast<std::size_t>(klen) &&
            std::memcmp(names[i], k, static_cast<std::size_t>(klen)) == 0) {
          slot = i;
          break;
        }
      }
      if (slot < 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, k);
        return false;
      }
      // Already filled by position: with names {"a", "b"}, f(1, a=2) finds slot 0 taken.
      if (out[slot] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     names[slot]);
        return false;
      }
      out[slot] = value;
    }
  }
  for (int i = 0; i < required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", function,
                   names[i], i + 1);
      return false;
    }
  }
  return true;
}

// The text is copied with its length, so embedded NULs survive and `out` does not depend on `obj`.
// Lone surrogates fail with Python's own encoding error.
bool arg_str(PyObject* obj, const char* param, std::string& out) {
  if (!PyUnicode_Check(obj)) return type_error(param, "str", obj);
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) return false;
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

bool arg_i64(PyObject* obj, const char* param, std::int64_t& out) {
  // The host's integer conversion: int and objects with __index__; floats
  // and strings are refused with TypeError, out-of-range values with
  // OverflowError.
  long long v = PyLong_AsLongLong(obj);
  // -1 is both a legal value and the failure mark; only the error indicator tells them apart.
  // Errors other than the two rewritten below pass through unchanged.
  if (v == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return type_error(param, "int", obj);
    }
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      std::string msg = std::string(param) + " out of range for a signed 64-bit integer";
      PyErr_SetString(PyExc_OverflowError, msg.c_str());
    }
    return false;
  }
  out = static_cast<std::int64_t>(v);
  return true;
}

// No truth testing: 1 or None is refused. True and False are single objects, so comparing identity
// is enough.
bool arg_bool(PyObject* obj, const char* param, bool& out) {
  if (!PyBool_Check(obj)) return type_error(param, "bool", obj);
  out = obj == Py_True;
  return true;
}

bool arg_bytes(PyObject* obj, const char* param, std::string_view& out) {
  if (!PyBytes_Check(obj)) return type_error(param, "bytes", obj);
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
  out = std::string_view(data, static_cast<std::size_t>(size));
  return true;
}

// A str is itself a sequence, and "abc" would otherwise become three one-letter items. On failure
// `out` may hold the items converted so far.
bool arg_str_sequence(PyObject* obj, const char* param, std::vector<std::string>& out) {
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    return type_error(param, "a sequence of str", obj);
  }
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(obj, i);
    if (item == nullptr) return false;
    std::string s;
    // The item is a new reference, released on success and failure alike, but only after
    // type_error has read its type.
    bool ok = PyUnicode_Check(item) ? arg_str(item, param, s)
                                    : type_error(param, "a sequence of str", item);
    Py_DECREF(item);
    if (!ok) return false;
    out.push_back(std::move(s));
  }
  return true;
}

PyObject* to_str(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

// Releasing a partly filled list also releases the strings already placed in it.
PyObject* to_str_list(const std::vector<std::string>& texts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(texts.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    PyObject* s = to_str(texts[i]);
    if (s == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return list;
}

PyObject* raise_value_error(const std::string& message) {
  PyObject* msg = to_str(message);
  if (msg == nullptr) {
    // Not valid UTF-8: keep the message readable rather than failing twice.
    PyErr_Clear();
    msg = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (msg == nullptr) return nullptr;
  }
  // The indicator takes its own reference to the message, so ours is released next.
  PyErr_SetObject(PyExc_ValueError, msg);
  Py_DECREF(msg);
  return nullptr;
}

}  // namespace python_api
