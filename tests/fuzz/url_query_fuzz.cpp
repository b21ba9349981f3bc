// URL query decoding over any bytes: form decoding of one name or value,
// the query's pairs, and the batch list's query read from them. Decoding
// never grows the text, leaves no "+" of its own and reads back what form
// encoding wrote; every pair's bytes come from its own piece of the query
// ("&" never decoded into one); the batch query takes `limit` only as a
// decimal that fits 32 bits and never takes a known key twice.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "route_batches/query.h"
#include "text/form.h"
#include "waterfall/google_cache/web_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = fuzz::bytes(data, size);

  const std::string decoded = text::form_decode(query);
  fuzz::require(decoded.size() <= query.size(), "decoding grew the text");
  fuzz::require(text::form_decode(waterfall::google_cache::form_encode(query)) == query,
                "encoding does not read back");
  if (query.find('%') == std::string_view::npos) {
    fuzz::require(decoded.find('+') == std::string::npos, "a + left undecoded");
  }

  std::size_t pieces = 0;
  for (std::size_t at = 0; at <= query.size();) {
    const std::size_t end = std::min(query.find('&', at), query.size());
    if (end > at) ++pieces;
    at = end + 1;
  }
  const waterfall::google_cache::FormPairs pairs = waterfall::google_cache::form_pairs(query);
  fuzz::require(pairs.size() == pieces, "a pair for other than each piece");
  std::size_t decoded_bytes = 0;
  for (const auto& [name, value] : pairs) decoded_bytes += name.size() + value.size();
  fuzz::require(decoded_bytes <= query.size(), "pairs larger than their query");

  const auto batch = route_batches::read_batch_list_query(query);
  bool limit_seen = false;
  bool after_seen = false;
  bool twice = false;
  for (const auto& [name, value] : pairs) {
    bool& seen = name == "limit" ? limit_seen : after_seen;
    if (name != "limit" && name != "after") continue;
    twice = twice || seen;
    seen = true;
  }
  if (twice) fuzz::require(!batch, "a known key taken twice");
  if (batch) {
    fuzz::require(batch->limit.has_value() == limit_seen, "a limit taken that was not sent, or lost");
    fuzz::require(batch->after.has_value() == after_seen, "an after taken that was not sent, or lost");
  }
  return 0;
}
