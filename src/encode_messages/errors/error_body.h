#pragma once
// The Anthropic error shape of the messages surface.

#include <boost/json/value.hpp>

#include "errors/public_error.h"

namespace encode_messages::errors {

// {"type":"error","error":{"type","message"[,"refusal_reason"]}}: the inner
// type follows the HTTP status; a named parameter is appended to the message.
boost::json::value anthropic_error_body(const ::errors::PublicError& error);

}  // namespace encode_messages::errors
