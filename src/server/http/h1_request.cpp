#include "server/http/h1_request.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include "text/ascii.h"

namespace server::http {

void configure_parser(H1Parser& parser) {
  parser.header_limit(kH1HeaderLimit);
  parser.body_limit(boost::none);
}

HeadLineEnds::State HeadLineEnds::scan(std::string_view bytes) {
  if (end_ != 0) return State::whole;
  for (std::size_t i = scanned_; i < bytes.size(); ++i) {
    if (i >= kH1HeaderLimit) {
      scanned_ = i;
      return State::too_long;
    }
    const char c = bytes[i];
    if (c == '\n') return State::bad;  // an LF after its CR is stepped over below
    // A field line that starts with a blank folds the line before it (or,
    // after the request line, is no field at all): refused as RFC 9112
    // allows, whatever its length, rather than read by rules of its own.
    if ((c == ' ' || c == '\t') && i > start_ && bytes[i - 1] == '\n') return State::bad;
    if (c != '\r') continue;
    if (i + 1 == bytes.size()) {
      scanned_ = i;  // the CR's partner is still to come
      return State::more;
    }
    if (bytes[i + 1] != '\n') return State::bad;
    ++i;
    if (i - 1 == start_) {
      start_ = i + 1;  // an empty line before the request line
      continue;
    }
    if (i >= start_ + 3 && bytes[i - 3] == '\r' && bytes[i - 2] == '\n') {
      if (i + 1 > kH1HeaderLimit) return State::too_long;
      end_ = i + 1;
      scanned_ = end_;
      return State::whole;
    }
  }
  scanned_ = bytes.size();
  return State::more;
}

namespace {

namespace bhttp = boost::beast::http;

HeadStep refused_head(unsigned status) {
  HeadStep step;
  step.kind = HeadStep::Kind::refused;
  step.status = status;
  return step;
}

}  // namespace

HeadStep HeadReader::put(std::string_view bytes, H1Parser& parser) {
  switch (ends_.scan(bytes)) {
    case HeadLineEnds::State::more:
      return {};
    case HeadLineEnds::State::bad:
      return refused_head(400);
    case HeadLineEnds::State::too_long:
      return refused_head(431);
    case HeadLineEnds::State::whole:
      break;
  }
  const std::string_view head = bytes.substr(ends_.start(), ends_.end() - ends_.start());
  boost::system::error_code ec;
  const std::size_t used = parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec == bhttp::error::header_limit) return refused_head(431);
  // The head is whole: a parser that wants more of it refuses it.
  if (ec || used != head.size() || !parser.is_header_done()) return refused_head(400);
  HeadStep step;
  step.kind = HeadStep::Kind::whole;
  step.taken = ends_.end();
  return step;
}

BodyReader::BodyReader(H1Parser& parser, std::optional<std::uint64_t> limit) : parser_(parser), limit_(limit) {
  parser_.on_chunk_header(*this);
}

void BodyReader::limit(std::uint64_t most) { limit_ = std::min(most, limit_.value_or(most)); }

namespace {

// The parser is given no more than a chunk line and a trailer section may
// be, so no field it makes of a trailer can reach a field's size (a 16-bit
// count of the value and its CRLF).
static_assert(2 + kChunkLineLimit + 2 + kTrailerLimit + 2 < 0xFFFF);

// The CRLF that ends a chunk's data: the parser reads it with the next
// chunk line.
std::size_t data_end(std::string_view bytes) { return bytes.starts_with("\r\n") ? 2 : 0; }

// Whether a chunk line (without its CRLF) ends inside a quoted extension
// value. The parser reads a quoted string to its closing quote wherever
// that is, past the line's end too, so such a line would have it wait for
// bytes that are not the line's. Outside a value a quote is refused by the
// parser anyway.
bool quote_left_open(std::string_view line) {
  bool open = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (open && line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      open = !open;
    }
  }
  return open;
}

}  // namespace

void BodyReader::operator()(std::uint64_t size, boost::beast::string_view, boost::system::error_code& ec) {
  data_left_ = size;
  announced_ = size > UINT64_MAX - announced_ ? UINT64_MAX : announced_ + size;
  // Over the limit as soon as a size line says so, none of its data needed.
  if (limit_ && announced_ > *limit_) ec = bhttp::error::body_limit;
}

