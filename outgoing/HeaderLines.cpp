#include "outgoing/HeaderLines.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace outgoing {

namespace {

constexpr size_t kFoldAt = 78;
constexpr size_t kMaxLine = 998;
constexpr size_t kMaxWord = 75;
const char kPrefix[] = "=?ISO-8859-1?Q?";
const char kSuffix[] = "?=";

bool Plain(unsigned char c) { return c >= 33 && c <= 126; }

bool NeedsWord(std::string_view word, bool comment) {
  for (unsigned char c : word) {
    if (!Plain(c)) return true;
    if (comment && (c == '(' || c == ')' || c == '\\' || c == '"')) return true;
  }
  return false;
}

// Q encoding that is safe in text, phrases and comments alike.
std::string QChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
      c == '+' || c == '-' || c == '/')
    return std::string(1, char(c));
  if (c == ' ') return "_";
  char escape[4];
  std::snprintf(escape, sizeof escape, "=%02X", c);
  return escape;
}

// A run of text as encoded words of at most kMaxWord characters, separated
// by blanks (which decoders drop between encoded words).
std::string EncodeRun(std::string_view run) {
  std::string out, word;
  size_t room = kMaxWord - (sizeof kPrefix - 1) - (sizeof kSuffix - 1);
  for (unsigned char c : run) {
    std::string q = QChar(c);
    if (word.size() + q.size() > room) {
      if (!out.empty()) out += ' ';
      out += kPrefix + word + kSuffix;
      word.clear();
    }
    word += q;
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += kPrefix + word + kSuffix;
  }
  return out;
}

std::vector<std::string_view> SplitBlanks(std::string_view value) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  for (;;) {
    size_t blank = value.find(' ', pos);
    words.push_back(value.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos));
    if (blank == std::string_view::npos) return words;
    pos = blank + 1;
  }
}

}  // namespace

// Method: the value is cut at blanks into words; consecutive words that
// need encoding form one run (the blanks between them encoded inside it),
// so that decoding gives back exactly the text.
std::string EncodeHeaderWords(std::string_view value, bool comment) {
  std::vector<std::string_view> words = SplitBlanks(value);
  std::string out;
  for (size_t i = 0; i < words.size();) {
    if (!NeedsWord(words[i], comment) || words[i].empty()) {
      if (i > 0) out += ' ';
      out.append(words[i]);
      ++i;
      continue;
    }
    size_t j = i;
    while (j + 1 < words.size() && !words[j + 1].empty() && NeedsWord(words[j + 1], comment)) ++j;
    const char* begin = words[i].data();
    const char* end = words[j].data() + words[j].size();
    if (i > 0) out += ' ';
    out += EncodeRun(std::string_view(begin, size_t(end - begin)));
    i = j + 1;
  }
  return out;
}

bool FoldHeaderLine(std::string_view name, std::string_view value, std::string& lines) {
  std::vector<std::string_view> words = SplitBlanks(value);
  std::string out(name);
  out += ":";
  size_t lineStart = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    size_t lineLength = out.size() - lineStart;
    // Fold only before a blank that a word follows: a continuation line
    // never holds blanks alone.
    if (i > 0 && lineLength + 1 + words[i].size() > kFoldAt && !words[i].empty()) {
      out += "\r\n";
      lineStart = out.size();
    }
    out += ' ';
    out.append(words[i]);
    if (out.size() - lineStart > kMaxLine) return false;
  }
  out += "\r\n";
  lines += out;
  return true;
}

bool IsDotAtom(std::string_view host) {
  if (host.empty() || host.front() == '.' || host.back() == '.') return false;
  static const char kAtom[] = "!#$%&'*+-/=?^_`{|}~";
  char previous = 0;
  for (char c : host) {
    bool atom = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (c != '\0' && std::strchr(kAtom, c) != nullptr);
    if (c == '.') {
      if (previous == '.') return false;
    } else if (!atom) {
      return false;
    }
    previous = c;
  }
  return true;
}

}  // namespace outgoing
