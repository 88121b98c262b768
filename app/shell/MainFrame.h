// The main window. It grows with the windows; for now it carries the
// program's name and version and reacts to the thread messages.
#pragma once
#include <QMainWindow>

class CMainFrame : public QMainWindow {
  Q_OBJECT
 public:
  CMainFrame();
  // The user-interface thread's reaction to a posted thread message.
  void OnThreadMessage(unsigned message, long long wParam, long long lParam);
};
