// Function and custom tool calls of an OpenAI Responses stream: one
// accumulator per output index, started by its item, grown by argument (or
// input) deltas, reconciled with the done text and completed with its item.

#include "dialects/normalizer.h"
#include "dialects/openai/fields.h"
#include "dialects/relay_finish/relay_finish.h"
#include "events/usage/readers.h"

namespace dialects {

namespace {

using boost::json::object;
using boost::json::value;
using E = events::Event;
using events::ProviderOutputItemKind;

// The member names and failure texts of the two call kinds.
struct CallTexts {
  // The kind under which the call is bound and reported, so a function call and a custom call at
  // one index conflict in the binding.
  ProviderOutputItemKind kind;
  // The member holding the call's whole text, read from the starting item, the done event and the
  // completed item.
  std::string_view text_member;
  std::string_view call_id;
  std::string_view name;
  std::string_view tool_namespace;
  std::string_view caller;
  std::string_view item_id;
  std::string_view text;
  std::string_view delta;
  // For a delta whose index has no accumulator.
  std::string_view before_start;
  std::string_view changed_during;
  // Shared by the done text and the completed item when no accumulator exists.
  std::string_view completed_before_start;
  std::string_view changed_at_done;
  std::string_view changed_at_completion;
};

// Filled by position. All members after the kind are string views, so two texts in the wrong order
// would still compile and only show up as a wrong member name or message.
constexpr CallTexts kFunctionCall{
    ProviderOutputItemKind::function_call,
    "arguments",
    "OpenAI function call ID",
    "OpenAI function call name",
    "OpenAI function call namespace",
    "OpenAI function call caller",
    "OpenAI function call item ID",
    "OpenAI function call arguments",
    "OpenAI argument delta",
    "provider emitted arguments before a tool start",
    "OpenAI function call changed identity during arguments",
    "OpenAI function call completed before its start",
    "OpenAI function call changed identity at arguments done",
    "OpenAI function call changed identity at completion",
};

constexpr CallTexts kCustomToolCall{
    ProviderOutputItemKind::custom_tool_call,
    "input",
    "OpenAI custom tool call ID",
    "OpenAI custom tool call name",
    "OpenAI custom tool call namespace",
    "OpenAI custom tool call caller",
    "OpenAI custom tool call item ID",
    "OpenAI custom tool call input",
    "OpenAI input delta",
    "provider emitted input before a tool start",
    "OpenAI custom tool call changed identity during input",
    "OpenAI custom tool call completed before its start",
    "OpenAI custom tool call changed identity at input done",
    "OpenAI custom tool call changed identity at completion",
};

// Both tables are constants with static lifetime, so callers can keep the reference.
const CallTexts& texts_for(bool custom) { return custom ? kCustomToolCall : kFunctionCall; }

errors::Failure fail(std::string_view message) { return malformed(std::string(message)); }

// The identity an item states for its call.
struct CallIdentity {
  std::string call_id;
  std::string name;
  // Absent is a value of its own for the three optional members: a namespace, caller or id that is
  // there at the start but not at completion, or the other way round, counts as a changed call.
  std::optional<std::string> tool_namespace;
  std::optional<value> caller;
  std::optional<std::string> item_id;
};

// Reads the members in a fixed order and returns the first failure. The start and the completion
// both use it, so the two identities compared at completion were read by the same rules.
Read<CallIdentity> read_identity(const object& item, const CallTexts& t) {
  CallIdentity id;
  auto call_id = openai::openai_identity(item, "call_id", t.call_id);
  if (!call_id) return common::unexpected(std::move(call_id.error()));
  id.call_id = std::move(*call_id);
  auto name = openai::openai_identity(item, "name", t.name);
  if (!name) return common::unexpected(std::move(name.error()));
  id.name = std::move(*name);
  auto ns = openai::optional_openai_identity(item, "namespace", t.tool_namespace);
  if (!ns) return common::unexpected(std::move(ns.error()));
  id.tool_namespace = std::move(*ns);
  auto caller = openai::optional_openai_caller(item, t.caller);
  if (!caller) return common::unexpected(std::move(caller.error()));
  id.caller = std::move(*caller);
  auto item_id = openai::optional_openai_identity(item, "id", t.item_id);
  if (!item_id) return common::unexpected(std::move(item_id.error()));
  id.item_id = std::move(*item_id);
  return id;
}

// The index and item id every delta and done event names.
struct CallRef {
  std::uint32_t index = 0;
  // A plain string, unlike the optional id of an item: a delta or done event has to name its item.
  std::string item_id;
};

Read<CallRef> read_ref(const object& frame, const CallTexts& t) {
  auto index = openai::openai_index(frame, "output_index", "OpenAI output_index");
  if (!index) return common::unexpected(std::move(index.error()));
  auto item_id = openai::openai_identity(frame, "item_id", t.item_id);
  if (!item_id) return common::unexpected(std::move(item_id.error()));
  return CallRef{*index, std::move(*item_id)};
}

// A call started without an item id matches no event, since an empty optional does not equal a
// text. A custom event also needs an accumulator that was started as custom.
bool same_call(const events::ToolAccumulator& tool, std::string_view item_id, bool custom) {
  return tool.item_id == item_id && (!custom || tool.custom);
}

}  // namespace

// Starts a call: checks that the index is free, binds it, reserves an entry and reports the item
// start, then the call start, then any text the item already carries. The accumulator goes into
// tools_ last, so a failure on the way leaves none behind.
FeedResult Normalizer::openai_tool_item_added(std::uint32_t output_index, bool custom,
                                              std::optional<events::ProviderOutputItemStatus> status,
                                              const object& item) {
  const CallTexts& t = texts_for(custom);
  if (tools_.contains(output_index)) return common::unexpected(fail("OpenAI stream repeated a tool-call start"));
  auto id = read_identity(item, t);
  if (!id) return common::unexpected(std::move(id.error()));
  auto bound = bind_openai_output_item(output_index, t.kind, id->item_id);
  if (!bound) return common::unexpected(std::move(bound.error()));
  // The check on tools_ has already passed here, so this catches an index that is bound to the
  // same item but has no accumulator.
  if (!*bound) return common::unexpected(fail("OpenAI stream repeated an output-item start"));
  if (auto entry = reserve_tool_entry(output_index); !entry) {
    return common::unexpected(std::move(entry.error()));
  }

  events::ToolAccumulator tool;
  // The accumulator takes copies, because the start event below moves the strings out of id. It
  // keeps them to compare with the completed item.
  tool.id = id->call_id;
  tool.name = id->name;
  tool.tool_namespace = id->tool_namespace;
  tool.caller = id->caller;
  tool.item_id = id->item_id;
  tool.status = status;
  tool.custom = custom;
  tool.started = true;

  Events out;
  out.emplace_back(
      E::ProviderOutputItemStarted{output_index, t.kind, id->item_id, status, std::nullopt});
  out.emplace_back(E::ToolCallStarted{output_index, std::move(id->call_id), std::move(id->name),
                                      custom, std::move(id->tool_namespace), std::move(id->caller)});
  // Text sent with the start is stored and also emitted as a delta, so the deltas joined together
  // equal the stored arguments. A missing, empty or non-string member is passed over.
  const value* initial = item.if_contains(t.text_member);
  if (initial != nullptr && initial->is_string() && !initial->get_string().empty()) {
    if (auto held = reserve_tool_bytes(initial->get_string().size()); !held) {
      return common::unexpected(std::move(held.error()));
    }
    tool.arguments = initial->get_string();
    out.emplace_back(E::ToolArgumentsDelta{output_index, tool.arguments});
  }
  tools_.emplace(output_index, std::move(tool));
  return out;
}

// Adds a fragment to the call's text and passes it on. The call must have been started at this
// index under the same item id.
FeedResult Normalizer::openai_tool_text_delta(const object& frame, bool custom) {
  const CallTexts& t = texts_for(custom);
  auto ref = read_ref(frame, t);
  if (!ref) return common::unexpected(std::move(ref.error()));
  auto delta = optional_text(frame, "delta", t.delta);
  if (!delta) return common::unexpected(std::move(delta.error()));
  // Charged before anything else, so a stream of orphan deltas still runs
  // into the budget.
  if (auto held = reserve_tool_bytes(delta->size()); !held) {
    return common::unexpected(std::move(held.error()));
  }
  auto tool = tools_.find(ref->index);
  if (tool == tools_.end()) return common::unexpected(fail(t.before_start));
  if (!same_call(tool->second, ref->item_id, custom)) return common::unexpected(fail(t.changed_during));
  // The joined fragments are later compared with the final text: "{\"a\"" followed by ":1}" must
  // match a final "{\"a\":1}".
  tool->second.arguments.append(*delta);
  Events out;
  out.emplace_back(E::ToolArgumentsDelta{ref->index, std::move(*delta)});
  return out;
}

// Checks the finished text against the fragments but does not complete the call; its status and
// its completion events come with the completed item.
FeedResult Normalizer::openai_tool_text_done(const object& frame, bool custom) {
  const CallTexts& t = texts_for(custom);
  auto ref = read_ref(frame, t);
  if (!ref) return common::unexpected(std::move(ref.error()));
  auto tool = tools_.find(ref->index);
  if (tool == tools_.end()) return common::unexpected(fail(t.completed_before_start));
  if (!same_call(tool->second, ref->item_id, custom)) return common::unexpected(fail(t.changed_at_done));
  // This reader fails with a plain text, which is wrapped here to become a malformed-response
  // failure like the others.
  auto final_text = events::usage::require_string(frame, t.text_member, t.text);
  if (!final_text) return common::unexpected(malformed(std::move(final_text.error())));
  Events out;
  if (auto done = reconcile_openai_tool_arguments(ref->index, *final_text, out); !done) {
    return common::unexpected(std::move(done.error()));
  }
  return out;
}

// Brings the stored fragments and the final text together. Stored "{}" with final "{}" passes
// without an event, stored "{}" with final "{ }" fails because the comparison is exact, and
// nothing stored with final "{}" emits one delta. Since that fills the store, the completed item,
// which repeats the check after the done text, does not emit the arguments twice.
Status Normalizer::reconcile_openai_tool_arguments(std::uint32_t output_index,
                                                   const std::string& final_text, Events& out) {
  auto tool = tools_.find(output_index);
  if (tool == tools_.end()) return common::unexpected(fail(kFunctionCall.completed_before_start));
  std::string& arguments = tool->second.arguments;
  if (!arguments.empty()) {
    if (arguments != final_text) {
      return common::unexpected(fail("OpenAI tool argument fragments changed at done"));
    }
    return common::Ok{};
  }
  // Nothing stored and nothing final is a valid call without text, and no empty delta is emitted
  // for it.
  if (final_text.empty()) return common::Ok{};
  // A provider that only sends the done text gets its arguments as one delta.
  if (auto held = reserve_tool_bytes(final_text.size()); !held) return held;
  arguments = final_text;
  out.emplace_back(E::ToolArgumentsDelta{output_index, final_text});
  return common::Ok{};
}

// Completes a call in steps that build on each other: confirm the binding, compare the identity,
// settle the arguments, then report the item's completion and finish the call. Arguments must be
// settled first because the finishing step works on the accumulator.
FeedResult Normalizer::openai_tool_item_done(std::uint32_t output_index, bool custom,
                                             std::optional<events::ProviderOutputItemStatus> status,
                                             const object& item) {
  const CallTexts& t = texts_for(custom);
  auto item_id = openai::optional_openai_identity(item, "id", t.item_id);
  if (!item_id) return common::unexpected(std::move(item_id.error()));
  // A new binding is accepted here, but a call that was never started still fails below for want
  // of an accumulator.
  if (auto bound = bind_openai_output_item(output_index, t.kind, *item_id); !bound) {
    return common::unexpected(std::move(bound.error()));
  }
  auto id = read_identity(item, t);
  if (!id) return common::unexpected(std::move(id.error()));
  auto final_text = events::usage::require_string(item, t.text_member, t.text);
  if (!final_text) return common::unexpected(malformed(std::move(final_text.error())));
  auto found = tools_.find(output_index);
  if (found == tools_.end()) return common::unexpected(fail(t.completed_before_start));
  // A reference into the map, so arguments filled in by the reconciliation below are seen through
  // it.
  events::ToolAccumulator& tool = found->second;
  // Each identity member has to equal what the start stated, with optional ones equal also when
  // both are absent.
  const bool same = tool.item_id == id->item_id && tool.id == id->call_id &&
                    tool.name == id->name && tool.tool_namespace == id->tool_namespace &&
                    tool.caller == id->caller && (!custom || tool.custom);
  if (!same) return common::unexpected(fail(t.changed_at_completion));

  Events out;
  // For a stream with neither deltas nor a done text, this is where the arguments are first stored
  // and emitted.
  if (auto done = reconcile_openai_tool_arguments(output_index, *final_text, out); !done) {
    return common::unexpected(std::move(done.error()));
  }
  tool.status = status;
  // Goes out after any late argument delta and before whatever the finishing step adds.
  out.emplace_back(
      E::ProviderOutputItemCompleted{output_index, t.kind, id->item_id, status, std::nullopt});
  if (custom) {
    if (auto done = complete_streamed_tool(output_index, tool, out); !done) {
      return common::unexpected(std::move(done.error()));
    }
  } else if (status == events::ProviderOutputItemStatus::incomplete) {
    // Arguments that are not a whole object are dropped silently.
    if (auto done = complete_streamed_tool_truncated(output_index, tool, out); !done) {
      return common::unexpected(std::move(done.error()));
    }
  } else {
    // Taken by a function call with any status but incomplete, a missing one included.
    auto dropped = relay_finish::complete_streamed_tool_or_drop_cut(output_index, tool, out);
    if (!dropped) return common::unexpected(std::move(dropped.error()));
    // Only ever set here, not cleared, so one dropped call stays noted when later calls complete
    // normally.
    if (*dropped) cut_call_dropped_ = true;
  }
  return out;
}

}  // namespace dialects
