#pragma once
// Checks an output guardrail's result against the expected failure, or
// against the delivered events when no failure is expected.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/expected.h"
#include "errors/failure.h"
#include "events/event.h"

namespace testing_support {

inline void expect_outcome(const common::Expected<std::vector<events::Event>, errors::Failure>& out,
                           const std::optional<errors::Failure>& failure, const std::vector<events::Event>& delivered,
                           const std::string& label) {
  if (failure) {
    ASSERT_FALSE(out) << label;
    EXPECT_EQ(out.error(), *failure) << label;
  } else {
    ASSERT_TRUE(out) << label;
    EXPECT_EQ(*out, delivered) << label;
  }
}

}  // namespace testing_support
