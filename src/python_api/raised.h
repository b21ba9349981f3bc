#pragma once
// What a host's exception tells of the host's fault without its message,
// which may carry client data: the exception's type, and the file and line
// of the host's code where it arose (the traceback's innermost frame).

#include <optional>
#include <string>

#include "diag/diag.h"
#include "python_api/python.h"

namespace python_api {

// A type's qualified name as a wire token (a host could name a type
// anything); "non-identifier" when it cannot be read.
std::string type_object_name(PyObject* type);

// The innermost frame of `traceback` (a traceback object; null or None for
// none): where the exception was raised. None when no frame names a file
// and line. Leaves no Python error set.
std::optional<diag::HostPlace> innermost_place(PyObject* traceback);

// The pending exception, named and cleared.
struct Raised {
  std::string type;
  std::optional<diag::HostPlace> place;
};
Raised take_raised();

}  // namespace python_api
