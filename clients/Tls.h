// TLS under a connection: the encrypted transport, started either at once
// (implicit TLS: POP3S, SMTP submission on 465, NNTPS) or after the
// dialogue's own upgrade command (STARTTLS, STLS). The server's certificate
// is checked against the system's trusted certificates (where OpenSSL looks
// by default, so SSL_CERT_FILE and SSL_CERT_DIR apply) and against the host
// name, which is also sent as SNI - or, when the user pinned one, against
// that certificate's SHA-256 fingerprint alone (a self-signed server).
// TLS 1.2 is the oldest version spoken.
#pragma once

#include <memory>
#include <string>

#include "clients/Transport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace net {

// How a connection is protected; the numbers are stored with the service.
enum TlsMode : int { TLS_NONE = 0, TLS_STARTTLS = 1, TLS_IMPLICIT = 2 };

struct cTlsPolicy {
  std::string hostName;      // checked against the certificate and sent as SNI
  std::string pinnedSha256;  // 64 hex digits; when given, the certificate must be this one
  bool inspectOnly = false;  // any certificate is taken, to be shown; nothing may be sent
};

struct cCertificateInfo {
  std::string subject, issuer, notBefore, notAfter;
  std::string sha256;  // "AB:CD:..." (32 bytes)
};

// The fingerprint in the form shown to users ("AB:CD:..."), from any of
// the forms they may type it in (with or without colons, any case); "" when
// it is not 32 bytes of hex.
std::string NormalFingerprint(const std::string& text);

class cTlsTransport : public cTransport {
 public:
  // A client end over the connected socket; null with `error` when OpenSSL
  // could not set it up.
  static std::unique_ptr<cTlsTransport> Create(int fd, const cTlsPolicy& policy, std::string& error);
  ~cTlsTransport() override;

  // Steps the handshake: Ok when done, WantRead/WantWrite to call again,
  // Error with ErrorText() (the certificate's fault when that was it).
  Io Handshake();
  Io Read(char* buffer, size_t size, size_t& got) override;
  Io Write(const char* data, size_t size, size_t& put) override;
  bool HasBuffered() const override;
  int ErrorCode() const override { return error_; }
  std::string ErrorText() const override { return errorText_; }
  // The server's certificate (after the handshake, or after one that
  // failed on the certificate).
  cCertificateInfo Peer() const { return leaf_; }

 private:
  friend int VerifyCertificate(int preverified, X509_STORE_CTX* store);
  cTlsTransport() = default;
  Io Fail(int result, const char* step);

  cCertificateInfo leaf_;
  bool inspectOnly_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pin_;
  int error_ = 0;
  std::string errorText_;
};

}  // namespace net
