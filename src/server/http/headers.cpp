// Kept apart from the body reader's coroutines, so that the request parsers'
// fuzz harnesses link the headers alone.
#include "server/http/request.h"

#include "text/ascii.h"

namespace server::http {

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// The name must match exactly, case included. With several fields of one name the first wins, and
// null means none, unlike a pointer to an empty value.
const std::string* Headers::find(std::string_view name) const {
  for (const HeaderField& f : fields_) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// The views point into the stored values, so they must not outlive them.
std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const HeaderField& f : fields_) {
    if (f.name == name) out.push_back(f.value);
  }
  return out;
}

bool Headers::has_token(std::string_view name, std::string_view token) const {
  for (std::string_view element : list_elements(all(name))) {
    if (text::iequals_ascii(element, token)) return true;
  }
  return false;
}

std::vector<std::string_view> list_elements(const std::vector<std::string_view>& lines) {
  constexpr std::string_view kBlanks = " \t";
  std::vector<std::string_view> out;
  for (std::string_view rest : lines) {
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      const std::size_t from = element.find_first_not_of(kBlanks);
      if (from != std::string_view::npos) {
        // Elements that are empty or all blanks are skipped: "close, , Upgrade" gives "close" and
        // "Upgrade", the last cut from " Upgrade" with from 1 and length 7 - 1 + 1 = 7.
        out.push_back(element.substr(from, element.find_last_not_of(kBlanks) - from + 1));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace server::http
