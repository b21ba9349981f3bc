/*
 * Shows the gateway's own tool-search rounds to clients of three protocols. For Messages and
 * Responses each round becomes a fixed group of prelude events, which go to a streaming encoder or
 * into the builder of a whole body; Chat gets only a count in its usage. GatewayTools carries
 * borrowed views of the request through all of it, and the overloads taking an Admission build one
 * and forward. For a whole Responses SSE body, measuring and writing share one driver, so both
 * walk the same frames in the same order.
 */
#include "tool_presentation/tool_search.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/saturating.h"
#include "common/string_room.h"
#include "encode/public_id.h"
#include "encode_responses/aggregate/response_body.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "relay/retained_bytes.h"
#include "tool_search/usage.h"
#include "web_search/citations.h"
#include "web_search/presentation.h"

namespace tool_presentation {

namespace {

using events::Event;

constexpr std::string_view kSearchPrefix = "tool_search";
constexpr std::string_view kRegexTool = "tool_search_tool_regex";
constexpr std::string_view kBm25Tool = "tool_search_tool_bm25";

// Prelude keys count down from below the web search's 4294967295, modulo 2^32.
std::uint32_t messages_index(std::size_t round) { return static_cast<std::uint32_t>(4294967294ull - round); }
// Responses shows two items per round, so the step is two and the indexes never meet: round 0
// takes 4294967294 and 4294967293, round 1 takes 4294967292 and 4294967291.
std::uint32_t call_item_index(std::size_t round) { return static_cast<std::uint32_t>(4294967294ull - 2 * round); }
std::uint32_t output_item_index(std::size_t round) { return static_cast<std::uint32_t>(4294967293ull - 2 * round); }

// The search input as JSON text. A pattern round gives {"pattern": ...} whatever `query_key` says;
// any other round puts its query under `query_key`, which is "query" for Messages and "goal" for
// Responses. A round with no query gives an empty string, so the key is still there.
std::string input_json(const tool_search::ToolSearchRound& round, std::string_view query_key) {
  boost::json::object input;
  // The dereference relies on is_pattern_round() being true only when `pattern` is set.
  if (round.is_pattern_round()) {
    input["pattern"] = *round.pattern;
  } else {
    input[query_key] = round.query.value_or("");
  }
  return jsonio::compact_json(input);
}

// Clamps before narrowing, so a count too large for 32 bits stays at the maximum and does not wrap
// to a small number.
std::uint32_t round_count(std::span<const tool_search::ToolSearchRound> rounds) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(rounds.size(), UINT32_MAX));
}

// Adds the round count to a Chat usage object when the encoder asks. It holds the number alone,
// not the rounds, so it may outlive the GatewayTools it was made from.
class ChatRoundsCounter : public encode::UsageCounter {
 public:
  explicit ChatRoundsCounter(std::uint32_t rounds) : rounds_(rounds) {}
  void annotate(boost::json::object& usage) const override { tool_search::annotate_tool_search_usage_details(usage, rounds_); }

 private:
  std::uint32_t rounds_;
};

// The Messages counterpart, kept as its own class because that protocol's usage is annotated by a
// different function.
class MessagesRoundsCounter : public encode::UsageCounter {
 public:
  explicit MessagesRoundsCounter(std::uint32_t rounds) : rounds_(rounds) {}
  void annotate(boost::json::object& usage) const override { tool_search::annotate_messages_tool_search_usage(usage, rounds_); }

 private:
  std::uint32_t rounds_;
};

// Copies the borrowed admission so that the receiver has its own; a null pointer becomes an absent
// value.
std::optional<web_search::WebSearchAdmission> web_search_copy(const GatewayTools& tools) {
  if (tools.web_search == nullptr) return std::nullopt;
  return *tools.web_search;
}

