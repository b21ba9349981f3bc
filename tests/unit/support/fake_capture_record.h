/*
 * FakeRecord answers the capture record interface straight from its public fields, so a test sets
 * fields and then hands the record to the code being tested. Its JSON comes from `full_form`,
 * which `serialize_update` trims for updates and checks against a size limit. Projections return a
 * canned result and keep their input for inspection. CountingRoom and FakeWire stand in for the
 * memory accounting around a record, and `submit_wait` turns an asynchronous submission into a
 * plain yes or no.
 */
#pragma once
// A capture record with plain, settable fields, for delivery and destination
// tests.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "capture/delivery/delivery.h"
#include "capture/delivery/record.h"
#include "capture/spill/store.h"
#include "jsonio/compact_json.h"

namespace testing_support {

// A read-back room under `ceiling` that counts what it holds; `refuse`
// makes it answer as a room others hold.
class CountingRoom : public capture::spill::ReadBackRoom {
 public:
  // The default ceiling is the largest 64-bit value, so by default charges are in effect refused
  // only through `refuse`.
  explicit CountingRoom(std::uint64_t ceiling = UINT64_MAX) : ceiling_(ceiling) {}
  bool charge(std::uint64_t bytes) override {
    // Subtracting from the ceiling avoids the overflow that `held + bytes` could hit; it relies on
    // `held` never exceeding the ceiling. With a ceiling of 100 and 60 held, a charge of 40 passes
    // and 41 is refused. A refused charge changes nothing.
    if (refuse || bytes > ceiling_ - held) return false;
    held += bytes;
    // A high-water mark: refunds do not lower it, so a test can check the peak after everything
    // was returned.
    most = std::max(most, held);
    return true;
  }
  // Refunds must not exceed what was charged, because the counter is unsigned and would wrap to a
  // huge value.
  void refund(std::uint64_t bytes) override { held -= bytes; }
  void end_reservation() override {}
  std::uint64_t ceiling() const override { return ceiling_; }

  std::uint64_t held = 0;
  std::uint64_t most = 0;
  bool refuse = false;

 private:
  std::uint64_t ceiling_;
};

// Carries a size and no content, for tests where only the accounting of a wire response matters.
class FakeWire : public capture::delivery::WireResponse {
 public:
  explicit FakeWire(std::uint64_t charge) : charge_(charge) {}
  std::uint64_t charge_bytes() const override { return charge_; }

 private:
  std::uint64_t charge_;
};

// The defaults describe a valid chat completions record without a response. Overrides read the
// fields at call time, so a change made after construction still takes effect.
struct FakeRecord : capture::delivery::CaptureRecord {
  using Protocol = capture::delivery::Protocol;

  // Reported as it stands by `heap_bytes`; neither `padding` nor `absorb` changes it, so a test
  // picks the accounted size freely.
  std::uint64_t heap = 100;
  bool is_valid = true;
  bool full_form_fails = false;
  std::string id = "req-1";
  capture::delivery::Scope record_scope{"org", "user-1", "app-1"};
  Protocol record_protocol = Protocol::chat_completions;
  std::optional<std::string> model = std::string("model-a");
  std::optional<std::string> deployment;
  double at = 1700000000.5;
  boost::json::value record_context = boost::json::object{{"request", boost::json::object{}}};
  capture::delivery::ResponseView::Kind response_kind = capture::delivery::ResponseView::Kind::none;
  std::uint16_t status = 200;
  boost::json::array frames;
  boost::json::value body;
  std::optional<std::string> source_json;
  bool truncated = false;
  bool client_disconnected = false;
  capture::spill::SpillFile spilled_file;
  std::shared_ptr<CountingRoom> read_back = std::make_shared<CountingRoom>();
  bool spilled_event_stream = false;
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_source;
  bool reasoning_fails = false;
  std::optional<std::string> tool_calls;
  boost::json::value metrics;
  std::optional<boost::json::value> logprobs;
  capture::relay::Secrets removed;
  bool logprobs_withheld = false;
  boost::json::array gemini_parts;
  bool mark = false;
  std::shared_ptr<capture::spill::PendingPart> messages_part;
  std::optional<std::string> wire_body;
  std::optional<boost::json::value> transport;
  // Projection results the fake answers with.
  capture::delivery::Projection projection{boost::json::object{{"id", "resp-1"}}, true, true};
  // Mutable because the projection methods are const in the interface yet have to save their
  // input.
  mutable boost::json::value projected;  // what the last projection was given
  // Extra text that makes the serialized record longer (and larger).
  std::string padding;
  int absorbed = 0;

