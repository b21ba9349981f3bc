/*
 * Checks probability records against the shape limits without altering them, and finds them within
 * an event. records_are_bounded measures the whole value first, then walks each record and its
 * candidates through the small predicates above it, stopping at the first breach. The `lenient`
 * flag loosens only the candidate list; a record's own token and logprob are required in both
 * modes.
 */
#include "dialects/responses_logprobs/records.h"

#include <cmath>
#include <limits>
#include <string>

#include <boost/json/array.hpp>

#include "dialects/responses_logprobs/byte_counter.h"
#include "text/unicode.h"

namespace dialects::responses_logprobs {

namespace {

using boost::json::object;
using boost::json::value;

bool is_finite_number(const value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  return v.is_double() && std::isfinite(v.get_double());
}

// The limit counts characters rather than bytes, so a multi-byte token may be longer than 256
// bytes.
bool is_bounded_token(const value& v) {
  return v.is_string() && text::count_chars(v.get_string()) <= kMaxTokenChars;
}

// "bytes": optional; when present an array of byte values.
bool bytes_are_bounded(const object& o) {
  const value* bytes = o.if_contains("bytes");
  if (bytes == nullptr) return true;
  if (!bytes->is_array() || bytes->get_array().size() > kMaxTokenBytesEntries) return false;
  for (const value& b : bytes->get_array()) {
    // The JSON value may hold an integer as signed or unsigned, so both kinds are tested. 0 and
    // 255 pass; -1, 256 and the double 1.0 fail.
    if (b.is_int64() ? (b.get_int64() < 0 || b.get_int64() > 255)
                     : !(b.is_uint64() && b.get_uint64() <= 255)) {
      return false;
    }
  }
  return true;
}

// token and logprob: required, or in lenient mode absent or null.
bool member_is(const object& o, std::string_view key, bool lenient, bool (*check)(const value&)) {
  const value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return lenient;
  return check(*v);
}

bool candidate_is_bounded(const value& c, bool lenient) {
  const object* o = c.if_object();
  // A candidate may not carry candidates of its own, which keeps the nesting to one level.
  if (o == nullptr || o->contains("top_logprobs")) return false;
  return member_is(*o, "token", lenient, is_bounded_token) &&
         member_is(*o, "logprob", lenient, is_finite_number) && bytes_are_bounded(*o);
}

bool candidates_are_bounded(const object& record, bool lenient) {
  const value* top = record.if_contains("top_logprobs");
  if (top == nullptr) return true;
  // An absent list passes in both modes, but an explicit null passes only in lenient mode.
  if (top->is_null()) return lenient;
  if (!top->is_array() || top->get_array().size() > kMaxCandidates) return false;
  for (const value& c : top->get_array()) {
    if (!candidate_is_bounded(c, lenient)) return false;
  }
  return true;
}

}  // namespace

RetainedBytes records_retained_bytes(const value& v) {
  ByteCounter counter;
  counter.write(v);
  // The limit is inclusive: 1048576 bytes fit and 1048577 do not.
  return RetainedBytes{counter.bytes() <= kMaxRecordsBytes, counter.bytes()};
}

bool records_are_bounded(const value& v, bool lenient) {
  const boost::json::array* records = v.if_array();
  if (records == nullptr || !records_retained_bytes(v).within_limit) return false;
  for (const value& r : *records) {
    const object* record = r.if_object();
    if (record == nullptr) return false;
    const bool own = member_is(*record, "token", false, is_bounded_token) &&
                     member_is(*record, "logprob", false, is_finite_number) &&
                     bytes_are_bounded(*record);
    if (!candidates_are_bounded(*record, lenient) || !own) return false;
  }
  return true;
}

const value* payload_records(const object& event) {
  // A "logprobs" member of the event wins even when it is null; "part" is consulted only when the
  // member is absent.
  if (const value* records = event.if_contains("logprobs")) return records;
  const value* part = event.if_contains("part");
  if (part == nullptr || !part->is_object()) return nullptr;
  return part->get_object().if_contains("logprobs");
}

Read<std::uint32_t> bounded_position(std::uint64_t position, std::string_view label) {
  // 4294967295 is the last position accepted; without this test the cast would wrap 4294967296 to
  // 0.
  if (position > std::numeric_limits<std::uint32_t>::max()) {
    return common::unexpected(malformed(std::string(label) + " exceeds the supported range"));
  }
  return static_cast<std::uint32_t>(position);
}

}  // namespace dialects::responses_logprobs