// With no rounds the prelude is absent, not an empty one with a count of 0. Otherwise the events
// and their count are made from the same rounds and travel together.
std::optional<encode_responses::ToolSearchPrelude> responses_prelude(const GatewayTools& tools) {
  if (tools.rounds.empty()) return std::nullopt;
  return encode_responses::ToolSearchPrelude{responses_prelude_events(tools.rounds, tools.request_id),
                                             round_count(tools.rounds)};
}

}  // namespace

// `round` is the position in the list, so the order of the rounds decides the ids. Request "r1"
// and round 0 give "r1:tool_search:0". Nothing random or timed goes in, so building a prelude
// twice starts from the same seeds.
std::string round_seed(std::string_view request_id, std::size_t round) {
  std::string seed(request_id);
  seed += ":tool_search:";
  seed += std::to_string(round);
  return seed;
}

// The declared name wins even over the kind of round: "tool_search_x" is kept for a pattern round
// too, while "find_tools" on a query round becomes "tool_search_tool_bm25".
// completed_messages_body_for calls this again to take the name off its list, so the result must
// depend on the round alone.
std::string search_tool_name(const tool_search::ToolSearchRound& round) {
  if (round.declared_name && round.declared_name->starts_with(kSearchPrefix)) return *round.declared_name;
  return std::string(round.is_pattern_round() ? kRegexTool : kBm25Tool);
}

// Writes each round as a finished server tool call followed by its result, in the order of the
// rounds.
std::vector<Event> messages_prelude_events(std::span<const tool_search::ToolSearchRound> rounds, std::string_view request_id) {
  std::vector<Event> out;
  out.reserve(rounds.size() * 4);
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const tool_search::ToolSearchRound& round = rounds[i];
    // All four events of a round carry this one index; for round 2 it is 4294967292.
    const std::uint32_t index = messages_index(i);
    const std::string id = encode::stable_public_id("srvtoolu", round_seed(request_id, i));
    const std::string name = search_tool_name(round);
    const std::string input = input_json(round, "query");

    // A round that matched nothing still gets a result, with an empty reference list.
    boost::json::array references;
    for (const std::string& tool : round.matched) {
      references.push_back(boost::json::object{{"type", "tool_reference"}, {"tool_name", tool}});
    }
    boost::json::object content;
    content["type"] = "tool_search_tool_search_result";
    content["tool_references"] = std::move(references);
    boost::json::object result;
    result["type"] = "tool_search_tool_result";
    // Must equal the id of the call, since this is what ties the result to it.
    result["tool_use_id"] = id;
    result["content"] = std::move(content);

    events::CompletedToolCall call;
    call.id = id;
    call.name = name;
    call.arguments = input;
    // The order matters: the block is opened, its whole input sent as a single delta, the call
    // completed, and only then the result given. `call` is moved from here, so it cannot be used
    // after that.
    out.emplace_back(Event::ServerToolUseStarted{index, id, name});
    out.emplace_back(Event::ServerToolArgumentsDelta{index, input});
    out.emplace_back(Event::ServerToolUseCompleted{index, std::move(call)});
    out.emplace_back(Event::ServerToolResult{index, jsonio::compact_json(result)});
  }
  return out;
}

