#pragma once
// Reading the begin request: the request a host registers for capture.

#include <string_view>

#include "capture/record/record.h"
#include "jsonio/reader.h"

namespace capture::record {

// One of the three protocol strings.
void read_into(jsonio::Reader& r, Protocol& out);
// An object with exactly "organization_id", "identity_id", "application_id".
void read_into(jsonio::Reader& r, Scope& out);

// One object with exactly "request_id", "scope", "protocol", optional
// "model_id" (string or null) and "context" (any JSON value), then only white
// space.
jsonio::Result<Request> read_request(std::string_view text);

// The exact text of the request's "context" member (without surrounding
// white space); every other member is skipped unread.
jsonio::Result<std::string_view> read_context_source(std::string_view text);

}  // namespace capture::record
