// The charged tree builder: a value built on a value stack, each step
// charged to the document's claim before it is taken, and the parse entry
// points that build one, or only walk the text.

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>

#include "jsonio/budget.h"
#include "jsonio/number_literal.h"
#include "jsonio/reader.h"

namespace jsonio {

namespace {

// The longest string a value holds without a buffer of its own.
const std::size_t kInlineChars = boost::json::string().capacity();

// Whether `text` has a run of `n` digits: an integer of fewer digits always
// fits 64 bits, so a text without one needs no walk.
bool has_digit_run(std::string_view text, std::size_t n) {
  std::size_t run = 0;
  for (char c : text) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= n) return true;
  }
  return false;
}

}  // namespace

void Reader::charge(std::uint64_t held, std::uint64_t building) {
  held_ += held;
  building_ += building;
  if (options_.claim == nullptr) return;
  const std::uint64_t total = claim_base_ + held_ + building_;
  if (total <= options_.claim->held()) return;
  // Charged a step ahead, so that the budget is asked once per step, not
  // per value; at the budget's edge only what is needed.
  const std::uint64_t ahead = total + std::max<std::uint64_t>(total / 8, 64 * 1024);
  if (options_.claim->cover(ahead) || options_.claim->cover(total)) return;
  try {
    fail("too many values for the memory a document may take");
  } catch (ReadFailure& f) {
    f.error.over_budget = true;
    throw;
  }
}

// The value stack's room on the thread's stack, and the least room the
// library allocates when it outgrows it (then doubled as it needs).
constexpr std::size_t kStackRoom = 2048;
constexpr std::size_t kLeastSlots = 16;

boost::json::value Reader::read_value(boost::json::storage_ptr storage) {
  // Values are built on a value stack, which sizes every array and object
  // once when it closes (a later duplicate key replaces the earlier value in
  // the earlier place).
  // Its working room comes from the thread's stack while it fits, so that
  // a small document costs no allocation beyond its own values.
  unsigned char room[kStackRoom];
  boost::json::value_stack stack(boost::json::storage_ptr(), room, sizeof room);
  slots_ = 0;
  slot_room_ = sizeof room / sizeof(boost::json::value);
  stack.reset(std::move(storage));
  parse_into(stack);
  boost::json::value out = stack.release();
  // The stack's room is gone, and the unescaping buffer is counted again
  // when it is next used: the claim comes down to the tree (and what an
  // earlier value of the same text still holds).
  building_ = 0;
  stack_bytes_ = 0;
  scratch_bytes_ = 0;
  if (options_.claim != nullptr) (void)options_.claim->cover(claim_base_ + held_);
  return out;
}

void Reader::take_slot() {
  if (++slots_ <= slot_room_) return;
  // As the library grows it: the least room, doubled past what is needed;
  // the old room lives only while it is copied, beside values that are
  // charged as the tree before their tables are made.
  std::size_t grown = kLeastSlots;
  while (grown < slots_) grown <<= 1;
  slot_room_ = grown;
  const std::uint64_t bytes = allocation_bytes(grown * sizeof(boost::json::value));
  const std::uint64_t more = bytes - stack_bytes_;
  stack_bytes_ = bytes;
  charge(0, more);
}

void Reader::charge_scratch() {
  const std::uint64_t bytes = scratch_.capacity() > 15 ? allocation_bytes(scratch_.capacity() + 1) : 0;
  if (bytes <= scratch_bytes_) return;
  const std::uint64_t more = bytes - scratch_bytes_;
  scratch_bytes_ = bytes;
  charge(0, more);
}

