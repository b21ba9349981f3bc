/*
 * Converts the normalizer's recovered events to their simplified form only once the whole recovery
 * has succeeded, so a returned failure leaves the caller's array as it was.
 */
#include "dialects/recover.h"

#include "events/simplified.h"

namespace dialects {

std::optional<errors::Failure> recover_or_report(Normalizer& normalizer, boost::json::array& events,
                                                 errors::Failure failure) {
  FeedResult recovered = normalizer.recover_abnormal_end(std::move(failure));
  if (!recovered) return std::move(recovered.error());
  for (const events::Event& ev : *recovered) events.emplace_back(events::simplified_event(ev));
  return std::nullopt;
}

}  // namespace dialects
