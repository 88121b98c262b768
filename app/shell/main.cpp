// orbalux: the program. Installs the windows' hooks, builds the shared
// state and shows the main window.
#include <QApplication>
#include <QTimer>
#include <cstring>

#include "app/Util.h"
#include "app/shell/MainFrame.h"
#include "ui/QtHooks.h"
#include "ui/ScreenSaver.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setApplicationName("Orbalux");
  app.setOrganizationName("Orbalux");

  CMainFrame* frame = nullptr;
  cQtPoster poster([&frame](unsigned message, long long wParam, long long lParam) {
    if (frame) frame->OnThreadMessage(message, wParam, lParam);
  });
  cQtAsker asker;
  cQtSound sound;
  cQtOpener opener;
  cDBusScreenSaver screenSaver;
  cHooks hooks{&poster, &asker, &sound, nullptr, nullptr, &opener};
  hooks.screenSaver = &screenSaver;
  InstallHooks(hooks);

  cUtil util;  // the program-wide initialisation, with its first-run boxes
  CMainFrame window;
  frame = &window;
  window.show();
  // For scripted checks: "--quit-after MS" closes the program by itself.
  for (int i = 1; i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--quit-after")) QTimer::singleShot(std::atoi(argv[i + 1]), &app, &QApplication::quit);
  int code = app.exec();
  frame = nullptr;
  ResetHooks();
  return code;
}
