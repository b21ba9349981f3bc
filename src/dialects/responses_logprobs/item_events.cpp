/*
 * Turns the "logprobs" of finished message items into ProviderResponsesLogprobs events. Both entry
 * points check the item's shape, settle its output index and hand its content array to
 * content_events, which checks the records and appends one event per part carrying them. An item
 * of another shape yields nothing, whereas records or indexes out of bounds fail the whole call,
 * and events already gathered are lost with it.
 */
#include "dialects/responses_logprobs/item_events.h"

#include <string>

#include <boost/json/array.hpp>

#include "dialects/openai/fields.h"
#include "dialects/responses_logprobs/records.h"

namespace dialects::responses_logprobs {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

constexpr std::string_view kOutputIndexLabel = "OpenAI output_index";
constexpr std::string_view kContentIndexLabel = "OpenAI content_index";

errors::Failure shape_exceeded() {
  errors::Failure f = malformed(std::string(kShapeExceededMessage));
  f.failover_eligible = false;
  return f;
}

// Every content element counts for the position, objects or not.
Status content_events(std::uint32_t output_index, std::string_view item_id, const array& content,
                      std::string_view phase, Events& out) {
  // A first part without "logprobs" and a second with them give one event, with content index 1.
  for (std::size_t position = 0; position < content.size(); ++position) {
    const object* part = content[position].if_object();
    if (part == nullptr) continue;
    const value* records = part->if_contains("logprobs");
    if (records == nullptr) continue;
    // A null "logprobs" skips the check and is still carried as an event holding null. Other
    // values are checked strictly, so a null "top_logprobs" inside a record fails here.
    if (!records->is_null() && !records_are_bounded(*records, false)) {
      return common::unexpected(shape_exceeded());
    }
    auto content_index = bounded_position(position, kContentIndexLabel);
    if (!content_index) return common::unexpected(std::move(content_index.error()));
    out.emplace_back(events::Event::ProviderResponsesLogprobs{
        output_index, *content_index, std::string(item_id), std::string(phase), *records});
  }
  return common::Ok{};
}

}  // namespace

FeedResult item_done_events(std::uint32_t output_index, const object& item) {
  Events out;
  const value* id = item.if_contains("id");
  const value* content = item.if_contains("content");
  if (id == nullptr || !id->is_string() || content == nullptr || !content->is_array()) return out;
  auto done = content_events(output_index, id->get_string(), content->get_array(), "item_done", out);
  if (!done) return common::unexpected(std::move(done.error()));
  return out;
}

FeedResult terminal_events(const object& response) {
  Events out;
  const value* output = response.if_contains("output");
  if (output == nullptr || !output->is_array()) return out;
  const array& items = output->get_array();
  // Items of other types still count for the position: a message after one reasoning item gets
  // output index 1, unless it names its own.
  for (std::size_t position = 0; position < items.size(); ++position) {
    const object* item = items[position].if_object();
    if (item == nullptr) continue;
    const value* type = item->if_contains("type");
    const value* id = item->if_contains("id");
    if (type == nullptr || !type->is_string() || type->get_string() != "message" || id == nullptr ||
        !id->is_string()) {
      continue;
    }
    // The index is checked before the content, so a bad one fails even for
    // an item without content.
    auto output_index = item->contains("output_index")
                            ? openai::openai_index(*item, "output_index", kOutputIndexLabel)
                            : bounded_position(position, kOutputIndexLabel);
    // An "output_index" member takes precedence over the position even when its value is unusable;
    // there is no falling back to the position.
    if (!output_index) return common::unexpected(std::move(output_index.error()));
    const value* content = item->if_contains("content");
    if (content == nullptr || !content->is_array() || content->get_array().empty()) continue;
    auto done = content_events(*output_index, id->get_string(), content->get_array(), "terminal", out);
    if (!done) return common::unexpected(std::move(done.error()));
  }
  return out;
}

}  // namespace dialects::responses_logprobs
