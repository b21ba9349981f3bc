// The messages fold: an Anthropic-style messages stream, as the gateway sent
// it, folded into the one message object, judging whether the stream was
// well formed.

#include <map>
#include <set>
#include <string>

#include <boost/json/string.hpp>

#include "capture/projection/captured_response.h"
#include "capture/response/storable.h"
#include "jsonio/reader.h"

namespace capture::projection {

namespace {

bool string_is(const boost::json::value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_string() == text;
}

// The merge is shallow: a nested object is replaced whole, which is why `message_delta` merges
// usage by a call of its own.
void merge_members(boost::json::object& into, const boost::json::object& from) {
  for (const auto& m : from) into.insert_or_assign(m.key(), m.value());
}

// The state of one fold, fed frame by frame through `frame` and closed by `tool_inputs` and
// `completeness`. Once `well_formed` is false it stays false, because each handler that assigns it
// includes the old value; merging goes on regardless, so a broken stream still yields its readable
// parts. Tool input text waits in `inputs` by block index until all frames are read.
struct MessagesFold {
  boost::json::object message;
  bool well_formed = true;
  bool start_seen = false;
  bool stop_seen = false;
  std::map<std::uint64_t, boost::json::object> blocks;
  std::set<std::uint64_t> stopped;
  std::map<std::uint64_t, std::string> inputs;

  // An empty usage object is there from the start, so counts in a message_delta have something to
  // merge into even when message_start brought none.
  MessagesFold() { message.emplace("usage", boost::json::object()); }

  void error(const boost::json::object& frame) {
    const boost::json::value* error = frame.if_contains("error");
    // A later error frame overwrites an earlier one here; `CapturedResponse::sse` then writes in
    // the first error it finds.
    message.insert_or_assign("error", error ? *error : boost::json::value("provider stream error"));
    well_formed = false;
  }

  void message_start(const boost::json::object& frame) {
    const boost::json::value* inner = frame.if_contains("message");
    if (inner == nullptr || !inner->is_object()) {
      well_formed = false;
      return;
    }
    const boost::json::object& m = inner->get_object();
    const boost::json::value* content = m.if_contains("content");
    // Worked out before `start_seen` is set, so that a second message_start fails. The content
    // must be empty because blocks arrive in events of their own and the final list is built from
    // those alone.
    bool ok = well_formed && !start_seen && string_is(m.if_contains("type"), "message") && content != nullptr &&
              content->is_array() && content->get_array().empty();
    merge_members(message, m);
    start_seen = true;
    well_formed = ok;
  }

  void message_delta(const boost::json::object& frame) {
    const boost::json::value* delta = frame.if_contains("delta");
    if (!start_seen || delta == nullptr || !delta->is_object()) well_formed = false;
    // A missing delta still lets the usage below be merged, while a delta of the wrong kind ends
    // the frame here.
    if (delta != nullptr) {
      if (!delta->is_object()) return;
      merge_members(message, delta->get_object());
    }
    if (const boost::json::value* usage = frame.if_contains("usage")) {
      boost::json::value& target = message["usage"];
      // Merging by member keeps counts the delta leaves out: input 10 and output 1, then a delta
      // with output 25, give 10 and 25.
      if (target.is_object() && usage->is_object()) merge_members(target.get_object(), usage->get_object());
      else well_formed = false;
    }
  }

  void block_start(const boost::json::object& frame) {
    std::optional<std::uint64_t> index = stream_index(frame.if_contains("index"));
    if (!index) {
      well_formed = false;
      return;
    }
    // Must be read before the block is stored, which changes the size. Indexes have to run 0, 1, 2
    // without gaps: with two blocks held, only 2 is accepted.
    bool ok = well_formed && start_seen && *index == blocks.size() && !blocks.contains(*index);
    const boost::json::value* block = frame.if_contains("content_block");
    if (block == nullptr || !block->is_object()) {
      well_formed = false;
      return;
    }
    // A repeated index replaces the earlier block, though the stream is then malformed.
    blocks[*index] = block->get_object();
    well_formed = ok;
  }

  void block_stop(const boost::json::object& frame) {
    std::optional<std::uint64_t> index = stream_index(frame.if_contains("index"));
    if (!index) {
      well_formed = false;
      return;
    }
    if (!blocks.contains(*index)) {
      well_formed = false;
      return;
    }
    // The insert reports false for an index already in the set, which catches a second stop of one
    // block.
    if (!stopped.insert(*index).second) well_formed = false;
  }

