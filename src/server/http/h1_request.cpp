#include "server/http/h1_request.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

#include "text/ascii.h"

namespace server::http {

namespace bhttp = boost::beast::http;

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

// The lines of a field, in order.
std::vector<std::string_view> field_lines(const H1Parser::value_type& head, bhttp::field name) {
  std::vector<std::string_view> out;
  auto [first, last] = head.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->value());
  return out;
}

// A request target as a route reads it: the path and query of an
// origin-form target, or of an absolute-form one (`http://host/path?q`,
// which a server must accept as well), with the authority the latter names.
struct RequestTarget {
  std::string_view path;
  std::string_view query;
  std::optional<std::string_view> authority;
};

// Null for an absolute-form target that names no origin a request may be
// for: an http(s) target that is no absolute URI (a fragment, a port that
// is no number), one without a host, or one with user information (which
// serves only to disguise the host). A target of another form, or of
// another scheme, is read as a path (and names no route).
std::optional<RequestTarget> read_target(std::string_view target) {
  RequestTarget out;
  const std::string_view scheme = target.substr(0, target.find(':'));
  if (scheme.size() < target.size() && (text::iequals_ascii(scheme, "http") || text::iequals_ascii(scheme, "https"))) {
    const auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri || !uri->has_authority() || uri->has_userinfo() || uri->encoded_host().empty()) return std::nullopt;
    out.authority = std::string_view(uri->encoded_authority());
    out.path = std::string_view(uri->encoded_path());
    // After an authority a path starts with "/" (the URI reader takes
    // `x:port/a` for the host `x:` and the path `port/a`).
    if (!out.path.empty() && !out.path.starts_with('/')) return std::nullopt;
    // An empty path is the root, as a client sends it in origin form.
    if (out.path.empty()) out.path = "/";
    out.query = std::string_view(uri->encoded_query());
    return out;
  }
  const std::size_t q = target.find('?');
  out.path = target.substr(0, q);
  if (q != std::string_view::npos) out.query = target.substr(q + 1);
  return out;
}

}  // namespace

std::optional<unsigned> head_refusal(const H1Parser::value_type& head) {
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return 400;
  if (!read_target(head.target())) return 400;
  if (head.count(bhttp::field::transfer_encoding) == 0) return std::nullopt;
  if (head.version() < 11) return 400;
  const std::vector<std::string_view> codings = list_elements(field_lines(head, bhttp::field::transfer_encoding));
  if (codings.empty() || !text::iequals_ascii(codings.back(), "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    if (text::iequals_ascii(codings[i], "chunked")) return 400;
  }
  if (codings.size() > 1) return 501;
  return std::nullopt;
}

void fill_request_head(const H1Parser::value_type& head, Request& request) {
  request.method = std::string(head.method_string());
  // A target that names no origin was refused by `head_refusal`.
  const RequestTarget target = read_target(head.target()).value_or(RequestTarget());
  request.path = std::string(target.path);
  request.query = std::string(target.query);
  for (const auto& field : head) {
    std::string name = text::ascii_lowercase(field.name_string());
    // The authority a target names stands for the Host field, whatever
    // that says.
    if (target.authority && name == "host") continue;
    request.headers.add(std::move(name), std::string(field.value()));
  }
  if (target.authority) request.headers.add("host", std::string(*target.authority));
}

bool asks_upgrade(const H1Parser::value_type& head, const Request& request) {
  return head.version() >= 11 && head.method() == bhttp::verb::get && request.headers.has_token("connection", "upgrade") &&
         request.headers.has_token("upgrade", "websocket");
}

void join_field_lines(H1Parser::value_type& head, bhttp::field name) {
  const std::vector<std::string_view> lines = field_lines(head, name);
  if (lines.size() < 2) return;
  std::string joined;
  for (std::string_view line : lines) {
    if (!joined.empty()) joined += ", ";
    joined.append(line);
  }
  head.set(name, joined);
}

}  // namespace server::http