// Writes each round as two items, the call and its output, both already complete when they first
// appear.
std::vector<Event> responses_prelude_events(std::span<const tool_search::ToolSearchRound> rounds, std::string_view request_id) {
  std::vector<Event> out;
  out.reserve(rounds.size() * 4);
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const tool_search::ToolSearchRound& round = rounds[i];
    // One seed serves both items; the prefixes "tsc" and "tso" keep their ids apart.
    const std::string seed = round_seed(request_id, i);
    const std::string call_id = encode::stable_public_id("tsc", seed);
    const std::string output_id = encode::stable_public_id("tso", seed);

    boost::json::object call;
    call["type"] = "tool_search_call";
    call["id"] = call_id;
    // The round's own call id, repeated in the output item below to link the two. It is separate
    // from the generated `id`.
    call["call_id"] = round.call_id;
    call["status"] = "completed";
    call["execution"] = "server";
    // The arguments go out as a JSON object here, not as a string of JSON, so the text is parsed
    // back into a value.
    call["arguments"] = *jsonio::parse(input_json(round, "goal"));

    boost::json::array tools;
    // Full tool definitions are preferred. When the round has none, each matched name becomes a
    // minimal entry such as {"type":"function","name":"lookup"}; with no names either, the list is
    // empty.
    if (!round.matched_tools.empty()) {
      tools = boost::json::array(round.matched_tools.begin(), round.matched_tools.end());
    } else {
      for (const std::string& name : round.matched) {
        tools.push_back(boost::json::object{{"type", "function"}, {"name", name}});
      }
    }
    boost::json::object output;
    output["type"] = "tool_search_output";
    output["id"] = output_id;
    output["call_id"] = round.call_id;
    output["status"] = "completed";
    output["execution"] = "server";
    output["tools"] = std::move(tools);

    // Each item is rendered once and the same text used for its start and its completion, so the
    // two events cannot disagree.
    const std::string call_text = jsonio::compact_json(call);
    const std::string output_text = jsonio::compact_json(output);
    // The call's pair goes before the output's, and its higher index falls outside the output's.
    out.emplace_back(Event::HostedToolItemStarted{call_item_index(i), call_id, "tool_search_call", call_text});
    out.emplace_back(Event::HostedToolItemCompleted{call_item_index(i), call_id, "tool_search_call", call_text});
    out.emplace_back(Event::HostedToolItemStarted{output_item_index(i), output_id, "tool_search_output", output_text});
    out.emplace_back(Event::HostedToolItemCompleted{output_item_index(i), output_id, "tool_search_output", output_text});
  }
  return out;
}

// Both halves are set on every call, with an explicit nullopt where a tool is absent, so nothing
// from an earlier set-up stays in the encoder.
void configure_messages_encoder(encode_messages::MessagesSseEncoder& encoder, const GatewayTools& tools) {
  if (tools.web_search != nullptr) {
    encoder.set_web_search(web_search::messages_web_search(*tools.web_search, tools.request_id));
  } else {
    encoder.set_web_search(std::nullopt);
  }
  if (!tools.rounds.empty()) {
    // The events and the counter are built here from the rounds, with the count fixed at this
    // moment.
    encoder.set_tool_search(encode::MessagesDisclosure{messages_prelude_events(tools.rounds, tools.request_id),
                                                       std::make_shared<const MessagesRoundsCounter>(
                                                           round_count(tools.rounds))});
  } else {
    encoder.set_tool_search(std::nullopt);
  }
}

// No branches are needed, because both helpers return nullopt for an absent tool and that clears
// the setting.
void configure_responses_encoder(encode_responses::ResponsesSseEncoder& encoder, const GatewayTools& tools) {
  encoder.set_web_search(web_search_copy(tools));
  encoder.set_tool_search_prelude(responses_prelude(tools));
}

// Chat gets no prelude events: tool search reaches this encoder only as a counter for its usage,
// and web search as a shared object built from the admission. A null pointer clears either one.
void configure_chat_encoder(encode::ChatSseEncoder& encoder, const GatewayTools& tools) {
  if (tools.web_search != nullptr) {
    encoder.set_web_search(std::make_shared<const web_search::ChatWebSearch>(*tools.web_search));
  } else {
    encoder.set_web_search(nullptr);
  }
  if (!tools.rounds.empty()) {
    encoder.set_tool_search(std::make_shared<const ChatRoundsCounter>(round_count(tools.rounds)));
  } else {
    encoder.set_tool_search(nullptr);
  }
}

