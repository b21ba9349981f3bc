#pragma once
// Keyed answers: a finished reply published in the replay store is answered
// from the stored reply itself, so the owner's answer and every replay are
// the same bytes, and the same buffer: no reader copies it.

#include <optional>
#include <string>
#include <string_view>

#include "replay/store/store.h"
#include "respond/respond.h"
#include "server/http/response.h"
#include "settlement/guard/deliver.h"

namespace respond {

// A stored reply as an HTTP response: its status (500 outside 100 to 999),
// its content type, its headers in stored order (values as Latin-1 text; a
// pair that is not a valid header is skipped), its body. The fallback
// response (200, no headers, empty body) when the content type is refused.
// The body is read from the stored buffer itself, as a stream of known
// length: the client sees the head and bytes of a whole body.
server::http::Response cached_response(const replay::SharedResponse& cached);

// A stable copy of `headers` sorted by name, then by value, byte-wise: the
// order a keyed reply stores them in.
HeaderPairs sorted_header_pairs(HeaderPairs headers);

// The one way a keyed answer is published for its joiners and later
// replays, held answers and streams alike: the lease completes with `reply`;
// when the store refuses it (over its bound, or the entry is gone) the key
// is given up with one "replay_publication_failed" line.
void publish(replay::OwnerLease& lease, replay::SharedResponse reply, std::string_view request_id);

// A keyed reply waiting for its attempt's final account. It follows the
// settlement's delivery rather than the request's task, so that a client
// who leaves meanwhile does not take the answer from its joiners and later
// replays: once the control plane took the account the reply is published,
// else the lease is given up. A reply the store refuses is given up as
// `publish` says; the client still gets the same answer: an answer the
// attempt was settled for is never withheld.
class Publication final : public settlement::Follower {
 public:
  Publication(replay::OwnerLease lease, replay::SharedResponse reply, std::string request_id);

  // settlement::Follower
  void ended(bool delivered) override;

 private:
  replay::OwnerLease lease_;
  replay::SharedResponse reply_;
  std::string request_id_;
};

}  // namespace respond
