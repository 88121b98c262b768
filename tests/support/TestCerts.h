// Certificates for the TLS tests, made in memory at run time: a test CA, a
// server certificate it signed for localhost and 127.0.0.1, and the faulty
// ones (expired, for another host, from an unknown CA, self-signed). Each
// is kept as PEM text and written to files on request.
#pragma once

#include <string>

typedef struct x509_st X509;

struct cTestCert {
  std::string certPem;  // the certificate (with the issuing CA's after it when asked)
  std::string keyPem;
  std::string sha256;   // "AB:CD:..."
};

struct cTestCerts {
  cTestCert ca, good, expired, wrongHost, unknownCa, selfSigned;
  // Makes them all (EC P-256 keys: fast).
  static cTestCerts Make();
  // Writes `pem` to `path`.
  static void WriteFile(const std::string& path, const std::string& pem);
};

// A certificate's SHA-256 fingerprint as users see it ("AB:CD:...").
std::string CertificateSha256(X509* cert);
