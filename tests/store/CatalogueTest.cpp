// Pure rules of the store: table names, record comparison, name hash,
// person keys and display names, the folder layout file.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "store/Catalogue.h"
#include "store/Layout.h"
#include "store/Records.h"

using namespace store;

namespace {

// Flags are written before NormalizeUserKey, so a numeric bit passed in is overwritten by what the
// key itself decides; the NormalizeUserKey test below depends on this order. Every other byte of
// the User::Size row starts at zero.
std::vector<unsigned char> Person(const std::string& key, const std::string& name = "",
                                  uint32_t flags = 0) {
    std::vector<unsigned char> r(User::Size, 0);
    SetU32(r.data(), User::Flags, flags);
    SetText(r.data(), User::Key, User::KeyCap, key);
    SetText(r.data(), User::FullName, User::FullNameCap, name);
    NormalizeUserKey(r.data());
    return r;
}

// TableName and CatalogueName cover different ranges. TableName gives "free" for 0, "all" for -1
// and "?" for 23 or 99. CatalogueName still names 27 and gives nullptr at 28. The RecordSize
// checks fix the row sizes of three tables.
TEST(Catalogue, TableNames) {
    EXPECT_STREQ(TableName(0), "free");
    EXPECT_STREQ(TableName(1), "TABLE_TOP");
    EXPECT_STREQ(TableName(9), "TABLE_TEXT");
    EXPECT_STREQ(TableName(22), "TABLE_COND");
    EXPECT_STREQ(TableName(23), "?");
    EXPECT_STREQ(TableName(-1), "all");
    EXPECT_STREQ(TableName(99), "?");
    EXPECT_STREQ(CatalogueName(27), "TABLE_FETCH");
    EXPECT_EQ(CatalogueName(28), nullptr);
    EXPECT_EQ(RecordSize(TABLE_BBS), 290);
    EXPECT_EQ(RecordSize(TABLE_USER), 2568);
    EXPECT_EQ(RecordSize(TABLE_TEXT), 918);
}

// SetI32 at offset 3 writes -2 as FE FF FF FF over bytes 3 to 6, low byte first, at an odd offset.
// SetText with capacity 4 keeps three characters and a terminating NUL, so "abcdef" reads back as
// "abc".
TEST(Catalogue, AccessorsAreLittleEndianAndUnaligned) {
    unsigned char r[16] = {};
    SetI32(r, 3, -2);
    EXPECT_EQ(r[3], 0xFE);
    EXPECT_EQ(r[6], 0xFF);
    EXPECT_EQ(GetI32(r, 3), -2);
    SetI16(r, 9, 0x1234);
    EXPECT_EQ(r[9], 0x34);
    EXPECT_EQ(GetI16(r, 9), 0x1234);
    SetText(r, 0, 4, "abcdef");
    EXPECT_EQ(GetText(r, 0, 4), "abc");
}

// Only password bytes are zeroed. For TABLE_USER the password lies past ShortSize, so a short row
// is left as it is. A buffer that ends before the field offset is not written at all.
TEST(Catalogue, BlankSecretsClearsOnlyPasswords) {
    unsigned char luser[Luser::Size];
    std::memset(luser, 'x', sizeof luser);
    BlankSecrets(TABLE_LUSER, luser, Luser::Size);
    for (int i = 0; i < Luser::Size; ++i)
        EXPECT_EQ(luser[i], i >= Luser::Password && i < Luser::Password + Luser::PasswordCap ? 0 : 'x') << i;
    std::vector<unsigned char> own(User::Size, 'y');
    BlankSecrets(TABLE_USER, own.data(), User::Size);
    EXPECT_EQ(own[User::Password], 0);
    // Bytes 0 to 15 of the user password are zero and byte 16 is not, so the field is 16 bytes
    // wide.
    EXPECT_EQ(own[User::Password + 15], 0);
    EXPECT_EQ(own[User::Password + 16], 'y');
    EXPECT_EQ(own[User::Login], 'y');
    std::vector<unsigned char> ordinary(User::ShortSize, 'y');  // no settings part: untouched
    BlankSecrets(TABLE_USER, ordinary.data(), User::ShortSize);
    EXPECT_EQ(std::count(ordinary.begin(), ordinary.end(), 'y'), User::ShortSize);
    unsigned char part[10] = {1, 2, 3};
    BlankSecrets(TABLE_LUSER, part, 10);  // shorter than the field offset
    EXPECT_EQ(part[2], 3);
}

// The engine may decode a stored row only as far as RecordKeyBytes says:
// rows cut there must compare as the whole rows do, for every table with a
// rule of its own and every key (persons differ by key). Random rows with
// names of a few letters, so that equal names, case and accents and the
// numeric and friend flags all come up.
TEST(Catalogue, RecordsCutAtTheirKeyBytesCompareAsWholeRows) {
    // The fixed seed makes every failing row come up again on each run.
    std::mt19937 rng(11);
    const unsigned char letters[] = {'a', 'A', 'b', 0xE5, 0xC5, 0xF6, '1', ' '};
    auto row = [&](int size) {
        std::vector<unsigned char> r(static_cast<size_t>(size), 0);
        // One byte in four is fully random; the rest come from the letter set, so names often
        // collide or differ only in case.
        for (auto& b : r) b = static_cast<unsigned char>(rng() % 4 == 0 ? rng() : letters[rng() % 8]);
        // Short texts: a NUL early in most of the name fields.
        for (int at = 0; at < size; at += 1 + int(rng() % 5))
            if (rng() % 3 == 0) r[size_t(at)] = 0;
        return r;
    };
    const int tables[] = {TABLE_LUSER, TABLE_BBS, TABLE_USER, TABLE_GROUP, TABLE_CONF, TABLE_SUBJ, TABLE_TEXT,
                          TABLE_SEND};
    for (int table : tables)
        for (int key = 0; key <= 7; ++key) {
            // The compare of this table and key may only depend on the first cut bytes of a row.
            // The asserts require 0 < cut <= size for every table listed.
            int cut = RecordKeyBytes(table, key), size = RecordSize(table);
            ASSERT_GT(cut, 0) << table;
            ASSERT_LE(cut, size) << table;
            for (int i = 0; i < 300; ++i) {
                auto a = row(size), b = row(size);
                if (table == TABLE_USER) {  // the numeric and friend bits and a number as persons have them
                    SetU32(a.data(), User::Flags, rng() % 2 ? 1u << User::NumericBit : 0u);
                    SetU32(b.data(), User::Flags, rng() % 2 ? 1u << User::FriendBit : 0u);
                    // b's Number is a's, or one more or one less, so numeric keys often tie or
                    // differ by one.
                    SetI32(b.data(), User::Number, GetI32(a.data(), User::Number) + int32_t(rng() % 3) - 1);
                }
                // One pair in four shares its key bytes, so ties come up and the tie-breaks must
                // also stay inside the cut.
                if (rng() % 4 == 0) std::copy(a.begin(), a.begin() + cut, b.begin());
                // Only the sign is compared, because the magnitude of a result may differ between
                // cut and whole rows.
                auto sign = [](int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; };
                // The first check cuts only b; the second, below, cuts both rows.
                EXPECT_EQ(sign(CompareRecords(table, key, a.data(), size, b.data(), size)),
                          sign(CompareRecords(table, key, a.data(), size, b.data(), cut)))
                    << "table " << table << " key " << key << " row " << i;
                EXPECT_EQ(sign(CompareRecords(table, key, a.data(), size, b.data(), size)),
                          sign(CompareRecords(table, key, a.data(), cut, b.data(), cut)))
                    << "table " << table << " key " << key << " row " << i;
            }
        }
    // A zero means no cut. That is why the loop above asserts cut > 0 only for the tables that
    // have a rule of their own.
    EXPECT_EQ(0, RecordKeyBytes(TABLE_SENR, 1));  // compared whole
}

// Each byte is taken signed and folded in as h = (h * 64 + c) % 1030301. For example "ab" gives 97
// * 64 + 98 = 6306. Because % keeps the sign of the dividend, negative bytes drive the hash
// negative.
TEST(Catalogue, NameHash) {
    static const struct { const char* name; int32_t hash; } cases[] = {
        {"", 0},
        {"a", 97},
        {"ab", (97 * 64 + 98) % 1030301},
        {"abc", ((97 * 64 + 98) % 1030301 * 64 + 99) % 1030301},
        {"\xE5", -27},                    // bytes are signed
        {"a\xE5", (97 * 64 - 27) % 1030301},
    };
    for (const auto& c : cases) EXPECT_EQ(NameHash(c.name, 80), c.hash) << c.name;
    // A long name wraps inside the modulus, never overflows.
    std::string longName(79, '\x80');
    int32_t h = NameHash(longName.c_str(), 80);
    EXPECT_GT(h, -1030301);
    EXPECT_LE(h, 0);
    std::string z(79, 'z');
    EXPECT_LT(NameHash(z.c_str(), 80), 1030301);
}

// A key made only of decimal digits that fits int32 sets the numeric bit and Number. An empty key
// counts as numeric with 0. A sign, a blank, a letter or a value past INT32_MAX leaves a text key
// with Number 0.
TEST(Catalogue, NormalizeUserKey) {
    static const struct { const char* key; bool numeric; int32_t number; } cases[] = {
        {"4711", true, 4711},
        {"4711a", false, 0},
        {"", true, 0},
        {"0", true, 0},
        {"anna@example.org", false, 0},
        {"2147483647", true, INT32_MAX},
        {"2147483648", false, 0},          // does not fit: a text key
        {"99999999999999999999", false, 0},
        {"-5", false, 0},
        {" 5", false, 0},
    };
    for (const auto& c : cases) {
        // The numeric bit is set beforehand, so each text-key case shows that NormalizeUserKey
        // clears it.
        auto r = Person(c.key, "", 1u << User::NumericBit);  // stale flag is reset
        EXPECT_EQ(GetBit(r.data(), User::Flags, User::NumericBit), c.numeric) << c.key;
        EXPECT_EQ(GetI32(r.data(), User::Number), c.number) << c.key;
    }
}

TEST(Catalogue, UserDisplayName) {
    static const struct { const char* name; const char* key; const char* shown; } cases[] = {
        {"Anna", "4711", "Anna <4711>"},
        {"Anna", "anna", "Anna (anna)"},
        {"Anna", "0", "Anna"},
        {"Anna", "", "Anna"},
        {"", "anna@example.org", "anna@example.org"},
        {"", "", "???"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserDisplayName(Person(c.key, c.name).data()), c.shown) << c.name << "/" << c.key;
    // The name is cut to 60 characters in the bracketed forms.
    std::string longName(39, 'n');
    EXPECT_EQ(UserDisplayName(Person("x", longName).data()), longName + " (x)");
}

// Under key 1, numeric persons come first, ordered by Number, then text keys by text. Key 5 puts
// friends ahead of both. ShortSize rows are enough because the compared fields lie within them.
TEST(Catalogue, PersonsSortNumericFirstThenByText) {
    auto n4711 = Person("4711"), n12 = Person("12"), anna = Person("anna"), bo = Person("Bo");
    auto cmp = [](const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int key) {
        return CompareRecords(TABLE_USER, key, a.data(), User::ShortSize, b.data(), User::ShortSize);
    };
    EXPECT_LT(cmp(n12, n4711, 1), 0);   // by number, not text ("12" vs "4711" agree, try more)
    auto n9 = Person("9");
    EXPECT_LT(cmp(n9, n12, 1), 0);      // 9 < 12 numerically, though "9" > "12" as text
    EXPECT_LT(cmp(n4711, anna, 1), 0);  // numeric before text
    EXPECT_LT(cmp(anna, bo, 1), 0);
    auto friendBo = Person("Bo", "", 1u << User::FriendBit);
    EXPECT_LT(cmp(friendBo, n9, 5), 0);  // friends first under key 5 only
    EXPECT_GT(cmp(friendBo, n9, 1), 0);
}

// CONF and GROUP rows are compared on their name fields, and the expected orders match the
// collation tested in CollateTest.
TEST(Catalogue, RecordComparisonByTable) {
    unsigned char a[Conf::Size] = {}, b[Conf::Size] = {};
    SetText(a, Conf::Name, Conf::NameCap, "zorro");
    SetText(b, Conf::Name, Conf::NameCap, "\xE4ppel");
    EXPECT_LT(CompareRecords(TABLE_CONF, 0, a, Conf::Size, b, Conf::Size), 0);
    unsigned char g1[Group::Size] = {}, g2[Group::Size] = {};
    SetText(g1, Group::Name, Group::NameCap, " Brevl\xE5" "dor");
    SetText(g2, Group::Name, Group::NameCap, "\xD6vrigt");
    EXPECT_LT(CompareRecords(TABLE_GROUP, 0, g1, Group::Size, g2, Group::Size), 0);
    // Other tables: bytes, shorter first.
    unsigned char s1[3] = {1, 2, 3}, s2[4] = {1, 2, 3, 0};
    // The two rows share a prefix of three equal bytes, so the 3-byte row sorts before the 4-byte
    // one.
    EXPECT_LT(CompareRecords(TABLE_SENR, 1, s1, 3, s2, 4), 0);
    // A search row shorter than the field is compared on what it holds.
    unsigned char shortRow[Luser::Identity + 3] = {};
    SetText(shortRow, Luser::Identity, 3, "bo");
    unsigned char full[Luser::Size] = {};
    SetText(full, Luser::Identity, Luser::IdentityCap, "bo");
    EXPECT_EQ(CompareRecords(TABLE_LUSER, 1, shortRow, sizeof shortRow, full, Luser::Size), 0);
}

// Each test process gets its own temp folder, named with its pid so parallel runs do not collide.
// TearDown deletes the folder.
class LayoutFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("orbalux-layout-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& service, const std::string& text) {
        std::string path = LayoutFilePath(dir_.string(), service);
        // The temporary ofstream is flushed and closed at the end of the statement, so the file is
        // complete before the test reads it.
        std::ofstream(path) << text;
        return path;
    }
    std::filesystem::path dir_;
};

// The cases expect "" for an empty name, "..", either slash, ".." inside a name, or a tab. A
// leading dot alone is accepted. A valid name becomes folder + "/" + name + ".txt".
TEST_F(LayoutFile, PathStaysInsideTheFolder) {
    static const struct { const char* name; bool ok; } cases[] = {
        {"KXJ LysKOM", true}, {"", false}, {"..", false}, {"../evil", false},
        {"a/b", false}, {"a\\b", false}, {"a..b", false}, {"tab\there", false},
        {".hidden", true},
    };
    for (const auto& c : cases) {
        std::string p = LayoutFilePath("/x/state", c.name);
        EXPECT_EQ(!p.empty(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(p, std::string("/x/state/") + c.name + ".txt");
        }
    }
}

// In the layout file a ";" line is a comment and "[name]" starts a folder. An entry begins at
// column 0 and may end in tab "*", the join mark. Lines starting with a blank or a tab are not
// entries. CRLF endings are accepted, and matching folds Latin-1 case.
TEST_F(LayoutFile, FindsSectionsAndJoinMarks) {
    std::string path = Write("Kom", "; comment\n[Datorer]\nLinux\t*\n  indented\n\n"
                                    "Unix\r\n[Fritid]\nM\xC5LA\n\tskip\n");
    static const struct { const char* conf; bool found; const char* folder; bool join; } cases[] = {
        {"Linux", true, "Datorer", true},
        {"linux", true, "Datorer", true},
        {"Unix", true, "Datorer", false},
        {"m\xE5la", true, "Fritid", false},  // Latin-1 case folding
        {"indented", false, "", false},
        {"skip", false, "", false},
        {"Other", false, "", false},
    };
    for (const auto& c : cases) {
        std::string folder;
        bool join = false;
        EXPECT_EQ(FindLayoutEntry(path, c.conf, folder, join), c.found) << c.conf;
        if (c.found) {
            EXPECT_EQ(folder, c.folder);
            EXPECT_EQ(join, c.join);
        }
    }
    std::string folder;
    bool join;
    // A missing file and an empty path both give false rather than an error.
    EXPECT_FALSE(FindLayoutEntry((dir_ / "missing.txt").string(), "Linux", folder, join));
    EXPECT_FALSE(FindLayoutEntry("", "Linux", folder, join));
}

}  // namespace
