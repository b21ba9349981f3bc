// Module initialisation: registers the classes, functions and attributes in
// their fixed order and stops at the first failure.

#include "capture/python/capture_collector.h"
#include "capture/python/capture_response.h"
#include "module/registry.h"

namespace module {

int add_function(PyObject* module, PyMethodDef* def) {
  // `def` must have static storage: the function object keeps a pointer to it.
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  PyObject* fn = PyCFunction_NewEx(def, nullptr, name);
  Py_DECREF(name);
  if (fn == nullptr) return -1;
  int rc = PyModule_AddObjectRef(module, def->ml_name, fn);
  Py_DECREF(fn);
  return rc;
}

namespace {

int register_attributes(PyObject* m) {
  if (PyModule_AddStringConstant(m, "__version__", "0.3.150") < 0) return -1;
  if (PyModule_AddIntConstant(m, "AUTOMATIC_VERTEX_CACHE_CONTRACT_VERSION", 1) < 0) return -1;
  if (PyModule_AddIntConstant(m, "GUARDRAIL_CONTRACT_VERSION", 3) < 0) return -1;
  if (PyModule_AddIntConstant(m, "MODEL_STAGE_CONTRACT_VERSION", 1) < 0) return -1;
  return 0;
}

// In registration order: classes, then functions, then attributes.
constexpr RegisterStep kSteps[] = {
    register_finalization_guard,
    register_shutdown_handle_class,
    register_regex_detector,
    capture::python::register_capture_collector,
    capture::python::register_capture_response,
    register_shutdown_handle,
    register_serve,
    register_metrics_snapshot_json,
    register_encode_chat_fixture,
    register_encode_responses_fixture,
    register_completed_responses_fixture,
    register_normalize_stream_fixture,
    register_failure_public_error_fixture,
    register_attributes,
};

int exec_module(PyObject* m) {
  for (RegisterStep step : kSteps) {
    if (step(m) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "tes_gateway_native",
    "The tes_gateway_native extension module.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace module

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tes_gateway_native() {
  return PyModuleDef_Init(&module::kModule);
}
