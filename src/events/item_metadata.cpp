#include "events/item_metadata.h"

namespace events::item_metadata {

void add_provider_item_metadata(boost::json::object& object,
                                std::optional<std::string_view> item_id,
                                std::optional<ProviderOutputItemStatus> status,
                                std::optional<MessagePhase> phase) {
  // operator[] replaces an existing member in place and appends a new one.
  if (item_id) object["item_id"] = *item_id;
  if (status) object["status"] = name(*status);
  if (phase) object["phase"] = name(*phase);
}

}  // namespace events::item_metadata
