// How a provider stream ends: the stream-end rules for a body that ended
// without a terminal event, the recovery of abnormal ends, and the completion
// of stopped tool blocks whose failure waits for the terminal.

#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "dialects/normalizer.h"
#include "dialects/relay_finish/relay_finish.h"

namespace dialects {

namespace {

bool has_terminal(const Events& events) {
  for (const auto& ev : events) {
    if (ev.is_terminal()) return true;
  }
  return false;
}

// A stopped block whose empty input the declared stop reason vouches for: an
// Anthropic or Bedrock tool that legitimately takes no arguments.
bool stop_vouches_for_empty_input(std::string_view stop_reason) {
  return stop_reason == "end_turn" || stop_reason == "tool_use" || stop_reason == "pause_turn" ||
         stop_reason == "stop_sequence";
}

errors::Failure transport_failure_with_detail(std::optional<std::string> detail) {
  errors::Failure f = errors::Failure::make(errors::FailureClass::transport,
                                            "provider transport failed; retry the request");
  f.retryable_same_deployment = true;
  f.failover_eligible = true;
  f.provider_detail = std::move(detail);
  return f;
}

}  // namespace

void Normalizer::log_stream_end(std::string_view verdict) const {
  std::uint64_t open_tools = 0;
  for (const auto& [index, tool] : tools_) {
    if (!tool.finished) ++open_tools;
  }
  boost::json::object line;
  line["event"] = "stream_ended_without_terminal_after_output";
  line["dialect"] = dialect_.wire_name();
  line["open_tools"] = open_tools;
  line["verdict"] = verdict;
  diag::emit(line);
}

FeedResult Normalizer::on_stream_end() {
  if (terminal_emitted_) return Events{};
  if (gemini_usage_.held_since) return finish_metadata_drain();
  if (dialect_ == Dialect::openai_compatible && compatible_finish_reason_) {
    log_stream_end("declared_finish");
    FeedResult result = finish_openai_compatible_stream();
    if (result && has_terminal(*result)) terminal_emitted_ = true;
    return result;
  }
  if (!output_seen_) return Events{};
  if (dialect_ == Dialect::gemini_generate_content) {
    Events out;
    if (usage_) out.emplace_back(events::Event::Usage{*std::exchange(usage_, std::nullopt)});
    out.emplace_back(events::Event::Completed{});
    terminal_emitted_ = true;
    return out;
  }
  log_stream_end("incomplete");
  FeedResult result = close_incomplete();
  if (result && has_terminal(*result)) terminal_emitted_ = true;
  return result;
}

FeedResult Normalizer::close_incomplete() {
  Events out;
  if (dialect_ == Dialect::openai_responses) {
    auto closed = openai_close_unfinished_items(events::ProviderOutputItemStatus::incomplete);
    if (!closed) return closed;
    for (auto& ev : *closed) out.push_back(std::move(ev));
  }
  // Calls that never streamed arguments are dropped silently, unless a
  // stopped Anthropic or Bedrock block under a clean stop reason shows the
  // tool takes none.
  const std::set<std::uint32_t>* stopped = nullptr;
  if (dialect_ == Dialect::anthropic_messages) stopped = &anthropic_stopped_blocks_;
  if (dialect_ == Dialect::bedrock_converse_stream) stopped = &bedrock_stopped_blocks_;
  for (auto& [index, tool] : tools_) {
    if (tool.custom || !tool.arguments.empty()) continue;
    const bool vouched = stopped != nullptr && stopped->contains(index) && !refusal_seen_ &&
                         stop_reason_ && stop_vouches_for_empty_input(*stop_reason_);
    if (!vouched) tool.finished = true;
  }
  auto finished = relay_finish::finish_open_tools_relay(tools_, "stream_end");
  if (!finished) return common::unexpected(std::move(finished.error()));
  for (auto& ev : finished->first) out.push_back(std::move(ev));
  if (usage_) out.emplace_back(events::Event::Usage{*std::exchange(usage_, std::nullopt)});
  out.emplace_back(events::Event::Incomplete{});
  return out;
}

FeedResult Normalizer::recover_abnormal_end(errors::Failure failure) {
  if (gemini_usage_.held_terminal && !terminal_emitted_) return finish_metadata_drain();
  if (failure.safe_message == kResponseLimitMessage) return common::unexpected(std::move(failure));
  if (failure.failure_class == errors::FailureClass::malformed_response &&
      !failure.retryable_same_deployment) {
    if (!(failure.failover_eligible && !terminal_emitted_)) {
      return common::unexpected(std::move(failure));
    }
  } else if (terminal_emitted_) {
    return common::unexpected(std::move(failure));
  }
  if (dialect_ != Dialect::gemini_generate_content) return common::unexpected(std::move(failure));
  // Gemini streams often end without a finish reason; output already sent
  // is kept and the attempt ends incomplete.
  if (output_seen_) {
    Events out;
    if (usage_) out.emplace_back(events::Event::Usage{*std::exchange(usage_, std::nullopt)});
    out.emplace_back(events::Event::Incomplete{});
    terminal_emitted_ = true;
    return out;
  }
  return common::unexpected(transport_failure_with_detail(std::move(failure.provider_detail)));
}

void Normalizer::complete_tool_deferring_failure(std::uint32_t index, events::ToolAccumulator& tool,
                                                 Events& out) {
  // An empty non-custom call is left for the stream end to decide.
  if (!tool.custom && tool.arguments.empty()) return;
  if (relay_finish::drop_cut_call(tool, "block_stop")) {
    cut_call_dropped_ = true;
    return;
  }
  auto done = complete_streamed_tool(index, tool, out);
  if (!done && !deferred_failure_) deferred_failure_ = std::move(done.error());
}

}  // namespace dialects
