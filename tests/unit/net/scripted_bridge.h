#pragma once
// A bridge whose control plane follows a script: each method answers its
// next scripted reply (a text, or a public error), else a default; every
// call is recorded with its argument text.

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "errors/public_error.h"

namespace testing_support {

struct PlaneCall {
  std::string method;
  std::string argument;
  bool operator==(const PlaneCall&) const = default;
};

class ScriptedPlane {
 public:
  // Queues one reply for `method`; none is a public error.
  void reply(std::string method, std::optional<std::string> text,
             std::chrono::milliseconds block = std::chrono::milliseconds(0)) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back({std::move(method), std::move(text), block});
  }
  // `count` public errors for `method`.
  void fail(const std::string& method, int count) {
    for (int i = 0; i < count; ++i) reply(method, std::nullopt);
  }
  // The reply of a method with nothing scripted.
  void otherwise(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_ = std::move(text);
  }
  std::vector<PlaneCall> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<PlaneCall> calls_of(const std::string& method) const {
    std::vector<PlaneCall> out;
    for (auto& c : calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

  // A started bridge of `threads` workers answering from this script.
  std::shared_ptr<bridge::Bridge> start(std::size_t threads = 2) {
    struct W : bridge::Worker {
      ScriptedPlane* plane;
      void run(bridge::JobQueue& jobs) override {
        while (auto job = jobs.next()) {
          std::string method = job->method();
          std::string argument = job->take_argument();
          job->reply(plane->answer(method, std::move(argument)));
        }
      }
    };
    auto started = bridge::Bridge::start(threads, [this](std::size_t) {
      auto w = std::make_unique<W>();
      w->plane = this;
      return w;
    });
    return started ? *started : nullptr;
  }

 private:
  struct Scripted {
    std::string method;
    std::optional<std::string> text;
    std::chrono::milliseconds block;
  };

  bridge::CallResult answer(const std::string& method, std::string argument) {
    std::optional<Scripted> next;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back({method, std::move(argument)});
      for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        if (it->method == method) {
          next = *it;
          replies_.erase(it);
          break;
        }
      }
      if (!next) next = Scripted{method, default_, std::chrono::milliseconds(0)};
    }
    if (next->block.count() > 0) std::this_thread::sleep_for(next->block);
    if (!next->text) return common::unexpected(errors::PublicError::internal_error());
    return *next->text;
  }

  mutable std::mutex mutex_;
  std::deque<Scripted> replies_;
  std::optional<std::string> default_ = std::string("{}");
  std::vector<PlaneCall> calls_;
};

}  // namespace testing_support
