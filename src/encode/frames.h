#pragma once
// What every stream encoder returns: the frames one call produced, in send
// order, or the one public error that refuses the call.

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "errors/public_error.h"

namespace encode {

using Frames = std::vector<std::string>;
using FramesResult = common::Expected<Frames, errors::PublicError>;
using Checked = common::Expected<common::Ok, errors::PublicError>;

// 502 "invalid_provider_stream" of type "api_error": how an encoder refuses
// a stream it cannot represent or that breaks its own order.
inline errors::PublicError invalid_provider_stream(std::string_view message) {
  return errors::PublicError::make(502, "invalid_provider_stream", std::string(message), "api_error");
}

// The refusal of an inline image on a surface that cannot show one: the
// messages and Responses answers, streamed or whole.
inline errors::PublicError image_output_unsupported() {
  return invalid_provider_stream("Generated image output requires Chat Completions or the Images API.");
}

// 502 "all_routes_failed": a collected event list without a terminal event.
inline errors::PublicError missing_terminal() {
  return errors::PublicError::make(502, "all_routes_failed",
                                   "Provider stream ended without a terminal result.", "api_error");
}

}  // namespace encode
