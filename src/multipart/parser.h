#pragma once
// The one multipart/form-data reader of the gateway: a push parser that is
// fed the request body chunk by chunk as it arrives and hands each part's
// head and content pieces to a handler. It holds no body bytes of its own
// beyond one part head (bounded) and a partly matched delimiter, so memory
// stays flat whatever the body; each byte is looked at a bounded number of
// times, so time stays linear even on crafted bodies.
//
// Shared by the routes that take uploads; each route sets its own Policy.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace multipart {

// The boundary parameter of a multipart Content-Type value (token or quoted
// string, 1 to 70 characters of the boundary alphabet), or none.
std::optional<std::string> boundary_from_content_type(std::string_view content_type);
// The value of the parameter `name` (lower-case) of a Content-Type value,
// the first when given twice; none when absent or the parameters do not
// parse.
std::optional<std::string> content_type_parameter(std::string_view content_type, std::string_view name);

// What a part's headers say of it. The texts are as sent, quoted strings
// unescaped.
struct PartHead {
  std::optional<std::string> name;          // Content-Disposition name
  std::optional<std::string> filename;      // Content-Disposition filename
  std::optional<std::string> content_type;  // the Content-Type value, trimmed

  bool operator==(const PartHead&) const = default;
};

struct Policy {
  // The whole body: more bytes than this is a size-limit failure.
  std::uint64_t body_limit = 0;
  // One part's header block, its blank line included.
  std::size_t max_head_bytes = 16 * 1024;
};

// Why the body could not be read.
enum class Failure : std::uint8_t {
  size_limit,  // the body grew past the policy's body limit
  malformed,   // bad delimiter, bad part head, or the body ended early
};

// Receives the parts in order. Each method returns false to stop the
// parse (the handler keeps its own reason).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool on_part_begin(PartHead head) = 0;
  // A piece of the current part's content, never empty, split wherever the
  // body's chunks happened to be split.
  virtual bool on_part_data(std::string_view bytes) = 0;
  virtual bool on_part_end() = 0;
};

enum class Status : std::uint8_t {
  more,     // fed; waiting for more bytes
  done,     // the close delimiter was read (what follows is ignored)
  stopped,  // the handler returned false
  failed,   // see failure()
};

class Parser {
 public:
  Parser(std::string boundary, Policy policy);

  // Feeds the next bytes of the body.
  Status feed(std::string_view chunk, Handler& handler);
  // The body has ended: done only when the close delimiter was read.
  Status finish();

  // The failure after a `failed` status.
  Failure failure() const { return failure_; }
  // Whether the parser stands inside a part's content (its head read, its
  // closing delimiter not yet found), or stood there when it failed: a
  // failure there belongs to that part.
  bool in_part() const { return state_ == State::content || failed_in_part_; }

 private:
  enum class State : std::uint8_t {
    preamble,       // before the first delimiter
    after_delim,    // just after a delimiter: "--" or padding and CRLF
    after_dash,     // one "-" of the close delimiter seen
    padding,        // blanks after a delimiter, before its CRLF
    padding_cr,     // CR of that CRLF seen
    head,           // reading a part's header block
    content,        // reading a part's content
    epilogue,       // after the close delimiter
    failed,
  };

  Status fail(Failure f);
  // Reads bytes that keep the body within its limit.
  Status feed_within(std::string_view chunk, Handler& handler);
  // Looks for the delimiter from data[i]; in a part, hands over the
  // content before it. Leaves i past the delimiter (found) or at the end.
  // False when the handler stopped.
  bool scan(std::string_view data, std::size_t& i, Handler& handler, bool& found);
  bool parse_head(PartHead& out) const;

  std::string delimiter_;  // CRLF "--" boundary
  std::vector<std::size_t> fallback_;  // KMP failure function of delimiter_
  Policy policy_;
  State state_ = State::preamble;
  Failure failure_ = Failure::malformed;
  bool failed_in_part_ = false;
  std::size_t matched_ = 0;  // delimiter bytes matched so far
  std::uint64_t total_ = 0;
  std::string head_;  // the header block being read
};

}  // namespace multipart
