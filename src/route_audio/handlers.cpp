#include "route_audio/handlers.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include "audio_upload/measure.h"
#include "common/sha256.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "respond/control_plane.h"
#include "respond/respond.h"
#include "route_audio/serve.h"
#include "route_audio/upload.h"
#include "runtime/blocking.h"

namespace route_audio {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using server::http::Response;

errors::PublicError file_error(std::string message) {
  errors::PublicError e = errors::PublicError::make(400, "invalid_request", std::move(message), "invalid_request_error");
  e.param = "file";
  return e;
}

// The measurement job. It reads the upload's audio in place, not a copy of
// it: the handler cannot be cancelled out of its wait for the job, so the
// bytes outlive the job, and they stay charged against the request-body
// budget all the while. It owns the request permit, so a client that leaves
// cannot release the permit while the job still runs.
// The digest of up to 25 MiB is taken there too, off the loop thread.
struct Measurement {
  std::string_view bytes;
  std::string hint;
  runtime::Permit permit;
  std::optional<std::uint64_t> milli;
  std::string sha256;
};

// What the job hands back: the duration (none when it could not be
// measured), the digest and the permit.
struct Measured {
  std::optional<std::uint64_t> milli;
  std::string sha256;
  runtime::Permit permit;
};

asio::awaitable<Measured> measure(const audio_upload::AudioUpload& audio, runtime::Permit permit) {
  auto job = std::make_shared<Measurement>();
  job->bytes = audio.bytes;
  job->hint = std::string(container_hint(audio.filename));
  job->permit = std::move(permit);
  // A named function, not a temporary in the awaited expression: the
  // compiler in use destroys such a temporary's captures too early.
  std::function<void()> work = [job] {
    job->sha256 = common::sha256_hex(job->bytes);
    job->milli = audio_upload::measure_upload(job->bytes, job->hint, kMaximumAudioMilli);
  };
  co_await runtime::run_long_job(std::move(work));
  co_return Measured{job->milli, std::move(job->sha256), std::move(job->permit)};
}

boost::json::value file_object(const audio_upload::AudioUpload& audio, const Measured& measured) {
  boost::json::object file;
  file["bytes"] = static_cast<std::uint64_t>(audio.bytes.size());
  file["filename"] = audio.filename;
  file["content_type"] = audio.content_type;
  file["sha256"] = measured.sha256;
  file["duration_milli"] = *measured.milli;
  return file;
}

}  // namespace

std::string_view container_hint(std::string_view filename) {
  std::size_t dot = filename.rfind('.');
  return dot == std::string_view::npos ? filename : filename.substr(dot + 1);
}

asio::awaitable<Response> transcriptions(server::AppState state, server::http::Request& request) {
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + state.request_timeout;
  auto key = co_await respond::authenticate(state, request.headers, deadline);
  if (!key) co_return respond::error_response(key.error());
  auto permit = co_await respond::pre_admission_permit(deadline, state);
  if (!permit) co_return respond::error_response(permit.error());

  // The upload is read within the request deadline the server holds every
  // body to; its refusal is this route's 408.
  audio_upload::UploadResult read = co_await read_upload(request);
  if (!read) co_return respond::error_response(read.error());
  audio_upload::Upload upload = std::move(*read);

  Measured measured = co_await measure(upload.audio, std::move(*permit));
  const std::optional<std::uint64_t> milli = measured.milli;
  if (!milli || *milli > kMaximumAudioMilli) {
    measured.permit.release();
    upload = {};
    co_return respond::error_response(
        !milli ? file_error("The audio's duration could not be measured. Send one audio track as Opus (ogg or webm), "
                            "AAC (m4a or mp4), MP3, FLAC, or WAV.")
               : file_error("The audio is longer than 4 hours. Split it and transcribe each part."));
  }
  upload.fields["file"] = file_object(upload.audio, measured);
  co_return co_await serve(request, started, state, std::move(*key), jsonio::compact_json(upload.fields),
                           std::move(measured.permit), &upload.audio);
}

asio::awaitable<Response> speech(server::AppState state, server::http::Request& request) {
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + state.request_timeout;
  auto key = co_await respond::authenticate(state, request.headers, deadline);
  if (!key) co_return respond::error_response(key.error());
  auto permit = co_await respond::pre_admission_permit(deadline, state);
  if (!permit) co_return respond::error_response(permit.error());

  std::string body;
  if (request.body != nullptr) {
    auto read = co_await server::http::read_all(*request.body, kSpeechBodyLimit);
    if (!read) {
      if (auto refused = body_refusal(read.error())) co_return respond::error_response(*refused);
      co_return respond::error_response(errors::PublicError::request_too_large());
    }
    body = std::move(*read);
  }
  // Checked off the loop when large; a check that could not run refuses.
  std::optional<errors::PublicError> refused = respond::over_budget_error();
  co_await runtime::run_over(body.size(), [&] { refused = respond::text_body_refusal(body); });
  if (refused) co_return respond::error_response(*refused);
  co_return co_await serve(request, started, state, std::move(*key), std::move(body), std::move(*permit), nullptr);
}

}  // namespace route_audio
