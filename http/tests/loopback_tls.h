// TLS for the loopback test servers: a server context with a self-signed
// certificate made for the run, for 127.0.0.1 and localhost (a client
// verifies it when SSL_CERT_FILE names its PEM text), and one accepted
// connection, plain or TLS, read and written alike.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavlo::testing {

class LoopbackTls {
 public:
  // `h2`: offers HTTP/2 by ALPN (and takes it when the client does).
  explicit LoopbackTls(bool h2) : h2_(h2) {
    // OpenSSL writes with write(): a peer that is gone must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    if (ctx_ == nullptr || key == nullptr || cert == nullptr) throw std::runtime_error("TLS set-up");
    // Each certificate of the run has a name of its own, so that a verifier
    // given several of them finds each one by its subject.
    static std::atomic<int> made{0};
    const std::string common_name = "tavlo loopback " + std::to_string(++made);
    X509_set_version(cert, 2);  // v3: extensions follow
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ext_ctx;
    X509V3_set_ctx_nodb(&ext_ctx);
    X509V3_set_ctx(&ext_ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* names = X509V3_EXT_conf_nid(nullptr, &ext_ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    bool ok = names != nullptr && X509_add_ext(cert, names, -1) == 1;
    X509_EXTENSION_free(names);
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
         SSL_CTX_use_PrivateKey(ctx_, key) == 1;
    BIO* pem = ok ? BIO_new(BIO_s_mem()) : nullptr;
    ok = pem != nullptr && PEM_write_bio_X509(pem, cert) == 1;
    if (ok) {
      char* data = nullptr;
      long size = BIO_get_mem_data(pem, &data);
      certificate_pem_.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(pem);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) throw std::runtime_error("TLS certificate");
    SSL_CTX_set_alpn_select_cb(ctx_, &select_protocol, this);
  }
  ~LoopbackTls() { SSL_CTX_free(ctx_); }
  LoopbackTls(const LoopbackTls&) = delete;
  LoopbackTls& operator=(const LoopbackTls&) = delete;

  SSL_CTX* context() const { return ctx_; }
  // The certificate, PEM text: a client that trusts it verifies the server.
  const std::string& certificate_pem() const { return certificate_pem_; }

 private:
  static int select_protocol(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                             unsigned int in_len, void* arg) {
    auto* self = static_cast<LoopbackTls*>(arg);
    std::string_view wanted = self->h2_ ? "h2" : "http/1.1";
    for (unsigned int i = 0; i < in_len; i += 1u + in[i]) {
      std::string_view offered(reinterpret_cast<const char*>(in + i + 1), in[i]);
      if (offered == wanted) {
        *out = in + i + 1;
        *out_len = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  bool h2_;
  SSL_CTX* ctx_ = nullptr;
  std::string certificate_pem_;
};

// One accepted connection; TLS when made with a context. Reads wait at most
// 5 s for data.
class ServerStream {
 public:
  ServerStream(int fd, const LoopbackTls* tls) : fd_(fd) {
    timeval five{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
    if (tls != nullptr) {
      ssl_ = SSL_new(tls->context());
      SSL_set_fd(ssl_, fd_);
      handshake_ok_ = SSL_accept(ssl_) == 1;
    }
  }
  // Closes the connection without a TLS close_notify: a peer that drops it.
  ~ServerStream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  bool ready() const { return ssl_ == nullptr || handshake_ok_; }
  // The socket, to wait on with poll(); data already read from it may be
  // waiting in TLS first (pending()).
  int fd() const { return fd_; }
  bool pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }
  // The protocol ALPN chose, or empty.
  std::string protocol() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), p == nullptr ? 0 : n);
  }

  // Appends what the peer sends next to `buf`: false on end, error or 5 s of silence.
  bool read_more(std::string& buf) {
    char chunk[65536];
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
    }
    int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                            : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Sends a TLS close_notify and leaves the TCP connection open; false
  // without TLS or when it cannot be sent.
  bool close_notify() { return ssl_ != nullptr && SSL_shutdown(ssl_) >= 0; }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                              : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool handshake_ok_ = false;
};

}  // namespace tavlo::testing
