// The collector configuration: reading, defaults, and the bounds every
// constructor enforces, with their exact messages.

#include <string>

#include <gtest/gtest.h>

#include "capture/collector/configuration.h"

namespace {

using capture::collector::check_bounds;
using capture::collector::Configuration;
using capture::collector::parse_configuration;

// Checks the capture configuration in two stages: `parse_configuration` turns text into a value or
// a reading error, then `check_bounds` looks at the numbers of a value that was read. The helpers
// assemble JSON text around a delivery object and a spill object that are both within bounds, so a
// row fails only for the member it changes. Bounds are tested in the order they are reported:
// delivery, then spill, then collector. The tests share nothing but these constants and helpers.
const char* kDelivery = R"("delivery":{"maximum_records":8,"maximum_bytes":16777216,"maximum_record_bytes":1048576})";
// `maximum_queued_bytes` sits exactly on its lower edge: 65536 passes here, while a row below with
// 65535 is refused. Raising or lowering these numbers can change which bound a row meets first.
const char* kSpill =
    R"("spill":{"directory":"/tmp/x","maximum_bytes":1048576,"maximum_queued_bytes":65536,)"
    R"("maximum_inflight_bytes":0,"part_threshold_bytes":4096})";

// `members` must not be empty, since a comma always follows the delivery object. `extra` brings
// its own comma only when it has text, so leaving it out does not produce a trailing comma.
std::string config(const std::string& members, const std::string& extra = "") {
  return std::string("{") + kDelivery + "," + members + (extra.empty() ? "" : "," + extra) + "}";
}

// The arguments run request, response, pending, which is not the order of the members in the text.
// `sized(2048, 1024, 1024)` therefore means a 2048-byte request against 1024 pending bytes.
// Unsigned arguments cannot express a negative or fractional number, so rows needing one spell out
// their JSON.
std::string sized(std::uint64_t request, std::uint64_t response, std::uint64_t pending,
                  const std::string& extra = "", std::uint64_t records = 1, std::uint64_t ttl = 1) {
  return config(R"("maximum_pending_records":)" + std::to_string(records) + R"(,"maximum_pending_bytes":)" +
                    std::to_string(pending) + R"(,"maximum_request_bytes":)" + std::to_string(request) +
                    R"(,"maximum_response_bytes":)" + std::to_string(response) + R"(,"ttl_seconds":)" +
                    std::to_string(ttl) + R"(,"settlement_required":false)",
                extra);
}

TEST(CaptureConfiguration, SevenRequiredMembersWithDefaultsForTheRest) {
  auto c = parse_configuration(sized(1024, 1024, 1024));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->relay_metadata || c->truncate_request || c->asynchronous_delivery ||
               c->capture_hidden_reasoning || c->capture_logprobs);
  EXPECT_FALSE(c->spill);
  // The value comes from `kDelivery`, showing that the nested object is read and not defaulted.
  EXPECT_EQ(c->delivery.maximum_record_bytes, 1048576u);
  // `check_bounds` returns the error, so an empty result means the configuration is accepted.
  EXPECT_FALSE(check_bounds(*c));

  // The same configuration can be written by position, 13 elements with delivery first and spill
  // last. The seventh, ninth and twelfth are true here and are the three flags asserted below, so
  // a shifted position would show up.
  auto array = parse_configuration(
      R"([[8,16777216,1048576],1,1024,1024,1024,1,true,false,true,false,false,true,null])");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->settlement_required);
  EXPECT_TRUE(array->truncate_request);
  EXPECT_TRUE(array->capture_logprobs);

  // An explicit null reads the same as leaving the member out.
  auto with_null_spill = parse_configuration(sized(1024, 1024, 1024, R"("spill":null)"));
  ASSERT_TRUE(with_null_spill);
  EXPECT_FALSE(with_null_spill->spill);
}

