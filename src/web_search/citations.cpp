#include "web_search/citations.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include <boost/json/object.hpp>

namespace web_search {

namespace {

constexpr std::uint64_t kMaxMarker = 999;

struct Citation {
  std::size_t start = 0;  // bytes until converted
  std::size_t end = 0;
  std::size_t source = 0;  // position in the source list
};

bool marker_content(std::string_view content) {
  if (content.empty()) return false;
  return std::all_of(content.begin(), content.end(),
                     [](char c) { return c == ' ' || c == ',' || (c >= '0' && c <= '9'); });
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// The character index of each byte offset in `sorted` (ascending, distinct),
// counted in one pass over the text up to the largest: the number of
// character starts below it. Texts without citations never get here.
std::vector<std::size_t> char_indexes(std::string_view text, const std::vector<std::size_t>& sorted) {
  std::vector<std::size_t> chars(sorted.size());
  std::size_t byte = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    for (; byte < sorted[i]; ++byte) {
      if ((static_cast<unsigned char>(text[byte]) & 0xC0) != 0x80) ++count;
    }
    chars[i] = count;
  }
  return chars;
}

}  // namespace

std::vector<std::uint64_t> numbered_markers(std::string_view content) {
  std::vector<std::uint64_t> out;
  std::size_t from = 0;
  while (true) {
    std::size_t comma = content.find(',', from);
    std::string_view piece = content.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
    if (auto n = decimal(trim(piece)); n && *n >= 1 && *n <= kMaxMarker) out.push_back(*n);
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

boost::json::array url_citations(std::string_view text, std::span<const WebSearchSource> sources,
                                 bool responses_form) {
  std::vector<Citation> found;
  if (text.empty() || sources.empty()) return {};

  for (std::size_t s = 0; s < sources.size(); ++s) {
    const std::string& url = sources[s].url;
    if (url.empty()) continue;
    std::size_t mentions = 0;
    for (std::size_t at = text.find(url); at != std::string_view::npos && mentions < kMaxCitations;
         at = text.find(url, at + url.size()), ++mentions) {
      found.push_back({at, at + url.size(), s});
    }
  }

  // A marker's content holds no "[", so of the "[" before a "]" only the
  // last one can open a marker: one pass, each byte looked at once or twice.
  std::size_t markers = 0;
  std::size_t open = std::string_view::npos;
  for (std::size_t i = 0; i < text.size() && markers < kMaxCitations; ++i) {
    if (text[i] == '[') {
      open = i;
      continue;
    }
    if (text[i] != ']' || open == std::string_view::npos) continue;
    const std::string_view content = text.substr(open + 1, i - open - 1);
    if (marker_content(content)) {
      for (std::uint64_t n : numbered_markers(content)) {
        if (n > sources.size() || sources[n - 1].url.empty()) continue;
        found.push_back({open, i + 1, static_cast<std::size_t>(n - 1)});
        if (++markers == kMaxCitations) break;
      }
    }
    open = std::string_view::npos;
  }

  std::stable_sort(found.begin(), found.end(), [](const Citation& a, const Citation& b) { return a.start < b.start; });
  // Each list above was found in text order and cut at the bound, so the
  // first kMaxCitations by start are all among them.
  if (found.size() > kMaxCitations) found.resize(kMaxCitations);

  std::vector<std::size_t> offsets;
  offsets.reserve(found.size() * 2);
  for (const Citation& c : found) {
    offsets.push_back(c.start);
    offsets.push_back(c.end);
  }
  std::sort(offsets.begin(), offsets.end());
  offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  const std::vector<std::size_t> chars = char_indexes(text, offsets);
  auto char_at = [&](std::size_t byte) {
    return chars[static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin())];
  };

  boost::json::array out;
  out.reserve(found.size());
  for (const Citation& c : found) {
    const WebSearchSource& source = sources[c.source];
    boost::json::object fields;
    if (responses_form) fields["type"] = "url_citation";
    fields["url"] = source.url;
    fields["title"] = source.title;
    fields["start_index"] = char_at(c.start);
    fields["end_index"] = char_at(c.end);
    if (responses_form) {
      out.push_back(std::move(fields));
    } else {
      boost::json::object wrapped;
      wrapped["type"] = "url_citation";
      wrapped["url_citation"] = std::move(fields);
      out.push_back(std::move(wrapped));
    }
  }
  return out;
}

}  // namespace web_search