namespace {

// Feeds the events to an encoder whose closing frames are held back, each
// frame it gives to `frame`, and each held one, as it comes due, to `held`
// with the encoder (which takes it).
template <typename Frame, typename Held>
common::Expected<common::Ok, errors::PublicError> run_responses_sse(
    const GatewayTools& tools, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    std::span<const Event> events, const std::optional<std::string>& reasoning_carrier, Frame frame, Held held) {
  encode_responses::ResponsesSseEncoder encoder(tools.request_id, std::string(tools.alias), created_at,
                                                std::move(envelope));
  // The tools and the reasoning carrier are set before start(), so they are in place when the
  // first frames are made.
  configure_responses_encoder(encoder, tools);
  if (reasoning_carrier) {
    if (auto assigned = encoder.assign_reasoning_carrier(*reasoning_carrier); !assigned) {
      return common::unexpected(std::move(assigned).error());
    }
  }
  // Has to come before any frame is made, so that closing frames are left for `held` and not
  // returned among the ordinary ones.
  encoder.hold_closings();
  // Hands over the returned frames first, then drains the held ones before the next event is fed,
  // which keeps the output in stream order. The loop ends only because `held` takes a frame each
  // time; a callback that left it in place would spin forever.
  auto take = [&](const encode::Frames& frames) {
    for (const std::string& f : frames) frame(f);
    while (encoder.holds_frame()) held(encoder);
  };
  auto opened = encoder.start();
  if (!opened) return common::unexpected(std::move(opened).error());
  take(*opened);
  // The first failure stops the run. Frames already handed over are not recalled, so the caller
  // must drop what it has gathered, as both callers below do by returning the error.
  for (const Event& e : events) {
    auto fed = encoder.feed(e);
    if (!fed) return common::unexpected(std::move(fed).error());
    take(*fed);
  }
  return common::Ok{};
}

}  // namespace

common::Expected<std::string, errors::PublicError> encode_responses_sse(
    const GatewayTools& tools, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    std::span<const Event> events, const std::optional<std::string>& reasoning_carrier,
    std::optional<std::uint64_t> length) {
  std::string body;
  if (length) common::reserve_exactly(body, *length);
  // Ordinary frames are appended as they come; a held one is written by the encoder straight into
  // `body`, without a separate string for it.
  auto ran = run_responses_sse(
      tools, std::move(envelope), created_at, events, reasoning_carrier, [&body](std::string_view f) { body += f; },
      [&body](encode_responses::ResponsesSseEncoder& encoder) { encoder.append_next_held_frame(body); });
  if (!ran) return common::unexpected(std::move(ran).error());
  return body;
}

// Runs the same driver as encode_responses_sse but only adds up sizes. Frames of 120 and 80 bytes
// and a held one of 300 give a length of 500. The length fits a later write only if that write
// gets the same tools, envelope, time, events and carrier.
common::Expected<ResponsesSseSize, errors::PublicError> measure_responses_sse(
    const GatewayTools& tools, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    std::span<const Event> events, const std::optional<std::string>& reasoning_carrier) {
  ResponsesSseSize size;
  auto ran = run_responses_sse(
      tools, std::move(envelope), created_at, events, reasoning_carrier,
      [&size](std::string_view f) { size.length += f.size(); },
      [&size](encode_responses::ResponsesSseEncoder& encoder) { size.length += encoder.pass_held_frame(); });
  if (!ran) return common::unexpected(std::move(ran).error());
  // The encoder keeps what each event carries for its closing frames, in
  // texts grown by doubling: less than twice that.
  std::uint64_t carried = 0;
  // Saturating sums stay at the maximum where plain ones would wrap to a small figure. Events
  // retaining 3000 bytes in total give a `kept` of 6000.
  for (const Event& e : events) carried = common::saturating_add(carried, relay::event_retained_bytes(e));
  size.kept = common::saturating_add(carried, carried);
  return size;
}

common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_for(
    const GatewayTools& tools, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    std::span<const Event> events, const std::optional<std::string>& reasoning_carrier) {
  // The builder takes the web search and the prelude as arguments of their own, so `events` is
  // passed on unchanged. The Messages form below joins its prelude to the events instead.
  return encode_responses::aggregate::completed_responses_body_with_gateway_tools(
      tools.request_id, std::string(tools.alias), created_at, std::move(envelope), events, reasoning_carrier,
      web_search_copy(tools), responses_prelude(tools));
}

