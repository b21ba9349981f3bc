#pragma once
// Small pieces the streamed and the non-streamed chat renderings share.

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace encode {

// {"type":"image_url","image_url":{"url":url}}: a generated image as a chat
// content part.
inline boost::json::value chat_image_part(std::string_view url) {
  return boost::json::object{{"type", "image_url"}, {"image_url", boost::json::object{{"url", url}}}};
}

}  // namespace encode
