/*
 * Decides word by word what provider text may be shown. sanitized_detail trims, refuses odd
 * characters and joins gaps, then hands the line to bounded_masked_line, which can also be called
 * directly and keeps spacing. That splits at spaces, and append_masked reduces each word to its
 * alphanumeric core for should_mask to judge. No state is kept between calls.
 */
#include "dialects/masking.h"

#include <algorithm>

#include "jsonio/reader.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace dialects {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Byte offset after the leading run of non-alphanumeric characters.
std::size_t core_start(std::string_view word) {
  std::size_t i = 0;
  while (i < word.size()) {
    text::Decoded d = text::decode(word, i);
    if (text::is_alphanumeric(d.code_point)) break;
    i += d.length;
  }
  return i;
}

// Byte offset where the trailing run of non-alphanumeric characters begins.
std::size_t core_end(std::string_view word) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < word.size();) {
    text::Decoded d = text::decode(word, i);
    i += d.length;
    if (text::is_alphanumeric(d.code_point)) end = i;
  }
  return end;
}

bool dotted_quad(std::string_view core) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = core.find('.', start);
    std::string_view part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), ascii_digit)) return false;
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The whole core must match: an exempt "gpt-4o" keeps "GPT-4o," but not "gpt-4o-mini".
bool exempted(std::string_view core, ExemptList exempt) {
  return std::any_of(exempt.begin(), exempt.end(),
                     [&](const std::string& e) { return text::iequals_ascii(core, e); });
}

bool should_mask(std::string_view word, std::string_view core, ExemptList exempt) {
  // These two tests look at the whole word, since the marks may lie outside the core.
  if (word.find("://") != std::string_view::npos) return true;
  if (word.find('@') != std::string_view::npos) return true;
  if (core.size() > 3 && text::iequals_ascii(core.substr(0, 4), "arn:")) return true;
  // The shape of a UUID, 32 digits and 4 hyphens. It needs its own test because one without
  // letters would pass the last check.
  if (core.size() == 36 && std::count(core.begin(), core.end(), '-') == 4) return true;
  if (exempted(core, exempt)) return false;
  if (dotted_quad(core)) return true;
  // The core has lost its quote, so the word is checked. A quoted name such as 'top2' stays
  // readable, but a quoted address was already caught above.
  if (!word.empty() && (word.front() == '"' || word.front() == '\'' || word.front() == '`')) return false;
  bool plain = std::all_of(core.begin(), core.end(),
                           [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_'; });
  // A core with other characters stays: "v1.5" is kept because of its dot, "req_12ab" is masked.
  if (!plain) return false;
  return carries_provider_identifier(core);
}

void append_masked(std::string& out, std::string_view word, ExemptList exempt) {
  std::size_t end = core_end(word);
  // For a word without alphanumerics, such as "--", core_start gives 2 and core_end 0; the minimum
  // makes the core empty and keeps end - start from wrapping.
  std::size_t start = std::min(core_start(word), end);
  std::string_view core = word.substr(start, end - start);
  if (!should_mask(word, core, exempt)) {
    out.append(word);
    return;
  }
  out.append(kRedacted);
  out.append(word.substr(end));
}

// Control characters other than tab, and white space other than space and tab.
bool unusual_character(char32_t c) {
  if (c == '\t' || c == ' ') return false;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  return text::is_white_space(c);
}

}  // namespace

bool carries_provider_identifier(std::string_view core) {
  return std::any_of(core.begin(), core.end(), ascii_digit) && std::any_of(core.begin(), core.end(), ascii_letter);
}

std::string bounded_masked_line(std::string_view input, ExemptList exempt) {
  // Shown text must be valid UTF-8 whatever the provider or client library sent.
  std::string repaired;
  if (!jsonio::valid_utf8(input)) {
    // `repaired` is declared outside this block because `input` views it for the rest of the
    // function.
    repaired = text::repair_utf8(input);
    input = repaired;
  }
  std::string out;
  std::size_t chars = 0;
  std::size_t pos = 0;
  // Words past the limit are never looked at.
  while (chars <= kMaxDetailChars) {
    std::size_t space = input.find(' ', pos);
    std::string_view word = input.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    std::size_t before = out.size();
    if (pos > 0) out.push_back(' ');
    append_masked(out, word, exempt);
    // Only the newly added piece is counted, with its leading space. At exactly 240 the loop goes
    // on, since one more word would make the line too long.
    chars += text::count_chars(std::string_view(out).substr(before));
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  if (chars <= kMaxDetailChars) return out;
  // Cutting comes after masking, so an identifier at the edge cannot be shortened into something
  // that passes. The cut falls on a character boundary, and 239 characters plus the ellipsis make
  // 240.
  out.resize(text::prefix_bytes(out, kMaxDetailChars - 1));
  out.append(kEllipsis);
  return out;
}

std::optional<std::string> sanitized_detail(std::string_view input, ExemptList exempt) {
  // Trimming comes first, so a line break at either end is dropped and only one inside the text
  // causes a refusal.
  std::string_view t = text::trim_white_space(input);
  if (t.empty()) return std::nullopt;
  for (std::size_t i = 0; i < t.size();) {
    text::Decoded d = text::decode(t, i);
    if (unusual_character(d.code_point)) return std::nullopt;
    i += d.length;
  }
  std::string joined;
  joined.reserve(t.size());
  bool in_gap = false;
  // Going byte by byte is fine here: space and tab never occur inside a multi-byte UTF-8
  // character.
  for (char c : t) {
    if (c == ' ' || c == '\t') {
      in_gap = true;
      continue;
    }
    if (in_gap && !joined.empty()) joined.push_back(' ');
    in_gap = false;
    joined.push_back(c);
  }
  return bounded_masked_line(joined, exempt);
}

}  // namespace dialects
