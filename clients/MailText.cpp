/*
 * Implements the pure helpers that the header declares. Values bound for a command or header line
 * are checked for, or cleared of, line breaks. Addresses are checked and split, the socket's local
 * address is formatted for HELO, and base64 wraps OpenSSL's block encoder and decoder. The log-in
 * digests are CRAM-MD5 (HMAC-MD5) and APOP (MD5), plus a truncated SHA-256 digest, all rendered by
 * Hex. The functions keep no state between calls.
 */
#include "clients/MailText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <cstdio>

#include "mime/HeaderUtil.h"

namespace mail {

namespace {

// Each byte becomes two lower-case digits, high nibble first: 0xA5 gives "a5".
std::string Hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string Hash(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An OpenSSL failure gives an empty string, and Digest then returns it as well, since the substr
  // of an empty string is empty.
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return std::string();
  return Hex(out, n);
}

}  // namespace

// The set is built with length 3 so that the NUL counts as one of its characters instead of ending
// the literal.
bool HasLineBreak(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos; }

std::string OneLine(std::string_view value) {
  std::string out(value);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

bool IsBareAddress(std::string_view address) {
  if (address.empty() || address.size() > 254) return false;
  for (unsigned char c : address)
    if (c <= ' ' || c == 127 || c == '<' || c == '>' || c == ',') return false;
  return true;
}

std::vector<std::string> BareAddresses(std::string_view text) {
  std::vector<std::string> out;
  std::string piece;
  bool quoted = false;
  int angle = 0;
  // Leading blanks are cut, and a piece holding only blanks adds nothing, so "a@x,,b@y" yields two
  // addresses. The parsed address is kept when ParseAddress found one, otherwise the trimmed piece
  // as written.
  auto take = [&]() {
    size_t a = piece.find_first_not_of(" \t");
    if (a != std::string::npos) {
      std::string trimmed = piece.substr(a);
      mime::cAddress parsed = mime::ParseAddress(trimmed, 255, 40);
      out.push_back(parsed.hasAddress ? parsed.address : trimmed);
    }
    piece.clear();
  };
  for (char c : text) {
    // A quote inside angle brackets does not toggle quoting, and while quoted, commas and brackets
    // stay in the piece: "\"B, A\" <a@x>" remains one piece.
    if (c == '"' && angle == 0) quoted = !quoted;
    if (!quoted) {
      if (c == '<') ++angle;
      if (c == '>' && angle > 0) --angle;
      if (c == ',' && angle == 0) {
        take();
        continue;
      }
    }
    piece += c;
  }
  // The last piece has no comma after it; an empty text yields an empty vector.
  take();
  return out;
}

std::string LocalAddressLiteral(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  char text[INET6_ADDRSTRLEN] = {};
  if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (local.ss_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text, sizeof text);
      return std::string("[") + text + "]";
    }
    if (local.ss_family == AF_INET6) {
      auto* six = reinterpret_cast<sockaddr_in6*>(&local);
      // A v4-mapped address is shown as plain IPv4, read from the last four of its sixteen bytes.
      if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
        inet_ntop(AF_INET, &six->sin6_addr.s6_addr[12], text, sizeof text);
        return std::string("[") + text + "]";
      }
      inet_ntop(AF_INET6, &six->sin6_addr, text, sizeof text);
      return std::string("[IPv6:") + text + "]";
    }
  }
  return "[127.0.0.1]";
}

std::string Base64(std::string_view data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes: 5 bytes give 4*(7/3)+1 = 9, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

bool FromBase64(std::string_view text, std::string& data) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
  // Trailing blanks and carriage returns are already cut, so only the base64 body must be a
  // multiple of four.
  if (text.size() % 4 != 0) return false;
  data.assign(text.size() / 4 * 3 + 1, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts each '=' as a zero byte, so they are subtracted: "YQ==" decodes to 3
  // bytes, pad is 2, leaving "a".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  data.resize(size_t(n) - pad);
  return true;
}

std::string CramMd5(const std::string& user, const std::string& password, const std::string& challenge) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_md5(), password.data(), int(password.size()), reinterpret_cast<const unsigned char*>(challenge.data()),
            challenge.size(), mac, &n))
    return std::string();
  return user + " " + Hex(mac, n);
}

std::string ApopDigest(const std::string& stamp, const std::string& password) {
  return Hash(EVP_md5(), stamp + password);
}

std::string ApopStamp(std::string_view greeting) {
  size_t open = greeting.find('<');
  if (open == greeting.npos) return std::string();
  size_t close = greeting.find('>', open);
  // A stamp spanning more than 201 characters is treated as none.
  if (close == greeting.npos || close - open > 200) return std::string();
  std::string stamp(greeting.substr(open, close - open + 1));
  if (stamp.find('@') == std::string::npos || HasLineBreak(stamp)) return std::string();
  return stamp;
}

// The 32 characters are the first 16 bytes of the SHA-256 hash.
std::string Digest(std::string_view data) { return Hash(EVP_sha256(), data).substr(0, 32); }

}  // namespace mail
