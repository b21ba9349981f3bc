#pragma once
// Provider item metadata on JSON objects written for output items.

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>

#include "events/output_item.h"

namespace events::item_metadata {

// Sets "item_id", "status" and "phase", in this order and each only when
// given; a member the object already has is replaced where it stands.
void add_provider_item_metadata(boost::json::object& object,
                                std::optional<std::string_view> item_id,
                                std::optional<ProviderOutputItemStatus> status,
                                std::optional<MessagePhase> phase);

}  // namespace events::item_metadata
