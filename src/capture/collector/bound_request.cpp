/*
 * Shrinks a request's context in stages until the request fits. The first stages test messages and
 * tools against the fixed ceiling, and the later ones run only while the whole request, measured
 * again by size_of, is over the limit. The work is done on a private copy of the context that
 * replaces the shared one at the end, so an early return leaves the request as it came. The result
 * can still be over the limit, and Collector::begin then refuses it by its size.
 */
#include "capture/collector/bound_request.h"

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "capture/bounds/trim.h"
#include "capture/budget/budget.h"

namespace capture::collector {

namespace {

using boost::json::object;
using boost::json::value;

std::uint64_t size_of(const record::Request& request, const value& context) {
  // The request's size with `context` in place of its own.
  record::Request shell = request;
  // A null context is written as the 4 bytes of the literal, which are taken off again below. A
  // shell of 504 bytes with a context of 10000 gives 500 + 10000 = 10500.
  shell.context = nullptr;
  return budget::sub(shell.json_bytes(), 4) + budget::json_bytes(context);
}

// The result is still an array holding one message, so "messages" keeps its shape. For 12 messages
// of 5000000 bytes the content reads "[12 messages (5000000 bytes) not captured: " followed by the
// reason and "]".
value dropped_messages(const value& messages, std::uint64_t bytes, std::string_view reason) {
  std::uint64_t count = messages.is_array() ? messages.get_array().size() : 0;
  object note;
  note.emplace("role", "system");
  note.emplace("truncated", true);
  note.emplace("content", "[" + std::to_string(count) + " messages (" + std::to_string(bytes) +
                              " bytes) not captured: " + std::string(reason) + "]");
  boost::json::array one;
  one.push_back(std::move(note));
  return one;
}

// Cuts the messages to `budget`, replacing them when cutting is not enough;
// the notes of the step.
void bound_messages(value& messages, std::uint64_t budget, std::string_view reason, object& notes) {
  std::uint64_t before = budget::json_bytes(messages);
  bounds::Trimmed trimmed = bounds::trim_strings(messages, budget, before);
  std::uint64_t dropped = 0;
  // Cutting strings cannot shrink keys, numbers or a great many short messages, so the size is
  // tested again. The count has to be read before the messages are replaced.
  if (trimmed.size > budget) {
    dropped = messages.is_array() ? messages.get_array().size() : 0;
    messages = dropped_messages(messages, before, reason);
  }
  notes.insert_or_assign("messages_truncated", true);
  notes.insert_or_assign("messages_bytes", before);
  notes.insert_or_assign("messages_truncated_strings", trimmed.shortened);
  notes.insert_or_assign("messages_dropped", dropped);
}

}  // namespace

Bounded bound_request(record::Request& request, std::uint64_t limit) {
  Bounded out{request.json_bytes(), true};
  // The smaller bound decides: with a limit of 10000000, a request of 5000000 bytes goes on,
  // because its messages or tools may be over the ceiling of 4110000.
  if (out.size <= std::min(limit, kMessageCeiling)) return out;
  if (!request.context || !request.context->is_object()) return out;
  const value* inner = request.context->get_object().if_contains("request");
  if (inner == nullptr || !inner->is_object()) return out;

  value context = *request.context;
  object& ctx = context.get_object();

  // 1-3: messages and tools over the fixed ceiling.
  object notes;
  object& req = ctx["request"].get_object();
  if (value* messages = req.if_contains("messages"); messages && budget::json_bytes(*messages) > kMessageCeiling) {
    bound_messages(*messages, kMessageCeiling,
                   "over the 4 MiB cap even with every string truncated", notes);
  }
  if (value* tools = req.if_contains("tools"); tools && budget::json_bytes(*tools) > kMessageCeiling) {
    if (auto* list = tools->if_array()) {
      for (auto& tool : *list) {
        object* t = tool.if_object();
        value* parameters = t ? t->if_contains("parameters") : nullptr;
        if (parameters == nullptr) continue;
        object replaced;
        replaced.emplace("truncated", true);
        // Measured before the assignment below, so the stub tells the size of the schema it
        // replaces.
        replaced.emplace("bytes", budget::json_bytes(*parameters));
        *parameters = std::move(replaced);
      }
    }
    notes.insert_or_assign("tools_schemas_truncated", true);
  }
  if (!notes.empty()) {
    // source_json carries the context's raw text, as begin_text stores it, and would keep what was
    // just cut.
    if (auto it = ctx.find("source_json"); it != ctx.end()) {
      ctx.erase(it);
      notes.insert_or_assign("source_json_omitted", true);
    }
    ctx.insert_or_assign("capture_limits", std::move(notes));
  }

  // 4: trim the whole context.
  out.size = size_of(request, context);
  if (out.size > limit) {
    if (auto it = ctx.find("source_json"); it != ctx.end()) ctx.erase(it);
    // The limit covers the whole request, so 4096 bytes are held back for its other fields and the
    // count added next: a limit of 8000000 trims the context to 7995904.
    bounds::Trimmed trimmed = bounds::trim_strings(context, budget::sub(limit, 4096), budget::json_bytes(context));
    ctx.insert_or_assign("context_truncated_strings", trimmed.shortened);
    out.size = size_of(request, context);
  }

  // 5: drop the envelope, keeping the messages and the notes.
  if (out.size > limit) {
    object limits;
    if (const value* old = ctx.if_contains("capture_limits")) {
      if (!old->is_object()) {
        // Only the copy has been changed so far, so the caller's request is still whole.
        out.consistent = false;
        return out;
      }
      limits = old->get_object();
    }
    limits.insert_or_assign("request_envelope_dropped", true);
    object only;
    // The messages are moved out of the old context before it is overwritten below.
    if (value* messages = ctx["request"].get_object().if_contains("messages")) {
      only.emplace("messages", std::move(*messages));
    }
    object fresh;
    fresh.emplace("schema_version", 1);
    fresh.emplace("request", std::move(only));
    fresh.emplace("capture_limits", std::move(limits));
    context = std::move(fresh);
    out.size = size_of(request, context);
  }

  // 6: cut or drop the messages to what is left.
  if (out.size > limit) {
    // The old object behind ctx was replaced, so it is looked up afresh. This step is reached only
    // through step 5, which guarantees that "capture_limits" is an object.
    object& c = context.get_object();
    if (value* messages = c["request"].get_object().if_contains("messages")) {
      std::uint64_t m = budget::json_bytes(*messages);
      // What is not messages, plus 256 bytes for the notes about to be added. With a size of
      // 9000000, messages of 8500000 and a limit of 8000000, the overhead is 500256 and the
      // messages get 7499744.
      std::uint64_t overhead = budget::add(budget::sub(out.size, m), 256);
      object& limits = c["capture_limits"].get_object();
      bound_messages(*messages, budget::sub(limit, overhead), "over capture limit", limits);
    }
  }

  out.size = size_of(request, context);
  request.context = std::make_shared<const value>(std::move(context));
  return out;
}

}  // namespace capture::collector
