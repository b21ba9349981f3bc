// normalize_stream_fixture: the frame decoder and the dialect normalizer over
// raw provider chunks.

#include "fixtures/normalize_stream.h"
#include "module/registry.h"
#include "python_api/args.h"

namespace module {

namespace {

PyObject* normalize_stream_fixture(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"dialect", "chunks_json", nullptr};
  PyObject* argv[2];
  if (!python_api::unpack_args("normalize_stream_fixture", args, kwargs, kNames, 2, argv)) return nullptr;
  std::string dialect;
  std::string chunks_json;
  if (!python_api::arg_str(argv[0], "dialect", dialect)) return nullptr;
  if (!python_api::arg_str(argv[1], "chunks_json", chunks_json)) return nullptr;
  auto result = fixtures::normalize_stream(dialect, chunks_json);
  if (!result) return python_api::raise_value_error(result.error());
  return python_api::to_str(*result);
}

PyMethodDef kDef = {
    "normalize_stream_fixture",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(normalize_stream_fixture)),
    METH_VARARGS | METH_KEYWORDS,
    "normalize_stream_fixture(dialect, chunks_json)\n--\n\n"
    "Run a fresh frame decoder and dialect normalizer over raw provider chunks.\n"
    "chunks_json is a JSON array of strings, each turned into bytes one byte per\n"
    "character (U+0000 to U+00FF; '?' above). Returns compact JSON text\n"
    "{\"events\": [simplified events], \"failure\": null or\n"
    "{\"failure_class\", \"safe_message\"}}.",
};

}  // namespace

int register_normalize_stream_fixture(PyObject* module) { return add_function(module, &kDef); }

}  // namespace module
