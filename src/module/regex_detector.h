#pragma once
// The `RegexDetector` class: one compiled deterministic guardrail rule that
// the control plane scans from Python and hands to `serve`.

#include <memory>

#include "python_api/python.h"

namespace guardrails::detector {
class Detector;
}

namespace module {

// The shared detector of a RegexDetector (or subclass) instance; null for
// any other object.
std::shared_ptr<const guardrails::detector::Detector> detector_of(PyObject* obj);

}  // namespace module
