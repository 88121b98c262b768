/*
 * Runs Qt tests of the main window. One checks that the title equals the program name and version
 * from cUtil and that the shown window renders. The other sets the status line through cUtil, then
 * delivers the status-line thread message to the frame.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QStatusBar>
#include <cstdlib>

#include "TestEnv.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "app/shell/MainFrame.h"

namespace {

TEST(MainFrame, TitleIsTheProgramsNameAndVersion) {
  cTestEnv env;
  cUtil util;
  CMainFrame frame;
  frame.show();
  EXPECT_EQ(frame.windowTitle().toStdString(), util.NameVersionText());
  EXPECT_FALSE(frame.grab().isNull());
}

TEST(MainFrame, StatusLineMessageShowsTheBuffer) {
  cTestEnv env;
  cUtil util;
  CMainFrame frame;
  // The text holds a single-byte encoded character, and the expected value shows that the frame
  // converts it to UTF-8 for the status bar.
  util.SetStatusLine("H\xE4mtar text 12");
  frame.OnThreadMessage(UM_STATUS_LINE, 0, 0);
  EXPECT_EQ(frame.statusBar()->currentMessage(), QString::fromUtf8("Hämtar text 12"));
}

}  // namespace

int main(int argc, char** argv) {
  // The last argument 0 keeps any QT_QPA_PLATFORM already set; this must run before QApplication
  // is constructed for it to take effect.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);  // also while the build lists the tests
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
