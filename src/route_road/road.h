#pragma once
// The road the model routes share from a request's arrival to its attempt
// outcome: body, key, authentication, the idempotent claim, admission, the
// attempt guard, the request permit, the attempt ladder and capture's
// checkpoint. A route names what differs in its `Surface` and answers the
// outcome its own way; every answer from the outcome on passes through
// `captured`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "admission/admission.h"
#include "capture/port.h"
#include "common/expected.h"
#include "errors/public_error.h"
#include "replay/key.h"
#include "replay/store/store.h"
#include "respond/request_budget.h"
#include "runtime/event.h"
#include "runtime/semaphore.h"
#include "server/app_state.h"
#include "server/http/request.h"
#include "server/http/response.h"
#include "settlement/guard/guard.h"
#include "waterfall/records.h"

namespace route_road {

using Clock = std::chrono::steady_clock;
using server::http::Request;
using server::http::Response;

using KeyReader = common::Expected<std::string, errors::PublicError> (*)(const server::http::Headers&);
using ErrorRenderer = Response (*)(const errors::PublicError&);

// The idempotency headers of a route that reads them, as Latin-1 text.
struct RequestIds {
  std::optional<std::string> idempotency_key;
  std::optional<std::string> client_request_id;
};

// A caller the control plane authenticated, with its body as UTF-8 text
// (or, on a route that reads its input its own way, the text it admits).
struct Caller {
  std::string key;
  std::string body;
  // How the body goes into the control-plane arguments, judged once.
  respond::BodyForm form;
};

struct Surface;

// What an admit argument is written from.
struct ArgumentInput {
  const Surface& surface;
  const Request& request;
  const Caller& caller;
  const RequestIds& ids;
  // The replay key a keyed request claimed.
  const std::optional<replay::ReplayKey>& leased;
  Clock::time_point deadline;
};
using ArgumentWriter = std::string (*)(const ArgumentInput&);
using ArgumentBytes = std::uint64_t (*)(const ArgumentInput&);

// What one route does differently on the shared road.
struct Surface {
  // The control-plane method that admits the request.
  const char* method = "admit";
  // The "surface" member of the claim and admit arguments; none leaves it out.
  std::optional<std::string_view> name;
  // Keyed requests claim a replay entry; the idempotency headers are read
  // and sent.
  bool replayable = false;
  // The `anthropic-beta` header goes to the control plane.
  bool anthropic_beta = false;
  // Chat clients may receive provider log probabilities: the admission must
  // preserve them and the relay retains them.
  bool chat_probabilities = false;
  // The messages protocol (capture keeps shown thinking out of reasoning).
  bool messages_protocol = false;
  // Output is inspected in the Responses shape (else chat and messages).
  bool responses_shape = false;
  // An attempt that ends without output is still remembered for
  // continuation: the ladder receives the "remember" argument of an empty
  // output.
  bool remembers = false;
  // The x-client-request-id header is read and echoed in the served
  // headers (a replayable route always reads it).
  bool echoes_client_request_id = false;
  KeyReader key = nullptr;
  ErrorRenderer render = nullptr;
  // The admit argument (none: the model road's), and what writing it holds
  // at most (none: `respond::body_argument_bytes`).
  ArgumentWriter argument = nullptr;
  ArgumentBytes argument_bytes = nullptr;
};

// A request that reached its attempt outcome. Members are released in the
// reverse of their order here: the record's hold until the tee, the capture
// handle, the permit, the outcome, the guard, the admission, then a lease
// still held.
struct Admitted {
  server::AppState state;
  // The request's memory account (see `Entry`).
  std::unique_ptr<respond::RequestBudget> budget;
  const Surface* surface = nullptr;
  Clock::time_point started;
  Clock::time_point deadline;
  std::optional<std::string> client_request_id;
  std::optional<replay::OwnerLease> lease;
  admission::Admission admission;
  std::optional<settlement::AttemptGuard> guard;
  waterfall::Won outcome;
  std::optional<runtime::Permit> permit;
  // Whole seconds since the Unix epoch, read once after the outcome.
  std::int64_t created = 0;
  std::shared_ptr<capture::collector::Collector> collector;
  std::string capture_request_id;
  // The request's `settling` flag (none on HTTP).
  std::shared_ptr<runtime::Event> settling;
  // The record, from the admission's document until `captured` tees the
  // answer, with the head of a whole answer waiting for its account
  // (`hold_back`): dropped before the tee (while the attempts run, too), it
  // finishes the request's record.
  capture::HeldBack held_back;
};

// Either the finished answer of a refusal before the outcome (never
// captured), or the admitted request.
using Arrival = std::variant<Response, Admitted>;

// How a caller's body is taken: read into trees, where an integer 64 bits
// cannot carry would be rounded (refused), or passed on as its text, whose
// numbers stay as written.
enum class BodyUse : bool { read, passed_as_text };

// What a route sets aside for a request's body before it asks anything of
// the control plane: what it will build from it.
using Reservation = std::uint64_t (*)(std::string_view body, const server::http::Headers& headers);

// Reads the body and the key, authenticates the key, then checks that the
// body is UTF-8 (and, for a body that is read, that no integer in it is
// wider than 64 bits); a refusal is rendered by the surface. What
// `reservation` names is set aside first (none: the road's
// `body_reservation`). The work over the body's text runs as one job, on
// the pool for a large body.
boost::asio::awaitable<common::Expected<Caller, Response>> read_caller(const server::AppState& state,
                                                                       Request& request, const Surface& surface,
                                                                       Clock::time_point deadline,
                                                                       BodyUse use = BodyUse::read,
                                                                       Reservation reservation = nullptr);

// What the tree read from a JSON `text` holds, as the reader charges it,
// estimated in one pass over the text without building it: its values,
// containers and members, and the room of its longer strings.
std::uint64_t tree_estimate(std::string_view text);

// What the road derives from a body at most: the admission reply (the body
// passed through) beside its document as the reader builds it, with the
// reader's room for the values still to be placed. The document and the
// bytes sent upstream come once that room is gone, and the admit argument
// (the body escaped) before the reply; a payload's copy stripped or given
// logprobs is charged beyond it.
std::uint64_t body_reservation(std::string_view body);

// The text `write` makes from a body of `body_bytes` (an argument that
// carries it), written off the loop for a large body; none when writing it
// failed.
boost::asio::awaitable<std::optional<std::string>> write_over_body(std::size_t body_bytes,
                                                                   std::function<std::string()> write);

// Sets aside on the request's account `bytes` for what will be derived
// from its body; false when the process cannot take it now.
bool reserve_for_body(Request& request, std::uint64_t bytes);

// Runs the road up to the outcome.
boost::asio::awaitable<Arrival> travel(server::AppState state, Request& request, const Surface& surface);

// The answer after the outcome, teed into the request's capture.
boost::asio::awaitable<Response> captured(Admitted& admitted, Response answer);

// `answer`, a whole answer about to wait for its account: should the request
// be dropped before the answer is teed, its capture record is finished with
// this answer's head (rather than none), as a client that went away.
void hold_back(Admitted& admitted, const Response& answer);

// An outcome that is a public error: a held lease is abandoned first.
Response refuse(Admitted& admitted, const errors::PublicError& error);

// The relay's allowance for progress while a committed attempt is
// collected or streamed: the rung's `timeout_seconds` (at least 1 ms, at
// most `kMaxCollectTime`), 60 s when `depth` lies outside the route.
inline constexpr std::chrono::seconds kMaxCollectTime{86'400};
Clock::duration collect_time(const admission::Admission& admission, std::size_t depth);

// The input-token estimate the ladder receives: a quarter per body byte.
double input_token_estimate(std::size_t body_bytes);

// A 200 event-stream head over `body`; invalid served headers are left out.
Response stream_head(const admission::HeaderPairs& served, std::shared_ptr<server::http::BodyReceiver> body);

// The escalation answer when `reply`, the reply of `method`, is an object
// holding "escalate" (counted under its class, with its line), else none.
std::optional<errors::PublicError> escalation(std::string_view method, const boost::json::value& reply);

// What is read of a control-plane reply before its record, from its text
// with no tree: whether it is one JSON document (a reply that is not gets
// its contract line), and the escalation answer when it is an object
// holding "escalate" (counted under its class, with its line).
struct ReplyHead {
  bool well_formed = false;
  std::optional<errors::PublicError> escalated;
};
ReplyHead read_reply_head(std::string_view method, std::string_view reply);

// 500 "internal_error" with the cannot-serve message of an escalation.
errors::PublicError escalated_error();

}  // namespace route_road
