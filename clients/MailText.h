// The small pure pieces of the mail client: addresses as SMTP wants them,
// values safe to write into a command or a header line, the digests of
// the log-ins and of a letter.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mail {

// Whether the value holds a carriage return, a line feed or a NUL: such a
// value would end a command or a header line early.
bool HasLineBreak(std::string_view value);
// The value with every carriage return, line feed and NUL made a blank.
std::string OneLine(std::string_view value);

// Whether `address` can stand between "<" and ">" in MAIL or RCPT: not
// empty, no blank, control character, "<", ">" or ",".
bool IsBareAddress(std::string_view address);
// The bare addresses of a recipient text: split at the commas outside
// quotes and angle brackets ("a@x,b@y", "Name <a@x>", "\"B, A\" <a@x>").
std::vector<std::string> BareAddresses(std::string_view text);

// "[a.b.c.d]" (or "[IPv6:...]") of the socket's local address, the name
// a client without a host name of its own gives in HELO; "[127.0.0.1]"
// when it cannot be read.
std::string LocalAddressLiteral(int fd);

std::string Base64(std::string_view data);
// false for text that is not base64.
bool FromBase64(std::string_view text, std::string& data);
// The CRAM-MD5 answer: user, a blank and the HMAC-MD5 of the challenge in
// lower-case hexadecimal.
std::string CramMd5(const std::string& user, const std::string& password, const std::string& challenge);
// The APOP digest: MD5 of the greeting's stamp and the password, hex.
std::string ApopDigest(const std::string& stamp, const std::string& password);
// The "<...>" stamp of a POP3 greeting, "" when none.
std::string ApopStamp(std::string_view greeting);
// 32 hexadecimal characters that stand for the bytes.
std::string Digest(std::string_view data);

}  // namespace mail
