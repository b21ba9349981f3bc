#include "bridge/bridge.h"

#include <pthread.h>

#include <chrono>
#include <list>
#include <system_error>

#include "diag/diag.h"
#include "jsonio/budget.h"
#include "metrics/metrics.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "text/unicode.h"

namespace bridge {

ReplyGate::ReplyGate() = default;
ReplyGate::~ReplyGate() = default;

void ReplyGate::deliver(Answer answer, std::optional<CallResult> result) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (holding_) {
    std::lock_guard<std::mutex> g(parked_mutex_);
    parked_.emplace_back(std::move(answer), std::move(result));
    return;
  }
  send(answer, std::move(result));
}

void ReplyGate::send(Answer& answer, std::optional<CallResult> result) {
  if (result) {
    if (answer.reply) answer.reply(std::move(*result));
    answer.permit.reset();
    return;
  }
  // Unanswered: the permit is back before the caller, woken by the closed
  // channel, gets the internal error.
  answer.permit.reset();
  answer.reply = nullptr;
}

void ReplyGate::hold() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  holding_ = true;
}

void ReplyGate::release() {
  std::vector<std::pair<Answer, std::optional<CallResult>>> parked;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    holding_ = false;
    std::lock_guard<std::mutex> g(parked_mutex_);
    parked = std::move(parked_);
  }
  for (auto& [answer, result] : parked) send(answer, std::move(result));
}

Job::Job(const char* method, std::string argument, std::function<void(CallResult)> reply,
         std::unique_ptr<CallPermit> permit, std::shared_ptr<ReplyGate> gate)
    : method_(method),
      argument_(std::move(argument)),
      reply_(std::move(reply)),
      permit_(std::move(permit)),
      gate_(std::move(gate)) {}

Job::Job(Job&&) noexcept = default;

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    answer(std::nullopt);
    method_ = other.method_;
    argument_ = std::move(other.argument_);
    reply_ = std::move(other.reply_);
    permit_ = std::move(other.permit_);
    gate_ = std::move(other.gate_);
  }
  return *this;
}

Job::~Job() { answer(std::nullopt); }

void Job::reply(CallResult result) { answer(std::move(result)); }

void Job::answer(std::optional<CallResult> result) {
  if (!reply_ && !permit_) return;
  ReplyGate::Answer a{std::move(reply_), std::move(permit_)};
  reply_ = nullptr;
  if (gate_) {
    gate_->deliver(std::move(a), std::move(result));
    return;
  }
  ReplyGate::send(a, std::move(result));
}

namespace {

struct NoGate final : Gate {
  void enter() override {}
  void leave() override {}
};

// A call the shut-down bridge never ran: its client's 500 still has a line.
CallResult stopped(const char* method) {
  diag::control_plane_call_failed(method, "bridge_stopped", {}, std::nullopt);
  return common::unexpected(errors::PublicError::internal_error());
}

}  // namespace

std::optional<Job> JobQueue::next() {
  NoGate none;
  return next(none);
}

void JobQueue::wait_for_work() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++looking_;
  // An idle worker sleeps at once: looking for the next job cost a
  // processor per idle worker. Under load the queue is seldom empty when a
  // worker comes back, and the worker holding the gate takes what was
  // queued meanwhile.
  while (!closed_ && jobs_.empty()) {
    --looking_;
    ++sleepers_;
    ready_.wait(lock, [this] { return closed_ || wakes_ > 0; });
    --sleepers_;
    // A push counted the worker it woke as looking already.
    if (wakes_ > 0) --wakes_;
    else ++looking_;
  }
}

std::optional<Job> JobQueue::take_locked() {
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::optional<Job> JobQueue::next(Gate& gate) {
  for (;;) {
    wait_for_work();
    gate.enter();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --looking_;
      if (!jobs_.empty() || closed_) return take_locked();
    }
    gate.leave();
  }
}

