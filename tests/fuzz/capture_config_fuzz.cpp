// The capture configuration readers (collector, spill store, local store)
// over any text, with the collector's bound checks on what they accept.
// What a reader accepts, written out again by key and in the positional
// form, reads back as the same configuration.
#include <cstdint>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "capture/collector/configuration.h"
#include "capture/sqlite/config.h"
#include "capture/spill/config.h"
#include "fuzz_input.h"
#include "jsonio/compact_json.h"

namespace {

boost::json::value encode(const capture::spill::Configuration& s) {
  return boost::json::object{{"directory", s.directory},
                             {"maximum_bytes", s.maximum_bytes},
                             {"maximum_queued_bytes", s.maximum_queued_bytes},
                             {"maximum_inflight_bytes", s.maximum_inflight_bytes},
                             {"part_threshold_bytes", s.part_threshold_bytes}};
}

boost::json::value encode(const capture::collector::Configuration& c) {
  boost::json::object o{{"delivery",
                         {{"maximum_records", c.delivery.maximum_records},
                          {"maximum_bytes", c.delivery.maximum_bytes},
                          {"maximum_record_bytes", c.delivery.maximum_record_bytes}}},
                        {"maximum_pending_records", c.maximum_pending_records},
                        {"maximum_pending_bytes", c.maximum_pending_bytes},
                        {"maximum_request_bytes", c.maximum_request_bytes},
                        {"maximum_response_bytes", c.maximum_response_bytes},
                        {"ttl_seconds", c.ttl_seconds},
                        {"settlement_required", c.settlement_required},
                        {"relay_metadata", c.relay_metadata},
                        {"truncate_request", c.truncate_request},
                        {"asynchronous_delivery", c.asynchronous_delivery},
                        {"capture_hidden_reasoning", c.capture_hidden_reasoning},
                        {"capture_logprobs", c.capture_logprobs}};
  o["spill"] = c.spill ? encode(*c.spill) : nullptr;
  return o;
}

boost::json::value encode(const capture::sqlite::CaptureConfiguration& c) {
  boost::json::array bindings;
  for (const auto& b : c.bindings) {
    const auto& p = b.policy;
    bindings.push_back(boost::json::object{
        {"alias", b.alias},
        {"policy",
         {{"scope", {{"user_id", p.scope.user_id}, {"application_id", p.scope.application_id}}},
          {"enabled", p.enabled},
          {"maximum_experiences", p.maximum_experiences},
          {"maximum_storage_bytes", p.maximum_storage_bytes},
          {"maximum_experience_bytes", p.maximum_experience_bytes},
          {"retention_seconds", p.retention_seconds}}}});
  }
  return boost::json::object{
      {"database_path", c.database_path}, {"bindings", std::move(bindings)}, {"queue_capacity", c.queue_capacity}};
}

// Every record of these configurations is an object; in the positional form
// each becomes the array of its values in declared order.
boost::json::value positional(const boost::json::value& v) {
  if (v.is_object()) {
    boost::json::array out;
    for (const auto& member : v.as_object()) out.push_back(positional(member.value()));
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& element : v.as_array()) out.push_back(positional(element));
    return out;
  }
  return v;
}

// `read` gives back the configuration `config` was read as, from both forms.
template <class Config, class Read>
void require_reads_back(const Config& config, Read&& read, const char* what) {
  const boost::json::value written = encode(config);
  for (const boost::json::value& form : {written, positional(written)}) {
    auto again = read(jsonio::compact_json(form));
    fuzz::require(again.has_value() && jsonio::compact_json(encode(*again)) == jsonio::compact_json(written),
                  what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  if (auto collector = capture::collector::parse_configuration(text)) {
    (void)capture::collector::check_bounds(*collector);
    require_reads_back(*collector, capture::collector::parse_configuration,
                       "a collector configuration reads back as written");
  }
  if (auto spill = capture::spill::parse_configuration(text); spill && *spill) {
    require_reads_back(
        **spill,
        [](std::string_view t) {
          auto read = capture::spill::parse_configuration(t);
          return read && *read ? std::optional(**read) : std::nullopt;
        },
        "a spill configuration reads back as written");
  }
  if (auto local = capture::sqlite::parse_configuration(text)) {
    require_reads_back(*local, capture::sqlite::parse_configuration, "a local store configuration reads back as written");
  }
  return 0;
}
