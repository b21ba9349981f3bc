#pragma once
// The one ending of every whole answer on the model road, whoever decided
// it: the ladder (an attempt settled without a commit) or the route (a
// committed attempt's output, collected and perhaps judged by the output
// guardrail). The answer is rendered before its attempt's final settle, so
// that an answer the encoder refuses is never settled as a success; it goes
// out once its account was taken, published for replay under a lease. A
// route supplies its encoders and what it does differently.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "admission/admission.h"
#include "common/expected.h"
#include "encode/aggregated.h"
#include "encode/tool_call_ids.h"
#include "errors/public_error.h"
#include "events/event.h"
#include "events/usage.h"
#include "route_road/answer_room.h"
#include "route_road/road.h"
#include "waterfall/records.h"

namespace route_road {

// What a whole answer shows besides its events: the serving rung, the
// sealed reasoning carrier, and whether reasoning is exposed or displayed.
struct Shown {
  std::size_t depth = 0;
  std::optional<std::string> carrier;
  admission::ReasoningSwitches switches;
  // The whole event-stream body's length once measured (`stream_size`):
  // it is written into room of exactly that size.
  std::optional<std::uint64_t> stream_length;
};

// What writing a whole event-stream body takes: its length, and what its
// encoder keeps of the events beside it meanwhile.
struct StreamSize {
  std::uint64_t length = 0;
  std::uint64_t kept = 0;
};

// A route's renderings of a whole answer, and what it does differently.
struct Encoders {
  // The protocol the reasoning carrier is sealed for.
  encode::CallProtocol protocol = encode::CallProtocol::chat;
  // The whole JSON body.
  common::Expected<encode::AggregatedCompletion, errors::PublicError> (*body)(
      const Admitted& admitted, std::span<const events::Event> events, const Shown& shown) = nullptr;
  // The whole event-stream body.
  common::Expected<std::string, errors::PublicError> (*stream)(const Admitted& admitted,
                                                               std::span<const events::Event> events,
                                                               const Shown& shown) = nullptr;
  // Measures the whole event-stream body without writing it, for a
  // protocol whose closing frames repeat the answer's text; none: its body
  // holds the text about once, counted as twice the text beside the events.
  common::Expected<StreamSize, errors::PublicError> (*stream_size)(const Admitted& admitted,
                                                                  std::span<const events::Event> events,
                                                                  const Shown& shown) = nullptr;
  // An answer the ladder decided shows the serving rung's reasoning (else
  // none is shown).
  bool settled_shows_reasoning = false;
  // A collected answer with nothing to show that is settled as an empty
  // completion; none: only the ladder decides empty completions.
  bool (*empty)(std::span<const events::Event> events, const encode::AggregatedCompletion& completion,
                const std::optional<events::Usage>& usage) = nullptr;
  // Runs once a collected answer is written, before its settle (the answer
  // is paid for once settled: this step cannot take it from the client). It
  // takes the events, counted in the answer's room, and lets them go as
  // soon as it has what it needs of them; what it makes is counted in the
  // room above what the room holds, and given back before it returns.
  boost::asio::awaitable<void> (*rendered)(const Admitted& admitted, std::vector<events::Event> events,
                                           const std::optional<std::string>& carrier, AnswerRoom& room) = nullptr;
};

// The committed attempt's output, collected whole.
struct Collected {
  std::vector<events::Event> events;
  // What the attempt observed while it was collected.
  std::optional<events::Usage> usage;
  std::vector<std::string> tool_names;
  admission::ServedAttempt served;
};

// An attempt the ladder decided without committing it: rendered without a
// carrier, then its owed account settled.
boost::asio::awaitable<Response> settled_answer(Admitted& admitted, waterfall::SettledAttempt settled,
                                                const Encoders& encoders);

// A collected output of the committed attempt: sealed, rendered, then
// settled; `stream` when the client gets one whole event-stream body.
// `room` holds what the output was charged while it was gathered; each copy
// made from it is counted there before it is made.
boost::asio::awaitable<Response> settled_answer(Admitted& admitted, Collected output, bool stream,
                                                const Encoders& encoders, AnswerRoom& room);

// The committed attempt drained whole (`guarded`: and judged by the
// buffered output guardrail, a requested stream then answered as one whole
// event-stream body), then `settled_answer`.
boost::asio::awaitable<Response> collected_answer(Admitted& admitted,
                                                  std::unique_ptr<waterfall::CommittedAttempt> attempt, bool guarded,
                                                  const Encoders& encoders);

}  // namespace route_road
