/*
 * Both failures come from errors::Failure::make and differ in class and in whether the caller
 * supplies the message text.
 */
#include "route_decisions/failures.h"

#include <utility>

namespace route_decisions {

errors::Failure malformed(std::string message) {
  return errors::Failure::make(errors::FailureClass::malformed_response, std::move(message));
}

errors::Failure wire_failure() {
  return errors::Failure::make(errors::FailureClass::internal, std::string(kWireContractMessage));
}

}  // namespace route_decisions
