#pragma once
// How the Responses encoder refuses an event: 502 "invalid_provider_stream".

#include <string_view>

#include "common/expected.h"
#include "encode/frames.h"

namespace encode_responses {

inline errors::PublicError refusal(std::string_view message) { return encode::invalid_provider_stream(message); }

inline common::Unexpected<errors::PublicError> refuse(std::string_view message) {
  return common::unexpected(encode::invalid_provider_stream(message));
}

}  // namespace encode_responses
