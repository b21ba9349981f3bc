#include "settlement/late_reply.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "diag/diag.h"
#include "errors/failure.h"
#include "jsonio/reader.h"
#include "metrics/metrics.h"
#include "runtime/cancellation.h"
#include "runtime/oneshot.h"
#include "settlement/argument.h"

namespace settlement {

namespace {

using Clock = std::chrono::steady_clock;

// What the call and its caller share: the reply once it came, and whether
// (and why) the caller stopped waiting for it.
struct Pending {
  LateAccount account;
  HonourLate honour;
  std::mutex mutex;
  std::optional<bridge::CallResult> reply;
  std::optional<errors::Failure> left;  // why the caller stopped waiting
};

// A reply nobody waits for any more: the request it admitted is abandoned.
void abandon_admitted(const LateAccount& account, const bridge::CallResult& reply, const errors::Failure& why) {
  if (!reply) return;  // the control plane admitted nothing
  auto document = jsonio::parse(*reply);
  if (!document) return;
  const boost::json::object* o = document->if_object();
  const boost::json::value* id = o != nullptr ? o->if_contains("request_id") : nullptr;
  if (id == nullptr || !id->is_string() || id->get_string().empty()) return;
  boost::json::object line;
  line["event"] = "late_admission_abandoned";
  line["failure_class"] = errors::name(why.failure_class);
  diag::emit(line);
  deliver_detached(account.loop, account.bridge, account.active, "abandon",
                   abandon_argument(std::string(id->get_string()), why));
}

boost::asio::awaitable<void> run_call(std::shared_ptr<Pending> pending, [[maybe_unused]] metrics::ActiveTask counted,
                                      const char* method, std::string argument,
                                      runtime::Oneshot<bool>::Sender arrived) {
  bridge::CallResult reply = co_await pending->account.bridge->call(method, std::move(argument));
  std::optional<errors::Failure> left;
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    left = pending->left;
    if (!left) pending->reply = std::move(reply);
  }
  if (left) {
    pending->honour(pending->account, reply, *left);
    co_return;
  }
  arrived.send(true);
}

// Stops the wait: the reply when it came meanwhile, else none, and from
// then on a reply is the call task's to honour.
std::optional<bridge::CallResult> stop_waiting(Pending& pending, errors::Failure why) {
  std::lock_guard<std::mutex> lock(pending.mutex);
  if (pending.reply) {
    std::optional<bridge::CallResult> taken = std::move(pending.reply);
    pending.reply.reset();
    return taken;
  }
  pending.left = std::move(why);
  return std::nullopt;
}

}  // namespace

boost::asio::awaitable<std::optional<bridge::CallResult>> reply_before(
    std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active, const char* method,
    std::string argument, Clock::time_point deadline, HonourLate honour) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto executor = co_await boost::asio::this_coro::executor;
  auto pending = std::make_shared<Pending>();
  pending->account = LateAccount{executor, std::move(bridge), std::move(active)};
  pending->honour = std::move(honour);
  auto [arrived, arrival] = runtime::Oneshot<bool>::make();
  // The call may outlive the request: it is one of the serve's tasks.
  metrics::ActiveTask counted(pending->account.active);
  boost::asio::co_spawn(executor,
                        run_call(pending, std::move(counted), method, std::move(argument), std::move(arrived)),
                        boost::asio::detached);
  // A caller cancelled while it waits leaves the reply to the call task, or
  // honours a reply that came in the meantime itself.
  struct Leave {
    std::shared_ptr<Pending> pending;
    bool done = false;
    ~Leave() {
      if (done) return;
      const errors::Failure why = request_cancelled_failure();
      if (std::optional<bridge::CallResult> reply = stop_waiting(*pending, why)) {
        pending->honour(pending->account, *reply, why);
      }
    }
  } leave{pending};
  boost::asio::steady_timer timer(executor, deadline);
  auto raced = co_await (arrival.receive() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  // The timer's side also ends when a departing caller cancels both.
  if (raced.index() == 1) co_await runtime::unwind_if_cancelled();
  leave.done = true;
  co_return stop_waiting(*pending, errors::Failure::make(errors::FailureClass::timeout,
                                                         "gateway execution deadline exceeded"));
}

boost::asio::awaitable<std::optional<bridge::CallResult>> admit_before(
    std::shared_ptr<bridge::Bridge> bridge, std::shared_ptr<ActiveCounter> active, const char* method,
    std::string argument, Clock::time_point deadline) {
  if (Clock::now() >= deadline) co_return std::nullopt;
  co_return co_await reply_before(std::move(bridge), std::move(active), method, std::move(argument), deadline,
                                  abandon_admitted);
}

}  // namespace settlement
