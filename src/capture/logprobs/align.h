#pragma once
// Logprobs are kept only with a response that is a clean success.

#include <cstdint>

#include "capture/record/record.h"

namespace capture::logprobs {

// Drops the record's logprob slot unless its response succeeded; the bytes
// freed (retained bytes plus the slot's 64), or 0. While a raw wire response
// still waits to be decoded the slot is kept (delivery asks again later).
std::uint64_t align_with_response(record::Record& record, bool wire_pending);

}  // namespace capture::logprobs
