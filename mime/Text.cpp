// Small text routines of the MIME reader (see Text.h).
#include "mime/Text.h"

#include <strings.h>

#include "mime/Codecs.h"

namespace mime {
namespace {

// ASCII only: bytes outside A to Z, including those of 128 and above, pass unchanged.
unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// Returns -1 for anything but a hex digit, so callers test both digits before combining them.
int Hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Sizes are compared first, so a prefix never counts as equal; two empty views are equal without
// calling strncasecmp.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && (prefix.empty() || strncasecmp(text.data(), prefix.data(), prefix.size()) == 0);
}

// An empty word is found at from when from lies within the text. The cheap first-character test
// filters positions before strncasecmp, and the loop bound keeps every comparison inside text; for
// example FindNoCase("Content-Type", "TYPE", 0) gives 8.
size_t FindNoCase(std::string_view text, std::string_view word, size_t from) {
  if (word.empty()) return from <= text.size() ? from : std::string_view::npos;
  unsigned char first = Lower(static_cast<unsigned char>(word[0]));
  for (size_t i = from; i + word.size() <= text.size(); ++i) {
    if (Lower(static_cast<unsigned char>(text[i])) != first) continue;
    if (strncasecmp(text.data() + i, word.data(), word.size()) == 0) return i;
  }
  return std::string_view::npos;
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  return FindNoCase(text, word, 0) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsTrailingSpace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return TrimTrailing(text);
}

std::string_view TrimTrailing(std::string_view text) {
  while (!text.empty() && IsTrailingSpace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Only spaces are removed, not tabs; the string is taken by value and the trimmed copy returned.
std::string TrimTrailingBlanks(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Leading blanks and tabs go before the cut and trailing white space after it, so the result can
// be shorter than limit: "a b" with limit 2 is cut to "a " and ends as "a".
std::string_view CutValue(std::string_view value, size_t limit) {
  while (!value.empty() && IsBlank(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  if (value.size() > limit) value = value.substr(0, limit);
  return TrimTrailing(value);
}

// The value is everything after the name, leading blanks included.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view& value) {
  if (!StartsWithNoCase(line, name)) return false;
  value = line.substr(name.size());
  return true;
}

// The loop runs to i == size so that the last item is flushed too. A double quote only toggles the
// state, with no backslash escapes, so text/plain; name="a;b" gives two items, while an empty
// value or ";;" gives empty items.
std::vector<std::string_view> SplitParameters(std::string_view value) {
  std::vector<std::string_view> items;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') quoted = !quoted;
    if (i == value.size() || (value[i] == ';' && !quoted)) {
      std::string_view item = value.substr(start, i - start);
      while (!item.empty() && IsTrailingSpace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
      items.push_back(TrimTrailing(item));
      start = i + 1;
    }
  }
  return items;
}

// Only the first "=" splits, so "name = x=y" gives the name "name" and the value "x=y".
bool SplitParameter(std::string_view item, std::string_view& name, std::string_view& value) {
  size_t eq = item.find('=');
  if (eq == std::string_view::npos) return false;
  name = TrimBlanks(item.substr(0, eq));
  value = TrimBlanks(item.substr(eq + 1));
  return true;
}

// A lone opening quote, as in a value cut short, is dropped too; a lone closing quote is kept.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
  if (!value.empty() && value.front() == '"') return value.substr(1);
  return value;
}

// Reading stops at the first non-digit, so empty or non-numeric text gives 0, and the result is
// capped at 1000000000.
int ReadNumber(std::string_view text) {
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > 1000000000) return 1000000000;
  }
  return static_cast<int>(n);
}

uint32_t HashText(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return hash;
}

// An escape needs two hex digits after "%"; "%4" at the end or "%zz" stays as written, and "a%20b"
// becomes "a b".
std::string DecodePercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = Hex(static_cast<unsigned char>(text[i + 1])), low = Hex(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The cut comes before the replacement; bytes of 128 and above are kept as they are.
std::string PlainText(std::string_view text, size_t limit) {
  if (text.size() > limit) text = text.substr(0, limit);
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '_';
  return out;
}

// Directories are removed before the cut, so "C:\tmp\a.txt" gives "a.txt" and "dir/" gives "".
std::string PlainFileName(std::string_view text, size_t limit) {
  size_t slash = text.find_last_of("/\\");
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  std::string name = PlainText(text, limit);
  if (name.empty() || name == "." || name == "..") return {};
  return name;
}

// The prefix is case-sensitive and the mode must be followed by a blank or tab: "begin 644 a.txt"
// gives the name "a.txt", while "begin 000 a" is refused.
bool IsUuBeginLine(std::string_view line, std::string_view& name) {
  if (!line.starts_with("begin ")) return false;
  size_t i = 6;
  size_t digits = 0;
  bool nonzero = false;
  while (i < line.size() && line[i] >= '0' && line[i] <= '7') {
    nonzero = nonzero || line[i] != '0';
    ++i;
    ++digits;
  }
  if (digits < 3 || digits > 4 || !nonzero) return false;
  if (i >= line.size() || !IsBlank(static_cast<unsigned char>(line[i]))) return false;
  while (i < line.size() && IsBlank(static_cast<unsigned char>(line[i]))) ++i;
  name = TrimTrailing(line.substr(i));
  return !name.empty();
}

// Only all-lower or all-upper case counts: "End" and "endx" are refused, "end  " is accepted.
bool IsUuEndLine(std::string_view line) {
  if (!line.starts_with("end") && !line.starts_with("END")) return false;
  return TrimTrailing(line.substr(3)).empty();
}

}  // namespace mime
