#include "request_policy/backoff.h"

#include <array>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "jsonio/record.h"

namespace request_policy {

namespace {

constexpr std::array<std::string_view, 3> kExponentialKeys = {"base_delay_ms", "max_delay_ms",
                                                              "multiplier"};

// Integer literals only, as the pull reader reads them: a parsed 2.0 is a
// double and refused.
std::uint64_t unsigned_of(jsonio::Reader& r, const boost::json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  if (v.is_int64()) r.fail("invalid value: integer, expected u64");
  r.fail("invalid type, expected u64");
}

double number_of(jsonio::Reader& r, const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  r.fail("invalid type, expected f64");
}

Backoff::Type type_of(jsonio::Reader& r, const boost::json::value& v) {
  if (!v.is_string()) r.fail("invalid type, expected a string");
  if (v.get_string() == "none") return Backoff::Type::none;
  if (v.get_string() == "exponential") return Backoff::Type::exponential;
  r.fail("unknown variant, expected `none` or `exponential`");
}

void exponential_from(jsonio::Reader& r, const boost::json::value* base, const boost::json::value* max,
                      const boost::json::value* multiplier, Backoff& out) {
  const std::array<const boost::json::value*, 3> values = {base, max, multiplier};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == nullptr) r.fail("missing field `" + std::string(kExponentialKeys[i]) + "`");
  }
  out.base_delay_ms = unsigned_of(r, *base);
  out.max_delay_ms = unsigned_of(r, *max);
  out.multiplier = number_of(r, *multiplier);
}

}  // namespace

void read_into(jsonio::Reader& r, Backoff& out) {
  const jsonio::Kind kind = r.peek();
  if (kind != jsonio::Kind::Object && kind != jsonio::Kind::Array) r.fail_type("struct Backoff");
  // Which keys are allowed depends on "type", which may come last: the
  // record is small, so it is read whole first.
  const boost::json::value value = r.read_value();
  out = Backoff{};
  if (value.is_array()) {
    const boost::json::array& a = value.get_array();
    if (a.empty()) r.fail("invalid length 0, expected struct Backoff");
    out.type = type_of(r, a[0]);
    if (out.type == Backoff::Type::none) return;
    if (a.size() > 4) r.fail("invalid length " + std::to_string(a.size()) + ", expected 4 elements");
    exponential_from(r, a.size() > 1 ? &a[1] : nullptr, a.size() > 2 ? &a[2] : nullptr,
                     a.size() > 3 ? &a[3] : nullptr, out);
    return;
  }
  const boost::json::object& o = value.get_object();
  const boost::json::value* type = o.if_contains("type");
  if (type == nullptr) r.fail("missing field `type`");
  out.type = type_of(r, *type);
  if (out.type == Backoff::Type::none) return;
  for (const auto& member : o) {
    const std::string_view key = member.key();
    if (key == "type") continue;
    bool known = false;
    for (std::string_view k : kExponentialKeys) known = known || key == k;
    if (!known) r.fail("unknown field, expected one of `base_delay_ms`, `max_delay_ms`, `multiplier`");
  }
  exponential_from(r, o.if_contains("base_delay_ms"), o.if_contains("max_delay_ms"),
                   o.if_contains("multiplier"), out);
}

jsonio::Result<std::optional<Backoff>> optional_backoff(const boost::json::value& value) {
  return jsonio::read_value<std::optional<Backoff>>(
      value, [](jsonio::Reader& r, std::optional<Backoff>& out) { jsonio::read_into(r, out); });
}

}  // namespace request_policy
