#pragma once
// The web search the control plane already ran for a request, as the
// admission document's `web_search` member carries it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "jsonio/reader.h"

namespace web_search {

struct WebSearchSource {
  std::string url;  // empty: never cited, left out of the Responses source list
  std::string title;

  bool operator==(const WebSearchSource&) const = default;
};

struct WebSearchAdmission {
  std::string query;
  std::uint32_t requests = 0;  // reported as web_search_requests; not checked against results
  std::vector<WebSearchSource> results;
  bool include_sources = false;  // the Responses web_search_call lists its sources

  bool operator==(const WebSearchAdmission&) const = default;
};

// Object or positional array, as read from an already parsed value.
void read_into(jsonio::Reader& r, WebSearchSource& out);
void read_into(jsonio::Reader& r, WebSearchAdmission& out);

// The admission's `web_search` value: null gives no record.
jsonio::Result<std::optional<WebSearchAdmission>> read_web_search(const boost::json::value& value);

}  // namespace web_search
