/*
 * Keeps per-user settings as sections of case-insensitively named int or text values, read once
 * from one file and rewritten whole on every change. The constructor runs Load, which parses the
 * file into sections_ and counts the lines it cannot use. Each setter changes sections_ under
 * mutex_ and then calls SaveLocked to write everything back. Getters search through FindLocked
 * under the same mutex and give the caller's default when a value is missing or has the other
 * type.
 */
#include "platform/Settings.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/Paths.h"

namespace platform {
namespace {

int Fold(unsigned char c) { return std::tolower(c); }

// Strips blanks and tabs at both ends and a carriage return at the end, so lines of a file with
// CRLF line ends parse like LF ones.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts only a whole decimal int with an optional minus sign. "12abc", "+5" and values outside
// int range give false, so Load then tries them as quoted text.
bool ParseInt(std::string_view s, int& value) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Section and key names become part of the file's syntax: refuse the
// characters that would break a line apart.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\n' || c == '\r' || c == '=' || c == '[' || c == ']' || c == '\0') return false;
  return true;
}

}  // namespace

// Compares byte by byte after folding each byte to lower case; when one name is a prefix of the
// other, the shorter sorts first. So "ab" < "ABC", and "Key" and "KEY" are the same map key.
bool cNoCaseLess::operator()(std::string_view a, std::string_view b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = Fold(static_cast<unsigned char>(a[i])), y = Fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Quotes the text and escapes the quote, the backslash and the three named controls. Every other
// byte below 0x20, and 0x7f, becomes \xHH with upper-case digits; bytes from 0x80 up pass
// unchanged. Example: byte 0x1F gives hex[1] and hex[15], written \x1F.
std::string EscapeSettingText(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char hex[] = "0123456789ABCDEF";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Undoes EscapeSettingText. The value fails when it lacks quotes at both ends, holds an unescaped
// quote inside, or ends in a lone backslash; an unknown escape or a \x without two hex digits also
// fails. On failure, text may hold a partial result.
bool UnescapeSettingText(std::string_view quoted, std::string& text) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  text.clear();
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') return false;
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i >= body.size()) return false;
    switch (body[i]) {
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'x': {
        if (i + 2 >= body.size()) return false;
        int hi = HexDigit(body[i + 1]), lo = HexDigit(body[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // For \x1F this gives 1 * 16 + 15 = 31; i += 2 lands on the last digit, and the loop's ++i
        // moves past it.
        text += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

cSettings::cSettings(std::string path, Reporter report) : path_(std::move(path)), report_(std::move(report)) {
  // Runs inside the constructor, before any other thread can reach the object, so it fills
  // sections_ without taking mutex_.
  Load();
}

void cSettings::Report(const std::string& message) const {
  if (report_) report_(message);
}

void cSettings::Load() {
  std::string bytes;
  // Any read failure leaves the store empty. Only a missing file (ENOENT) passes silently; other
  // errno values are reported.
  if (!ReadFile(path_, bytes)) {
    if (errno != ENOENT) Report("Settings file " + path_ + " cannot be read: " + std::strerror(errno) + "; defaults are used");
    return;
  }
  Section* current = nullptr;
  int damaged = 0, firstDamaged = 0, lineNo = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line = Trim(std::string_view(bytes).substr(pos, end - pos));
    pos = end + 1;
    ++lineNo;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    bool ok = false;
    if (line.front() == '[') {
      // "[]" and names holding '[', ']', '=' or line breaks fail ValidName. A repeated header, in
      // any case, reopens the same section, because operator[] finds it through cNoCaseLess. Key
      // lines before the first valid header count as damaged, since current is still null.
      if (line.back() == ']' && ValidName(line.substr(1, line.size() - 2))) {
        current = &sections_[std::string(line.substr(1, line.size() - 2))];
        ok = true;
      }
    } else if (auto eq = line.find('='); current && eq != std::string_view::npos) {
      std::string_view key = Trim(line.substr(0, eq)), raw = Trim(line.substr(eq + 1));
      int number;
      std::string text;
      // The int parse comes first, so 42 is stored as an int while "42" in quotes stays text. A
      // later line with the same key overwrites the earlier one.
      if (!ValidName(key)) {
      } else if (ParseInt(raw, number)) {
        (*current)[std::string(key)] = number;
        ok = true;
      } else if (UnescapeSettingText(raw, text)) {
        (*current)[std::string(key)] = std::move(text);
        ok = true;
      }
    }
    // Counts every unusable line but keeps only the first one's number, for the single report
    // below.
    if (!ok && damaged++ == 0) firstDamaged = lineNo;
  }
  if (damaged)
    Report("Settings file " + path_ + ": " + std::to_string(damaged) + " damaged line(s) ignored, the first at line " +
           std::to_string(firstDamaged));
}

// Sections left empty by deletions are not written, so they vanish from the file while sections_
// still holds them. Integers are written bare and text always quoted, which keeps each value's
// type across a reload.
bool cSettings::SaveLocked() const {
  std::string out = "; Orbalux settings. Written by the program; edit only while it is not running.\n";
  for (const auto& [name, values] : sections_) {
    if (values.empty()) continue;
    out += "\n[" + name + "]\n";
    for (const auto& [key, value] : values) {
      out += key + "=";
      if (const int* n = std::get_if<int>(&value))
        out += std::to_string(*n);
      else
        out += EscapeSettingText(std::get<std::string>(value));
      out += '\n';
    }
  }
  if (!MakePrivateDir(DirName(path_)) || !WriteFileAtomic(path_, out)) {
    Report("Settings file " + path_ + " cannot be written: " + std::strerror(errno));
    return false;
  }
  return true;
}

const cSettings::Value* cSettings::FindLocked(std::string_view section, std::string_view key) const {
  auto s = sections_.find(section);
  if (s == sections_.end()) return nullptr;
  auto v = s->second.find(key);
  return v == s->second.end() ? nullptr : &v->second;
}

int cSettings::GetInt(std::string_view section, std::string_view key, int def) const {
  std::lock_guard lock(mutex_);
  const Value* v = FindLocked(section, key);
  if (!v) return def;
  if (const int* n = std::get_if<int>(v)) return *n;
  // The reporter runs while mutex_ is held, so it must not call back into this object.
  Report("Setting " + std::string(section) + "/" + std::string(key) + " holds text where a number belongs; default used");
  return def;
}

std::string cSettings::GetText(std::string_view section, std::string_view key, std::string_view def) const {
  std::lock_guard lock(mutex_);
  const Value* v = FindLocked(section, key);
  if (!v) return std::string(def);
  if (const std::string* s = std::get_if<std::string>(v)) return *s;
  Report("Setting " + std::string(section) + "/" + std::string(key) + " holds a number where text belongs; default used");
  return std::string(def);
}

bool cSettings::Has(std::string_view section, std::string_view key) const {
  std::lock_guard lock(mutex_);
  return FindLocked(section, key) != nullptr;
}

std::vector<std::string> cSettings::Keys(std::string_view section) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  if (auto s = sections_.find(section); s != sections_.end())
    for (const auto& entry : s->second) keys.push_back(entry.first);
  return keys;
}

bool cSettings::SetInt(std::string_view section, std::string_view key, int value) {
  if (!ValidName(section) || !ValidName(key)) return false;
  std::lock_guard lock(mutex_);
  sections_[std::string(section)][std::string(key)] = value;
  return SaveLocked();
}

bool cSettings::SetText(std::string_view section, std::string_view key, std::string_view value) {
  // "none" deletes before any name check. Delete of an absent name returns true without rewriting
  // the file.
  if (value == "none") return Delete(section, key);
  if (!ValidName(section) || !ValidName(key)) return false;
  std::lock_guard lock(mutex_);
  sections_[std::string(section)][std::string(key)] = std::string(value);
  return SaveLocked();
}

bool cSettings::Delete(std::string_view section, std::string_view key) {
  std::lock_guard lock(mutex_);
  auto s = sections_.find(section);
  if (s == sections_.end()) return true;
  auto v = s->second.find(key);
  if (v == s->second.end()) return true;
  s->second.erase(v);
  return SaveLocked();
}

bool cSettings::DeleteSection(std::string_view section) {
  std::lock_guard lock(mutex_);
  auto s = sections_.find(section);
  if (s == sections_.end()) return true;
  sections_.erase(s);
  return SaveLocked();
}

}  // namespace platform
