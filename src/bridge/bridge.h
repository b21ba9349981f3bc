#pragma once
// The control-plane bridge: a pool of dedicated threads, each making one
// control-plane call at a time, fed through one job queue. Request tasks
// await `Bridge::call`, which ends in the control plane's JSON text or a
// public error; nothing else.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"

namespace runtime {
class Semaphore;
class Permit;
}  // namespace runtime

namespace bridge {

class Calls;

// A call permit that travels with its job. Once returned it goes straight to
// the oldest call waiting for one, on the thread that returned it, so that a
// freed permit never waits for the waiting caller's loop to come round.
class CallPermit {
 public:
  CallPermit(std::unique_ptr<runtime::Permit> permit, std::weak_ptr<Calls> calls);
  ~CallPermit();
  CallPermit(const CallPermit&) = delete;
  CallPermit& operator=(const CallPermit&) = delete;

 private:
  std::unique_ptr<runtime::Permit> permit_;
  std::weak_ptr<Calls> calls_;
};

using CallResult = common::Expected<std::string, errors::PublicError>;

// Where a job's answer goes (its reply and its permit, each of which may
// post to a run-time loop). While replies are held, answers are parked
// instead, so that no bridge thread posts to a run time being torn down;
// they are delivered when released.
class ReplyGate {
 public:
  struct Answer {
    std::function<void(CallResult)> reply;
    std::unique_ptr<CallPermit> permit;
  };
  ReplyGate();
  ~ReplyGate();

  // Delivers `result` (none: the job went unanswered) unless replies are
  // held, in which case the answer is parked.
  void deliver(Answer answer, std::optional<CallResult> result);
  // Waits for deliveries in progress, then parks every later answer.
  void hold();
  // Delivers again, the parked answers first: a reply owed to a caller
  // that is gone reaches its `unheard` (see `Bridge::call_answering`); the
  // others wake nobody, their waiters having gone with the run time.
  void release();

  // Delivers at once: the reply, then the permit; for an unanswered job
  // the permit first, then the closed reply.
  static void send(Answer& answer, std::optional<CallResult> result);

 private:
  std::shared_mutex mutex_;
  bool holding_ = false;
  std::mutex parked_mutex_;
  std::vector<std::pair<Answer, std::optional<CallResult>>> parked_;
};

// One call in flight. Its reply goes to the awaiting caller (dropped when the
// caller left); its permit returns to the bridge after the reply, or when an
// unanswered job is destroyed, whose caller then gets the internal error.
class Job {
 public:
  Job(const char* method, std::string argument, std::function<void(CallResult)> reply,
      std::unique_ptr<CallPermit> permit, std::shared_ptr<ReplyGate> gate = nullptr);
  Job(Job&&) noexcept;
  Job& operator=(Job&&) noexcept;
  ~Job();

  const char* method() const { return method_; }
  // The argument text, moved out.
  std::string take_argument() { return std::move(argument_); }
  // Sends the result and returns the permit.
  void reply(CallResult result);
  // Gives a job that waited for a permit the one it now holds.
  void grant(std::unique_ptr<CallPermit> permit) { permit_ = std::move(permit); }

 private:
  const char* method_;
  std::string argument_;
  void answer(std::optional<CallResult> result);

  std::function<void(CallResult)> reply_;
  std::unique_ptr<CallPermit> permit_;
  std::shared_ptr<ReplyGate> gate_;
};

// What a worker holds while it runs jobs (for the Python control plane: the
// interpreter lock). `enter` may block; `leave` undoes it.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual void enter() = 0;
  virtual void leave() = 0;
};

// The receiving side of the job queue, shared by all worker threads.
class JobQueue {
 public:
  // Blocks until a job arrives; none once the queue is closed and empty.
  std::optional<Job> next();
  // The same, entering `gate` (left on entry) once a job is there and
  // before taking it: a worker that waits for the gate still counts as one
  // on its way to the queue, and whichever worker holds the gate may take
  // the jobs queued meanwhile (`try_next`). Should the queue be
  // empty once entered, the gate is left and the wait begins again. Returns
  // with the gate entered, also when the queue is closed and empty (none).
  std::optional<Job> next(Gate& gate);
  // The oldest job, without waiting: for a worker that holds its gate and
  // keeps taking jobs while there are any.
  std::optional<Job> try_next();

  void push(Job job);
  void close();

