#pragma once
// Joins the reasoning events of one response into one display text, with a
// blank line between reasoning blocks.

#include <cstdint>
#include <optional>
#include <string>

#include "events/event.h"

namespace reasoning_display {

class DisplayJoiner {
 public:
  // The text to display for `event`: unchanged within the block last shown,
  // after two line feeds when a new block begins. None for events that are
  // not shown (and for empty texts); reasoning content is left out when
  // `omit_reasoning_content` is set.
  std::optional<std::string> delta(const events::Event& event, bool omit_reasoning_content);

 private:
  enum class Block : std::uint8_t { reasoning_text, summary, thinking, reasoning_content };
  struct Key {
    Block block;
    std::uint32_t first = 0;   // summary output index, thinking block index
    std::uint32_t second = 0;  // summary index
    bool operator==(const Key&) const = default;
  };
  std::optional<Key> last_;
};

}  // namespace reasoning_display
