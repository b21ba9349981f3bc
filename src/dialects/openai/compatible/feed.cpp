// The OpenAI-compatible chat-completions chunk reader: one frame at a time,
// into text, reasoning, images, refusals and tool-call events. The terminal
// comes at "[DONE]" or at the stream end, never from a finish reason alone.

#include <limits>

#include "dialects/normalizer.h"
#include "dialects/openai/compatible/frame.h"
#include "error_envelope/envelope.h"
#include "events/usage/readers.h"
#include "image_output/image.h"
#include "jsonio/scratch.h"
#include "logprobs/read.h"
#include "rejection_shapes/shapes.h"
#include "text/unicode.h"

namespace dialects {

namespace {

namespace compatible = openai::compatible;
using E = events::Event;

// Takes the failure by value and hands back the altered copy, so a freshly built failure can be
// wrapped inline on its way out.
errors::Failure not_failover_eligible(errors::Failure f) {
  f.failover_eligible = false;
  return f;
}

// Exact, case-sensitive match. The finishing step tests the same two words, so change both lists
// together: a word known only here would end the stream as an unspecified refusal, and one known
// only there would fail it without a preceding refusal delta.
bool is_filter_reason(std::string_view reason) {
  return reason == "safety" || reason == "content_filter";
}

// The aggregator's routed provider name: printable ASCII, 1 to 128 bytes
// after trimming.
std::optional<std::string> provider_name(const boost::json::value* value) {
  // An unusable value gives none instead of failing the frame, and the caller then tries again on
  // the next frame.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view name = text::trim_white_space(value->get_string());
  if (name.empty() || name.size() > 128) return std::nullopt;
  for (char c : name) {
    // Bytes above 0x7F are rejected whether char is signed or not: 0xC3 is negative and below 0x20
    // when signed, and 195 and above 0x7E when unsigned.
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return std::string(name);
}

}  // namespace

// Events gather in `out` in the order of the steps below. A failure part way returns without them,
// but state already changed, such as usage, tools and charged bytes, keeps its changes.
FeedResult Normalizer::feed_openai_compatible(const sse::SseEvent& frame) {
  // This marker is not valid JSON, so it must be caught before the parse.
  if (frame.data == "[DONE]") return finish_openai_compatible_stream();
  // The frame's values die with this call; nothing kept points into them.
  const jsonio::ScratchScope scratch;
  auto parsed = parse_object(frame.data, scratch.storage());
  if (!parsed) return common::unexpected(std::move(parsed.error()));
  // Declared after the scratch scope and so destroyed before it. The pointers taken below all
  // point into this value, which must live until the call returns.
  const boost::json::value document(std::move(*parsed));
  const boost::json::object& obj = document.get_object();

  const boost::json::value* error = obj.if_contains("error");
  const boost::json::value* choices = obj.if_contains("choices");
  // A null `error` beside `choices` is an ordinary chunk. A frame without `choices` that is not
  // recognised as an envelope falls through, because it may carry only usage or other metadata.
  if ((error != nullptr && !error->is_null()) || choices == nullptr) {
    if (auto envelope = error_envelope::openai_family_envelope(document)) {
      // An aggregator's generic message may carry the provider's own one.
      std::optional<std::string> raw;
      if (envelope->error != nullptr && envelope->message) {
        raw = rejection_shapes::upstream_relayed_message(*error, *envelope->message);
      }
      if (!raw && envelope->message) raw = std::string(*envelope->message);
      // These are views into `envelope` and `raw`, which is why `raw` is declared outside the
      // branches that fill it.
      std::optional<std::string_view> code, raw_view;
      if (envelope->code) code = *envelope->code;
      if (raw) raw_view = *raw;
      Events out;
      // A failure declared by the provider is returned as a successful result holding a Failed
      // event. The unexpected results elsewhere in this method mean the frame could not be
      // processed. Open tools are not completed on this path.
      out.emplace_back(E::Failed{provider_stream_failure(masked_texts_, "openai_compatible", code,
                                                         envelope->message, raw_view)});
      return out;
    }
  }

  service_tier_.observe(obj.if_contains("service_tier"));
  // The first acceptable name is kept for the whole attempt; later frames cannot replace it.
  if (!upstream_provider_) upstream_provider_ = provider_name(obj.if_contains("provider"));

  // Usage is read before `choices` is judged, since a frame with missing or empty `choices`
  // returns early below and its counts would be lost. The result is only stored here; the
  // finishing step emits it, just ahead of the terminal.
  if (const boost::json::value* usage = obj.if_contains("usage"); usage && !usage->is_null()) {
    if (!usage->is_object()) {
      return common::unexpected(malformed("OpenAI-compatible usage must be an object"));
    }
    auto read = openai_usage_.update(usage->get_object(), true);
    if (!read) return common::unexpected(malformed(std::move(read.error())));
    usage_ = std::move(*read);
  }

  Events out;
  if (choices == nullptr || choices->is_null()) {
    // A frame with only bookkeeping keys, such as `id` and `usage`, passes with no events. One
    // with a key such as `message` fails, so content in an unexpected shape is not silently
    // dropped.
    if (compatible::is_metadata_only_frame(obj)) return out;
    return common::unexpected(malformed("OpenAI-compatible choices must be an array (frame keys: " +
                                        compatible::frame_key_names(obj) + ")"));
  }
  if (!choices->is_array()) {
    return common::unexpected(malformed("OpenAI-compatible choices must be an array (frame keys: " +
                                        compatible::frame_key_names(obj) + ")"));
  }
  const boost::json::array& list = choices->get_array();
  if (list.empty()) return out;
  // Tools, finish reason and refusal flag are held once per stream, so a second choice would be
  // mixed into the first.
  if (list.size() > 1) {
    return common::unexpected(malformed("OpenAI-compatible stream must contain one choice"));
  }
  if (!list[0].is_object()) {
    return common::unexpected(malformed("OpenAI-compatible choice must be an object"));
  }
  const boost::json::object& choice = list[0].get_object();

  // Probabilities are handled before the delta, so in emit mode their event precedes the text
  // event of the same frame.
  switch (chat_logprobs_) {
    case ChatLogprobsMode::emit: {
      const boost::json::value* index = choice.if_contains("index");
      // A missing index counts as 0. The test is on integer kinds, so 0.0, which parses as a
      // double, is refused.
      const bool zero = index == nullptr || (index->is_int64() && index->get_int64() == 0) ||
                        (index->is_uint64() && index->get_uint64() == 0);
      if (!zero) return common::unexpected(malformed("OpenAI-compatible stream choice index must be 0"));
      auto delta = logprobs::parse(choice.if_contains("logprobs"), 0);
      if (!delta) return common::unexpected(std::move(delta.error()));
      if (*delta) out.emplace_back(E::ChoiceLogprobsDelta{std::move(**delta)});
      break;
    }
    // The retention object is used without a null check, so this mode must only be set together
    // with one.
    case ChatLogprobsMode::retain: {
      std::uint32_t index = 0;
      if (const boost::json::value* v = choice.if_contains("index")) {
        // An index that is missing, not a count or above 4294967295 leaves 0 in place and does not
        // fail the frame.
        if (auto n = events::usage::as_count(*v); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
          index = static_cast<std::uint32_t>(*n);
        }
      }
      logprob_retention_->retain(choice.if_contains("logprobs"), index,
                                 compatible::message_text(choice, "content"),
                                 compatible::message_text(choice, "refusal"));
      break;
    }
    case ChatLogprobsMode::off:
      break;
  }

  // Standing in for a missing delta, the empty object lets every lookup below run without a null
  // check.
  static const boost::json::object kEmptyDelta;
  const boost::json::object* delta = &kEmptyDelta;
  if (const boost::json::value* d = choice.if_contains("delta"); d != nullptr && d->is_object()) {
    delta = &d->get_object();
  } else if (d != nullptr || !compatible::is_content_filter_frame(choice)) {
    return common::unexpected(malformed("OpenAI-compatible delta must be an object"));
  }

  if (const boost::json::value* content = delta->if_contains("content")) {
    // Empty strings produce no event, and content that is neither text nor an array is ignored.
    if (content->is_string() && !content->get_string().empty()) {
      out.emplace_back(E::TextDelta{std::string(content->get_string())});
    } else if (content->is_array()) {
      auto parts = content_part_events(content->get_array(), out);
      if (!parts) return common::unexpected(std::move(parts.error()));
    }
  }

  if (const boost::json::value* images = delta->if_contains("images"); images && !images->is_null()) {
    if (!images->is_array()) {
      return common::unexpected(not_failover_eligible(malformed("Chat images must be an array")));
    }
    for (const boost::json::value& part : images->get_array()) {
      auto url = image_output::chat_image(part, decode_budget_);
      if (!url) return common::unexpected(std::move(url.error()));
      // The size is charged before the event is built, because the move below empties the string.
      // If the budget refuses, the whole frame fails, including images already gathered from it.
      auto charged = reserve_image_bytes(url->size());
      if (!charged) return common::unexpected(std::move(charged.error()));
      out.emplace_back(E::Image{std::move(*url)});
    }
  }

  if (const boost::json::value* refusal = delta->if_contains("refusal"); refusal && refusal->is_string()) {
    // Once set, this flag makes the finishing step end the stream with a refusal failure, whatever
    // finish reason arrives.
    refusal_seen_ = true;
    out.emplace_back(E::RefusalDelta{std::string(refusal->get_string())});
  }

  const boost::json::value* reasoning = delta->if_contains("reasoning_content");
  // The second key is consulted only when the first is absent or null, so a frame carrying both
  // does not report its reasoning twice.
  if (reasoning == nullptr || reasoning->is_null()) reasoning = delta->if_contains("reasoning");
  if (reasoning != nullptr && reasoning->is_string()) {
    auto pushed = push_reasoning_text(reasoning->get_string(), out);
    if (!pushed) return common::unexpected(std::move(pushed.error()));
  } else if (reasoning_content_route_ && reasoning != nullptr && !reasoning->is_null()) {
    return common::unexpected(malformed("Fireworks reasoning_content delta must be text"));
  }

  if (const boost::json::value* calls = delta->if_contains("tool_calls"); calls && !calls->is_null()) {
    if (!calls->is_array()) {
      return common::unexpected(malformed("OpenAI-compatible tool_calls must be an array"));
    }
    for (const boost::json::value& element : calls->get_array()) {
      auto step = compatible_tool_call(element, out);
      if (!step) return common::unexpected(std::move(step.error()));
    }
  }

  if (const boost::json::value* finish = choice.if_contains("finish_reason"); finish && finish->is_string()) {
    // Only remembered here, and a later reason overwrites an earlier one. The finishing step reads
    // it to choose the terminal.
    compatible_finish_reason_ = std::string(finish->get_string());
    // A filter stop without refusal text still yields one refusal delta, with empty text. The flag
    // keeps a repeated filter reason from adding another.
    if (is_filter_reason(*compatible_finish_reason_) && !refusal_seen_) {
      refusal_seen_ = true;
      out.emplace_back(E::RefusalDelta{std::string()});
    }
  }
  return out;
}

// Merges one fragment of a call into the accumulator for its index. The first fragment creates the
// entry, later ones may add a name or arguments, and a start event always precedes the argument
// events of its call.
Status Normalizer::compatible_tool_call(const boost::json::value& element, Events& out) {
  if (!element.is_object()) {
    return common::unexpected(malformed("OpenAI-compatible tool call must be an object"));
  }
  const boost::json::object& call = element.get_object();
  auto wide = events::usage::require_u64(call, "OpenAI-compatible tool index");
  if (!wide) return common::unexpected(malformed(std::move(wide.error())));
  // Indexes key the accumulators as 32-bit values; a wider one must not alias
  // another call's index.
  if (*wide > std::numeric_limits<std::uint32_t>::max()) {
    return common::unexpected(malformed("OpenAI-compatible tool index exceeds the supported range"));
  }
  const auto index = static_cast<std::uint32_t>(*wide);
  const boost::json::value* function = call.if_contains("function");
  if (function == nullptr || !function->is_object()) {
    return common::unexpected(malformed("OpenAI-compatible tool function must be an object"));
  }
  const boost::json::object& fn = function->get_object();
  auto id = openai::compatible::wire_text(call.if_contains("id"), "OpenAI-compatible tool ID");
  if (!id) return common::unexpected(std::move(id.error()));
  auto name = openai::compatible::wire_text(fn.if_contains("name"), "OpenAI-compatible tool name");
  if (!name) return common::unexpected(std::move(name.error()));

  auto found = tools_.find(index);
  if (found != tools_.end()) {
    events::ToolAccumulator& tool = found->second;
    // Continuations may omit the id or send it empty. If the id was synthesized, a later provider
    // id is accepted but not adopted, so events keep the one already in use.
    if (*id && !(*id)->empty() && **id != tool.id && !tool.id_synthesized) {
      return common::unexpected(malformed("OpenAI-compatible stream changed a tool-call ID"));
    }
    if (*name && !(*name)->empty()) {
      // A late name releases the call: first the start event, then the arguments held so far as
      // one delta. If `{"a"` came before the name, it is sent here, and the fragment of this frame
      // follows separately below.
      if (!tool.started) {
        tool.name = **name;
        tool.started = true;
        out.emplace_back(E::ToolCallStarted{index, tool.id, tool.name, false, std::nullopt, std::nullopt});
        if (!tool.arguments.empty()) out.emplace_back(E::ToolArgumentsDelta{index, tool.arguments});
      } else if (**name != tool.name) {
        return common::unexpected(malformed("OpenAI-compatible stream changed a tool-call name"));
      }
    }
  } else {
    events::ToolAccumulator tool;
    if (*id && !(*id)->empty()) {
      tool.id = **id;
    } else {
      tool.id = openai::compatible::synthesized_call_id(index);
      tool.id_synthesized = true;
    }
    tool.name = name->value_or(std::string());
    // Admission comes before both the start event and the insertion, so a refused call leaves
    // neither behind.
    auto admitted = reserve_tool_entry(index);
    if (!admitted) return admitted;
    tool.started = !tool.name.empty();
    if (tool.started) {
      out.emplace_back(E::ToolCallStarted{index, tool.id, tool.name, false, std::nullopt, std::nullopt});
    }
    // Points `found` at the new entry so that the argument step below serves new and known calls
    // alike.
    found = tools_.emplace(index, std::move(tool)).first;
  }

  const boost::json::value* arguments = fn.if_contains("arguments");
  if (arguments == nullptr || arguments->is_null()) return common::Ok{};
  if (!arguments->is_string()) {
    return common::unexpected(malformed("OpenAI-compatible argument delta must be text"));
  }
  const std::string_view fragment = arguments->get_string();
  // Charged before the text is stored, so the accumulator cannot grow on bytes the budget refused.
  auto charged = reserve_tool_bytes(fragment.size());
  if (!charged) return charged;
  events::ToolAccumulator& tool = found->second;
  // While the call has no name the fragment is only stored; the late-name branch above sends it
  // once the name arrives.
  if (auto forward = tool.push_arguments(fragment); forward && tool.started) {
    out.emplace_back(E::ToolArgumentsDelta{index, std::string(*forward)});
  }
  return common::Ok{};
}

}  // namespace dialects
