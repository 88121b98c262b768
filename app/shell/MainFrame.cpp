#include "app/shell/MainFrame.h"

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
    default:
      break;
  }
}
