/*
 * Builds the internal-class failure for a dial whose withheld search calls exceeded their bound.
 */
#include "tool_search/withholder.h"

namespace tool_search {

errors::Failure withheld_overflow_failure() {
  return errors::Failure::make(errors::FailureClass::internal,
                               "gateway tool search calls exceeded the per-dial bound");
}

}  // namespace tool_search
