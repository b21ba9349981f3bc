#pragma once
// Counts the content-token events of a server-sent event stream as its body
// grows: a chat chunk with non-empty `delta.content`, or a messages
// `text_delta`. Each call scans only the bytes added since the last one, so a
// long stream costs linear time.

#include <cstddef>
#include <string>
#include <string_view>

namespace road {

class TokenScanner {
 public:
  // `body` is the whole body so far (it only grows). Returns how many
  // content events it completed since the last call.
  std::size_t feed(const std::string& body) {
    std::size_t found = 0;
    for (;;) {
      const std::size_t from = searched_ > event_start_ + 1 ? searched_ - 1 : event_start_;
      const std::size_t end = body.find("\n\n", from);
      if (end == std::string::npos) {
        searched_ = body.size();
        return found;
      }
      if (is_content(std::string_view(body).substr(event_start_, end - event_start_))) ++found;
      event_start_ = end + 2;
      searched_ = event_start_;
    }
  }

  static bool is_content(std::string_view event) {
    if (event.find(R"("text_delta")") != std::string_view::npos) return true;
    constexpr std::string_view kContent = R"("content":")";
    const std::size_t at = event.find(kContent);
    return at != std::string_view::npos && at + kContent.size() < event.size() &&
           event[at + kContent.size()] != '"';
  }

 private:
  std::size_t event_start_ = 0;
  std::size_t searched_ = 0;
};

}  // namespace road
