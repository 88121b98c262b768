/*
 * Builds a set of TLS test certificates in memory with OpenSSL: a self-signed CA, a second
 * unrelated self-signed CA, and five leaf certificates that differ in validity window, host names
 * and issuer. MakeCert fills in and signs one X509, and Keep turns a certificate, its key and an
 * optional issuer into PEM text plus a SHA-256 fingerprint. Make frees every OpenSSL object once
 * its PEM copies are taken, so the returned cTestCerts holds only strings. Every key is newly
 * generated, so each call yields different certificates and fingerprints.
 */
#include "support/TestCerts.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>

namespace {

// EVP_EC_gen returns a new key that the caller must release with EVP_PKEY_free; Make frees every
// key made here after its PEM is taken.
EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, size_t(n));
  BIO_free(bio);
  return s;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The key is written unencrypted, with no cipher and no passphrase, so it loads without a
  // password.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, size_t(n));
  BIO_free(bio);
  return s;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The signer goes in as the issuer so extensions resolve against it; MakeCert passes the
  // certificate itself when it is self-signed.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // The extension is freed right after it is added, which assumes X509_add_ext keeps its own copy.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `name` valid from `from` to `to` seconds around now,
// signed by `issuerKey` (itself when null).
X509* MakeCert(EVP_PKEY* key, const char* name, long from, long to, X509* issuer, EVP_PKEY* issuerKey,
               const char* altNames, bool isCa, long serial) {
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Offsets are seconds relative to now: -day and 30*day give a currently valid certificate, and
  // -30*day to -day give an expired one whose end already lies in the past.
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  // With no issuer the certificate is self-signed: the issuer name is its own subject, and its own
  // key signs it below.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
  X509* signer = issuer ? issuer : cert;
  // Leaves get CA:FALSE, and CAs get a critical CA:TRUE plus a key usage that allows signing
  // certificates and CRLs.
  AddExtension(cert, signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCa) AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (altNames) AddExtension(cert, signer, NID_subject_alt_name, altNames);
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

cTestCert Keep(X509* cert, EVP_PKEY* key, X509* chain) {
  cTestCert c;
  // When an issuer is passed, its PEM follows the leaf's and forms a chain; the fingerprint covers
  // only the leaf.
  c.certPem = Pem(cert) + (chain ? Pem(chain) : "");
  c.keyPem = Pem(key);
  c.sha256 = CertificateSha256(cert);
  return c;
}

}  // namespace

// Formats each digest byte as two upper-case hex digits joined by colons, so a 32-byte SHA-256
// digest gives 95 characters; hex holds a colon, two digits and the terminator, exactly 4 bytes.
std::string CertificateSha256(X509* cert) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  X509_digest(cert, EVP_sha256(), d, &len);
  std::string s;
  char hex[4];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", d[i]);
    s += hex;
  }
  return s;
}

cTestCerts cTestCerts::Make() {
  const long day = 24 * 3600;
  cTestCerts out;
  EVP_PKEY* caKey = NewKey();
  // The CA runs from a day ago to 30 days ahead, which covers every valid leaf's window; it gets
  // serial 1.
  X509* ca = MakeCert(caKey, "Orbalux test CA", -day, 30 * day, nullptr, nullptr, nullptr, true, 1);
  out.ca = Keep(ca, caKey, nullptr);

  EVP_PKEY* otherKey = NewKey();
  // This CA is never returned; it only signs unknownCa, so that leaf chains to a root other than
  // ca.
  X509* other = MakeCert(otherKey, "Unknown CA", -day, 30 * day, nullptr, nullptr, nullptr, true, 2);

  struct {
    cTestCert* slot;
    const char* name;
    long from, to;
    X509* issuer;
    EVP_PKEY* issuerKey;
    const char* alt;
  } leaves[] = {
      {&out.good, "localhost", -day, 30 * day, ca, caKey, "DNS:localhost,IP:127.0.0.1"},
      {&out.expired, "localhost", -30 * day, -day, ca, caKey, "DNS:localhost,IP:127.0.0.1"},
      {&out.wrongHost, "other.invalid", -day, 30 * day, ca, caKey, "DNS:other.invalid"},
      {&out.unknownCa, "localhost", -day, 30 * day, other, otherKey, "DNS:localhost,IP:127.0.0.1"},
      {&out.selfSigned, "localhost", -day, 30 * day, nullptr, nullptr, "DNS:localhost,IP:127.0.0.1"},
  };
  // Leaves get serials 10 to 14 in table order, apart from the CAs' 1 and 2.
  long serial = 10;
  for (auto& l : leaves) {
    EVP_PKEY* key = NewKey();
    // The leaf is signed with issuerKey, or with its own key for selfSigned, whose null issuer
    // also leaves its PEM without a chain.
    X509* cert = MakeCert(key, l.name, l.from, l.to, l.issuer, l.issuerKey, l.alt, false, serial++);
    *l.slot = Keep(cert, key, l.issuer);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  // The CAs are freed only after the loop, because each leaf's extensions and Keep still read ca
  // or other.
  X509_free(other);
  EVP_PKEY_free(otherKey);
  X509_free(ca);
  EVP_PKEY_free(caKey);
  return out;
}

// Opens the file with truncation and writes the text; a failure to open goes unreported.
void cTestCerts::WriteFile(const std::string& path, const std::string& pem) { std::ofstream(path) << pem; }
