#pragma once
// Argument conversion shared by the module's functions. Each converter takes
// one already-unpacked argument, names the parameter in its TypeError, and
// returns false with the Python error set when the argument is refused.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "python_api/python.h"

namespace python_api {

// Unpacks positional and keyword arguments by the names in `names` (a
// nullptr-terminated list); `required` leading names must be given. Missing,
// extra, unknown or repeated arguments raise TypeError. Unfilled optional
// slots stay nullptr.
bool unpack_args(const char* function, PyObject* args, PyObject* kwargs,
                 const char* const* names, int required, PyObject** out);

// The name of obj's type, for TypeError messages ("object" when unknown).
std::string type_name(PyObject* obj);

bool arg_str(PyObject* obj, const char* param, std::string& out);
bool arg_i64(PyObject* obj, const char* param, std::int64_t& out);
bool arg_bool(PyObject* obj, const char* param, bool& out);
// A bytes object (or subclass), viewed in place: the view lives as long as
// the caller keeps `obj`.
bool arg_bytes(PyObject* obj, const char* param, std::string_view& out);
// A sequence of str (not a str itself, nor a set, mapping or iterator).
bool arg_str_sequence(PyObject* obj, const char* param, std::vector<std::string>& out);

// A new str from UTF-8 text; nullptr with the error set on failure.
PyObject* to_str(const std::string& text);
// A new list of str, one per text; nullptr with the error set on failure.
PyObject* to_str_list(const std::vector<std::string>& texts);
// Raises ValueError with `message`; returns nullptr for convenience.
PyObject* raise_value_error(const std::string& message);

}  // namespace python_api
