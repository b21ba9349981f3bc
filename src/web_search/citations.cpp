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

// Byte offset -> character index: the number of character starts below it.
class CharIndex {
 public:
  explicit CharIndex(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts_.push_back(i);
    }
  }
  std::size_t at(std::size_t byte) const {
    return static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), byte) - starts_.begin());
  }

 private:
  std::vector<std::size_t> starts_;
};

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
    for (std::size_t at = text.find(url); at != std::string_view::npos; at = text.find(url, at + url.size())) {
      found.push_back({at, at + url.size(), s});
    }
  }

  std::size_t scan = 0;
  while (true) {
    std::size_t open = text.find('[', scan);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view content = text.substr(open + 1, close - open - 1);
    std::vector<std::uint64_t> numbers;
    if (marker_content(content)) numbers = numbered_markers(content);
    if (numbers.empty()) {
      scan = open + 1;
      continue;
    }
    for (std::uint64_t n : numbers) {
      if (n > sources.size() || sources[n - 1].url.empty()) continue;
      found.push_back({open, close + 1, static_cast<std::size_t>(n - 1)});
    }
    scan = close + 1;
  }

  std::stable_sort(found.begin(), found.end(), [](const Citation& a, const Citation& b) { return a.start < b.start; });

  CharIndex chars(text);
  boost::json::array out;
  out.reserve(found.size());
  for (const Citation& c : found) {
    const WebSearchSource& source = sources[c.source];
    boost::json::object fields;
    if (responses_form) fields["type"] = "url_citation";
    fields["url"] = source.url;
    fields["title"] = source.title;
    fields["start_index"] = chars.at(c.start);
    fields["end_index"] = chars.at(c.end);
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
