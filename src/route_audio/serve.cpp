#include "route_audio/serve.h"

#include <limits>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "admission/permit/permit.h"
#include "bridge/bounded_call.h"
#include "diag/diag.h"
#include "encode/compact_json.h"
#include "jsonio/reader.h"
#include "metrics/metrics.h"
#include "respond/control_plane.h"
#include "respond/respond.h"
#include "respond/served.h"
#include "route_audio/admission.h"
#include "route_audio/ladder.h"
#include "route_road/road.h"
#include "settlement/guard/guard.h"

namespace route_audio {

namespace {

using Clock = std::chrono::steady_clock;
using server::http::Response;

std::uint64_t remaining_milli(Clock::time_point deadline) {
  const Clock::time_point now = Clock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<std::uint64_t>(ms);
}

Response internal_error() { return respond::error_response(errors::PublicError::internal_error()); }


}  // namespace

errors::PublicError upload_timeout_error() {
  return errors::PublicError::make(408, "request_timeout",
                                   "The audio upload did not arrive before the request deadline.",
                                   "invalid_request_error");
}

boost::asio::awaitable<Response> serve(boost::json::value payload, Clock::time_point started,
                                       const server::AppState& state, const server::http::Headers& headers,
                                       std::string raw_key, const char* method, std::string_view payload_key,
                                       runtime::Permit permit, const audio_upload::AudioUpload* audio) {
  // The permit goes back once the answer is built, on every path.
  struct Release {
    runtime::Permit& p;
    ~Release() { p.release(); }
  } release{permit};

  const Clock::time_point deadline = started + state.request_timeout;
  if (Clock::now() >= deadline) co_return respond::error_response(upload_timeout_error());
  const std::optional<std::string> client_request_id = respond::client_request_id(headers);

  boost::json::value argument = boost::json::object();
  boost::json::object& fields = argument.get_object();
  fields["raw_key"] = raw_key;
  fields["remaining_milli"] = remaining_milli(deadline);
  fields[payload_key] = std::move(payload);
  respond::with_app_identity(argument, headers);

  auto reply_text = co_await respond::admit_by_control_plane(state, method, encode::compact_json(argument), deadline);
  if (!reply_text) co_return respond::error_response(reply_text.error());
  auto reply = respond::reply_json("admission", *reply_text);
  if (!reply) co_return respond::error_response(reply.error());
  if (std::optional<errors::PublicError> escalated = route_road::escalation(method, *reply)) {
    co_return respond::error_response(*escalated);
  }
  jsonio::Result<AudioAdmission> admitted = read_audio_admission(*reply_text);
  if (!admitted || admitted->billing_modes.size() != admitted->route.size()) {
    if (admitted) diag::wire_contract_failed("admission", "billing_modes and route differ in length");
    else diag::wire_contract_failed("admission", admitted.error());
    co_return co_await admission::wire_drift_response(started, state, *reply);
  }
  const AudioAdmission& document = *admitted;

  settlement::AttemptGuard guard =
      admission::new_guard(state.bridge, state.active_tasks, document.request_id, started);
  guard.remember_loop(co_await boost::asio::this_coro::executor);

  auto served = co_await run_ladder(deadline, state, document, raw_key, guard, audio);
  if (!served) co_return respond::error_response(served.error());
  if (!co_await guard.settle("completed", {}, served->usage, std::nullopt, true)) co_return internal_error();

  std::optional<Response> response =
      respond::served_body_response(respond::served_identity(document), served->depth, client_request_id,
                                    std::move(served->content_type), std::move(served->body));
  if (!response) co_return internal_error();
  co_return std::move(*response);
}

}  // namespace route_audio
