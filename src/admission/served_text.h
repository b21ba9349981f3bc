#pragma once
// The texts of a one-body admission document that end up in served headers
// (the request's identity and each rung's provider and deployment id). A
// text no header value can carry is refused when the document is read, as
// wire drift before any provider call, so that a billed answer is never left
// without the headers that label it.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admission/one_body_identity.h"
#include "jsonio/reader.h"
#include "jsonio/record.h"
#include "text/ascii.h"

namespace admission {

// The rules of the six identity keys, in document order, then `rest`: the
// fields of a document built on `OneBodyIdentity`.
template <class Document>
std::vector<jsonio::Field<Document>> identity_then(std::initializer_list<jsonio::Field<Document>> rest) {
  using Route = std::vector<deployment_wire::DeploymentWire>;
  std::vector<jsonio::Field<Document>> fields{
      jsonio::required<Document, std::string>("request_id", &Document::request_id),
      jsonio::required<Document, std::string>("alias", &Document::alias),
      jsonio::required<Document, std::string>("alias_revision_id", &Document::alias_revision_id),
      jsonio::required<Document, std::string>("exact_model_id", &Document::exact_model_id),
      jsonio::required<Document, std::string>("route_reason", &Document::route_reason),
      jsonio::required<Document, Route>("route", &Document::route),
  };
  fields.insert(fields.end(), rest);
  return fields;
}

// The key of the first such text that a header value cannot carry, or none.
template <typename Document>
std::optional<std::string> unwritable_served_text(const Document& a) {
  const std::pair<std::string_view, const std::string*> identity[] = {
      {"request_id", &a.request_id},
      {"alias", &a.alias},
      {"alias_revision_id", &a.alias_revision_id},
      {"exact_model_id", &a.exact_model_id},
      {"route_reason", &a.route_reason},
  };
  for (const auto& [key, value] : identity) {
    if (!text::valid_header_value(*value)) return std::string(key);
  }
  for (const auto& rung : a.route) {
    if (!text::valid_header_value(rung.provider)) return std::string("route.provider");
    if (!text::valid_header_value(rung.deployment_id)) return std::string("route.deployment_id");
  }
  return std::nullopt;
}

// A document read, refused when one of those texts cannot be carried.
template <typename Document>
jsonio::Result<Document> with_writable_served_text(jsonio::Result<Document> read) {
  if (!read) return read;
  if (auto key = unwritable_served_text(*read)) {
    return common::unexpected(jsonio::Error{"field `" + *key + "` is not a valid header value", 0, 0});
  }
  return read;
}

}  // namespace admission
