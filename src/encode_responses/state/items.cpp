/*
 * Builds the JSON of message and reasoning items and of their content parts from the encoder's
 * state, which it reads but does not change. The item builders assemble parts made by the part
 * builders and choose which optional members appear. Without a `Lent`, texts and records are
 * copied in. With one, a null goes in first and its address is lent after the object's last
 * insert. Finished parts are then moved, not copied, into the enclosing array, so lent addresses
 * keep pointing at live members.
 */
#include "encode_responses/state/items.h"

#include <boost/json/array.hpp>

namespace encode_responses::state {

namespace {

// `text` as a member's value, or the null `lent` writes it at once the
// object holding it is whole (`lend_text` below).
boost::json::value text_or_place(std::string_view text, const jsonio::Lent* lent) {
  return lent != nullptr ? boost::json::value(nullptr) : boost::json::value(text);
}

boost::json::value value_or_place(const boost::json::value& value, const jsonio::Lent* lent) {
  return lent != nullptr ? boost::json::value(nullptr) : value;
}

// Takes the address of the member `key`, so it must run after the last insert into `o`: an insert
// can grow the object's table and move its values.
void lend_text(jsonio::Lent* lent, const boost::json::object& o, std::string_view key, std::string_view text) {
  if (lent != nullptr) lent->text(o.if_contains(key), text);
}

void lend_value(jsonio::Lent* lent, const boost::json::object& o, std::string_view key,
                const boost::json::value& value) {
  if (lent != nullptr) lent->value(o.if_contains(key), value);
}

}  // namespace

boost::json::object empty_text_part() {
  boost::json::object part;
  part["type"] = "output_text";
  part["text"] = "";
  part["annotations"] = boost::json::array();
  return part;
}

boost::json::object empty_refusal_part() {
  boost::json::object part;
  part["type"] = "refusal";
  part["refusal"] = "";
  return part;
}

boost::json::object summary_part(std::string_view text, jsonio::Lent* lent) {
  boost::json::object part;
  part["type"] = "summary_text";
  part["text"] = text_or_place(text, lent);
  lend_text(lent, part, "text", text);
  return part;
}

// Looks only at content index 0; records kept under another index are not found here. The inner
// map's transparent comparator lets the string_view be looked up without building a string.
const boost::json::value* MessageState::records(std::string_view phase) const {
  auto content = logprobs.find(0);
  if (content == logprobs.end()) return nullptr;
  auto it = content->second.find(phase);
  return it == content->second.end() ? nullptr : &it->second;
}

boost::json::object MessageState::text_part(std::string_view records_phase, jsonio::Lent* lent) const {
  const boost::json::value* r = records(records_phase);
  boost::json::object part;
  part["type"] = "output_text";
  part["text"] = text_or_place(text, lent);
  if (lent != nullptr) {
    part["annotations"] = nullptr;
  } else {
    part["annotations"] = boost::json::array(annotations.begin(), annotations.end());
  }
  // The member is left out, not written as null, when this phase has no records.
  if (r != nullptr) part["logprobs"] = value_or_place(*r, lent);
  lend_text(lent, part, "text", text);
  if (lent != nullptr) lent->values(part.if_contains("annotations"), annotations);
  if (r != nullptr) lend_value(lent, part, "logprobs", *r);
  return part;
}

boost::json::object MessageState::refusal_part(jsonio::Lent* lent) const {
  boost::json::object part;
  part["type"] = "refusal";
  part["refusal"] = text_or_place(refusal, lent);
  lend_text(lent, part, "refusal", refusal);
  return part;
}

boost::json::object MessageState::item_at_phase(bool include_content, ProviderOutputItemStatus default_status,
                                                std::string_view records_phase, jsonio::Lent* lent) const {
  boost::json::array content;
  if (include_content) {
    // Text goes before refusal, which matches refusal_index(): a refusal after text is part 1, a
    // refusal alone is part 0.
    if (text_started) content.push_back(text_part(records_phase, lent));
    if (refusal_started) content.push_back(refusal_part(lent));
  }
  boost::json::object item;
  item["id"] = item_id;
  item["type"] = "message";
  item["role"] = "assistant";
  item["status"] = events::name(status.value_or(default_status));
  item["content"] = std::move(content);
  if (phase) item["phase"] = events::name(*phase);
  return item;
}

boost::json::object ReasoningState::item(bool include_summary, ProviderOutputItemStatus default_status,
                                         bool include_encrypted, jsonio::Lent* lent) const {
  boost::json::array parts;
  if (include_summary) {
    // The map yields summaries in index order, but array positions close gaps: indexes 0 and 2
    // become elements 0 and 1.
    for (const auto& [index, text] : summary) parts.push_back(summary_part(text, lent));
  }
  // Tests presence, not length: an encrypted_content that holds an empty string is still written.
  const bool encrypted = include_encrypted && encrypted_content;
  boost::json::object out;
  out["id"] = item_id;
  out["type"] = "reasoning";
  out["summary"] = std::move(parts);
  out["status"] = events::name(status.value_or(default_status));
  if (encrypted) out["encrypted_content"] = text_or_place(*encrypted_content, lent);
  if (encrypted) lend_text(lent, out, "encrypted_content", *encrypted_content);
  return out;
}

}  // namespace encode_responses::state
