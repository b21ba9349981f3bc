#pragma once
// Member writers of the record JSON, shared with the local store's payload so
// that both write each member in exactly one form.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "capture/budget/encode/limited.h"
#include "capture/logprobs/captured.h"
#include "capture/metrics/metrics.h"
#include "capture/record/record.h"

namespace capture::record {

using budget::encode::Limited;
using budget::encode::WriteResult;

// Writes one object member by member: the comma before every member but the
// first, then the key and its colon.
class MemberWriter {
 public:
  explicit MemberWriter(Limited& out) : out_(out) {}

  WriteResult open();
  // `key` is one of the writer's own ASCII keys; it is not escaped.
  WriteResult key(std::string_view key);
  WriteResult close();
  Limited& out() { return out_; }

 private:
  Limited& out_;
  bool first_ = true;
};

WriteResult write_schema_version(MemberWriter& w, std::uint32_t version);
WriteResult write_protocol(MemberWriter& w, Protocol protocol);
WriteResult write_context(MemberWriter& w, const boost::json::value& context);
WriteResult write_transport(MemberWriter& w, const boost::json::value& transport);
// The metrics object, or null.
WriteResult write_metrics(MemberWriter& w, const std::optional<metrics::Metrics>& metrics);
WriteResult write_gemini_thought_parts(MemberWriter& w, const std::vector<SharedValue>& parts);
// The caller leaves the member out when there are no injected logprobs.
WriteResult write_provider_logprobs(MemberWriter& w, const logprobs::Captured& captured);

// The response object, or null; a spilled response fails.
WriteResult write_response_value(Limited& out, const std::optional<Response>& response);

}  // namespace capture::record