TEST(CaptureConfiguration, ReadingFaultsAllReadAsInvalidConfiguration) {
  // One fault per row: a missing member, an unknown one, a repeated one, a wrong type, a negative
  // count, an unknown nested member, an incomplete spill object, a fraction, text after the end, a
  // fourteenth array element, and empty text.
  const std::string cases[] = {
      config(R"("maximum_pending_records":1,"maximum_pending_bytes":1,"maximum_request_bytes":1,)"
             R"("maximum_response_bytes":1,"ttl_seconds":1)"),  // settlement_required missing
      sized(1024, 1024, 1024, R"("ttl":1)"),
      sized(1024, 1024, 1024, R"("ttl_seconds":1)"),
      sized(1024, 1024, 1024, R"("relay_metadata":1)"),
      R"({"delivery":{"maximum_records":-1,"maximum_bytes":1,"maximum_record_bytes":1},)"
      R"("maximum_pending_records":1,"maximum_pending_bytes":1,"maximum_request_bytes":1,)"
      R"("maximum_response_bytes":1,"ttl_seconds":1,"settlement_required":false})",
      R"({"delivery":{"maximum_records":1,"maximum_bytes":1,"maximum_record_bytes":1,"x":1},)"
      R"("maximum_pending_records":1,"maximum_pending_bytes":1,"maximum_request_bytes":1,)"
      R"("maximum_response_bytes":1,"ttl_seconds":1,"settlement_required":false})",
      sized(1024, 1024, 1024, R"("spill":{"directory":"d"})"),
      config(R"("maximum_pending_records":1.5,"maximum_pending_bytes":1,"maximum_request_bytes":1,)"
             R"("maximum_response_bytes":1,"ttl_seconds":1,"settlement_required":false)"),
      sized(1024, 1024, 1024) + " {}",
      "[[1,1,1],1,1,1,1,1,false,false,false,false,false,false,null,1]",
      "",
  };
  for (const auto& text : cases) {
    auto c = parse_configuration(text);
    // A row that reads successfully ends the test here, before `error()` is asked of a result that
    // has none.
    ASSERT_FALSE(c) << text;
    EXPECT_TRUE(c.error().starts_with("invalid capture configuration: ")) << c.error();
  }
}

