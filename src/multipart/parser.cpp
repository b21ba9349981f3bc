/*
 * Splits a multipart/form-data body into parts as its chunks arrive, and reads parameters out of
 * Content-Type values. A caller gets the boundary from boundary_from_content_type, builds a Parser
 * with it, calls feed for each chunk and finish at the end of the body. feed applies the size
 * limit and feed_within runs a state machine: scan finds delimiters and passes content on, the
 * states after a delimiter take one byte at a time, and parse_head reads a collected header block.
 * What carries over between chunks is the state, the count of matched delimiter bytes, the total
 * and the unfinished head, so a chunk may end anywhere.
 */
#include "multipart/parser.h"

#include <cstring>
#include <utility>

#include "jsonio/reader.h"
#include "text/ascii.h"

namespace multipart {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating NUL of its list, so a NUL byte has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

std::size_t token_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_token_char(s[i])) ++i;
  return i;
}

// The ";"-separated parameters after a media type or disposition type:
// name "=" (token / quoted-string), quoted pairs unescaped. `take` receives
// each lower-cased name and its value; false on a syntax fault.
template <class Take>
bool read_params(std::string_view s, Take&& take) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && is_blank(s[i])) ++i;
  };
  while (true) {
    skip_blanks();
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_blanks();
    if (i == s.size()) return true;  // a trailing ";" is common and harmless
    std::size_t name_end = token_end(s, i);
    if (name_end == i) return false;
    std::string name = text::ascii_lowercase(s.substr(i, name_end - i));
    i = name_end;
    skip_blanks();
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    skip_blanks();
    std::string value;
    // A quoted value may be empty or hold ";" and blanks; an unquoted one must be at least one
    // token character, so `name=` is a fault while `name=""` is not.
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\') {
          // A backslash as the last byte has nothing to escape, and reading on would run past the
          // end.
          if (i == s.size()) return false;
          c = s[i++];
        }
        value.push_back(c);
      }
      if (!closed) return false;
    } else {
      std::size_t value_end = token_end(s, i);
      if (value_end == i) return false;
      value.assign(s.substr(i, value_end - i));
      i = value_end;
    }
    take(name, std::move(value));
  }
}

bool is_boundary_char(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != '\0';
}

}  // namespace

// The text before the first ";" is skipped unread. Without a ";" the parameter list is empty,
// which parses, and the missing boundary then gives none.
std::optional<std::string> boundary_from_content_type(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : content_type.substr(semi);
  std::optional<std::string> boundary;
  bool ok = read_params(rest, [&](const std::string& name, std::string value) {
    if (name == "boundary" && !boundary) boundary = std::move(value);
  });
  if (!ok || !boundary || boundary->empty() || boundary->size() > 70) return std::nullopt;
  for (char c : *boundary) {
    if (!is_boundary_char(c)) return std::nullopt;
  }
  // A space is in the alphabet but may not come last, where it could not be told from the blanks
  // allowed after a delimiter.
  if (boundary->back() == ' ') return std::nullopt;
  return boundary;
}

std::optional<std::string> content_type_parameter(std::string_view content_type, std::string_view name) {
  std::size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::optional<std::string> found;
  bool ok = read_params(content_type.substr(semi), [&](const std::string& key, std::string value) {
    if (key == name && !found) found = std::move(value);
  });
  if (!ok) return std::nullopt;
  return found;
}

// fallback_ is sized from delimiter_, which works because delimiter_ is declared first in the
// class and so is built first.
Parser::Parser(std::string boundary, Policy policy)
    : delimiter_("\r\n--" + boundary), fallback_(delimiter_.size(), 0), policy_(policy) {
  // fallback_[i] is the length of the longest proper prefix of the delimiter that also ends at i,
  // so a mismatch can resume without rereading input. A boundary without a CR gives zeros
  // throughout, as the leading CR then occurs nowhere else.
  for (std::size_t i = 1, k = 0; i < delimiter_.size(); ++i) {
    while (k > 0 && delimiter_[i] != delimiter_[k]) k = fallback_[k - 1];
    if (delimiter_[i] == delimiter_[k]) ++k;
    fallback_[i] = k;
  }
  // The body's first delimiter needs no line break before it.
  matched_ = 2;
}

