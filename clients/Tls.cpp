/*
 * Wraps an OpenSSL client session around an already connected socket and maps OpenSSL's results
 * onto the transport's Io values. Create builds the context and session, stores the transport as
 * the session's app data and installs VerifyCertificate. During the handshake, VerifyCertificate
 * records the server's certificate in leaf_ and decides, by pin_ and inspectOnly_, whether the
 * chain is accepted. Handshake, Read and Write each clear the OpenSSL error queue and errno first,
 * so Fail sees only what that call left; Fail turns it into WantRead, WantWrite, Closed or Error
 * with error_ and errorText_.
 */
#include "clients/Tls.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

namespace net {

namespace {

// SHA-256 as uppercase hex pairs joined by colons: bytes 0xAB, 0x01 give "AB:01". "" without a
// certificate or when the digest fails.
std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), digest, &len) != 1) return "";
  std::string text;
  char hex[4];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", digest[i]);
    text += hex;
  }
  return text;
}

// Takes ownership of the memory BIO. The text is copied out before BIO_free, because data points
// into the BIO's own buffer.
std::string FromBio(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string text(data ? data : "", size_t(len > 0 ? len : 0));
  BIO_free(bio);
  return text;
}

std::string NameText(X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  // RFC 2253 form, with the escaping of bytes that have the top bit set turned off, so UTF-8 names
  // stay readable.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  return FromBio(bio);
}

std::string TimeText(const ASN1_TIME* time) {
  BIO* bio = BIO_new(BIO_s_mem());
  ASN1_TIME_print(bio, time);
  return FromBio(bio);
}

// True for a literal IPv4 or IPv6 address; 16 bytes hold either form.
bool IsAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

cCertificateInfo Describe(X509* cert) {
  cCertificateInfo info;
  if (!cert) return info;
  info.subject = NameText(X509_get_subject_name(cert));
  info.issuer = NameText(X509_get_issuer_name(cert));
  info.notBefore = TimeText(X509_get0_notBefore(cert));
  info.notAfter = TimeText(X509_get0_notAfter(cert));
  info.sha256 = Fingerprint(cert);
  return info;
}

}  // namespace

