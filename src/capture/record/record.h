#pragma once
// One capture record: who asked, what was asked, what the client received,
// what the provider produced that the client never saw, timing and usage.
// Records are plain values owned by one holder at a time; the shared parts
// (context, thought parts, part file) are immutable.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "capture/budget/encode/limited.h"
#include "capture/logprobs/captured.h"
#include "capture/metrics/metrics.h"
#include "capture/record/spill_handles.h"
#include "capture/relay/secrets.h"

namespace capture::record {

enum class Protocol : std::uint8_t { chat_completions, responses, messages };

// "chat_completions", "responses", "messages".
std::string_view name(Protocol protocol);
std::optional<Protocol> protocol_from_name(std::string_view name);

struct Scope {
  std::string organization_id;
  std::string identity_id;
  std::string application_id;

  bool operator==(const Scope&) const = default;
};

using SharedValue = std::shared_ptr<const boost::json::value>;

struct Request {
  std::string request_id;
  Scope scope;
  Protocol protocol = Protocol::chat_completions;
  std::optional<std::string> model_id;
  SharedValue context;  // never null in a built record
  // The values redaction removed from the request as its context was
  // stored: removed from every other copy the record keeps. Null when none.
  relay::SharedSecrets secrets;

  // Exact length of the full-form "request" object as the record writes it.
  std::uint64_t json_bytes() const;
};

struct Response {
  struct Json {
    std::optional<std::string> source_json;
    boost::json::value body;
    std::uint16_t status = 0;
  };
  struct Sse {
    boost::json::array frames;
    std::optional<std::string> source_json;
    std::uint16_t status = 0;
    bool truncated = false;
    bool client_disconnected = false;
  };
  // The body lives in a spill file; only the record split can store it.
  struct Spilled {
    std::shared_ptr<spill::SpillFile> file;
    std::uint16_t status = 0;
    bool sse = false;
    bool truncated = false;
    bool client_disconnected = false;
  };

  std::variant<Json, Sse, Spilled> form;

  std::uint16_t status() const;
  // Exact length of the "response" object as the record writes it; a
  // spilled response counts 256.
  std::uint64_t json_bytes() const;
  // Memory the response holds, as `finish_output` charges it.
  std::uint64_t heap_bytes() const;
};

inline constexpr std::string_view kSpilledNotSerializable =
    "the enum variant Response::Spilled cannot be serialized";

// The storable reasoning: each text is the record's own when unchanged.
class DurableReasoning {
 public:
  std::optional<std::string_view> reasoning() const;
  std::optional<std::string_view> source() const;

 private:
  friend struct Record;
  const std::optional<std::string>* borrowed_reasoning_ = nullptr;
  const std::optional<std::string>* borrowed_source_ = nullptr;
  std::optional<std::string> reasoning_;
  std::optional<std::string> source_;
};

// The storable thought parts, borrowed when unchanged.
class DurableParts {
 public:
  const std::vector<SharedValue>& parts() const { return borrowed_parts_ ? *borrowed_parts_ : parts_; }
  std::optional<std::string_view> source() const;

 private:
  friend struct Record;
  const std::vector<SharedValue>* borrowed_parts_ = nullptr;
  const std::optional<std::string>* borrowed_source_ = nullptr;
  std::vector<SharedValue> parts_;
  std::optional<std::string> source_;
};

struct Record {
  std::uint32_t schema_version = 1;
  Request request;
  std::optional<Response> response;
  std::optional<boost::json::value> transport;
  std::optional<std::string> provider_reasoning;
  std::optional<std::string> provider_reasoning_source_json;
  std::optional<std::string> provider_tool_calls_json;
  std::optional<std::string> deployment_id;
  std::optional<metrics::Metrics> metrics;
  std::vector<SharedValue> gemini_thought_parts;
  std::optional<std::string> gemini_thought_parts_source_json;
  double captured_at = 0;
  std::optional<logprobs::Captured> provider_logprobs;
  // Never written by the record JSON.
  std::optional<std::string> wire_request_body;
  std::shared_ptr<spill::PendingPart> messages_part;
  bool checkpointed = false;
  // The answer's withdrawn mark: set when delivery gives the record up by a
  // bound of capture's own (the record limit, the destination's limit, a
  // spill that failed), so that the answer it was taken from finishes as one
  // the host withdrew instead of being cut.
  std::shared_ptr<std::atomic<bool>> withdrawn;

  // The record JSON: the full form (schema 1), or with `update` the update
  // form (schema 2, request without context). On an error the caller
  // discards what was written.
  budget::encode::WriteResult serialize_update(budget::encode::Limited& out, bool update) const;

  bool valid() const;
  std::uint64_t heap_bytes() const;

  DurableReasoning durable_reasoning() const;
  DurableParts durable_gemini_parts() const;
};

}  // namespace capture::record
