/*
 * The main window takes the program's name and version as its title. OnThreadMessage is the
 * user-interface thread's answer to posted messages: it plays sounds, shows the stored status line
 * and ends the program with a worker's exit code. All other messages are ignored.
 */
#include "app/shell/MainFrame.h"

#include <QCoreApplication>
#include <QStatusBar>

#include "app/Hooks.h"
#include "app/Latin1.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"

CMainFrame::CMainFrame() {
  cUtil util;
  setWindowTitle(QString::fromStdString(Latin1ToUtf8(util.NameVersionText())));
  resize(900, 600);
  statusBar();
}

void CMainFrame::OnThreadMessage(unsigned message, long long wParam, long long) {
  switch (message) {
    case UM_PLAY_SOUND:
      PlaySoundNow(static_cast<int>(wParam));
      break;
    case UM_STATUS_LINE:
      statusBar()->showMessage(QString::fromStdString(Latin1ToUtf8(cUtil().StatusLine())));
      break;
    case UM_END_PROGRAM:  // a worker met damage and the repair ran: end here, not on its thread
      QCoreApplication::exit(static_cast<int>(wParam));
      break;
    default:
      break;
  }
}
