#include "web_search/presentation.h"

#include <algorithm>
#include <utility>

#include <boost/json/array.hpp>

#include "encode/public_id.h"
#include "encode_messages/aggregate/message_body.h"
#include "jsonio/compact_json.h"
#include "web_search/citations.h"

namespace web_search {

namespace {

using events::Event;

class MessagesRequestCounter : public encode::UsageCounter {
 public:
  explicit MessagesRequestCounter(std::uint32_t requests) : requests_(requests) {}
  void annotate(boost::json::object& usage) const override {
    usage["server_tool_use"] = server_tool_use_details(requests_);
  }

 private:
  std::uint32_t requests_;
};

}  // namespace

boost::json::object server_tool_use_details(std::uint32_t requests) {
  boost::json::object o;
  o["web_search_requests"] = requests;
  return o;
}

void annotate_usage_details(boost::json::value& usage, const std::optional<WebSearchAdmission>& web_search) {
  if (!web_search || !usage.is_object()) return;
  usage.get_object()["server_tool_use_details"] = server_tool_use_details(web_search->requests);
}

boost::json::value annotate_messages_usage(boost::json::value usage, std::uint32_t requests) {
  if (usage.is_object()) usage.get_object()["server_tool_use"] = server_tool_use_details(requests);
  return usage;
}

std::vector<Event> web_search_prelude_events(const WebSearchAdmission& web_search, std::string_view seed) {
  const std::string id = encode::stable_public_id("srvtoolu", seed);
  boost::json::object input;
  input["query"] = web_search.query;
  const std::string arguments = jsonio::compact_json(input);

  boost::json::array content;
  for (const WebSearchSource& source : web_search.results) {
    boost::json::object result;
    result["type"] = "web_search_result";
    result["url"] = source.url;
    result["title"] = source.title;
    result["encrypted_content"] = "";
    result["page_age"] = nullptr;
    content.push_back(std::move(result));
  }
  boost::json::object block;
  block["type"] = "web_search_tool_result";
  block["tool_use_id"] = id;
  block["content"] = std::move(content);

  events::CompletedToolCall call;
  call.id = id;
  call.name = "web_search";
  call.arguments = arguments;

  std::vector<Event> out;
  out.emplace_back(Event::ServerToolUseStarted{kDisclosureIndex, id, "web_search"});
  out.emplace_back(Event::ServerToolArgumentsDelta{kDisclosureIndex, arguments});
  out.emplace_back(Event::ServerToolUseCompleted{kDisclosureIndex, std::move(call)});
  out.emplace_back(Event::ServerToolResult{kDisclosureIndex, jsonio::compact_json(block)});
  return out;
}

std::vector<Event> responses_web_search_events(const WebSearchAdmission& web_search, std::string_view response_id) {
  std::string seed(response_id);
  seed += ":web_search";
  const std::string id = encode::stable_public_id("wsgw", seed);

  boost::json::object action;
  action["type"] = "search";
  action["query"] = web_search.query;
  if (web_search.include_sources) {
    boost::json::array sources;
    for (const WebSearchSource& source : web_search.results) {
      if (source.url.empty()) continue;
      sources.push_back(boost::json::object{{"type", "url"}, {"url", source.url}});
    }
    action["sources"] = std::move(sources);
  }
  boost::json::object item;
  item["type"] = "web_search_call";
  item["id"] = id;
  item["status"] = "completed";
  item["action"] = std::move(action);
  const std::string text = jsonio::compact_json(item);

  std::vector<Event> out;
  out.emplace_back(Event::HostedToolItemStarted{kDisclosureIndex, id, "web_search_call", text});
  out.emplace_back(Event::HostedToolItemCompleted{kDisclosureIndex, id, "web_search_call", text});
  return out;
}

common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_with_web_search(
    std::string_view seed, std::string_view model, std::span<const Event> events,
    const std::vector<std::string>& ignored_parameters, const std::optional<std::string>& sealed_reasoning_content,
    bool expose_reasoning_content, bool display_reasoning, const std::optional<WebSearchAdmission>& web_search) {
  if (!web_search) {
    return encode_messages::aggregate::completed_messages_body_with_reasoning(
        seed, model, events, ignored_parameters, sealed_reasoning_content, expose_reasoning_content,
        display_reasoning);
  }
  std::vector<Event> combined = web_search_prelude_events(*web_search, seed);
  combined.insert(combined.end(), events.begin(), events.end());
  auto done = encode_messages::aggregate::completed_messages_body_with_reasoning(
      seed, model, combined, ignored_parameters, sealed_reasoning_content, expose_reasoning_content,
      display_reasoning);
  if (!done) return done;

  encode::forget_gateway_tool(done->tool_names, "web_search", events);
  if (done->body.is_object()) {
    boost::json::object& body = done->body.get_object();
    if (auto* usage = body.if_contains("usage")) *usage = annotate_messages_usage(std::move(*usage), web_search->requests);
  }
  return done;
}

boost::json::array ChatWebSearch::url_citations(std::string_view output_text) const {
  return web_search::url_citations(output_text, web_search_.results, false);
}

void ChatWebSearch::annotate_usage_details(boost::json::object& usage) const {
  usage["server_tool_use_details"] = server_tool_use_details(web_search_.requests);
}

encode::MessagesDisclosure messages_web_search(const WebSearchAdmission& web_search, std::string_view seed) {
  return {web_search_prelude_events(web_search, seed),
          std::make_shared<const MessagesRequestCounter>(web_search.requests)};
}

}  // namespace web_search