unsigned BodyReader::line_refusal(std::string_view bytes) {
  const std::size_t lead = data_end(bytes);
  if (line_end_ == 0) {
    const std::size_t nl = bytes.find('\n', std::max(scanned_, lead));
    if (nl == std::string_view::npos) {
      scanned_ = bytes.size();
      // The line and, perhaps, the CR of its CRLF.
      return bytes.size() - lead > kChunkLineLimit + 1 ? 400 : 0;
    }
    // No chunk line holds an LF but the one that ends it.
    if (nl == lead || bytes[nl - 1] != '\r') return 400;
    // The line is whole: a value still open at its end never closes.
    if (quote_left_open(bytes.substr(lead, nl - 1 - lead))) return 400;
    line_end_ = nl + 1;
  }
  return line_end_ - lead - 2 > kChunkLineLimit ? 400 : 0;
}

BodyStep BodyReader::put(std::string_view bytes, char* room, std::size_t size) {
  BodyStep step;
  if (parser_.is_done()) return step;
  if (bytes.empty()) {
    step.more = true;
    return step;
  }
  std::string_view given = bytes;
  // Each put at a chunk line reads that line and no more; the last chunk's
  // line is read with its trailer section, once the section is all in what
  // the parser is given: it is given no more than the section may be.
  const bool at_line = parser_.chunked() && data_left_ == 0;
  if (at_line) {
    if (unsigned refusal = line_refusal(bytes); refusal != 0) {
      step.refusal = refusal;
      return step;
    }
    if (line_end_ != 0) given = bytes.substr(0, line_end_ + kTrailerLimit);
  }
  auto& body = parser_.get().body();
  body.data = room;
  body.size = size;
  boost::system::error_code ec;
  step.taken = parser_.put(boost::asio::buffer(given.data(), given.size()), ec);
  step.filled = size - body.size;
  body.data = nullptr;
  body.size = 0;
  if (!at_line) data_left_ -= std::min<std::uint64_t>(data_left_, step.filled);
  const std::size_t line_end = line_end_;
  if (step.taken > 0) {
    scanned_ = 0;
    line_end_ = 0;
  }
  if (ec == bhttp::error::need_more) {
    step.more = true;
    // The section has not ended within its bound.
    if (at_line && line_end != 0 && bytes.size() - line_end > kTrailerLimit) step.refusal = 431;
    return step;
  }
  if (ec == bhttp::error::body_limit) {
    step.over_limit = true;
  } else if (ec && ec != bhttp::error::need_buffer) {
    step.refusal = 400;
  }
  return step;
}

namespace {

constexpr std::string_view kOws = " \t";

// The transfer codings a head names, in order, over every Transfer-Encoding
// line (empty list elements skipped, as the list syntax allows).
std::vector<std::string_view> transfer_codings(const H1Parser::value_type& head) {
  std::vector<std::string_view> out;
  auto [first, last] = head.equal_range(boost::beast::http::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      std::size_t from = element.find_first_not_of(kOws);
      if (from != std::string_view::npos) {
        element = element.substr(from, element.find_last_not_of(kOws) - from + 1);
        out.push_back(element);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace

std::optional<unsigned> head_refusal(const H1Parser::value_type& head) {
  namespace bhttp = boost::beast::http;
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
  if (head.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
  if (head.version() < 11) return 400;
  const std::vector<std::string_view> codings = transfer_codings(head);
  if (codings.empty() || !text::iequals_ascii(codings.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (text::iequals_ascii(codings[i], "chunked")) return 400;
  }
  if (codings.size() > 1) return 501;
  return std::nullopt;
}

void fill_request_head(const H1Parser::value_type& head, Request& request) {
  request.method = std::string(head.method_string());
  std::string_view target = head.target();
  std::size_t q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  for (const auto& field : head) {
    request.headers.add(text::ascii_lowercase(field.name_string()), std::string(field.value()));
  }
}

}  // namespace server::http
