/*
 * Each builder wraps its arguments in one internal event, so a test can write a stream as a short
 * list of calls. Tool calls and server tool uses come as a start, argument fragments and a
 * completion, and the caller passes the same index to tie the three together. Nothing here checks
 * that order or joins the fragments, so a test may also feed sequences that do not fit together.
 */
#pragma once
// Short builders for the internal events that encoder tests feed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/failure.h"
#include "events/event.h"

namespace testing_support {

using events::Event;

inline Event text(std::string t) { return Event::TextDelta{std::move(t)}; }
// Index 0 and the id "msg_1" are fixed, so repeated calls describe pieces of the same message.
inline Event provider_text(std::string t) { return Event::ProviderTextDelta{0, "msg_1", std::move(t)}; }
inline Event refusal(std::string t) { return Event::RefusalDelta{std::move(t)}; }
// The two optional fields at the end stay empty; a test that needs them builds the event itself.
inline Event tool_start(std::uint32_t index, std::string id, std::string name, bool custom = false) {
  return Event::ToolCallStarted{index, std::move(id), std::move(name), custom, std::nullopt, std::nullopt};
}
inline Event tool_args(std::uint32_t index, std::string fragment) {
  return Event::ToolArgumentsDelta{index, std::move(fragment)};
}
// `arguments` is the whole text, given separately from any fragments sent before, so the caller
// keeps the two in agreement.
inline Event tool_done(std::uint32_t index, std::string id, std::string name, std::string arguments,
                       bool custom = false) {
  events::CompletedToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  call.custom = custom;
  return Event::ToolCallCompleted{index, std::move(call)};
}
inline Event server_start(std::uint32_t index, std::string id, std::string name) {
  return Event::ServerToolUseStarted{index, std::move(id), std::move(name)};
}
inline Event server_args(std::uint32_t index, std::string fragment) {
  return Event::ServerToolArgumentsDelta{index, std::move(fragment)};
}
// Unlike `tool_done` this leaves `custom` at its default.
inline Event server_done(std::uint32_t index, std::string id, std::string name, std::string arguments) {
  events::CompletedToolCall call;
  call.id = std::move(id);
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return Event::ServerToolUseCompleted{index, std::move(call)};
}
// The route defaults to one fixed name, so successive deltas share a route unless a test names
// another.
inline Event reasoning_content(std::string text, std::string route = "route-a") {
  return Event::ReasoningContentDelta{std::move(route), std::move(text)};
}
inline Event thinking(std::uint32_t index, std::string t) { return Event::ThinkingDelta{index, std::move(t)}; }
inline Event signature(std::uint32_t index, std::string s) { return Event::ThinkingSignature{index, std::move(s)}; }
inline Event citation(std::string json) { return Event::CitationDelta{0, std::move(json)}; }
// An omitted count stays empty, which is distinct from a reported zero.
inline Event usage(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                   std::optional<std::uint64_t> cached = std::nullopt,
                   std::optional<std::uint64_t> reasoning = std::nullopt) {
  events::Usage u;
  u.input_tokens = input;
  u.output_tokens = output;
  u.cached_input_tokens = cached;
  u.reasoning_tokens = reasoning;
  return Event::Usage{u};
}
inline Event completed() { return Event::Completed{}; }
inline Event incomplete() { return Event::Incomplete{}; }
inline Event paused() { return Event::PausedTurn{}; }
inline Event stop_sequence(std::string s) { return Event::StopSequenceMatched{std::move(s)}; }
inline Event failed(errors::Failure f) { return Event::Failed{std::move(f)}; }
// Fixes the failure class to provider_internal and goes through `failed`; a test that needs
// another class calls `failed` directly.
inline Event provider_failed(std::string message = "provider stream failed") {
  return failed(errors::Failure::make(errors::FailureClass::provider_internal, std::move(message)));
}

}  // namespace testing_support
