/*
 * Reads the control plane's tagged replies in two passes. The first finds the "state" tag and
 * holds everything else as JSON text; the second reads that text with the field table of the
 * chosen variant, or accepts it as a variant without fields. The passes are split because the tag
 * may come after the fields it governs. Errors from either pass travel back as results, and a
 * variant is wrapped into its outer type only once it has been read completely.
 */
#include "waterfall/google_cache/records.h"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "jsonio/compact_json.h"
#include "jsonio/record.h"

namespace waterfall::google_cache {

namespace {

// These tables tie each JSON key to its struct member and say whether it must be present. A new
// member is not read until it has an entry here.
const jsonio::Record<RenewGrant> kRenewGrant("RenewGrant", {
    jsonio::required("operation_id", &RenewGrant::operation_id),
    jsonio::required("expires_at", &RenewGrant::expires_at),
    jsonio::required("expire_time", &RenewGrant::expire_time),
});

using PrepReady = Preparation::Ready;
const jsonio::Record<PrepReady> kPreparationReady("variant Preparation::Ready", {
    jsonio::required("resource_name", &PrepReady::resource_name),
    jsonio::required("resource_prefix", &PrepReady::resource_prefix),
    jsonio::required("payload", &PrepReady::payload),
    jsonio::required("expires_at", &PrepReady::expires_at),
    jsonio::optional("renew", &PrepReady::renew),
});

using PrepCreate = Preparation::Create;
// Only the two token entries may be absent; the operation, target, payload and expiry are all
// required.
const jsonio::Record<PrepCreate> kPreparationCreate("variant Preparation::Create", {
    jsonio::required("operation_id", &PrepCreate::operation_id),
    jsonio::required("resource_prefix", &PrepCreate::resource_prefix),
    jsonio::required("url", &PrepCreate::url),
    jsonio::required("payload", &PrepCreate::payload),
    jsonio::required("expires_at", &PrepCreate::expires_at),
    jsonio::optional("measure_tokens", &PrepCreate::measure_tokens),
    jsonio::optional("minimum_tokens", &PrepCreate::minimum_tokens),
});

using DoneReady = Completion::Ready;
const jsonio::Record<DoneReady> kCompletionReady("variant Completion::Ready", {
    jsonio::required("payload", &DoneReady::payload),
    jsonio::required("expires_at", &DoneReady::expires_at),
});

// A document with its tag read: which variant, and the rest of its entries
// (object form, repeats and order kept) or elements (array form) as JSON
// text for the variant's own reader.
struct Tagged {
  std::size_t variant = 0;
  bool array_form = false;
  std::size_t rest_count = 0;
  std::string rest;
};

// For {"expires_at":5,"state":"ready"} read as a Preparation, the variant is 2, `rest` is
// {"expires_at":5} and `rest_count` is 1. The array form ["ready",5] gives `rest` as [5].
jsonio::Result<Tagged> read_tagged(std::string_view text, std::string_view enum_name,
                                   std::span<const std::string_view> tags,
                                   std::string_view expected_tags) {
  // The tag's position in `tags` becomes the variant number, so the order of the tag arrays is
  // part of the contract with the readers at the end.
  auto pick = [&](jsonio::Reader& r, Tagged& out) {
    std::string tag = r.read_string();
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (tags[i] == tag) {
        out.variant = i;
        return;
      }
    }
    r.fail("unknown variant, expected " + std::string(expected_tags));
  };
  return jsonio::read_text<Tagged>(text, [&](jsonio::Reader& r, Tagged& out) {
    const jsonio::Kind kind = r.peek();
    if (kind == jsonio::Kind::Object) {
      r.begin_object();
      bool tagged = false;
      std::string key;
      out.rest = "{";
      while (r.next_key(key)) {
        if (key == "state") {
          // A second "state" is an error even when it repeats the same value. Other repeated keys
          // are passed on, for the variant's reader to judge.
          if (tagged) r.fail("duplicate field `state`");
          tagged = true;
          pick(r, out);
          continue;
        }
        // The counter is raised while testing it, so the comma goes before the second entry and
        // later ones only.
        if (out.rest_count++ > 0) out.rest += ',';
        jsonio::append_json_string(out.rest, key);
        out.rest += ':';
        jsonio::append_compact_json(out.rest, r.read_value());
      }
      out.rest += '}';
      if (!tagged) r.fail("missing field `state`");
    } else if (kind == jsonio::Kind::Array) {
      out.array_form = true;
      r.begin_array();
      // In the array form the tag must be the first element, so an empty array counts as a missing
      // tag.
      if (!r.next_element()) r.fail("missing field `state`");
      pick(r, out);
      out.rest = "[";
      while (r.next_element()) {
        if (out.rest_count++ > 0) out.rest += ',';
        jsonio::append_compact_json(out.rest, r.read_value());
      }
      out.rest += ']';
    } else {
      r.fail_type("internally tagged enum " + std::string(enum_name));
    }
  });
}

// Reads a variant's fields from the held entries; errors carry no position.
template <class T>
jsonio::Result<T> read_fields(const Tagged& tagged, const jsonio::Record<T>& record) {
  auto result = jsonio::read_text<T>(tagged.rest, [&](jsonio::Reader& r, T& out) { record.read(r, out); });
  if (!result) {
    // The second pass reads the rebuilt text, so its line and column would point to the wrong
    // place in the original reply.
    result.error().line = 0;
    result.error().column = 0;
  }
  return result;
}

// A variant without fields ignores other keys; its array form has no more
// elements.
jsonio::Result<common::Ok> unit_variant(const Tagged& tagged, std::string_view name) {
  // ["disabled",1] fails with "invalid length 1", while {"state":"disabled","x":1} is accepted.
  if (tagged.array_form && tagged.rest_count > 0) {
    return common::unexpected(jsonio::Error{"invalid length " + std::to_string(tagged.rest_count) +
                                                ", expected unit variant " + std::string(name),
                                            0, 0});
  }
  return common::Ok{};
}

// Moves a variant into the `state` of its outer record, or passes the error on unchanged.
template <class Out, class Variant>
jsonio::Result<Out> as_record(jsonio::Result<Variant> read) {
  if (!read) return common::unexpected(std::move(read.error()));
  return Out{std::move(*read)};
}

// The counterpart of as_record for variants without fields: there is nothing to read, only the
// array length to check.
template <class Out, class Variant>
jsonio::Result<Out> as_unit(const Tagged& tagged, std::string_view name) {
  auto ok = unit_variant(tagged, name);
  if (!ok) return common::unexpected(std::move(ok.error()));
  return Out{Variant{}};
}

// The order must match the case numbers in read_preparation; swapping two tags would read one
// state as another.
constexpr std::array<std::string_view, 4> kPreparationTags = {"disabled", "unavailable", "ready",
                                                              "create"};
constexpr std::array<std::string_view, 2> kCompletionTags = {"ready", "unavailable"};

}  // namespace

