#pragma once
// A request as every route sees it, whichever protocol carried it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"

namespace runtime {
class Event;
}

namespace server::http {

enum class Protocol : std::uint8_t { http1, http2 };

struct HeaderField {
  std::string name;   // lower-case
  std::string value;  // the bytes as received
};

class Headers {
 public:
  void add(std::string name, std::string value);
  // The first value of `name` (lower-case), or null.
  const std::string* find(std::string_view name) const;
  // Every value of `name`, in the order received.
  std::vector<std::string_view> all(std::string_view name) const;
  // Whether the list `name` holds `token` (ASCII case ignored), read over
  // every line of the field as one comma-joined value.
  bool has_token(std::string_view name, std::string_view token) const;
  const std::vector<HeaderField>& fields() const { return fields_; }

 private:
  std::vector<HeaderField> fields_;
};

// The elements of a field's list over its lines, in order: the lines of a
// field are one value joined by commas, each element trimmed of the blanks
// around it, empty elements skipped, as the list syntax allows.
std::vector<std::string_view> list_elements(const std::vector<std::string_view>& lines);

class RequestAccount;

enum class BodyError : std::uint8_t {
  limit_exceeded,  // the body is longer than the limit asked for
  failed,          // the body stream broke off
  timed_out,       // the body was not whole by the request deadline, or came too slowly
  busy,            // the bodies held at once on the connection or in the process are at their limit
};

// The request body, read on demand by the handler.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends at most `max` bytes to `out`; 0 means the body has ended.
  // Never more than the route's body limit in total (limit_exceeded).
  virtual boost::asio::awaitable<common::Expected<std::size_t, BodyError>> read_some(
      std::string& out, std::size_t max) = 0;
  // The declared length of the body, when the client gave one.
  virtual std::optional<std::uint64_t> declared_length() const = 0;
  // The most body the handler takes, told before it reads: a source that
  // learns a body's size before its bytes (an HTTP/1.1 chunk's size line)
  // refuses one past it then (limit_exceeded), as a declared length past it
  // is, rather than wait for bytes the handler would refuse.
  virtual void limit(std::uint64_t most) = 0;
  // The handler now holds `total` bytes made from the body (its buffers and
  // the values it built from them, read or about to be): they are charged
  // in place of the body's own bytes until the handler is done, against
  // the same bounds. `busy` when that would pass them, nothing charged.
  virtual std::optional<BodyError> hold(std::uint64_t total) = 0;
  // The request's memory account: what is derived from the body (its parsed
  // values and copies of them, the texts built from them, a provider's reply
  // parsed for it) is charged there, before it is made, against the
  // process's bound on request bodies, for as long as a holder keeps it
  // (none: nothing is bounded).
  virtual std::shared_ptr<RequestAccount> account() = 0;
};

// Reads the whole body, refusing more than `limit` bytes (a declared length
// over the limit is refused before anything is read).
boost::asio::awaitable<common::Expected<std::string, BodyError>> read_all(BodySource& body,
                                                                          std::size_t limit);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // the target's path, without the query
  std::string query;   // after "?", without it
  Headers headers;
  Protocol protocol = Protocol::http1;
  // The connection's peer, and whether it is a loopback or private address
  // (a proxy in front of the gateway).
  std::string peer_address;
  bool peer_is_local = false;
  // Path parameters of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  BodySource* body = nullptr;  // owned by the connection, valid during the handler
  // Given by a caller that bounds the answer in time (a WebSocket session's
  // frame deadline): the route raises it once the provider's answer is whole
  // and only the final settle, which the answer waits for, is still to come;
  // the answer's `settling` is this flag. None on HTTP.
  std::shared_ptr<runtime::Event> settling;

  const std::string* param(std::string_view name) const;
};

}  // namespace server::http
