/*
 * Carries an audio request from its measured input to the finished response. The deadline is
 * checked, the caller admitted through the surface of its route, the ladder run, the usage settled
 * and the body handed over, in that order, and a failure at any step returns an error response
 * instead of going on. The admitted entry supplies the deadline, guard and budget that the later
 * steps share, so it stays alive until the coroutine returns.
 */
#include "route_audio/serve.h"

#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "jsonio/compact_json.h"
#include "respond/request_budget.h"
#include "respond/respond.h"
#include "respond/served.h"
#include "route_audio/admission.h"
#include "route_audio/ladder.h"
#include "route_road/admit.h"
#include "settlement/guard/guard.h"

namespace route_audio {

namespace {

using Clock = std::chrono::steady_clock;
using server::http::Response;

// The early return matters because a negative difference cast to unsigned would become a huge
// allowance. Fractions are cut off, so 1.9 ms left gives 1 and 0.4 ms gives 0.
std::uint64_t remaining_milli(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<std::uint64_t>(ms);
}

Response internal_error() { return respond::error_response(errors::PublicError::internal_error()); }

// The key, the time left, the payload text under `payload_key`, then the
// app identity headers.
std::string argument(const route_road::ArgumentInput& in, std::string_view payload_key) {
  boost::json::value argument = boost::json::object();
  boost::json::object& fields = argument.get_object();
  fields["raw_key"] = in.caller.key;
  // Measured when the argument is written, so time already spent on reading the input is not
  // offered again.
  fields["remaining_milli"] = remaining_milli(in.deadline);
  fields[payload_key] = in.caller.body;
  respond::with_app_identity(argument, in.request.headers);
  return jsonio::compact_json(argument);
}

std::string transcription_argument(const route_road::ArgumentInput& in) { return argument(in, "upload"); }
std::string speech_argument(const route_road::ArgumentInput& in) { return argument(in, "body"); }

// The written text, and the key and payload copied into the value it is
// written from.
std::uint64_t argument_bytes(const route_road::ArgumentInput& in) {
  // The three terms are held at the same time while the argument is being written, so they are
  // added up and not reduced to the largest.
  return respond::body_argument_bytes(in.caller.key, in.caller.form, in.request.headers) +
         jsonio::string_bytes(in.caller.key.size()) + jsonio::string_bytes(in.caller.body.size());
}

// Starts from the ordinary one-body surface and replaces its size estimate, because the writer
// here builds a tree holding copies of the key and payload.
route_road::Surface surface(const char* method, route_road::ArgumentWriter writer) {
  route_road::Surface s = route_road::one_body_surface(method, writer);
  s.argument_bytes = argument_bytes;
  return s;
}

// The admission spec keeps a pointer to one of these two, so they live at namespace scope and
// outlast the suspensions of any request.
const route_road::Surface kTranscription = surface("admit_transcription", transcription_argument);
const route_road::Surface kSpeech = surface("admit_speech", speech_argument);

// Gives the reason for refusing the document, or none when it passes. Three rungs with two billing
// modes are refused here, before the ladder could look for the mode of the third.
std::optional<std::string_view> check(const AudioAdmission& document) {
  if (document.billing_modes.size() != document.route.size()) return "billing_modes and route differ in length";
  return std::nullopt;
}

}  // namespace

errors::PublicError upload_timeout_error() {
  return errors::PublicError::make(408, "request_timeout",
                                   "The audio upload did not arrive before the request deadline.",
                                   "invalid_request_error");
}

boost::asio::awaitable<Response> serve(server::http::Request& request, Clock::time_point started,
                                       const server::AppState& state, std::string raw_key, std::string payload,
                                       runtime::Permit permit, const audio_upload::AudioUpload* audio) {
  // The measurement may have taken the rest of the request's time.
  if (Clock::now() >= started + state.request_timeout) co_return respond::error_response(upload_timeout_error());

  // The upload pointer alone picks the route: null means speech.
  const route_road::AdmitSpec<AudioAdmission> spec{audio != nullptr ? &kTranscription : &kSpeech,
                                                    read_audio_admission, nullptr, check};
  // No temporary in a co_await expression: g++ 12 may destroy one twice.
  // The payload is written into a tree, so it goes as written.
  const respond::BodyForm form = respond::written_form(payload);
  // The form was taken from the payload before this move, and that order must stay.
  route_road::Caller caller{std::move(raw_key), std::move(payload), form};
  std::optional<runtime::Permit> held(std::move(permit));
  route_road::Admittance<AudioAdmission> admitted =
      co_await route_road::admit_caller(state, request, spec, std::move(caller), started, std::move(held));
  if (auto* answer = std::get_if<Response>(&admitted)) co_return std::move(*answer);
  // A reference into `admitted`, which must therefore stay in place until the end of the
  // coroutine.
  route_road::Entry<AudioAdmission>& e = std::get<route_road::Entry<AudioAdmission>>(admitted);

  auto served = co_await run_ladder(e.deadline, state, e.document, e.key, *e.guard, audio, *e.budget);
  if (!served) co_return respond::error_response(served.error());
  // Settled before the response is built: when settlement fails the client gets a 500 and the
  // finished audio or text is not sent. A failed ladder has already returned and does not reach
  // this completed settlement.
  if (!co_await e.guard->settle("completed", {}, served->usage, std::nullopt, true)) co_return internal_error();

  // The answer's charge stays with the request until its answer is done.
  if (served->held != nullptr) served->held->answer.keep();
  // Must follow the keep above, since the claim cannot be reached through this pointer afterwards.
  served->held.reset();
  // The body and content type are moved out here, so `served` has no answer left after this call.
  // The depth tells which rung produced it.
  std::optional<Response> response =
      respond::served_body_response(respond::served_identity(e.document), served->depth, e.client_request_id,
                                    std::move(served->content_type), std::move(served->body));
  if (!response) co_return internal_error();
  co_return std::move(*response);
}

}  // namespace route_audio
