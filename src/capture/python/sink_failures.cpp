#include "capture/python/sink_failures.h"

#include "diag/diag.h"
#include "python_api/raised.h"

namespace capture::python {

void SinkFailures::take() {
  python_api::Raised raised = python_api::take_raised();
  if (named_.size() >= kMostKinds || !named_.insert(raised.type).second) return;
  diag::capture_sink_failed(raised.type, raised.place);
}

}  // namespace capture::python
