#pragma once
// Cache reads and writes as parts of the input count.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/expected.h"
#include "events/usage.h"
#include "events/usage/readers.h"

namespace events::usage::cache_subsets {

struct CacheSubsets {
  std::optional<std::uint64_t> cached;  // "cached_tokens"
  std::optional<std::uint64_t> writes;  // "cache_write_tokens"
};

// Reads both counts from the `details_key` member and checks that they fit
// the input count. With `writes_within_reads` the provider counts its cache
// writes inside its cached tokens, so reads that cover the writes need only
// fit the input themselves.
Checked<CacheSubsets> cache_subsets(const boost::json::object& usage, std::string_view details_key,
                                    std::optional<std::uint64_t> input, bool writes_within_reads);

// One-hour writes within all writes; reads plus writes within the input.
Checked<common::Ok> validate_cache_subsets(const Usage& usage);

}  // namespace events::usage::cache_subsets