  void block_delta(const boost::json::object& frame) {
    std::optional<std::uint64_t> index = stream_index(frame.if_contains("index"));
    if (!index) {
      well_formed = false;
      return;
    }
    // This has to precede the `blocks[*index]` lookup, which creates a missing block and would
    // make the test pass for an index that was never started.
    bool fresh = well_formed && blocks.contains(*index) && !stopped.contains(*index);
    boost::json::object& block = blocks[*index];
    const boost::json::value* delta_value = frame.if_contains("delta");
    if (delta_value == nullptr) {
      well_formed = false;
      return;
    }
    const boost::json::object* delta = delta_value->if_object();
    auto has_string = [&](std::string_view key) {
      const boost::json::value* v = delta ? delta->if_contains(key) : nullptr;
      return v != nullptr && v->is_string();
    };
    const boost::json::value* type = delta ? delta->if_contains("type") : nullptr;
    // Stays false for an unknown delta type, and for a known one that lacks its own member.
    bool requirement = false;
    if (string_is(type, "text_delta")) requirement = has_string("text");
    else if (string_is(type, "thinking_delta")) requirement = has_string("thinking");
    else if (string_is(type, "signature_delta")) requirement = has_string("signature");
    else if (string_is(type, "citations_delta")) requirement = delta->contains("citation");
    else if (string_is(type, "input_json_delta")) requirement = has_string("partial_json");
    well_formed = requirement && fresh;
    if (delta == nullptr) return;
    // Merging goes by the members present and not by the declared type, so text under an unknown
    // type is kept while the verdict is already false.
    for (std::string_view key : {"text", "thinking", "signature"}) {
      const boost::json::value* v = delta->if_contains(key);
      if (v != nullptr && !append(block, key, *v)) {
        well_formed = false;
        return;
      }
    }
    if (const boost::json::value* partial = delta->if_contains("partial_json")) {
      if (!partial->is_string()) {
        well_formed = false;
        return;
      }
      // One fragment, such as `{"ci`, is rarely valid JSON, so the pieces are only joined here and
      // parsed by `tool_inputs`.
      inputs[*index].append(partial->get_string());
    }
    if (const boost::json::value* citation = delta->if_contains("citation")) {
      // Wrapped in a list of one so that `append` starts the `citations` array or extends it.
      boost::json::array one;
      one.push_back(*citation);
      if (!append(block, "citations", one)) well_formed = false;
    }
  }

  void frame(const boost::json::value& value) {
    const boost::json::object* o = value.if_object();
    const boost::json::value* type = o ? o->if_contains("type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      well_formed = false;
      return;
    }
    // Tested before the type is looked at, so even a ping or a second stop after message_stop
    // breaks the form.
    if (stop_seen) well_formed = false;
    std::string_view t(type->get_string().data(), type->get_string().size());
    if (t == "ping") return;
    if (t == "error") return error(*o);
    if (t == "message_stop") {
      stop_seen = true;
      return;
    }
    if (t == "message_start") return message_start(*o);
    if (t == "message_delta") return message_delta(*o);
    if (t == "content_block_start") return block_start(*o);
    if (t == "content_block_stop") return block_stop(*o);
    if (t == "content_block_delta") return block_delta(*o);
    well_formed = false;
  }

  void tool_inputs(bool annotate) {
    for (auto& [index, text] : inputs) {
      // Empty fragments leave the block's `input` as content_block_start gave it.
      if (text.empty()) continue;
      boost::json::object& block = blocks[index];
      auto parsed = jsonio::parse(text);
      if (!parsed) {
        // Text that does not parse, as from a stream cut off midway, is kept raw under its own key
        // and `input` is left alone.
        block.insert_or_assign("capture_partial_input", boost::json::string(text));
        well_formed = false;
        continue;
      }
      // An array or a number is still stored as the input, but counts against the stream.
      if (!parsed->is_object()) well_formed = false;
      if (annotate && response::contains_wide_number(*parsed)) {
        block.insert_or_assign("capture_input_source_json", boost::json::string(text));
      }
      block.insert_or_assign("input", std::move(parsed).value());
    }
  }

  // Can only be judged after the last frame, as the missing stop might still have come.
  void completeness() {
    if (!start_seen || !stop_seen) {
      well_formed = false;
      return;
    }
    for (const auto& [index, block] : blocks) {
      if (!stopped.contains(index)) well_formed = false;
    }
  }
};

}  // namespace

Fold fold_messages(const boost::json::array& frames, bool annotate) {
  Fold out;
  for (const auto& frame : frames) {
    const boost::json::object* o = frame.if_object();
    // Looked for apart from the fold, so a malformed stream can still count as completed.
    if (o != nullptr && string_is(o->if_contains("type"), "message_stop")) out.completed = true;
  }
  MessagesFold fold;
  for (const auto& frame : frames) fold.frame(frame);
  // Inputs must be put into the blocks before the loop below moves the blocks out.
  fold.tool_inputs(annotate);
  fold.completeness();
  boost::json::array content;
  content.reserve(fold.blocks.size());
  for (auto& [index, block] : fold.blocks) content.push_back(std::move(block));
  // Takes the place of the empty list from message_start, in ascending block index.
  fold.message.insert_or_assign("content", std::move(content));
  out.value = std::move(fold.message);
  out.well_formed = fold.well_formed;
  return out;
}

}  // namespace capture::projection
