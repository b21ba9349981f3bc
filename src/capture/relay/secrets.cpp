#include "capture/relay/secrets.h"

#include <string.h>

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
    first_bytes_.set(static_cast<unsigned char>(v.front()));
    // A value found where an escape's letter stands ("\\ntoken" read as
    // "ntoken") would cut the escape apart: such a value is searched for in
    // the read text.
    plain_ = plain_ && std::string_view("nrtbf").find(v.front()) == std::string_view::npos &&
             std::none_of(v.begin(), v.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == '"';
             });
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
    first_bytes_.set(static_cast<unsigned char>(p.front()));
  }
  plain_ = plain_ && other.plain_;
}

std::uint64_t Secrets::heap_bytes() const {
  std::uint64_t n = budget::mul(sizeof(std::string), patterns_.capacity());
  for (const std::string& p : patterns_) n = budget::add(n, p.capacity());
  return n;
}

void Secrets::find(std::string_view text, std::vector<Span>& out) const {
  const std::size_t first = out.size();
  for (const std::string& p : patterns_) {
    if (text.size() < p.size()) continue;
    // memmem's two-way search, linear whatever the text repeats.
    for (std::size_t at = 0; at + p.size() <= text.size();) {
      const void* found = ::memmem(text.data() + at, text.size() - at, p.data(), p.size());
      if (found == nullptr) break;
      const auto begin = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
      out.push_back({begin, begin + p.size()});
      at = begin + 1;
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

bool Secrets::begins_value(std::string_view text) const {
  if (text.empty() || !first_bytes_.test(static_cast<unsigned char>(text.front()))) return false;
  return std::any_of(patterns_.begin(), patterns_.end(),
                     [&](const std::string& p) { return p.size() > text.size() && p.starts_with(text); });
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
  apply_each(cuts, [&](std::uint32_t i) -> std::string& { return texts[i]; });
  return true;
}

namespace {

// Whether every escape of a literal's content writes a control character, a
// backslash or a quote ("\\n", "\\t", "\\\"" ...), none of which a plain value
// holds: such a value is found in the content as written, each match where
// it would be in the read text.
bool simple_escapes(std::string_view raw) {
  for (std::size_t at = raw.find('\\'); at != std::string_view::npos; at = raw.find('\\', at + 2)) {
    if (at + 1 >= raw.size()) return false;
    const char e = raw[at + 1];
    if (e != 'n' && e != 'r' && e != 't' && e != 'b' && e != 'f' && e != '"' && e != '\\') return false;
  }
  return true;
}

// The members that tell one streamed piece's place from another's of the
// same names: a choice's, a block's, an item's or a part's index.
bool index_member(std::string_view name) {
  return name == "index" || name == "output_index" || name == "content_index" || name == "summary_index";
}

// Places kept before those holding nothing are forgotten.
constexpr std::size_t kManyPlaces = 1024;

// Walks a text's shape, naming each string's place.
class Places {
 public:
  Places(std::string_view json, const Shapes& shapes) : json_(json), shapes_(shapes) {}

  // A member's name: its bytes as written, read only when it holds an
  // escape.
  std::string_view name(const Shape& m) {
    const std::string_view raw = json_.substr(m.key_begin + 1, m.key_end - m.key_begin - 1);
    const std::string_view inner = raw.ends_with('"') ? raw.substr(0, raw.size() - 1) : raw;
    if (inner.find('\\') == std::string_view::npos) return inner;
    name_ = literal_text(json_, m.key_begin, m.key_end);
    return name_;
  }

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
      const std::string_view n = name(m);
      if (!index_member(n)) continue;
      place += '#';
      place += n;
      place += '=';
      place.append(json_.substr(m.begin, m.end - m.begin));
    }
    const std::size_t named = place.size();
    for (std::uint32_t i = v.first; i != kNoShape; i = shapes_.nodes[i].next) {
      const Shape& m = shapes_.nodes[i];
      place += '/';
      if (m.key_end != 0) place += name(m);
      walk(i, place, visit);
      place.resize(named);
    }
    place.resize(back);
  }

 private:
  std::string_view json_;
  const Shapes& shapes_;
  std::string name_;
};

}  // namespace

void Scrub::read(std::string_view text, std::vector<Cut>& cuts) {
  if (!json_looking(text)) {
    read_plain(text, "", cuts);
    return;
  }
  read_shapes(text, shapes_);
  const Shapes& shapes = shapes_;
  Places places(text, shapes);
  Literal literal;
  std::string place;
  auto visit = [&](const std::string& at, const Shape& s) {
    // A literal without escapes is its own text, each byte where it stands.
    const std::size_t content_end = s.closed ? s.end - 1 : s.end;
    const std::string_view raw = text.substr(s.begin + 1, content_end - s.begin - 1);
    if (raw.find('\\') == std::string_view::npos || (secrets_.plain() && simple_escapes(raw))) {
      piece(at, raw, Source{nullptr, s.begin + 1}, cuts);
      return;
    }
    read_literal(text, s.begin, s.end, literal);
    piece(at, literal.text, Source{literal.source.data(), 0}, cuts);
  };
  for (std::uint32_t root : shapes.roots) {
    place.clear();
    places.walk(root, place, visit);
  }
  // Bytes outside any value, as a client's reader would keep a text that
  // is no JSON: as written.
  for (const Span& p : shapes.prose) {
    piece("~", text.substr(p.begin, p.end - p.begin), Source{nullptr, static_cast<std::uint32_t>(p.begin)}, cuts);
  }
  ++count_;
}

void Scrub::read_plain(std::string_view text, std::string_view place, std::vector<Cut>& cuts) {
  piece(std::string(place), text, Source{nullptr, 0}, cuts);
  ++count_;
}

void Scrub::piece(const std::string& name, std::string_view text, Source source, std::vector<Cut>& cuts) {
  if (text.empty()) return;
  Place& p = places_[name];
  const std::size_t carried = p.carry.size();
  spans_.clear();
  if (carried > 0) {
    // A value that began in the pieces before ends in this one's first
    // bytes: searched in the carried bytes joined with those alone.
    window_.assign(p.carry);
    window_.append(text.substr(0, std::min(text.size(), secrets_.longest())));
    secrets_.find(window_, spans_);
    std::erase_if(spans_, [&](const Span& s) { return s.begin >= carried || s.end <= carried; });
  }
  // The values within this piece, found in place.
  const std::size_t within = spans_.size();
  secrets_.find(text, spans_);
  for (std::size_t i = within; i < spans_.size(); ++i) {
    spans_[i].begin += carried;
    spans_[i].end += carried;
  }
  const std::uint64_t base = p.length - carried;
  for (const Span& s : spans_) {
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
  // Of those, only bytes that begin a value's spelling: usually none; and
  // past many places, those holding none are forgotten, so that what is held
  // stays small however many places an answer has.
  std::size_t drop = p.carry.size() > keep ? p.carry.size() - keep : 0;
  while (drop < p.carry.size() && !secrets_.begins_value(std::string_view(p.carry).substr(drop))) ++drop;
  p.carry.erase(0, drop);
  p.carried.erase(p.carried.begin(), p.carried.begin() + static_cast<std::ptrdiff_t>(drop));
  if (places_.size() > kManyPlaces) {
    std::erase_if(places_, [](const auto& place) { return place.second.carry.empty(); });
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
