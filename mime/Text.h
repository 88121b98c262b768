// Small text routines of the MIME reader: case-blind comparison, header
// values and parameters, and the cleaning of names taken from a message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool ContainsNoCase(std::string_view text, std::string_view word);
size_t FindNoCase(std::string_view text, std::string_view word, size_t from);

std::string_view TrimBlanks(std::string_view text);          // blanks, tabs, CR, LF both ends
std::string_view TrimTrailing(std::string_view text);        // the same at the end only
std::string TrimTrailingBlanks(std::string text);            // blanks at the end
// A header value: leading blanks and tabs skipped, cut to `limit`, trailing
// white space removed.
std::string_view CutValue(std::string_view value, size_t limit);
// "Name: value" with the name matched without regard to case.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view& value);
// Items of a value split at ";" outside double quotes, each with leading
// blanks and tabs skipped and trailing ones removed.
std::vector<std::string_view> SplitParameters(std::string_view value);
// "name=value" (blanks around "=" allowed); false without "=".
bool SplitParameter(std::string_view item, std::string_view& name, std::string_view& value);
std::string_view Unquote(std::string_view value);  // one pair of surrounding double quotes
int ReadNumber(std::string_view text);              // leading digits, bounded
uint32_t HashText(std::string_view text);           // stable (FNV-1a)
std::string DecodePercent(std::string_view text);   // %XX escapes

// Text from a message made safe to keep: control characters become "_",
// cut to `limit`.
std::string PlainText(std::string_view text, size_t limit);
// A plain file name: the text after the last "/" or "\", control characters
// as "_", cut to `limit`; "" for nothing usable ("", ".", "..").
std::string PlainFileName(std::string_view text, size_t limit);
// "begin MODE NAME" with an octal mode (three or four digits, not 0).
bool IsUuBeginLine(std::string_view line, std::string_view& name);
// "end" or "END" and nothing after it but white space: a data line of 37
// bytes may well begin with "end".
bool IsUuEndLine(std::string_view line);

}  // namespace mime
