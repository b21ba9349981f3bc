#pragma once
// The process-wide idempotency store: within the process one keyed
// operation runs once. The first claim owns the run, claims while it runs
// join it, and claims after it finished replay the stored response. Memory
// is bounded by entry count and stored bytes.
//
// A stored response is one immutable buffer every reader shares (the owner's
// client, joiners, replays): it is charged to the store once, and it stays
// charged while any reader still holds it, evicted or not, so that clients
// who do not read cannot hold more answers than the byte bound allows. A
// response that does not fit beside those still being read is not kept.
//
// The store's lock is a plain mutex held only for map and counter work, so
// every operation but a joiner's wait is synchronous, and a lease dropped
// anywhere (also after the run time is gone) abandons its entry at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "errors/public_error.h"
#include "replay/key.h"

namespace replay {

struct CachedResponse {
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::uint16_t status = 200;

  // Content type, header names and values, and body, in bytes.
  std::uint64_t stored_size() const;
  bool operator==(const CachedResponse&) const = default;
};

using SharedResponse = std::shared_ptr<const CachedResponse>;

// 409 "idempotency_conflict": the lease no longer owns its entry.
errors::PublicError lost_ownership_error();
// 409 "idempotency_replay_unavailable": the owner ended without a result.
errors::PublicError replay_unavailable_error();

class ReplayStore;
struct Channel;

class OwnerLease {
 public:
  OwnerLease(ReplayKey key, std::shared_ptr<ReplayStore> store, std::uint64_t token);
  OwnerLease(OwnerLease&& other) noexcept;
  OwnerLease& operator=(OwnerLease&&) = delete;
  ~OwnerLease();

  // Publishes the response to joiners and keeps it for replays, shared with
  // whoever else holds it (the owner's own answer). Finishes the lease
  // whatever the outcome.
  common::Expected<common::Ok, errors::PublicError> complete(SharedResponse response);
  common::Expected<common::Ok, errors::PublicError> complete(CachedResponse response);
  void abandon();

  std::uint64_t token() const { return token_; }
  bool finished() const { return finished_; }

 private:
  ReplayKey key_;
  std::shared_ptr<ReplayStore> store_;
  std::uint64_t token_ = 0;
  bool finished_ = false;
};

// The one way a request gives its key up: a lease still held is abandoned
// (its joiners learn there is no answer) and let go; none is left alone.
void give_up(std::optional<OwnerLease>& lease);

class Joiner {
 public:
  explicit Joiner(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  // The owner's response, or 409 "idempotency_replay_unavailable" when it
  // ended without one. The wait has no deadline of its own: the owner's
  // answer waits for its account, and its joiners wait for that answer; only
  // the joiner's own departure (its coroutine cancelled) ends it early.
  boost::asio::awaitable<common::Expected<SharedResponse, errors::PublicError>> result();

 private:
  std::shared_ptr<Channel> channel_;
};

using Claim = std::variant<OwnerLease, Joiner, SharedResponse>;

struct ReplayLimits {
  std::uint64_t max_entries = 4096;
  std::uint64_t max_completed_bytes = 67'108'864;
  std::chrono::steady_clock::duration retention = std::chrono::seconds(86'400);
};

class ReplayStore : public std::enable_shared_from_this<ReplayStore> {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  using Limits = ReplayLimits;

  static std::shared_ptr<ReplayStore> create(Limits limits = {}, Now now = Clock::now);
  ~ReplayStore();

  common::Expected<Claim, errors::PublicError> claim(const ReplayKey& key);
  // Removes the in-flight entry `token` created and tells its joiners.
  void abandon_entry(const ReplayKey& key, std::uint64_t token);

  std::size_t size() const;
  // The stored bytes of the responses kept and of those let go but still
  // held by a reader.
  std::uint64_t completed_bytes() const;

 private:
  friend class OwnerLease;
  struct Entry {
    SharedResponse response;
    std::uint64_t bytes = 0;
    std::uint64_t last_use = 0;
    std::uint64_t token = 0;
    std::shared_ptr<Channel> publisher;
    Clock::time_point expires_at;
  };
  using Entries = std::unordered_map<ReplayKey, Entry, ReplayKeyHash>;
  // A response let go while readers still held it; its bytes count until
  // the last of them lets go.
  struct StillRead {
    std::weak_ptr<const CachedResponse> response;
    std::uint64_t bytes = 0;
  };

  ReplayStore(Limits limits, Now now) : limits_(limits), now_(std::move(now)) {}
  common::Expected<common::Ok, errors::PublicError> complete(const ReplayKey& key, std::uint64_t token,
                                                       SharedResponse response);
  void remove_locked(Entries::iterator it);
  void release_unread_locked();
  void evict_completed_locked();
  Entries::iterator oldest_completed_locked();

  const Limits limits_;
  const Now now_;
  mutable std::mutex mutex_;
  Entries entries_;
  std::vector<StillRead> still_read_;
  std::uint64_t completed_bytes_ = 0;
  std::uint64_t sequence_ = 0;
  std::uint64_t next_token_ = 0;
};

}  // namespace replay