void read_into(jsonio::Reader& r, RenewGrant& out) { kRenewGrant.read(r, out); }

jsonio::Result<Preparation> read_preparation(std::string_view text) {
  auto tagged = read_tagged(text, "Preparation", kPreparationTags,
                            "one of `disabled`, `unavailable`, `ready`, `create`");
  if (!tagged) return common::unexpected(std::move(tagged.error()));
  switch (tagged->variant) {
    case 0: return as_unit<Preparation, Preparation::Disabled>(*tagged, "Preparation::Disabled");
    case 1:
      return as_unit<Preparation, Preparation::Unavailable>(*tagged, "Preparation::Unavailable");
    case 2: return as_record<Preparation>(read_fields(*tagged, kPreparationReady));
    // Index 3, "create", is the only one left here, as a tag outside the array has already failed
    // in read_tagged.
    default: return as_record<Preparation>(read_fields(*tagged, kPreparationCreate));
  }
}

jsonio::Result<Completion> read_completion(std::string_view text) {
  auto tagged = read_tagged(text, "Completion", kCompletionTags, "`ready` or `unavailable`");
  if (!tagged) return common::unexpected(std::move(tagged.error()));
  // "ready" is index 0 in this array but 2 among the preparation tags, so the numbers cannot be
  // shared between the two readers.
  if (tagged->variant == 0) return as_record<Completion>(read_fields(*tagged, kCompletionReady));
  return as_unit<Completion, Completion::Unavailable>(*tagged, "Completion::Unavailable");
}

}  // namespace waterfall::google_cache