std::optional<Job> JobQueue::try_next() {
  std::lock_guard<std::mutex> lock(mutex_);
  return take_locked();
}

void JobQueue::push(Job job) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    // Each queued job has a worker awake and on its way to it (so that a
    // control plane that blocks still runs calls side by side); only a job
    // beyond those wakes a sleeper.
    if (jobs_.size() > looking_ && sleepers_ > wakes_) {
      ++wakes_;
      ++looking_;
      wake = true;
    }
  }
  if (wake) ready_.notify_one();
}

void JobQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void name_this_thread(const std::string& name) {
  std::string cut = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

// Replies owed to the `unheard` of a caller that is gone, still to come.
class Unheard {
 public:
  void owe() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++owed_;
  }
  void paid() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --owed_;
    }
    none_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool waited = owed_ > 0;
    none_.wait(lock, [this] { return owed_ == 0; });
    return waited;
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  std::size_t owed_ = 0;
};

// Where a call's reply waits for its caller to take it, and where it goes
// once the caller is gone: to `unheard` when the call has one (counted in
// `owed` until it returned), else nowhere.
struct Hearing {
  std::mutex mutex;
  std::optional<CallResult> reply;
  bool finished = false;  // the caller took its reply, or learnt there is none
  bool caller_gone = false;
  std::function<void(CallResult)> unheard;
  std::shared_ptr<Unheard> owed;

  Hearing() = default;
  Hearing(const Hearing&) = delete;
  Hearing& operator=(const Hearing&) = delete;
  // A job dropped unanswered owes nothing more.
  ~Hearing() {
    if (owed) owed->paid();
  }

  // From the job: the reply is kept for the caller (true: wake it), or
  // handed to `unheard` when the caller is gone.
  bool arrived(CallResult result) {
    std::function<void(CallResult)> to;
    std::shared_ptr<Unheard> count;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!caller_gone) {
        reply = std::move(result);
        return true;
      }
      to = std::move(unheard);
      count = std::move(owed);
    }
    if (to) to(std::move(result));
    if (count) count->paid();
    return false;
  }

  // From the caller, woken: its reply, if one came.
  std::optional<CallResult> take() {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    std::optional<CallResult> taken = std::move(reply);
    reply.reset();
    return taken;
  }

  // From the caller, dropped while its call runs: a reply that came and was
  // not taken goes to `unheard` at once; one still to come is owed to it.
  void caller_left(const std::shared_ptr<Unheard>& count) {
    std::optional<CallResult> untaken;
    std::function<void(CallResult)> to;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (finished) return;
      caller_gone = true;
      if (reply) {
        untaken = std::move(reply);
        reply.reset();
        to = std::move(unheard);
      } else if (unheard) {
        owed = count;
        owed->owe();
      }
    }
    if (untaken && to) to(std::move(*untaken));
  }
};

// The sending side of a bridge: the job queue, the permits, and the calls
// waiting for one, oldest first.
class Calls : public std::enable_shared_from_this<Calls> {
 public:
  // A call on its way: waiting for a permit, or queued with one since
  // `granted`.
  struct Ticket {
    std::optional<Job> job;
    bool waiting = false;
    // Owed calls still waiting are made at shutdown, never dropped.
    bool owed = false;
    std::list<std::shared_ptr<Ticket>>::iterator position;
    std::chrono::steady_clock::time_point granted;
  };

  Calls(std::shared_ptr<JobQueue> queue, std::size_t permits)
      : gate(std::make_shared<ReplyGate>()),
        sender_(std::move(queue)),
        permits_(runtime::Semaphore::create(permits)) {}

