/*
 * Gives each shown reasoning delta a key for its block and compares it with the key kept from the
 * delta before, so events must arrive in stream order.
 */
#include "reasoning_display/joiner.h"

namespace reasoning_display {

std::optional<std::string> DisplayJoiner::delta(const events::Event& event, bool omit_reasoning_content) {
  using events::Event;
  const std::string* text = nullptr;
  Key key{Block::reasoning_text};
  if (const auto* e = event.get_if<Event::ReasoningSummaryDelta>()) {
    text = &e->text;
    key = Key{Block::summary, e->output_index, e->summary_index};
  } else if (const auto* e = event.get_if<Event::ThinkingDelta>()) {
    text = &e->text;
    key = Key{Block::thinking, e->index};
  } else if (const auto* e = event.get_if<Event::ReasoningTextDelta>()) {
    text = &e->text;
  } else if (const auto* e = event.get_if<Event::ReasoningContentDelta>(); e && !omit_reasoning_content) {
    text = &e->text;
    key = Key{Block::reasoning_content};
  }
  // Leaving before last_ changes keeps empty and hidden deltas from starting a block.
  if (text == nullptr || text->empty()) return std::nullopt;
  // After summary key 0/0, a delta of 0/1 gets the line feeds; the first text shown gets none.
  bool continues = !last_ || *last_ == key;
  last_ = key;
  if (continues) return *text;
  return "\n\n" + *text;
}

}  // namespace reasoning_display
