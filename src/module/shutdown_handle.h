#pragma once
// The `ShutdownHandle` class: the embedder-owned stop signal for one `serve`.

#include <optional>

#include "gateway/stop_flag.h"
#include "python_api/python.h"

namespace module {

bool is_shutdown_handle(PyObject* obj);
// Takes the receiving end out of the handle; none when an earlier `serve`
// took it. `handle` must be a ShutdownHandle.
std::optional<gateway::StopFlag::Receiver> take_stop_receiver(PyObject* handle);

// Its name in TypeError messages.
inline constexpr const char* kShutdownHandleName = "ShutdownHandle";

}  // namespace module
