#pragma once
// The query of GET /v1/batches, read as URL-encoded pairs into typed fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace route_batches {

struct BatchListQuery {
  std::optional<std::string> after;
  std::optional<std::uint32_t> limit;
};

// Other keys are ignored; a `limit` that is not an unsigned 32-bit decimal
// integer, or a known key given twice, is refused with the reason.
common::Expected<BatchListQuery, std::string> read_batch_list_query(std::string_view query);

}  // namespace route_batches
