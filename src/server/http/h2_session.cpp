/*
 * Opens nghttp2 server sessions with fixed limits and vets request fields as they are decoded. The
 * block meter needs each frame's header before that frame's fields, since wire bytes set the
 * allowance. It works beside a check on each field's content and a request head that keeps what
 * fits. The meter and the malformed-field refusal give nghttp2 error codes for the header callback
 * to return.
 */
#include "server/http/h2_session.h"

#include <iterator>

#include "text/ascii.h"

namespace server::http {

nghttp2_session* open_server_session(const nghttp2_session_callbacks* callbacks, void* user_data) {
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) return nullptr;
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_server_new2(&session, callbacks, user_data, opt);
  nghttp2_option_del(opt);
  if (rv != 0) return nullptr;
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2StreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kH2MaxHeaderBytes)},
  };
  // The initial window setting covers streams only; the connection's window, stream 0, needs its
  // own call.
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kH2ConnectionWindow) != 0) {
    nghttp2_session_del(session);
    return nullptr;
  }
  return session;
}

void HeaderBlockMeter::frame(const nghttp2_frame_hd& hd) {
  if (hd.type == NGHTTP2_HEADERS) {
    // A new block starts its counts afresh, but stopped_ carries over from block to block.
    wire_ = hd.length;
    decoded_ = 0;
  } else if (hd.type == NGHTTP2_CONTINUATION) {
    wire_ += hd.length;
  }
}

int HeaderBlockMeter::field(nghttp2_session* session, std::size_t name, std::size_t value) {
  decoded_ += header_list_bytes(name, value);
  // A block with 100 wire bytes so far may decode to 65,536 + 6,400 = 71,936 bytes.
  if (decoded_ <= kH2MaxHeaderBytes + kWireRatio * wire_) return 0;
  // The first three stopped blocks cost only their streams; the fourth ends the session.
  if (++stopped_ < kStoppedBlocks) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

bool field_allowed(std::string_view name, std::string_view value) {
  if (name.starts_with(':')) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  if (!value.empty() && (blank(value.front()) || blank(value.back()))) return false;
  return text::valid_header_value(value);
}

int refuse_malformed(nghttp2_session* session, std::int32_t stream_id) {
  // nghttp2 would reset it with INTERNAL_ERROR: the fault is the client's.
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_PROTOCOL_ERROR);
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

void H2RequestHead::add(std::string_view name, std::string_view value) {
  if (too_large) return;
  // Counted before the name is looked at, so pseudo-headers dropped below use up the limit too.
  bytes += header_list_bytes(name.size(), value.size());
  if (bytes > kH2MaxHeaderBytes) {
    too_large = true;
    headers = Headers();
    return;
  }
  if (name == ":method") {
    method = std::string(value);
  } else if (name == ":path") {
    path = std::string(value);
  } else if (!name.empty() && name.front() != ':') {
    headers.add(std::string(name), std::string(value));
  }
}

}  // namespace server::http
