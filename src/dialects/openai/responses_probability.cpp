// Text deltas and finished text parts of OpenAI Responses message items,
// with their token-probability records when the attempt asked for them.

#include "dialects/normalizer.h"
#include "dialects/openai/fields.h"
#include "dialects/responses_logprobs/records.h"

namespace dialects {

namespace {

using boost::json::object;
using boost::json::value;
using E = events::Event;
using events::ProviderOutputItemKind;

constexpr std::string_view kInvalidRecords = "OpenAI Responses probability records are invalid";

bool is_non_empty_array(const value& v) { return v.is_array() && !v.get_array().empty(); }

// A missing or null index stands for the first part, 0; a value that is present must pass the
// index reader.
Read<std::uint32_t> content_index(const object& frame) {
  const value* v = frame.if_contains("content_index");
  if (v == nullptr || v->is_null()) return std::uint32_t{0};
  return openai::openai_index(frame, "content_index", "OpenAI content_index");
}

}  // namespace

// Index, item id and delta are read before anything is bound, so a frame that fails there leaves
// the bindings unchanged. A frame can yield a start, a records event and a text event, in that
// order.
FeedResult Normalizer::responses_probability_text_delta(const object& frame) {
  auto index = openai::openai_index(frame, "output_index", "OpenAI output_index");
  if (!index) return common::unexpected(std::move(index.error()));
  auto item_id = openai::openai_identity(frame, "item_id", "OpenAI message item ID");
  if (!item_id) return common::unexpected(std::move(item_id.error()));
  auto delta = optional_text(frame, "delta", "OpenAI text delta");
  if (!delta) return common::unexpected(std::move(delta.error()));

  // A null "logprobs" member carries no records: the delta goes on as usual.
  const value* records = nullptr;
  if (responses_.logprobs_wanted) {
    records = responses_logprobs::payload_records(frame);
    if (records != nullptr && records->is_null()) records = nullptr;
  }
  Events out;
  // Decides how the item is bound. Text, with or without records, binds and announces it. A
  // non-empty record array without text binds it silently. Records without text that are empty or
  // not an array bind nothing.
  const bool records_only = records != nullptr && delta->empty();
  if (!(records_only && !is_non_empty_array(*records))) {
    if (auto bound = bind_openai_message_item(*index, *item_id, out, !records_only); !bound) {
      return common::unexpected(std::move(bound.error()));
    }
  }
  if (records != nullptr) {
    if (!responses_logprobs::records_are_bounded(*records, true)) {
      return common::unexpected(malformed(std::string(kInvalidRecords)));
    }
    auto content = content_index(frame);
    if (!content) return common::unexpected(std::move(content.error()));
    // The id is copied here because the text event below takes it by move.
    out.emplace_back(E::ProviderResponsesLogprobs{*index, *content, *item_id, "delta", *records});
  }
  // An empty delta gives no text event, but a start added by the binding above is still returned.
  if (!delta->empty()) {
    out.emplace_back(E::ProviderTextDelta{*index, std::move(*item_id), std::move(*delta)});
  }
  return out;
}

// Returns no events, and does not check the frame, when records were not asked for or the frame
// has none. The finished text itself is not compared or emitted here.
FeedResult Normalizer::responses_probability_part_done(const object& frame, std::string_view type) {
  Events out;
  if (!responses_.logprobs_wanted) return out;
  const value* records = responses_logprobs::payload_records(frame);
  if (records == nullptr) return out;
  const bool lenient = type == "response.output_text.done";
  // A null record member of a finished content part skips the bounds check and is still passed on
  // as null.
  const bool null_part = records->is_null() && type == "response.content_part.done";
  if (!null_part && !responses_logprobs::records_are_bounded(*records, lenient)) {
    return common::unexpected(malformed(std::string(kInvalidRecords)));
  }
  auto index = openai::openai_index(frame, "output_index", "OpenAI output_index");
  if (!index) return common::unexpected(std::move(index.error()));
  auto item_id = openai::openai_identity(frame, "item_id", "OpenAI message item ID");
  if (!item_id) return common::unexpected(std::move(item_id.error()));
  // Only actual records claim the index, and they do so without announcing a start.
  if (is_non_empty_array(*records)) {
    if (auto bound = bind_openai_message_item(*index, *item_id, out, false); !bound) {
      return common::unexpected(std::move(bound.error()));
    }
  }
  auto content = content_index(frame);
  if (!content) return common::unexpected(std::move(content.error()));
  // "response.output_text.done" contains "text" and gives "text_done";
  // "response.content_part.done" does not, and gives "content_part_done".
  const bool text_done = type.ends_with(".done") && type.find("text") != std::string_view::npos;
  out.emplace_back(E::ProviderResponsesLogprobs{*index, *content, std::move(*item_id),
                                                text_done ? "text_done" : "content_part_done",
                                                *records});
  return out;
}

}  // namespace dialects
