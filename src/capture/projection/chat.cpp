// The chat-completions fold: a chat stream, as the gateway sent it, folded
// into the one "chat.completion" object, judging whether the stream was well
// formed.

#include <map>

#include <boost/json/string.hpp>

#include "capture/projection/captured_response.h"

namespace capture::projection {

namespace {

// The end marker sits among the frames as a plain JSON string, not as an object.
bool is_done(const boost::json::value& frame) { return frame.is_string() && frame.get_string() == "[DONE]"; }

// A null frame, a frame that is no object and a missing key all give null, so an empty stream
// still gets every leading member.
boost::json::value member_or_null(const boost::json::value* frame, std::string_view key) {
  const boost::json::object* o = frame ? frame->if_object() : nullptr;
  const boost::json::value* v = o ? o->if_contains(key) : nullptr;
  return v ? *v : boost::json::value();
}

// The state of one fold. Both maps are ordered by stream index, so choices and tool calls come out
// ascending whatever their arrival order. Tool calls are gathered apart from their message because
// `append` would put the fragments of one call side by side as array elements instead of joining
// them by index; `fold_chat` puts them in at the end. Clearing `well_formed` does not stop the
// fold, which keeps what it can.
struct ChatFold {
  boost::json::object completion;
  bool well_formed = true;
  std::map<std::uint64_t, boost::json::object> choices;
  std::map<std::uint64_t, std::map<std::uint64_t, boost::json::object>> tools;

  // Makes the choice at its first mention, with defaults for a stream that sends no role or finish
  // reason. The reference stays valid while other choices are added, since a map does not move its
  // elements.
  boost::json::object& choice_at(std::uint64_t index) {
    auto it = choices.find(index);
    if (it != choices.end()) return it->second;
    boost::json::object choice;
    choice.emplace("index", index);
    boost::json::object message;
    message.emplace("role", "assistant");
    choice.emplace("message", std::move(message));
    choice.emplace("finish_reason", nullptr);
    return choices.emplace(index, std::move(choice)).first->second;
  }

  // False when a requirement or a merge failed.
  bool tool_calls(std::uint64_t choice_index, const boost::json::value& value) {
    if (!value.is_array()) return false;
    for (const auto& item_value : value.get_array()) {
      const boost::json::object* item = item_value.if_object();
      std::optional<std::uint64_t> index = item ? stream_index(item->if_contains("index")) : std::nullopt;
      // Nothing is rolled back on failure: items merged before the bad one stay.
      if (!index) return false;
      auto& by_index = tools[choice_index];
      auto it = by_index.find(*index);
      if (it == by_index.end()) {
        boost::json::object tool;
        tool.emplace("type", "function");
        tool.emplace("function", boost::json::object());
        it = by_index.emplace(*index, std::move(tool)).first;
      }
      boost::json::object& tool = it->second;
      for (const auto& m : *item) {
        std::string_view key(m.key().data(), m.key().size());
        // These are replaced, not appended: an id "call_1" repeated in two fragments would
        // otherwise become "call_1call_1".
        if (key == "id" || key == "type") {
          tool.insert_or_assign(key, m.value());
        } else if (key == "index") {
          // The index only selects the map entry and is left out of the finished call.
          continue;
        } else if (key == "function") {
          boost::json::value& function = tool["function"];
          if (!function.is_object() || !m.value().is_object()) return false;
          for (const auto& f : m.value().get_object()) {
            // Argument text arrives in pieces and is joined as text, without parsing: `{"a"` and
            // then `:1}` leave `{"a":1}`.
            if (!append(function.get_object(), f.key(), f.value())) return false;
          }
        } else if (!append(tool, key, m.value())) {
          return false;
        }
      }
    }
    return true;
  }

  // False stops the element: its later delta members and finish reason are
  // skipped.
  bool delta(std::uint64_t choice_index, boost::json::object& choice, const boost::json::object& delta) {
    boost::json::value& message_value = choice["message"];
    for (const auto& m : delta) {
      std::string_view key(m.key().data(), m.key().size());
      if (!message_value.is_object()) return false;
      boost::json::object& message = message_value.get_object();
      if (key == "role") {
        // Replaced for the same reason as a tool call's id: a repeated "assistant" must not be
        // joined to itself.
        message.insert_or_assign("role", m.value());
      } else if (key == "tool_calls") {
        if (!tool_calls(choice_index, m.value())) return false;
      } else if (!append(message, key, m.value())) {
        return false;
      }
    }
    return true;
  }

