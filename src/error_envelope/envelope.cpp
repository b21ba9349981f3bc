/*
 * Reads an error body leniently: parse_error_document turns its first JSON value into a tree, and
 * openai_family_envelope picks code, message and param out of that tree. The shapes are tried in a
 * fixed order, a string or object "error", then "detail", then a flat document, and the first that
 * matches decides the result. The message and the error pointer refer into the tree, so the caller
 * must keep it alive as long as the envelope; code and param are copies.
 */
#include "error_envelope/envelope.h"

#include <boost/json/array.hpp>

#include "jsonio/access.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"

namespace error_envelope {

namespace {

using jsonio::member;
using jsonio::string_member;

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What may directly follow a bare number or literal for it to count.
bool delimiter(char c) {
  // "503 busy" yields 503 because a space follows the number, while "503x" yields none.
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '"': case ',': case ':':
    case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}



// A validation report's location joined into one path, or none.
std::optional<std::string> loc_path(const boost::json::array& loc) {
  // ["body", "messages", 0, "content"] becomes "messages[0].content": a leading "body" is dropped,
  // names are joined by dots and numbers go in brackets.
  std::string path;
  for (std::size_t i = 0; i < loc.size(); ++i) {
    const boost::json::value& e = loc[i];
    if (e.is_string()) {
      std::string_view s(e.get_string());
      if (i == 0 && s == "body") continue;
      if (!path.empty()) path.push_back('.');
      path.append(s);
    } else if (e.is_number() && !path.empty()) {
      path.push_back('[');
      jsonio::append_compact_json(path, e);
      path.push_back(']');
    } else {
      // A number with no name before it, as in ["body", 3], or an element of another type discards
      // the whole path instead of returning part of it.
      return std::nullopt;
    }
  }
  if (path.empty()) return std::nullopt;
  return path;
}

std::optional<ErrorEnvelope> finish(ErrorEnvelope env) {
  // env.error does not count as a fact, so {"error":{}} ends as none.
  if (env.code || env.message || env.param) return env;
  return std::nullopt;
}

}  // namespace

std::optional<boost::json::value> parse_error_document(std::string_view body) {
  std::size_t start = 0;
  while (start < body.size() && json_space(body[start])) ++start;
  if (start == body.size()) return std::nullopt;
  std::string_view rest = body.substr(start);
  try {
    jsonio::Reader reader(rest);
    boost::json::value value = reader.read_value();
    char first = rest.front();
    std::size_t end = reader.offset();
    // Strings, arrays and objects mark their own end, so the next character matters just for the
    // other values.
    if (first != '"' && first != '[' && first != '{' && end < rest.size() && !delimiter(rest[end])) {
      return std::nullopt;
    }
    return value;
  } catch (jsonio::ReadFailure&) {
    return std::nullopt;
  }
}

std::optional<std::string> token(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return jsonio::compact_json(*value);
  if (value->is_string() && !value->get_string().empty()) return std::string(value->get_string());
  return std::nullopt;
}

std::optional<ErrorEnvelope> openai_family_envelope(const boost::json::value& document) {
  const boost::json::object* doc = document.if_object();
  if (doc == nullptr) return std::nullopt;
  ErrorEnvelope env;
  const boost::json::value* error = member(*doc, "error");

  if (error != nullptr && error->is_string()) {
    env.message = std::string_view(error->get_string());
    env.code = token(member(*doc, "code"));
    return env;
  }

  if (error != nullptr && error->is_object()) {
    const boost::json::object& e = error->get_object();
    env.message = string_member(e, "message");
    env.code = token(member(e, "code"));
    // A missing, null or empty code falls back to type, since token gives none for all three.
    if (!env.code) env.code = token(member(e, "type"));
    if (auto p = string_member(e, "param")) env.param = std::string(*p);
    env.error = &e;
    return finish(std::move(env));
  }

  if (const boost::json::value* detail = member(*doc, "detail")) {
    if (detail->is_string()) {
      env.message = std::string_view(detail->get_string());
      return env;
    }
    const boost::json::array* list = detail->if_array();
    // The first report alone is used. An empty list ends here and is not tried as a flat document.
    if (list == nullptr || list->empty() || !list->front().is_object()) return std::nullopt;
    const boost::json::object& first = list->front().get_object();
    env.message = string_member(first, "msg");
    env.code = token(member(first, "type"));
    const boost::json::value* loc = member(first, "loc");
    if (loc != nullptr && loc->is_array()) env.param = loc_path(loc->get_array());
    return finish(std::move(env));
  }

  auto present = [&](std::string_view key) {
    const boost::json::value* v = member(*doc, key);
    return v != nullptr && !v->is_null();
  };
  // A message alone does not make a flat error: {"message":"x"} gives none. A marker key that is
  // null counts as absent.
  bool flat = string_member(*doc, "object") == std::string_view("error") || present("reason") ||
              present("code") || present("type") || present("statusCode");
  if (!flat) return std::nullopt;
  env.message = string_member(*doc, "message");
  if (auto reason = string_member(*doc, "reason"); reason && !reason->empty()) {
    env.code = std::string(*reason);
  } else {
    // {"code":"","type":"t","statusCode":400} gives "t": the empty code is passed over and the
    // loop stops before statusCode.
    for (std::string_view key : {"code", "type", "statusCode"}) {
      env.code = token(member(*doc, key));
      if (env.code) break;
    }
  }
  if (auto p = string_member(*doc, "param")) env.param = std::string(*p);
  return finish(std::move(env));
}

}  // namespace error_envelope
