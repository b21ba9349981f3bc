#include "route_responses_ws/relay.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "diag/diag.h"
#include "route_responses_ws/in_flight.h"
#include "route_responses_ws/relay_frames.h"

namespace route_responses_ws {

namespace net = boost::asio;
using server::http::BodyChunk;
using server::http::BodyReceiver;
using server::http::Response;

namespace {

using server::http::response_header;

// The line for an answer the session cannot relay and answers with the
// internal error instead. An answer that broke off has its producer's line.
void unsent(std::string_view reason) { diag::emit_texts("websocket_answer_unsent", {{"reason", reason}}); }

// One piece of an answer's body: a whole body counts as one chunk.
struct Piece {
  BodyReceiver::Status status = BodyReceiver::Status::end;
  BodyChunk chunk;
};

net::awaitable<Piece> next_piece(Response& response) {
  Piece piece;
  if (response.stream) {
    piece.status = co_await response.stream->receive(piece.chunk);
  } else if (!response.body.empty()) {
    piece.status = BodyReceiver::Status::chunk;
    piece.chunk = BodyChunk(std::exchange(response.body, std::string()));
  }
  co_return piece;
}

// The whole body, or none when it breaks off or exceeds `limit`.
net::awaitable<std::optional<std::string>> read_capped(Response& response, std::size_t limit) {
  std::string body;
  while (true) {
    Piece piece = co_await next_piece(response);
    if (piece.status == BodyReceiver::Status::end) co_return body;
    if (piece.status == BodyReceiver::Status::aborted) co_return std::nullopt;
    std::string_view bytes = piece.chunk.bytes();
    if (bytes.size() > limit - body.size()) {
      unsent("over_message_limit");
      co_return std::nullopt;
    }
    body.append(bytes);
  }
}

net::awaitable<bool> relay_stream(Socket& socket, PendingFrames& pending, Clock::time_point frame_deadline,
                                  Response& response) {
  StreamFrames frames;
  const runtime::Event* settling = response.settling.get();
  while (true) {
    auto step = next_piece(response);
    std::optional<Piece> piece =
        co_await while_connected(socket, pending, frame_deadline, std::move(step), settling);
    if (!piece) co_return true;
    // Past the frame deadline's reach once the account is being settled:
    // the last frames go out each within the send bound alone.
    const Clock::time_point deadline = reach(frame_deadline, settling);
    if (piece->status == BodyReceiver::Status::end && frames.terminal_seen()) co_return false;
    if (piece->status == BodyReceiver::Status::end) {
      const errors::PublicError incomplete = incomplete_stream();
      co_return co_await send_public_error(socket, deadline, incomplete);
    }
    // A body that breaks off and a stream the decoder refuses end alike.
    bool broken = piece->status == BodyReceiver::Status::aborted;
    std::vector<FrameText> texts;
    if (!broken) {
      auto fed = frames.feed(piece->chunk.bytes());
      broken = !fed;
      if (fed) texts = std::move(*fed);
      else unsent("stream_unreadable");
    }
    // Frames cut from the chunk are written from it, so the chunk (and the
    // charge a closing frame's chunk carries) stays until the last is out;
    // frames that are copies hold what is pending alone: a client that reads
    // slowly keeps one copy of it, not the chunk it was cut from as well.
    const bool lent = std::any_of(texts.begin(), texts.end(),
                                  [](const FrameText& t) { return std::holds_alternative<std::string_view>(t); });
    if (!lent) piece.reset();
    if (broken) {
      const errors::PublicError internal = errors::PublicError::internal_error();
      co_return co_await send_public_error(socket, deadline, internal);
    }
    for (FrameText& text : texts) {
      Outgoing frame = std::holds_alternative<std::string_view>(text)
                           ? Outgoing(LentText{std::get<std::string_view>(text)})
                           : Outgoing(std::move(std::get<std::string>(text)));
      if (co_await send_frame(socket, std::move(frame), deadline)) co_return true;
    }
  }
}

// A body read whole: a 2xx answer (an admission that does not stream) is its
// response object, sent unchanged as one text frame; any other is an error.
net::awaitable<bool> relay_whole(Socket& socket, PendingFrames& pending, Clock::time_point frame_deadline,
                                 Response& response) {
  const bool answer = answered(response.status);
  std::optional<std::string> retry_after = readable(response_header(response, "retry-after"));
  auto step = read_capped(response, answer ? kMaxMessageBytes : kErrorBodyLimit);
  const runtime::Event* settling = response.settling.get();
  std::optional<std::optional<std::string>> body =
      co_await while_connected(socket, pending, frame_deadline, std::move(step), settling);
  if (!body) co_return true;
  // An answer made after its final settle began goes out within the send
  // bound alone, as a stream's last frames do.
  const Clock::time_point deadline = reach(frame_deadline, settling);
  if (!*body) {
    const errors::PublicError internal = errors::PublicError::internal_error();
    co_return co_await send_public_error(socket, deadline, internal);
  }
  if (answer) {
    Outgoing frame = std::move(**body);
    co_return co_await send_frame(socket, std::move(frame), deadline);
  }
  boost::json::value error = relayed_error_object(**body);
  co_return co_await send_wrapped_error(socket, deadline, error, response.status, retry_after);
}

}  // namespace

net::awaitable<bool> send_frame(Socket& socket, Outgoing message, Clock::time_point deadline) {
  co_return co_await socket.send(std::move(message), deadline);
}

net::awaitable<bool> send_wrapped_error(Socket& socket, Clock::time_point deadline, const boost::json::value& error,
                                        std::uint16_t status, const std::optional<std::string>& retry_after) {
  Outgoing frame = error_frame(error, status, retry_after);
  co_return co_await send_frame(socket, std::move(frame), deadline);
}

net::awaitable<bool> send_public_error(Socket& socket, Clock::time_point deadline, const errors::PublicError& error) {
  std::optional<std::string> retry_after;
  if (error.retry_after_seconds) retry_after = std::to_string(*error.retry_after_seconds);
  boost::json::value object = error_object(error);
  co_return co_await send_wrapped_error(socket, deadline, object, error.status_code, retry_after);
}

net::awaitable<bool> relay_response(Socket& socket, PendingFrames& pending, Clock::time_point deadline,
                                    Response response) {
  socket.answering(std::string(response_header(response, "x-request-id").value_or("")));
  Socket::AnswerUnderWay under_way = socket.under_way();
  bool stop = false;
  if (streams(response.status, response_header(response, "content-type"))) {
    stop = co_await relay_stream(socket, pending, deadline, response);
  } else {
    stop = co_await relay_whole(socket, pending, deadline, response);
  }
  under_way.ended();
  co_return stop;
}

}  // namespace route_responses_ws
