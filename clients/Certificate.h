// Looking at a server's certificate before trusting it: the service
// dialog and `orbalux-tool service --show-certificate` show the user what a
// self-signed server presents, so that its fingerprint can be pinned.
#pragma once

#include <string>

#include "clients/Connection.h"

namespace net {

// Connects `connection` to host:port and takes the server's certificate
// without trusting it. For an upgraded connection the service type's own
// upgrade is spoken first (SMTP's EHLO and STARTTLS, POP3's STLS, NNTP's
// STARTTLS). Nothing is sent inside the encrypted layer. `type` is the
// service type, `which` the connection (1: mail's POP3). False when it
// failed (reported through the connection).
bool InspectCertificate(cConnection& connection, int type, int which, const std::string& host, int port,
                        int tlsMode, cCertificateInfo& info);

}  // namespace net
