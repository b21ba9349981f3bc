/*
 * Checks how the text of a local capture configuration becomes a list of enabled policies.
 * parse_configuration() settles the shape and number types, enabled_policies() then applies the
 * limits and drops disabled bindings, and read_configuration() also requires the queue capacity to
 * equal the delivery limit it is given. The helpers nest JSON text from policy to binding to
 * configuration, so a test can change one value and leave the rest valid.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/sqlite/config.h"

namespace {

using namespace capture::sqlite;

// The strings are pasted in unescaped, so a caller may pass JSON escapes. The defaults satisfy the
// limits, including that one experience (100) is no larger than the storage (1000).
std::string policy(const std::string& user, const std::string& app, bool enabled = true,
                   std::uint64_t experiences = 10, std::uint64_t storage = 1000,
                   std::uint64_t experience = 100, std::uint64_t retention = 60) {
  return R"({"scope":{"user_id":")" + user + R"(","application_id":")" + app +
         R"("},"enabled":)" + (enabled ? "true" : "false") +
         R"(,"maximum_experiences":)" + std::to_string(experiences) +
         R"(,"maximum_storage_bytes":)" + std::to_string(storage) +
         R"(,"maximum_experience_bytes":)" + std::to_string(experience) +
         R"(,"retention_seconds":)" + std::to_string(retention) + "}";
}

// policy_text goes in as raw JSON, not as a string. Several bindings are joined by the caller with
// commas.
std::string binding(const std::string& alias, const std::string& policy_text) {
  return R"({"alias":")" + alias + R"(","policy":)" + policy_text + "}";
}

// The capacity is unsigned here, so tests of negative, fractional or oversized numbers must write
// their JSON out by hand.
std::string config(const std::string& bindings, const std::string& path = "/tmp/x.db",
                   std::uint64_t capacity = 8) {
  return R"({"database_path":")" + path + R"(","bindings":[)" + bindings +
         R"(],"queue_capacity":)" + std::to_string(capacity) + "}";
}

TEST(LocalConfig, ReaderIsStrict) {
  const std::string good = config(binding("a", policy("u", "p")));
  // The positional array form is accepted beside the object form, and trailing whitespace is fine
  // while other trailing text is not. Missing, unknown and repeated keys fail, as does a key in
  // the wrong case. A count must be a plain unsigned integer: -1, 1.0 and 1e3 fail, and so does
  // 18446744073709551616, one more than 64 bits can hold. The last case swaps the binding's
  // opening brace for one followed by an extra key.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {R"(["/tmp/x.db",[["a",[["u","p"],true,1,2,1,1]]],8])", true},
      {good + " ", true},
      {good + " x", false},
      {R"({"database_path":"/x","bindings":[]})", false},
      {R"({"database_path":"/x","bindings":[],"queue_capacity":1,"extra":1})", false},
      {R"({"database_path":"/x","database_path":"/y","bindings":[],"queue_capacity":1})", false},
      {R"({"database_path":"/x","bindings":[],"queue_capacity":-1})", false},
      {R"({"database_path":"/x","bindings":[],"queue_capacity":1.0})", false},
      {R"({"database_path":"/x","bindings":[],"queue_capacity":1e3})", false},
      {R"({"database_path":"/x","bindings":[],"queue_capacity":18446744073709551616})", false},
      {config(binding("a", "{\"scope\":{\"user_id\":\"u\",\"application_id\":\"p\"},\"Enabled\":true,"
                           "\"maximum_experiences\":1,\"maximum_storage_bytes\":1,"
                           "\"maximum_experience_bytes\":1,\"retention_seconds\":1}")),
       false},
      {config(binding("a", policy("u", "p")).replace(0, 1, "{\"x\":1,")), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_configuration(c.text).has_value(), c.ok) << c.text;
}

TEST(LocalConfig, QueueCapacityMustMatchDelivery) {
  // Both capacities are valid by themselves; 16 is refused only because it differs from the 32
  // passed in. The message is compared in full, so changing its wording breaks this test.
  auto r = read_configuration(config(binding("a", policy("u", "p")), "/x", 16), 32);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "local delivery bounds must match: `queue_capacity` must equal the configuration's "
            "`delivery.maximum_records`");
  // Text that can't be parsed is reported under a different prefix from the mismatch above.
  auto bad = read_configuration("{", 32);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("invalid local capture configuration: ")) << bad.error();
  EXPECT_TRUE(read_configuration(config(binding("a", policy("u", "p")), "/x", 32), 32).has_value());
}

TEST(LocalConfig, BindingChecks) {
  // The longest alias allowed; one more character is refused below.
  const std::string alias512(512, 'a');
  // Most limits are tried on both sides. Experiences run from 1 to 1'000'000, storage goes up to
  // 2^63 - 1, and retention from 1 to 2^62 - 1. One experience may equal the storage (1000 and
  // 1000) but not exceed it (1001). Names that are empty or only whitespace are refused.
  struct Case {
    // Two aliases may share a scope only if their policies agree: 10 and 10 pass, 10 and 11 do
    // not. One alias may serve two users, but not two applications of the same user.
    std::string bindings;
    // Must be absolute: "/x.db" passes, while "x.db" and the empty path do not.
    std::string path;
    // Allowed from 1 to 4096, both included.
    std::uint64_t capacity;
    bool ok;
  } cases[] = {
      {binding("a", policy("u", "p")), "/x.db", 1, true},
      {binding("a", policy("u", "p")), "x.db", 1, false},
      {binding("a", policy("u", "p")), "", 1, false},
      {binding("a", policy("u", "p")), "/x.db", 0, false},
      {binding("a", policy("u", "p")), "/x.db", 4097, false},
      {binding("a", policy("u", "p")) + "," + binding("b", policy("u", "p")), "/x", 4096, true},
      {binding("a", policy("u", "p", true, 10)) + "," + binding("b", policy("u", "p", true, 11)),
       "/x", 1, false},
      {binding("a", policy("u", "p")) + "," + binding("a", policy("u", "q")), "/x", 1, false},
      {binding("a", policy("u", "p")) + "," + binding("a", policy("v", "p")), "/x", 1, true},
      {binding("a", policy("u", "p", true, 10, 1000, 1000)), "/x", 1, true},
      {binding("a", policy("u", "p", true, 10, 1000, 1001)), "/x", 1, false},
      {binding("a", policy("u", "p", true, 10, 1000, 0)), "/x", 1, false},
      {binding("a", policy("u", "p", true, 0)), "/x", 1, false},
      {binding("a", policy("u", "p", true, 1'000'000)), "/x", 1, true},
      {binding("a", policy("u", "p", true, 1'000'001)), "/x", 1, false},
      {binding("a", policy("u", "p", true, 1, 9'223'372'036'854'775'807ULL)), "/x", 1, true},
      {binding("a", policy("u", "p", true, 1, 9'223'372'036'854'775'808ULL)), "/x", 1, false},
      {binding("a", policy("u", "p", true, 1, 10, 1, 0)), "/x", 1, false},
      {binding("a", policy("u", "p", true, 1, 10, 1, 4'611'686'018'427'387'903ULL)), "/x", 1, true},
      {binding("a", policy("u", "p", true, 1, 10, 1, 4'611'686'018'427'387'904ULL)), "/x", 1, false},
      {binding(alias512, policy("u", "p")), "/x", 1, true},
      {binding(alias512 + "a", policy("u", "p")), "/x", 1, false},
      {binding("   ", policy("u", "p")), "/x", 1, false},
      {binding("a", policy(" \\t", "p")), "/x", 1, false},
      {binding("a", policy("u", "")), "/x", 1, false},
      // Disabled bindings are checked too.
      {binding("a", policy("u", "p", false, 0)), "/x", 1, false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_configuration(config(c.bindings, c.path, c.capacity));
    // Every case has to parse, so a refusal below comes from the limits and not from the shape of
    // the text.
    ASSERT_TRUE(parsed.has_value()) << c.bindings;
    auto policies = enabled_policies(*parsed);
    EXPECT_EQ(policies.has_value(), c.ok) << c.bindings << " " << c.path << " " << c.capacity;
    if (!policies) {
      EXPECT_TRUE(policies.error().starts_with("invalid bounded local gateway capture configuration: `"))
          << policies.error();
    }
  }
}

// The disabled binding stands between two enabled ones, so the test shows both that u2 is left out
// and that u1 still precedes u3.
TEST(LocalConfig, KeepsEnabledPoliciesInOrder) {
  auto parsed = parse_configuration(config(binding("a", policy("u1", "p")) + "," +
                                           binding("b", policy("u2", "p", false)) + "," +
                                           binding("c", policy("u3", "p"))));
  ASSERT_TRUE(parsed.has_value());
  auto policies = enabled_policies(*parsed);
  ASSERT_TRUE(policies.has_value());
  ASSERT_EQ(policies->size(), 2u);
  EXPECT_EQ((*policies)[0].scope.user_id, "u1");
  EXPECT_EQ((*policies)[1].scope.user_id, "u3");
  // With every binding disabled the result is an empty list, not an error.
  auto none = parse_configuration(config(binding("b", policy("u2", "p", false))));
  EXPECT_TRUE(enabled_policies(*none)->empty());
}

}  // namespace
