#pragma once
// The chat-completions SSE encoder: internal events of one response become
// "data: {chunk}\n\n" frames ending with "data: [DONE]\n\n".
//
// Every stream encoder follows one contract: it is built with the response's
// identity and produces nothing then; `start` runs once, before any event, and
// returns the opening frames; `feed` takes the events in stream order up to
// one terminal and returns the frames ready now. A call either returns its
// frames or one 502 "invalid_provider_stream" error and no frames; a second
// `start`, a `feed` before `start` and a `feed` after the terminal are refused
// the same way. No I/O, no locks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "encode/frames.h"
#include "encode/gateway_tools.h"
#include "encode/reasoning_carrier.h"
#include "events/event.h"
#include "events/usage.h"
#include "logprobs/types.h"
#include "reasoning_display/joiner.h"

namespace encode {

inline constexpr std::string_view kChatDoneFrame = "data: [DONE]\n\n";

// "data: " + compact JSON of `value` + "\n\n".
std::string chat_data(const boost::json::value& value);

// The "prompt_tokens_details" object: "cached_tokens" (cache writes added
// back when the provider counted them within the cached reads; 0 when unknown
// and `always_cached`), "cache_write_tokens", "cache_write_1h_tokens", each
// only when known. Null when nothing was written.
boost::json::value chat_input_details(const events::Usage& usage, bool always_cached);

class ChatSseEncoder {
 public:
  static ChatSseEncoder new_with_ignored(std::string_view seed, std::string model, std::int64_t created,
                                         bool include_usage, std::vector<std::string> ignored_parameters);

  // Set by the owner before `start`.
  void set_web_search(std::shared_ptr<const ChatWebSearchAnnotator> annotator);
  // The tool-search rounds counter added to "server_tool_use_details".
  void set_tool_search(std::shared_ptr<const UsageCounter> rounds);
  void set_expose_reasoning_content(bool on) { expose_reasoning_content_ = on; }
  void set_display_reasoning(bool on) { display_reasoning_ = on; }
  // Set by the owner before a `completed` or stop-sequence terminal: the
  // sealed text of this encoder's carrier candidate.
  void set_sealed_reasoning_content(std::string sealed) { sealed_reasoning_content_ = std::move(sealed); }
  const ReasoningCarrierState& carrier() const { return carrier_; }

  FramesResult start();
  FramesResult feed(const events::Event& event);

  // One chunk frame with the given delta, finish reason and logprobs.
  std::string chunk_with_logprobs(const boost::json::object& delta, std::optional<std::string_view> finish_reason,
                                  const std::optional<logprobs::ChoiceLogprobs>& logprobs) const;
  // The usage chunk of the kept usage (zeros when none was kept).
  std::string usage_chunk() const;

  const std::string& id() const { return id_; }
  bool started() const { return started_; }
  bool finished() const { return finished_; }
  const std::optional<events::Usage>& kept_usage() const { return kept_usage_; }

 private:
  struct StartedCall {
    // The call's place among the calls this client sees, which is its chat
    // "index" whatever index the provider gave it.
    std::uint32_t position = 0;
    bool custom = false;
    std::string streamed_arguments;
  };

  ChatSseEncoder() = default;

  // A chunk from delta JSON text and the finish reason and logprobs as JSON
  // text ("null" when absent).
  std::string chunk(std::string_view delta_json, std::string_view finish_json = "null",
                    std::string_view logprobs_json = "null") const;
  // A chunk whose delta is {key: text}.
  std::string text_chunk(std::string_view key, std::string_view text) const;
  void displayed_reasoning(const events::Event& event, Frames& out);
  FramesResult tool_started(const events::Event::ToolCallStarted& e);
  FramesResult tool_arguments(const events::Event::ToolArgumentsDelta& e);
  FramesResult tool_completed(const events::Event::ToolCallCompleted& e);
  FramesResult terminal(const events::Event& event);
  FramesResult failure_terminal(const errors::Failure& failure);

  std::string id_;
  std::string model_;
  std::int64_t created_ = 0;
  bool include_usage_ = false;
  std::vector<std::string> ignored_parameters_;
  // The fixed text around each chunk's delta.
  std::string head_;          // {"id":…,"object":…,"created":…,"model":…
  std::string chunk_prefix_;  // data: {head},"choices":[{"index":0,"delta":
  std::string chunk_suffix_;  // }] [ignored parameters] }\n\n

  bool started_ = false;
  bool finished_ = false;
  std::optional<events::Usage> kept_usage_;
  ReasoningCarrierState carrier_{CallProtocol::chat};
  std::optional<std::string> sealed_reasoning_content_;
  std::shared_ptr<const ChatWebSearchAnnotator> web_search_;
  std::string web_search_text_;  // the output text streamed so far, with web search only
  std::shared_ptr<const UsageCounter> tool_search_;
  bool expose_reasoning_content_ = false;
  bool display_reasoning_ = false;
  reasoning_display::DisplayJoiner reasoning_joiner_;
  // By the provider's tool-call index.
  std::map<std::uint32_t, StartedCall> started_calls_;
};

}  // namespace encode
