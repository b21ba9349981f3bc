/*
 * Classifies a JSON body or a list of stream frames as one response, with two separate verdicts:
 * `completed` for the end marker and `succeeded` for a finished, error-free result. A body is
 * judged directly; frames first go through their protocol's fold, then the first stream error is
 * written into the value, and only then is it judged. The value is either viewed in the caller's
 * memory or owned, and `owned` turns a view into a copy before a change. The protocol folds share
 * `append` and `stream_index`.
 */
#include "capture/projection/captured_response.h"

#include <boost/json/string.hpp>

namespace capture::projection {

namespace {

// A null pointer, which `if_contains` gives for a missing member, compares false, so callers can
// pass a lookup's result unchecked.
bool string_is(const boost::json::value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_string() == text;
}

bool failed_type(const boost::json::object& o) {
  const boost::json::value* type = o.if_contains("type");
  return string_is(type, "response.failed") || string_is(type, "error");
}

bool error_free(const boost::json::value& value) {
  const boost::json::object* o = value.if_object();
  // Only an object can carry an error member or a failed type, so other values pass here and are
  // left to `terminal` to reject.
  if (o == nullptr) return true;
  const boost::json::value* error = o->if_contains("error");
  if (error != nullptr && !error->is_null()) return false;
  return !failed_type(*o);
}

// The first frame that reports an error, from the start.
const boost::json::object* first_error_frame(const boost::json::array& frames) {
  for (const auto& frame : frames) {
    const boost::json::object* o = frame.if_object();
    if (o == nullptr) continue;
    const boost::json::value* error = o->if_contains("error");
    if ((error != nullptr && !error->is_null()) || failed_type(*o)) return o;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> stream_index(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  // The same number may be held signed or unsigned, so both forms are accepted; -1, 1.0 and the
  // string "1" give none.
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

bool terminal(Protocol protocol, const boost::json::value& value) {
  const boost::json::object* o = value.if_object();
  if (o == nullptr) return false;
  switch (protocol) {
    case Protocol::chat_completions: {
      const boost::json::value* choices = o->if_contains("choices");
      // An empty list would pass the loop below without one check, so it is rejected first.
      if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return false;
      for (const auto& choice : choices->get_array()) {
        const boost::json::object* c = choice.if_object();
        const boost::json::value* reason = c ? c->if_contains("finish_reason") : nullptr;
        // One open choice keeps the whole response open: finish reasons "stop" and null give
        // false.
        if (reason == nullptr || !reason->is_string() || reason->get_string().empty()) return false;
      }
      return true;
    }
    case Protocol::responses: {
      const boost::json::value* status = o->if_contains("status");
      // An incomplete response is terminal too, so it can be `succeeded` while `completed` stays
      // false.
      return string_is(status, "completed") || string_is(status, "incomplete");
    }
    case Protocol::messages: {
      const boost::json::value* content = o->if_contains("content");
      const boost::json::value* stop = o->if_contains("stop_reason");
      return string_is(o->if_contains("type"), "message") && content != nullptr && content->is_array() &&
             stop != nullptr && stop->is_string();
    }
  }
  return false;
}

bool append(boost::json::object& object, std::string_view key, const boost::json::value& value) {
  // Returning before the lookup means that a null for a missing key adds no member.
  if (value.is_null()) return true;
  auto it = object.find(key);
  if (it == object.end()) {
    object.emplace(key, value);
    return true;
  }
  boost::json::value& existing = it->value();
  if (existing.is_string()) {
    if (!value.is_string()) return false;
    // Streamed text grows here: "Hel" followed by "lo" leaves "Hello".
    existing.get_string().append(value.get_string());
    return true;
  }
  if (existing.is_array()) {
    if (!value.is_array()) return false;
    auto& target = existing.get_array();
    const auto& source = value.get_array();
    target.reserve(target.size() + source.size());
    for (const auto& e : source) target.push_back(e);
    return true;
  }
  // Numbers, booleans, objects and an existing null are compared, not replaced: 1 against 1
  // merges, null against "a" does not.
  return existing == value;
}

boost::json::value& CapturedResponse::owned() {
  // The viewed value is const and belongs to the caller, so it is copied once; later calls return
  // that same copy.
  if (view_ != nullptr) {
    owned_ = *view_;
    view_ = nullptr;
  }
  return owned_;
}

boost::json::value CapturedResponse::take_value() && {
  if (view_ != nullptr) return *view_;
  return std::move(owned_);
}

CapturedResponse CapturedResponse::json(Protocol protocol, const boost::json::value& value) {
  CapturedResponse out;
  out.view_ = &value;
  bool finished = terminal(protocol, value);
  out.succeeded = finished && error_free(value);
  const boost::json::object* o = value.if_object();
  switch (protocol) {
    case Protocol::chat_completions: out.completed = finished; break;
    case Protocol::responses: out.completed = o && string_is(o->if_contains("status"), "completed"); break;
    case Protocol::messages: {
      const boost::json::value* stop = o ? o->if_contains("stop_reason") : nullptr;
      out.completed = stop != nullptr && stop->is_string() && !stop->get_string().empty();
      break;
    }
  }
  return out;
}

CapturedResponse CapturedResponse::json(Protocol protocol, boost::json::value&& value) {
  // Classification must come before the move, while the argument still has its contents. The view
  // it sets points at that argument, so it is cleared and the value moved in.
  CapturedResponse out = json(protocol, static_cast<const boost::json::value&>(value));
  out.view_ = nullptr;
  out.owned_ = std::move(value);
  return out;
}

CapturedResponse CapturedResponse::sse(Protocol protocol, const boost::json::array& frames, bool annotate) {
  Fold fold;
  switch (protocol) {
    case Protocol::responses: fold = fold_responses(frames); break;
    case Protocol::messages: fold = fold_messages(frames, annotate); break;
    case Protocol::chat_completions: fold = fold_chat(frames); break;
  }
  CapturedResponse out;
  out.completed = fold.completed;
  if (fold.view != nullptr) out.view_ = fold.view;
  else out.owned_ = std::move(fold.value);

  const boost::json::object* error_frame = first_error_frame(frames);
  if (error_frame != nullptr) {
    const boost::json::value* error = error_frame->if_contains("error");
    // The error is copied out of its frame; a frame that failed by type alone gets the fixed text
    // instead.
    boost::json::value err = (error != nullptr && !error->is_null()) ? *error
                                                                     : boost::json::value("provider stream error");
    // A Responses value may still be a view into `frames`; `owned` copies it so that the frames
    // stay unchanged.
    boost::json::value& value = out.owned();
    if (auto* o = value.if_object()) o->insert_or_assign("error", std::move(err));
  }
  // `well_formed` matters for the chat and messages folds; the Responses fold leaves it true and
  // relies on the terminal status.
  out.succeeded = fold.well_formed && terminal(protocol, out.value()) && error_frame == nullptr &&
                  error_free(out.value());
  return out;
}

Fold fold_responses(const boost::json::array& frames) {
  Fold fold;
  const boost::json::object* terminal_frame = nullptr;
  // Walking backwards makes the last terminal event win when there are several.
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    const boost::json::object* o = it->if_object();
    if (o == nullptr) continue;
    const boost::json::value* type = o->if_contains("type");
    if (string_is(type, "response.completed") || string_is(type, "response.incomplete") ||
        string_is(type, "response.failed")) {
      terminal_frame = o;
      break;
    }
  }
  fold.completed = terminal_frame != nullptr && string_is(terminal_frame->if_contains("type"), "response.completed");
  const boost::json::value* response = terminal_frame ? terminal_frame->if_contains("response") : nullptr;
  if (response != nullptr && response->is_object()) {
    fold.view = response;
  } else {
    // Without a usable response object this marker stands in. It has no `status`, so `terminal`
    // rejects it and the result cannot be `succeeded`.
    boost::json::object incomplete;
    incomplete.emplace("capture_incomplete", true);
    fold.value = std::move(incomplete);
  }
  return fold;
}

}  // namespace capture::projection
