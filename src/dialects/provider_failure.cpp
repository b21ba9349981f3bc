#include "dialects/provider_failure.h"

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "dialects/normalizer.h"
#include "param_attribution/masking.h"
#include "rejection_shapes/relayed.h"
#include "stream_errors/classify.h"

namespace dialects {

namespace {

// Decodes the code point at `i` of valid UTF-8 and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The first `limit` characters of valid UTF-8 text.
std::string first_chars(std::string text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < text.size(); ++n) next_code_point(text, i);
  text.resize(i);
  return text;
}

// The message up to its first control character (a line feed or a tab ends
// it too), white space runs joined by one blank.
std::string first_line_words(std::string_view message) {
  std::string out;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(message, i);
    if (is_control(c)) break;
    if (is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(message.substr(start, i - start));
  }
  return out;
}

bool encrypted_content_rejected(std::optional<std::string_view> code,
                                std::optional<std::string_view> working) {
  if (code == std::string_view("invalid_encrypted_content")) return true;
  if (!working) return false;
  std::string_view text = *working;
  while (!text.empty() && (text.front() == ' ' || (text.front() >= 0x09 && text.front() <= 0x0D))) {
    text.remove_prefix(1);
  }
  return text.starts_with("The encrypted content ") &&
         text.find(" could not be verified") != std::string_view::npos;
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
    if (!words.empty()) line = param_attribution::bounded_masked_line(words, masked_texts);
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
  return first_chars(std::move(detail), kMaxDetailChars);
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
  if (raw) working.emplace(*raw);
  else if (message) working.emplace(*message);
  // An upstream service may have relayed the provider's own error as text.
  if (working) {
    if (auto relayed = rejection_shapes::relayed_decode_failure(*working)) {
      if (relayed->code) code_text = relayed->code;
      working = relayed->message;
    }
  }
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
