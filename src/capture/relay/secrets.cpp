#include "capture/relay/secrets.h"

#include <algorithm>

#include "capture/budget/budget.h"
#include "capture/relay/json_shape.h"
#include "capture/relay/names.h"
#include "capture/relay/redact.h"
#include "jsonio/compact_json.h"

namespace capture::relay {

void Secrets::add_one(std::string_view value) {
  if (value.size() < kShortest || value.find(kRedacted) != std::string_view::npos) return;
  auto push = [&](std::string_view v) {
    if (std::find(patterns_.begin(), patterns_.end(), v) != patterns_.end()) return;
    patterns_.emplace_back(v);
    longest_ = std::max(longest_, v.size());
  };
  push(value);
  // As a JSON string spells it, where the model writes JSON inside a string
  // (a call's arguments): its quotes and backslashes escaped.
  std::string quoted;
  jsonio::append_json_string(quoted, value);
  const std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  if (inner != value) push(inner);
}

void Secrets::add(std::string_view value) {
  value = trim_ascii(value);
  add_one(value);
  // The password of a URL's "user:password".
  if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
    add_one(value.substr(colon + 1));
  }
  // The credential after an authorization scheme ("Bearer <token>").
  const std::size_t blank = value.find(' ');
  if (blank != std::string_view::npos && blank > 0 &&
      std::all_of(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(blank),
                  [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); })) {
    add_one(trim_ascii(value.substr(blank + 1)));
  }
}

void Secrets::add_all(const Secrets& other) {
  for (const std::string& p : other.patterns_) {
    if (std::find(patterns_.begin(), patterns_.end(), p) != patterns_.end()) continue;
    patterns_.push_back(p);
    longest_ = std::max(longest_, p.size());
  }
}

std::uint64_t Secrets::heap_bytes() const {
  std::uint64_t n = budget::mul(sizeof(std::string), patterns_.capacity());
  for (const std::string& p : patterns_) n = budget::add(n, p.capacity());
  return n;
}

void Secrets::find(std::string_view text, std::vector<Span>& out) const {
  const std::size_t first = out.size();
  for (const std::string& p : patterns_) {
    for (std::size_t at = text.find(p); at != std::string_view::npos; at = text.find(p, at + 1)) {
      out.push_back({at, at + p.size()});
    }
  }
  if (out.size() == first) return;
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::size_t kept = first;
  for (std::size_t i = first; i < out.size(); ++i) {
    if (kept > first && out[i].begin < out[kept - 1].end) {
      out[kept - 1].end = std::max(out[kept - 1].end, out[i].end);
    } else {
      out[kept++] = out[i];
    }
  }
  out.resize(kept);
}

std::optional<std::string> Secrets::scrubbed_text(std::string_view text) const {
  if (empty()) return std::nullopt;
  std::vector<Span> spans;
  find(text, spans);
  return redact_spans(text, std::move(spans));
}

std::optional<std::string> Secrets::scrubbed_json(std::string_view text) const {
  if (empty()) return std::nullopt;
  Scrub scrub(*this);
  std::vector<Cut> cuts;
  scrub.read(text, cuts);
  if (cuts.empty()) return std::nullopt;
  sort_cuts(cuts);
  return apply_cuts(text, cuts, 0, cuts.size());
}

bool Secrets::scrub_all(std::vector<std::string>& texts) const {
  if (empty()) return false;
  Scrub scrub(*this);
  std::vector<Cut> cuts;
  for (const std::string& t : texts) scrub.read(t, cuts);
  if (cuts.empty()) return false;
  sort_cuts(cuts);
  for (std::size_t from = 0; from < cuts.size();) {
    std::size_t to = from;
    while (to < cuts.size() && cuts[to].text == cuts[from].text) ++to;
    std::string& t = texts[cuts[from].text];
    t = apply_cuts(t, cuts, from, to);
    from = to;
  }
  return true;
}

namespace {

// The members that tell one streamed piece's place from another's of the
// same names: a choice's, a block's, an item's or a part's index.
bool index_member(std::string_view name) {
  return name == "index" || name == "output_index" || name == "content_index" || name == "summary_index";
}

// Walks a text's shape, naming each string's place.
class Places {
 public:
  Places(std::string_view json, const Shapes& shapes) : json_(json), shapes_(shapes) {}

  template <class Visit>
  void walk(std::uint32_t node, std::string& place, Visit& visit) {
    const Shape& v = shapes_.nodes[node];
    if (v.kind == Shape::Kind::String) {
      visit(place, v);
      return;
    }
    if (v.kind == Shape::Kind::Scalar) return;
    const std::size_t back = place.size();
    if (v.kind == Shape::Kind::Array) {
      place += "[]";
      for (std::uint32_t i = v.first; i != kNoShape; i = shapes_.nodes[i].next) walk(i, place, visit);
      place.resize(back);
      return;
    }
    for (std::uint32_t i = v.first; i != kNoShape; i = shapes_.nodes[i].next) {
      const Shape& m = shapes_.nodes[i];
      if (m.kind != Shape::Kind::Scalar || m.key_end == 0) continue;
      const std::string name = literal_text(json_, m.key_begin, m.key_end);
      if (!index_member(name)) continue;
      place += '#';
      place += name;
      place += '=';
      place.append(json_.substr(m.begin, m.end - m.begin));
    }
    const std::size_t named = place.size();
    for (std::uint32_t i = v.first; i != kNoShape; i = shapes_.nodes[i].next) {
      const Shape& m = shapes_.nodes[i];
      place += '/';
      if (m.key_end != 0) place += literal_text(json_, m.key_begin, m.key_end);
      walk(i, place, visit);
      place.resize(named);
    }
    place.resize(back);
  }

