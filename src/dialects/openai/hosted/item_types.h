#pragma once
// Output items of tools the provider runs itself (web search, code
// interpreter, MCP, shell ...): the gateway passes their JSON through as
// hosted-tool events instead of reading them.

#include <string_view>

namespace dialects::openai::hosted {

// Exact, case-sensitive match of the 24 hosted item types.
bool is_openai_hosted_item_type(std::string_view item_type);

}  // namespace dialects::openai::hosted