// Every certificate of the chain passes here. The server's own one is
// noted (to be shown, or named in an error). With a pinned certificate only
// that one counts: its fingerprint must be the pinned one, whoever issued it.
int VerifyCertificate(int preverified, X509_STORE_CTX* store) {
  // Create sets the transport as the session's app data before installing this callback, so t is
  // found from the store context.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = static_cast<cTlsTransport*>(SSL_get_app_data(ssl));
  bool leaf = X509_STORE_CTX_get_error_depth(store) == 0;
  if (leaf) t->leaf_ = Describe(X509_STORE_CTX_get_current_cert(store));
  // Inspect only: every certificate passes, so the handshake ends and Peer() can show the leaf.
  if (t->inspectOnly_) return 1;
  if (t->pin_.empty()) return preverified;
  // With a pin, issuer certificates pass whatever OpenSSL found; the leaf alone decides, by
  // fingerprint.
  if (!leaf) return 1;
  if (t->leaf_.sha256 == t->pin_) {
    // Clearing the error overrides OpenSSL's verdict (for example self-signed), so the verify
    // result reads as success.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // This makes SSL_get_verify_result differ from X509_V_OK, so Fail reports the pin message.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Colons and spaces are dropped, other non-hex characters give "". The 64 remaining digits are
// uppercased and regrouped as 32 colon-joined pairs, the same form Fingerprint produces.
std::string NormalFingerprint(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex += char(std::toupper(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 64) return "";
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

std::unique_ptr<cTlsTransport> cTlsTransport::Create(int fd, const cTlsPolicy& policy, std::string& error) {
  std::unique_ptr<cTlsTransport> t(new cTlsTransport());
  // Normalised here so VerifyCertificate can compare it directly with the leaf's Fingerprint.
  t->pin_ = NormalFingerprint(policy.pinnedSha256);
  t->ctx_ = SSL_CTX_new(TLS_client_method());
  if (t->ctx_) {
    SSL_CTX_set_min_proto_version(t->ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(t->ctx_);
    t->ssl_ = SSL_new(t->ctx_);
  }
  // On return t is destroyed, and its destructor frees whichever of ctx_ and ssl_ were made.
  if (!t->ssl_ || SSL_set_fd(t->ssl_, fd) != 1) {
    error = "TLS set-up failed";
    return nullptr;
  }
  // Partial writes make SSL_write_ex report part of a buffer as put, as a socket does. The
  // moving-buffer mode lets a retry after WantWrite pass the same bytes from another address.
  SSL_set_mode(t->ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Server names only: an address is never sent as SNI.
  if (!policy.hostName.empty() && !IsAddress(policy.hostName)) SSL_set_tlsext_host_name(t->ssl_, policy.hostName.c_str());
  t->inspectOnly_ = policy.inspectOnly;
  SSL_set_app_data(t->ssl_, t.get());
  // Host name checking is set only when OpenSSL's chain verdict counts. If the name cannot be set,
  // Create fails rather than connect without a name check.
  if (t->pin_.empty() && !t->inspectOnly_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(t->ssl_);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    bool named = IsAddress(policy.hostName) ? X509_VERIFY_PARAM_set1_ip_asc(param, policy.hostName.c_str()) == 1
                                            : X509_VERIFY_PARAM_set1_host(param, policy.hostName.c_str(), 0) == 1;
    if (!named) {
      error = "TLS: no host name to check the certificate against";
      return nullptr;
    }
  }
  // With SSL_VERIFY_PEER, a 0 from the callback aborts the handshake.
  SSL_set_verify(t->ssl_, SSL_VERIFY_PEER, VerifyCertificate);
  return t;
}

cTlsTransport::~cTlsTransport() {
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_);  // one close_notify, not waited for
    SSL_free(ssl_);
  }
  if (ctx_) SSL_CTX_free(ctx_);
  ERR_clear_error();
}

Io cTlsTransport::Fail(int result, const char* step) {
  int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_WANT_READ) return Io::WantRead;
  if (kind == SSL_ERROR_WANT_WRITE) return Io::WantWrite;
  if (kind == SSL_ERROR_ZERO_RETURN) return Io::Closed;
  // Checked before the syscall case, so a handshake stopped by certificate rejection is reported
  // as a certificate fault. error_ 0 marks the text as the transport's own.
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    // Short enough for a status line; the fingerprint is in Peer().
    if (!pin_.empty())
      errorText_ = "Certificate is not the trusted one";
    else
      errorText_ = std::string("Certificate not accepted: ") + X509_verify_cert_error_string(verify);
    error_ = 0;
    ERR_clear_error();
    return Io::Error;
  }
  // An empty queue with errno 0 (zeroed before each call) is an end of stream without close_notify
  // and is treated as Closed.
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // A plain end of the stream without the closing TLS record.
    if (errno == 0) return Io::Closed;
    error_ = errno;
    errorText_.clear();
    return Io::Error;
  }
  // Otherwise the first queued OpenSSL error is used, or "TLS handshake: failed" when the queue is
  // empty.
  char text[256] = "";
  unsigned long e = ERR_get_error();
  if (e) ERR_error_string_n(e, text, sizeof text);
  errorText_ = std::string("TLS ") + step + ": " + (text[0] ? text : "failed");
  error_ = 0;
  ERR_clear_error();
  return Io::Error;
}

Io cTlsTransport::Handshake() {
  ERR_clear_error();
  errno = 0;
  int r = SSL_connect(ssl_);
  return r == 1 ? Io::Ok : Fail(r, "handshake");
}

Io cTlsTransport::Read(char* buffer, size_t size, size_t& got) {
  got = 0;
  // When decrypted bytes are already waiting, this read needs no socket data, so quick ACK is
  // re-armed only otherwise.
  if (SSL_pending(ssl_) == 0) AckPromptly(SSL_get_fd(ssl_));
  ERR_clear_error();
  errno = 0;
  int r = SSL_read_ex(ssl_, buffer, size, &got);
  return r == 1 ? Io::Ok : Fail(r, "read");
}

Io cTlsTransport::Write(const char* data, size_t size, size_t& put) {
  put = 0;
  if (size == 0) return Io::Ok;
  ERR_clear_error();
  errno = 0;
  int r = SSL_write_ex(ssl_, data, size, &put);
  return r == 1 ? Io::Ok : Fail(r, "write");
}

// Decrypted bytes held here never make the socket readable, so the connection must read them
// before it waits.
bool cTlsTransport::HasBuffered() const { return SSL_pending(ssl_) > 0; }

}  // namespace net
