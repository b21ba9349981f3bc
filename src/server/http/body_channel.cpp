#include "server/http/body_channel.h"

#include <algorithm>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_state.h"

namespace server::http {

using runtime::detail::WaitNodePtr;
using runtime::detail::WaitQueue;

struct BodyChannelState {
  BodyChannelState(std::size_t cap, std::size_t byte_cap) : capacity(cap), byte_capacity(byte_cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::size_t byte_capacity;
  std::size_t bytes = 0;  // of the queued chunks
  // A list, not a deque: the queue is empty between a stream's chunks, and
  // an empty deque still holds a node of ten chunks.
  std::list<BodyChunk> chunks;
  std::size_t senders = 0;
  bool closed = false;   // the receiver is gone
  bool aborted = false;  // a sender broke the body off
  WaitQueue room{mutex};     // senders waiting for a free slot
  WaitQueue data{mutex};     // the receiver waiting for a chunk or the end
  WaitQueue on_close{mutex};  // producers watching for the client leaving

  bool ended() const { return senders == 0 || aborted; }
  // Whether a chunk of `size` bytes may be queued now: within both bounds,
  // or alone in an empty channel whatever its size.
  bool has_room(std::size_t size) const {
    return chunks.empty() || (chunks.size() < capacity && size <= byte_capacity - std::min(bytes, byte_capacity));
  }
  void push(BodyChunk chunk) {
    bytes += chunk.bytes().size();
    chunks.push_back(std::move(chunk));
  }
  BodyChunk pop() {
    BodyChunk out = std::move(chunks.front());
    chunks.pop_front();
    bytes -= out.bytes().size();
    return out;
  }
};

namespace {

template <class Member>
std::shared_ptr<WaitQueue> queue_of(const std::shared_ptr<BodyChannelState>& s, Member m) {
  return std::shared_ptr<WaitQueue>(s, &((*s).*m));
}

}  // namespace

std::pair<BodySender, std::shared_ptr<BodyReceiver>> make_body_channel(std::size_t capacity,
                                                                       std::size_t byte_capacity) {
  auto s = std::make_shared<BodyChannelState>(capacity == 0 ? 1 : capacity, byte_capacity);
  return {BodySender(s), std::make_shared<BodyReceiver>(s)};
}

std::shared_ptr<BodyReceiver> shared_body(std::shared_ptr<const std::string> bytes) {
  const std::string_view whole(*bytes);
  const std::size_t slices = (whole.size() + kBodyChannelBytes - 1) / kBodyChannelBytes;
  auto [sender, receiver] = make_body_channel(slices, whole.size());
  for (std::size_t at = 0; at < whole.size(); at += kBodyChannelBytes) {
    // Room for every slice was made above.
    sender.try_send(BodyChunk::shared_slice(bytes, whole.substr(at, kBodyChannelBytes)));
  }
  return receiver;
}

BodySender::BodySender(std::shared_ptr<BodyChannelState> state) : state_(std::move(state)) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  ++state_->senders;
}

BodySender::BodySender(const BodySender& other) : BodySender(other.state_) {}

BodySender::BodySender(BodySender&& other) noexcept : state_(std::move(other.state_)) {}

BodySender::~BodySender() {
  if (!state_) return;
  WaitNodePtr reader;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (--state_->senders == 0) reader = state_->data.pop_locked();
  }
  runtime::detail::wake(std::move(reader));
}

bool BodySender::is_closed() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->closed;
}

namespace {

// Queues `chunk` when there is room; it is moved only on success.
bool try_push(BodyChannelState& s, BodyChunk& chunk) {
  WaitNodePtr reader;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closed || s.aborted || !s.has_room(chunk.bytes().size())) return false;
    s.push(std::move(chunk));
    reader = s.data.pop_locked();
  }
  runtime::detail::wake(std::move(reader));
  return true;
}

}  // namespace

bool BodySender::try_send(BodyChunk chunk) { return try_push(*state_, chunk); }

