#pragma once
// The Python side of the bridge: the worker that calls the control-plane
// object's methods on a bridge thread.

#include <memory>

#include "bridge/bridge.h"
#include "python_api/python.h"

namespace module {

// A worker holding its own reference to `control_plane` (taken now, with
// the interpreter lock held).
std::unique_ptr<bridge::Worker> make_control_plane_worker(PyObject* control_plane);

// One control-plane call with the interpreter lock held: the method's str
// result, or the public error it raised, or the internal error, which also
// writes one "control_plane_call_failed" diagnostic line.
bridge::CallResult call_control_plane(PyObject* control_plane, const char* method,
                                      std::string argument);

}  // namespace module
