#include "encode_responses/state/items.h"

#include <boost/json/array.hpp>

namespace encode_responses::state {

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

boost::json::object summary_part(std::string_view text) {
  boost::json::object part;
  part["type"] = "summary_text";
  part["text"] = text;
  return part;
}

const boost::json::value* MessageState::records(std::string_view phase) const {
  auto content = logprobs.find(0);
  if (content == logprobs.end()) return nullptr;
  auto it = content->second.find(phase);
  return it == content->second.end() ? nullptr : &it->second;
}

boost::json::object MessageState::text_part(std::string_view records_phase) const {
  boost::json::object part;
  part["type"] = "output_text";
  part["text"] = text;
  part["annotations"] = boost::json::array(annotations.begin(), annotations.end());
  if (const boost::json::value* r = records(records_phase)) part["logprobs"] = *r;
  return part;
}

boost::json::object MessageState::refusal_part() const {
  boost::json::object part;
  part["type"] = "refusal";
  part["refusal"] = refusal;
  return part;
}

boost::json::object MessageState::item_at_phase(bool include_content, ProviderOutputItemStatus default_status,
                                                std::string_view records_phase) const {
  boost::json::array content;
  if (include_content) {
    if (text_started) content.push_back(text_part(records_phase));
    if (refusal_started) content.push_back(refusal_part());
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
                                         bool include_encrypted) const {
  boost::json::array parts;
  if (include_summary) {
    for (const auto& [index, text] : summary) parts.push_back(summary_part(text));
  }
  boost::json::object out;
  out["id"] = item_id;
  out["type"] = "reasoning";
  out["summary"] = std::move(parts);
  out["status"] = events::name(status.value_or(default_status));
  if (include_encrypted && encrypted_content) out["encrypted_content"] = *encrypted_content;
  return out;
}

}  // namespace encode_responses::state
