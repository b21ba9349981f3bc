#include "upstream/network/root_store.h"

#include <climits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "upstream/network/root_certificates.h"

namespace upstream::network {

X509_STORE* load_root_store(const unsigned char* pem, std::size_t size) {
  if (pem == nullptr || size == 0 || size > INT_MAX) return nullptr;
  BIO* in = BIO_new_mem_buf(pem, static_cast<int>(size));
  if (in == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  std::size_t added = 0;
  bool bad = store == nullptr;
  while (!bad) {
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // The end of the text reads as "no start line"; anything else is a
      // damaged certificate.
      unsigned long err = ERR_peek_last_error();
      bad = added == 0 || !(ERR_GET_LIB(err) == ERR_LIB_PEM &&
                            ERR_GET_REASON(err) == PEM_R_NO_START_LINE);
      break;
    }
    bad = X509_STORE_add_cert(store, cert) != 1;
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();
  BIO_free(in);
  if (bad) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

X509_STORE* shared_root_store() {
  // Kept for the life of the process: connections up-reference it and may
  // outlive any owner here.
  static X509_STORE* const store = load_root_store(kRootCertificates, kRootCertificatesSize);
  return store;
}

}  // namespace upstream::network
