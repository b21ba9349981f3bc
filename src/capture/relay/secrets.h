#pragma once
// The values redaction removed from a request, gathered while the request
// is redacted, and their removal from everything else a record holds. What
// the model wrote is stored as the client read it, but where it repeats a
// credential the user gave (a pasted connection string passed to a tool,
// echoed in text, spelled across streamed pieces), that value goes too: a
// literal search for the request's own values, never a reading of what the
// model wrote for shapes of credentials, and no work at all for a request
// that held none.

#include <bitset>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/relay/json_shape.h"
#include "capture/relay/text_reading.h"

namespace capture::relay {

class Secrets {
 public:
  // Values shorter than this are not searched for: a value of a few bytes
  // ("1234", "test") is spelled by honest text everywhere.
  static constexpr std::size_t kShortest = 6;

  // A value redaction removed, as it was written (a JSON string's value
  // read, its escapes undone): it, and the parts a model repeats alone (the
  // password of "user:password", the token after an authorization scheme
  // such as "Bearer "), each also as a JSON string spells it where the
  // model writes JSON (a tool call's arguments).
  void add(std::string_view value);
  void add_all(const Secrets& other);
  bool empty() const { return patterns_.empty(); }
  std::size_t longest() const { return longest_; }
  // No value holds a control character, a backslash or a quote, or begins
  // with a letter an escape writes after its backslash ("n", "t" ...).
  bool plain() const { return plain_; }
  std::uint64_t heap_bytes() const;

  // Appends the spans of `text` that spell one of the values, in order,
  // overlapping ones joined (a value given twice in a row is two).
  void find(std::string_view text, std::vector<Span>& out) const;
  // Whether `text` is how a value begins (and not the whole of one).
  bool begins_value(std::string_view text) const;
  // `text` (read as plain text) with each span `kRedacted`; none when it
  // spells none.
  std::optional<std::string> scrubbed_text(std::string_view text) const;
  // A JSON text (a whole answer, a list of tool calls) with the values
  // removed from its strings, each string joined with the others of its
  // place (`Scrub`); every other byte kept. A text that is no JSON is read
  // as plain text. None when it spells none.
  std::optional<std::string> scrubbed_json(std::string_view text) const;
  // Each of `texts` (the data of an answer's frames, in order) as
  // `scrubbed_json` reads one, the strings of one place joined across them.
  // True when any changed.
  bool scrub_all(std::vector<std::string>& texts) const;

 private:
  void add_one(std::string_view value);

  std::vector<std::string> patterns_;
  std::size_t longest_ = 0;
  bool plain_ = true;
  std::bitset<256> first_bytes_;  // the bytes a value begins with
};

using SharedSecrets = std::shared_ptr<const Secrets>;

// Bytes [begin, end) of text number `text` of a sequence, replaced by
// `kRedacted` when `mark`, else removed: a value spelled across pieces is
// one `kRedacted`, where its first piece stood.
struct Cut {
  std::uint32_t text;
  std::uint32_t begin;
  std::uint32_t end;
  bool mark;
};

// A search over a sequence of texts, each a JSON text (an event's data, a
// whole body) or plain text. The strings of one place (the same member
// names from the top, and the same "index", "output_index", "content_index"
// or "summary_index" of the objects on the way: a choice's delta, a
// content block's text, a tool call's arguments, the tokens of a logprob
// list) are read joined in order, so that a value spelled across frames is
// found; each found value is cut where its bytes were written, escapes and
// all, and every other byte stays. Linear in the texts, holding at most
// the longest value's length of each place.
class Scrub {
 public:
  explicit Scrub(const Secrets& secrets) : secrets_(secrets) {}

  // Reads the next text; its cuts, and those it completes in earlier
  // texts, are appended to `cuts`. What it holds between texts is, for each
  // place whose last bytes begin a value, those bytes.
  void read(std::string_view text, std::vector<Cut>& cuts);
  // Reads the next text as one piece of plain text of the given place.
  void read_plain(std::string_view text, std::string_view place, std::vector<Cut>& cuts);
  // How many texts have been read.
  std::uint32_t count() const { return count_; }

 private:
  struct Byte {
    std::uint32_t text;
    std::uint32_t begin;  // where its character was written
    std::uint32_t next;   // where the next one was
  };
  struct Place {
    std::uint64_t length = 0;    // bytes read so far
    std::uint64_t cut_to = 0;    // a cut already reaches here
    std::string carry;           // the last bytes read, fewer than the longest value
    std::vector<Byte> carried;   // and where each was written
  };
  // Where each byte of a piece was written in the current text: by a map
  // (a literal's escapes read), or from `offset` on, byte by byte.
  struct Source {
    const std::uint32_t* map;
    std::uint32_t offset;
    std::uint32_t operator[](std::size_t i) const {
      return map != nullptr ? map[i] : offset + static_cast<std::uint32_t>(i);
    }
  };
  // One piece of a place: `text` decoded, `source[i]` where its byte i was
  // written in the current text (`source[text.size()]` where it ends).
  void piece(const std::string& place, std::string_view text, Source source, std::vector<Cut>& cuts);

  const Secrets& secrets_;
  std::unordered_map<std::string, Place> places_;
  std::uint32_t count_ = 0;
  std::string window_;
  std::vector<Span> spans_;
  Shapes shapes_;  // the current text's, its storage kept
};

// `text` with the cuts made to it (those of one text, in order of `begin`).
std::string apply_cuts(std::string_view text, const std::vector<Cut>& cuts, std::size_t from, std::size_t to);

// Orders cuts by text, then by place in it.
void sort_cuts(std::vector<Cut>& cuts);

// Makes the cuts (sorted) to the texts they name: `text(i)` is text number i.
template <class Text>
void apply_each(const std::vector<Cut>& cuts, Text text) {
  for (std::size_t from = 0; from < cuts.size();) {
    std::size_t to = from;
    while (to < cuts.size() && cuts[to].text == cuts[from].text) ++to;
    std::string& t = text(cuts[from].text);
    t = apply_cuts(t, cuts, from, to);
    from = to;
  }
}

}  // namespace capture::relay
