#pragma once
// Citations of a gateway web search's sources in the model's text: every
// mention of a source URL and every numbered marker such as [1] or [2, 3].
// Indexes count Unicode characters, not bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "web_search/admission.h"

namespace web_search {

// Citations kept per text: the first ones by start index. A model can repeat
// a marker number at will ("[1,1,1,...]"), and every Responses frame that
// carries the message repeats its annotations.
inline constexpr std::size_t kMaxCitations = 1024;

// The numbers 1 to 999 of a marker's content (the text between the
// brackets), in the order written: comma-separated pieces, white space
// trimmed, decimal with leading zeros allowed; other pieces are skipped.
std::vector<std::uint64_t> numbered_markers(std::string_view content);

// The url_citation annotations of `text`, ordered by start index (URL
// mentions before markers at the same start), at most kMaxCitations of them. Chat form nests the fields in
// "url_citation"; the Responses form (`responses_form`) keeps them flat.
boost::json::array url_citations(std::string_view text, std::span<const WebSearchSource> sources,
                                 bool responses_form);

}  // namespace web_search
