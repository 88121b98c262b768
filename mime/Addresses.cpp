// Address header values: the address and the display name (see HeaderUtil.h).
//
// Four forms, told by the text: "addr (Name)", "<addr>", "Name <addr>" or
// "\"Name\" <addr>", and a bare address.
#include <algorithm>
#include <cstring>

#include "mime/HeaderUtil.h"

namespace mime {
namespace {

// Only the first 511 bytes of a value are parsed; longer text is cut before any form is tried.
constexpr size_t kLookedAt = 511;

std::string_view TrimEnd(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Leaves room for a terminator: at most size - 1 bytes, and nothing for size 0; e.g. size 40 keeps
// 39.
std::string Cut(std::string_view s, size_t size) {
  if (size == 0) return {};
  return std::string(s.substr(0, std::min(s.size(), size - 1)));
}

}  // namespace

cAddress ParseAddress(std::string_view text, size_t addressSize, size_t nameSize) {
  cAddress result;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  if (text.size() > kLookedAt) text = text.substr(0, kLookedAt);
  auto setAddress = [&](std::string_view a) {
    result.address = Cut(a, addressSize);
    result.hasAddress = true;
  };
  auto setName = [&](std::string_view n) {
    result.name = Cut(n, nameSize);
    result.hasName = true;
  };

  size_t paren = text.find('(');
  // "bob@x (Bob)" gives the address bob@x and the name Bob.
  if (paren != std::string_view::npos && !text.starts_with('"')) {
    size_t end = text.find_first_of(" (");
    setAddress(text.substr(0, end));
    // The name is taken only when a space, not the parenthesis itself, ends the address.
    if (end != paren) {
      std::string_view inside = text.substr(paren + 1);
      inside = inside.substr(0, inside.find(')'));
      while (!inside.empty() && inside.front() == ' ') inside.remove_prefix(1);
      setName(inside);
    }
    return result;
  }
  if (text.starts_with('<')) {
    std::string_view inside = text.substr(1);
    setAddress(TrimEnd(inside.substr(0, inside.find('>'))));
    return result;
  }
  if (text.find('<') != std::string_view::npos) {
    std::string_view rest = text;
    while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
    size_t end = rest.find_first_of("\"<");
    std::string_view name = TrimEnd(rest.substr(0, end));
    // An empty name leaves both fields unset.
    if (name.empty()) return result;
    setName(name);
    // The address: the next token after the name, past its closing quote.
    rest = rest.substr(end);
    // For "Ann" <a@b> the leading quote goes, the name ends at the closing quote, and the address
    // is the next token after quotes, spaces and brackets: a@b.
    size_t start = rest.find_first_not_of(" <>\"");
    if (start == std::string_view::npos) return result;
    rest.remove_prefix(start);
    setAddress(rest.substr(0, rest.find_first_of(" <>")));
    return result;
  }
  setAddress(text.substr(0, text.find(' ')));
  return result;
}

void ParseAddress(const char* text, char* address, size_t addressSize, char* name, size_t nameSize) {
  if (!text) return;
  // strnlen reads at most 512 bytes of the string, one more than the parser keeps.
  cAddress found = ParseAddress(std::string_view(text, strnlen(text, kLookedAt + 1)), addressSize, nameSize);
  // Copying size + 1 bytes includes the terminator; Cut already kept the text below the buffer
  // size.
  if (found.hasAddress && address && addressSize) std::memcpy(address, found.address.c_str(), found.address.size() + 1);
  if (found.hasName && name && nameSize) std::memcpy(name, found.name.c_str(), found.name.size() + 1);
}

}  // namespace mime