  // Queues the job with a free permit, or has it wait for one; none (the
  // job dropped) once the bridge is shut down.
  std::shared_ptr<Ticket> submit(Job job, bool owed) {
    auto ticket = std::make_shared<Ticket>();
    ticket->owed = owed;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!sender_) return nullptr;
    std::optional<runtime::Permit> permit;
    if (waiting_.empty()) permit = permits_->try_acquire();
    if (permit) {
      ticket->granted = std::chrono::steady_clock::now();
      job.grant(std::make_unique<CallPermit>(std::make_unique<runtime::Permit>(std::move(*permit)),
                                             weak_from_this()));
      sender_->push(std::move(job));
      return ticket;
    }
    ticket->job.emplace(std::move(job));
    ticket->waiting = true;
    ticket->position = waiting_.insert(waiting_.end(), ticket);
    return ticket;
  }

  // Takes back a call still waiting for a permit (its caller left): true
  // when it was still waiting, so will never be made.
  bool withdraw(Ticket& ticket) {
    std::optional<Job> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ticket.waiting) return false;
    waiting_.erase(ticket.position);
    ticket.waiting = false;
    dropped = std::move(ticket.job);
    return true;
  }

  // Hands free permits to the oldest waiting calls.
  void dispatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!waiting_.empty() && sender_) {
      std::optional<runtime::Permit> permit = permits_->try_acquire();
      if (!permit) return;
      std::shared_ptr<Ticket> ticket = std::move(waiting_.front());
      waiting_.pop_front();
      ticket->waiting = false;
      ticket->granted = std::chrono::steady_clock::now();
      Job job = std::move(*ticket->job);
      ticket->job.reset();
      job.grant(std::make_unique<CallPermit>(std::make_unique<runtime::Permit>(std::move(*permit)),
                                             weak_from_this()));
      sender_->push(std::move(job));
    }
  }

  // Takes the queue out (later calls fail at once). Of the calls still
  // waiting for a permit, the owed ones are queued for the workers, which
  // run every queued job before they end; the others are dropped, which
  // answers them with the internal error.
  std::shared_ptr<JobQueue> shut() {
    std::vector<Job> dropped;
    std::shared_ptr<JobQueue> queue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue = std::move(sender_);
      for (auto& ticket : waiting_) {
        ticket->waiting = false;
        if (ticket->owed && queue) {
          queue->push(std::move(*ticket->job));
        } else {
          dropped.push_back(std::move(*ticket->job));
        }
        ticket->job.reset();
      }
      waiting_.clear();
    }
    return queue;
  }

  std::size_t permits_available() const { return permits_->available(); }

  const std::shared_ptr<ReplyGate> gate;
  const std::shared_ptr<Unheard> unheard = std::make_shared<Unheard>();

 private:
  std::mutex mutex_;
  std::shared_ptr<JobQueue> sender_;  // null once shut down
  std::shared_ptr<runtime::Semaphore> permits_;
  std::list<std::shared_ptr<Ticket>> waiting_;
};

CallPermit::CallPermit(std::unique_ptr<runtime::Permit> permit, std::weak_ptr<Calls> calls)
    : permit_(std::move(permit)), calls_(std::move(calls)) {}

CallPermit::~CallPermit() {
  permit_.reset();
  if (auto calls = calls_.lock()) calls->dispatch();
}

Bridge::Bridge(std::shared_ptr<JobQueue> queue, std::size_t threads)
    : calls_(std::make_shared<Calls>(std::move(queue), threads)) {}

void Bridge::hold_replies() { calls_->gate->hold(); }

void Bridge::release_replies() { calls_->gate->release(); }

common::Expected<std::shared_ptr<Bridge>, StartFailure> Bridge::start(std::size_t threads,
                                                                      const WorkerFactory& make) {
  if (threads == 0) threads = 1;
  auto queue = std::make_shared<JobQueue>();
  std::vector<std::thread> started;
  started.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    std::unique_ptr<Worker> worker = make(i);
    try {
      started.emplace_back([i, queue, w = std::move(worker)]() mutable {
        name_this_thread("gw-bridge-" + std::to_string(i));
        w->run(*queue);
        w.reset();
      });
    } catch (const std::system_error& e) {
      // The threads already started find the queue closed and end alone.
      for (auto& t : started) t.detach();
      queue->close();
      return common::unexpected(StartFailure{i, e.code().message()});
    }
  }
  std::shared_ptr<Bridge> bridge(new Bridge(queue, threads));
  bridge->workers_ = std::move(started);
  return bridge;
}

