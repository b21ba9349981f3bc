#include "bridge/bridge.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "metrics/metrics.h"
#include "runtime/oneshot.h"
#include "runtime/semaphore.h"

namespace bridge {

Job::Job(const char* method, std::string argument, std::function<void(CallResult)> reply,
         std::unique_ptr<runtime::Permit> permit)
    : method_(method),
      argument_(std::move(argument)),
      reply_(std::move(reply)),
      permit_(std::move(permit)) {}

Job::Job(Job&&) noexcept = default;
Job& Job::operator=(Job&&) noexcept = default;
Job::~Job() = default;

void Job::reply(CallResult result) {
  if (reply_) {
    auto reply = std::move(reply_);
    reply_ = nullptr;
    reply(std::move(result));
  }
  permit_.reset();
}

std::optional<Job> JobQueue::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::push(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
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

Bridge::Bridge(std::shared_ptr<JobQueue> queue, std::size_t threads)
    : sender_(std::move(queue)), permits_(runtime::Semaphore::create(threads)) {}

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
  std::shared_ptr<JobQueue> queue;
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    queue = std::move(sender_);
  }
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

std::size_t Bridge::permits_available() const { return permits_->available(); }

boost::asio::awaitable<CallResult> Bridge::call(const char* method, std::string argument) {
  runtime::Permit permit = co_await permits_->acquire();
  auto start = std::chrono::steady_clock::now();
  auto [tx, rx] = runtime::Oneshot<CallResult>::make();
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    if (!sender_) co_return common::unexpected(errors::PublicError::internal_error());
    auto sender = std::make_shared<runtime::Oneshot<CallResult>::Sender>(std::move(tx));
    sender_->push(Job(method, std::move(argument),
                      [sender](CallResult r) { sender->send(std::move(r)); },
                      std::make_unique<runtime::Permit>(std::move(permit))));
  }
  std::optional<CallResult> reply = co_await rx.receive();
  metrics::METRICS.bridge_call.record_since(start);
  if (!reply) co_return common::unexpected(errors::PublicError::internal_error());
  co_return std::move(*reply);
}

}  // namespace bridge
