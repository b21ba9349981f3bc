#pragma once
// The calls the chat and messages encoders make into the gateway-run tools
// (web search, tool search). Those tools implement these interfaces over the
// request's admission and install them in an encoder before `start`; an
// encoder without them shows no citations, no disclosure blocks and no
// gateway-tool usage counters.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "events/event.h"

namespace encode {

// Gateway web search in a chat stream: the admission (its sources and its
// request count) lives behind the interface.
class ChatWebSearchAnnotator {
 public:
  virtual ~ChatWebSearchAnnotator() = default;
  // The url_citation annotations, in the nested chat form
  // {"type":"url_citation","url_citation":{"url","title","start_index","end_index"}},
  // for the numbered source markers of `output_text`, in text order.
  virtual boost::json::array url_citations(std::string_view output_text) const = 0;
  // Sets "server_tool_use_details" of a chat usage object to
  // {"web_search_requests": n}, replacing any earlier value.
  virtual void annotate_usage_details(boost::json::object& usage) const = 0;
};

// A gateway-run tool's counter in a usage object; the implementation holds
// its own count (searches, tool-search rounds) and knows the key it writes
// ("server_tool_use_details" in chat, "server_tool_use" in messages).
class UsageCounter {
 public:
  virtual ~UsageCounter() = default;
  virtual void annotate(boost::json::object& usage) const = 0;
};

// A gateway-run tool's disclosure in a messages stream: events fed before the
// provider's own, and the counter its usage objects carry.
struct MessagesDisclosure {
  std::vector<events::Event> prelude_events;
  std::shared_ptr<const UsageCounter> usage_counter;  // may be null
};

}  // namespace encode
