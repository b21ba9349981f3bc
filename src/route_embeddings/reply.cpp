/*
 * Turns a provider's embeddings reply into the public body and the usage to settle. The reply is
 * parsed, its items are placed into slots by input index, and the slots are then flattened in
 * order. Vectors are moved along this path, so the parsed reply is no longer whole once the loop
 * has run. A failed check returns at once, and no partial body leaves the function.
 */
#include "route_embeddings/reply.h"

#include <utility>

#include <boost/json/object.hpp>

#include "jsonio/access.h"
#include "jsonio/reader.h"

namespace route_embeddings {

namespace json = boost::json;
using one_body_route::malformed;

// An empty slot would be skipped, not reported, and later vectors would shift down; the caller
// must therefore fill them all first.
json::array public_embeddings(std::vector<std::optional<json::value>> slots) {
  json::array out;
  out.reserve(slots.size());
  for (auto& slot : slots) {
    if (slot) out.push_back(std::move(*slot));
  }
  return out;
}

one_body_route::ReplyCheck check_embeddings_reply(std::string bytes, std::uint64_t input_count,
                                                std::string_view alias, one_body_route::ReplyClaims claims) {
  auto fail = [](const char* message) { return common::unexpected(malformed(message)); };
  auto parsed = one_body_route::parse_reply(std::move(bytes), claims, kEmbeddingsReply,
                                            "embeddings response is not JSON");
  if (!parsed) return common::unexpected(std::move(parsed).error());
  json::object* reply = parsed->if_object();
  if (reply == nullptr) return fail("embeddings response is not an object");
  json::value* data = reply->if_contains("data");
  if (data == nullptr || !data->is_array()) return fail("embeddings response omitted the data array");
  json::array& items = data->get_array();
  if (items.size() != input_count) {
    return fail("embeddings response count does not match the request input count");
  }

  // Allocated only once the count matched, so never more slots than items.
  std::vector<std::optional<json::value>> slots(items.size());
  for (std::size_t p = 0; p < items.size(); ++p) {
    json::object* item = items[p].if_object();
    if (item == nullptr) return fail("embeddings response item is not an object");
    // An item without an index takes its position in the reply. With two inputs, a first item
    // marked 1 and a second unmarked both claim slot 1, and the reply is refused.
    std::uint64_t index = p;
    if (const json::value* given = jsonio::member(*item, "index")) {
      auto integer = one_body_route::non_negative_integer(given);
      if (!integer) return fail("embeddings response index is not an integer");
      index = *integer;
    }
    // The range test must come first, since it guards the slot access. As there are as many items
    // as slots, distinct indexes in range leave no slot empty: for three inputs, 2, 0, 1 fills
    // all, while 0, 0, 1 fails at the second item.
    if (index >= slots.size() || slots[index]) {
      return fail("embeddings response indexes are not unique input indexes");
    }
    json::value* vector = item->if_contains("embedding");
    if (vector == nullptr || !(vector->is_string() || vector->is_array())) {
      return fail("embeddings response item omitted its vector");
    }
    // Moved out of the parsed reply, whose charge covers it: a copy would
    // hold the largest part of the reply twice.
    json::object slot;
    slot["object"] = "embedding";
    slot["index"] = index;
    slot["embedding"] = std::move(*vector);
    slots[index] = json::value(std::move(slot));
  }

  const json::value* usage = jsonio::member(*reply, "usage");
  auto prompt = one_body_route::non_negative_integer(usage != nullptr ? jsonio::member(*usage, "prompt_tokens")
                                                                    : nullptr);
  if (!prompt) return fail("embeddings response omitted usage.prompt_tokens");

  json::object body;
  body["object"] = "list";
  body["data"] = public_embeddings(std::move(slots));
  body["model"] = alias;
  json::object public_usage;
  public_usage["prompt_tokens"] = *prompt;
  // Embeddings have no output tokens, so the total equals the prompt count; a reply with 12 prompt
  // tokens shows 12 in both members and settles 12 in, 0 out.
  public_usage["total_tokens"] = *prompt;
  body["usage"] = std::move(public_usage);

  one_body_route::CheckedReply out;
  out.body = std::move(body);
  out.usage.input_tokens = *prompt;
  out.usage.output_tokens = 0;
  return out;
}

}  // namespace route_embeddings
