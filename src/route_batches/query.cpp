/*
 * Collects `after` and `limit` from the decoded pairs of a query, stopping at the first pair that
 * breaks a rule and returning its reason.
 */
#include "route_batches/query.h"

#include <charconv>

#include "text/unicode.h"
#include "waterfall/google_cache/web_url.h"

namespace route_batches {

common::Expected<BatchListQuery, std::string> read_batch_list_query(std::string_view query) {
  BatchListQuery out;
  for (auto& [key, value] : waterfall::google_cache::form_pairs(query)) {
    if (key == "after") {
      // An empty value still counts as given, so `after=&after=x` is a duplicate.
      if (out.after) return common::unexpected(std::string("duplicate field `after`"));
      out.after = text::repair_utf8(value);
    } else if (key == "limit") {
      if (out.limit) return common::unexpected(std::string("duplicate field `limit`"));
      if (value.empty()) return common::unexpected(std::string("limit: cannot parse integer from empty string"));
      // An unsigned decimal may carry one leading "+" (a "+" written in the
      // query itself decodes to a space, so it arrives here as "%2B").
      std::string_view digits = value;
      if (digits.front() == '+') digits.remove_prefix(1);
      std::uint32_t limit = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
      // 4294967295 still fits, 4294967296 does not.
      if (ec == std::errc::result_out_of_range) {
        return common::unexpected(std::string("limit: number too large to fit in target type"));
      }
      // `from_chars` stops at the first non-digit, so "12x" yields 12 but leaves `end` on the x. A
      // lone "+" leaves no digits, and "-1" fails because an unsigned target takes no minus sign.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return common::unexpected(std::string("limit: invalid digit found in string"));
      }
      out.limit = limit;
    }
  }
  return out;
}

}  // namespace route_batches
