#include "route_decisions/strict_json.h"

namespace route_decisions::strict_json {

jsonio::Result<boost::json::value> Unique(std::string_view bytes, jsonio::Claim* claim) {
  return jsonio::parse(bytes,
                       jsonio::ParseOptions{.reject_duplicate_keys = true, .max_depth = kMaxDepth, .claim = claim});
}

}  // namespace route_decisions::strict_json
