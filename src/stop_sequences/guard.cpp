#include "stop_sequences/guard.h"

#include <algorithm>

namespace stop_sequences {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<StopSequenceGuard> StopSequenceGuard::make(std::vector<std::string> sequences) {
  std::erase_if(sequences, [](const std::string& s) { return s.empty(); });
  if (sequences.empty()) return std::nullopt;
  return StopSequenceGuard(std::move(sequences));
}

void StopSequenceGuard::release(std::vector<events::Event>& out, std::string text) const {
  if (target_ && target_->provider) {
    out.emplace_back(events::Event::ProviderTextDelta{target_->output_index, target_->item_id, std::move(text)});
  } else {
    out.emplace_back(events::Event::TextDelta{std::move(text)});
  }
}

std::optional<Match> StopSequenceGuard::earliest_match() const {
  std::optional<Match> best;
  std::string_view held = held_;
  for (const std::string& s : sequences_) {
    std::size_t p = held.find(s);
    if (p == std::string_view::npos) continue;
    if (!best || p < best->position || (p == best->position && s.size() > best->sequence.size())) {
      best = Match{p, s};
    }
  }
  return best;
}

std::size_t StopSequenceGuard::keep_length() const {
  std::size_t keep = 0;
  std::string_view held = held_;
  for (const std::string& s : sequences_) {
    std::size_t k = std::min(s.size() - 1, held.size());
    for (; k > keep; --k) {
      if (!continuation_byte(s[k]) && held.substr(held.size() - k) == std::string_view(s).substr(0, k)) {
        keep = k;
        break;
      }
    }
  }
  return keep;
}

std::vector<events::Event> StopSequenceGuard::push_text(const TextTarget& target, std::string_view text) {
  std::vector<events::Event> out;
  if (target_ && !(*target_ == target)) out = flush();
  target_ = target;
  held_.append(text);

  std::optional<Match> m = earliest_match();
  if (!m) {
    std::size_t keep = keep_length();
    if (held_.size() > keep) {
      std::string released = held_.substr(0, held_.size() - keep);
      held_.erase(0, held_.size() - keep);
      release(out, std::move(released));
    }
    return out;
  }
  std::string_view rest = std::string_view(held_).substr(m->position);
  bool longer_may_follow = std::any_of(sequences_.begin(), sequences_.end(), [&](const std::string& t) {
    return t.size() > m->sequence.size() && t.size() > rest.size() && starts_with(t, rest);
  });
  if (longer_may_follow) {
    if (m->position > 0) {
      std::string released = held_.substr(0, m->position);
      held_.erase(0, m->position);
      release(out, std::move(released));
    }
    return out;
  }
  std::vector<events::Event> committed = commit_match(m->position, m->sequence);
  for (events::Event& e : committed) out.push_back(std::move(e));
  return out;
}

std::vector<events::Event> StopSequenceGuard::commit_match(std::size_t position, std::string_view sequence) {
  std::vector<events::Event> out;
  // `sequence` may point into sequences_, which stays unchanged.
  matched_ = std::string(sequence);
  position = std::min(position, held_.size());
  if (position > 0) release(out, held_.substr(0, position));
  held_.clear();
  return out;
}

std::vector<events::Event> StopSequenceGuard::flush() {
  std::vector<events::Event> out;
  if (!held_.empty()) {
    release(out, std::move(held_));
    held_.clear();
  }
  return out;
}

std::vector<events::Event> StopSequenceGuard::route(events::Event event) {
  using events::Event;
  using events::EventKind;
  std::vector<Event> out;
  EventKind kind = event.kind();
  bool stoppable = kind == EventKind::completed || kind == EventKind::incomplete || kind == EventKind::paused_turn;
  if (!matched_) {
    if (auto* t = event.get_if<Event::TextDelta>()) return push_text(TextTarget::plain(), t->text);
    if (auto* t = event.get_if<Event::ProviderTextDelta>()) {
      return push_text(TextTarget::item(t->output_index, t->item_id), t->text);
    }
    if (stoppable || kind == EventKind::failed) {
      std::optional<Match> m = earliest_match();
      out = m ? commit_match(m->position, m->sequence) : flush();
    }
  }
  if (matched_) {
    if (kind == EventKind::text_delta || kind == EventKind::provider_text_delta) return out;
    if (stoppable) {
      out.emplace_back(Event::StopSequenceMatched{*matched_});
      return out;
    }
  }
  out.push_back(std::move(event));
  return out;
}

}  // namespace stop_sequences
