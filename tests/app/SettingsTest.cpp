/*
 * Tests the sectioned settings store through handles opened on the test environment's settings
 * file. Each handle gets a callback that collects its problem reports. Values written through one
 * handle are read back through a fresh one, so each check covers the file on disk as well as the
 * handle in memory. The cases cover round trips of numbers and awkward text, file and folder
 * permissions, deleting keys and sections, damaged and unreadable files, refused names, concurrent
 * writers, the text unescaper and cUtil's built-in defaults.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TestEnv.h"
#include "app/Defaults.h"
#include "app/Util.h"
#include "platform/Paths.h"
#include "platform/Settings.h"

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  cTestEnv env;
  std::vector<std::string> reports;
  // Each call opens a new handle on the same file, and reports from every handle land in the one
  // shared vector.
  platform::cSettings Open() {
    return platform::cSettings(env.SettingsFile(), [this](const std::string& m) { reports.push_back(m); });
  }
};

TEST_F(SettingsTest, RoundTripKeepsValuesTypesAndAwkwardText) {
  {
    auto s = Open();
    EXPECT_TRUE(s.SetInt("Net", "Timeout", 90));
    EXPECT_TRUE(s.SetInt("Sort", "Conf", -1));
    // The text holds a newline, quotes, a backslash, a control byte, a tab and high bytes. Each of
    // these has to survive escaping on write and unescaping on read.
    EXPECT_TRUE(s.SetText("Chat", "Answer", "line1\nline2 \"quoted\" back\\slash \x01 tab\t \xE5\xE4\xF6"));
    EXPECT_TRUE(s.SetText("Path", "Export", ""));
  }
  auto s = Open();
  EXPECT_EQ(s.GetInt("Net", "Timeout", 45), 90);
  // Section and key names are matched without regard to case, so a value written as Sort/Conf is
  // found as sort/CONF.
  EXPECT_EQ(s.GetInt("sort", "CONF", 0), -1) << "names compare without case";
  EXPECT_EQ(s.GetText("Chat", "Answer", ""), "line1\nline2 \"quoted\" back\\slash \x01 tab\t \xE5\xE4\xF6");
  // An empty text is still stored as a key of its own: Has is true and GetText returns it instead
  // of the default.
  EXPECT_TRUE(s.Has("Path", "Export"));
  EXPECT_EQ(s.GetText("Path", "Export", "x"), "");
  EXPECT_TRUE(reports.empty());
}

TEST_F(SettingsTest, FileIsPrivate) {
  auto s = Open();
  s.SetInt("A", "B", 1);
  struct stat st;
  ASSERT_EQ(stat(env.SettingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(platform::DirName(env.SettingsFile()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsTest, NoneDeletesAValueAndSectionsCanBeDeleted) {
  auto s = Open();
  s.SetText("Database", "LastFile", "/x.dbs");
  s.SetInt("Schedule", "001_Day", 3);
  s.SetInt("Schedule", "002_Day", 4);
  // Setting the text none removes the key instead of storing the word.
  s.SetText("Database", "LastFile", "none");
  EXPECT_FALSE(s.Has("Database", "LastFile"));
  EXPECT_EQ(s.Keys("Schedule"), (std::vector<std::string>{"001_Day", "002_Day"}));
  s.DeleteSection("Schedule");
  EXPECT_TRUE(s.Keys("Schedule").empty());
  // A fresh handle reads the file again, which shows that the section delete reached the disk.
  EXPECT_EQ(Open().GetInt("Schedule", "001_Day", 7), 7);
}

TEST_F(SettingsTest, DamagedFileGivesDefaultsForWhatIsDamagedAndReportsOnce) {
  platform::MakePrivateDir(platform::DirName(env.SettingsFile()));
  // The damage is a line before any section, text where a number belongs, a number where text is
  // read, a line without an equals sign, an unterminated quote and raw control bytes.
  platform::WriteFileAtomic(env.SettingsFile(),
                            "garbage before any section\n[Net]\nTimeout=\"ninety\"\nRAS_Retry=12\n"
                            "broken line\n[Edit]\nLineWidth=72\nWrap=\"unterminated\n\x01\x02\x03\n");
  auto s = Open();
  // Opening the file reports the damage once, however many lines are bad. Each later read of a
  // value with the wrong type adds one report, which is why the count goes 1, 2, 3.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].find("damaged"), std::string::npos);
  EXPECT_EQ(s.GetInt("Edit", "LineWidth", 70), 72) << "good lines after damaged ones still load";
  EXPECT_EQ(s.GetInt("Net", "Timeout", 45), 45) << "text where a number belongs";
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(s.GetText("Net", "RAS_Retry", "10"), "10") << "number where text belongs";
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(SettingsTest, UnreadableFileGivesDefaults) {
  // A folder at the file's path makes reading fail. The handle still opens, gives defaults and
  // sends one report.
  platform::MakePrivateDir(env.SettingsFile());  // a folder where the file should be
  auto s = Open();
  EXPECT_EQ(s.GetInt("Net", "Timeout", 45), 45);
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(SettingsTest, InvalidNamesAreRefusedSoTheFileStaysParseable) {
  auto s = Open();
  // Names containing ], a newline or = could start a new section or key line in the file. The
  // setters return false for them and write nothing.
  EXPECT_FALSE(s.SetInt("Bad]\n[Net", "Timeout", 1));
  EXPECT_FALSE(s.SetText("Net", "Key=\nX", "v"));
  EXPECT_TRUE(Open().Keys("Net").empty());
}

// Four threads each write 25 keys into their own section through one shared handle. A reread must
// find all 100, so no write may overwrite another's update to the file.
TEST_F(SettingsTest, ConcurrentWritersLoseNothing) {
  auto s = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 25; ++i) s.SetInt("T" + std::to_string(t), "K" + std::to_string(i), i);
    });
  for (auto& th : threads) th.join();
  auto reread = Open();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(reread.Keys("T" + std::to_string(t)).size(), 25u);
}

TEST(SettingsEscapes, UnescapeRefusesMalformedText) {
  // Quoted text may hold \xHH escapes, and the empty quoted text is valid. A short hex escape, an
  // unknown escape, a backslash before the closing quote, missing quotes and an unescaped inner
  // quote are all refused.
  static const struct {
    const char* input;
    bool ok;
    const char* expected;
  } cases[] = {
      {"\"plain\"", true, "plain"},   {"\"a\\x41b\"", true, "aAb"}, {"\"\\x4\"", false, ""},
      {"\"bad\\q\"", false, ""},      {"\"tail\\\"", false, ""},    {"noquotes", false, ""},
      {"\"in\"side\"", false, ""},    {"\"\"", true, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(platform::UnescapeSettingText(c.input, out), c.ok) << c.input;
    // The output is compared only when unescaping succeeds, because a refused input leaves no
    // defined result.
    if (c.ok) {
      EXPECT_EQ(out, c.expected) << c.input;
    }
  }
}

// cUtil getters that take no default fall back to a built-in table keyed by section and key.
TEST_F(SettingsTest, DefaultsComeFromTheTable) {
  cUtil util;
  static const struct {
    const char* section;
    const char* key;
    int expected;
  } ints[] = {
      {"Net", "Timeout", 45},        {"Settings", "UseIE", 1},      {"Settings", "FlatBar", 1},
      {"Settings", "ViewStyleConf", 2}, {"Settings", "ViewStyleFind", 1}, {"Printer", "MarginLeft", 1701},
      {"Printer", "MarginTop", 567}, {"Edit", "LineWidth", 70},     {"Edit", "WrapLocal", 2},
      {"Headers", "Head05", 1},      {"Sound", "Type11", 1},        {"Debug", "Program", 1},
      {"Debug", "DbDump", 1},        {"Windows", "MdiMax", 1},      {"Windows", "ConfBottom", 0},
      {"Chat", "ShowDate", 1},       {"Chat", "SplitVert", 1},      {"Sort", "TextList", -1},
      {"Net", "RAS_IdFromOs", 1},    {"Database", "Network", 0},
  };
  for (const auto& c : ints) EXPECT_EQ(util.GetInt(c.section, c.key), c.expected) << c.section << "/" << c.key;
  EXPECT_EQ(util.GetText("Net", "RAS_Retry"), "10");
  EXPECT_EQ(util.GetText("Colors", "CustColor07"), "255,255,255");
  // This default is not fixed text: it is the program folder found at run time.
  EXPECT_EQ(util.GetText("Path", "ChatSave"), util.ProgramDir());
  // A value stored in the file takes precedence over the table default.
  util.Settings().SetInt("Net", "Timeout", 12);
  EXPECT_EQ(util.GetInt("Net", "Timeout"), 12);
}

}  // namespace
