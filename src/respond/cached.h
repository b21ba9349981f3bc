#pragma once
// Keyed answers: a finished reply published in the replay store is answered
// from the stored reply itself, so the owner's answer and every replay are
// the same bytes.

#include <optional>
#include <string_view>

#include "replay/store/store.h"
#include "respond/respond.h"
#include "server/http/response.h"

namespace respond {

// A stored reply as an HTTP response: its status (500 outside 100 to 999),
// its content type, its headers in stored order (values as Latin-1 text; a
// pair that is not a valid header is skipped), its body. The fallback
// response (200, no headers, empty body) when the content type is refused.
server::http::Response cached_response(const replay::CachedResponse& cached);

// A stable copy of `headers` sorted by name, then by value, byte-wise: the
// order a keyed reply stores them in.
HeaderPairs sorted_header_pairs(HeaderPairs headers);

// Publishes `reply` under the lease and answers it from what was stored.
// When the store refuses it (over its bound, or the entry is gone) the
// lease is given up with a "replay_publication_failed" line and the client
// still gets the same answer: an answer the attempt was settled for is never
// withheld.
server::http::Response publish_reply(replay::OwnerLease lease, replay::CachedResponse reply,
                                     std::string_view request_id);

}  // namespace respond
