/*
 * Fetches a server's certificate without trusting it. It opens a plain connection and, for
 * STARTTLS-style services, first speaks the protocol's own upgrade request. It then starts TLS
 * with an inspect-only policy, copies the peer certificate and always closes the connection.
 */
#include "clients/Certificate.h"

#include "store/Records.h"

namespace net {
namespace {

// Reads reply lines up to the last of a (possibly multi-line) reply and
// tells whether it starts with `good`.
bool ReplyStarts(cConnection& c, const char* good, bool multiLine) {
  std::string line;
  for (;;) {
    if (!c.ReadLine(line, true)) return false;
    // A reply line whose fourth character is '-' is followed by more, as in "250-SIZE"; only the
    // last line is checked.
    if (!multiLine || line.size() < 4 || line[3] != '-') break;
  }
  if (line.compare(0, std::char_traits<char>::length(good), good) == 0) return true;
  c.ReportError("StartTls %s", line.c_str());
  return false;
}

bool SpeakUpgrade(cConnection& c, int type, int which) {
  // Mail with which 0 speaks SMTP and other mail speaks POP3. Every other type speaks NNTP, where
  // the prefix "20" accepts both 200 and 201 greetings.
  if (type == store::Bbs::Mail && which == 0) {
    return ReplyStarts(c, "220", true) && c.WriteString("EHLO localhost\r\n") && ReplyStarts(c, "250", true) &&
           c.WriteString("STARTTLS\r\n") && ReplyStarts(c, "220", true);
  }
  if (type == store::Bbs::Mail) {
    return ReplyStarts(c, "+OK", false) && c.WriteString("STLS\r\n") && ReplyStarts(c, "+OK", false);
  }
  return ReplyStarts(c, "20", false) && c.WriteString("STARTTLS\r\n") && ReplyStarts(c, "382", false);
}

}  // namespace

bool InspectCertificate(cConnection& connection, int type, int which, const std::string& host, int port,
                        int tlsMode, cCertificateInfo& info) {
  if (!connection.Open(host, port, nullptr, nullptr)) return false;
  bool ok = (tlsMode != TLS_STARTTLS || SpeakUpgrade(connection, type, which));
  if (ok) {
    cTlsPolicy policy;
    policy.hostName = host;
    policy.inspectOnly = true;
    ok = connection.StartTls(policy);
  }
  // The certificate is taken even when the handshake failed; only one with a SHA-256 fingerprint
  // counts as success.
  info = connection.PeerCertificate();
  connection.Close();
  return ok && !info.sha256.empty();
}

}  // namespace net
