// Kept apart from the body reader's coroutines, so that the request parsers'
// fuzz harnesses link the headers alone.
#include "server/http/request.h"

namespace server::http {

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

const std::string* Headers::find(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& f : fields_) {
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

}  // namespace server::http
