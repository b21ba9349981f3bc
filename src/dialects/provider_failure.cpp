/*
 * Turns an error that a provider reports within its stream into a failure with a short, masked
 * detail. The code and message are first replaced by a relayed inner error if the text holds one;
 * the result then feeds the detail, the log line and the classification, so all three describe the
 * same error. The detail is built from a bounded code and the first line of the message, either of
 * which may be missing.
 */
#include "dialects/provider_failure.h"

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "dialects/masking.h"
#include "dialects/normalizer.h"
#include "rejection_shapes/shapes.h"
#include "stream_errors/classify.h"
#include "text/unicode.h"

namespace dialects {

namespace {

// Covers U+0000 to U+001F and U+007F to U+009F. Tab and line feed fall in the first range, so the
// caller must test this before white space for them to end the line.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The message up to its first control character (a line feed or a tab ends
// it too), white space runs joined by one blank.
std::string first_line_words(std::string_view message) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t start = i;
    const text::Decoded d = text::decode(message, i);
    i += d.length;
    const char32_t c = d.code_point;
    if (is_control(c)) break;
    if (text::is_white_space(c)) {
      // A blank is only noted here and written before the next word, which drops leading and
      // trailing white space: "  a  b \nc" becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(message.substr(start, i - start));
  }
  return out;
}

// The code alone is enough. Without it, the message must begin with the fixed phrase, after
// leading white space, and contain the second phrase later on.
bool encrypted_content_rejected(std::optional<std::string_view> code,
                                std::optional<std::string_view> working) {
  if (code == std::string_view("invalid_encrypted_content")) return true;
  if (!working) return false;
  const std::string_view rest = text::trim_start_white_space(*working);
  return rest.starts_with("The encrypted content ") &&
         rest.find(" could not be verified") != std::string_view::npos;
}

}  // namespace

std::optional<std::string> provider_error_detail(std::optional<std::string_view> code,
                                                 std::optional<std::string_view> message,
                                                 const std::vector<std::string>& masked_texts) {
  std::optional<std::string> token;
  if (code && !code->empty()) token = bounded_wire_token(*code);
  std::optional<std::string> line;
  if (message) {
    std::string words = first_line_words(*message);
    // A message that starts with a line feed has no words and counts as absent.
    if (!words.empty()) line = dialects::bounded_masked_line(words, masked_texts);
  }
  std::string detail;
  if (token && line) {
    detail = *token + ": " + *line;
  } else if (token) {
    detail = *token;
  } else if (line) {
    detail = *line;
  } else {
    return std::nullopt;
  }
  // Code and line are bounded separately, so the joined text needs a limit of its own.
  detail.resize(text::prefix_bytes(detail, kMaxDetailChars));
  return detail;
}

void log_provider_declared_failure(std::string_view dialect_name, std::string_view detail) {
  boost::json::object line;
  line["event"] = "provider_declared_failure";
  line["dialect"] = dialect_name;
  line["detail"] = detail;
  diag::emit(line);
}

errors::Failure Normalizer::provider_stream_failure(const std::vector<std::string>& masked_texts,
                                                    std::string_view dialect_name,
                                                    std::optional<std::string_view> code,
                                                    std::optional<std::string_view> message,
                                                    std::optional<std::string_view> raw) {
  std::optional<std::string> code_text;
  if (code) code_text.emplace(*code);
  std::optional<std::string> working;
  // The raw text is preferred over the message.
  if (raw) working.emplace(*raw);
  else if (message) working.emplace(*message);
  // An upstream service may have relayed the provider's own error as text.
  if (working) {
    if (auto relayed = rejection_shapes::relayed_decode_failure(*working)) {
      // A relayed error without a code keeps the outer code, while its message replaces the text
      // in any case.
      if (relayed->code) code_text = relayed->code;
      working = relayed->message;
    }
  }
  // The views point into the strings above, so they are taken only after the last reassignment.
  std::optional<std::string_view> code_view;
  if (code_text) code_view = *code_text;
  std::optional<std::string_view> working_view;
  if (working) working_view = *working;

  std::optional<std::string> detail = provider_error_detail(code_view, working_view, masked_texts);
  if (detail) log_provider_declared_failure(dialect_name, *detail);
  const auto kind =
      stream_errors::classify_stream_error_with_raw_message(code_view, working_view, message);
  errors::Failure failure = stream_errors::stream_failure(kind, std::move(detail));
  if (dialect_name == "openai_responses") {
    failure.encrypted_reasoning_rejected = encrypted_content_rejected(code_view, working_view);
  }
  return failure;
}

}  // namespace dialects
