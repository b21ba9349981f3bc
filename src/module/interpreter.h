#pragma once
// Guards for threads of the module's own that call into Python: once the
// interpreter has begun finalizing, taking its lock would stop (or end) the
// thread, so such threads stop touching Python instead.

#include <string>

#include "python_api/python.h"

namespace module {

// Registers the guard with the host's `atexit`; run at module initialisation.
int register_finalization_guard(PyObject* module);

// True from the moment the host began exiting (or when no interpreter runs).
bool interpreter_finalizing();

// "TypeName: message" of the raised exception (just "TypeName" when the
// message is empty), clearing it; with the lock held.
std::string describe_raised_exception();

}  // namespace module
