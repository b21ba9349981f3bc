// encode_responses_fixture and completed_responses_fixture: the Responses SSE
// encoder and the non-streamed Responses body over a request envelope and a
// list of simplified events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "encode_responses/aggregate/response_body.h"
#include "encode_responses/envelope/envelope.h"
#include "encode_responses/sse_encoder.h"
#include "errors/public_error.h"
#include "fixtures/events.h"
#include "jsonio/compact_json.h"
#include "module/registry.h"
#include "python_api/args.h"

namespace module {

namespace {

// The five converted arguments, with the envelope and events read.
struct Inputs {
  std::string request_id;
  std::string model;
  std::int64_t created_at = 0;
  encode_responses::envelope::ResponsesEnvelope envelope;
  std::vector<events::Event> events;
};

// Converts and reads the arguments in signature order; false with the Python
// error set.
bool read_inputs(const char* function, PyObject* args, PyObject* kwargs, Inputs& in) {
  static const char* const kNames[] = {"request_id", "model", "created_at", "envelope_json", "events_json", nullptr};
  PyObject* argv[5];
  if (!python_api::unpack_args(function, args, kwargs, kNames, 5, argv)) return false;
  std::string envelope_json;
  std::string events_json;
  if (!python_api::arg_str(argv[0], "request_id", in.request_id)) return false;
  if (!python_api::arg_str(argv[1], "model", in.model)) return false;
  if (!python_api::arg_i64(argv[2], "created_at", in.created_at)) return false;
  if (!python_api::arg_str(argv[3], "envelope_json", envelope_json)) return false;
  if (!python_api::arg_str(argv[4], "events_json", events_json)) return false;

  // The envelope is read first, so its error wins over bad events.
  auto envelope = encode_responses::envelope::parse_envelope(envelope_json);
  if (!envelope) {
    python_api::raise_value_error("invalid envelope: " + envelope.error().text());
    return false;
  }
  in.envelope = std::move(*envelope);
  auto events = fixtures::parse_fixture_events(events_json);
  if (!events) {
    python_api::raise_value_error(events.error());
    return false;
  }
  in.events = std::move(*events);
  return true;
}

PyObject* encode_responses_fixture(PyObject*, PyObject* args, PyObject* kwargs) {
  Inputs in;
  if (!read_inputs("encode_responses_fixture", args, kwargs, in)) return nullptr;
  encode_responses::ResponsesSseEncoder encoder(in.request_id, std::move(in.model), in.created_at,
                                                std::move(in.envelope));
  auto opened = encoder.start();
  if (!opened) return python_api::raise_value_error(errors::error_payload(opened.error()));
  std::vector<std::string> frames = std::move(*opened);
  for (const events::Event& event : in.events) {
    auto fed = encoder.feed(event);
    if (!fed) return python_api::raise_value_error(errors::error_payload(fed.error()));
    for (std::string& frame : *fed) frames.push_back(std::move(frame));
  }
  return python_api::to_str_list(frames);
}

PyObject* completed_responses_fixture(PyObject*, PyObject* args, PyObject* kwargs) {
  Inputs in;
  if (!read_inputs("completed_responses_fixture", args, kwargs, in)) return nullptr;
  auto done = encode_responses::aggregate::completed_responses_body_with_gateway_tools(
      in.request_id, std::move(in.model), in.created_at, std::move(in.envelope), in.events, std::nullopt,
      std::nullopt, std::nullopt);
  if (!done) return python_api::raise_value_error(errors::error_payload(done.error()));
  return python_api::to_str(jsonio::compact_json(done->body));
}

PyMethodDef kEncodeDef = {
    "encode_responses_fixture",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(encode_responses_fixture)),
    METH_VARARGS | METH_KEYWORDS,
    "encode_responses_fixture(request_id, model, created_at, envelope_json, events_json)\n--\n\n"
    "Run the Responses SSE encoder with the envelope read from envelope_json\n"
    "over events_json, a JSON list of simplified event objects, and return the\n"
    "SSE frames as a list of str.",
};

PyMethodDef kCompletedDef = {
    "completed_responses_fixture",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(completed_responses_fixture)),
    METH_VARARGS | METH_KEYWORDS,
    "completed_responses_fixture(request_id, model, created_at, envelope_json, events_json)\n--\n\n"
    "Build the non-streamed Responses body with the envelope read from\n"
    "envelope_json over events_json, a JSON list of simplified event objects,\n"
    "and return the response object as compact JSON text.",
};

}  // namespace

int register_encode_responses_fixture(PyObject* module) { return add_function(module, &kEncodeDef); }
int register_completed_responses_fixture(PyObject* module) { return add_function(module, &kCompletedDef); }

}  // namespace module
