#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string>

namespace server::http {

// Request body received and not yet read by the handler, in pieces freed as
// they are read: what a stream holds follows its unread bytes (at most its
// window), however the client cut its frames.
class PendingBody {
 public:
  void append(const char* data, std::size_t n) {
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().size() == kPiece) {
        pieces_.emplace_back();
        pieces_.back().reserve(kPiece);
      }
      std::string& back = pieces_.back();
      std::size_t part = std::min(n, kPiece - back.size());
      back.append(data, part);
      data += part;
      n -= part;
      size_ += part;
    }
  }
  // Moves `n` bytes (at most size()) to the end of `out`.
  void take(std::string& out, std::size_t n) {
    while (n > 0) {
      std::string& front = pieces_.front();
      std::size_t part = std::min(n, front.size() - front_taken_);
      out.append(front, front_taken_, part);
      front_taken_ += part;
      n -= part;
      size_ -= part;
      if (front_taken_ == front.size()) {
        pieces_.pop_front();
        front_taken_ = 0;
      }
    }
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    pieces_.clear();
    front_taken_ = 0;
    size_ = 0;
  }

 private:
  static constexpr std::size_t kPiece = 16 * 1024;
  std::deque<std::string> pieces_;
  std::size_t front_taken_ = 0;
  std::size_t size_ = 0;
};

}  // namespace server::http
