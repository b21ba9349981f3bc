// The queue of frames waiting behind a request in flight: eight messages and
// 64 MiB of payload, text and binary alike; a refusal marks it overflowed.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "route_responses_ws/pending.h"

namespace {

using route_responses_ws::kMaxPendingBytes;
using route_responses_ws::Message;
using route_responses_ws::MessageKind;
using route_responses_ws::PendingFrames;

// The kinds alternate to show that text and binary share one count.
TEST(PendingFrames, EightMessagesQueueInOrderAndTheNinthOverflows) {
  PendingFrames q;
  for (int i = 0; i < 8; ++i) {
    MessageKind kind = i % 2 == 0 ? MessageKind::text : MessageKind::binary;
    EXPECT_FALSE(q.push(Message{kind, std::to_string(i)}));
  }
  EXPECT_FALSE(q.overflowed());
  // The refused message is not stored: the size stays 8 and the pops below give only "0" to "7".
  EXPECT_TRUE(q.push(Message{MessageKind::text, "8"}));
  EXPECT_TRUE(q.overflowed());
  EXPECT_EQ(q.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    auto m = q.pop();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, std::to_string(i));
  }
  EXPECT_FALSE(q.pop());
  EXPECT_EQ(q.bytes(), 0u);
  // Taking frames off never clears the mark: the session closes on it.
  EXPECT_TRUE(q.overflowed());
}

// The limit itself is allowed: sizes of limit - 1 and 1 fit exactly, while limit - 1 and 2 are one
// byte over.
TEST(PendingFrames, PayloadBudgetIsExactlySixtyFourMebibytes) {
  struct Case {
    std::vector<std::size_t> sizes;
    MessageKind kind;
    bool last_refused;
  };
  const std::vector<Case> cases = {
      {{kMaxPendingBytes}, MessageKind::text, false},
      {{kMaxPendingBytes - 1, 1}, MessageKind::binary, false},
      {{kMaxPendingBytes + 1}, MessageKind::text, true},
      {{kMaxPendingBytes - 1, 2}, MessageKind::binary, true},
      {{kMaxPendingBytes, 1}, MessageKind::text, true},
  };
  for (const Case& c : cases) {
    PendingFrames q;
    bool refused = false;
    // Keeps only the last push's result. An earlier refusal in a case meant to fit would still
    // show in `overflowed`, which is not cleared.
    for (std::size_t n : c.sizes) refused = q.push(Message{c.kind, std::string(n, 'x')});
    EXPECT_EQ(refused, c.last_refused) << c.sizes.size() << " messages, last of " << c.sizes.back();
    EXPECT_EQ(q.overflowed(), c.last_refused);
    // Holds after a refusal too, because a refused payload is never added to the count.
    EXPECT_LE(q.bytes(), kMaxPendingBytes);
  }
}

// Fills the whole budget twice with a pop between, so the second push fits only if the first
// payload's bytes were given back in full.
TEST(PendingFrames, TakingAFrameReturnsItsBytesToTheBudget) {
  PendingFrames q;
  EXPECT_FALSE(q.push(Message{MessageKind::binary, std::string(kMaxPendingBytes, 'b')}));
  EXPECT_EQ(q.bytes(), kMaxPendingBytes);
  ASSERT_TRUE(q.pop());
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_FALSE(q.push(Message{MessageKind::text, std::string(kMaxPendingBytes, 't')}));
  EXPECT_FALSE(q.overflowed());
}

}  // namespace
