// The audio admission document: defaults, strict types, duplicate and
// missing keys, token ceilings, and served-header texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "route_audio/admission.h"

namespace {

// These tests feed JSON text to the admission reader and check either the values it returns or a
// fragment of its error text. Most texts start from one valid document whose route list holds this
// rung, and each test then appends members, swaps the route or edits the text so that a single
// fault stands out. Success is asserted before a result is dereferenced, and failure before its
// error is read.
const char* kRung = R"({"provider":"p","deployment_id":"d","dialect":"openai_compatible",
  "url":"https://api.example.com/v1/audio/transcriptions","headers":{},"timeout_seconds":30,
  "idempotency_key":"k"})";

// `extra` is spliced in raw after the last member, so it must begin with a comma; repeating a key
// there makes a duplicate. An empty `route` selects the one-rung default, so an empty list has to
// be passed as "[]".
std::string document(const std::string& extra = "", const std::string& route = "") {
  std::string r = route.empty() ? "[" + std::string(kRung) + "]" : route;
  return R"({"request_id":"req","alias":"whisper","alias_revision_id":"rev","exact_model_id":"m",)"
         R"("route_reason":"primary","route":)" +
         r + R"(,"billing_modes":["audio_second"],"maximum_total_attempts":3,)"
             R"("maximum_same_deployment_attempts":1)" +
         extra + "}";
}

jsonio::Result<route_audio::AudioAdmission> read(const std::string& text) {
  return route_audio::read_audio_admission(text);
}

TEST(AudioAdmission, ReadsWithDefaults) {
  auto a = read(document());
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->request_id, "req");
  EXPECT_EQ(a->route.size(), 1u);
  EXPECT_EQ(a->route[0].provider, "p");
  EXPECT_EQ(a->billing_modes, std::vector<std::string>{"audio_second"});
  EXPECT_EQ(a->input_characters, std::nullopt);
  EXPECT_EQ(a->response_format, std::nullopt);
  EXPECT_EQ(a->maximum_audio_milli, std::nullopt);
  EXPECT_TRUE(a->token_ceilings.empty());
  EXPECT_EQ(a->maximum_total_attempts, 3u);

  // An explicit null reads like an absent member, the null ceiling keeps its place in the list so
  // later entries don't shift, and an unknown member is skipped however deeply it nests.
  auto full = read(document(R"(,"input_characters":42,"response_format":"verbose_json",)"
                            R"("maximum_audio_milli":null,"token_ceilings":[null,[100,200]],)"
                            R"("unknown":{"deep":[1,{"x":null}]})"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->input_characters, 42u);
  EXPECT_EQ(full->response_format, "verbose_json");
  ASSERT_EQ(full->token_ceilings.size(), 2u);
  EXPECT_EQ(full->token_ceilings[0], std::nullopt);
  EXPECT_EQ(full->token_ceilings[1], (route_audio::TokenCeiling{100, 200}));
}

TEST(AudioAdmission, PositionalFormReads) {
  // Without keys, order alone assigns the values: the four optional ones stand between the billing
  // modes and the two attempt caps, and null fills a skipped one. The caps differ (2, then 1) so
  // that swapping them would fail.
  std::string positional = R"(["req","a","rev","m","why",[)" + std::string(kRung) +
                           R"(],["tokens"],null,"text",5000,[[1,2]],2,1])";
  auto a = read(positional);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->route_reason, "why");
  EXPECT_EQ(a->maximum_audio_milli, 5000u);
  EXPECT_EQ(a->maximum_same_deployment_attempts, 1u);
}

TEST(AudioAdmission, Refusals) {
  struct Row {
    std::string text;
    std::string message;  // a fragment of the failure's message
  };
  // Both `alias` and `route` are absent, and the row below expects the error to name `alias`.
  std::string no_alias_no_route =
      R"({"request_id":"r","alias_revision_id":"v","exact_model_id":"m","route_reason":"x",)"
      R"("billing_modes":[],"maximum_total_attempts":1,"maximum_same_deployment_attempts":1})";
  // In the last row, offset 13 of the rung is the provider's letter p, replaced by a JSON escape
  // for the DEL control character.
  const std::vector<Row> rows = {
      {"7", "expected struct AudioAdmission"},
      {"\"doc\"", "expected struct AudioAdmission"},
      {document(R"(,"alias":"again")"), "duplicate field `alias`"},
      {no_alias_no_route, "missing field `alias`"},
      {document(R"(,"token_ceilings":[[100]])"), "pair of token ceilings"},
      {document(R"(,"token_ceilings":[[1,2,3]])"), "pair of token ceilings"},
      {document(R"(,"token_ceilings":[[1,-2]])"), "u64"},
      {document(R"(,"input_characters":"42")"), "u64"},
      {document(R"(,"response_format":7)"), "string"},
      {document("", "[{\"provider\":\"p\"}]"), "missing field"},
      {document("", "{}"), "sequence"},
      // Served-header texts a response could not carry.
      {R"({"request_id":"r","alias":"a","alias_revision_id":"v","exact_model_id":"m",)"
       R"("route_reason":"line\nfeed","route":[],"billing_modes":[],"maximum_total_attempts":1,)"
       R"("maximum_same_deployment_attempts":1})",
       "route_reason"},
      {document("", "[" + std::string(kRung).replace(13, 1, "\\u007f") + "]"), "route.provider"},
  };
  for (const Row& row : rows) {
    auto a = read(row.text);
    ASSERT_FALSE(a) << row.text;
    EXPECT_NE(a.error().text().find(row.message), std::string::npos)
        << row.text << "\n" << a.error().text();
  }
  // Attempt caps that are no u32.
  for (const char* bad : {"-1", "4294967296", "2.0"}) {
    std::string text = document();
    // The 26 characters replaced are the quoted key, its colon and the digit 3. 4294967296 is one
    // past the largest u32, and 2.0 is refused although its value is whole.
    text.replace(text.find("\"maximum_total_attempts\":3"), 26,
                 std::string("\"maximum_total_attempts\":") + bad);
    EXPECT_FALSE(read(text)) << bad;
  }
}

TEST(AudioAdmission, LengthsAreLeftToTheCaller) {
  // Two identical rungs beside a single billing mode still read: the reader neither compares the
  // lists' lengths nor rejects repeated rungs.
  std::string two = "[" + std::string(kRung) + "," + kRung + "]";
  auto a = read(document("", two));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->route.size(), 2u);
  EXPECT_EQ(a->billing_modes.size(), 1u);
}

}  // namespace