Bridge::~Bridge() { shutdown(); }

void Bridge::shutdown() {
  std::shared_ptr<JobQueue> queue = calls_->shut();
  if (queue) queue->close();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(workers_mutex_);
    workers = std::move(workers_);
  }
  for (auto& t : workers) {
    // A worker never joins itself; should the last reference go on one of
    // them, that thread is left to end by itself.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

std::size_t Bridge::permits_available() const { return calls_->permits_available(); }

boost::asio::awaitable<CallResult> Bridge::call(const char* method, std::string argument) {
  return submit(method, std::move(argument), false, nullptr);
}

boost::asio::awaitable<CallResult> Bridge::call_owed(const char* method, std::string argument,
                                                     std::function<void(CallResult)> unheard,
                                                     std::function<void()> taken_back) {
  return submit(method, std::move(argument), true, std::move(taken_back), std::move(unheard));
}

boost::asio::awaitable<CallResult> Bridge::call_answering(const char* method, std::string argument,
                                                          std::function<void(CallResult)> unheard,
                                                          std::function<void()> taken_back) {
  return submit(method, std::move(argument), false, std::move(taken_back), std::move(unheard));
}

bool Bridge::wait_unheard() { return calls_->unheard->wait(); }

boost::asio::awaitable<CallResult> Bridge::submit(const char* method, std::string argument, bool owed,
                                                  std::function<void()> taken_back,
                                                  std::function<void(CallResult)> unheard) {
  auto [tx, rx] = runtime::Oneshot<bool>::make();
  auto hearing = std::make_shared<Hearing>();
  hearing->unheard = std::move(unheard);
  // The job alone holds the sending end: dropped unanswered, it closes it.
  std::function<void(CallResult)> send =
      [sender = std::make_shared<runtime::Oneshot<bool>::Sender>(std::move(tx)), hearing](CallResult r) {
        if (hearing->arrived(std::move(r))) sender->send(true);
      };
  std::shared_ptr<Calls::Ticket> ticket =
      calls_->submit(Job(method, std::move(argument), std::move(send), nullptr, calls_->gate), owed);
  if (!ticket) co_return stopped(method);
  // A caller that leaves while its call waits for a permit takes the call
  // back (its owner is told, and delivers or closes it another way); once
  // the call holds one it runs to the end, answering nobody.
  // A caller dropped once its call holds one (its run time torn down)
  // leaves the reply to `unheard`.
  struct Withdraw {
    Calls& calls;
    Calls::Ticket& ticket;
    std::function<void()> taken_back;
    Hearing& hearing;
    ~Withdraw() {
      if (calls.withdraw(ticket)) {
        if (taken_back) taken_back();
        return;
      }
      hearing.caller_left(calls.unheard);
    }
  } withdraw{*calls_, *ticket, std::move(taken_back), *hearing};
  std::optional<bool> woken;
  woken = co_await rx.receive();
  std::optional<CallResult> reply = hearing->take();
  // The reply follows the grant, which the worker's answer published. A
  // call dropped by the shutdown before it got a permit records nothing.
  if (ticket->granted != std::chrono::steady_clock::time_point{}) metrics::METRICS.bridge_call.record_since(ticket->granted);
  if (!reply) co_return stopped(method);
  co_return std::move(*reply);
}

std::uint64_t handed_on_bytes(std::string_view argument) {
  const text::Utf8Shape shape = text::utf8_shape(argument);
  const std::uint64_t chars = argument.size() - shape.continuation;
  return jsonio::string_bytes(argument.size()) + kInterpreterText + chars * shape.width();
}

}  // namespace bridge
