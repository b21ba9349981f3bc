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

ReplyCheck check_images_reply(std::string_view bytes, std::uint64_t image_count, jsonio::Claim* claim) {
  auto fail = [](const char* message) { return common::unexpected(malformed(message)); };
  auto parsed = one_body_route::parse_reply(bytes, claim, "images response is not JSON");
  if (!parsed) return common::unexpected(std::move(parsed).error());
  const json::object* reply = parsed->if_object();
  if (reply == nullptr) return fail("images response is not an object");
  const json::value* data = jsonio::member(*reply, "data");
  if (data == nullptr || !data->is_array()) return fail("images response omitted the data array");
  const json::array& items = data->get_array();
  if (items.size() != image_count) return fail("images response count does not match the requested n");

  json::array public_items;
  public_items.reserve(items.size());
  for (const json::value& item : items) {
    const json::object* o = item.if_object();
    if (o == nullptr) return fail("images response item is not an object");
    json::object taken;
    for (std::string_view key : {"b64_json", "url", "revised_prompt"}) {
      if (auto text = jsonio::string_member(*o, key)) taken[key] = *text;
    }
    if (!taken.contains("b64_json") && !taken.contains("url")) {
      return fail("images response item carried neither b64_json nor url");
    }
    public_items.emplace_back(std::move(taken));
  }

  const json::value* usage = jsonio::member(*reply, "usage");
  if (usage == nullptr || !usage->is_object()) return fail("images response omitted its token usage");
  auto input = non_negative_integer(jsonio::member(*usage, "input_tokens"));
  if (!input) return fail("images response omitted usage.input_tokens");
  auto output = non_negative_integer(jsonio::member(*usage, "output_tokens"));
  if (!output) return fail("images response omitted usage.output_tokens");

  json::object body;
  const json::value* created = jsonio::member(*reply, "created");
  body["created"] = created != nullptr ? *created : json::value(0);
  body["data"] = std::move(public_items);
  for (std::string_view key : {"background", "output_format", "quality", "size"}) {
    if (const json::value* v = jsonio::member(*reply, key)) body[key] = *v;
  }
  body["usage"] = *usage;

  CheckedReply out;
  out.body = std::move(body);
  out.usage.input_tokens = *input;
  out.usage.output_tokens = *output;
  return out;
}

}  // namespace route_images
