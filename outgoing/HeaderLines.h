// Header lines of an outgoing letter or article as strict servers take
// them: no raw 8-bit byte in any header (such words go out as RFC 2047
// encoded words in ISO-8859-1, none longer than 75 characters), no line
// over 998 bytes (long lines are folded at blanks), and nothing in a value
// that could end the line or the message early (CR, LF and NUL).
#pragma once

#include <string>
#include <string_view>

namespace outgoing {

// The value with every run of words that hold a byte outside printable
// US-ASCII written as encoded words. `comment`: the value stands inside a
// "( )" comment, so parentheses, backslashes and double quotes in such a
// run are encoded too (and a word holding one of them counts as such).
std::string EncodeHeaderWords(std::string_view value, bool comment);

// "Name: value" with CR LF, folded before blanks so that lines stay within
// 78 bytes where the words allow and never pass 998. False when a single
// word is too long for any line (nothing is written to `lines` then).
bool FoldHeaderLine(std::string_view name, std::string_view value, std::string& lines);

// A dot-atom host name as message identifiers need it: letters, digits and
// the other atom characters between single dots ("::1", "host:port" and ""
// are not).
bool IsDotAtom(std::string_view host);

}  // namespace outgoing
