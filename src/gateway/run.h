#pragma once
// The server's run: start-up, serving until a stop, and the graceful
// shutdown.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/expected.h"
#include "server/app_state.h"
#include "server/config.h"
#include "gateway/stop_flag.h"

namespace gateway {

struct RunInputs {
  server::ServeConfig config;
  std::shared_ptr<bridge::Bridge> bridge;
  std::shared_ptr<const server::DetectorMap> detectors;
  std::optional<StopFlag::Receiver> shutdown;
  // Called once the listener is bound (on a blocking thread for waits); its error is
  // the exception as the host displays it.
  std::function<common::Expected<common::Ok, std::string>()> on_listening;
  std::shared_ptr<capture::collector::Collector> capture;
};

// Runs the server until SIGINT, SIGTERM or the stop flag, then shuts it down
// gracefully. The error is the text `serve` raises.
boost::asio::awaitable<common::Expected<common::Ok, std::string>> run(RunInputs inputs);

}  // namespace gateway
