// The fixed ISO 8859-1 collation with Swedish order.
//
// FROZEN: the weights below are written into every index of every database.
// Changing any of them (or the order in which the levels are compared)
// silently corrupts the sort order of existing files. Add nothing, move
// nothing.
//
// Method: each byte has three weights. Level 1 (primary) is the letter
// itself, case and accent removed; level 2 tells accented forms from their
// base; level 3 is the case. Two texts are compared level by level over the
// whole text, then bytewise, so case only breaks ties ("anna" < "Anna" <
// "annb") and the Swedish letters follow z ("zebra" < "ära" < "öl").
#include "store/Collate.h"

#include <array>
#include <cstring>

namespace store {
namespace {

struct cWeight {
    unsigned short primary = 0;
    unsigned char accent = 0;
    unsigned char upper = 0;
};

// Primary weights: 1..31 control bytes; 32..254 blanks, punctuation and
// symbols (by byte value); 300+ digits; 400+ letters.
constexpr unsigned short kDigit = 300;
constexpr unsigned short kLetter = 400;
enum : unsigned short {
    kA = kLetter, kZ = kLetter + 25, kAring = kLetter + 26, kAuml = kLetter + 27,
    kOuml = kLetter + 28, kThorn = kLetter + 29,
};

unsigned short Letter(char c) { return (unsigned short)(kLetter + (c - 'a')); }

std::array<cWeight, 256> BuildWeights() {
    std::array<cWeight, 256> w{};
    for (int c = 1; c < 256; ++c) w[c].primary = (unsigned short)c;  // symbols: byte order
    for (int c = '0'; c <= '9'; ++c) w[c].primary = (unsigned short)(kDigit + (c - '0'));
    for (int c = 'a'; c <= 'z'; ++c) {
        w[c].primary = Letter(char(c));
        w[c - 32].primary = Letter(char(c));
        w[c - 32].upper = 1;
    }
    // Latin-1 letters: lower-case code, base letter, accent rank.
    struct cLatin { unsigned char lower; unsigned short primary; unsigned char accent; };
    static const cLatin latin[] = {
        {0xE0, Letter('a'), 1}, {0xE1, Letter('a'), 2}, {0xE2, Letter('a'), 3},
        {0xE3, Letter('a'), 4}, {0xE5, kAring, 0},      {0xE4, kAuml, 0},
        {0xE6, kAuml, 1},       {0xE7, Letter('c'), 1}, {0xE8, Letter('e'), 1},
        {0xE9, Letter('e'), 2}, {0xEA, Letter('e'), 3}, {0xEB, Letter('e'), 4},
        {0xEC, Letter('i'), 1}, {0xED, Letter('i'), 2}, {0xEE, Letter('i'), 3},
        {0xEF, Letter('i'), 4}, {0xF0, Letter('d'), 1}, {0xF1, Letter('n'), 1},
        {0xF2, Letter('o'), 1}, {0xF3, Letter('o'), 2}, {0xF4, Letter('o'), 3},
        {0xF5, Letter('o'), 4}, {0xF6, kOuml, 0},       {0xF8, kOuml, 1},
        {0xF9, Letter('u'), 1}, {0xFA, Letter('u'), 2}, {0xFB, Letter('u'), 3},
        {0xFC, Letter('y'), 1}, {0xFD, Letter('y'), 2}, {0xFE, kThorn, 0},
    };
    for (const cLatin& l : latin) {
        w[l.lower] = {l.primary, l.accent, 0};
        w[l.lower - 0x20] = {l.primary, l.accent, 1};  // À..Þ mirror à..þ
    }
    w[0xFF] = {Letter('y'), 3, 0};  // ÿ has no upper case in Latin-1
    w[0xDF] = {Letter('s'), 1, 0};  // ß
    w[0xD7].primary = 0xD7;         // × and ÷ stay symbols
    w[0xD7].accent = w[0xD7].upper = 0;
    w[0xF7] = {0xF7, 0, 0};
    return w;
}

const std::array<cWeight, 256>& Weights() {
    static const std::array<cWeight, 256> weights = BuildWeights();
    return weights;
}

size_t BoundedLength(const char* s, size_t n) { return s ? strnlen(s, n) : 0; }

}  // namespace

unsigned char FoldLatin1(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return (unsigned char)(c + 32);
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return (unsigned char)(c + 32);
    return c;
}

int CollateText(const char* a, size_t na, const char* b, size_t nb) {
    const auto& w = Weights();
    const unsigned char* pa = reinterpret_cast<const unsigned char*>(a);
    const unsigned char* pb = reinterpret_cast<const unsigned char*>(b);
    size_t la = BoundedLength(a, na), lb = BoundedLength(b, nb);
    size_t common = la < lb ? la : lb;
    for (size_t i = 0; i < common; ++i)
        if (w[pa[i]].primary != w[pb[i]].primary) return w[pa[i]].primary < w[pb[i]].primary ? -1 : 1;
    if (la != lb) return la < lb ? -1 : 1;
    for (size_t i = 0; i < common; ++i)
        if (w[pa[i]].accent != w[pb[i]].accent) return w[pa[i]].accent < w[pb[i]].accent ? -1 : 1;
    for (size_t i = 0; i < common; ++i)
        if (w[pa[i]].upper != w[pb[i]].upper) return w[pa[i]].upper < w[pb[i]].upper ? -1 : 1;
    int c = common ? std::memcmp(pa, pb, common) : 0;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace store