// Most edges come as a pair, the last accepted value and the first refused one, such as a ttl of
// 3600 and 3601. Pending bytes rise along with a large request or response, so that the size limit
// itself is what breaks. With spill the request limit grows from 8388608 to 134217728 and the
// request may exceed the pending bytes; the response gets neither allowance.
TEST(CaptureConfiguration, BoundsAtTheirEdges) {
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {sized(8388608, 1024, 8388608), nullptr},
      {sized(8388609, 1024, 8388609), "invalid capture collector bounds"},
      {sized(8388609, 1024, 8388609, kSpill), nullptr},
      {sized(134217728, 1024, 1024, kSpill), nullptr},
      {sized(134217729, 1024, 1024, kSpill), "invalid capture collector bounds"},
      {sized(1024, 4194304, 4194304), nullptr},
      {sized(1024, 4194305, 4194305), "invalid capture collector bounds"},
      {sized(1024, 4194305, 4194305, kSpill), "invalid capture collector bounds"},
      {sized(2048, 1024, 1024), "invalid capture collector bounds"},
      {sized(2048, 1024, 1024, kSpill), nullptr},
      {sized(1024, 2048, 1024, kSpill), "invalid capture collector bounds"},
      {sized(1024, 1024, 268435457), "invalid capture collector bounds"},
      {sized(0, 1024, 1024), "invalid capture collector bounds"},
      {sized(1024, 1024, 1024, "", 0), "invalid capture collector bounds"},
      {sized(1024, 1024, 1024, "", 4097), "invalid capture collector bounds"},
      {sized(1024, 1024, 1024, "", 4096), nullptr},
      {sized(1024, 1024, 1024, "", 1, 0), "invalid capture collector bounds"},
      {sized(1024, 1024, 1024, "", 1, 3601), "invalid capture collector bounds"},
      {sized(1024, 1024, 1024, "", 1, 3600), nullptr},
      {sized(1024, 1024, 1024,
             R"("spill":{"directory":"  ","maximum_bytes":1048576,"maximum_queued_bytes":65536,)"
             R"("maximum_inflight_bytes":0,"part_threshold_bytes":4096})"),
       "invalid capture spill bounds"},
      {sized(1024, 1024, 1024,
             R"("spill":{"directory":"d","maximum_bytes":1048576,"maximum_queued_bytes":65535,)"
             R"("maximum_inflight_bytes":0,"part_threshold_bytes":4096})"),
       "invalid capture spill bounds"},
      {sized(1024, 1024, 1024,
             R"("spill":{"directory":"d","maximum_bytes":1048576,"maximum_queued_bytes":65536,)"
             R"("maximum_inflight_bytes":0,"part_threshold_bytes":67108865})"),
       "invalid capture spill bounds"},
      // Spill bounds come before collector bounds.
      {sized(0, 1024, 1024,
             R"("spill":{"directory":"d","maximum_bytes":1,"maximum_queued_bytes":65536,)"
             R"("maximum_inflight_bytes":0,"part_threshold_bytes":4096})"),
       "invalid capture spill bounds"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_configuration(c.text);
    // Out-of-range numbers still read successfully, even a zero request size; refusing them is
    // left to `check_bounds`.
    ASSERT_TRUE(parsed) << c.text;
    auto error = check_bounds(*parsed);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, which is when `error`
      // holds something to dereference.
      EXPECT_FALSE(error) << c.text << ": " << *error;
    } else {
      ASSERT_TRUE(error) << c.text;
      // The fixed message, then the rule broken (named per member in the
      // Python rows).
      EXPECT_TRUE(error->starts_with(std::string(c.error) + ": `")) << c.text << ": " << *error;
    }
  }
}

// Each row also sets `maximum_pending_records` to 0, breaking a collector bound on purpose.
// Whichever message comes back then tells which check ran first: a bad delivery object hides the
// collector error, and a good one lets it through.
TEST(CaptureConfiguration, DeliveryBoundsComeFirst) {
  struct Case {
    const char* delivery;
    // Says whether the delivery object is within bounds, not whether the configuration is
    // accepted; no row here is.
    bool ok;
  } cases[] = {
      {R"({"maximum_records":4096,"maximum_bytes":268435456,"maximum_record_bytes":16777216})", true},
      {R"({"maximum_records":0,"maximum_bytes":1,"maximum_record_bytes":1})", false},
      {R"({"maximum_records":4097,"maximum_bytes":1,"maximum_record_bytes":1})", false},
      {R"({"maximum_records":1,"maximum_bytes":16777217,"maximum_record_bytes":16777217})", false},
      {R"({"maximum_records":1,"maximum_bytes":9,"maximum_record_bytes":10})", false},
      {R"({"maximum_records":1,"maximum_bytes":268435457,"maximum_record_bytes":10})", false},
  };
  for (const auto& c : cases) {
    // Built by hand because `config` would put in the fixed `kDelivery`.
    std::string text = std::string(R"({"delivery":)") + c.delivery +
                       R"(,"maximum_pending_records":0,"maximum_pending_bytes":1,"maximum_request_bytes":1,)"
                       R"("maximum_response_bytes":1,"ttl_seconds":1,"settlement_required":false})";
    auto parsed = parse_configuration(text);
    ASSERT_TRUE(parsed);
    auto error = check_bounds(*parsed);
    ASSERT_TRUE(error);
    // The opening backtick and member name are part of the match, so a collector error about some
    // other member would fail the first row.
    EXPECT_TRUE(error->starts_with(c.ok ? "invalid capture collector bounds: `maximum_pending_records`"
                                        : "invalid capture delivery bounds: `delivery."))
        << c.delivery << ": " << *error;
  }
}

}  // namespace
