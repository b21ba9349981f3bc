#pragma once
// A stream task on a run time of one loop: its committed attempt relays a
// scripted fake provider (after the events the ladder buffered), its
// control plane follows a script, and the client is a body channel whose
// chunks the test reads once the task has ended.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "admission/admission.h"
#include "events/event.h"
#include "net/relay_support.h"
#include "net/scripted_bridge.h"
#include "replay/store/store.h"
#include "respond/request_budget.h"
#include "respond/stream_task.h"
#include "runtime/event.h"
#include "runtime/semaphore.h"
#include "server/http/body_channel.h"
#include "server/http/limits.h"
#include "support/diag_capture.h"

namespace testing_support {

// The data of one OpenAI-compatible chunk with `delta` and a finish reason.
inline std::string compatible_chunk(const std::string& delta, const std::string& finish = "null") {
  return R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta +
         R"(,"finish_reason":)" + finish + "}]}";
}

inline replay::ReplayKey stream_key() { return replay::ReplayKey{"org", "id", "chat", "rev", "op", "b1", std::nullopt}; }

struct StreamRig {
  FakeProvider provider;
  RunTime rt{1};
  upstream::network::UpstreamClient client = make_client(rt);
  ScriptedPlane plane;
  std::shared_ptr<bridge::Bridge> bridge = plane.start(2);
  std::shared_ptr<server::Counter> tasks = std::make_shared<server::Counter>(0);
  std::shared_ptr<settlement::ActiveCounter> requests = std::make_shared<settlement::ActiveCounter>(0);
  std::shared_ptr<runtime::Semaphore> permits = runtime::Semaphore::create(1);
  std::shared_ptr<replay::ReplayStore> store = replay::ReplayStore::create();
  std::shared_ptr<server::http::BodyReceiver> client_end;
  // The request's flag, told to the guard: raised as the final settle
  // begins.
  std::shared_ptr<runtime::Event> settling = std::make_shared<runtime::Event>();
  // The process's count of request memory; each task's request keeps
  // `kKeptBytes` charged to its account (the bytes its transfer sent).
  static constexpr std::uint64_t kKeptBytes = 4096;
  std::shared_ptr<server::http::BodyBytes> body_bytes = std::make_shared<server::http::BodyBytes>();
  // The process's bound on request memory.
  std::uint64_t process_limit = std::uint64_t{1} << 30;

  // Settlement calls queued by guards dropped off the run time are answered
  // before the plane goes.
  ~StreamRig() { bridge->shutdown(); }

  // The task's inputs: the relay answers `reply` after `buffered`; the body
  // channel holds `capacity` chunks.
  respond::StreamTaskInputs inputs(ScriptedReply reply, std::vector<events::Event> buffered = {},
                                   bool lease = false, std::size_t capacity = 64,
                                   Clock::duration deadline = std::chrono::seconds(20)) {
    provider.script(std::move(reply));
    auto attempt = std::make_unique<waterfall::CommittedAttempt>();
    attempt->relay = open_relay(rt, client, provider, dialects::Dialect::openai_compatible);
    attempt->relay->commit();
    attempt->events = std::move(buffered);
    settlement::AttemptGuard guard(bridge, requests, "r1", Clock::now());
    guard.rebind("a1");
    guard.tell_settling(settling);
    admission::Admission admission;
    admission.request_id = "r1";
    admission.alias = "m";
    std::optional<replay::OwnerLease> owner;
    if (lease) {
      auto claim = store->claim(stream_key());
      owner.emplace(std::move(std::get<replay::OwnerLease>(*claim)));
    }
    auto [sender, receiver] = server::http::make_body_channel(capacity);
    client_end = receiver;
    auto budget = std::make_unique<respond::RequestBudget>(
        std::make_shared<server::http::RequestAccount>(process_limit, body_bytes));
    jsonio::Claim sent(budget.get());
    (void)sent.cover(kKeptBytes);
    sent.keep();
    return respond::StreamTaskInputs{
        .budget = std::move(budget),
        .admission = std::make_unique<admission::Admission>(std::move(admission)),
        .sender = std::move(sender),
        .active = respond::ActiveShare(tasks),
        .permit = std::move(*permits->try_acquire()),
        .guard = std::move(guard),
        .lease = std::move(owner),
        .attempt = std::move(attempt),
        .bridge = bridge,
        .request_id = "r1",
        .served_headers = {{"x-request-id", "r1"}},
        .deadline = Clock::now() + deadline,
        .collect_time = std::chrono::seconds(10),
        .incremental = false,
    };
  }

  // Starts a task; `get()` on the result waits for its end.
  std::future<void> start(boost::asio::awaitable<void> task) {
    return boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future);
  }

  // Every chunk the client can still read (the body has ended).
  std::vector<std::string> received() {
    return rt.run([this]() -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      server::http::BodyChunk c;
      while (co_await client_end->receive(c) == server::http::BodyReceiver::Status::chunk) {
        out.emplace_back(c.bytes());
      }
      co_return out;
    }());
  }

  // The outcome and failure class of every "settle" call; "abandon" for an
  // abandonment.
  std::vector<std::string> settlements() const {
    std::vector<std::string> out;
    for (const auto& call : plane.calls()) {
      if (call.method == "abandon") out.push_back("abandon");
      if (call.method != "settle") continue;
      auto arg = boost::json::parse(call.argument).as_object();
      std::string s(arg.at("outcome").as_string());
      if (const auto* failure = arg.at("failure").if_object()) {
        s += ":" + std::string(failure->at("failure_class").as_string());
      }
      out.push_back(s);
    }
    return out;
  }

  // What a new claim of the key finds: true when a reply was published.
  bool published(std::string* body = nullptr) {
    auto claim = store->claim(stream_key());
    if (!claim) return false;
    auto* stored = std::get_if<replay::SharedResponse>(&*claim);
    if (stored == nullptr) return false;
    if (body != nullptr) *body = (*stored)->body;
    return true;
  }
};

}  // namespace testing_support

// The names the stream-task tests share; each test file opens it with
// `using namespace stream_task_names;`.
namespace stream_task_names {
using errors::Failure;
using errors::FailureClass;
using events::Event;
using testing_support::compatible_chunk;
using testing_support::DiagCapture;
using testing_support::ScriptedReply;
using testing_support::sse_step;
using testing_support::StreamRig;
namespace ev = testing_support;
using namespace std::chrono_literals;
}  // namespace stream_task_names
