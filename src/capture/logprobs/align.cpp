/*
 * Decides whether a record may keep its logprobs by judging the status, the flags and, where it is
 * at hand, the body of its response.
 */
#include "capture/logprobs/align.h"

#include <boost/json/object.hpp>

#include "capture/budget/budget.h"

namespace capture::logprobs {

namespace {

bool success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

// Either a non-null "error" member or one of two "type" values marks an error, so {"error": null}
// alone does not.
bool error_object(const boost::json::value& value) {
  const boost::json::object* o = value.if_object();
  if (o == nullptr) return false;
  const boost::json::value* error = o->if_contains("error");
  if (error != nullptr && !error->is_null()) return true;
  const boost::json::value* type = o->if_contains("type");
  return type != nullptr && type->is_string() &&
         (type->get_string() == "response.failed" || type->get_string() == "error");
}

bool clean_success(const record::Response& response) {
  if (const auto* sse = std::get_if<record::Response::Sse>(&response.form)) {
    if (!success_status(sse->status) || sse->truncated || sse->client_disconnected) return false;
    // One error frame spoils the whole stream, even under status 200.
    for (const auto& frame : sse->frames) {
      if (error_object(frame)) return false;
    }
    return true;
  }
  if (const auto* json = std::get_if<record::Response::Json>(&response.form)) {
    return success_status(json->status) && !error_object(json->body);
  }
  const auto& spilled = std::get<record::Response::Spilled>(response.form);
  // The body is in a file, so only status and flags count.
  return success_status(spilled.status) && !spilled.truncated && !spilled.client_disconnected;
}

}  // namespace

std::uint64_t align_with_response(record::Record& record, bool wire_pending) {
  // Must come first: an undecoded response would otherwise look like a missing one, which drops
  // the slot.
  if (wire_pending) return 0;
  if (record.response && clean_success(*record.response)) return 0;
  if (!record.provider_logprobs) return 0;
  // Summed before the reset; 100 retained bytes free 164.
  std::uint64_t freed = budget::add(record.provider_logprobs->retained_bytes, kSlotBytes);
  record.provider_logprobs.reset();
  return freed;
}

}  // namespace capture::logprobs