common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_for(
    const GatewayTools& tools, std::span<const Event> events,
    const std::optional<std::string>& sealed_reasoning_content, bool expose_reasoning_content,
    bool display_reasoning) {
  // An empty list to refer to when the pointer is null; being static, it outlives the reference
  // bound to it.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& ignored = tools.ignored_parameters != nullptr ? *tools.ignored_parameters : kNone;
  const std::optional<web_search::WebSearchAdmission> ws = web_search_copy(tools);
  // Without rounds there is nothing to put in front, so the caller's events are used directly and
  // not copied.
  if (tools.rounds.empty()) {
    return web_search::completed_messages_body_with_web_search(tools.request_id, tools.alias, events, ignored,
                                                               sealed_reasoning_content, expose_reasoning_content,
                                                               display_reasoning, ws);
  }
  // The prelude must come first, so that the searches are shown ahead of what the provider sent.
  // `events` itself stays untouched and is needed again below.
  std::vector<Event> combined = messages_prelude_events(tools.rounds, tools.request_id);
  combined.insert(combined.end(), events.begin(), events.end());
  auto done = web_search::completed_messages_body_with_web_search(tools.request_id, tools.alias, combined, ignored,
                                                                  sealed_reasoning_content, expose_reasoning_content,
                                                                  display_reasoning, ws);
  if (!done) return done;
  // The builder saw the prelude calls as well, so each round's search name is taken back out of
  // the tool names. The helper is given the provider's own `events`, not `combined`.
  for (const tool_search::ToolSearchRound& round : tools.rounds) {
    encode::forget_gateway_tool(done->tool_names, search_tool_name(round), events);
  }
  // The count is added to a usage that is already there; a body without one is left without.
  if (done->body.is_object()) {
    if (auto* usage = done->body.get_object().if_contains("usage")) {
      *usage = tool_search::annotate_messages_tool_search_usage(std::move(*usage), round_count(tools.rounds));
    }
  }
  return done;
}

// Edits the finished body in place. A body that is not an object is left alone, and missing
// members are skipped without an error.
void annotate_chat_completion_for(boost::json::value& body, const GatewayTools& tools) {
  boost::json::object* object = body.if_object();
  if (object == nullptr) return;
  if (tools.web_search != nullptr) {
    // The path to the first choice's message is checked step by step here, so the at() calls
    // below, which throw on a missing key, find what they ask for. Only the first choice is
    // annotated.
    const boost::json::array* choices = nullptr;
    if (const auto* c = object->if_contains("choices")) choices = c->if_array();
    if (choices != nullptr && !choices->empty() && choices->front().is_object() &&
        choices->front().get_object().contains("message")) {
      boost::json::value& message = object->at("choices").get_array().front().get_object().at("message");
      // Stays empty when the content is null or not a string; the citations are still worked out
      // and the annotations still set.
      std::string_view text;
      if (const auto* m = message.if_object()) {
        if (const auto* content = m->if_contains("content"); content != nullptr && content->is_string()) {
          text = content->get_string();
        }
      }
      // Must be computed before "annotations" is inserted: `text` points into the message, and
      // adding a member can move the ones already there.
      boost::json::array citations = web_search::url_citations(text, tools.web_search->results, false);
      if (auto* m = message.if_object()) (*m)["annotations"] = std::move(citations);
      if (auto* usage = object->if_contains("usage")) {
        web_search::annotate_usage_details(*usage, *tools.web_search);
      }
    }
  }
  // Not tied to the web search above, and run without rounds too, when the count passed is 0.
  if (auto* usage = object->if_contains("usage")) {
    tool_search::annotate_tool_search_usage_details(*usage, round_count(tools.rounds));
  }
}

