#pragma once
// Enumerations of provider output items carried by the output-item and tool
// events; each value's wire name is its own name.

#include <cstdint>
#include <optional>
#include <string_view>

namespace events {

enum class ProviderOutputItemKind : std::uint8_t { reasoning, function_call, custom_tool_call, message };

enum class ProviderOutputItemStatus : std::uint8_t { in_progress, completed, incomplete };

enum class MessagePhase : std::uint8_t { commentary, final_answer };

std::string_view name(ProviderOutputItemKind kind);
std::string_view name(ProviderOutputItemStatus status);
std::string_view name(MessagePhase phase);

std::optional<ProviderOutputItemKind> output_item_kind_from_name(std::string_view name);
std::optional<ProviderOutputItemStatus> output_item_status_from_name(std::string_view name);
std::optional<MessagePhase> message_phase_from_name(std::string_view name);

}  // namespace events
