/*
 * Checks the masking that turns free text into one bounded line, and the functions that pull a
 * parameter path, an error code and a readable detail out of a provider's error body. The tests
 * are mostly tables: a row goes through one function and its input is printed on a mismatch, so a
 * failing row names itself. In the expected columns an empty optional means that nothing usable
 * was found, which differs from an empty string. The dialect chooses which fields of the body are
 * read, so the same JSON can give a value under one dialect and nothing under another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dialects/masking.h"
#include "param_attribution/attribution.h"
#include "text/unicode.h"

namespace {

using dialects::Dialect;
using dialects::bounded_masked_line;
using Text = std::optional<std::string>;

// For the cases where no word may pass the mask by being listed.
const std::vector<std::string> kNoExempt;

TEST(MaskedLine, MasksIdentifierLikeWords) {
  // The list is matched without regard to case: GPT-4o lets gpt-4o through, and v2 lets V2
  // through.
  const std::vector<std::string> exempt = {"GPT-4o", "v2"};
  struct Case {
    std::string in;
    std::string out;
  };
  // A masked word loses what stands before its core but keeps the punctuation after it, so
  // "(tok3n)" becomes "[redacted])" with the opening bracket gone. Digits alone, such as 42, stay,
  // and so do dotted numbers that do not have exactly four parts. The row of z groups shows that
  // the 8-4-4-4-12 shape is enough to mask a word, even without hex digits. Runs of spaces come
  // through unchanged.
  const std::vector<Case> cases = {
      {"contact ops@example.com now", "contact [redacted] now"},
      {"see (https://example.com/x).", "see [redacted])."},
      {"host 10.0.0.1, down", "host [redacted], down"},
      {"host 10.0.0.1:8080 down", "host 10.0.0.1:8080 down"},
      {"host 1.2.3 and 1.2.3.4.5 stay", "host 1.2.3 and 1.2.3.4.5 stay"},
      {"req_abc123 and key-9x", "[redacted] and [redacted]"},
      {"model gpt-4o and V2 pass", "model gpt-4o and V2 pass"},
      {"plain words 42 stay", "plain words 42 stay"},
      {"'quoted1' \"q2\" `q3`", "'quoted1' \"q2\" `q3`"},
      {"id 123e4567-e89b-12d3-a456-426614174000.", "id [redacted]."},
      {"zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz", "[redacted]"},
      {"arn:aws:iam::1:role/x", "[redacted]"},
      {"ARN:aws", "[redacted]"},
      {"arn:", "arn:"},
      {"two  spaces ", "two  spaces "},
      {"", ""},
      {"a/b1", "a/b1"},
      // Cores are taken with Unicode properties.
      {"«abc1»", "[redacted]»"},
      {"é1 x² ٣a", "é1 x² ٣a"},
      {"(tok3n)", "[redacted])"},
      {"://", "[redacted]://"},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_masked_line(c.in, exempt), c.out) << c.in;
}

// The bound is 240 characters with the ellipsis counted in: 240 letters pass whole, while 241
// become 239 letters plus U+2026, which takes three bytes in UTF-8.
TEST(MaskedLine, BoundsToTwoHundredFortyCharacters) {
  std::string exact(240, 'a');
  EXPECT_EQ(bounded_masked_line(exact, kNoExempt), exact);
  std::string over(241, 'a');
  EXPECT_EQ(bounded_masked_line(over, kNoExempt), std::string(239, 'a') + "\xE2\x80\xA6");

  // Characters, not bytes: 240 two-byte characters stay whole.
  std::string wide;
  // Each round adds one two-byte character, so the text is 480 bytes long but still exactly at the
  // limit.
  for (int i = 0; i < 240; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(bounded_masked_line(wide, kNoExempt), wide);
  std::string cut = bounded_masked_line(wide + "\xC3\xA9", kNoExempt);
  EXPECT_EQ(text::count_chars(cut), 240u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");

  // Masking can push a line over the limit; a huge text is cut early.
  std::string many;
  // The input is only 120 characters, but each "ab1 " grows to the 11 characters of "[redacted] ",
  // 330 in all. The limit must therefore hold for the masked text, not just for the input.
  for (int i = 0; i < 30; ++i) many += "ab1 ";
  std::string masked = bounded_masked_line(many, kNoExempt);
  EXPECT_EQ(text::count_chars(masked), 240u);
  EXPECT_EQ(masked.substr(0, 22), "[redacted] [redacted] ");
  std::string huge(10'000'000, 'x');
  EXPECT_EQ(text::count_chars(bounded_masked_line(huge + " tail", kNoExempt)), 240u);
}

TEST(MaskedLine, RepairsInvalidUtf8) {
  // A lone 0xFF can never occur in UTF-8, so it is replaced by U+FFFD and the words around it
  // survive.
  EXPECT_EQ(bounded_masked_line("bad \xFF byte", kNoExempt), "bad \xEF\xBF\xBD byte");
}

TEST(SanitizedDetail, OneTrimmedLineOrNothing) {
  struct Case {
    std::string in;
    Text out;
  };
  // Inner runs of spaces and tabs shrink to one space, and Unicode white space is trimmed at the
  // ends, here U+3000 and U+00A0. The same U+00A0 inside the text makes the whole detail unusable,
  // as does a line break or a control character. Trimming comes before masking: "c1" followed by
  // U+0085 is cut to "c1", which is then masked for mixing a letter with a digit.
  const std::vector<Case> cases = {
      {"  too \t many   spaces  ", "too many spaces"},
      {"\xE3\x80\x80trimmed\xC2\xA0", "trimmed"},
      {"line one\nline two", Text()},
      {"nbsp\xC2\xA0inside", Text()},
      {"bell\x07", Text()},
      {"c1\xC2\x85", "[redacted]"},  // U+0085 is white space: trimmed at the ends
      {"x\xC2\x85y", Text()},
      {"   ", Text()},
      {"key sk-abc123", "key [redacted]"},
  };
  for (const Case& c : cases) EXPECT_EQ(dialects::sanitized_detail(c.in, kNoExempt), c.out) << c.in;
}

TEST(ParameterPath, Grammar) {
  // An index may follow another index, and a name may follow an index without a dot, as in a[0]b.
  for (const char* ok : {"max_tokens", "messages[0].content", "tools[2][0]", "generation_config.top_k", "_x",
                         "a-b", "a[0]b"}) {
    EXPECT_TRUE(param_attribution::valid_parameter_path(ok)) << ok;
  }
  // A dot must be followed by a name, so "a.[0]" fails, and a path cannot open with an index, a
  // digit or a hyphen. Letters outside ASCII are refused in every position tried here.
  for (const char* bad : {"", "0abc", "a..b", "a.", "a.[0]", "a[]", "a[x]", "a b", "\xC3\xA9", "a\xC3\xA9", "[0]",
                          "a[0", "-a", "a.~"}) {
    EXPECT_FALSE(param_attribution::valid_parameter_path(bad)) << bad;
  }
  // The length limit is inclusive: 128 characters pass and 129 do not.
  EXPECT_TRUE(param_attribution::valid_parameter_path(std::string(128, 'a')));
  EXPECT_FALSE(param_attribution::valid_parameter_path(std::string(129, 'a')));
}

TEST(RejectedParameter, PerDialect) {
  struct Case {
    Dialect dialect;
    std::string body;
    Text param;
  };
  // A structured field that is present but unusable ends the search: the param "a b" gives nothing
  // although the message names 'x', and an empty Gemini field hides the "* a.b: x" message. In a
  // loc array the leading "body" is dropped and a number becomes an index, so ["body","tools",1]
  // reads as tools[1]. Message patterns are strict, so "Unknown parameter 'x'." without the colon
  // does not match.
  const std::vector<Case> cases = {
      {Dialect::openai_responses, R"({"error":{"param":"messages[0].content","message":"x"}})", "messages[0].content"},
      {Dialect::openai_compatible,
       R"({"error":{"param":"a b","message":"Unknown parameter: 'x'."}})", Text()},
      {Dialect::openai_compatible,
       R"({"error":{"message":"Unrecognized request argument supplied: foo_bar."}})", "foo_bar"},
      {Dialect::openai_responses, R"({"error":{"message":"Unknown parameter: 'tools[0].type'."}})", "tools[0].type"},
      {Dialect::openai_responses, R"({"error":{"message":"Unknown parameter 'x'."}})", Text()},
      {Dialect::openai_responses, R"({"detail":[{"loc":["body","tools",1],"msg":"m"}]})", "tools[1]"},
      {Dialect::anthropic_messages, R"({"error":{"message":"max_tokens: Field required"}})", "max_tokens"},
      {Dialect::anthropic_messages, R"({"error":{"message":"`temperature` and `top_p` cannot both be set"}})",
       "temperature"},
      {Dialect::anthropic_messages, R"({"error":{"message":"Invalid request: bad"}})", Text()},
      {Dialect::gemini_generate_content,
       R"({"error":{"details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo"},{"@type":"type.googleapis.com/google.rpc.BadRequest","fieldViolations":[1,{"field":"contents[0].parts"}]}]}})",
       "contents[0].parts"},
      {Dialect::gemini_generate_content,
       R"({"error":{"message":"* GenerateContentRequest.tools: bad schema"}})", "GenerateContentRequest.tools"},
      {Dialect::gemini_generate_content, R"({"error":{"message":"* no colon here"}})", Text()},
      {Dialect::gemini_generate_content,
       R"({"error":{"details":[{"@type":"google.rpc.BadRequest","fieldViolations":[{"field":""}]}],"message":"* a.b: x"}})",
       Text()},
      {Dialect::bedrock_converse_stream, R"({"message":"max_tokens: x"})", Text()},
      {Dialect::quillet_velmora, R"({"error":{"param":"x"}})", Text()},
      {Dialect::openai_responses, "not json", Text()},
  };
  for (const Case& c : cases) EXPECT_EQ(param_attribution::rejected_parameter(c.dialect, c.body), c.param) << c.body;
}

TEST(RejectedCode, PerDialectAndBounded) {
  struct Case {
    Dialect dialect;
    std::string body;
    Text code;
  };
  // Codes of up to 64 characters pass, and numbers are turned into text. For Anthropic a null code
  // falls back to type, but false does not. For Gemini a missing status falls back to code, while
  // a null status yields nothing.
  const std::vector<Case> cases = {
      {Dialect::openai_compatible, R"({"error":{"code":"context_length_exceeded"}})", "context_length_exceeded"},
      {Dialect::openai_responses, R"({"error":{"code":")" + std::string(65, 'a') + R"("}})", Text()},
      {Dialect::openai_responses, R"({"error":{"code":"a/b"}})", Text()},
      {Dialect::openai_responses, R"({"error":{"code":")" + std::string(64, 'a') + R"("}})", std::string(64, 'a')},
      {Dialect::anthropic_messages, R"({"error":{"code":null,"type":"invalid_request_error"}})", "invalid_request_error"},
      {Dialect::anthropic_messages, R"({"error":{"code":false,"type":"t"}})", Text()},
      {Dialect::anthropic_messages, R"({"error":{"code":429,"type":"t"}})", "429"},
      {Dialect::gemini_generate_content, R"({"error":{"status":null,"code":400}})", Text()},
      {Dialect::gemini_generate_content, R"({"error":{"code":400}})", "400"},
      {Dialect::gemini_generate_content, R"({"error":{"status":"INVALID_ARGUMENT","code":400}})", "INVALID_ARGUMENT"},
      {Dialect::bedrock_converse_stream, R"({"error":{"code":"x"}})", Text()},
  };
  for (const Case& c : cases) EXPECT_EQ(param_attribution::rejected_code(c.dialect, c.body), c.code) << c.body;

  // The code is compared without regard to case, and the same code under the Anthropic dialect
  // does not count.
  EXPECT_TRUE(param_attribution::rejected_model_not_found(Dialect::openai_responses, R"({"error":{"code":"Model_Not_Found"}})"));
  EXPECT_FALSE(param_attribution::rejected_model_not_found(Dialect::anthropic_messages, R"({"error":{"code":"model_not_found"}})"));
  // Codes that say nothing specific: an empty one, a bare number, or a general word in any case.
  // The whole code must match, so "4x" and "errors" below are not generic.
  for (const char* g : {"INVALID_ARGUMENT", "400", "", "Bad_Request", "error"}) {
    EXPECT_TRUE(param_attribution::generic_error_code(g)) << g;
  }
  for (const char* g : {"context_length_exceeded", "4x", "errors"}) EXPECT_FALSE(param_attribution::generic_error_code(g)) << g;
  // An empty pair of backticks gives an empty name, not a missing one. The name is missing when
  // the quote never closes or does not open the text.
  EXPECT_EQ(param_attribution::quoted_leading_name("``rest"), Text(""));
  EXPECT_EQ(param_attribution::quoted_leading_name("`open"), Text());
  EXPECT_EQ(param_attribution::quoted_leading_name("x`a`"), Text());
}

TEST(RejectedDetail, MessagesAndPlainBodies) {
  const std::vector<std::string> exempt = {"gpt-4o-mini1"};
  struct Case {
    Dialect dialect;
    std::string body;
    Text detail;
  };
  // Bedrock's message is read from the top level, so a nested one gives nothing. In the
  // openai_compatible row the JSON text in metadata.raw is parsed, and its inner message replaces
  // the general one behind the provider's name. A body that is not JSON serves as the detail
  // itself up to 512 bytes, unless it looks like markup or broken JSON; at 512 it is accepted and
  // then cut to 240 characters, at 513 it is dropped.
  const std::vector<Case> cases = {
      {Dialect::openai_responses, R"({"error":{"message":"Model gpt-4o-mini1 rejected req_9 here"}})",
       "Model gpt-4o-mini1 rejected [redacted] here"},
      {Dialect::anthropic_messages, R"({"error":{"message":"  max_tokens: too   large "}})", "max_tokens: too large"},
      {Dialect::bedrock_converse_stream, R"({"message":"Malformed input request"})", "Malformed input request"},
      {Dialect::bedrock_converse_stream, R"({"error":{"message":"nested"}})", Text()},
      {Dialect::quillet_velmora, R"({"error":{"message":"x"}})", Text()},
      {Dialect::openai_compatible,
       R"({"error":{"message":"Provider returned error","metadata":{"raw":"{\"error\":{\"message\":\"upstream said no\"}}","provider_name":"Acme"}}})",
       "Acme: upstream said no"},
      {Dialect::openai_responses,
       R"({"error":{"message":"Provider returned error","metadata":{"raw":"upstream said no"}}})",
       "Provider returned error"},
      {Dialect::openai_responses, "Service Unavailable", "Service Unavailable"},
      {Dialect::openai_responses, " <html>oops</html>", Text()},
      {Dialect::openai_responses, "{broken", Text()},
      {Dialect::openai_responses, "", Text()},
      {Dialect::openai_responses, std::string(513, 'x'), Text()},
      {Dialect::openai_responses, std::string(512, 'x'), std::string(239, 'x') + "\xE2\x80\xA6"},
      {Dialect::quillet_velmora, "Service Unavailable", Text()},
      {Dialect::openai_responses, R"({"error":{"message":"two\nlines"}})", Text()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(param_attribution::rejected_detail(c.dialect, c.body, exempt), c.detail) << c.body;
  }
}

}  // namespace
