#pragma once
// Command-line options of the road benchmark's programs: `--name value`
// pairs, read by name. A malformed number or a stray word marks the whole
// line as bad, so that a typo in the driver stops the run instead of
// measuring the wrong thing.

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace road {

class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) words_.emplace_back(argv[i]);
    if (words_.size() % 2 != 0) ok_ = false;
  }

  // False after a bad value, or when a name outside `names` was given.
  bool ok(std::initializer_list<std::string_view> names) const {
    for (std::size_t i = 0; i < words_.size(); i += 2) {
      bool known = false;
      for (std::string_view n : names) known = known || words_[i] == n;
      if (!known) return false;
    }
    return ok_;
  }

  std::string text(std::string_view name, std::string fallback) const {
    const std::string* v = find(name);
    return v ? *v : fallback;
  }

  std::int64_t integer(std::string_view name, std::int64_t fallback) {
    const std::string* v = find(name);
    if (v == nullptr) return fallback;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    if (ec != std::errc() || end != v->data() + v->size()) ok_ = false;
    return out;
  }

  // Whole or fractional, for rates and seconds.
  double number(std::string_view name, double fallback) {
    const std::string* v = find(name);
    if (v == nullptr) return fallback;
    std::size_t used = 0;
    double out = 0;
    try {
      out = std::stod(*v, &used);
    } catch (...) {
      used = 0;
    }
    if (used == 0 || used != v->size()) ok_ = false;
    return out;
  }

 private:
  const std::string* find(std::string_view name) const {
    for (std::size_t i = 0; i + 1 < words_.size(); i += 2) {
      if (words_[i] == name) return &words_[i + 1];
    }
    return nullptr;
  }

  std::vector<std::string> words_;
  bool ok_ = true;
};

}  // namespace road