 private:
  // Waits until a job is queued or the queue is closed, counted as looking
  // from then on.
  void wait_for_work();
  std::optional<Job> take_locked();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  std::size_t sleepers_ = 0;
  // Workers awake and on their way to the queue (entering their gate), counting those a push woke; a push wakes a sleeper only
  // for a job beyond them.
  std::size_t looking_ = 0;
  std::size_t wakes_ = 0;
};

// The body of one worker thread: takes jobs from the queue until it is closed
// and empty, answering each, then releases its per-thread resources (for the
// Python control plane: calls `close_thread_resources` once).
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void run(JobQueue& jobs) = 0;
};

// Makes the worker for thread `index`; called on the thread that builds the
// bridge.
using WorkerFactory = std::function<std::unique_ptr<Worker>(std::size_t index)>;

struct StartFailure {
  std::size_t index = 0;
  std::string reason;
};

class Bridge {
 public:
  // Starts `threads` (at least one) worker threads named "gw-bridge-<i>".
  // When thread i cannot be started, the threads already started end by
  // themselves and the index and reason are returned.
  static common::Expected<std::shared_ptr<Bridge>, StartFailure> start(std::size_t threads,
                                                                       const WorkerFactory& make);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Calls control-plane `method` (a static text) with `argument`. Waits for
  // a permit first; no time limit of its own. A caller that leaves while
  // the call still waits for its permit takes the call back.
  boost::asio::awaitable<CallResult> call(const char* method, std::string argument);
  // The same for a call owed to the control plane whatever becomes of its
  // caller (an account). A caller that leaves while the call waits for its
  // permit (its run time torn down) takes it back, and `taken_back` runs
  // then, so that its owner delivers the call another way; once the call
  // holds a permit it is made, and should the caller be dropped then, the
  // reply, when it comes, goes to `unheard` (see `call_answering`), so that
  // a refused try is tried again another way. The bridge never drops an
  // owed call: its shutdown makes those still waiting.
  boost::asio::awaitable<CallResult> call_owed(const char* method, std::string argument,
                                               std::function<void(CallResult)> unheard,
                                               std::function<void()> taken_back);

  // The same for a call whose reply may open an account (admit a request,
  // start an attempt) that its caller closes. Should the caller be dropped
  // once the call holds a permit (its run time torn down by a stop while
  // the host still answers), the reply, when it comes, goes to `unheard` on
  // the thread that has it (a bridge worker, or the one releasing held
  // replies), so that what it opened is closed all the same. Should it be
  // dropped while the call still waits for a permit, the call is taken back
  // unmade and `taken_back` runs then, on the thread that drops it, so that
  // what the caller owed on the call's answer is closed another way.
  boost::asio::awaitable<CallResult> call_answering(const char* method, std::string argument,
                                                    std::function<void(CallResult)> unheard,
                                                    std::function<void()> taken_back);

  // Waits until no reply owed to `unheard` is still to come; true when
  // there was one (its account may have been left over meanwhile).
  bool wait_unheard();

  // Closes the queue and joins every worker: queued jobs still run, and so
  // do owed calls still waiting for a permit, then each worker releases its
  // resources and ends. Plain calls still waiting are dropped (their callers
  // get the internal error). Later calls fail at once with the internal
  // error. Must not be called with the interpreter lock held. Idempotent;
  // the destructor calls it.
  void shutdown();

  std::size_t permits_available() const;

  // Called before the run time its callers live on is torn down: from then
  // on no bridge thread posts to it (answers are parked). `release_replies`
  // follows once the run time is gone.
  void hold_replies();
  void release_replies();

 private:
  Bridge(std::shared_ptr<JobQueue> queue, std::size_t threads);
  // `owed`: the call is made at shutdown if still waiting (see
  // `call_owed`); `taken_back` runs when its dropped caller takes it back
  // unmade; `unheard` set: its reply is owed (see `call_answering`).
  boost::asio::awaitable<CallResult> submit(const char* method, std::string argument, bool owed,
                                            std::function<void()> taken_back,
                                            std::function<void(CallResult)> unheard = nullptr);

  std::shared_ptr<Calls> calls_;
  std::mutex workers_mutex_;
  std::vector<std::thread> workers_;
};

// Sets the calling thread's name, cut to what the system accepts (15 bytes
// on Linux); a name that cannot be set is ignored.
void name_this_thread(const std::string& name);

// The interpreter's own header on a text object.
inline constexpr std::uint64_t kInterpreterText = 128;
// What handing `argument` to the control plane holds while its call is
// made: its text, and the interpreter's copy of it, which keeps every
// character at the width of the widest (one emoji makes a long ASCII
// argument's copy four times its text).
std::uint64_t handed_on_bytes(std::string_view argument);

}  // namespace bridge
