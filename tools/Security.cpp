/*
 * Turns the security options of the service subcommand into changes to a service record and its
 * certificate pins, or into a certificate display. TakeSecurityOptions parses args into
 * cSecurityOptions, where -1 and empty strings mean unchanged. FollowPorts may then fill in a TLS
 * mode for a changed port. ApplySecurityOptions writes the modes and the password choice into the
 * record buffer and the pins into the store. Index 0 of each pair is the first connection and
 * index 1 the second, which only a mail service has.
 */
#include "tools/Security.h"

#include <cstdio>

#include "app/Latin1.h"
#include "clients/Certificate.h"
#include "runs/RunTable.h"
#include "store/Bbs.h"
#include "tools/Commands.h"

using namespace store;

const char* const kSecurityHelp =
    "  --tls none|starttls|tls        protection of the first connection (SMTP, NNTP)\n"
    "  --tls2 none|starttls|tls       protection of the second connection (POP3)\n"
    "  --allow-plain-password yes|no  whether a password may go over an unencrypted connection\n"
    "  --trust-certificate SHA256     trust the first server's certificate with this fingerprint\n"
    "                                 (self-signed servers; \"none\" forgets it)\n"
    "  --trust-certificate2 SHA256    the same for the second server\n"
    "  --show-certificate             print each server's certificate and change nothing\n";

namespace {

// The position in this array is the mode value that is stored: 0 none, 1 starttls, 2 tls.
const char* const kModeNames[] = {"none", "starttls", "tls"};

// Mode is left untouched when the text matches no name, so with the -1 default the result is
// false.
bool ModeFrom(const std::string& text, int& mode) {
  for (int m = 0; m < 3; ++m)
    if (text == kModeNames[m]) mode = m;
  return mode >= 0;
}

bool PinFrom(const std::string& text, std::string& pin) {
  // An absent option leaves the pin empty, meaning unchanged.
  if (text.empty()) return true;
  // Any other text goes through net::NormalFingerprint, and an empty result from it rejects the
  // value.
  pin = text == "none" ? std::string("none") : net::NormalFingerprint(text);
  return !pin.empty();
}

// Only the mail type counts as having a second connection.
bool HasSecond(const unsigned char* bbs) { return GetI16(bbs, Bbs::Type) == Bbs::Mail; }

}  // namespace

bool TakeSecurityOptions(std::vector<std::string>& args, cSecurityOptions& options, std::string& error) {
  static const char* const tlsNames[] = {"--tls", "--tls2"};
  static const char* const pinNames[] = {"--trust-certificate", "--trust-certificate2"};
  for (int which = 0; which < 2; ++which) {
    std::string mode = TakeOption(args, tlsNames[which]);
    if (!mode.empty() && !ModeFrom(mode, options.tls[which])) {
      error = std::string(tlsNames[which]) + " takes none, starttls or tls";
      return false;
    }
    if (!PinFrom(TakeOption(args, pinNames[which]), options.pin[which])) {
      error = std::string(pinNames[which]) + " takes a SHA-256 fingerprint (64 hex digits, colons allowed) or none";
      return false;
    }
  }
  std::string plain = TakeOption(args, "--allow-plain-password");
  if (!plain.empty()) {
    if (plain != "yes" && plain != "no") {
      error = "--allow-plain-password takes yes or no";
      return false;
    }
    options.plainPassword = plain == "yes";
  }
  options.show = TakeFlag(args, "--show-certificate");
  return true;
}

bool ChangesSecurity(const cSecurityOptions& o) {
  // show is left out because printing certificates alone changes nothing.
  return o.tls[0] >= 0 || o.tls[1] >= 0 || o.plainPassword >= 0 || !o.pin[0].empty() || !o.pin[1].empty();
}