  void chunk(const boost::json::object& o) {
    const boost::json::value* choices_value = o.if_contains("choices");
    bool choices_ok = choices_value != nullptr && choices_value->is_array();
    // These members are taken even from a chunk whose `choices` is missing or no array, so an
    // error or usage it brings is kept although the stream is judged malformed.
    if (const auto* id = o.if_contains("id")) completion.insert_or_assign("id", *id);
    if (const auto* model = o.if_contains("model")) completion.insert_or_assign("model", *model);
    if (const auto* error = o.if_contains("error")) completion.insert_or_assign("error", *error);
    // A null usage must not wipe out counts from an earlier chunk; among non-null ones the last
    // wins.
    if (const auto* usage = o.if_contains("usage"); usage != nullptr && !usage->is_null()) {
      completion.insert_or_assign("usage", *usage);
    }
    well_formed = well_formed && choices_ok;
    if (!choices_ok) return;
    for (const auto& element_value : choices_value->get_array()) {
      const boost::json::object* element = element_value.if_object();
      std::optional<std::uint64_t> index = element ? stream_index(element->if_contains("index")) : std::nullopt;
      if (!index) {
        well_formed = false;
        continue;
      }
      boost::json::object& choice = choice_at(*index);
      // A missing delta, or one that is no object, is passed over without a verdict, and the
      // finish reason is still read.
      if (const auto* d = element->if_contains("delta"); d != nullptr && d->is_object()) {
        if (!delta(*index, choice, d->get_object())) {
          well_formed = false;
          continue;
        }
      }
      // Null means not finished yet here, so it does not overwrite a reason already stored.
      if (const auto* reason = element->if_contains("finish_reason"); reason != nullptr && !reason->is_null()) {
        choice.insert_or_assign("finish_reason", *reason);
      }
    }
  }
};

}  // namespace

Fold fold_chat(const boost::json::array& frames) {
  Fold out;
  for (const auto& frame : frames) {
    // A marker anywhere sets `completed`, while `well_formed` further down needs it to be the last
    // frame.
    if (is_done(frame)) out.completed = true;
  }
  ChatFold fold;
  const boost::json::value* first = frames.empty() ? nullptr : &frames.front();
  // The first frame seeds these members. Later chunks may replace `id` and `model`, but `created`
  // keeps the first frame's value.
  fold.completion.emplace("id", member_or_null(first, "id"));
  fold.completion.emplace("object", "chat.completion");
  fold.completion.emplace("model", member_or_null(first, "model"));
  fold.completion.emplace("created", member_or_null(first, "created"));
  for (const auto& frame : frames) {
    if (frame.is_string()) {
      if (!is_done(frame)) fold.well_formed = false;
    } else if (const boost::json::object* o = frame.if_object()) {
      fold.chunk(*o);
    } else {
      fold.well_formed = false;
    }
  }
  for (auto& [choice_index, calls] : fold.tools) {
    boost::json::array list;
    list.reserve(calls.size());
    // Gaps in the indexes close up: calls 0 and 2 become a list of two.
    for (auto& [tool_index, call] : calls) list.push_back(std::move(call));
    boost::json::value& message = fold.choice_at(choice_index)["message"];
    if (message.is_object()) message.get_object().insert_or_assign("tool_calls", std::move(list));
  }
  boost::json::array choices;
  choices.reserve(fold.choices.size());
  for (auto& [index, choice] : fold.choices) choices.push_back(std::move(choice));
  fold.completion.insert_or_assign("choices", std::move(choices));

  const boost::json::object* head = frames.empty() ? nullptr : frames.front().if_object();
  // The empty test must come first, since `back()` needs at least one frame. A stream of the
  // marker alone also fails, having no object at its head.
  if (frames.empty() || !is_done(frames.back()) || head == nullptr || !head->contains("id") ||
      !head->contains("model")) {
    fold.well_formed = false;
  }
  out.value = std::move(fold.completion);
  out.well_formed = fold.well_formed;
  return out;
}

}  // namespace capture::projection
