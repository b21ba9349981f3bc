#include "route_responses/results.h"

#include <algorithm>
#include <memory>

#include "common/saturating.h"
#include "dialects/readers.h"
#include "responses_retention/continuation/continuation.h"
#include "responses_retention/retention.h"
#include "tool_presentation/tool_search.h"

namespace route_responses {

namespace asio = boost::asio;
using events::Event;

namespace {

common::Expected<encode::AggregatedCompletion, errors::PublicError> body(const route_road::Admitted& a,
                                                                         std::span<const Event> events,
                                                                         const route_road::Shown& shown) {
  return tool_presentation::completed_responses_body_for(a.admission, shown.depth, a.created, events, shown.carrier);
}

common::Expected<std::string, errors::PublicError> stream(const route_road::Admitted& a,
                                                          std::span<const Event> events,
                                                          const route_road::Shown& shown) {
  return tool_presentation::encode_responses_sse(a.admission, shown.depth, a.created, events, shown.carrier,
                                                 shown.stream_length);
}

common::Expected<route_road::StreamSize, errors::PublicError> stream_size(const route_road::Admitted& a,
                                                                          std::span<const Event> events,
                                                                          const route_road::Shown& shown) {
  auto measured = tool_presentation::measure_responses_sse(a.admission, shown.depth, a.created, events, shown.carrier);
  if (!measured) return common::unexpected(std::move(measured).error());
  return route_road::StreamSize{measured->length, measured->kept};
}

// Room for the "remember" argument above what the answer's room holds.
class ArgumentAbove final : public responses_retention::ArgumentRoom {
 public:
  ArgumentAbove(route_road::AnswerRoom& room, std::uint64_t below) : room_(room), below_(below) {}
  asio::awaitable<bool> cover(std::uint64_t total) override {
    co_return co_await room_.take(common::saturating_add(below_, total));
  }

 private:
  route_road::AnswerRoom& room_;
  std::uint64_t below_;
};

// The collected answer is remembered for continuation. It is paid for once
// settled: a continuation that could not be stored does not take it from the
// client. Each copy is counted before it is made, and what it was made from
// let go as soon as it is: the memory from the events, which then go, the
// argument from the memory, which goes before the interpreter's copy is
// made: beside the answer's text, two copies of it at most at any time.
asio::awaitable<void> remember(const route_road::Admitted& a, std::vector<Event> events,
                               const std::optional<std::string>& carrier, route_road::AnswerRoom& room) {
  const std::string& request_id = a.admission.request_id;
  const std::uint64_t gathered = route_road::events_bytes(events);
  const std::uint64_t with_events = room.taken();
  const std::uint64_t answer = with_events - std::min(gathered, with_events);
  // The memory copies what the events carry, and holds no more than they.
  const std::uint64_t with_memory = common::saturating_add(with_events, gathered);
  if (!co_await room.take(with_memory)) {
    responses_retention::log_not_remembered(request_id,
                                            dialects::reply_over_budget("remember", with_memory).public_error());
    co_return;
  }
  auto retention = std::make_unique<responses_retention::ResponsesRetention>();
  for (const Event& e : events) retention->track(e);
  std::vector<Event>().swap(events);
  (void)co_await room.take(common::saturating_add(answer, gathered));

  ArgumentAbove beside_memory(room, common::saturating_add(answer, gathered));
  auto argument = co_await responses_retention::counted_remember_argument(request_id, *retention, carrier, beside_memory);
  retention.reset();
  if (argument && *argument) {
    ArgumentAbove beside_answer(room, answer);
    auto remembered = co_await responses_retention::hand_on_remember_argument(a.state, std::move(**argument),
                                                                              a.deadline, beside_answer);
    if (!remembered) argument = common::unexpected(std::move(remembered).error());
  }
  if (!argument) responses_retention::log_not_remembered(request_id, argument.error());
  (void)co_await room.take(answer);
}

}  // namespace

const route_road::Encoders kResponsesEncoders{
    .protocol = encode::CallProtocol::responses,
    .body = body,
    .stream = stream,
    .stream_size = stream_size,
    .rendered = remember,
};

}  // namespace route_responses
