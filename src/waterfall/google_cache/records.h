#pragma once
// The control plane's replies about a Gemini explicit context cache: what to
// do before an attempt ("prepare_explicit_cache", a `Preparation`) and how a
// creation was accounted ("finish_explicit_cache", a `Completion`). Both are
// tagged by their "state" key; a ready preparation may carry a `RenewGrant`.
// Reading checks only keys, value types and presence; the values are judged
// by the cache step that uses them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"

namespace waterfall::google_cache {

struct RenewGrant {
  std::string operation_id;
  double expires_at = 0.0;  // seconds since the Unix epoch
  std::string expire_time;  // the same instant as UTC timestamp text
};

struct Preparation {
  struct Disabled {};
  struct Unavailable {};
  struct Ready {
    std::string resource_name;
    std::string resource_prefix;
    boost::json::value payload;
    double expires_at = 0.0;
    std::optional<RenewGrant> renew;
  };
  struct Create {
    std::string operation_id;
    std::string resource_prefix;
    std::string url;
    boost::json::value payload;
    double expires_at = 0.0;
    bool measure_tokens = false;
    std::uint64_t minimum_tokens = 0;
  };
  std::variant<Disabled, Unavailable, Ready, Create> state;
};

struct Completion {
  struct Ready {
    boost::json::value payload;
    double expires_at = 0.0;
  };
  struct Unavailable {};
  std::variant<Ready, Unavailable> state;
};

// The whole reply text holds one document, optionally followed by white
// space. Errors in the document or its tag carry their position; errors in
// the variant's fields do not. No partial record is ever returned.
jsonio::Result<Preparation> read_preparation(std::string_view text);
jsonio::Result<Completion> read_completion(std::string_view text);

void read_into(jsonio::Reader& r, RenewGrant& out);

}  // namespace waterfall::google_cache
