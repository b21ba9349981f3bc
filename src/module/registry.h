#pragma once
// Registration steps run by module initialisation, one per class, function or
// attribute group. Each returns 0, or -1 with the Python error set.

#include "python_api/python.h"

namespace module {

using RegisterStep = int (*)(PyObject* module);

// Adds one module-level function.
int add_function(PyObject* module, PyMethodDef* def);

int register_finalization_guard(PyObject* module);
int register_shutdown_handle_class(PyObject* module);
int register_regex_detector(PyObject* module);
int register_shutdown_handle(PyObject* module);
int register_serve(PyObject* module);
int register_metrics_snapshot_json(PyObject* module);
int register_encode_chat_fixture(PyObject* module);
int register_encode_responses_fixture(PyObject* module);
int register_completed_responses_fixture(PyObject* module);
int register_normalize_stream_fixture(PyObject* module);
int register_failure_public_error_fixture(PyObject* module);

}  // namespace module
