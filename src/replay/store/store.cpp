#include "replay/store/store.h"

#include "runtime/event.h"

namespace replay {

// The owner's publication to its joiners: pending until completed or
// abandoned, once.
struct Channel {
  enum class State { Pending, Completed, Abandoned };
  std::mutex mutex;
  State state = State::Pending;
  SharedResponse response;
  runtime::Event changed;

  void publish(State to, SharedResponse with = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (state != State::Pending) return;
      state = to;
      response = std::move(with);
    }
    changed.set();
  }
  ~Channel() = default;
};

namespace {

errors::PublicError idempotency_error(std::uint16_t status, std::string code, std::string message,
                                      std::string type, bool with_param) {
  errors::PublicError e = errors::PublicError::make(status, std::move(code), std::move(message), std::move(type));
  if (with_param) e.param = "Idempotency-Key";
  return e;
}

errors::PublicError body_conflict_error() {
  return idempotency_error(409, "idempotency_conflict",
                           "The caller operation was reused with a different request body.",
                           "invalid_request_error", true);
}

errors::PublicError window_full_error() {
  return idempotency_error(429, "gateway_overloaded", "The bounded in-process replay window is full.",
                           "api_error", false);
}

errors::PublicError too_large_error() {
  return idempotency_error(500, "idempotency_replay_unavailable",
                           "The completed response exceeds the bounded replay cache.", "api_error", false);
}

}  // namespace

std::uint64_t CachedResponse::stored_size() const {
  std::uint64_t n = content_type.size() + body.size();
  for (const auto& [name, value] : headers) n += name.size() + value.size();
  return n;
}

errors::PublicError lost_ownership_error() {
  return idempotency_error(409, "idempotency_conflict", "The keyed operation no longer belongs to this request.",
                           "invalid_request_error", true);
}

errors::PublicError replay_unavailable_error() {
  return idempotency_error(409, "idempotency_replay_unavailable",
                           "The original keyed request ended before publishing a replayable result.",
                           "api_error", true);
}

std::shared_ptr<ReplayStore> ReplayStore::create(Limits limits, Now now) {
  return std::shared_ptr<ReplayStore>(new ReplayStore(limits, std::move(now)));
}

ReplayStore::~ReplayStore() {
  // Joiners of entries still in flight must not wait for an owner that can
  // no longer publish.
  for (auto& [key, entry] : entries_) {
    if (entry.publisher) entry.publisher->publish(Channel::State::Abandoned);
  }
}

std::size_t ReplayStore::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::uint64_t ReplayStore::completed_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t released = 0;
  for (const StillRead& read : still_read_) {
    if (read.response.expired()) released += read.bytes;
  }
  return completed_bytes_ - released;
}

void ReplayStore::remove_locked(Entries::iterator it) {
  // A response still being read keeps its bytes counted until it is not.
  if (it->second.response) still_read_.push_back({it->second.response, it->second.bytes});
  entries_.erase(it);
  release_unread_locked();
}

void ReplayStore::release_unread_locked() {
  for (std::size_t i = 0; i < still_read_.size();) {
    if (!still_read_[i].response.expired()) {
      ++i;
      continue;
    }
    completed_bytes_ -= still_read_[i].bytes;
    still_read_[i] = std::move(still_read_.back());
    still_read_.pop_back();
  }
}

ReplayStore::Entries::iterator ReplayStore::oldest_completed_locked() {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (!it->second.response) continue;
    if (oldest == entries_.end() || it->second.last_use < oldest->second.last_use) oldest = it;
  }
  return oldest;
}

void ReplayStore::evict_completed_locked() {
  while (entries_.size() > limits_.max_entries || completed_bytes_ > limits_.max_completed_bytes) {
    auto oldest = oldest_completed_locked();
    if (oldest == entries_.end()) return;
    remove_locked(oldest);
  }
}

