/*
 * Looks numbered texts up in a compiled-in table by binary search and returns them converted from
 * UTF-8 to Latin-1.
 */
#include "app/Strings.h"

#include <algorithm>
#include <iterator>

#include "app/Latin1.h"

namespace {

struct cStringEntry {
  int id;
  const char* utf8;
};

constexpr cStringEntry kStrings[] = {
#include "app/StringTable.inc"
};

const cStringEntry* Find(int id) {
  // lower_bound needs the table sorted by ascending id; an out-of-order entry makes lookups miss.
  auto it = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                             [](const cStringEntry& e, int wanted) { return e.id < wanted; });
  return it != std::end(kStrings) && it->id == id ? it : nullptr;
}

}  // namespace

std::string LoadString(int id) {
  const cStringEntry* e = Find(id);
  return e ? Utf8ToLatin1(e->utf8) : std::string();
}

bool HasString(int id) { return Find(id) != nullptr; }