Status Parser::fail(Failure f) {
  // Must be noted before state_ is overwritten, or in_part() could no longer tell that the failure
  // fell inside a part.
  failed_in_part_ = state_ == State::content;
  state_ = State::failed;
  failure_ = f;
  return Status::failed;
}

bool Parser::scan(std::string_view data, std::size_t& i, Handler& handler, bool& found) {
  const std::size_t m = delimiter_.size();
  const std::size_t held = matched_;  // delimiter_[0, held) came before data[i]
  const std::size_t start = i;
  std::size_t k = matched_;
  found = false;
  while (i < data.size()) {
    // With nothing matched, only a CR can start a delimiter, so memchr jumps to the next one; the
    // skipped bytes still count as content through i - start.
    if (k == 0) {
      const void* cr = std::memchr(data.data() + i, '\r', data.size() - i);
      if (cr == nullptr) {
        i = data.size();
        break;
      }
      i = static_cast<std::size_t>(static_cast<const char*>(cr) - data.data());
    }
    char c = data[i++];
    while (k > 0 && delimiter_[k] != c) k = fallback_[k - 1];
    if (delimiter_[k] == c) ++k;
    if (k == m) {
      found = true;
      break;
    }
  }
  // The bytes seen: the held delimiter prefix, then data[start, i). The
  // last k of them may still begin a delimiter (all of them when found).
  const std::size_t seen = held + (i - start);
  // With boundary "b" the delimiter is 5 bytes. If an earlier chunk ended in CR LF "-" (held 3)
  // and this one is "x", the match falls to 0, seen is 4 and all 4 bytes are content: 3 from the
  // held prefix, 1 from data.
  const std::size_t content = seen - k;
  matched_ = found ? 0 : k;
  // Preamble bytes are dropped here, including the two that the constructor only pretends were
  // matched.
  if (state_ != State::content || content == 0) return true;
  std::size_t from_held = content < held ? content : held;
  // The held bytes arrived in an earlier chunk that may be gone, but they equal the start of
  // delimiter_, so they are handed over from there.
  if (from_held > 0 && !handler.on_part_data(std::string_view(delimiter_).substr(0, from_held))) {
    return false;
  }
  if (content > from_held && !handler.on_part_data(data.substr(start, content - from_held))) {
    return false;
  }
  return true;
}

Status Parser::feed(std::string_view chunk, Handler& handler) {
  if (state_ == State::failed) return Status::failed;
  // The bytes within the limit are read first, so that the verdict is the
  // same however the body was cut: a fault before the limit is malformed, a
  // close delimiter before it is done, and only a body still open at the
  // limit fails on its size.
  const std::uint64_t room = policy_.body_limit - total_;
  // total_ never passes body_limit, so the subtraction above cannot wrap. With a limit of 100 and
  // 90 bytes read, a chunk of 30 is cut to 10, and the size failure follows only if those 10 leave
  // the body open.
  const bool over = chunk.size() > room;
  if (over) chunk = chunk.substr(0, static_cast<std::size_t>(room));
  total_ += chunk.size();
  const Status status = feed_within(chunk, handler);
  if (over && status == Status::more) return fail(Failure::size_limit);
  return status;
}

