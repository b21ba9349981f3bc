#pragma once
// CaptureResponse: the host's view of a captured response.

#include "python_api/python.h"

namespace capture::python {

// Module initialisation step: adds the CaptureResponse class. 0, or -1 with
// the Python error set.
int register_capture_response(PyObject* module);

}  // namespace capture::python
