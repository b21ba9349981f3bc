#pragma once
// The one JSON reader of the gateway: a pull reader over text that knows the
// line and column of every fault. Documents are parsed into boost::json values
// (objects keep insertion order); records are read field by field (record.h).

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace boost::json {
class value_stack;
}

#include "common/expected.h"

namespace jsonio {

class Claim;

// A reader fault. `message` never quotes the input: these texts reach logs
// and clients.
struct Error {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when the fault has no position
  std::size_t column = 0;  // bytes of the line consumed up to the fault
  // Where reading stopped: the first byte of the fault, or the length of the
  // input when it ended inside a value (so a text cut short is told from a
  // wrong one by position, whatever the message).
  std::size_t offset = 0;
  // The declared member the fault lies in, as record keys and element
  // indices ("route[0].timeout_seconds"); empty at the top level. Made of
  // the readers' own names, never of the input.
  std::string member = {};
  // The document's values could not be charged to their budget: not a
  // fault of the text, and answered as the budget's refusal.
  bool over_budget = false;
  // find_wide_integer's fault: an integer that 64 bits cannot carry, which
  // a tree would hold rounded to a double.
  bool wide_integer = false;

  // The message followed by " at line L column C" when the fault has a position.
  std::string text() const;
  // Puts the record key or element index the fault was read under in front
  // of `member`, as the fault unwinds out of it.
  void within_key(std::string_view key);
  void within_index(std::size_t index);
};

template <class T>
using Result = common::Expected<T, Error>;

enum class Kind { Null, Bool, Number, String, Array, Object, End };

struct ParseOptions {
  // A key given twice in one object is an error; otherwise the later value
  // replaces the earlier one, which keeps its place.
  bool reject_duplicate_keys = false;
  std::size_t max_depth = 128;
  // The most values (containers and members included) a parsed document may
  // hold: beside its strings, which take no more than their text, what its
  // value costs grows with their number, not with the length of the text.
  std::size_t max_values = SIZE_MAX;
  // What the values built are charged to before they are allocated: an
  // estimate of what the tree holds, raised as it grows (with the value
  // stack's room while it is built) and lowered to the tree once it is
  // whole. The claim keeps the charge when the reader ends.
  Claim* claim = nullptr;
};

// What the reader charges for what it builds, measured on the library's
// worst shapes with the allocator's rounding: each value's slot in its
// parent (an array's room grows past its size), each array's or object's
// table, each object member's entry and index beside its key's buffer, a
// string's header beside its buffer. While the tree is built it also
// charges the value stack's room as the library grows it (by doubling, past
// the room on the thread's stack, as far as the most values open at once
// need; not one slot per value read, as a thousand closed arrays leave
// their values in one slot each), the keys seen by an open object that
// refuses repeats, and the buffer unescaped strings pass through.
inline constexpr std::uint64_t kValueBytes = 24;
inline constexpr std::uint64_t kContainerBytes = 48;
inline constexpr std::uint64_t kMemberBytes = 32;
inline constexpr std::uint64_t kStringHeaderBytes = 16;

// Thrown inside the reader and caught at the public entry points; nothing
// outside jsonio sees it.
struct ReadFailure {
  Error error;
};

class Reader {
 public:
  explicit Reader(std::string_view text, ParseOptions options = {});

  // Kind of the next value (after skipping white space). End at end of input.
  Kind peek();
  // Only white space may follow.
  void expect_end();

  void read_null();
  bool read_bool(std::string_view expected = "a boolean");
  std::string read_string(std::string_view expected = "a string");
  // Integer literals only (no fraction or exponent), range-checked.
  std::uint64_t read_u64(std::string_view expected = "u64",
                         std::uint64_t max = UINT64_MAX);
  std::int64_t read_i64(std::string_view expected = "i64",
                        std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);
  // Any JSON number; a value too large for a double is refused.
  double read_f64(std::string_view expected = "f64");
  // The value's memory comes from `storage` (the default resource unless
  // given).
  boost::json::value read_value(boost::json::storage_ptr storage = {});
  void skip();

  // Containers: begin_object, then next_key until it returns false (the
  // closing brace consumed), reading or skipping each member's value.
  void begin_object(std::string_view expected = "a map");
  bool next_key(std::string& key);
  void begin_array(std::string_view expected = "a sequence");
  bool next_element();

  // Ends reading with `message` at the current position.
  [[noreturn]] void fail(std::string message) const;
  // "invalid type: <found>, expected <expected>" for the next value.
  [[noreturn]] void fail_type(std::string_view expected);

  std::size_t offset() const { return pos_; }

