#pragma once
// The ids the gateway gives the tool calls a provider sent without one.
// A client pairs tool results with their calls by id across its whole
// conversation, not within one answer, so the id made for a call must differ
// from the ids made in every other request: beside the call's number within
// the answer it carries a short digest of the request's id, the same digest
// the answer's own message and response ids start with. The same request
// gets the same ids on every attempt (a replay serves the stored answer).
// A request dialled again after a tool-search round numbers its calls from
// zero again, so each later dial takes a digest of its own: a call withheld
// in one dial never shares its id with a call of the next.
// (An OpenAI-compatible call without an id gets an id unique in time and
// process instead, `openai::compatible::synthesized_call_id`.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace dialects {

class CallIds {
 public:
  // For the attempts of one request's dial after `rounds` tool-search
  // rounds (0 for its first).
  static CallIds of_request(std::string_view request_id, std::size_t rounds);
  // For the fixtures, which normalize with no request: the number alone.
  static CallIds without_request();

  // "gemini-call-{digest}-{index}", or "gemini-call-{index}" without a
  // request. At most 39 characters: clients and providers that hold tool-call
  // ids to 40 characters take it back in the next turn.
  std::string gemini(std::uint32_t index) const;

 private:
  explicit CallIds(std::string tag) : tag_(std::move(tag)) {}

  // The digest followed by "-", or empty.
  std::string tag_;
};

}  // namespace dialects