Status Parser::feed_within(std::string_view chunk, Handler& handler) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    switch (state_) {
      case State::preamble:
      case State::content: {
        bool found = false;
        if (!scan(chunk, i, handler, found)) return Status::stopped;
        if (found) {
          if (state_ == State::content && !handler.on_part_end()) return Status::stopped;
          state_ = State::after_delim;
        }
        break;
      }
      case State::after_delim: {
        char c = chunk[i++];
        if (c == '-') {
          state_ = State::after_dash;
        } else if (is_blank(c)) {
          state_ = State::padding;
        } else if (c == '\r') {
          state_ = State::padding_cr;
        } else {
          // Once the delimiter has matched, its bytes are not turned back into content: with
          // boundary "b", a line starting "--bX" fails the body.
          return fail(Failure::malformed);
        }
        break;
      }
      case State::after_dash:
        if (chunk[i++] != '-') return fail(Failure::malformed);
        state_ = State::epilogue;
        break;
      case State::padding: {
        char c = chunk[i++];
        if (c == '\r') {
          state_ = State::padding_cr;
        } else if (!is_blank(c)) {
          return fail(Failure::malformed);
        }
        break;
      }
      case State::padding_cr:
        if (chunk[i++] != '\n') return fail(Failure::malformed);
        state_ = State::head;
        head_.clear();
        break;
      case State::head: {
        head_.push_back(chunk[i++]);
        // Tested before completeness, so a block of exactly max_head_bytes, blank line included,
        // still passes.
        if (head_.size() > policy_.max_head_bytes) return fail(Failure::malformed);
        // A lone CRLF is a part without headers; its head stays empty and the content follows at
        // once.
        bool complete = head_ == "\r\n" || text::ends_with(head_, "\r\n\r\n");
        if (!complete) break;
        PartHead part;
        if (!parse_head(part)) return fail(Failure::malformed);
        head_.clear();
        state_ = State::content;
        // Starts at 0, unlike the preamble: the CRLF ending the head is not part of the next
        // delimiter, so even an empty part needs its own line break before it.
        matched_ = 0;
        if (!handler.on_part_begin(std::move(part))) return Status::stopped;
        break;
      }
      case State::epilogue:
        return Status::done;
      case State::failed:
        return Status::failed;
    }
  }
  // Covers a chunk that ends exactly on the last "-" of the close delimiter, and an empty chunk.
  return state_ == State::epilogue ? Status::done : Status::more;
}

// No line break is needed after the close delimiter. A body that ends in any other state, an empty
// one included, is malformed.
Status Parser::finish() {
  if (state_ == State::failed) return Status::failed;
  if (state_ == State::epilogue) return Status::done;
  return fail(Failure::malformed);
}

bool Parser::parse_head(PartHead& out) const {
  if (!jsonio::valid_utf8(head_)) return false;
  bool seen_disposition = false;
  bool seen_type = false;
  std::string_view rest(head_);
  while (true) {
    std::size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    // feed_within calls this only once head_ ends in a blank line, so a CRLF is found on each pass
    // and eol is not npos.
    rest.remove_prefix(eol + 2);
    if (line.empty()) return true;  // the blank line ends the block
    if (!text::valid_header_value(line)) return false;
    std::size_t colon = line.find(':');
    // The name must be a token that reaches right up to the colon, which refuses "Name : x" and
    // continuation lines that start with a blank.
    if (colon == std::string_view::npos || colon == 0 || token_end(line, 0) != colon) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (text::iequals_ascii(name, "content-type")) {
      if (!seen_type) out.content_type = std::string(value);
      seen_type = true;
    } else if (text::iequals_ascii(name, "content-disposition")) {
      // The first Content-Disposition wins; a repeat is not parsed, so bad parameters in it do not
      // fail the head.
      if (seen_disposition) continue;
      seen_disposition = true;
      std::size_t type_end = token_end(value, 0);
      if (type_end == 0) return false;
      bool ok = read_params(value.substr(type_end), [&](const std::string& key, std::string v) {
        if (key == "name" && !out.name) out.name = std::move(v);
        if (key == "filename" && !out.filename) out.filename = std::move(v);
      });
      if (!ok) return false;
    }
  }
}

}  // namespace multipart