common::Expected<Claim, errors::PublicError> ReplayStore::claim(const ReplayKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  release_unread_locked();
  const Clock::time_point now = now_();
  for (auto it = entries_.begin(); it != entries_.end();) {
    auto next = std::next(it);
    if (it->second.response && it->second.expires_at <= now) remove_locked(it);
    it = next;
  }
  for (const auto& [other, entry] : entries_) {
    if (other.same_operation(key) && other.canonical_request_sha256 != key.canonical_request_sha256) {
      return common::unexpected(body_conflict_error());
    }
  }
  if (auto found = entries_.find(key); found != entries_.end()) {
    found->second.last_use = ++sequence_;
    if (found->second.response) return Claim(found->second.response);
    return Claim(Joiner(found->second.publisher));
  }
  while (entries_.size() >= limits_.max_entries) {
    auto oldest = oldest_completed_locked();
    if (oldest == entries_.end()) return common::unexpected(window_full_error());
    remove_locked(oldest);
  }
  Entry entry;
  entry.last_use = ++sequence_;
  entry.token = ++next_token_;
  entry.publisher = std::make_shared<Channel>();
  entry.expires_at = now + limits_.retention;
  const std::uint64_t token = entry.token;
  entries_.emplace(key, std::move(entry));
  evict_completed_locked();
  return Claim(OwnerLease(key, shared_from_this(), token));
}

void ReplayStore::abandon_entry(const ReplayKey& key, std::uint64_t token) {
  std::shared_ptr<Channel> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.token != token || it->second.response) return;
    publisher = it->second.publisher;
    remove_locked(it);
  }
  publisher->publish(Channel::State::Abandoned);
}

common::Expected<common::Ok, errors::PublicError> ReplayStore::complete(const ReplayKey& key, std::uint64_t token,
                                                                  SharedResponse response) {
  const std::uint64_t size = response->stored_size();
  if (size > limits_.max_completed_bytes) {
    abandon_entry(key, token);
    return common::unexpected(too_large_error());
  }
  std::shared_ptr<Channel> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.token != token || it->second.response) {
      return common::unexpected(lost_ownership_error());
    }
    // Room comes from the kept responses, least recently used first; what
    // readers still hold gives none until they let go.
    release_unread_locked();
    while (completed_bytes_ + size > limits_.max_completed_bytes) {
      auto oldest = oldest_completed_locked();
      if (oldest == entries_.end()) break;
      remove_locked(oldest);
    }
    Entry& entry = it->second;
    // A completed entry is replayed, never joined: its joiners are told now.
    publisher = std::move(entry.publisher);
    if (completed_bytes_ + size > limits_.max_completed_bytes) {
      entries_.erase(it);
      response.reset();
    } else {
      entry.response = response;
      entry.bytes = size;
      entry.expires_at = now_() + limits_.retention;
      completed_bytes_ += size;
      entry.last_use = ++sequence_;
      evict_completed_locked();
    }
  }
  if (!response) {
    publisher->publish(Channel::State::Abandoned);
    return common::unexpected(too_large_error());
  }
  publisher->publish(Channel::State::Completed, std::move(response));
  return common::Ok{};
}

OwnerLease::OwnerLease(ReplayKey key, std::shared_ptr<ReplayStore> store, std::uint64_t token)
    : key_(std::move(key)), store_(std::move(store)), token_(token) {}

OwnerLease::OwnerLease(OwnerLease&& other) noexcept
    : key_(std::move(other.key_)), store_(std::move(other.store_)), token_(other.token_),
      finished_(other.finished_) {
  other.finished_ = true;
}

OwnerLease::~OwnerLease() {
  if (!finished_ && store_) store_->abandon_entry(key_, token_);
}

common::Expected<common::Ok, errors::PublicError> OwnerLease::complete(SharedResponse response) {
  finished_ = true;
  return store_->complete(key_, token_, std::move(response));
}

common::Expected<common::Ok, errors::PublicError> OwnerLease::complete(CachedResponse response) {
  return complete(std::make_shared<const CachedResponse>(std::move(response)));
}

void OwnerLease::abandon() {
  if (!finished_) store_->abandon_entry(key_, token_);
  finished_ = true;
}

void give_up(std::optional<OwnerLease>& lease) {
  if (lease) lease->abandon();
  lease.reset();
}

boost::asio::awaitable<common::Expected<SharedResponse, errors::PublicError>> Joiner::result() {
  auto read = [this]() -> std::optional<common::Expected<SharedResponse, errors::PublicError>> {
    std::lock_guard<std::mutex> lock(channel_->mutex);
    if (channel_->state == Channel::State::Completed) return channel_->response;
    if (channel_->state == Channel::State::Abandoned) {
      return common::Expected<SharedResponse, errors::PublicError>(common::unexpected(replay_unavailable_error()));
    }
    return std::nullopt;
  };
  if (auto now = read()) co_return *now;
  // False only when the joiner left: its answer goes nowhere.
  co_await channel_->changed.wait();
  if (auto later = read()) co_return *later;
  co_return common::unexpected(replay_unavailable_error());
}

}  // namespace replay
