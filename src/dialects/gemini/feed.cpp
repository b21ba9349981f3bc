// The Gemini generate-content reader: candidate parts into text, thought,
// image and tool-call events; usage metadata as running maxima; the terminal
// held back at the finish reason so that trailing usage still precedes it.

#include "dialects/gemini/frame.h"
#include "dialects/normalizer.h"
#include "events/usage/readers.h"
#include "image_output/image.h"
#include "jsonio/compact_json.h"
#include "stream_errors/classify.h"

namespace dialects {

namespace {

using E = events::Event;

// Takes the failure by value and hands it back with the flag cleared, so it can wrap
// malformed(...) inside a return. gemini_part uses it for images without a usable media type or
// data.
errors::Failure not_failover_eligible(errors::Failure f) {
  f.failover_eligible = false;
  return f;
}

}  // namespace

// Reads one frame in a fixed order: held terminal, error, usage, prompt feedback, candidate parts,
// finish reason. A failure at any step returns the error in place of `out`, so events already
// gathered from this frame are lost with it: if part 1 is text and part 2 is malformed, the text
// is not emitted.
FeedResult Normalizer::feed_gemini(const sse::SseEvent& frame) {
  auto parsed = parse_object(frame.data);
  if (!parsed) return common::unexpected(std::move(parsed.error()));
  const boost::json::object& obj = *parsed;
  Events out;

  const boost::json::value* metadata = obj.if_contains("usageMetadata");
  // Once a finish reason has been seen, even an "error" or further candidates are ignored. Usage
  // still updates usage_, which finish_metadata_drain reports just ahead of the held terminal.
  if (gemini_usage_.held_terminal) {
    // Waiting for trailing usage: nothing else of the frame counts.
    if (metadata != nullptr && !metadata->is_null()) {
      auto observed = observe_gemini_usage(*metadata);
      if (!observed) return common::unexpected(std::move(observed.error()));
    }
    return out;
  }

  // An error ends the frame before its usage is read. The two views below point into `parsed`,
  // which lives until the return.
  if (const boost::json::value* error = obj.if_contains("error"); error && !error->is_null()) {
    std::optional<std::string_view> code, message;
    if (error->is_object()) {
      const auto& e = error->get_object();
      if (const auto* s = e.if_contains("status"); s && s->is_string()) code = s->get_string();
      if (const auto* m = e.if_contains("message"); m && m->is_string()) message = m->get_string();
    }
    out.emplace_back(E::Failed{provider_stream_failure(masked_texts_, "gemini_generate_content", code,
                                                       message, std::nullopt)});
    return out;
  }

  // Usage is read ahead of the feedback and the candidates so that a refusal in the same frame can
  // already report it.
  if (metadata != nullptr && !metadata->is_null()) {
    auto observed = observe_gemini_usage(*metadata);
    if (!observed) return common::unexpected(std::move(observed.error()));
  }

  if (const boost::json::value* feedback = obj.if_contains("promptFeedback");
      feedback && !feedback->is_null()) {
    if (!feedback->is_object()) {
      return common::unexpected(malformed("Gemini promptFeedback must be an object"));
    }
    const boost::json::value* reason = feedback->get_object().if_contains("blockReason");
    if (reason != nullptr && !reason->is_null()) {
      if (!reason->is_string()) {
        return common::unexpected(malformed("Gemini promptFeedback.blockReason must be text"));
      }
      const std::string_view text = reason->get_string();
      // The unspecified value is not a block: the frame goes on to its candidates.
      if (text != "BLOCK_REASON_UNSPECIFIED") {
        // Usage must come before Failed, because Normalizer::feed drops every frame after a
        // terminal and could not report it later.
        if (usage_) out.emplace_back(E::Usage{*usage_});
        out.emplace_back(E::Failed{errors::Failure::refusal(stream_errors::refusal_reason(text, std::nullopt))});
        return out;
      }
    }
  }

  const boost::json::value* candidates = obj.if_contains("candidates");
  // A frame without candidates is valid, for example one with usage alone; it yields no events but
  // has already updated usage_.
  if (candidates == nullptr || candidates->is_null()) return out;
  if (!candidates->is_array()) {
    return common::unexpected(malformed("Gemini candidates must be an array"));
  }
  const boost::json::array& list = candidates->get_array();
  if (list.empty()) return out;
  if (list.size() > 1) return common::unexpected(malformed("Gemini stream must contain one candidate"));
  if (!list[0].is_object()) return common::unexpected(malformed("Gemini candidate must be an object"));
  const boost::json::object& candidate = list[0].get_object();

  // Content may be absent, as in a frame that carries just a finish reason.
  if (const boost::json::value* content = candidate.if_contains("content");
      content && !content->is_null()) {
    if (!content->is_object()) {
      return common::unexpected(malformed("Gemini candidate content must be an object"));
    }
    const boost::json::value* parts = content->get_object().if_contains("parts");
    if (parts == nullptr || !parts->is_array()) {
      return common::unexpected(malformed("Gemini candidate parts must be an array"));
    }
    for (const boost::json::value& part : parts->get_array()) {
      auto read = gemini_part(part, out);
      if (!read) return common::unexpected(std::move(read.error()));
    }
  }

  const boost::json::value* finish = candidate.if_contains("finishReason");
  if (finish == nullptr || finish->is_null()) return out;
  if (!finish->is_string()) return common::unexpected(malformed("Gemini finishReason must be text"));
  // The parts were read first, so the last frame's output still goes out now. The terminal stays
  // out of `out`, which keeps terminal_emitted_ false and lets feed pass later frames here for
  // their usage. finish_metadata_drain releases it.
  gemini_usage_.held_terminal = gemini::finish_terminal(finish->get_string());
  // A steady clock is used so that changes to the system time cannot distort a wait measured from
  // this point.
  gemini_usage_.held_since = std::chrono::steady_clock::now();
  return out;
}

// Appends the events of one part. The kinds are tried in the order thought, function call, inline
// data, text, and the first match ends the read: a part with both "functionCall" and "text" yields
// no text event. The raw copy of a signed part is extra and comes before the readable event.
Status Normalizer::gemini_part(const boost::json::value& value, Events& out) {
  if (!value.is_object()) return common::unexpected(malformed("Gemini candidate part must be an object"));
  const boost::json::object& part = value.get_object();
  const boost::json::value* thought_member = part.if_contains("thought");
  // A "thought" that is not a boolean counts as false, not as an error.
  const bool thought = thought_member != nullptr && thought_member->is_bool() && thought_member->get_bool();
  const boost::json::value* text_member = part.if_contains("text");
  const bool has_text = text_member != nullptr && text_member->is_string();
  const std::string_view text = has_text ? std::string_view(text_member->get_string()) : std::string_view();
  // The key alone decides: a null signature also makes the part signed.
  const bool is_signed = part.contains("thoughtSignature");

  // Signed parts and empty thoughts are kept whole: the signature must travel
  // back to the provider with the part it signs.
  const bool retain_raw = is_signed || (thought && text.empty());
  if (retain_raw) {
    // The size is that of the compact JSON, measured before the part is copied, so an oversized
    // part is refused without the copy.
    const std::size_t size = jsonio::compact_json_size(value);
    if (size > gemini::kMaxRawPartBytes) {
      return common::unexpected(malformed(std::string(kResponseLimitMessage)));
    }
    // The minimum makes many tiny parts add up against the budget: {"thought":true} is 16 bytes
    // but is charged 64.
    auto charged = reserve_summary_bytes(std::max(size, gemini::kMinRawPartCharge));
    if (!charged) return charged;
    out.emplace_back(E::GeminiThoughtPart{std::make_shared<const boost::json::value>(value)});
  }

  if (thought) {
    // An empty thought has already gone out as a raw part above, so there is no text left to send.
    if (text.empty()) return common::Ok{};
    // A retained part was charged at its full JSON size, text included; charging the text again
    // would count it twice.
    if (!retain_raw) {
      auto charged = reserve_summary_bytes(text.size());
      if (!charged) return charged;
    }
    out.emplace_back(E::ReasoningTextDelta{std::string(text)});
    return common::Ok{};
  }

  if (const boost::json::value* call = part.if_contains("functionCall"); call && !call->is_null()) {
    auto events = gemini_tool_events(*call);
    if (!events) return common::unexpected(std::move(events.error()));
    for (auto& ev : *events) out.push_back(std::move(ev));
    return common::Ok{};
  }

  if (const boost::json::value* inline_data = part.if_contains("inlineData")) {
    // if_object gives null for anything but an object, so a null or mistyped "inlineData" ends in
    // the media type error below. A null "functionCall", by contrast, is passed over.
    const boost::json::object* data = inline_data->if_object();
    const boost::json::value* mime = data ? data->if_contains("mimeType") : nullptr;
    if (mime == nullptr || !mime->is_string()) {
      return common::unexpected(not_failover_eligible(malformed("Gemini image requires a media type")));
    }
    const boost::json::value* base64 = data->if_contains("data");
    if (base64 == nullptr || !base64->is_string()) {
      return common::unexpected(not_failover_eligible(malformed("Gemini image requires base64 data")));
    }
    auto url = image_output::inline_image(mime->get_string(), base64->get_string(), decode_budget_);
    if (!url) return common::unexpected(std::move(url.error()));
    // The charge is the length of the finished URL string, since that is what the event carries.
    auto charged = reserve_image_bytes(url->size());
    if (!charged) return charged;
    out.emplace_back(E::Image{std::move(*url)});
    return common::Ok{};
  }

  // A part with none of the known members is skipped without error, for example one that holds a
  // signature alone, already sent raw.
  if (text_member == nullptr || text_member->is_null()) return common::Ok{};
  if (!has_text) return common::unexpected(malformed("Gemini text part must be text"));
  if (!text.empty()) out.emplace_back(E::TextDelta{std::string(text)});
  return common::Ok{};
}

// The call arrives whole in one part, so its start, its complete arguments and its completion are
// produced together, all under one index.
FeedResult Normalizer::gemini_tool_events(const boost::json::value& value) {
  if (!value.is_object()) return common::unexpected(malformed("Gemini functionCall must be an object"));
  const boost::json::object& call = value.get_object();
  auto name = events::usage::require_string(call, "name", "Gemini functionCall name");
  if (!name) return common::unexpected(malformed(std::move(name.error())));
  // The index is spent even when a later step fails.
  const std::uint32_t index = gemini_call_index_++;

  events::ToolAccumulator tool;
  const boost::json::value* id = call.if_contains("id");
  if (id != nullptr && id->is_string() && !id->get_string().empty()) {
    tool.id = std::string(id->get_string());
  } else {
    // A missing, empty or non-text id is replaced by one made from the call index, so the call
    // still has an id to refer to.
    tool.id = call_ids_.gemini(index);
  }
  tool.name = std::move(*name);
  // Absent arguments become "{}", but a present null is not an object and fails.
  if (const boost::json::value* args = call.if_contains("args")) {
    if (!args->is_object()) return common::unexpected(malformed("Gemini functionCall args must be an object"));
    tool.arguments = jsonio::compact_json(*args);
  } else {
    tool.arguments = "{}";
  }
  auto charged = reserve_tool_bytes(tool.arguments.size());
  if (!charged) return common::unexpected(std::move(charged.error()));
  // Completing before any event is built means that a bad call fails as a whole and never leaves a
  // start without its completion.
  auto completed = tool.complete();
  if (!completed) return common::unexpected(malformed(std::move(completed.error())));

  Events out;
  out.emplace_back(E::ToolCallStarted{index, tool.id, tool.name, false, std::nullopt, std::nullopt});
  out.emplace_back(E::ToolArgumentsDelta{index, tool.arguments});
  out.emplace_back(E::ToolCallCompleted{index, std::move(*completed)});
  return out;
}

}  // namespace dialects
