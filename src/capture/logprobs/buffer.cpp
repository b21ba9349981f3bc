/*
 * Collects logprob deltas under a byte ceiling, and keeps a chat delta only if its tokens spell
 * exactly the text that came with it. Whatever is missing, mismatched or too large sets
 * `truncated`, after which push and hold take nothing more.
 */
#include "capture/logprobs/buffer.h"

#include <cstring>

#include "capture/budget/budget.h"
#include "logprobs/read.h"

namespace capture::logprobs {

void Buffer::push(Delta delta) {
  if (truncated) return;
  std::uint64_t total = budget::add(retained_bytes, delta.retained_bytes());
  // A total equal to the ceiling still fits. The delta that passes it is left out, and so are
  // later ones, however small, so what is kept has no gap.
  if (total > kCeiling) {
    truncated = true;
    return;
  }
  retained_bytes = total;
  deltas.push_back(std::move(delta));
}

std::vector<Delta> Buffer::take_deltas() {
  std::vector<Delta> out;
  out.swap(deltas);
  return out;
}

bool reproduces(const std::optional<std::vector<Token>>& tokens, std::string_view text) {
  // `at` never passes text.size(), so the subtractions below cannot wrap. For "Hello", the tokens
  // "He" and "llo" move it to 2, then 5, and match; for "Hello!" it stops at 5 of 6 and fails. No
  // tokens match only empty text.
  std::size_t at = 0;
  if (tokens) {
    for (const Token& t : *tokens) {
      if (t.bytes) {
        const auto& b = *t.bytes;
        if (b.size() > text.size() - at) return false;
        // An empty vector may give a null pointer, which memcmp must not get.
        if (!b.empty() && std::memcmp(b.data(), text.data() + at, b.size()) != 0) return false;
        at += b.size();
      } else {
        if (t.token.size() > text.size() - at || text.compare(at, t.token.size(), t.token) != 0) return false;
        at += t.token.size();
      }
    }
  }
  return at == text.size();
}

void ChatProbabilities::retain(const boost::json::value* logprobs, std::uint32_t choice_index,
                               std::string_view content, std::string_view refusal) {
  Buffer& buffer = *buffer_;
  auto parsed = ::logprobs::parse(logprobs, choice_index);
  if (!parsed) {
    buffer.truncated = true;
    return;
  }
  if (!parsed->has_value()) {
    // Text without logprobs leaves a gap; a chunk with neither is harmless.
    if (!content.empty() || !refusal.empty()) buffer.truncated = true;
    return;
  }
  if (!refusal.empty()) {
    buffer.truncated = true;
    return;
  }
  Delta& delta = **parsed;
  // Static, so the references below have something lasting to bind to when there are no logprobs.
  static const std::optional<std::vector<Token>> kNone;
  const auto& content_tokens = delta.logprobs ? delta.logprobs->content : kNone;
  const auto& refusal_tokens = delta.logprobs ? delta.logprobs->refusal : kNone;
  if (!reproduces(content_tokens, content) || !reproduces(refusal_tokens, "")) {
    buffer.truncated = true;
    return;
  }
  std::size_t count = (content_tokens ? content_tokens->size() : 0) + (refusal_tokens ? refusal_tokens->size() : 0);
  // Nothing to store, yet nothing lost, so `truncated` stays as it is.
  if (count == 0) return;
  buffer.push(std::move(delta));
}

std::vector<Delta> ChatProbabilities::take_deltas() { return buffer_->take_deltas(); }

bool ChatProbabilities::truncated() const { return buffer_->truncated; }

void Held::hold(Delta delta) {
  if (truncated) return;
  std::uint64_t total = budget::add(retained_bytes, delta.retained_bytes());
  if (total > kCeiling) {
    truncated = true;
    return;
  }
  retained_bytes = total;
  deltas.push_back(std::move(delta));
}

}  // namespace capture::logprobs