 private:
  void skip_ws();
  [[noreturn]] void fail_at(std::string message, std::size_t consumed) const;
  // A fault in the literal that began at `start` and was read up to here:
  // reported at its start, its line and column after it.
  [[noreturn]] void fail_literal(std::string message, std::size_t start);
  // An integer literal from `start` that neither 64-bit form holds.
  [[noreturn]] void fail_wide_integer(std::size_t start);
  void enter();
  void parse_string_into(std::string& out);
  // The string at the reader's position: a view of the input when it has no
  // escapes, else of `scratch_` holding the unescaped text.
  std::string_view parse_string_view();
  // Scans a number literal; returns its text and whether it is an integer.
  std::string_view scan_number(bool& integer);
  void parse_into(boost::json::value_stack& stack);
  // Charges `held` more bytes of tree and `building` more of room that
  // lasts while the value is built.
  void charge(std::uint64_t held, std::uint64_t building);
  // One more value on the value stack: its room grows (and is charged) as
  // the library grows it.
  void take_slot();
  // The unescaping buffer's room, charged as it grows.
  void charge_scratch();
  bool next_key_view(std::string_view& key);
  void expect_literal(std::string_view word);
  // skip(), writing what it skips to `out` (when given) as compact_text does.
  void skip_into(std::string* out);
  void append_number(std::string& out, std::string_view lit, bool integer, std::size_t start);

  friend Result<std::string> compact_text(std::string_view text, ParseOptions options);
  friend std::optional<Error> find_wide_integer(std::string_view text, ParseOptions options);

  std::string_view text_;
  std::size_t pos_ = 0;
  // skip() refuses an integer that 64 bits cannot carry.
  bool refuse_wide_integers_ = false;
  ParseOptions options_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;  // built by parse_into so far
  // The tree built so far and the room its building takes, as charged on
  // top of what the claim held before the reader began.
  std::uint64_t claim_base_ = 0;
  std::uint64_t held_ = 0;
  std::uint64_t building_ = 0;
  // Values on the value stack now, the slots its room holds, and what of
  // the building room the stack and the unescaping buffer hold.
  std::size_t slots_ = 0;
  std::size_t slot_room_ = 0;
  std::uint64_t stack_bytes_ = 0;
  std::uint64_t scratch_bytes_ = 0;
  // Per open container: kFirst while its next element is its first, and
  // kObject for an object.
  static constexpr char kFirst = 1;
  static constexpr char kObject = 2;
  std::basic_string<char> firsts_;
  std::string scratch_;
};

// Parses one whole JSON document: one value, then only white space. Its
// memory comes from `storage` (the default resource unless given).
Result<boost::json::value> parse(std::string_view text, ParseOptions options = {},
                                 boost::json::storage_ptr storage = {});
// Parses the first JSON value of `text` and ignores what follows it.
Result<boost::json::value> parse_first(std::string_view text, ParseOptions options = {});
// Parses a document that must be one JSON object, building only the values
// of the members named in `keep` (a key given again replaces the earlier
// value); the others are checked as `parse` would and skipped, so what the
// caller does not read never becomes a tree. A document of another kind is
// an error ("invalid type").
Result<boost::json::object> parse_members(std::string_view text, std::initializer_list<std::string_view> keep,
                                          ParseOptions options = {});
// Checks that `text` is one whole JSON document, as `parse` would, without
// building it; gives the kind of its value.
Result<Kind> validate(std::string_view text, ParseOptions options = {});

// What a copy of `value` holds, estimated as the reader charges the tree it
// builds (without the value stack's room).
std::uint64_t tree_bytes(const boost::json::value& value);

// The compact text of one whole JSON document, as compact_json writes the
// value `parse` builds of it, save for what a relayed text keeps as the host
// wrote it: an integer 64 bits cannot carry keeps its digits (a tree would
// round it), and a key given twice stays twice. No tree is built.
Result<std::string> compact_text(std::string_view text, ParseOptions options = {});

// The first integer of `text` that 64 bits cannot carry (below INT64_MIN or
// above UINT64_MAX), as the fault that names its line and column; none when
// `text` holds no such integer before its first fault, if it has one (a
// text that is not JSON is judged by its own reader).
std::optional<Error> find_wide_integer(std::string_view text, ParseOptions options = {});

// The first `\u` escape of `text` that names half of a surrogate pair
// without its other half, which the reader refuses, as the fault that
// names its line and column; none when there is none. Every backslash is
// read as beginning an escape, as in a string: exact for JSON text, whose
// backslashes all lie in strings, and never passing such an escape in a
// text that is not JSON (a host's reader may keep what this one refuses).
std::optional<Error> find_lone_surrogate(std::string_view text);

// Checked UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes);

}  // namespace jsonio