namespace {

// Waits until a chunk of `size` bytes would be queued, or the client has
// gone, or the body was broken off, at most until `deadline`: false when
// the deadline came first.
boost::asio::awaitable<bool> wait_for_room(std::shared_ptr<BodyChannelState> s, std::size_t size,
                                           std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  BodyChannelState* p = s.get();
  auto room = WaitQueue::async_wait(
      queue_of(s, &BodyChannelState::room),
      [p, size] { return p->closed || p->aborted || p->has_room(size); },
      boost::asio::as_tuple(boost::asio::use_awaitable));
  auto result = co_await (std::move(room) ||
                          timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  co_return result.index() == 0;
}

}  // namespace

boost::asio::awaitable<bool> BodySender::send(BodyChunk chunk,
                                              std::chrono::steady_clock::time_point deadline) {
  auto s = state_;
  while (true) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->closed || s->aborted) co_return false;
    }
    if (try_push(*s, chunk)) co_return true;
    if (!co_await wait_for_room(s, chunk.bytes().size(), deadline)) co_return false;
  }
}

boost::asio::awaitable<bool> BodySender::room(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed || state_->aborted || state_->has_room(1)) co_return true;
  }
  if (std::chrono::steady_clock::now() >= deadline) co_return false;
  co_return co_await wait_for_room(state_, 1, deadline);
}

boost::asio::awaitable<void> BodySender::closed() {
  // This watch usually loses its race (stream delivery races it for every
  // event), so cancellation ends it quietly instead of by an exception.
  auto cancel = co_await boost::asio::this_coro::cancellation_state;
  if (cancel.cancelled() != boost::asio::cancellation_type::none) co_return;
  auto s = state_;
  BodyChannelState* p = s.get();
  co_await WaitQueue::async_wait(queue_of(s, &BodyChannelState::on_close), [p] { return p->closed; },
                                 boost::asio::as_tuple(boost::asio::use_awaitable));
}

void BodySender::abort() {
  WaitNodePtr reader;
  std::vector<WaitNodePtr> writers;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->aborted = true;
    reader = state_->data.pop_locked();
    writers = state_->room.pop_all_locked();
  }
  runtime::detail::wake(std::move(reader));
  runtime::detail::wake(std::move(writers));
}

BodyReceiver::BodyReceiver(std::shared_ptr<BodyChannelState> state) : state_(std::move(state)) {}

BodyReceiver::~BodyReceiver() { close(); }

void BodyReceiver::close() {
  std::vector<WaitNodePtr> woken;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = true;
    state_->chunks.clear();
    state_->bytes = 0;
    woken = state_->room.pop_all_locked();
    auto watchers = state_->on_close.pop_all_locked();
    woken.insert(woken.end(), watchers.begin(), watchers.end());
  }
  runtime::detail::wake(std::move(woken));
}

boost::asio::awaitable<BodyReceiver::Status> BodyReceiver::receive(BodyChunk& out) {
  auto s = state_;
  BodyChannelState* p = s.get();
  co_await WaitQueue::async_wait(queue_of(s, &BodyChannelState::data),
                                 [p] { return p->aborted || !p->chunks.empty() || p->senders == 0; },
                                 boost::asio::use_awaitable);
  std::vector<WaitNodePtr> writers;
  Status status;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->aborted) {
      status = Status::aborted;
    } else if (!s->chunks.empty()) {
      out = s->pop();
      // Every waiting sender looks again; one of them takes the slot.
      writers = s->room.pop_all_locked();
      status = Status::chunk;
    } else {
      status = Status::end;
    }
  }
  runtime::detail::wake(std::move(writers));
  co_return status;
}

bool BodyReceiver::try_receive(BodyChunk& out) {
  std::vector<WaitNodePtr> writers;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->aborted || state_->chunks.empty()) return false;
    out = state_->pop();
    writers = state_->room.pop_all_locked();
  }
  runtime::detail::wake(std::move(writers));
  return true;
}

bool BodyReceiver::ended() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->senders == 0 && !state_->aborted && state_->chunks.empty();
}

}  // namespace server::http
