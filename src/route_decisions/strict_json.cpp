/*
 * Parses one JSON text with repeated keys refused and depth capped at kMaxDepth, adding the
 * caller's claim to those shared options.
 */
#include "route_decisions/strict_json.h"

namespace route_decisions::strict_json {

jsonio::ParseOptions options() { return jsonio::ParseOptions{.reject_duplicate_keys = true, .max_depth = kMaxDepth}; }

jsonio::Result<boost::json::value> Unique(std::string_view bytes, jsonio::Claim* claim) {
  jsonio::ParseOptions read = options();
  read.claim = claim;
  return jsonio::parse(bytes, read);
}

}  // namespace route_decisions::strict_json
