#pragma once
// Who an admission reply admitted, read without the run time: the late
// reply's clean-up and the admission fuzz harness both read it.

#include <optional>
#include <string>
#include <string_view>

namespace settlement {

// The request an admission reply admitted: the non-empty text of the
// "request_id" member of a reply that is one JSON object (the last one,
// given twice) and does not ask to escalate; none otherwise. Read without a
// tree, in one pass over the text.
std::optional<std::string> admitted_request_id(std::string_view reply);

}  // namespace settlement
