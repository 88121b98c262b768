/*
 * Turns an error code from a failed socket call into the text shown to the user. Codes whose
 * magnitude reaches kLookupErrorBase are taken as encoded name-lookup results and searched in
 * kLookupTexts. All other codes are searched in kErrnoTexts. Each table is scanned in order and
 * the first match wins, and a code found in neither table gets a numbered fallback text.
 */
#include "clients/SocketErrors.h"

#include <cerrno>
#include <cstdio>
#include <netdb.h>

namespace net {

namespace {

// One row of a lookup table: the code to match and the text returned for it.
struct cErrorText {
  int code;
  const char* text;
};

// errno values with their nearest sockets-interface error.
const cErrorText kErrnoTexts[] = {
    {EINTR, "WSAEINTR: Interrupted function call"},
    {EBADF, "WSAEBADF"},
    {EFAULT, "WSAEFAULT: Bad address"},
    {EINVAL, "WSAEINVAL: Invalid argument"},
    {EMFILE, "WSAEMFILE: Too many open files"},
    {ENFILE, "WSAEMFILE: Too many open files"},
    {EWOULDBLOCK, "WSAEWOULDBLOCK: Resource temporarily unavailable"},
    {EINPROGRESS, "WSAEINPROGRESS"},
    {EALREADY, "WSAEALREADY: Operation already in progress"},
    {ENOTSOCK, "WSAENOTSOCK: Socket not initialized"},
    {EDESTADDRREQ, "WSAEDESTADDRREQ"},
    {EMSGSIZE, "WSAEMSGSIZE: Message too long"},
    {EPROTOTYPE, "WSAEPROTOTYPE: Protocol wrong type for socket"},
    {ENOPROTOOPT, "WSAENOPROTOOPT: Bad protocol option"},
    {EPROTONOSUPPORT, "WSAEPROTONOSUPPORT: Protocol not supported"},
    {ESOCKTNOSUPPORT, "WSAESOCKTNOSUPPORT"},
    {EOPNOTSUPP, "WSAEOPNOTSUPP: Operation not supported"},
    {EPFNOSUPPORT, "WSAEPFNOSUPPORT: Protocol family not supported"},
    {EAFNOSUPPORT, "WSAEAFNOSUPPORT: Address family not supported by protocol family"},
    {EADDRINUSE, "WSAEADDRINUSE: Address already in use"},
    {EADDRNOTAVAIL, "WSAEADDRNOTAVAIL: Cannot assign requested address"},
    {ENETDOWN, "WSAENETDOWN: Network is down"},
    {ENETUNREACH, "WSAENETUNREACH: Network is unreachable"},
    {ENETRESET, "WSAENETRESET: The host you were connected to crashed and rebooted"},
    {ECONNABORTED, "WSAECONNABORTED: Software caused connection abort"},
    {ECONNRESET, "WSAECONNRESET: The connection closed by the remote host"},
    {EPIPE, "WSAECONNRESET: The connection closed by the remote host"},
    {ENOBUFS, "WSAENOBUFS: No buffer space available"},
    {ENOMEM, "WSAENOBUFS: No buffer space available"},
    {EISCONN, "WSAEISCONN: Socket is already connected"},
    {ENOTCONN, "WSAENOTCONN: Socket is not connected"},
    {ESHUTDOWN, "WSAESHUTDOWN: Cannot send after socket shutdown"},
    {ETOOMANYREFS, "WSAETOOMANYREFS"},
    {ETIMEDOUT, "WSAETIMEDOUT: Connection timed out"},
    {ECONNREFUSED, "WSAECONNREFUSED: Connection refused"},
    {ELOOP, "WSAELOOP"},
    {ENAMETOOLONG, "WSAENAMETOOLONG"},
    {EHOSTDOWN, "WSAEHOSTDOWN: Host is down"},
    {EHOSTUNREACH, "WSAEHOSTUNREACH: No route to host"},
    {ENOTEMPTY, "WSAENOTEMPTY"},
    {EUSERS, "WSAEUSERS"},
    {EDQUOT, "WSAEDQUOT"},
    {ESTALE, "WSAESTALE"},
    {EREMOTE, "WSAEREMOTE"},
};

// getaddrinfo results with the sockets interface's lookup errors.
const cErrorText kLookupTexts[] = {
    {EAI_NONAME, "WSAHOST_NOT_FOUND: Host not found"},
    {EAI_FAIL, "WSANO_RECOVERY: Non recoverable errors"},
    {EAI_NODATA, "WSANO_DATA: Valid name, no data record of requested type"},
    {EAI_ADDRFAMILY, "WSANO_DATA: Valid name, no data record of requested type"},
    {EAI_MEMORY, "WSAENOBUFS: No buffer space available"},
    {EAI_FAMILY, "WSAEAFNOSUPPORT: Address family not supported by protocol family"},
    {EAI_SOCKTYPE, "WSAESOCKTNOSUPPORT"},
    {EAI_SERVICE, "WSAHOST_NOT_FOUND: Host not found"},
};

}  // namespace

std::string SocketErrorText(int code) {
  // A code whose magnitude reaches kLookupErrorBase is read as an encoded lookup result; e.g. a
  // getaddrinfo result of -2 arrives as 100002, and 100000 - 100002 gives back -2 to match against
  // the table.
  if (code <= -kLookupErrorBase || code >= kLookupErrorBase) {
    int lookup = kLookupErrorBase - code;
    for (const auto& e : kLookupTexts)
      if (e.code == lookup) return e.text;
  } else {
    // An errno value is matched as it is. A row with an empty text is passed over, so such a code
    // falls through to the fallback. Several errno values share one row text (ENFILE with EMFILE,
    // EPIPE with ECONNRESET), so the user sees one name for both.
    for (const auto& e : kErrnoTexts)
      if (e.code == code && *e.text) return e.text;
  }
  // Any code left unmatched ends here; e.g. 0, which no errno constant equals, becomes "WINSOCK
  // error 0". The 40 bytes hold the prefix and any int.
  char text[40];
  std::snprintf(text, sizeof text, "WINSOCK error %i", code);
  return text;
}

}  // namespace net
