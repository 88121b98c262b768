// The protection of a service's connections on the command line:
// `service … --tls MODE --tls2 MODE --allow-plain-password yes|no
// --trust-certificate SHA256 --trust-certificate2 SHA256 --show-certificate`.
#pragma once

#include <string>
#include <vector>

class cBbs;

struct cSecurityOptions {
  int tls[2] = {-1, -1};    // -1: unchanged
  int plainPassword = -1;   // -1 unchanged, 0 no, 1 yes
  std::string pin[2];       // a fingerprint to pin ("none" removes the pin)
  bool show = false;        // print the servers' certificates, change nothing
};

// The lines of --help for these options.
extern const char* const kSecurityHelp;

// Takes the options out of `args`; false with `error` on a bad value.
bool TakeSecurityOptions(std::vector<std::string>& args, cSecurityOptions& options, std::string& error);
// Whether any option asks for a change.
bool ChangesSecurity(const cSecurityOptions& options);
// A port set without its --tls option brings the mode that port is known
// for (995, 465 and 563: TLS at once; 587: STARTTLS) when that is stricter
// than the connection's mode, on a service that has these settings.
void FollowPorts(unsigned char* bbs, bool port, bool port2, cSecurityOptions& options);
// Applies the modes and the password choice to the service record (the
// caller writes it) and the pins to the store; 0, or 1 with a message
// on standard error.
int ApplySecurityOptions(cBbs& db, int slot, unsigned char* bbs, const cSecurityOptions& options);
// Connects to each connection of the service and prints its server's
// certificate (subject, issuer, dates, SHA-256); 0 when every one was shown.
int ShowServiceCertificates(cBbs& db, int slot, const unsigned char* bbs);
