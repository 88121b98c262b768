// The texts by which a failed socket call is shown in a service's status,
// named after the sockets interface's own error names so that a user's
// report reads the same on every system.
#pragma once

#include <string>

namespace net {

// Name lookup failures are kept apart from errno values by this offset.
constexpr int kLookupErrorBase = 100000;

// The text for an errno value, or for kLookupErrorBase - a getaddrinfo
// result; "WINSOCK error %i" for a code without a text.
std::string SocketErrorText(int code);

}  // namespace net