  std::uint64_t heap_bytes() const override { return heap; }
  // The wire response is destroyed on return and none of its content reaches the record; only the
  // number of calls is kept.
  void absorb(std::unique_ptr<capture::delivery::WireResponse>,
              std::optional<std::uint64_t>) override {
    ++absorbed;
  }
  // Still answers true while logprobs are withheld. Withholding hides the value from
  // `provider_logprobs_json` and `full_form` but does not erase it, so restoring brings it back.
  bool has_provider_logprobs() const override { return logprobs.has_value(); }
  void withhold_provider_logprobs() override { logprobs_withheld = true; }
  void restore_provider_logprobs() override { logprobs_withheld = false; }

  bool valid() const override { return is_valid; }
  std::optional<std::string> serialize_update(std::uint64_t limit, bool update) const override {
    // A spilled response has no inline JSON form here: `response_value` would write null for it.
    if (response_kind == capture::delivery::ResponseView::Kind::spilled) return std::nullopt;
    boost::json::object o = *full_form(record_context);
    // The update form differs from the full one in two ways: the version becomes 2 and the request
    // loses its context.
    if (update) {
      o["schema_version"] = 2;
      o["request"].as_object().erase("context");
    }
    std::string text = jsonio::compact_json(o);
    // The limit is inclusive and applies to the compact text, padding counted: with a limit of
    // 500, a text of 500 bytes passes and one of 501 gives nothing.
    if (text.size() > limit) return std::nullopt;
    return text;
  }
  bool checkpoint_mark() const override { return mark; }

