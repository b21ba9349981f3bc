/*
 * Checks how fixture text becomes events, by parsing it and writing the result back in simplified
 * form. The accepted inputs show which members may be missing or of the wrong type and what
 * replaces them, and the refused ones fix the wording of the errors. Both tables go through
 * parsed(), which folds success and failure into one string. Because only the simplified form is
 * compared, a value that form leaves out is not checked here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "events/simplified.h"
#include "fixtures/events.h"
#include "jsonio/compact_json.h"

namespace {

using events::Event;

// The simplified form of what was parsed, or "error: " + the message.
std::string parsed(std::string_view text) {
  // An accepted list is printed as an array and starts with "[", so it can't be mistaken for the
  // "error: " form.
  auto r = fixtures::parse_fixture_events(text);
  if (!r) return "error: " + r.error();
  boost::json::array out;
  for (const Event& e : *r) out.push_back(events::simplified_event(e));
  return jsonio::compact_json(out);
}

// Parsing is lenient about most payload members and strict about few, so a fixture can leave out
// what its test doesn't need. The output spells out the defaults that were filled in.
TEST(FixtureEvents, AcceptedKinds) {
  struct Case {
    const char* input;
    const char* output;
  };
  // Missing or non-text text becomes an empty string, a missing output_index becomes 0, and a null
  // status or phase counts as absent. An empty item_id is accepted for a provider text delta, and
  // a caller that is not an object is dropped. Usage turns -1 into an unknown count but keeps
  // 18446744073709551615, the largest unsigned 64-bit value. An index of 4294967297 is 2^32 + 1
  // and wraps to 1, while 1e2 gives 0 and not 100, because its exponent makes it a floating-point
  // number.
  const std::vector<Case> cases = {
      {"[]", "[]"},
      {R"([{"kind":"text_delta"},{"kind":"text_delta","text":5},{"kind":"text_delta","text":"a","status":null,"phase":null}])",
       R"([{"kind":"text_delta","text":""},{"kind":"text_delta","text":""},{"kind":"text_delta","text":"a"}])"},
      {R"([{"kind":"refusal_delta","text":"r"},{"kind":"reasoning_text_delta","text":"t"}])",
       R"([{"kind":"refusal_delta","text":"r"},{"kind":"reasoning_text_delta","text":"t"}])"},
      {R"([{"kind":"provider_text_delta","item_id":"","text":"a","output_index":3}])",
       R"([{"kind":"provider_text_delta","output_index":3,"item_id":"","text":"a"}])"},
      {R"([{"kind":"provider_output_item_completed","item_type":"message","output_index":2,"item_id":"m","status":"completed","phase":"final_answer"}])",
       R"([{"kind":"provider_output_item_completed","output_index":2,"item_type":"message","item_id":"m","status":"completed","phase":"final_answer"}])"},
      {R"([{"kind":"provider_output_item_started","item_type":"reasoning"}])",
       R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"reasoning"}])"},
      {R"([{"kind":"reasoning_summary_delta","output_index":1,"summary_index":2,"item_id":"rs","text":"s"}])",
       R"([{"kind":"reasoning_summary_delta","output_index":1,"summary_index":2,"item_id":"rs","text":"s"}])"},
      {R"([{"kind":"encrypted_reasoning","item_id":"r","encrypted_content":"enc"}])",
       R"([{"kind":"encrypted_reasoning","output_index":0,"item_id":"r","encrypted_content":"enc"}])"},
      {R"([{"kind":"tool_call_started","index":1,"call_id":"c","name":"f","caller":"x"},{"kind":"tool_call_started","index":2,"call_id":"d","name":"g","custom":true,"namespace":"ns","caller":{"t":1}}])",
       R"([{"kind":"tool_call_started","index":1,"call_id":"c","name":"f"},{"kind":"tool_call_started","index":2,"call_id":"d","name":"g","custom":true,"namespace":"ns","caller":{"t":1}}])"},
      {R"([{"kind":"tool_arguments_delta","index":4,"text":"{"}])",
       R"([{"kind":"tool_arguments_delta","index":4,"text":"{"}])"},
      {R"([{"kind":"tool_call_completed","index":1,"call_id":"c","name":"f","raw_arguments":"{}","item_id":"fc","status":"incomplete","custom":true}])",
       R"([{"kind":"tool_call_completed","index":1,"call_id":"c","name":"f","raw_arguments":"{}","item_id":"fc","status":"incomplete"}])"},
      {R"([{"kind":"hosted_tool_item_started","item_id":"h","item_type":"web_search_call","item":"{}"},{"kind":"hosted_tool_item_progress","event_type":"e","payload":"{}"}])",
       R"([{"kind":"hosted_tool_item_started","output_index":0,"item_id":"h","item_type":"web_search_call","item":"{}"},{"kind":"hosted_tool_item_progress","output_index":0,"item_id":"","event_type":"e","payload":"{}"}])"},
      {R"([{"kind":"provider_text_annotation","item_id":"m","annotation":"{}"}])",
       R"([{"kind":"provider_text_annotation","output_index":0,"item_id":"m","annotation":"{}"}])"},
      {R"([{"kind":"usage","input_tokens":10,"output_tokens":null,"cached_input_tokens":-1,"cache_creation_1h_input_tokens":18446744073709551615}])",
       R"([{"kind":"usage","input_tokens":10,"output_tokens":null,"cached_input_tokens":null,"reasoning_tokens":null,"cache_creation_1h_input_tokens":18446744073709551615}])"},
      {R"([{"kind":"completed"},{"kind":"incomplete"}])", R"([{"kind":"completed"},{"kind":"incomplete"}])"},
      // The parser reads the failure's message from "text" only.
      {R"([{"kind":"failed"},{"kind":"failed","text":""},{"kind":"failed","text":"boom"},{"kind":"failed","failure_class":"timeout","safe_message":"x"}])",
       R"([{"kind":"failed","failure_class":"provider_internal","safe_message":"provider stream failed"},{"kind":"failed","failure_class":"provider_internal","safe_message":"provider stream failed"},{"kind":"failed","failure_class":"provider_internal","safe_message":"boom"},{"kind":"failed","failure_class":"provider_internal","safe_message":"provider stream failed"}])"},
      // Indexes: only non-negative integer literals, wrapped to 32 bits.
      {R"([{"kind":"tool_arguments_delta","index":-1},{"kind":"tool_arguments_delta","index":1.5},{"kind":"tool_arguments_delta","index":1e2},{"kind":"tool_arguments_delta","index":"3"},{"kind":"tool_arguments_delta","index":4294967297}])",
       R"([{"kind":"tool_arguments_delta","index":0,"text":""},{"kind":"tool_arguments_delta","index":0,"text":""},{"kind":"tool_arguments_delta","index":0,"text":""},{"kind":"tool_arguments_delta","index":0,"text":""},{"kind":"tool_arguments_delta","index":1,"text":""}])"},
      // A repeated member: the last value counts.
      {R"([{"kind":"text_delta","text":"a","text":"b"}])", R"([{"kind":"text_delta","text":"b"}])"},
  };
  // The input is added to the failure message because the rows have no names, and a failing row
  // doesn't stop those after it.
  for (const Case& c : cases) EXPECT_EQ(parsed(c.input), c.output) << c.input;
}

// An error replaces the whole result, so the expected text never contains events parsed before the
// bad element.
TEST(FixtureEvents, Refusals) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Status and phase are checked even for kinds that don't use them, and before the kind itself:
  // the row with kind "nope" and phase 7 reports the phase. A missing kind and a non-text kind
  // share one message, and kinds are case-sensitive. Some names that the simplified form can
  // write, such as paused_turn, image and the custom_tool_call item type, are not accepted as
  // fixture input, so output can't always be fed back in.
  const std::vector<Case> cases = {
      {"[1]", "event must be an object"},
      {"[{}]", "event requires kind"},
      {R"([{"kind":3}])", "event requires kind"},
      {R"([{"kind":"text_delta","status":"done"}])", "unknown provider output item status: done"},
      {R"([{"kind":"text_delta","status":1}])", "provider output item status must be text"},
      {R"([{"kind":"text_delta","phase":"final"}])", "unknown provider message phase: final"},
      {R"([{"kind":"nope","phase":7}])", "provider message phase must be text"},
      {R"([{"kind":"paused_turn"}])", "unknown event kind: paused_turn"},
      {R"([{"kind":"Completed"}])", "unknown event kind: Completed"},
      {R"([{"kind":"provider_text_delta","text":"a"}])", "provider text delta requires item_id"},
      {R"([{"kind":"provider_output_item_started"}])", "provider output item requires item_type"},
      {R"([{"kind":"provider_output_item_started","item_type":"custom_tool_call"}])",
       "unknown provider output item kind: custom_tool_call"},
      // The second element failing discards the first.
      {R"([{"kind":"completed"},{"kind":"image"}])", "unknown event kind: image"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed(c.input), std::string("error: ") + c.message) << c.input;

  // "{}" is valid JSON but not an array, and it has to fail in the same way as the broken texts:
  // empty input, an unclosed array, text after the array and a trailing comma.
  for (const char* bad : {"{}", "", "[", "[] x", "[{\"kind\":\"completed\"},]"}) {
    std::string out = parsed(bad);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The rest of the message is left open apart from having to name a line.
    EXPECT_EQ(out.rfind("error: invalid events: ", 0), 0u) << bad << " -> " << out;
    EXPECT_NE(out.find(" at line "), std::string::npos) << out;
  }
}

}  // namespace
