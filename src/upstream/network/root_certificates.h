#pragma once
// The public web root certificates built into the module (PEM text), taken
// from the build machine's bundle; the system store is never read at run time.

#include <cstddef>

namespace upstream::network {

extern const unsigned char kRootCertificates[];
extern const std::size_t kRootCertificatesSize;

}  // namespace upstream::network
