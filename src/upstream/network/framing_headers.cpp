/*
 * Compares a header name whole against a fixed list, so "Host" matches and "hostname" does not.
 */
#include "upstream/network/framing_headers.h"

#include "text/ascii.h"

namespace upstream::network {

bool framing_header(std::string_view name) {
  for (std::string_view framing : {"content-length", "transfer-encoding", "host", "connection"}) {
    if (text::iequals_ascii(name, framing)) return true;
  }
  return false;
}

}  // namespace upstream::network
