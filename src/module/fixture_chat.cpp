// encode_chat_fixture: the chat-completions SSE encoder over a list of
// simplified events.

#include <cstdint>
#include <string>
#include <vector>

#include "encode/chat_sse.h"
#include "errors/public_error.h"
#include "fixtures/events.h"
#include "module/registry.h"
#include "python_api/args.h"

namespace module {

namespace {

PyObject* encode_chat_fixture(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"request_id",  "model",       "created_at",         "include_usage",
                                       "events_json", "ignored_parameters", nullptr};
  PyObject* argv[6];
  if (!python_api::unpack_args("encode_chat_fixture", args, kwargs, kNames, 5, argv)) return nullptr;
  std::string request_id;
  std::string model;
  std::int64_t created_at = 0;
  bool include_usage = false;
  std::string events_json;
  std::vector<std::string> ignored;
  if (!python_api::arg_str(argv[0], "request_id", request_id)) return nullptr;
  if (!python_api::arg_str(argv[1], "model", model)) return nullptr;
  if (!python_api::arg_i64(argv[2], "created_at", created_at)) return nullptr;
  if (!python_api::arg_bool(argv[3], "include_usage", include_usage)) return nullptr;
  if (!python_api::arg_str(argv[4], "events_json", events_json)) return nullptr;
  if (argv[5] != nullptr && !python_api::arg_str_sequence(argv[5], "ignored_parameters", ignored)) return nullptr;

  auto events = fixtures::parse_fixture_events(events_json);
  if (!events) return python_api::raise_value_error(events.error());

  auto encoder = encode::ChatSseEncoder::new_with_ignored(request_id, std::move(model), created_at, include_usage,
                                                          std::move(ignored));
  auto opened = encoder.start();
  if (!opened) return python_api::raise_value_error(errors::error_payload(opened.error()));
  std::vector<std::string> frames = std::move(*opened);
  for (const events::Event& event : *events) {
    auto fed = encoder.feed(event);
    if (!fed) return python_api::raise_value_error(errors::error_payload(fed.error()));
    for (std::string& frame : *fed) frames.push_back(std::move(frame));
  }
  return python_api::to_str_list(frames);
}

PyMethodDef kDef = {
    "encode_chat_fixture",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_chat_fixture)),
    METH_VARARGS | METH_KEYWORDS,
    "encode_chat_fixture(request_id, model, created_at, include_usage, events_json, ignored_parameters=...)\n--\n\n"
    "Run the chat-completions SSE encoder over events_json, a JSON list of\n"
    "simplified event objects, and return the SSE frames as a list of str.",
};

}  // namespace

int register_encode_chat_fixture(PyObject* module) { return add_function(module, &kDef); }

}  // namespace module