 private:
  std::string_view json_;
  const Shapes& shapes_;
};

}  // namespace

void Scrub::read(std::string_view text, std::vector<Cut>& cuts) {
  if (!json_looking(text)) {
    read_plain(text, "", cuts);
    return;
  }
  const Shapes shapes = read_shapes(text);
  Places places(text, shapes);
  Literal literal;
  std::string place;
  auto visit = [&](const std::string& at, const Shape& s) {
    read_literal(text, s.begin, s.end, literal);
    piece(at, literal.text, literal.source, cuts);
  };
  for (std::uint32_t root : shapes.roots) {
    place.clear();
    places.walk(root, place, visit);
  }
  // Bytes outside any value, as a client's reader would keep a text that
  // is no JSON: as written.
  std::vector<std::uint32_t> source;
  for (const Span& p : shapes.prose) {
    source.clear();
    for (std::size_t i = p.begin; i <= p.end; ++i) source.push_back(static_cast<std::uint32_t>(i));
    piece("~", text.substr(p.begin, p.end - p.begin), source, cuts);
  }
  ++count_;
}

void Scrub::read_plain(std::string_view text, std::string_view place, std::vector<Cut>& cuts) {
  std::vector<std::uint32_t> source(text.size() + 1);
  for (std::size_t i = 0; i <= text.size(); ++i) source[i] = static_cast<std::uint32_t>(i);
  piece(std::string(place), text, source, cuts);
  ++count_;
}

void Scrub::piece(const std::string& name, std::string_view text, const std::vector<std::uint32_t>& source,
                  std::vector<Cut>& cuts) {
  if (text.empty()) return;
  Place& p = places_[name];
  const std::size_t carried = p.carry.size();
  window_.assign(p.carry);
  window_.append(text);
  spans_.clear();
  secrets_.find(window_, spans_);
  const std::uint64_t base = p.length - carried;
  for (const Span& s : spans_) {
    if (s.end <= carried) continue;  // found when its last byte was read
    std::uint64_t begin = base + s.begin;
    const std::uint64_t end = base + s.end;
    bool mark = true;
    if (begin < p.cut_to) {
      // It overlaps a value cut already: the cut goes on, one mark in all.
      begin = p.cut_to;
      mark = false;
    }
    if (begin >= end) continue;
    std::size_t at = static_cast<std::size_t>(begin - base);
    const std::size_t stop = static_cast<std::size_t>(end - base);
    // The bytes read before, in runs written side by side.
    while (at < std::min(stop, carried)) {
      const Byte& first = p.carried[at];
      std::size_t last = at;
      while (last + 1 < std::min(stop, carried)) {
        const Byte& b = p.carried[last + 1];
        const Byte& a = p.carried[last];
        if (b.text != a.text || (b.begin != a.next && b.begin != a.begin)) break;
        ++last;
      }
      cuts.push_back({first.text, first.begin, p.carried[last].next, mark});
      mark = false;
      at = last + 1;
    }
    if (stop > carried) {
      const std::size_t from = std::max(at, carried) - carried;
      cuts.push_back({count_, source[from], source[stop - carried], mark});
    }
    p.cut_to = end;
  }
  p.length += text.size();
  // What a value ending in a later piece may begin with.
  const std::size_t keep = secrets_.longest() > 0 ? secrets_.longest() - 1 : 0;
  const std::size_t take = std::min(keep, text.size());
  const std::size_t start = text.size() - take;
  p.carry.append(text.substr(start));
  for (std::size_t i = start; i < text.size(); ++i) p.carried.push_back({count_, source[i], source[i + 1]});
  if (p.carry.size() > keep) {
    const std::size_t drop = p.carry.size() - keep;
    p.carry.erase(0, drop);
    p.carried.erase(p.carried.begin(), p.carried.begin() + static_cast<std::ptrdiff_t>(drop));
  }
}

void sort_cuts(std::vector<Cut>& cuts) {
  std::sort(cuts.begin(), cuts.end(), [](const Cut& a, const Cut& b) {
    return a.text != b.text ? a.text < b.text : a.begin < b.begin;
  });
}

std::string apply_cuts(std::string_view text, const std::vector<Cut>& cuts, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = from; i < to; ++i) {
    const Cut& c = cuts[i];
    const std::size_t begin = std::max<std::size_t>(c.begin, copied);
    if (c.end < begin || c.end > text.size()) continue;
    out.append(text.substr(copied, begin - copied));
    if (c.mark) out.append(kRedacted);
    copied = std::max<std::size_t>(copied, c.end);
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace capture::relay
