#pragma once
// What a host's exception tells of the host's fault without its message,
// which may carry client data: the exception's type, and the file and line
// of the host's code where it arose (the traceback's innermost frame of the
// host's own code, with the innermost frame beside it where that lies in a
// library the host called).

#include <optional>
#include <string>

#include "diag/diag.h"
#include "python_api/python.h"

namespace python_api {

// A type's qualified name as a wire token (a host could name a type
// anything); "non-identifier" when it cannot be read.
std::string type_object_name(PyObject* type);

// Where `traceback` (a traceback object; null or None for none) shows the
// exception arose in the host's code: its innermost frame whose file lies
// outside the standard library and the installed packages (the innermost
// frame when none does), and the innermost frame beside it where the two
// differ. None when no frame names a file and line. Leaves no Python error
// set.
std::optional<diag::HostPlace> innermost_place(PyObject* traceback);

// The pending exception, named and cleared.
struct Raised {
  std::string type;
  std::optional<diag::HostPlace> place;
};
Raised take_raised();

}  // namespace python_api
