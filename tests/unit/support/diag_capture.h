/*
 * While a DiagCapture is alive it replaces the diagnostic sink, and its destructor puts the
 * previous one back.
 */
#pragma once
// Captures diagnostic lines written while it is alive.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.h"

namespace testing_support {

class DiagCapture {
 public:
  DiagCapture() { previous_ = diag::set_sink_for_tests(&DiagCapture::sink); lines().clear(); }
  ~DiagCapture() { diag::set_sink_for_tests(previous_); }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(mutex());
    return lines();
  }

 private:
  static void sink(std::string_view line) {
    std::lock_guard<std::mutex> g(mutex());
    lines().emplace_back(line);
  }
  // The sink is a static function with no object to write to, so the lines live in one buffer that
  // all instances share.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  diag::Sink previous_;
};

}  // namespace testing_support
