/*
 * Lets delivery own and read the collector's types without knowing them. WireAdapter only carries
 * a raw response until RecordAdapter::absorb takes it out and decodes it into the record. From
 * then on the record, the secrets cut from it and the room for reading back a spilled body live
 * together in RecordAdapter, and the views it hands out borrow from them.
 */
#pragma once
// The collector's record and wire response as capture delivery reads them.

#include <memory>
#include <optional>

#include "capture/delivery/record.h"
#include "capture/record/record.h"
#include "capture/response/wire.h"

namespace capture::link {

class WireAdapter : public delivery::WireResponse {
 public:
  explicit WireAdapter(response::WireResponse wire) : wire_(std::move(wire)) {}
  std::uint64_t charge_bytes() const override { return wire_.charge_bytes(); }
  // Callable only on an rvalue, because it empties the adapter: charge_bytes has to be read before
  // this.
  response::WireResponse take() && { return std::move(wire_); }

 private:
  response::WireResponse wire_;
};

class RecordAdapter : public delivery::CaptureRecord {
 public:
  explicit RecordAdapter(record::Record record);

  const record::Record& record() const { return record_; }

  std::uint64_t heap_bytes() const override { return record_.heap_bytes(); }
  // Until this runs, response() shows only what the record arrived with.
  void absorb(std::unique_ptr<delivery::WireResponse> wire,
              std::optional<std::uint64_t> relay_body_threshold) override;
  // False while the logprobs are withheld.
  bool has_provider_logprobs() const override { return record_.provider_logprobs.has_value(); }
  void withhold_provider_logprobs() override;
  void restore_provider_logprobs() override;
  void withdraw() override {
    // A record without the flag has nobody to tell. The release order lets a thread that reads the
    // flag with acquire also see what was written before it.
    if (record_.withdrawn) record_.withdrawn->store(true, std::memory_order_release);
  }

  bool valid() const override { return record_.valid(); }
  std::optional<std::string> serialize_update(std::uint64_t limit, bool update) const override;
  bool checkpoint_mark() const override { return record_.checkpointed; }

  std::string_view request_id() const override { return record_.request.request_id; }
  const delivery::Scope& scope() const override { return scope_; }
  delivery::Protocol protocol() const override;
  std::optional<std::string_view> model_id() const override;
  std::optional<std::string_view> deployment_id() const override;
  double captured_at() const override { return record_.captured_at; }
  const boost::json::value& context() const override;
  delivery::ResponseView response() const override;
  std::optional<std::string_view> provider_tool_calls_json() const override;
  boost::json::value metrics_json() const override;
  std::optional<boost::json::value> provider_logprobs_json() const override;
  common::Expected<delivery::DurableReasoning, std::string> durable_reasoning() const override;
  delivery::DurableGeminiParts durable_gemini_parts() const override;
  delivery::Projection project_sse(const boost::json::array& frames) const override;
  delivery::Projection project_json(const boost::json::value& body) const override;

  std::shared_ptr<spill::PendingPart> background_messages() const override { return record_.messages_part; }
  std::optional<std::string_view> wire_request_body() const override;
  const relay::Secrets& secrets() const override { return secrets_; }
  std::optional<boost::json::object> full_form(const boost::json::value& context) const override;

 private:
  record::Record record_;
  // Copied from the request once, in the constructor, so that scope() can return a reference.
  delivery::Scope scope_;
  // Holds the logprobs only between withhold and restore.
  std::optional<logprobs::Captured> withheld_;
  // Empty until absorb fills it, and rebuilt from nothing each time a wire response is absorbed.
  relay::Secrets secrets_;
  // Where a spilled whole body is read back: the body budget its answer's
  // tap counted against.
  std::shared_ptr<spill::ReadBackRoom> read_back_;
};

}  // namespace capture::link
