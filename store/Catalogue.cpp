// The catalogue of the 27 tables and the comparison and key rules that are
// written into every database file. Changing any rule here changes the order
// of existing indexes, so these are frozen.
#include "store/Catalogue.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "store/Collate.h"
#include "store/Records.h"

namespace store {
namespace {

// Maps table numbers to names, record sizes, key orderings and key lengths, and keeps the user-row
// helpers that feed those orderings. CompareRecords picks a per-table rule built from bounded text
// collation, 32-bit field reads and a plain byte compare, and RecordKeyBytes gives how far into a
// row each rule reads. NormalizeUserKey sets the numeric bit and number that ComparePersons and
// UserDisplayName later read, so it must run on a user row before that row is ordered or shown.
const char* const kNames[kTableCount + 1] = {
    "free",        "TABLE_TOP",  "TABLE_LUSER", "TABLE_BBS",  "TABLE_LUBBS", "TABLE_USER",
    "TABLE_GROUP", "TABLE_CONF", "TABLE_SUBJ",  "TABLE_TEXT", "TABLE_OBJECT", "TABLE_REPLY",
    "TABLE_USCO",  "TABLE_LOCO", "TABLE_LOSU",  "TABLE_LOTE", "TABLE_RECE",  "TABLE_SEND",
    "TABLE_SENR",  "TABLE_RULE", "TABLE_LOG",   "TABLE_URL",  "TABLE_COND",  "TABLE_CHAT",
    "TABLE_CHAL",  "TABLE_UHDR", "TABLE_AUXI",  "TABLE_FETCH",
};

// Field of a row as a bounded text: rows shorter than the field end are
// compared on what they hold.
int CollateField(const unsigned char* a, int la, const unsigned char* b, int lb, int off,
                 int cap) {
    // Bytes of the field each row actually holds, clipped to the field's capacity; a row ending at
    // or before the offset holds none.
    size_t na = la > off ? size_t(la - off) : 0, nb = lb > off ? size_t(lb - off) : 0;
    if (na > size_t(cap)) na = size_t(cap);
    if (nb > size_t(cap)) nb = size_t(cap);
    // An empty field is collated as a single zero byte of length 1, so a row that ends at offset
    // 12 when the field starts at 12 sorts as an empty text.
    static const char empty[1] = {0};
    const char* pa = na ? reinterpret_cast<const char*>(a + off) : empty;
    const char* pb = nb ? reinterpret_cast<const char*>(b + off) : empty;
    return CollateText(pa, na ? na : 1, pb, nb ? nb : 1);
}

// A row too short to hold the four bytes reads as 0, so truncated rows still order
// deterministically.
int32_t FieldI32(const unsigned char* r, int len, int off) { return len >= off + 4 ? GetI32(r, off) : 0; }

// Callers subtract in 64 bits before taking the sign, so differences of extreme 32-bit values
// cannot wrap.
int Sign(int64_t d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Byte order on the common prefix, then the shorter row first: "ab" sorts before "abc".
int CompareBytes(const unsigned char* a, int la, const unsigned char* b, int lb) {
    int n = la < lb ? la : lb;
    int c = n > 0 ? std::memcmp(a, b, size_t(n)) : 0;
    if (c) return c < 0 ? -1 : 1;
    return Sign(int64_t(la) - lb);
}

// Persons: under key 5 friends first; then numeric keys first, by server
// number; the others by key text.
int ComparePersons(int key, const unsigned char* a, int la, const unsigned char* b, int lb) {
    // Flags are read once and reused for both the friend test and the numeric test.
    uint32_t fa = uint32_t(FieldI32(a, la, User::Flags)), fb = uint32_t(FieldI32(b, lb, User::Flags));
    if (key == 5) {
        bool ka = fa >> User::FriendBit & 1, kb = fb >> User::FriendBit & 1;
        if (ka != kb) return ka ? -1 : 1;
    }
    bool na = fa >> User::NumericBit & 1, nb = fb >> User::NumericBit & 1;
    if (na != nb) return na ? -1 : 1;
    // Both rows are numeric here, so server numbers alone decide; for example 42 sorts before 1000
    // although "1000" collates first as text.
    if (na) return Sign(int64_t(FieldI32(a, la, User::Number)) - FieldI32(b, lb, User::Number));
    return CollateField(a, la, b, lb, User::Key, User::KeyCap);
}

int CompareTexts(const unsigned char* a, int la, const unsigned char* b, int lb) {
    // Rows with flag bit 0 set sort first; then dates ascend, read as unsigned 32-bit values.
    bool ua = FieldI32(a, la, Text::Flags) & 1, ub = FieldI32(b, lb, Text::Flags) & 1;
    if (ua != ub) return ua ? -1 : 1;
    return Sign(int64_t(uint32_t(FieldI32(a, la, Text::Date))) - uint32_t(FieldI32(b, lb, Text::Date)));
}

}  // namespace

const char* TableName(int table) {
    if (table == -1) return "all";
    // Only indexes 0 to 22 are named here; higher table numbers and other negatives give "?",
    // while -1 stands for every table.
    if (table >= 0 && table <= 22) return kNames[table];
    return "?";
}

const char* CatalogueName(int table) {
    // Unlike TableName this covers the whole catalogue and excludes the unused slot 0.
    return table >= 1 && table <= kTableCount ? kNames[table] : nullptr;
}

int RecordSize(int table) {
    static const int sizes[kTableCount + 1] = {
        0,         Top::Size,  Luser::Size, Bbs::Size,  Lubbs::Size, User::Size, Group::Size,
        Conf::Size, Subj::Size, Text::Size,  Object::Size, Reply::Size, Usco::Size, Loco::Size,
        Losu::Size, Lote::Size, Rece::Size,  Send::Size, Senr::Size,  Rule::Size, Log::Size,
        Url::Size,  Cond::Size, Chat::Size,  Chal::Size, Uhdr::Size,  Auxi::Size, Fetch::Size,
    };
    // Slot 0 and out-of-range tables report size 0.
    return table >= 1 && table <= kTableCount ? sizes[table] : 0;
}

int CompareRecords(int table, int key, const unsigned char* a, int la, const unsigned char* b,
                   int lb) {
    switch (table) {
    case TABLE_LUSER: return CollateField(a, la, b, lb, Luser::Identity, Luser::IdentityCap);
    case TABLE_BBS: return CollateField(a, la, b, lb, Bbs::Name, Bbs::NameCap);
    case TABLE_USER: return ComparePersons(key, a, la, b, lb);
    case TABLE_GROUP: return CollateField(a, la, b, lb, Group::Name, Group::NameCap);
    case TABLE_CONF: return CollateField(a, la, b, lb, Conf::Name, Conf::NameCap);
    case TABLE_SUBJ: return CollateField(a, la, b, lb, Subj::Text, Subj::TextCap);
    case TABLE_TEXT: return CompareTexts(a, la, b, lb);
    case TABLE_SEND: return CollateField(a, la, b, lb, Send::Name, Send::NameCap);
    // Tables without a listed rule compare as raw bytes over the whole row.
    default: return CompareBytes(a, la, b, lb);
    }
}

// Gives the row prefix length each CompareRecords rule can read; 0 marks the raw byte compare,
// which reads whole rows, and the key number does not change the result.
int RecordKeyBytes(int table, int key) {
    switch (table) {
    case TABLE_LUSER: return Luser::Identity + Luser::IdentityCap;
    case TABLE_BBS: return Bbs::Name + Bbs::NameCap;
    case TABLE_USER: return std::max({User::Flags + 4, User::Number + 4, User::Key + User::KeyCap});
    case TABLE_GROUP: return Group::Name + Group::NameCap;
    case TABLE_CONF: return Conf::Name + Conf::NameCap;
    case TABLE_SUBJ: return Subj::Text + Subj::TextCap;
    case TABLE_TEXT: return std::max(Text::Flags, Text::Date) + 4;
    case TABLE_SEND: return Send::Name + Send::NameCap;
    default: (void)key; return 0;
    }
}

int32_t NameHash(const char* name, size_t cap) {
    int32_t hash = 0;
    // Bytes are sign-extended, so bytes above 127 lower the hash and it can turn negative; "AB"
    // gives 65, then 65*64+66 = 4226.
    for (size_t i = 0; i < cap && name[i]; ++i) {
        // 64 * 1030300 + 127 stays far inside 32 bits; C++ '%' keeps the
        // dividend's sign, as the stored hashes do.
        hash = (hash * 64 + int32_t(static_cast<signed char>(name[i]))) % 1030301;
    }
    return hash;
}

void BlankSecrets(int table, unsigned char* row, int len) {
    auto blank = [&](int off, int cap) {
        // Zeroes the secret up to its capacity or the end of the row, whichever comes first; rows
        // ending before the field are left as they are.
        if (len > off) std::memset(row + off, 0, size_t(len - off < cap ? len - off : cap));
    };
    if (table == TABLE_LUSER) blank(Luser::Password, Luser::PasswordCap);
    if (table == TABLE_USER) blank(User::Password, User::PasswordCap);
}

bool SameUserKey(const unsigned char* a, const unsigned char* b) {
    std::string ka = GetText(a, User::Key, User::KeyCap), kb = GetText(b, User::Key, User::KeyCap);
    // Equal length first, then an ASCII case-insensitive match, so "Bob" and "bOB" are the same
    // key.
    if (ka.size() != kb.size()) return false;
    for (size_t i = 0; i < ka.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(ka[i])) != std::tolower(static_cast<unsigned char>(kb[i])))
            return false;
    return true;
}

void NormalizeUserKey(unsigned char* user) {
    const char* key = reinterpret_cast<const char*>(user + User::Key);
    size_t len = strnlen(key, User::KeyCap);
    int64_t value = 0;
    bool numeric = true;
    // Only digits keep the key numeric, and values above INT32_MAX drop it: "007" gives 7, "12a"
    // and "2147483648" give non-numeric with number 0. An empty key skips the loop and stays
    // numeric with number 0.
    for (size_t i = 0; i < len && numeric; ++i) {
        if (key[i] < '0' || key[i] > '9') numeric = false;
        else if ((value = value * 10 + (key[i] - '0')) > INT32_MAX) numeric = false;
    }
    SetBit(user, User::Flags, User::NumericBit, numeric);
    SetI32(user, User::Number, numeric ? int32_t(value) : 0);
}

std::string UserDisplayName(const unsigned char* user) {
    std::string name = GetText(user, User::FullName, User::FullNameCap);
    std::string key = GetText(user, User::Key, User::KeyCap);
    if (name.empty()) return key.empty() ? "???" : key;
    if (key.empty()) return name;
    std::string shown = name.substr(0, 60);
    // Numeric keys with a nonzero number show in angle brackets after the first 60 characters of
    // the name; other keys show in parentheses, and the key "0" leaves the full name untruncated.
    if (GetBit(user, User::Flags, User::NumericBit) && GetI32(user, User::Number) != 0)
        return shown + " <" + key + ">";
    if (key != "0") return shown + " (" + key + ")";
    return name;
}

}  // namespace store
