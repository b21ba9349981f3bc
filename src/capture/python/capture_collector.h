#pragma once
// CaptureCollector: the host's handle on one shared capture collector.

#include <memory>

#include "capture/collector/collector.h"
#include "python_api/python.h"

namespace capture::python {

// The type object, created on first need; null with the error set on failure.
PyObject* capture_collector_type();

// The collector behind `object` when it is a CaptureCollector, else null.
std::shared_ptr<collector::Collector> collector_of(PyObject* object);

// Module initialisation step: installs the exit guard and adds the
// CaptureCollector class. 0, or -1 with the Python error set.
int register_capture_collector(PyObject* module);

}  // namespace capture::python