void FollowPorts(unsigned char* bbs, bool port, bool port2, cSecurityOptions& options) {
  // A record that predates these settings gets nothing here; ApplySecurityOptions sets it up on
  // its first change.
  if (ConnSecurity(bbs, 0).legacy) return;
  const bool set[2] = {port, port2 && HasSecond(bbs)};
  for (int which = 0; which < 2; ++which) {
    // An explicit --tls for that connection takes precedence over the port.
    if (!set[which] || options.tls[which] >= 0) continue;
    // Never weaker than what the user chose before.
    int mode = DefaultTlsMode(uint16_t(GetI16(bbs, which == 0 ? Bbs::Port : Bbs::Port2)));
    // Example: the port set to 995 on a starttls connection (1) raises it to tls (2), while 587 on
    // a tls connection leaves tls in place.
    if (mode > ConnSecurity(bbs, which).tlsMode) options.tls[which] = mode;
  }
}

int ApplySecurityOptions(cBbs& db, int slot, unsigned char* bbs, const cSecurityOptions& options) {
  for (int which = 0; which < 2; ++which) {
    // Checked before anything is written, so a rejected second-connection option leaves the record
    // as it was.
    if ((options.tls[which] >= 0 || !options.pin[which].empty()) && which == 1 && !HasSecond(bbs)) {
      std::fprintf(stderr, "orbalux-tool service: only a mail service has a second connection\n");
      return 1;
    }
  }
  // The first change of a service from before these settings makes them:
  // its connections keep what they did until now.
  if (ChangesSecurity(options) && ConnSecurity(bbs, 0).legacy) {
    // Legacy services start from no encryption with plain passwords allowed, and the options below
    // then override these values.
    SetTlsMode(bbs, 0, 0);
    SetTlsMode(bbs, 1, 0);
    SetPlainPassword(bbs, true);
  }
  for (int which = 0; which < 2; ++which)
    if (options.tls[which] >= 0) SetTlsMode(bbs, which, options.tls[which]);
  if (options.plainPassword >= 0) SetPlainPassword(bbs, options.plainPassword == 1);
  int32_t id = GetI32(bbs, Bbs::Id);
  for (int which = 0; which < 2; ++which) {
    if (options.pin[which].empty()) continue;
    // The word none becomes an empty pin, which is passed to SetCertificatePin.
    std::string pin = options.pin[which] == "none" ? std::string() : options.pin[which];
    // Pins are stored after the record fields are set, so on this failure the mode changes are
    // already in the caller's buffer.
    if (db.SetCertificatePin(slot, id, which, pin) < 0) {
      std::fprintf(stderr, "orbalux-tool service: %s\n", Latin1ToUtf8(db.LastErrorLine()).c_str());
      return 1;
    }
  }
  return 0;
}

int ShowServiceCertificates(cBbs& db, int slot, const unsigned char* bbs) {
  cRunTable table;
  int result = 0;
  // Only mail services have a second connection to inspect.
  for (int which = 0; which < (HasSecond(bbs) ? 2 : 1); ++which) {
    std::string host = GetText(bbs, which == 0 ? Bbs::Host : Bbs::Host2, which == 0 ? Bbs::HostCap : Bbs::Host2Cap);
    int port = uint16_t(GetI16(bbs, which == 0 ? Bbs::Port : Bbs::Port2));
    int mode = ConnSecurity(bbs, which).tlsMode;
    std::printf("%s:%d\n", host.c_str(), port);
    // An unencrypted connection has no certificate; the hint names the option for this connection.
    if (mode == 0) {
      std::printf("  not encrypted (set --tls%s)\n", which ? "2" : "");
      continue;
    }
    // A new connection bound to entry 0 of the local run table, whose status text explains a
    // failed inspection below.
    cConnection connection;
    connection.Init(&db, &table, slot, 0);
    net::cCertificateInfo info;
    if (!net::InspectCertificate(connection, GetI16(bbs, Bbs::Type), which, host, port, mode, info)) {
      std::fprintf(stderr, "orbalux-tool service: %s:%d: %s\n", host.c_str(), port,
                   Latin1ToUtf8(table.Entry(0).StatusText()).c_str());
      // The failure is recorded, and the next connection is still shown.
      result = 1;
      continue;
    }
    std::printf("  subject  %s\n  issuer   %s\n  valid    %s - %s\n  SHA-256  %s\n", info.subject.c_str(),
                info.issuer.c_str(), info.notBefore.c_str(), info.notAfter.c_str(), info.sha256.c_str());
  }
  return result;
}
