/*
 * Sends an admitted audio request to its rungs, one attempt at a time, until a reply can be read
 * and metered. run_ladder gives the shared walk an AudioAttempts object, whose run chooses
 * transcription or speech by whether audio was given. Either dispatch marks the guard, opens the
 * request, reads a bounded body and passes it to the reply reader. Failures return to the walk as
 * values. A success stays in the object, so its result may be collected only after the walk has
 * succeeded.
 */
#include "route_audio/ladder.h"

#include <utility>

#include "one_body_route/ladder.h"
#include "rate_limit_headers/harvest.h"
#include "route_audio/metering.h"
#include "route_audio/provider_body.h"
#include "settlement/guard/guard.h"
#include "text/ascii.h"
#include "upstream/open.h"
#include "waterfall/one_body/body.h"
#include "waterfall/one_body/walk.h"

namespace route_audio {

namespace {

using waterfall::one_body::wait_limit;

// A content type worth keeping: visible ASCII and tabs only.
std::optional<std::string> kept_content_type(const upstream::network::Response& response) {
  std::optional<std::string_view> value = response.header("content-type");
  if (!value) return std::nullopt;
  for (char c : *value) {
    // Bytes from 0x80 up are refused whether char is signed or not: signed they are negative and
    // so below 0x20, unsigned they are above 0x7E. One such byte drops the whole value, which then
    // looks the same as an absent header.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

// Called only once the open has succeeded. An attempt that fails earlier keeps dispatched without
// opened, and gets no rate limit headers from here.
void mark_opened(settlement::AttemptGuard& guard, const upstream::network::Response& response) {
  guard.opened() = true;
  guard.dispatched() = true;
  guard.rate_limit_headers() = rate_limit_headers::harvest_rate_limit_headers(response.headers());
}

// The multipart body, under a fresh boundary whenever the content holds the
// delimiter of the one tried (about never: the suffix is random).
std::pair<std::string, std::string> transcription_body(const AudioAdmission& admission,
                                                       const deployment_wire::DeploymentWire& rung,
                                                       const audio_upload::AudioUpload& audio,
                                                       std::string_view boundary) {
  // Works on a copy, so the caller's boundary is unchanged for later attempts. The boundary that
  // was used is returned with the body because the content type must name the same one.
  std::string chosen(boundary);
  for (;;) {
    if (std::optional<std::string> body = multipart_body(rung.upstream_payload, audio, chosen)) {
      return {std::move(chosen), std::move(*body)};
    }
    chosen = upload_boundary(admission.request_id);
  }
}

// Carries what the walk's interface has no place for: run can report only a failure or nothing, so
// the winning reading and its charges wait here for run_ladder. The state, admission, audio and
// budget are borrowed and must outlive the walk.
class AudioAttempts final : public waterfall::one_body::Attempts {
 public:
  AudioAttempts(const server::AppState& state, const AudioAdmission& admission, const audio_upload::AudioUpload* audio,
                Clock::time_point deadline, jsonio::Budget& budget)
      : state_(state), admission_(admission), audio_(audio), deadline_(deadline), budget_(budget) {
    // Drawn once and offered to each transcription attempt; for speech it stays empty and unused.
    if (audio_ != nullptr) boundary_ = upload_boundary(admission.request_id);
  }

  // waterfall::one_body::Attempts
  boost::asio::awaitable<std::optional<errors::Failure>> run(settlement::AttemptGuard& guard,
                                                             const deployment_wire::DeploymentWire& rung,
                                                             std::size_t depth) override {
    // The timeout comes from the rung and so may differ between attempts, while deadline_ is the
    // same for the whole ladder.
    const Clock::duration timeout = waterfall::one_body::attempt_timeout(rung.timeout_seconds);
    // Each branch awaits in a statement of its own: a co_await inside a
    // conditional expression is miscompiled by the compiler in use.
    // What the reply holds stays charged with the winning attempt until
    // its answer is written; a losing one gives it all back.
    auto held = std::make_unique<one_body_route::HeldReply>(&budget_);
    // Starts empty because the branches assign it in statements of their own; whichever branch
    // runs fills it before it is read.
    std::optional<Reading> reading;
    if (audio_ != nullptr) {
      reading.emplace(co_await dispatch_transcription(*state_.upstream, rung, depth, admission_, *audio_, boundary_,
                                                      guard, timeout, deadline_, *held));
    } else {
      reading.emplace(
          co_await dispatch_speech(*state_.upstream, rung, depth, admission_, guard, timeout, deadline_, *held));
    }
    if (!*reading) co_return std::move(reading->error());
    held->room.trim();
    // The first star opens the optional, the second the Expected inside it. won_ and held_ are set
    // together, and only on success, so the body never gets parted from the charge that covers it.
    won_ = std::move(**reading);
    held_ = std::move(held);
    co_return std::nullopt;
  }

  ReplyReading& won() { return won_; }
  std::unique_ptr<one_body_route::HeldReply>& held() { return held_; }

 private:
  const server::AppState& state_;
  const AudioAdmission& admission_;
  const audio_upload::AudioUpload* audio_;
  Clock::time_point deadline_;
  jsonio::Budget& budget_;
  std::string boundary_;
  ReplyReading won_;
  std::unique_ptr<one_body_route::HeldReply> held_;
};

}  // namespace

boost::asio::awaitable<Reading> dispatch_transcription(const upstream::network::UpstreamClient& client,
                                                       const deployment_wire::DeploymentWire& rung,
                                                       std::size_t depth, const AudioAdmission& admission,
                                                       const audio_upload::AudioUpload& audio,
                                                       std::string_view boundary, settlement::AttemptGuard& guard,
                                                       Clock::duration timeout, Clock::time_point deadline,
                                                       one_body_route::HeldReply& held) {
  // The body is complete before the guard is marked, since nothing has been sent while it is being
  // built.
  auto [chosen, body] = transcription_body(admission, rung, audio, boundary);
  // Set before the wait, so an attempt that fails or is cancelled while opening already counts as
  // dispatched.
  guard.dispatched() = true;
  const Clock::duration opening = wait_limit(timeout, deadline);
  upstream::OpenResult opened = co_await upstream::open_upload(
      opening, client, rung.url, rung.headers, rung.idempotency_key, "multipart/form-data; boundary=" + chosen,
      std::move(body));
  if (!opened) co_return common::unexpected(std::move(opened.error()));
  mark_opened(guard, *opened);
  // The claim on the reply's text is local and ends with this function, whereas the tree and
  // answer claims live in held and outlast it.
  jsonio::Claim text(&held.room);
  // The limit is worked out again for this wait, because opening has used up some of the time left
  // before the deadline.
  co_await one_body_route::take_reply_room(held.room, *opened, wait_limit(timeout, deadline));
  auto bytes =
      co_await waterfall::one_body::read_bounded_body(*opened, deadline, timeout, "audio", &text, kTranscriptionReply);
  // A failure from here on belongs to an opened attempt, and the guard already has the provider's
  // rate limit headers.
  if (!bytes) co_return common::unexpected(std::move(bytes.error()));
  // Kept in a local instead of being returned at once, so that the tree's charge is dropped first,
  // for a refused reply as well as a good one.
  Reading reading =
      read_transcription_reply(std::move(*bytes), rung, admission, depth, {&text, &held.tree, &held.answer});
  // The parsed reply is gone: only the answer stays.
  (void)held.tree.cover(0);
  co_return reading;
}

boost::asio::awaitable<Reading> dispatch_speech(const upstream::network::UpstreamClient& client,
                                                const deployment_wire::DeploymentWire& rung, std::size_t depth,
                                                const AudioAdmission& admission, settlement::AttemptGuard& guard,
                                                Clock::duration timeout, Clock::time_point deadline,
                                                one_body_route::HeldReply& held) {
  // No body has to be built here, as the rung's payload is sent as it stands, so the mark comes
  // first.
  guard.dispatched() = true;
  const Clock::duration opening = wait_limit(timeout, deadline);
  upstream::OpenResult opened =
      co_await upstream::open_stream(opening, client, rung.url, rung.headers, rung.idempotency_key,
                                     rung.upstream_payload, std::nullopt, dialects::Dialect::openai_compatible);
  if (!opened) co_return common::unexpected(std::move(opened.error()));
  mark_opened(guard, *opened);
  // Empty when the header is missing or unfit; the reply reader is given that absence rather than
  // a made-up type.
  std::optional<std::string> content_type = kept_content_type(*opened);
  jsonio::Claim text(&held.room);
  // Audio itself becomes the answer as it is: only the text is charged,
  // as it is read.
  if (rung_billing(admission, depth).tokens) {
    co_await one_body_route::take_reply_room(held.room, *opened, wait_limit(timeout, deadline));
  }
  auto bytes =
      co_await waterfall::one_body::read_bounded_body(*opened, deadline, timeout, "audio", &text, kSpeechReply);
  if (!bytes) co_return common::unexpected(std::move(bytes.error()));
  co_return read_speech_reply(std::move(*bytes), content_type, admission, rung, depth,
                              {&text, &held.tree, &held.answer});
}

boost::asio::awaitable<common::Expected<Served, errors::PublicError>> run_ladder(
    Clock::time_point deadline, const server::AppState& state, const AudioAdmission& admission,
    std::string_view raw_key, settlement::AttemptGuard& guard, const audio_upload::AudioUpload* audio,
    jsonio::Budget& budget) {
  const auto ladder = waterfall::one_body::Ladder::of(admission, raw_key, deadline);
  // Lives in this frame across the whole walk, so the reading left by the winning attempt is still
  // there afterwards.
  AudioAttempts attempts(state, admission, audio, deadline, budget);
  auto won = co_await waterfall::one_body::walk(ladder, guard, attempts);
  if (!won) co_return common::unexpected(std::move(won.error()));
  ReplyReading& r = attempts.won();
  // *won is the depth of the winning rung; the usage, body, type and charges are moved out of
  // attempts, which is not used again.
  co_return Served{std::move(r.usage), std::move(r.body), std::move(r.content_type), *won,
                   std::move(attempts.held())};
}

}  // namespace route_audio
