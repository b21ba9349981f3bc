/*
 * Tells hosted item types from the rest by comparing the name with a fixed table, entry by entry.
 */
#include "dialects/openai/hosted/item_types.h"

#include <array>

namespace dialects::openai::hosted {

namespace {

// The size is written out, so it must change with the list: one name too many does not compile,
// and one too few leaves an empty entry that would match an empty type.
constexpr std::array<std::string_view, 24> kHostedItemTypes = {
    "program",
    "program_output",
    "mcp_call",
    "mcp_list_tools",
    "mcp_approval_request",
    "mcp_approval_response",
    "shell_call",
    "shell_call_output",
    "local_shell_call",
    "local_shell_call_output",
    "apply_patch_call",
    "apply_patch_call_output",
    "computer_call",
    "computer_call_output",
    "function_call_output",
    "custom_tool_call_output",
    "web_search_call",
    "file_search_call",
    "code_interpreter_call",
    "image_generation_call",
    "tool_search_call",
    "tool_search_output",
    "additional_tools",
    "compaction",
};

}  // namespace

bool is_openai_hosted_item_type(std::string_view item_type) {
  for (std::string_view t : kHostedItemTypes) {
    if (t == item_type) return true;
  }
  return false;
}

}  // namespace dialects::openai::hosted
