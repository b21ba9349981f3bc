#pragma once
// The built-in root certificates as one parsed OpenSSL store that every TLS
// connection shares. Handing curl the PEM text instead makes it keep a copy
// of the whole bundle (about 200 KB) in each connection's TLS settings, and
// parse it again for each handshake. Internal to the client.

#include <cstddef>

#include <openssl/types.h>

namespace upstream::network {

// Parses every certificate of a PEM bundle into a new store; null when the
// text holds no certificate or a malformed one. The caller owns the store.
X509_STORE* load_root_store(const unsigned char* pem, std::size_t size);

// The store of the built-in roots, parsed on first use and kept for the life
// of the process; null when the built-in bundle cannot be read.
X509_STORE* shared_root_store();

}  // namespace upstream::network
