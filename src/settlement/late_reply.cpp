#include "settlement/late_reply.h"

#include <mutex>
#include <utility>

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
#include "metrics/metrics.h"
#include "runtime/blocking.h"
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

void abandon_named(const LateAccount& account, const Unserved& unserved,
                   const std::optional<std::string>& request_id, const errors::Failure& why) {
  if (!request_id) return;
  boost::json::object line;
  line["event"] = "late_admission_abandoned";
  line["failure_class"] = errors::name(why.failure_class);
  line["request_id"] = *request_id;
  line["why"] = late_why(account, why);
  diag::emit(line);
  unserved(*request_id);
  deliver_detached(account.loop, account.bridge, account.active, "abandon", abandon_argument(*request_id, why));
}

// A reply too large to read on the loop: read on the pool, then abandoned.
// Should the run time be torn down first, the reply is read where the
// teardown drops it and the abandonment left over for the bridge.
struct LargeReply {
  LateAccount account;
  Unserved unserved;
  std::string text;
  errors::Failure why;
  bool read = false;
  LargeReply(LateAccount a, Unserved u, std::string t, errors::Failure w)
      : account(std::move(a)), unserved(std::move(u)), text(std::move(t)), why(std::move(w)) {}
  LargeReply(const LargeReply&) = delete;
  LargeReply& operator=(const LargeReply&) = delete;
  ~LargeReply() {
    if (!read) abandon_named(account, unserved, admitted_request_id(text), why);
  }
};

boost::asio::awaitable<void> abandon_large(std::shared_ptr<LargeReply> reply,
                                           [[maybe_unused]] metrics::ActiveTask counted) {
  std::optional<std::string> request_id;
  co_await runtime::run_over(reply->text.size(), [&] { request_id = admitted_request_id(reply->text); });
  reply->read = true;
  abandon_named(reply->account, reply->unserved, request_id, reply->why);
}

// A reply nobody waits for any more: the request it admitted is abandoned.
void abandon_admitted(const Unserved& unserved, const LateAccount& account,
                      std::optional<bridge::CallResult> called, const errors::Failure& why) {
  // A call never made, or one that raised, admitted nothing.
  if (!called || !*called) return;
  bridge::CallResult& reply = *called;
  const std::optional<boost::asio::any_io_executor> loop = current_loop(account.loop);
  if (!loop || reply->size() <= runtime::kInlineWorkBytes) {
    abandon_named(account, unserved, admitted_request_id(*reply), why);
    return;
  }
  auto large = std::make_shared<LargeReply>(account, unserved, std::move(*reply), why);
  metrics::ActiveTask counted(account.active);
  boost::asio::co_spawn(*loop, abandon_large(std::move(large), std::move(counted)), boost::asio::detached);
}

// A reply that comes after a stop dropped the call's task (the host still
// answering past the grace), or none for a call the stop took back before
// it was made (it waited for a bridge thread): what the caller owed on it is
// closed all the same, with no run time to do it from, before `serve`
// returns.
void honour_after_stop(const std::shared_ptr<Pending>& pending, std::optional<bridge::CallResult> reply) {
  LateAccount account = pending->account;
  account.stopped = true;
  errors::Failure why = request_cancelled_failure();
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    if (pending->left) why = *pending->left;
  }
  pending->honour(account, std::move(reply), why);
}

boost::asio::awaitable<void> run_call(std::shared_ptr<Pending> pending, [[maybe_unused]] metrics::ActiveTask counted,
                                      const char* method, std::string argument,
                                      runtime::Oneshot<bool>::Sender arrived) {
  // Named before the wait: a temporary in a co_await's operand is not
  // something GCC 12 destroys reliably.
  std::function<void(bridge::CallResult)> unheard = [pending](bridge::CallResult late) {
    honour_after_stop(pending, std::move(late));
  };
  std::function<void()> taken_back = [pending] { honour_after_stop(pending, std::nullopt); };
  bridge::CallResult reply = co_await pending->account.bridge->call_answering(
      method, std::move(argument), std::move(unheard), std::move(taken_back));
  std::optional<errors::Failure> left;
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    left = pending->left;
    if (!left) pending->reply = std::move(reply);
  }
  if (left) {
    pending->honour(pending->account, std::move(reply), *left);
    co_return;
  }
  arrived.send(true);
}

// Stops the wait: the reply when it came meanwhile, owned from here, else
// none, and from then on a reply is the call task's to honour.
std::optional<OwnedReply> stop_waiting(Pending& pending, errors::Failure why) {
  std::lock_guard<std::mutex> lock(pending.mutex);
  if (pending.reply) {
    std::optional<OwnedReply> taken(std::in_place, pending.account, pending.honour, std::move(*pending.reply));
    pending.reply.reset();
    return taken;
  }
  pending.left = std::move(why);
  return std::nullopt;
}

}  // namespace

std::string_view late_why(const LateAccount& account, const errors::Failure& why) {
  if (account.stopped) return "stopped";
  return why.failure_class == errors::FailureClass::timeout ? "deadline" : "caller_left";
}

OwnedReply::OwnedReply(LateAccount account, HonourLate honour, bridge::CallResult reply)
    : account_(std::move(account)), honour_(std::move(honour)), reply_(std::move(reply)) {}

OwnedReply::OwnedReply(OwnedReply&& other) noexcept
    : account_(std::move(other.account_)), honour_(std::move(other.honour_)), reply_(std::move(other.reply_)) {
  other.reply_.reset();
}

OwnedReply::~OwnedReply() {
  if (reply_) honour_(account_, std::move(*reply_), request_cancelled_failure());
}

bridge::CallResult OwnedReply::take() {
  bridge::CallResult taken = std::move(*reply_);
  reply_.reset();
  return taken;
}

boost::asio::awaitable<std::optional<OwnedReply>> reply_before(std::shared_ptr<bridge::Bridge> bridge,
                                                               std::shared_ptr<ActiveCounter> active,
                                                               const char* method, std::string argument,
                                                               Clock::time_point deadline, HonourLate honour) {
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
  // honours a reply that came in the meantime itself (its owner, let go).
  struct Leave {
    std::shared_ptr<Pending> pending;
    bool done = false;
    ~Leave() {
      if (!done) (void)stop_waiting(*pending, request_cancelled_failure());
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

boost::asio::awaitable<std::optional<OwnedReply>> admit_before(std::shared_ptr<bridge::Bridge> bridge,
                                                               std::shared_ptr<ActiveCounter> active,
                                                               const char* method, std::string argument,
                                                               Clock::time_point deadline, Unserved unserved) {
  if (Clock::now() >= deadline) co_return std::nullopt;
  HonourLate honour = [unserved = std::move(unserved)](const LateAccount& account,
                                                       std::optional<bridge::CallResult> reply,
                                                       const errors::Failure& why) {
    abandon_admitted(unserved, account, std::move(reply), why);
  };
  co_return co_await reply_before(std::move(bridge), std::move(active), method, std::move(argument), deadline,
                                  std::move(honour));
}

}  // namespace settlement
