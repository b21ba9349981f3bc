#include "server/http/h1_request.h"

#include <string>
#include <string_view>

#include "text/ascii.h"

namespace server::http {

void configure_parser(H1Parser& parser) {
  parser.header_limit(kH1HeaderLimit);
  parser.body_limit(boost::none);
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
