// failure_public_error_fixture: the failure-to-public-error mapping on a
// class name and a safe message.

#include "errors/failure.h"
#include "errors/public_error.h"
#include "module/registry.h"
#include "python_api/args.h"

namespace module {

namespace {

PyObject* failure_public_error_fixture(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"failure_class", "safe_message", nullptr};
  PyObject* argv[2];
  if (!python_api::unpack_args("failure_public_error_fixture", args, kwargs, kNames, 2, argv)) return nullptr;
  std::string class_name;
  std::string safe_message;
  if (!python_api::arg_str(argv[0], "failure_class", class_name)) return nullptr;
  if (!python_api::arg_str(argv[1], "safe_message", safe_message)) return nullptr;
  auto cls = errors::failure_class_from_name(class_name);
  if (!cls) return python_api::raise_value_error("unknown failure class: " + class_name);
  errors::Failure failure = errors::Failure::make(*cls, std::move(safe_message));
  return python_api::to_str(errors::error_payload(failure.public_error()));
}

PyMethodDef kDef = {
    "failure_public_error_fixture",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(failure_public_error_fixture)),
    METH_VARARGS | METH_KEYWORDS,
    "failure_public_error_fixture(failure_class, safe_message)\n--\n\n"
    "Map a failure class name and a safe message to the client-facing public\n"
    "error, returned as compact JSON text.",
};

}  // namespace

int register_failure_public_error_fixture(PyObject* module) { return add_function(module, &kDef); }

}  // namespace module
