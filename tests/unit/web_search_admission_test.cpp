// The web search the control plane ran, as the admission document carries
// it.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "admission/admission.h"
#include "jsonio/reader.h"
#include "web_search/admission.h"

namespace {

using web_search::WebSearchAdmission;
using web_search::WebSearchSource;

// The admission document with `web_search` set to `value` (none: absent).
jsonio::Result<admission::Admission> admit_with(const char* value) {
  std::string doc = R"({"request_id":"r1","alias":"a","alias_revision_id":"rev","stream":true,)"
                    R"("include_usage":false,"exact_model_id":"m","route_reason":"why","route":[],)"
                    R"("maximum_total_attempts":3,"maximum_same_deployment_attempts":2)";
  if (value != nullptr) doc += std::string(R"(,"web_search":)") + value;
  doc += "}";
  auto parsed = jsonio::parse(doc);
  EXPECT_TRUE(parsed) << doc;
  return admission::read_admission(*parsed);
}

// The record's own forms and errors are the reader's tests; here, that the
// document reads it under `web_search` and fails whole on a bad one.
TEST(WebSearchAdmission, ReadThroughTheAdmissionDocument) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<WebSearchAdmission> expected;
  };
  const Case cases[] = {
      {"absent", nullptr, std::nullopt},
      {"null", "null", std::nullopt},
      {"empty object is still a search", "{}", WebSearchAdmission{}},
      {"positional", R"(["q",2,[["u","t"]],true])", WebSearchAdmission{"q", 2, {WebSearchSource{"u", "t"}}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = admit_with(c.value);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->web_search, c.expected);
  }
  for (const char* value : {R"({"requests":-1})", R"({"results":[{"url":"u"}]})", R"("q")"}) {
    EXPECT_FALSE(admit_with(value)) << value;
  }
}

}  // namespace
