/*
 * Converts three enumerations to and from their wire names with one table each: a value indexes
 * its table directly, and a name is found by a linear search.
 */
#include "events/output_item.h"

#include <array>

namespace events {

namespace {

// Entries must stand in enumerator order, because position and value are equated both ways:
// custom_tool_call has value 2 and kKinds[2] is its name. Reordering one side alone would still
// compile.
constexpr std::array<std::string_view, 4> kKinds = {"reasoning", "function_call",
                                                    "custom_tool_call", "message"};
constexpr std::array<std::string_view, 3> kStatuses = {"in_progress", "completed", "incomplete"};
constexpr std::array<std::string_view, 2> kPhases = {"commentary", "final_answer"};

// The match is exact and case-sensitive; an unknown or empty name gives none.
template <class E, std::size_t N>
std::optional<E> from_name(const std::array<std::string_view, N>& names, std::string_view n) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == n) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view name(ProviderOutputItemKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }
std::string_view name(ProviderOutputItemStatus status) {
  return kStatuses[static_cast<std::size_t>(status)];
}
std::string_view name(MessagePhase phase) { return kPhases[static_cast<std::size_t>(phase)]; }

std::optional<ProviderOutputItemKind> output_item_kind_from_name(std::string_view n) {
  return from_name<ProviderOutputItemKind>(kKinds, n);
}
std::optional<ProviderOutputItemStatus> output_item_status_from_name(std::string_view n) {
  return from_name<ProviderOutputItemStatus>(kStatuses, n);
}
std::optional<MessagePhase> message_phase_from_name(std::string_view n) {
  return from_name<MessagePhase>(kPhases, n);
}

}  // namespace events
