#pragma once
// The one-hour part of Anthropic cache writes, read from the per-lifetime
// split in the usage's "cache_creation" object and checked against the
// cache-write total, so one-hour writes can be billed apart.

#include <cstdint>
#include <optional>

#include <boost/json/object.hpp>

#include "dialects/readers.h"

namespace dialects::anthropic::cache_write {

// None without a split, or when the split does not name both lifetimes;
// the one-hour count when the two add up to `total`; a malformed failure when
// the split contradicts the total.
Read<std::optional<std::uint64_t>> hour_subset(const boost::json::object& usage,
                                               std::uint64_t total);

}  // namespace dialects::anthropic::cache_write
