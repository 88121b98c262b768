// The store's fixed collation: Swedish letter order, case as a tie-break.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "store/Collate.h"

namespace {

int Collate(const std::string& a, const std::string& b) {
    return store::CollateText(a.c_str(), a.size() + 1, b.c_str(), b.size() + 1);
}

// Texts in ISO 8859-1 (the store's character set).
const std::string kAring = "\xE5", kAuml = "\xE4", kOuml = "\xF6";
const std::string kAringU = "\xC5", kAumlU = "\xC4", kOumlU = "\xD6";

TEST(Collate, PairsOrderAsSwedishNames) {
    static const struct { std::string less, more; } cases[] = {
        {"anna", "bertil"},
        {"zorro", kAring + "ke"},                  // å after z
        {kAring + "ke", kAuml + "rlig"},           // å before ä
        {kAuml + "rlig", kOuml + "rjan"},          // ä before ö
        {"Zeta", kAumlU + "ngel"},                 // upper case too
        {"anna", "Anna"},                          // case breaks a tie, lower first
        {"Anna", "annb"},                          // ... but only a tie
        {"Bo", "bob"},                             // prefix first
        {" Brevl" + kAring + "dor", "Brevl" + kAring + "da"},  // leading blank first
        {"1 stycke", "abc"},                       // digits before letters
        {"a.b", "a1"},                             // punctuation before digits
        {"e", "\xE9"},                             // é with e, after it
        {"\xE9t", "f"},                            // é is still an e
        {"x", "\xFC"},                             // ü sorts as y
        {"\xFC", "z"},
        {"\xE6", kOuml},                           // æ with ä
        {kOuml, "\xF8"},                           // ø with ö, after it
        {kOuml + "st", kOumlU + "st"},
        {"", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_LT(Collate(c.less, c.more), 0) << c.less << " < " << c.more;
        EXPECT_GT(Collate(c.more, c.less), 0) << c.more << " > " << c.less;
    }
}

TEST(Collate, EqualOnlyWhenBytesEqual) {
    EXPECT_EQ(Collate("Kalle", "Kalle"), 0);
    EXPECT_NE(Collate("Kalle", "kalle"), 0);
    EXPECT_NE(Collate("\xC5sa", "\xE5sa"), 0);
}

TEST(Collate, SortsAListOfNames) {
    std::vector<std::string> names = {
        kOumlU + "sten", "Adam", kAumlU + "rla", "adam", "Zack", kAringU + "sa", "Bertil", "bertil",
        "Eva", "\xC9lise", "Olle", kAring + "sa",  // \xC9lise: \xC9 is an E, l < v
    };
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return Collate(a, b) < 0; });
    const std::vector<std::string> expected = {
        "adam", "Adam", "bertil", "Bertil", "\xC9lise", "Eva", "Olle", "Zack",
        kAring + "sa", kAringU + "sa", kAumlU + "rla", kOumlU + "sten",
    };
    EXPECT_EQ(names, expected);
}

TEST(Collate, StopsAtTheFieldCapacity) {
    // Fields are fixed-size: an unterminated field ends at its capacity.
    const char a[4] = {'a', 'b', 'c', 'd'};
    const char b[5] = {'a', 'b', 'c', 'e', 0};
    EXPECT_EQ(store::CollateText(a, 3, b, 3), 0);
    EXPECT_LT(store::CollateText(a, 4, b, 5), 0);
}

TEST(Collate, FoldsLatin1Case) {
    EXPECT_EQ(store::FoldLatin1('A'), 'a');
    EXPECT_EQ(store::FoldLatin1(0xC5), 0xE5);
    EXPECT_EQ(store::FoldLatin1(0xD6), 0xF6);
    EXPECT_EQ(store::FoldLatin1(0xD7), 0xD7);  // ×
    EXPECT_EQ(store::FoldLatin1('1'), '1');
}

}  // namespace
