#pragma once
// One request/response exchange between a task and the curl engine. Internal
// to the client: curl callbacks fill it on the engine's executor, the task reads
// it under the mutex, and the signal channel wakes the task.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <curl/curl.h>

#include "upstream/network/transport_error.h"

namespace upstream::network {

class Engine;

using Header = std::pair<std::string, std::string>;

// Body bytes held for the task before the transfer is paused.
inline constexpr std::size_t kPauseThreshold = 128 * 1024;

struct Exchange {
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit Exchange(const boost::asio::any_io_executor& ex) : signal(ex, 1) {}

  // Set before the exchange reaches the engine, read-only afterwards.
  std::string url;
  bool guard = false;
  std::vector<std::string> header_lines;
  std::string body;
  std::string method;  // empty: POST
  std::vector<std::string> resolve;  // "host:port:addr,addr" pins for the guard
  std::chrono::milliseconds connect_timeout{5000};
  std::string proxy;    // empty: no proxy
  std::string noproxy;

  // The engine's executor only.
  Engine* engine = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};
  int dispatches = 0;          // how often curl began sending the request
  bool guard_refused = false;  // a socket address failed the public check
  bool resend_refused = false;
  std::vector<Header> block_headers;  // the header block being read
  bool head_seen = false;             // the final head was published
  bool finished = false;       // the transfer left the engine

  // Shared with the task under `mu`.
  std::mutex mu;
  bool head_done = false;
  std::uint16_t status = 0;
  std::vector<Header> headers;
  std::string buffered;
  bool paused = false;
  bool resume_posted = false;
  bool ended = false;
  std::optional<TransportError> error;

  Signal signal;

  void notify() { signal.try_send(boost::system::error_code{}); }
};

}  // namespace upstream::network
