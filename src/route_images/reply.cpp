/*
 * Rebuilds a provider's images reply as a public body from a fixed set of members, leaving
 * anything else behind. Items are filtered first, then the token counts are read, and last the
 * remaining members are moved across. Each failed check returns a malformed-reply failure before a
 * body is built.
 */
#include "route_images/reply.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "jsonio/access.h"
#include "jsonio/reader.h"

namespace route_images {

namespace json = boost::json;
using one_body_route::CheckedReply;
using one_body_route::malformed;
using one_body_route::non_negative_integer;
using one_body_route::ReplyCheck;

ReplyCheck check_images_reply(std::string bytes, std::uint64_t image_count, one_body_route::ReplyClaims claims) {
  auto fail = [](const char* message) { return common::unexpected(malformed(message)); };
  auto parsed = one_body_route::parse_reply(std::move(bytes), claims, kImagesReply, "images response is not JSON");
  if (!parsed) return common::unexpected(std::move(parsed).error());
  json::object* reply = parsed->if_object();
  if (reply == nullptr) return fail("images response is not an object");
  json::value* data = reply->if_contains("data");
  if (data == nullptr || !data->is_array()) return fail("images response omitted the data array");
  json::array& items = data->get_array();
  if (items.size() != image_count) return fail("images response count does not match the requested n");

  json::array public_items;
  public_items.reserve(items.size());
  for (json::value& item : items) {
    json::object* o = item.if_object();
    if (o == nullptr) return fail("images response item is not an object");
    // The texts are moved out of the parsed reply, whose charge covers
    // them: a copy would hold the images twice.
    json::object taken;
    // A member that is not a string counts as absent. An item with a null "b64_json" and a string
    // "url" passes with the url alone, while one with just a "revised_prompt" is refused below.
    for (std::string_view key : {"b64_json", "url", "revised_prompt"}) {
      json::value* text = o->if_contains(key);
      if (text != nullptr && text->is_string()) taken[key] = std::move(*text);
    }
    if (!taken.contains("b64_json") && !taken.contains("url")) {
      return fail("images response item carried neither b64_json nor url");
    }
    public_items.emplace_back(std::move(taken));
  }

  json::value* usage = reply->if_contains("usage");
  if (usage == nullptr || !usage->is_object()) return fail("images response omitted its token usage");
  // Both counts are taken out as integers now because the usage object itself is moved into the
  // body further down; reading them after that move would find nothing.
  auto input = non_negative_integer(jsonio::member(*usage, "input_tokens"));
  if (!input) return fail("images response omitted usage.input_tokens");
  auto output = non_negative_integer(jsonio::member(*usage, "output_tokens"));
  if (!output) return fail("images response omitted usage.output_tokens");

  // Every member is moved out of the parsed reply, as the items were.
  json::object body;
  json::value* created = reply->if_contains("created");
  // A missing "created" becomes 0, so the public body has the member either way. A value that is
  // given passes through with its type unchecked.
  body["created"] = created != nullptr ? std::move(*created) : json::value(0);
  body["data"] = std::move(public_items);
  for (std::string_view key : {"background", "output_format", "quality", "size"}) {
    // Absent members stay absent instead of becoming null, and present ones keep whatever value
    // the provider gave.
    if (json::value* v = reply->if_contains(key)) body[key] = std::move(*v);
  }
  // The usage object goes out whole, including details beyond the two counts checked above.
  body["usage"] = std::move(*usage);

  CheckedReply out;
  out.body = std::move(body);
  out.usage.input_tokens = *input;
  out.usage.output_tokens = *output;
  return out;
}

}  // namespace route_images
