/*
 * Checks how provider error bodies are read, from finding a JSON document at the start of raw text
 * to recognising particular kinds of rejection inside it. Most tests are tables: a row pairs an
 * input with the expected result, a loop calls the function under test, and the streamed input
 * identifies the failing row. Expected values mostly use Text, where an empty optional means that
 * nothing was found and an empty string is a real, different value. Rows needing a parsed document
 * go through one parsing helper, while tests of raw text pass the body straight in.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "error_envelope/envelope.h"
#include "jsonio/compact_json.h"
#include "jsonio/reader.h"
#include "rejection_shapes/shapes.h"

namespace {

using error_envelope::openai_family_envelope;
using error_envelope::parse_error_document;
using Text = std::optional<std::string>;

// A parse failure is recorded without stopping the test, and a JSON null is returned so that the
// calling expression can still run. A row with mistyped JSON therefore fails here even when null
// happens to give the expected result.
boost::json::value json(std::string_view text) {
  auto v = jsonio::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

TEST(ErrorDocument, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string body;
    Text json;  // compact form of the document, none = no document
  };
  // Strings, arrays and objects end themselves, so anything may follow them. A number or literal
  // counts only if the next character cannot continue it: "12 abc" and "12," give 12, while
  // "12abc" and "truex" give no document. The form feed row shows that only JSON's own whitespace
  // may be skipped at the front.
  const std::vector<Case> cases = {
      {"", Text()},
      {" \t\r\n", Text()},
      {"\"x\" and more", "\"x\""},
      {R"({"a":1} trailing text)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"  [1,2]x", "[1,2]"},
      {"12abc", Text()},
      {"12 abc", "12"},
      {"12,", "12"},
      {"12", "12"},
      {"truex", Text()},
      {"true}", "true"},
      {"null\"", "null"},
      {"{\"a\":", Text()},
      {"<html>", Text()},
      {"\f{}", Text()},
  };
  for (const Case& c : cases) {
    auto doc = parse_error_document(c.body);
    // Comparing compact text keeps a missing document apart from a JSON null, which would appear
    // as "null".
    EXPECT_EQ(doc ? Text(jsonio::compact_json(*doc)) : Text(), c.json) << c.body;
  }
}

TEST(ErrorDocument, TokensAreNumberTextsAndNonEmptyStrings) {
  boost::json::value n = 401;
  boost::json::value f = 1.5;
  boost::json::value s = "x";
  // An empty string yields no token, the same as a missing member. The envelope rows below depend
  // on this when an empty code gives way to the type.
  boost::json::value e = "";
  boost::json::value b = true;
  EXPECT_EQ(error_envelope::token(&n), Text("401"));
  EXPECT_EQ(error_envelope::token(&f), Text("1.5"));
  EXPECT_EQ(error_envelope::token(&s), Text("x"));
  EXPECT_EQ(error_envelope::token(&e), Text());
  EXPECT_EQ(error_envelope::token(&b), Text());
  EXPECT_EQ(error_envelope::token(nullptr), Text());
}

TEST(ErrorEnvelope, FollowsTheFirstMatchingRule) {
  struct Case {
    const char* doc;
    bool present;
    Text code;
    Text param;
    Text message;
    bool nested;
  };
  // Which member is present decides how the rest is read. A string error takes its code from the
  // top level, an object error from inside itself, and a null error lets the later rules apply. A
  // detail member settles the result even when unusable, so {"detail":3,"code":"x"} gives no
  // envelope despite its code. For a detail list, loc becomes the parameter: a leading "body" is
  // dropped and numbers become indexes, turning ["body","messages",0,"content"] into
  // messages[0].content, while ["body",0] leaves no name to report.
  const std::vector<Case> cases = {
      {R"({"error":"bad key","code":401})", true, "401", Text(), "bad key", false},
      {R"({"error":{"message":"m","code":"c","type":"t","param":"p"}})", true, "c", "p", "m", true},
      {R"({"error":{"message":"m","code":"","type":"t"}})", true, "t", Text(), "m", true},
      {R"({"error":{"type":"invalid_request_error"}})", true, "invalid_request_error", Text(), Text(), true},
      {R"({"error":{}})", false, Text(), Text(), Text(), false},
      {R"({"error":{"param":""}})", true, Text(), "", Text(), true},
      {R"({"error":{"message":5,"code":null,"param":7}})", false, Text(), Text(), Text(), false},
      {R"({"error":null,"code":"x"})", true, "x", Text(), Text(), false},
      {R"({"detail":"Not Found","code":"x"})", true, Text(), Text(), "Not Found", false},
      {R"({"detail":[{"msg":"field required","type":"missing","loc":["body","messages",0,"content"]}]})", true,
       "missing", "messages[0].content", "field required", false},
      {R"({"detail":[{"loc":["query","limit"],"type":"int"}]})", true, "int", "query.limit", Text(), false},
      {R"({"detail":[{"loc":["body",0],"type":"t"}]})", true, "t", Text(), Text(), false},
      {R"({"detail":[{"loc":["a",true]}]})", false, Text(), Text(), Text(), false},
      {R"({"detail":[],"code":"x"})", false, Text(), Text(), Text(), false},
      {R"({"detail":3,"code":"x"})", false, Text(), Text(), Text(), false},
      {R"({"detail":[1],"code":"x"})", false, Text(), Text(), Text(), false},
      {R"({"object":"error","reason":"","code":"c1","message":"m"})", true, "c1", Text(), "m", false},
      {R"({"reason":"r","code":"c","param":"p"})", true, "r", "p", Text(), false},
      {R"({"statusCode":500,"type":null})", true, "500", Text(), Text(), false},
      {R"({"object":"error"})", false, Text(), Text(), Text(), false},
      {R"({"message":"only a message"})", false, Text(), Text(), Text(), false},
      {R"([{"error":"x"}])", false, Text(), Text(), Text(), false},
  };
  for (const Case& c : cases) {
    // The document is kept in a named variable so that it outlives env, whose error member is a
    // pointer.
    boost::json::value doc = json(c.doc);
    auto env = openai_family_envelope(doc);
    // A mismatch ends the whole test here, so the lines below dereference env only when a row
    // expects it and it exists.
    ASSERT_EQ(env.has_value(), c.present) << c.doc;
    if (!env) continue;
    EXPECT_EQ(env->code, c.code) << c.doc;
    EXPECT_EQ(env->param, c.param) << c.doc;
    EXPECT_EQ(env->message ? Text(std::string(*env->message)) : Text(), c.message) << c.doc;
    EXPECT_EQ(env->error != nullptr, c.nested) << c.doc;
  }
}

TEST(RejectionShapes, FilteredChoice) {
  struct Case {
    const char* doc;
    Text reason;
    Text message;
  };
  // Only the first choice counts: "safety" in the second one gives nothing. The finish reason wins
  // over the nested error code, yet that error's message is still used, as with "safety" and " why
  // ". Codes match in any letter case but are returned as received, and a blank message becomes
  // none while other messages keep their spaces.
  const std::vector<Case> cases = {
      {R"({"choices":[{"finish_reason":"content_filter"}]})", "content_filter", Text()},
      {R"({"choices":[{"finish_reason":"safety","content_filter_results":{"error":{"code":"other","message":" why "}}}]})",
       "safety", " why "},
      {R"({"choices":[{"finish_reason":"stop","content_filter_results":{"error":{"code":"Content_Filter","message":"  "}}}]})",
       "Content_Filter", Text()},
      {R"({"choices":[{"finish_reason":"stop"}]})", Text(), Text()},
      {R"({"choices":[{"finish_reason":"stop"},{"finish_reason":"safety"}]})", Text(), Text()},
      {R"({"choices":[]})", Text(), Text()},
      {R"({"choices":["x"]})", Text(), Text()},
      {R"([])", Text(), Text()},
  };
  for (const Case& c : cases) {
    // The parsed document is a temporary that is gone after this statement, so the result has to
    // hold its own text.
    auto r = rejection_shapes::filtered_choice(json(c.doc));
    EXPECT_EQ(r ? Text(r->reason) : Text(), c.reason) << c.doc;
    if (r) {
      EXPECT_EQ(r->message, c.message) << c.doc;
    }
  }
}

TEST(RejectionShapes, ErrorSentence) {
  struct Case {
    const char* doc;
    Text sentence;
  };
  // The nested message is tried first, then the top-level message, detail and a string error. A
  // nested message of the wrong type is passed over, but a blank top-level message ends the
  // search, so the detail "d" is not used in that row. The chosen sentence is trimmed.
  const std::vector<Case> cases = {
      {R"({"error":{"message":" nested "},"message":"top"})", "nested"},
      {R"({"error":{"message":3},"message":"top"})", "top"},
      {R"({"detail":"d","error":"e"})", "d"},
      {R"({"error":"e"})", "e"},
      {R"({"message":"  ","detail":"d"})", Text()},
      {R"({"message":7})", Text()},
      {R"("text")", Text()},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection_shapes::json_error_sentence(json(c.doc)), c.sentence) << c.doc;
}

TEST(RejectionShapes, RelayedDecodeFailure) {
  struct Case {
    std::string text;
    bool present;
    Text code;
    // Rows expecting no result leave this empty; it is not compared for them because the loop
    // moves on first.
    std::string message;
  };
  // The opening phrase matches in any letter case and after leading spaces, and the text after
  // "raw:" is then read as a document whose tail is ignored. A numeric code 0 is reported as no
  // code. When the raw part is not JSON, the text after "message":" is taken up to the next quote,
  // or to the end if there is none, and trimmed.
  const std::vector<Case> cases = {
      {R"(  FAILED TO DECODE ERROR RESPONSE: status 400, raw: {"error":{"code":0,"message":" a "}})", true, Text(), "a"},
      {R"(failed to decode error response: raw: {"error":{"code":"bad_thing","message":"Nope"}} tail)", true,
       "bad_thing", "Nope"},
      {R"(failed to decode error response: raw: {"error":{"code":"x"}})", false, Text(), ""},
      {R"(failed to decode error response: raw: <html>"message":" broken here " more)", true, Text(), "broken here"},
      {R"(failed to decode error response: raw: oops "message":"unterminated)", true, Text(), "unterminated"},
      // A raw part that opens with a JSON string reads as that document, which has no sentence.
      {R"(failed to decode error response: raw: "message":"text")", false, Text(), ""},
      {R"(failed to decode error response: raw: "message":"")", false, Text(), ""},
      {R"(failed to decode error response: no raw part)", false, Text(), ""},
      {R"(failed to decode: raw: {"message":"x"})", false, Text(), ""},
  };
  for (const Case& c : cases) {
    auto r = rejection_shapes::relayed_decode_failure(c.text);
    ASSERT_EQ(r.has_value(), c.present) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->code, c.code) << c.text;
    EXPECT_EQ(r->message, c.message) << c.text;
  }
}

TEST(RejectionShapes, UpstreamRelayedMessage) {
  struct Case {
    const char* error;
    const char* message;
    Text inner;
  };
  // The raw text replaces the outer message only when that message is one of the generic phrases,
  // compared without surrounding spaces, trailing dots or letter case; "..." has nothing left to
  // match. Raw may be an object, plain text or text holding JSON, and JSON without a sentence
  // gives none instead of showing the JSON itself. The trimmed provider name goes in front unless
  // it has an unsuitable character, as the slash in "Acme/Cloud" does.
  const std::vector<Case> cases = {
      {R"({"metadata":{"raw":"The model is overloaded","provider_name":"Acme/Cloud"}})", " Provider returned error. ",
       "The model is overloaded"},
      {R"({"metadata":{"raw":"The model is overloaded","provider_name":" Acme "}})", "Provider returned error.",
       "Acme: The model is overloaded"},
      {R"({"metadata":{"raw":"{\"error\":{\"message\":\"inner\"}}","provider_name":"A-1.b_c d"}})", "provider error",
       "A-1.b_c d: inner"},
      {R"({"metadata":{"raw":"{\"error\":{\"code\":1}}"}})", "provider error", Text()},
      {R"({"metadata":{"raw":{"message":" obj "}}})", "provider error...", "obj"},
      {R"({"metadata":{"raw":"  "}})", "provider error", Text()},
      {R"({"metadata":{"raw":5}})", "provider error", Text()},
      {R"({"metadata":{}})", "provider error", Text()},
      {R"({"metadata":{"raw":"x"}})", "provider failed", Text()},
      {R"({"metadata":{"raw":"x"}})", "...", Text()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejection_shapes::upstream_relayed_message(json(c.error), c.message), c.inner) << c.error;
  }
}

TEST(RejectionShapes, AccountPolicyBlockAndEncryptedReasoning) {
  EXPECT_TRUE(rejection_shapes::names_account_policy_block("Your account HAS BEEN BLOCKED for a previous policy violation."));
  EXPECT_FALSE(rejection_shapes::names_account_policy_block(""));
  // This sentence lacks both "Your account" and "previous", so the row does not show which of the
  // two is required.
  EXPECT_FALSE(rejection_shapes::names_account_policy_block("has been blocked for a policy violation"));

  struct Case {
    const char* doc;
    bool verdict;
  };
  // A match needs either the code or a message that has both the opening words and the failed
  // verification; the opening alone is not enough. The search also descends through metadata.raw,
  // whether it is an object or a string holding JSON. The longest row nests two such strings,
  // which is why its innermost quotes are escaped repeatedly, and it proves that the descent goes
  // beyond one level.
  const std::vector<Case> cases = {
      {R"({"error":{"code":"invalid_encrypted_content"}})", true},
      {R"({"error":{"message":"  The encrypted content gAAA could not be verified."}})", true},
      {R"({"error":{"message":"The encrypted content was fine"}})", false},
      {R"({"error":{"message":"m","metadata":{"raw":{"error":{"code":"invalid_encrypted_content"}}}}})", true},
      {R"({"error":{"message":"m","metadata":{"raw":"{\"error\":{\"message\":\"m\",\"metadata\":{\"raw\":\"{\\\"error\\\":{\\\"code\\\":\\\"invalid_encrypted_content\\\"}}\"}}}"}}})",
       true},
      {R"({"error":{"message":"m","metadata":{"raw":"not json"}}})", false},
      {R"({"code":"invalid_encrypted_content"})", true},
      {R"("invalid_encrypted_content")", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rejection_shapes::encrypted_reasoning_verdict(json(c.doc)), c.verdict) << c.doc;
}

TEST(RejectionShapes, MissingProviderSideReference) {
  struct Case {
    const char* body;
    bool names_reference;
  };
  // The type must be invalid_request_error before anything else counts, as the not_found row shows
  // with the same item message. After that, either the parameter "input" or a message naming a
  // response or item id is enough; a model id is not. A body that is not JSON gives false.
  const Case cases[] = {
      {R"({"error":{"type":"invalid_request_error","message":"Response with id 'r' not found."}})", true},
      {R"({"error":{"type":"invalid_request_error","param":"input","message":"x"}})", true},
      {R"({"error":{"type":"invalid_request_error","message":"Item with id 'i' x"}})", true},
      {R"({"error":{"type":"not_found","message":"Item with id 'i' x"}})", false},
      {R"({"error":{"type":"invalid_request_error","message":"Model with id x"}})", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejection_shapes::rejected_caller_reference_not_found(c.body), c.names_reference) << c.body;
  }
}

}  // namespace
