#pragma once
// Recognisers of particular provider answers. Each returns plain facts; the
// classifiers decide what they mean. None of them fails.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace rejection_shapes {

struct FilteredChoice {
  std::string reason;
  std::optional<std::string> message;
};

struct RelayedDecodeFailure {
  std::optional<std::string> code;
  std::string message;
};

// The first choice of a chat body or chunk stopped by a content filter.
std::optional<FilteredChoice> filtered_choice(const boost::json::value& value);
// The trimmed human sentence of an error document.
std::optional<std::string> json_error_sentence(const boost::json::value& value);
// A relay's "failed to decode error response: … raw: …" text and the error
// it quotes.
std::optional<RelayedDecodeFailure> relayed_decode_failure(std::string_view text);
// The relayed provider's own message behind an aggregator's generic one, taken
// from error.metadata.raw and prefixed with a plain provider name.
std::optional<std::string> upstream_relayed_message(const boost::json::value& error,
                                                    std::string_view message);
// The account was blocked for an earlier policy violation.
bool names_account_policy_block(std::string_view text);
// The provider rejected encrypted reasoning content sent with the request
// (looking through nested relays).
bool encrypted_reasoning_verdict(const boost::json::value& document);
// An OpenAI-shaped 404 that names a missing provider-side item, conversation
// or response; whether the dialect speaks that shape is the caller's question.
bool rejected_caller_reference_not_found(std::string_view body);

}  // namespace rejection_shapes
