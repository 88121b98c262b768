// Collate.cpp — the fixed order of text keys (ISO 8859-1, Swedish).
//
// FROZEN: stored record-key indexes are ordered by this table. Primary
// weight: the base letter (accents folded; å, ä/æ, ö/ø after z; ü as y),
// digits and other characters by their byte before letters; then case
// (lower first); then the bytes themselves.
#include "db/Format.h"

namespace dbformat {
namespace {

struct cCollateTable {
  uint16_t primary[256];
  uint8_t upper[256];
  cCollateTable() {
    for (int c = 0; c < 256; ++c) {
      primary[c] = (uint16_t)c;  // non-letters: by byte, all below letters
      upper[c] = 0;
    }
    auto letter = [&](int c, int base, bool isUpper) {
      primary[c] = (uint16_t)(0x100 + base);
      upper[c] = isUpper ? 1 : 0;
    };
    for (int i = 0; i < 26; ++i) {
      letter('a' + i, i, false);
      letter('A' + i, i, true);
    }
    const int z = 25;
    struct { const char* chars; int base; } folds[] = {
        {"\xE0\xE1\xE2\xE3", 0},  {"\xC0\xC1\xC2\xC3", 0},   // à á â ã
        {"\xE7", 2},              {"\xC7", 2},               // ç
        {"\xE8\xE9\xEA\xEB", 4},  {"\xC8\xC9\xCA\xCB", 4},   // è é ê ë
        {"\xEC\xED\xEE\xEF", 8},  {"\xCC\xCD\xCE\xCF", 8},   // ì í î ï
        {"\xF0", 3},              {"\xD0", 3},               // ð as d
        {"\xF1", 13},             {"\xD1", 13},              // ñ
        {"\xF2\xF3\xF4\xF5", 14}, {"\xD2\xD3\xD4\xD5", 14},  // ò ó ô õ
        {"\xF9\xFA\xFB", 20},     {"\xD9\xDA\xDB", 20},      // ù ú û
        {"\xFC\xFD\xFF", 24},     {"\xDC\xDD", 24},          // ü ý ÿ as y
        {"\xE5", z + 1},          {"\xC5", z + 1},           // å
        {"\xE4\xE6", z + 2},      {"\xC4\xC6", z + 2},       // ä æ
        {"\xF6\xF8", z + 3},      {"\xD6\xD8", z + 3},       // ö ø
        {"\xFE", 19},             {"\xDE", 19},              // þ as t
    };
    for (const auto& f : folds)
      for (const char* p = f.chars; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        letter(c, f.base, c < 0xE0);
      }
    primary[0xDF] = (uint16_t)(0x100 + 18);  // ß as s
  }
};

const cCollateTable& Table() {
  static const cCollateTable t;
  return t;
}

size_t TextLen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

}  // namespace

int CollateText(const char* a, size_t alen, const char* b, size_t blen) {
  const cCollateTable& t = Table();
  alen = TextLen(a, alen);
  blen = TextLen(b, blen);
  size_t n = alen < blen ? alen : blen;
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (size_t i = 0; i < n; ++i)
    if (t.primary[x[i]] != t.primary[y[i]]) return t.primary[x[i]] < t.primary[y[i]] ? -1 : 1;
  if (alen != blen) return alen < blen ? -1 : 1;
  for (size_t i = 0; i < n; ++i)
    if (t.upper[x[i]] != t.upper[y[i]]) return t.upper[x[i]] < t.upper[y[i]] ? -1 : 1;
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  return 0;
}

}  // namespace dbformat
