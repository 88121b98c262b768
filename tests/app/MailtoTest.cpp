/*
 * Tests the mail-link registration against a shell script named xdg-mime that SetUp puts first on
 * PATH. The script appends each argument list to a calls file, prints the default file for query,
 * and writes its second argument into that file for default. SetUp writes the script and a
 * starting default handler before each test, and TearDown puts PATH back. The tests check that
 * enabling saves the earlier handler only once, that disabling restores it, that a moved program
 * keeps its registration, and how the Exec key is quoted.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestEnv.h"
#include "app/Mailto.h"
#include "app/Util.h"
#include "platform/Paths.h"

namespace {

// A stand-in xdg-mime on PATH that keeps the default in a file and logs calls.
class MailtoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string bin = env.Path("bin");
    platform::MakePrivateDir(bin);
    platform::WriteFileAtomic(bin + "/xdg-mime",
                              "#!/bin/sh\n"
                              "echo \"$@\" >> \"" + env.Path("calls") + "\"\n"
                              "case \"$1\" in\n"
                              "  query) cat \"" + env.Path("default") + "\" 2>/dev/null ;;\n"
                              "  default) echo \"$2\" > \"" + env.Path("default") + "\" ;;\n"
                              "esac\n");
    // The script has to be executable, or the PATH lookup will not run it.
    chmod((bin + "/xdg-mime").c_str(), 0700);
    oldPath_ = std::getenv("PATH");
    // Putting the folder first makes this script win over any other xdg-mime on PATH. The old
    // value is kept so TearDown can restore it.
    setenv("PATH", (bin + ":" + oldPath_).c_str(), 1);
    platform::WriteFileAtomic(env.Path("default"), "thunder.desktop\n");
  }
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }
  std::string Read(const std::string& name) {
    std::string bytes;
    platform::ReadFile(env.Path(name), bytes);
    return bytes;
  }
  cTestEnv env;
  std::string oldPath_;
};

TEST_F(MailtoTest, EnableSavesThePreviousHandlerOnceAndDisableGivesItBack) {
  cUtil util;
  EXPECT_FALSE(IsMailtoHandler());
  ASSERT_TRUE(RegisterMailto(true));
  EXPECT_TRUE(IsMailtoHandler());
  // Enabling stores the handler that query reported before the change.
  EXPECT_EQ(util.Settings().GetText("Settings", "OldMailtoCmd", ""), "thunder.desktop");
  ASSERT_TRUE(RegisterMailto(true));  // again: the saved handler stays the first one
  EXPECT_EQ(util.Settings().GetText("Settings", "OldMailtoCmd", ""), "thunder.desktop");
  std::string entry;
  ASSERT_TRUE(platform::ReadFile(env.Path("data/applications/orbalux-mailto.desktop"), entry));
  // The written desktop entry has to pass the mail link to the program through the /mailurl
  // switch.
  EXPECT_NE(entry.find(" /mailurl:%u"), std::string::npos);

  // Disabling makes the saved handler the default again and removes the saved key, so the program
  // no longer reports itself as handler.
  ASSERT_TRUE(RegisterMailto(false));
  EXPECT_EQ(Read("default"), "thunder.desktop\n");
  EXPECT_FALSE(util.Settings().Has("Settings", "OldMailtoCmd"));
  EXPECT_FALSE(IsMailtoHandler());
}

// DefMail 1 with a different stored ProgramPath means the registration was made from another
// place. The next cUtil start is expected to register again from the current path, so
// IsMailtoHandler reports true.
TEST_F(MailtoTest, MovedProgramTakesTheRegistrationAlong) {
  {
    cUtil util;
    util.Settings().SetInt("Settings", "DefMail", 1);
    util.Settings().SetText("Settings", "ProgramPath", "/old/place/orbalux");
  }
  cUtil util;
  EXPECT_TRUE(IsMailtoHandler());
}

TEST(MailtoEntry, ProgramPathIsQuotedForTheExecKey) {
  // Inside the quoted Exec value, a dollar sign and a double quote each get a backslash and a
  // percent sign is doubled. A path with a space, $dir, a quote and %x therefore stays one literal
  // argument, and only %u remains a field code.
  EXPECT_NE(MailtoDesktopEntry("/opt/my $dir/or\"b%x").find("Exec=\"/opt/my \\$dir/or\\\"b%%x\" /mailurl:%u\n"),
            std::string::npos);
}

}  // namespace
