/*
 * Checks that outgoing TLS connections trust the built-in root certificates and refuse a peer they
 * do not vouch for. The store tests compare the bundled PEM text with the parsed X509_STORE and
 * feed the loader empty, foreign and half-broken text. The handshake test runs a local self-signed
 * server on its own thread, sends one request to its port and expects curl's verification error.
 * That server has to listen before its port is handed out, and its thread has to end before its
 * TLS objects are freed.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "net/run_time.h"
#include "upstream/network/client.h"
#include "upstream/network/root_certificates.h"
#include "upstream/network/root_store.h"

namespace {

using testing_support::RunTime;
using upstream::network::load_root_store;
using upstream::network::TransportError;

std::size_t store_size(X509_STORE* store) {
  return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

std::size_t pem_certificates(std::string_view text) {
  std::size_t n = 0;
  for (auto at = text.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = text.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++n;
  }
  return n;
}

TEST(RootStore, HoldsEveryBuiltInCertificate) {
  const std::string_view bundle(reinterpret_cast<const char*>(upstream::network::kRootCertificates),
                                upstream::network::kRootCertificatesSize);
  X509_STORE* shared = upstream::network::shared_root_store();
  ASSERT_NE(shared, nullptr);
  EXPECT_GT(pem_certificates(bundle), 50u);
  // A store keeps one copy of a certificate, so equal counts also mean that the bundle repeats
  // none.
  EXPECT_EQ(store_size(shared), pem_certificates(bundle));
  // One store for every connection, not one per call.
  EXPECT_EQ(upstream::network::shared_root_store(), shared);
}

TEST(RootStore, RefusesTextWithoutCertificatesOrWithADamagedOne) {
  const std::string_view bundle(reinterpret_cast<const char*>(upstream::network::kRootCertificates),
                                upstream::network::kRootCertificatesSize);
  // The end marker is 25 characters long; the 26th takes its newline along, so a block appended
  // later starts on its own line.
  const auto first_end = bundle.find("-----END CERTIFICATE-----") + 26;
  std::string damaged(bundle.substr(0, first_end));
  damaged += "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // The last text is one good certificate followed by a block that holds none: loading is all or
  // nothing, not a store with the good one.
  for (const std::string& text : {std::string(), std::string("no certificate here\n"), damaged}) {
    X509_STORE* store = load_root_store(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(store, nullptr) << text.size();
    X509_STORE_free(store);
  }
  std::string one(bundle.substr(0, first_end));
  X509_STORE* store = load_root_store(reinterpret_cast<const unsigned char*>(one.data()), one.size());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store_size(store), 1u);
  X509_STORE_free(store);
}

// A TLS server on 127.0.0.1 with a self-signed certificate that no built-in
// root vouches for; it serves one handshake attempt.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from an hour ago to an hour ahead, so the dates cannot be what makes verification
    // fail.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509_set_pubkey(cert_, key_);
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket listens and the fields are set; a client that connects before
    // accept runs waits in the backlog.
    thread_ = std::thread([this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      SSL_accept(ssl);  // the client is expected to give up
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~SelfSignedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown wakes an accept that no client reached. Joining comes before the frees because
    // the thread uses ctx_ and listener_.
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  std::uint16_t port() const { return port_; }

 private:
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(UpstreamTls, APeerNoBuiltInRootVouchesForIsRefused) {
  SelfSignedServer server;
  RunTime rt;
  upstream::network::ClientSettings settings;
  settings.public_upstreams_only = false;
  auto client = upstream::network::UpstreamClient::build(rt.executor(), settings);
  ASSERT_TRUE(client.has_value());
  // The coroutine reaches client and server through the closure's references, so the closure is a
  // named local that outlives the run. An answer from the server yields nullopt, which fails the
  // test.
  auto send = [&]() -> boost::asio::awaitable<std::optional<TransportError>> {
    auto req = client->post("https://127.0.0.1:" + std::to_string(server.port()) + "/v1");
    if (!req) co_return TransportError{};
    req->body("{}");
    auto res = co_await std::move(*req).send();
    if (res) co_return std::nullopt;
    co_return res.error();
  };
  auto error = rt.run(send());
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->curl_code, static_cast<int>(CURLE_PEER_FAILED_VERIFICATION)) << error->cause;
}

}  // namespace
