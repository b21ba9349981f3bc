/*
 * Turns a sink's failures into diagnostic lines, one per distinct exception type or reply shape,
 * using two bounded sets that remember what was already named.
 */
#include "capture/python/sink_failures.h"

#include "diag/diag.h"
#include "python_api/raised.h"

namespace capture::python {

void SinkFailures::take() {
  python_api::Raised raised = python_api::take_raised();
  // The exception is already cleared here, so returning early skips only the line.
  if (named_.size() >= kMostKinds || !named_.insert(raised.type).second) return;
  diag::capture_sink_failed(raised.type, raised.place);
}

void SinkFailures::refused_reply(std::string_view fault, std::string_view type, std::size_t records,
                                 std::optional<std::size_t> answers) {
  if (shapes_.size() >= kMostKinds || !shapes_.emplace(std::string(fault), std::string(type)).second) return;
  diag::capture_sink_reply_refused(fault, type, records, answers);
}

}  // namespace capture::python
