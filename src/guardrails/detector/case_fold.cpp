#include "guardrails/detector/case_fold.h"

#include <algorithm>
#include <cstdint>

namespace guardrails::detector {

namespace {

// Code points first..last, every stride-th, each mapped to itself + delta.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

#include "guardrails/detector/case_fold_table.inc"

// The last code point `re` keeps in its bitmap of a class; beyond it a range
// is tested as a range, with the upper case of the character's lower case.
constexpr char32_t kLastBmp = 0xFFFF;

template <std::size_t N>
char32_t mapped(const CaseRun (&runs)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(runs), std::end(runs), c,
                             [](char32_t v, const CaseRun& r) { return v < r.first; });
  if (it == std::begin(runs)) return c;
  const CaseRun& r = *(it - 1);
  if (c > r.last || (c - r.first) % r.stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta);
}

template <std::size_t N, class F>
void each_mapped(const CaseRun (&runs)[N], F f) {
  for (const CaseRun& r : runs) {
    for (char32_t c = r.first; c <= r.last; c += r.stride) {
      f(c, static_cast<char32_t>(static_cast<std::int64_t>(c) + r.delta));
    }
  }
}

bool ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char32_t lower(char32_t c, CaseMode mode) {
  if (mode == CaseMode::Ascii) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return mapped(kLowerRuns, c);
}
char32_t upper(char32_t c) { return mapped(kUpperRuns, c); }

bool cased(char32_t c, CaseMode mode) {
  if (mode == CaseMode::Ascii) return ascii_letter(c);
  return lower(c, mode) != c || upper(c) != c;
}

// Whether any character of lo..hi has another case.
bool cased_in(char32_t lo, char32_t hi, CaseMode mode) {
  if (mode == CaseMode::Ascii) return (lo <= 'Z' && hi >= 'A') || (lo <= 'z' && hi >= 'a');
  bool found = false;
  auto in_range = [&](char32_t c, char32_t) { found = found || (c >= lo && c <= hi); };
  each_mapped(kLowerRuns, in_range);
  each_mapped(kUpperRuns, in_range);
  return found;
}

bool contains(const Ranges& set, char32_t c) {
  auto it = std::upper_bound(set.begin(), set.end(), c,
                             [](char32_t v, const std::pair<char32_t, char32_t>& r) { return v < r.first; });
  return it != set.begin() && c <= (it - 1)->second;
}

// Every character whose lower case is in `set`: the set itself, less the
// characters that lower-case to something else, plus those that lower-case
// into it.
Ranges lower_preimage(const Ranges& set, CaseMode mode) {
  std::vector<char32_t> out_points;
  std::vector<char32_t> in_points;
  auto visit = [&](char32_t c, char32_t low) {
    if (contains(set, c)) out_points.push_back(c);
    if (contains(set, low)) in_points.push_back(c);
  };
  if (mode == CaseMode::Ascii) {
    for (char32_t c = 'A'; c <= 'Z'; ++c) visit(c, c + 32);
  } else {
    each_mapped(kLowerRuns, visit);
  }
  std::sort(out_points.begin(), out_points.end());
  Ranges result;
  for (auto [lo, hi] : set) {
    auto it = std::lower_bound(out_points.begin(), out_points.end(), lo);
    for (; it != out_points.end() && *it <= hi; ++it) {
      if (*it > lo) result.emplace_back(lo, *it - 1);
      lo = *it + 1;
    }
    if (lo <= hi && lo != 0x110000) result.emplace_back(lo, hi);
  }
  for (char32_t c : in_points) result.emplace_back(c, c);
  return normalized(std::move(result));
}

// `low` and, in Unicode mode, the lower-case letters sharing its upper case.
void add_lower_case(char32_t low, CaseMode mode, Ranges& out) {
  out.emplace_back(low, low);
  if (mode == CaseMode::Ascii) return;
  for (const auto& [from, to] : kSameUpper) {
    if (from == low) out.emplace_back(to, to);
  }
}

}  // namespace

Ranges normalized(Ranges r) {
  std::sort(r.begin(), r.end());
  Ranges out;
  for (const auto& [lo, hi] : r) {
    if (!out.empty() && lo <= out.back().second + 1) {
      out.back().second = std::max(out.back().second, hi);
    } else {
      out.emplace_back(lo, hi);
    }
  }
  return out;
}

Ranges fold_literal(char32_t c, CaseMode mode) {
  if (!cased(c, mode)) return {{c, c}};
  Ranges targets;
  add_lower_case(lower(c, mode), mode, targets);
  return lower_preimage(normalized(std::move(targets)), mode);
}

Ranges fold_class(const Ranges& members, const Ranges& perl, CaseMode mode) {
  // \w holds cased letters: a class of it alone folds as one that spells
  // them out does, with or without another member beside it.
  Ranges all = members;
  all.insert(all.end(), perl.begin(), perl.end());
  bool any_cased = false;
  for (auto [lo, hi] : all) any_cased = any_cased || hi > kLastBmp || cased_in(lo, hi, mode);
  if (!any_cased) return normalized(std::move(all));

  // The lower case of each member up to kLastBmp, with the letters sharing
  // its upper case; ranges reaching past it are kept whole and also admit a
  // character whose upper case falls in them.
  const Ranges bmp = [&] {
    Ranges r;
    for (auto [lo, hi] : all) {
      if (lo <= kLastBmp) r.emplace_back(lo, std::min(hi, kLastBmp));
    }
    return normalized(std::move(r));
  }();
  Ranges wide;
  for (auto [lo, hi] : members) {
    if (hi > kLastBmp) wide.emplace_back(lo, hi);
  }
  wide = normalized(std::move(wide));

  Ranges tested;  // the lower cases the class accepts
  for (auto [lo, hi] : bmp) tested.emplace_back(lo, hi);
  auto lower_into = [&](char32_t c, char32_t low) {
    if (contains(bmp, c)) add_lower_case(low, mode, tested);
  };
  if (mode == CaseMode::Ascii) {
    for (char32_t c = 'A'; c <= 'Z'; ++c) lower_into(c, c + 32);
  } else {
    each_mapped(kLowerRuns, lower_into);
    // A member that is its own lower case brings the letters sharing its
    // upper case too.
    for (const auto& [from, to] : kSameUpper) {
      if (contains(bmp, from)) tested.emplace_back(to, to);
    }
  }
  tested.insert(tested.end(), perl.begin(), perl.end());
  tested.insert(tested.end(), wide.begin(), wide.end());
  each_mapped(kUpperRuns, [&](char32_t c, char32_t up) {
    if (contains(wide, up)) tested.emplace_back(c, c);
  });
  return lower_preimage(normalized(std::move(tested)), mode);
}

}  // namespace guardrails::detector
