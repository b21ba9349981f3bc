// Construction of a detector from its JSON spec: the checks run in a fixed
// order and the first that fails gives the message.

#include <algorithm>
#include <vector>

#include "guardrails/detector/detector.h"
#include "jsonio/record.h"
#include "text/unicode.h"

namespace guardrails::detector {

namespace {

struct DetectorSpec {
  std::vector<std::string> patterns;
  std::vector<std::string> builtin_patterns;
  std::string replacement;
};

const jsonio::Record<DetectorSpec>& spec_record() {
  static const jsonio::Record<DetectorSpec> kRecord(
      "DetectorSpec", {
                          jsonio::optional("patterns", &DetectorSpec::patterns),
                          jsonio::optional("builtin_patterns", &DetectorSpec::builtin_patterns),
                          jsonio::required("replacement", &DetectorSpec::replacement),
                      });
  return kRecord;
}

constexpr std::size_t kMaxCustomExpressions = 32;
// Names in `builtin_patterns`, bounded as custom expressions are; a family
// named twice is compiled and scanned once.
constexpr std::size_t kMaxBuiltinNames = 32;
constexpr std::size_t kMaxReplacementChars = 128;
constexpr std::size_t kMaxExpressionBytes = 1024;

struct Family {
  std::string_view name;
  std::string_view expression;
  bool card_number;
};

// In the authored syntax; they go through the same translation as custom
// expressions. The api_key forms, in order: secret keys with an optional
// project or versioned-API segment, classic and fine-grained repository
// tokens, this gateway's own keys, and cloud access-key ids.
constexpr Family kFamilies[] = {
    {"email", R"([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)", false},
    {"api_key",
     R"(\b(?:sk-(?:proj-|ant-api\d+-)?[A-Za-z0-9_-]{20,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|tesgw_[A-Za-z0-9_-]{20,}|AKIA[A-Z0-9]{16})\b)",
     false},
    {"credit_card", R"(\b[0-9](?:[ -]?[0-9]){12,}\b)", true},
};

using Built = common::Expected<std::shared_ptr<const Detector>, std::string>;

}  // namespace

Built build(std::string_view spec_json, std::shared_ptr<MemoryBound> bound) {
  auto spec = spec_record().parse(spec_json);
  if (!spec) return common::unexpected("invalid detector spec: " + spec.error().text());
  if (spec->patterns.size() > kMaxCustomExpressions) {
    return common::unexpected(std::string("too many custom expressions"));
  }
  if (spec->builtin_patterns.size() > kMaxBuiltinNames) {
    return common::unexpected(std::string("too many builtin families"));
  }
  std::size_t chars = text::count_chars(spec->replacement);
  if (chars < 1 || chars > kMaxReplacementChars) {
    return common::unexpected(std::string("replacement must contain 1 to 128 characters"));
  }
  std::vector<CompiledPattern> patterns;
  for (const std::string& expression : spec->patterns) {
    if (expression.empty() || expression.size() > kMaxExpressionBytes) {
      return common::unexpected(std::string("each expression must contain 1 to 1024 UTF-8 bytes"));
    }
    auto compiled = compile(expression);
    if (!compiled) return common::unexpected(std::move(compiled.error()));
    patterns.push_back(std::move(*compiled));
  }
  if (patterns.empty() && spec->builtin_patterns.empty()) {
    return common::unexpected(std::string("rule has no expressions"));
  }
  std::vector<const Family*> compiled_families;
  for (const std::string& name : spec->builtin_patterns) {
    const Family* family = nullptr;
    for (const Family& f : kFamilies) {
      if (f.name == name) family = &f;
    }
    if (family == nullptr) return common::unexpected(std::string("unknown builtin family"));
    // A second scan of the same family finds the same ranges.
    if (std::find(compiled_families.begin(), compiled_families.end(), family) != compiled_families.end()) continue;
    compiled_families.push_back(family);
    auto compiled = compile(family->expression);
    if (!compiled) return common::unexpected(std::move(compiled.error()));
    compiled->card_number = family->card_number;
    patterns.push_back(std::move(*compiled));
  }
  return std::shared_ptr<const Detector>(
      std::make_shared<const Detector>(std::move(patterns), std::move(spec->replacement), std::move(bound)));
}

}  // namespace guardrails::detector