void Reader::parse_into(boost::json::value_stack& stack) {
  if (++values_ > options_.max_values) fail("too many values");
  charge(kValueBytes, 0);
  switch (peek()) {
    case Kind::Null:
      expect_literal("null");
      take_slot();
      stack.push_null();
      return;
    case Kind::Bool: {
      const bool b = read_bool();
      take_slot();
      stack.push_bool(b);
      return;
    }
    case Kind::String: {
      std::string_view s = parse_string_view();
      charge_scratch();
      // A short string lives inside its value.
      if (s.size() > kInlineChars) charge(kStringHeaderBytes + allocation_bytes(s.size() + 1), 0);
      take_slot();
      stack.push_string(boost::json::string_view(s.data(), s.size()));
      return;
    }
    case Kind::Number: {
      bool integer = false;
      std::string_view lit = scan_number(integer);
      const char* b = lit.data();
      const char* e = b + lit.size();
      if (integer) {
        if (lit[0] == '-') {
          std::int64_t v = 0;
          auto [p, ec] = std::from_chars(b, e, v);
          if (ec == std::errc() && p == e) {
            take_slot();
            stack.push_int64(v);
            return;
          }
        } else {
          std::uint64_t v = 0;
          auto [p, ec] = std::from_chars(b, e, v);
          if (ec == std::errc() && p == e) {
            take_slot();
            if (v <= static_cast<std::uint64_t>(INT64_MAX)) stack.push_int64(static_cast<std::int64_t>(v));
            else stack.push_uint64(v);
            return;
          }
        }
      }
      // An integer past 64 bits becomes its nearest double, as the capture
      // of a provider's bytes needs it; the roads that pass a number on
      // refuse such an integer first (find_wide_integer).
      double d = 0;
      if (!to_double(lit, d)) fail_literal("number out of range", static_cast<std::size_t>(b - text_.data()));
      take_slot();
      stack.push_double(d);
      return;
    }
    case Kind::Array: {
      begin_array();
      std::size_t n = 0;
      while (next_element()) {
        // An empty one shares the library's empty table.
        if (n == 0) charge(kContainerBytes, 0);
        parse_into(stack);
        ++n;
      }
      // Its values leave the stack for its table; it takes one slot.
      slots_ -= n;
      take_slot();
      stack.push_array(n);
      return;
    }
    case Kind::Object: {
      begin_object();
      std::size_t n = 0;
      std::string_view key;
      // The keys so far, in the library's own hashed object: finding a
      // repeat stays linear however many keys an object has. What it holds
      // is charged while the object is open.
      boost::json::object seen;
      std::uint64_t seen_bytes = 0;
      while (next_key_view(key)) {
        if (n == 0) charge(kContainerBytes, 0);
        charge_scratch();
        const std::uint64_t key_buffer = allocation_bytes(key.size() + 1);
        if (options_.reject_duplicate_keys) {
          seen_bytes += kMemberBytes + key_buffer;
          charge(0, kMemberBytes + key_buffer);
          if (!seen.emplace(boost::json::string_view(key.data(), key.size()), nullptr).second) {
            fail("duplicate key");
          }
        }
        // The key takes a slot on the stack, then a buffer of its own.
        charge(kMemberBytes + key_buffer, 0);
        take_slot();
        stack.push_key(boost::json::string_view(key.data(), key.size()));
        parse_into(stack);
        ++n;
      }
      building_ -= seen_bytes;
      slots_ -= 2 * n;
      take_slot();
      stack.push_object(n);
      return;
    }
    case Kind::End: fail("EOF while parsing a value");
  }
}

Result<boost::json::value> parse(std::string_view text, ParseOptions options,
                                 boost::json::storage_ptr storage) {
  try {
    Reader r(text, options);
    boost::json::value v = r.read_value(std::move(storage));
    r.expect_end();
    return v;
  } catch (ReadFailure& f) {
    return common::unexpected(std::move(f.error));
  }
}

Result<boost::json::object> parse_members(std::string_view text, std::initializer_list<std::string_view> keep,
                                          ParseOptions options) {
  try {
    Reader r(text, options);
    boost::json::object out;
    r.begin_object();
    std::string key;
    while (r.next_key(key)) {
      if (std::find(keep.begin(), keep.end(), key) == keep.end()) {
        r.skip();
        continue;
      }
      out[key] = r.read_value();
    }
    r.expect_end();
    return out;
  } catch (ReadFailure& f) {
    return common::unexpected(std::move(f.error));
  }
}

std::uint64_t tree_bytes(const boost::json::value& value) {
  std::uint64_t total = kValueBytes;
  if (const boost::json::string* s = value.if_string()) {
    if (s->size() > kInlineChars) total += kStringHeaderBytes + allocation_bytes(s->size() + 1);
  } else if (const boost::json::array* a = value.if_array()) {
    if (!a->empty()) total += kContainerBytes;
    for (const boost::json::value& item : *a) total += tree_bytes(item);
  } else if (const boost::json::object* o = value.if_object()) {
    if (!o->empty()) total += kContainerBytes;
    for (const boost::json::key_value_pair& member : *o) {
      total += kMemberBytes + allocation_bytes(member.key().size() + 1) + tree_bytes(member.value());
    }
  }
  return total;
}

Result<Kind> validate(std::string_view text, ParseOptions options) {
  try {
    Reader r(text, options);
    const Kind kind = r.peek();
    r.skip();
    r.expect_end();
    return kind;
  } catch (ReadFailure& f) {
    return common::unexpected(std::move(f.error));
  }
}

std::optional<Error> find_wide_integer(std::string_view text, ParseOptions options) {
  // INT64_MIN's digits are the fewest a wide integer has.
  if (!has_digit_run(text, 19)) return std::nullopt;
  try {
    Reader r(text, options);
    r.refuse_wide_integers_ = true;
    r.skip();
    r.expect_end();
  } catch (ReadFailure& f) {
    if (f.error.wide_integer) return std::move(f.error);
  }
  return std::nullopt;
}

Result<boost::json::value> parse_first(std::string_view text, ParseOptions options) {
  try {
    Reader r(text, options);
    return r.read_value();
  } catch (ReadFailure& f) {
    return common::unexpected(std::move(f.error));
  }
}

}  // namespace jsonio
