#include "route_images/start_argument.h"

#include <boost/json/object.hpp>

#include "encode/compact_json.h"

namespace route_images {

namespace json = boost::json;

std::string start_argument(std::string_view request_id, std::string_view raw_key, std::uint32_t attempt_ordinal,
                           std::optional<std::size_t> current_depth, const errors::Failure* failure) {
  json::object o;
  o["request_id"] = request_id;
  o["raw_key"] = raw_key;
  o["attempt_ordinal"] = attempt_ordinal;
  o["current_depth"] = current_depth ? json::value(static_cast<std::uint64_t>(*current_depth)) : json::value(nullptr);
  if (failure == nullptr) {
    o["failure"] = nullptr;
  } else {
    json::object f;
    f["failure_class"] = errors::name(failure->failure_class);
    f["safe_message"] = failure->safe_message;
    f["retryable_same_deployment"] = failure->retryable_same_deployment;
    f["failover_eligible"] = failure->failover_eligible;
    f["rejected_parameter"] =
        failure->rejected_parameter ? json::value(*failure->rejected_parameter) : json::value(nullptr);
    f["provider_detail"] = failure->provider_detail ? json::value(*failure->provider_detail) : json::value(nullptr);
    o["failure"] = std::move(f);
  }
  return encode::compact_json(o);
}

}  // namespace route_images