  std::string_view request_id() const override { return id; }
  const capture::delivery::Scope& scope() const override { return record_scope; }
  Protocol protocol() const override { return record_protocol; }
  // The view points into the record's own string, so it holds only while the record lives and the
  // field is unchanged.
  std::optional<std::string_view> model_id() const override {
    if (model) return std::string_view(*model);
    return std::nullopt;
  }
  std::optional<std::string_view> deployment_id() const override {
    if (deployment) return std::string_view(*deployment);
    return std::nullopt;
  }
  double captured_at() const override { return at; }
  const boost::json::value& context() const override { return record_context; }
  // The pointers are filled in for every kind, so a reader must go by `kind` and not by which
  // pointer is set. They refer to this record's fields, and the record must outlive the view.
  capture::delivery::ResponseView response() const override {
    capture::delivery::ResponseView v;
    v.kind = response_kind;
    v.status = status;
    v.frames = &frames;
    v.body = &body;
    if (source_json) v.source_json = *source_json;
    v.truncated = truncated;
    v.client_disconnected = client_disconnected;
    v.file = &spilled_file;
    v.event_stream = spilled_event_stream;
    // The view gets a plain pointer while the record keeps shared ownership; a test can hold the
    // same room and read its counters later.
    v.read_back = read_back.get();
    return v;
  }
  std::optional<std::string_view> provider_tool_calls_json() const override {
    if (tool_calls) return std::string_view(*tool_calls);
    return std::nullopt;
  }
  boost::json::value metrics_json() const override { return metrics; }
  std::optional<boost::json::value> provider_logprobs_json() const override {
    if (logprobs_withheld) return std::nullopt;
    return logprobs;
  }
  common::Expected<capture::delivery::DurableReasoning, std::string> durable_reasoning()
      const override {
    // A failure is an error value, unlike a record without reasoning, which succeeds with both
    // strings empty.
    if (reasoning_fails) return common::unexpected(std::string("reasoning"));
    return capture::delivery::DurableReasoning{reasoning, reasoning_source};
  }
  capture::delivery::DurableGeminiParts durable_gemini_parts() const override {
    return {gemini_parts, std::nullopt};
  }
  capture::delivery::Projection project_sse(const boost::json::array& input) const override {
    projected = input;
    return projection;
  }
  capture::delivery::Projection project_json(const boost::json::value& input) const override {
    projected = input;
    return projection;
  }
  std::shared_ptr<capture::spill::PendingPart> background_messages() const override {
    return messages_part;
  }
  const capture::relay::Secrets& secrets() const override { return removed; }
  std::optional<std::string_view> wire_request_body() const override {
    if (wire_body) return std::string_view(*wire_body);
    return std::nullopt;
  }
  // The context is a parameter so that a caller can serialize the record around a context other
  // than `record_context`.
  std::optional<boost::json::object> full_form(const boost::json::value& ctx) const override {
    if (full_form_fails) return std::nullopt;
    boost::json::object o;
    o["schema_version"] = 1;
    o["request"] = boost::json::object{
        {"request_id", id},
        {"scope", boost::json::object{{"organization_id", record_scope.organization_id},
                                      {"identity_id", record_scope.identity_id},
                                      {"application_id", record_scope.application_id}}},
        {"protocol", capture::delivery::protocol_name(record_protocol)},
        {"model_id", model ? boost::json::value(*model) : nullptr},
        {"context", ctx}};
    o["response"] = response_value();
    // Transport, padding and logprobs add a key only when they are present. Fields such as the
    // reasoning, the tool calls and the deployment id keep their key and hold null when unset.
    if (transport) o["transport"] = *transport;
    o["provider_reasoning"] = reasoning ? boost::json::value(*reasoning) : nullptr;
    // Null even when `reasoning_source` is set; that text comes out through `durable_reasoning`.
    o["provider_reasoning_source_json"] = nullptr;
    o["provider_tool_calls_json"] = tool_calls ? boost::json::value(*tool_calls) : nullptr;
    o["deployment_id"] = deployment ? boost::json::value(*deployment) : nullptr;
    o["metrics"] = metrics;
    o["gemini_thought_parts"] = gemini_parts;
    o["gemini_thought_parts_source_json"] = nullptr;
    o["captured_at"] = at;
    if (!padding.empty()) o["padding"] = padding;
    if (logprobs && !logprobs_withheld) o["provider_logprobs"] = *logprobs;
    return o;
  }

  boost::json::value response_value() const {
    using Kind = capture::delivery::ResponseView::Kind;
    switch (response_kind) {
      case Kind::sse:
        return boost::json::object{{"kind", "sse"},
                                   {"status", status},
                                   {"frames", frames},
                                   {"truncated", truncated},
                                   {"client_disconnected", client_disconnected},
                                   {"source_json", nullptr}};
      case Kind::json:
        return boost::json::object{
            {"kind", "json"}, {"status", status}, {"body", body}, {"source_json", nullptr}};
      // Covers a record with no response as well as a spilled one.
      default:
        return nullptr;
    }
  }
};

// Submits and blocks for the verdict, as a host thread does; false when
// refused at once, refused by the destination, or dropped.
inline bool submit_wait(capture::delivery::Delivery& delivery, std::unique_ptr<capture::delivery::CaptureRecord> record,
                        std::unique_ptr<capture::delivery::WireResponse> wire, capture::delivery::Handle entry) {
  auto verdict = delivery.submit(std::move(record), std::move(wire), std::move(entry));
  // The null test has to come first, since a submission refused at once has no verdict to wait on.
  // An empty wait result counts as false.
  return verdict && verdict->wait().value_or(false);
}

// A retry window no test reaches.
inline constexpr std::chrono::seconds kLongWindow{600};

}  // namespace testing_support
