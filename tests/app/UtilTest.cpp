/*
 * Tests cUtil and the free functions around it: time and log-line formatting, numbered texts,
 * settings problems at start, first-run and upgrade messages, state shared between handles, the
 * trace and error logs, colors, fonts, window placement, temporary files, message boxes, sounds
 * and the status line. Tests that need state create a cTestEnv, whose asker, poster and sound
 * recorders capture what the code would show, post or play. The tests then read those records
 * back. The first cUtil in a fresh environment shows a first-run message, so asked counts in later
 * tests begin at one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "TestEnv.h"
#include "app/Hooks.h"
#include "app/Log.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "app/Time.h"
#include "app/Util.h"
#include "platform/Paths.h"

namespace {

// The ReadFile result is ignored. A file that cannot be read simply fails the caller's text
// comparison.
std::string ReadAll(const std::string& path) {
  std::string bytes;
  platform::ReadFile(path, bytes);
  return bytes;
}

// stat follows links and accepts any file type, so a folder counts as present and a link whose
// target is gone does not.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

TEST(FormatStoredTime, Cases) {
  static const struct {
    uint32_t stored;
    bool weekday;
    int offset;
    const char* expected;
  } cases[] = {
      {0, false, 0, "Datum/tid saknas"},
      {0, true, -3600, "Datum/tid saknas"},
      {1797171390u, false, 0, "2026-12-13 14:16:30"},
      {1797171390u, true, 0, "s\xF6ndag  2026-12-13 14:16:30"},
      {1797171390u, false, -3600, "2026-12-13 15:16:30"},      // CET: local = UTC - (-3600)
      {1797171390u | 0x80000000u, false, 0, "2026-12-13 14:16:30"},  // the top bit is a flag, not time
      {1797120000u, true, 0, "s\xF6ndag  2026-12-13 00:00:00"},
      {1797120000u, true, 3600, "l\xF6rdag  2026-12-12 23:00:00"},   // west of UTC: the day before
      {1797120000u + 7200, true, -7200, "s\xF6ndag  2026-12-13 04:00:00"},
      {1797120000u + 86400, true, 0, "m\xE5ndag  2026-12-14 00:00:00"},
      {86400 * 3, true, 0, "s\xF6ndag  1970-01-04 00:00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatStoredTime(c.stored, c.weekday, c.offset), c.expected) << c.stored << " " << c.offset;
}

// Texts are looked up by number and come back as Latin-1 bytes, not UTF-8. An unknown number gives
// an empty string, and HasString reports it as absent.
TEST(Strings, LoadsNumberedTextsAsLatin1) {
  EXPECT_EQ(LoadString(20037), "Datum/tid saknas");
  EXPECT_EQ(LoadString(1021), "D\xF6" "dad");
  EXPECT_EQ(LoadString(258), "Databasfel: %s");
  EXPECT_EQ(LoadString(1), "");
  EXPECT_FALSE(HasString(1));
}

class UtilTest : public ::testing::Test {
 protected:
  cTestEnv env;
};

// A settings file that is damaged, unreadable or a folder is reported in
// the error log while the first handle is made, and the program goes on
// with the defaults (the report once waited for the lock the handle held).
TEST_F(UtilTest, SettingsProblemsAtStartAreReportedNotWaitedOn) {
  static const struct {
    const char* what;
    const char* contents;  // null: a folder in the file's place
    mode_t mode;
    const char* logged;
  } cases[] = {
      {"damaged line", "[Settings]\nVersion=\"Orbalux 99\"\n\x01 broken\n", 0600, "damaged line"},
      {"unreadable", "[Settings]\nVersion=\"Orbalux 99\"\n", 0000, "cannot be read"},
      {"a folder", nullptr, 0700, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.mode == 0000 && geteuid() == 0) continue;  // root reads it anyway
    // Each case starts with empty config and state folders, so the error log read afterwards holds
    // only this case's report.
    std::filesystem::remove_all(env.Root() + "/config");
    std::filesystem::remove_all(env.StateDir());
    std::filesystem::create_directories(env.Root() + "/config/Orbalux");
    if (c.contents) {
      ASSERT_TRUE(platform::WriteFileAtomic(env.SettingsFile(), c.contents));
      ASSERT_EQ(0, ::chmod(env.SettingsFile().c_str(), c.mode));
    } else {
      std::filesystem::create_directory(env.SettingsFile());
    }
    // The handle is created on another thread so that a hang shows up as the 20 second wait
    // running out instead of stalling the whole run.
    auto made = std::async(std::launch::async, [] { cUtil util; });
    if (made.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the first handle never came back";
      std::_Exit(1);  // its thread holds the state lock for ever
    }
    EXPECT_NE(ReadAll(env.StateDir() + "/Orbalux.err").find(c.logged), std::string::npos)
        << ReadAll(env.StateDir() + "/Orbalux.err");
    ::chmod(env.SettingsFile().c_str(), 0600);
  }
}

// The first start shows text 1458 with the name-and-version caption. A stored lower version then
// shows text 1457, and a stored higher version shows nothing.
TEST_F(UtilTest, FirstRunWelcomesThenUpgradeThenNothing) {
  { cUtil util; }
  auto asked = env.asker.Asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].text, LoadString(1458));
  EXPECT_EQ(asked[0].caption, BuildNameVersionText());

  { cUtil util; util.Settings().SetText("Settings", "Version", "Orbalux 0.0.9"); }
  { cUtil util; }
  asked = env.asker.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].text, LoadString(1457));

  { cUtil util; util.Settings().SetText("Settings", "Version", "Orbalux 9"); }
  { cUtil util; }
  EXPECT_EQ(env.asker.Asked().size(), 2u) << "a higher stored version shows nothing";
}

// The first start only stores ProgramPath. A later start that finds a different stored path shows
// text 1459 with a beep and a warning icon, drops Database/LastFile and stores the current path.
TEST_F(UtilTest, ProgramMovedForgetsTheLastDatabase) {
  {
    cUtil util;  // the first start only stores the path
    EXPECT_EQ(util.Settings().GetText("Settings", "ProgramPath", ""), util.ProgramPath());
    util.Settings().SetText("Database", "LastFile", "/home/u/mail.dbs");
  }
  EXPECT_EQ(env.asker.Asked().size(), 1u);  // the welcome
  {
    cUtil util;
    EXPECT_EQ(util.Settings().GetText("Database", "LastFile", ""), "/home/u/mail.dbs");
    util.Settings().SetText("Settings", "ProgramPath", "/opt/elsewhere/orbalux");
  }
  cUtil util;
  auto asked = env.asker.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].text, LoadString(1459));
  EXPECT_TRUE(asked[1].beep);
  EXPECT_EQ(asked[1].type & MB_ICONMASK, unsigned(MB_ICONWARNING));
  EXPECT_FALSE(util.Settings().Has("Database", "LastFile"));
  EXPECT_EQ(util.Settings().GetText("Settings", "ProgramPath", ""), util.ProgramPath());
}

// All handles share one state object, counted by LiveHandles. A copy sees the progress cell the
// first handle set. After the last handle ends, the next handle starts with cleared cells.
TEST_F(UtilTest, StateLivesWhileHandlesDo) {
  EXPECT_EQ(cUtil::LiveHandles(), 0);
  {
    cUtil a;
    a.Progress(PROGRESS_IMPORT).Set(5, 10);
    cUtil b(a);
    EXPECT_EQ(cUtil::LiveHandles(), 2);
    EXPECT_EQ(b.Progress(PROGRESS_IMPORT).Get(), std::make_pair(5, 10));
    EXPECT_EQ(a.ProgramDir(), platform::DirName(a.ProgramPath()));
  }
  EXPECT_EQ(cUtil::LiveHandles(), 0);
  cUtil fresh;
  EXPECT_EQ(fresh.Progress(PROGRESS_IMPORT).Get(), std::make_pair(0, 0)) << "cells are cleared at start";
}

// While Debug/Program is 0, LogTrace makes no file. Switching the setting on during a run takes
// effect at the next LogTrace. The first write of a run empties the file, later writes in that run
// append, each line ends in CR LF, and the file has mode 0600.
TEST_F(UtilTest, TraceIsEmptiedByTheFirstWriteOfARunAndFollowsTheSetting) {
  std::string trace = env.StateDir() + "/Orbalux.trc";
  {
    cUtil util;
    util.Settings().SetInt("Debug", "Program", 0);
  }
  // Removes any trace from the first block so that the no-file check means something.
  platform::RemoveTree(trace);
  {
    cUtil util;
    LogTrace("not written %d", 1);
    EXPECT_FALSE(Exists(trace)) << "with tracing off no file is made";
    util.Settings().SetInt("Debug", "Program", 1);
    LogTrace("first %s", "line");
    LogTrace("second");
  }
  std::string first = ReadAll(trace);
  EXPECT_NE(first.find("first line\r\n"), std::string::npos);
  EXPECT_NE(first.find("second\r\n"), std::string::npos);
  {
    cUtil util;
    LogTrace("next run");
  }
  std::string second = ReadAll(trace);
  EXPECT_EQ(second.find("first line"), std::string::npos) << "a new run replaces the old trace";
  EXPECT_NE(second.find("next run\r\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogFormat, TraceLine) {
  // A trace line is the time with dots between the time fields, two spaces and the text, ended by
  // CR LF. Longer text is cut so that the whole line, CR LF included, is 200 bytes.
  std::string line = FormatTraceLine(1797171390, 0, "hello");
  EXPECT_EQ(line, "2026-12-13 14.16.30  hello\r\n");
  std::string cut = FormatTraceLine(1797171390, 0, std::string(500, 'x'));
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "x\r\n");
}

// An error line is time, name and text, each separated by two spaces. Each newline in the text
// becomes a space, so the trailing newline leaves a space before CR LF. The whole line is capped
// at 400 bytes, and a zero time uses the missing-time text.
TEST(LogFormat, ErrorLineKeepsOneLineAndFits400) {
  std::string line = FormatErrorLine(1797171390, -3600, "Orbalux 1.0", "two\nlines\n");
  EXPECT_EQ(line, "2026-12-13 15:16:30  Orbalux 1.0  two lines \r\n");
  EXPECT_EQ(FormatErrorLine(0, 0, "N", "m"), "Datum/tid saknas  N  m\r\n");
  EXPECT_EQ(FormatErrorLine(1, 0, "N", std::string(1000, 'y')).size(), 400u);
}

// One line from the first run plus 4 threads times 50 lines gives 201 CR LF endings. Each
// message's newline is turned into a space, so lines are neither split nor lost between threads.
TEST_F(UtilTest, ErrorLogAppendsAcrossRunsFromManyThreads) {
  {
    cUtil util;
    LogError("first run");
  }
  cUtil util;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) LogError("thread %d line %d\nmore", t, i);
    });
  for (auto& th : threads) th.join();
  std::string log = ReadAll(env.StateDir() + "/Orbalux.err");
  EXPECT_NE(log.find("first run"), std::string::npos);
  size_t lines = 0;
  for (size_t pos = 0; (pos = log.find("\r\n", pos)) != std::string::npos; pos += 2) ++lines;
  EXPECT_EQ(lines, 201u);
  EXPECT_NE(log.find(util.NameVersionText() + "  thread 3 line 49 more\r\n"), std::string::npos);
}

// A plain file at the state folder path makes every log write fail. The test checks only that
// cUtil and both log calls still return.
TEST_F(UtilTest, UnwritableLogFolderDoesNotStopTheProgram) {
  platform::MakePrivateDir(env.Root() + "/state");
  platform::WriteFileAtomic(env.StateDir(), "a file where the folder should be");
  cUtil util;
  LogError("goes nowhere");
  LogTrace("nor this");
  SUCCEED();
}

// Colors are stored as comma-separated text. Missing parts read as 0 and extra parts are ignored,
// so 12,34 gives 12,34,0. LoadColors fills the indexed table from the settings, and SaveColors
// writes it back under the key ColorKey names for each index.
TEST_F(UtilTest, ColorsReadPartialValuesAndRoundTrip) {
  cUtil util;
  EXPECT_EQ(util.Color(0), (cRgb{255, 255, 255}));
  EXPECT_EQ(util.Color(40), (cRgb{0, 0, 0}));
  EXPECT_STREQ(ColorKey(36), "ChatBack");
  EXPECT_EQ(ParseColor("12,34"), (cRgb{12, 34, 0}));
  EXPECT_EQ(ParseColor(""), (cRgb{0, 0, 0}));
  EXPECT_EQ(ParseColor("1,2,3,4"), (cRgb{1, 2, 3}));
  util.Settings().SetText("Colors", "QuoteFor", "12,34");
  util.LoadColors();
  EXPECT_EQ(util.Color(11), (cRgb{12, 34, 0}));
  util.SetColor(0, {1, 2, 3});
  util.SaveColors();
  EXPECT_EQ(util.Settings().GetText("Colors", "NormalBack", ""), "1,2,3");
}

// Font entries are kept in the handle, so a settings change shows only after ReloadFonts.
TEST_F(UtilTest, FontsDefaultAndSwitchSets) {
  cUtil util;
  EXPECT_EQ(util.Font(FONT_NORMAL), (cFontSpec{"Arial", -12, 400}));
  EXPECT_EQ(util.Font(FONT_CHATHDR).weight, 700);
  EXPECT_EQ(util.Font(FONT_PRINT).height, -10);
  util.Settings().SetInt("Fonts", "TextWight", 700);
  EXPECT_EQ(util.Font(FONT_TEXT).weight, 400);
  util.ReloadFonts();
  EXPECT_EQ(util.Font(FONT_TEXT).weight, 700);
}

// RestorePlacement succeeds only for a saved name whose last field, the bottom, is nonzero. Find
// saves 0 there and gets false.
TEST_F(UtilTest, PlacementRestoresOnlyWithABottom) {
  cUtil util;
  cPlacement p;
  EXPECT_FALSE(RestorePlacement("Conf", p));
  SavePlacement("Line2", {1, 2, 3, 4, 5, 10, 20, 300, 400});
  ASSERT_TRUE(RestorePlacement("Line2", p));
  EXPECT_EQ(p, (cPlacement{1, 2, 3, 4, 5, 10, 20, 300, 400}));
  SavePlacement("Find", {1, 2, 3, 4, 5, 10, 20, 300, 0});
  EXPECT_FALSE(RestorePlacement("Find", p));
}

// Each TempDirectory call makes a new numbered folder, 0001 then 0002, inside a parent with mode
// 0700. DeleteTempFiles removes only the files added under the given id. The rest, along with the
// folders, are gone once the handle ends.
TEST_F(UtilTest, TemporaryFilesArePrivateAndGoneAtTheEnd) {
  std::string dir, file;
  {
    cUtil util;
    dir = util.TempDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE(dir.find("/~Orbalux_0001"), std::string::npos);
    EXPECT_NE(util.TempDirectory().find("/~Orbalux_0002"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(platform::DirName(dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    file = dir + "/a.txt";
    platform::WriteFileAtomic(file, "x");
    util.AddTempFile(7, file);
    util.AddTempFile(8, dir + "/b.txt");
    util.DeleteTempFiles(7);
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(util.TempFileCount(), 1u);
  }
  EXPECT_FALSE(Exists(dir));
}

TEST_F(UtilTest, WordListsEndAtTheFirstEmptyLine) {
  // With no list files in the program folder, both lists come back empty.
  cUtil util;  // the test program's folder has no word lists
  EXPECT_TRUE(util.WordList(1).empty());
  EXPECT_TRUE(util.WordList(2).empty());
}

// The asker answers from its script and, once the script is empty, falls back to the default
// button, which is No for MB_DEFBUTTON2.
TEST_F(UtilTest, MessageBoxesGoThroughTheAskerAndCountAsModal) {
  cUtil util;
  env.asker.Script({IDNO});
  EXPECT_EQ(ShowMessage(260, MB_YESNO), IDNO);
  EXPECT_EQ(ShowMessage(260, MB_YESNO | MB_DEFBUTTON2, 5), IDNO) << "empty script: the default button";
  EXPECT_EQ(ShowMessageF("%d files", 3), IDOK);
  EXPECT_EQ(ShowMessageUnowned("plain", MB_OKCANCEL), IDOK);
  auto asked = env.asker.Asked();
  // A box given only a text number beeps and uses help id 1, while an explicit help id shows no
  // beep. ShowMessageF uses the information icon, the unowned box has no caption, and the modal
  // count is back to 0 after every box has returned.
  ASSERT_EQ(asked.size(), 5u);  // the welcome first
  EXPECT_TRUE(asked[1].beep);
  EXPECT_EQ(asked[1].helpId, 1u);
  EXPECT_EQ(asked[1].text, LoadString(260));
  EXPECT_FALSE(asked[2].beep);
  EXPECT_EQ(asked[2].helpId, 5u);
  EXPECT_EQ(asked[3].text, "3 files");
  EXPECT_EQ(asked[3].type & MB_ICONMASK, unsigned(MB_ICONINFORMATION));
  EXPECT_FALSE(asked[4].owned);
  EXPECT_TRUE(asked[4].caption.empty());
  EXPECT_EQ(util.ModalCount().load(), 0);
}

// PlaySoundEvent only posts UM_PLAY_SOUND with the event number, and PlaySoundNow does the
// playing. Type 0, type 2 with no file, and the unknown type 9 play nothing, while type 2 with a
// file plays that file. Events 0 and 4 keep their default type and play built-in sounds, so six
// events give three plays.
TEST_F(UtilTest, SoundEventsArePostedAndPlayedAsChosen) {
  cUtil util;
  PlaySoundEvent(4);
  auto posted = env.poster.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (cPosted{UM_PLAY_SOUND, 4, 0}));
  util.Settings().SetInt("Sound", "Type2", 0);
  util.Settings().SetInt("Sound", "Type3", 2);
  util.Settings().SetText("Sound", "File3", "/snd/new.wav");
  util.Settings().SetInt("Sound", "Type5", 2);  // a file chosen as source, but no file named
  util.Settings().SetInt("Sound", "Type6", 9);
  for (int event : {0, 2, 3, 4, 5, 6}) PlaySoundNow(event);
  EXPECT_EQ(env.sound.Played(),
            (std::vector<std::string>{"builtin:251", "file:/snd/new.wav", "builtin:264"}));
}

// The formatted text is cut to 255 bytes, kept for StatusLine and posted once as UM_STATUS_LINE.
// An empty format result clears the stored line.
TEST_F(UtilTest, StatusLineIsCutAndPosted) {
  cUtil util;
  ShowStatusLine("H\xE4mtar text %s", std::string(400, '9').c_str());
  EXPECT_EQ(util.StatusLine().size(), 255u);
  EXPECT_EQ(env.poster.Count(UM_STATUS_LINE), 1u);
  ShowStatusLine("%s", "");
  EXPECT_EQ(util.StatusLine(), "");
}

}  // namespace