void disclose_dropped(std::vector<std::string>& ignored_parameters) {
  constexpr std::string_view kDropped = "tool_search->dropped(after_output)";
  // The search makes a repeated call harmless: the entry is added once and the rest of the list
  // keeps its order.
  if (std::find(ignored_parameters.begin(), ignored_parameters.end(), kDropped) == ignored_parameters.end()) {
    ignored_parameters.emplace_back(kDropped);
  }
}

void disclose_dropped(admission::Admission& admission) {
  disclose_dropped(admission.ignored_parameters);
  // An admission without an envelope gets the default one, so there is a list to write to; the
  // admission therefore always has an envelope afterwards.
  if (!admission.envelope) admission.envelope = encode_responses::envelope::ResponsesEnvelope::default_envelope();
  disclose_dropped(admission.envelope->ignored_parameters);
}

errors::Failure withheld_overflow_failure() {
  // The message is fixed text, so no tool name or count from the dial appears in it.
  return errors::Failure::make(errors::FailureClass::internal, "gateway tool search calls exceeded the per-dial bound");
}

// Copies nothing large: the web search pointer leads into the admission's optional and the last
// one to its own list. The admission must outlive the result, and its web search must not be reset
// or its rounds replaced while the result is in use.
GatewayTools gateway_tools(const admission::Admission& admission) {
  return GatewayTools{admission.request_id, admission.alias,
                      admission.web_search ? &*admission.web_search : nullptr, admission.tool_search_rounds,
                      &admission.ignored_parameters};
}

void configure_messages_encoder_for(encode_messages::MessagesSseEncoder& encoder,
                                    const admission::Admission& admission) {
  // The borrowed view is a temporary that lasts until the call returns; the same holds for the
  // forwarding overloads below.
  configure_messages_encoder(encoder, gateway_tools(admission));
}

void configure_responses_encoder(encode_responses::ResponsesSseEncoder& encoder,
                                 const admission::Admission& admission) {
  configure_responses_encoder(encoder, gateway_tools(admission));
}

common::Expected<std::string, errors::PublicError> encode_responses_sse(
    const admission::Admission& admission, std::size_t route_index, std::int64_t created_at,
    std::span<const Event> events, const std::optional<std::string>& reasoning_carrier,
    std::optional<std::uint64_t> length) {
  // To reuse a measured `length`, pass the same `route_index` here as to measure_responses_sse,
  // since the envelope is chosen by it.
  return encode_responses_sse(gateway_tools(admission), admission.responses_envelope_at(route_index), created_at,
                              events, reasoning_carrier, length);
}

common::Expected<ResponsesSseSize, errors::PublicError> measure_responses_sse(
    const admission::Admission& admission, std::size_t route_index, std::int64_t created_at,
    std::span<const Event> events, const std::optional<std::string>& reasoning_carrier) {
  return measure_responses_sse(gateway_tools(admission), admission.responses_envelope_at(route_index), created_at,
                               events, reasoning_carrier);
}

common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_for(
    const admission::Admission& admission, std::size_t route_index, std::int64_t created_at,
    std::span<const Event> events, const std::optional<std::string>& reasoning_carrier) {
  return completed_responses_body_for(gateway_tools(admission), admission.responses_envelope_at(route_index),
                                      created_at, events, reasoning_carrier);
}

common::Expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_for(
    const admission::Admission& admission, std::span<const Event> events,
    const std::optional<std::string>& sealed_reasoning_content, bool expose_reasoning_content,
    bool display_reasoning) {
  // Takes no route index, because the Messages body is built without a Responses envelope.
  return completed_messages_body_for(gateway_tools(admission), events, sealed_reasoning_content,
                                     expose_reasoning_content, display_reasoning);
}

void annotate_chat_completion_for(boost::json::value& body, const admission::Admission& admission) {
  annotate_chat_completion_for(body, gateway_tools(admission));
}

}  // namespace tool_presentation
