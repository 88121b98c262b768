// cConnection's move to an encrypted transport (kept apart so that only
// this source and Tls.cpp see OpenSSL).
#include <poll.h>

#include <cerrno>

#include "clients/Connection.h"

bool cConnection::StartTls(const net::cTlsPolicy& policy) {
  // In replay no server is there to handshake with, so the upgrade succeeds at once and the
  // transport is left as it is.
  if (replaying_) return true;
  // Queued output goes out in the clear first, so nothing written before the upgrade ends up
  // inside the new layer.
  if (!SendPending("StartTls")) return false;
  if (HasBufferedInput()) {
    transport_.reset();
    ReportError("StartTls Data ahead of the encrypted layer");
    return false;
  }
  std::string error;
  std::unique_ptr<net::cTlsTransport> tls = net::cTlsTransport::Create(fd_, policy, error);
  if (!tls) {
    transport_.reset();
    ReportError("StartTls %s", error.c_str());
    return false;
  }
  Trace("Starting TLS");
  // Until the handshake succeeds nothing may go out in the clear.
  transport_.reset();
  // One deadline covers the whole handshake, however many waits it takes.
  StartDeadline();
  for (;;) {
    net::Io io = tls->Handshake();
    // The peer is copied after every step, so a certificate failure still leaves PeerCertificate
    // filled.
    peer_ = tls->Peer();
    if (io == net::Io::Ok) break;
    if (io == net::Io::WantRead || io == net::Io::WantWrite) {
      if (WaitSocket(io == net::Io::WantRead ? POLLIN : POLLOUT, "StartTls")) continue;
      ReportSocketError("StartTls");
      return false;
    }
    if (io == net::Io::Error && !tls->ErrorText().empty()) {
      if (!peer_.sha256.empty()) Trace("Server certificate %s, SHA-256 %s", peer_.subject.c_str(), peer_.sha256.c_str());
      ReportError("StartTls %s", tls->ErrorText().c_str());
      return false;
    }
    // A close counts as ECONNRESET, so the report names a reset.
    lastError_ = io == net::Io::Closed ? ECONNRESET : tls->ErrorCode();
    ReportSocketError("StartTls");
    return false;
  }
  Trace("TLS started, certificate %s, SHA-256 %s", peer_.subject.c_str(), peer_.sha256.c_str());
  // Only a completed handshake makes the TLS layer the transport.
  transport_ = std::move(tls);
  encrypted_ = true;
  return true;
}
