#pragma once
// The one diagnostic line that ends every stream delivery, whoever ends it:
// the stream task, its terminal frames, or the guard that cuts a cancelled
// handler's account.

#include <string_view>

namespace settlement {

// {"event":"stream_delivery_end","request_id":…,"reason":…} on standard error.
void log_stream_exit(std::string_view request_id, std::string_view reason);

}  // namespace settlement
