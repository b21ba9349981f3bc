#include "server/http/h1_request.h"

#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/http/field.hpp>

#include "text/ascii.h"

namespace server::http {

void configure_parser(H1Parser& parser) {
  parser.header_limit(kH1HeaderLimit);
  parser.body_limit(boost::none);
}

HeadLineEnds::State HeadLineEnds::scan(std::string_view head) {
  for (std::size_t i = scanned_; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\n') return State::bad;  // an LF after its CR is stepped over below
    if (c != '\r') continue;
    if (i + 1 == head.size()) {
      scanned_ = i;  // the CR's partner is still to come
      return State::more;
    }
    if (head[i + 1] != '\n') return State::bad;
    ++i;
    if (i >= 3 && head[i - 3] == '\r' && head[i - 2] == '\n') {
      scanned_ = i + 1;
      return State::whole;
    }
  }
  scanned_ = head.size();
  return State::more;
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
