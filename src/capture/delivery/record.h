#pragma once
// What capture delivery and its destinations need of a capture record and of
// a wire response still to be decoded. The collector's record implements
// these; delivery never depends on more than is declared here, so a test can
// hand it a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "capture/relay/secrets.h"
#include "capture/spill/file.h"
#include "capture/spill/read_back.h"
#include "common/expected.h"

namespace capture::spill {
class PendingPart;
}

namespace capture::delivery {

// A captured response that still has to be decoded into its record.
class WireResponse {
 public:
  virtual ~WireResponse() = default;
  // The memory this response holds, counted in a record's queue charge: its
  // captured body, and with relay metadata the relayed body, the
  // wire-request and timing JSON and the relayed headers.
  virtual std::uint64_t charge_bytes() const = 0;
};

enum class Protocol { chat_completions, responses, messages };
std::string_view protocol_name(Protocol protocol);

struct Scope {
  std::string organization_id;
  std::string identity_id;
  std::string application_id;
};

// The record's captured response as destinations read it.
struct ResponseView {
  enum class Kind { none, sse, json, spilled };
  Kind kind = Kind::none;
  std::uint16_t status = 0;
  // sse: the captured frame values; json: the captured body.
  const boost::json::array* frames = nullptr;
  const boost::json::value* body = nullptr;
  std::optional<std::string_view> source_json;
  // sse and spilled: whether the tap truncated it, whether the client left.
  bool truncated = false;
  bool client_disconnected = false;
  // spilled: the file it was streamed to, and whether it is an event stream.
  const spill::SpillFile* file = nullptr;
  bool event_stream = false;
  // spilled: the room a whole body is read back in (none: it cannot be).
  spill::ReadBackRoom* read_back = nullptr;
};

// One final response object projected from a captured response.
struct Projection {
  boost::json::value response;
  bool completed = false;            // in the protocol's sense
  bool ended_without_error = false;  // terminal state reached, no error member or frame
};

struct DurableReasoning {
  std::optional<std::string> text;
  std::optional<std::string> source_json;
};

struct DurableGeminiParts {
  boost::json::array parts;
  std::optional<std::string> source_json;
};

class CaptureRecord {
 public:
  virtual ~CaptureRecord() = default;

  // -- Queue accounting and decoding (delivery worker)
  // Heap bytes the record holds, saturating.
  virtual std::uint64_t heap_bytes() const = 0;
  // Decodes `wire` into the record: its relay metadata becomes the
  // transport (or the transport is cleared when there is none), its body
  // the response (without a response, the provider reasoning and tool calls
  // are cleared), then logprobs that no longer match the response are
  // dropped. With `relay_body_threshold`, a relayed request body longer than
  // it is moved into the raw wire-request body and the transport's
  // "wire_request" gets "body_kind" "json" and "body" null; otherwise the raw
  // body is cleared.
  virtual void absorb(std::unique_ptr<WireResponse> wire,
                      std::optional<std::uint64_t> relay_body_threshold) = 0;
  virtual bool has_provider_logprobs() const = 0;
  // Sets the provider logprobs aside, and puts them back.
  virtual void withhold_provider_logprobs() = 0;
  virtual void restore_provider_logprobs() = 0;
  // The record is given up by a bound of its own (it cannot be prepared
  // within the limits): its capture is withdrawn from the answer it came
  // from, which then finishes whole.
  virtual void withdraw() {}

  // -- Whole records (Python sinks)
  virtual bool valid() const = 0;
  // The record as compact JSON, in update form when `update` is set; none
  // when it would exceed `limit` bytes or cannot be written (a spilled
  // response).
  virtual std::optional<std::string> serialize_update(std::uint64_t limit, bool update) const = 0;
  // Set on a record whose request had a prompt checkpoint offered.
  virtual bool checkpoint_mark() const = 0;

  // -- Fields
  virtual std::string_view request_id() const = 0;
  virtual const Scope& scope() const = 0;
  virtual Protocol protocol() const = 0;
  virtual std::optional<std::string_view> model_id() const = 0;
  virtual std::optional<std::string_view> deployment_id() const = 0;
  virtual double captured_at() const = 0;
  // The request context document (an object with a "request" object).
  virtual const boost::json::value& context() const = 0;
  virtual ResponseView response() const = 0;
  virtual std::optional<std::string_view> provider_tool_calls_json() const = 0;
  // The metrics object, or null.
  virtual boost::json::value metrics_json() const = 0;
  // The "provider_logprobs" value when the record writer would include it.
  virtual std::optional<boost::json::value> provider_logprobs_json() const = 0;
  virtual common::Expected<DurableReasoning, std::string> durable_reasoning() const = 0;
  virtual DurableGeminiParts durable_gemini_parts() const = 0;
  virtual Projection project_sse(const boost::json::array& frames) const = 0;
  virtual Projection project_json(const boost::json::value& body) const = 0;

  // -- Split records (batch sink with a spill store)
  // The messages part being written in the background, if any.
  virtual std::shared_ptr<spill::PendingPart> background_messages() const = 0;
  // The raw body of the relayed wire request, when it was set aside.
  virtual std::optional<std::string_view> wire_request_body() const = 0;
  // The values redaction removed from the request (its context and the
  // relayed exchange), which a spilled response loses where it spells them.
  virtual const relay::Secrets& secrets() const = 0;
  // The record's full form as a JSON object, carrying `context` in place of
  // its own and a spilled response as null; nothing when it cannot be built
  // (a context at the nesting limit), which no later attempt changes.
  virtual std::optional<boost::json::object> full_form(const boost::json::value& context) const = 0;
};

}  // namespace capture::delivery
