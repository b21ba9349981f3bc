#include "route_road/ending.h"

#include <algorithm>
#include <utility>

#include "common/saturating.h"
#include "jsonio/budget.h"
#include "relay/collect.h"
#include "respond/respond.h"
#include "respond/results.h"
#include "respond/sealing.h"
#include "route_road/answer_room.h"
#include "route_road/collected.h"
#include "route_road/reply.h"

namespace route_road {

namespace asio = boost::asio;
using events::Event;

namespace {

// A collected answer that ends in `failure` before its settle: the attempt
// is settled "failed", the key given up, and the error shown (rendered
// first, and held back while it waits for its account).
asio::awaitable<Response> failed(Admitted& a, std::vector<std::string> tool_names,
                                 std::optional<events::Usage> usage, errors::Failure failure,
                                 const errors::PublicError& error) {
  Response answer = a.surface->render(error);
  hold_back(a, answer);
  co_await a.guard->settle("failed", std::move(tool_names), std::move(usage), std::move(failure), true);
  replay::give_up(a.lease);
  co_return answer;
}

asio::awaitable<Response> refused(Admitted& a, std::vector<std::string> tool_names,
                                  std::optional<events::Usage> usage, const errors::PublicError& error) {
  co_return co_await failed(a, std::move(tool_names), std::move(usage),
                            errors::Failure::boundary(respond::refused_output_failure(error)), error);
}

// An answer its room cannot be made for: the gateway's own refusal.
asio::awaitable<Response> no_room(Admitted& a, std::vector<std::string> tool_names,
                                  std::optional<events::Usage> usage, const AnswerRoom& room) {
  const errors::Failure failure = room.refusal();
  co_return co_await failed(a, std::move(tool_names), std::move(usage), failure, failure.public_error());
}

}  // namespace

asio::awaitable<Response> settled_answer(Admitted& a, waterfall::SettledAttempt settled, const Encoders& encoders) {
  std::vector<Event>& events = settled.events;
  waterfall::OwedAccount& account = settled.account;
  // A refusal is settled as the ladder decided; only its text is shown. A
  // converted refusal forms no reasoning carrier.
  const bool refusal = respond::convert_refusal(events).has_value();
  const Event::Failed* failure = refusal || events.empty() ? nullptr : events.back().get_if<Event::Failed>();
  if (failure != nullptr && !a.admission.stream) {
    const errors::PublicError error = relay::collection_public_error(errors::Failure::boundary(failure->failure));
    co_return co_await answer_refused(a, std::move(account), error);
  }
  const admission::HeaderPairs served = admission::served_headers(
      a.admission, a.client_request_id,
      admission::ServedAttempt{settled.depth, settled.replay_repair, settled.empty_completion});
  Shown shown{settled.depth, std::nullopt, {}, std::nullopt};
  if (encoders.settled_shows_reasoning && failure == nullptr) {
    shown.switches = a.admission.reasoning_switches_at(settled.depth);
  }
  if (a.admission.stream) {
    auto body = encoders.stream(a, events, shown);
    if (!body) co_return co_await answer_refused(a, std::move(account), body.error());
    // The stream the client asked for, ending in its failure frames; a
    // failed answer is never kept for replay.
    if (failure != nullptr) replay::give_up(a.lease);
    HeldAnswer held = held_sse(std::move(a.lease), a.admission.request_id, served, std::move(*body));
    co_return co_await answer_held(a, std::move(account), std::move(held));
  }
  auto aggregate = encoders.body(a, events, shown);
  if (!aggregate) co_return co_await answer_refused(a, std::move(account), aggregate.error());
  if (aggregate->failure) {
    std::optional<errors::Failure> failed = errors::Failure::boundary(*aggregate->failure);
    const errors::PublicError error = failed->public_error();
    co_return co_await answer_refused(a, std::move(account), error, std::move(failed));
  }
  AnswerRoom room(a);
  room.measure(aggregate->body);
  std::optional<std::string> text = co_await room.write(aggregate->body);
  if (!text) {
    std::optional<errors::Failure> failed = room.refusal();
    const errors::PublicError error = failed->public_error();
    co_return co_await answer_refused(a, std::move(account), error, std::move(failed));
  }
  room.hand_over(*text);
  HeldAnswer held = held_json(std::move(a.lease), a.admission.request_id, served, std::move(*text));
  co_return co_await answer_held(a, std::move(account), std::move(held));
}

asio::awaitable<Response> settled_answer(Admitted& a, Collected output, bool stream, const Encoders& encoders,
                                         AnswerRoom& room) {
  std::vector<Event>& events = output.events;
  const std::optional<errors::Failure> refusal = respond::convert_refusal(events);
  const std::size_t depth = output.served.route_depth;

  // A refused answer is not continued from: nothing is sealed for it.
  Shown shown{depth, std::nullopt, a.admission.reasoning_switches_at(depth), std::nullopt};
  if (!refusal) {
    auto sealed = co_await respond::seal_reasoning_events(*a.state.bridge, a.admission.request_id, events, depth,
                                                          encoders.protocol);
    if (!sealed) {
      const errors::Failure failure = errors::Failure::boundary(sealed.error());
      co_return co_await failed(a, std::move(output.tool_names), std::move(output.usage), failure,
                                failure.public_error());
    }
    shown.carrier = std::move(*sealed);
  }

  // Building the answer holds its tree and the builder's own copy of its
  // text beside the events, each about as large as they are.
  const std::uint64_t gathered = events_bytes(events);
  if (!co_await room.take(common::saturating_add(gathered, 2 * std::min(gathered, relay::kMaxCollectedBytes)))) {
    co_return co_await no_room(a, std::move(output.tool_names), std::move(output.usage), room);
  }
  auto completion = encoders.body(a, events, shown);
  if (!completion) co_return co_await refused(a, std::move(output.tool_names), std::move(output.usage), completion.error());
  std::optional<events::Usage> usage = completion->kept_usage ? completion->kept_usage : output.usage;
  // A body builder may show a refusal as its failure: the client sees the
  // builder's failure, as the protocol's stream shows refusal text, while
  // the attempt is settled with the refusal the provider ended with. A
  // stream shows it as its text.
  if (completion->failure && !(refusal && stream)) {
    const errors::Failure shown_failure = errors::Failure::boundary(*completion->failure);
    const errors::Failure failure = refusal ? *refusal : shown_failure;
    co_return co_await failed(a, completion->tool_names, std::move(usage), failure, shown_failure.public_error());
  }
  if (!refusal && encoders.empty != nullptr) {
    output.served.empty_completion = encoders.empty(events, *completion, output.usage);
  }

  // The text comes beside the tree (a whole event stream in its place: its
  // frames carry the text up to twice, its encoder keeps a copy meanwhile),
  // counted before it is written. A stream whose closing frames each show
  // the whole text is measured first, its encoder keeping no more than the
  // room held for the tree meanwhile, then written into room of exactly its
  // length, beside what its encoder keeps.
  const std::uint64_t text = room.measure(completion->body);
  if (stream) completion->body = nullptr;
  std::uint64_t building = stream ? common::saturating_add(2 * text, gathered) : text;
  if (stream && encoders.stream_size != nullptr) {
    auto size = encoders.stream_size(a, events, shown);
    if (!size) co_return co_await refused(a, completion->tool_names, std::move(usage), size.error());
    shown.stream_length = size->length;
    building = common::saturating_add(jsonio::string_bytes(size->length), size->kept);
  }
  if (!co_await room.take(common::saturating_add(gathered, building))) {
    co_return co_await no_room(a, completion->tool_names, std::move(usage), room);
  }
  std::string sse_body;
  std::optional<std::string> written;
  if (stream) {
    auto sse = encoders.stream(a, events, shown);
    if (!sse) co_return co_await refused(a, completion->tool_names, std::move(usage), sse.error());
    sse_body = std::move(*sse);
  } else {
    // Written before the route keeps what it keeps of the answer, so that
    // the tree is gone by then; the events stay for that step alone.
    if (encoders.rendered == nullptr) std::vector<Event>().swap(events);
    written = co_await room.write(completion->body, events.empty() ? 0 : gathered);
    if (!written) co_return co_await no_room(a, completion->tool_names, std::move(usage), room);
  }
  // Nothing else reads the events past here. (The step is made outside the
  // awaited expression: g++ 12 may destroy its temporaries twice.)
  if (encoders.rendered != nullptr) {
    auto rendering = encoders.rendered(a, std::move(events), shown.carrier, room);
    co_await std::move(rendering);
  }
  std::vector<Event>().swap(events);

  waterfall::OwedAccount account{completion->incomplete ? "incomplete" : "completed", completion->tool_names,
                                 std::move(usage), std::nullopt};
  if (refusal) {
    account.outcome = "failed";
    account.failure = refusal;
  } else if (output.served.empty_completion) {
    account.outcome = "failed";
    account.failure = errors::Failure::empty_completion();
  }
  // A keyed answer is published by the settlement's delivery once its
  // account is taken, even should this client leave meanwhile.
  const admission::HeaderPairs headers = admission::served_headers(a.admission, a.client_request_id, output.served);
  std::optional<HeldAnswer> held;
  if (stream) {
    room.hand_over(sse_body);
    held = held_sse(std::move(a.lease), a.admission.request_id, headers, std::move(sse_body));
  } else {
    room.hand_over(*written);
    held = held_json(std::move(a.lease), a.admission.request_id, headers, std::move(*written));
  }
  // The answer follows its account (the guard tells a reader with a
  // deadline of its own to wait for it).
  held->response.settling = a.settling;
  co_return co_await answer_held(a, std::move(account), std::move(*held));
}

asio::awaitable<Response> collected_answer(Admitted& a, std::unique_ptr<waterfall::CommittedAttempt> attempt,
                                           bool guarded, const Encoders& encoders) {
  // The answer is charged as it is gathered and built, in its turn, until
  // it is handed to its writer.
  AnswerRoom room(a);
  Events events = co_await collect(a, *attempt, room.claim());
  if (!events) co_return a.surface->render(events.error());
  if (guarded) {
    events = co_await guard_output(a, *attempt, std::move(*events));
    if (!events) co_return a.surface->render(events.error());
  }
  Collected output{std::move(*events), attempt->usage, attempt->tool_names, served_facts(*attempt)};
  co_return co_await settled_answer(a, std::move(output), guarded && a.admission.stream, encoders, room);
}

}  // namespace route_road
