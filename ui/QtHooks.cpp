/*
 * Adapts the core's hooks to Qt. Post queues each handler call onto the poster's thread, so
 * workers never wait and handlers run in order. Ask shows a QMessageBox on the user-interface
 * thread, blocking a worker until the answer comes. The helpers turn the type bits into buttons
 * and an icon, and the clicked button back into an ID code. Open passes a target to the desktop's
 * URL handler.
 */
#include "ui/QtHooks.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QUrl>

#include "app/Latin1.h"

void cQtPoster::Post(unsigned message, long long wParam, long long lParam) {
  // Posted, never sent: the worker goes on at once; handlers run in posting order.
  QMetaObject::invokeMethod(
      this, [this, message, wParam, lParam] { handler_(message, wParam, lParam); }, Qt::QueuedConnection);
}

namespace {

// Only the type bits count here; an unknown type gives a lone Ok button.
QMessageBox::StandardButtons ButtonsFor(unsigned type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return QMessageBox::Ok | QMessageBox::Cancel;
    case MB_ABORTRETRYIGNORE: return QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore;
    case MB_YESNOCANCEL: return QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    case MB_YESNO: return QMessageBox::Yes | QMessageBox::No;
    case MB_RETRYCANCEL: return QMessageBox::Retry | QMessageBox::Cancel;
    default: return QMessageBox::Ok;
  }
}

// exec returns the clicked standard button; any other value becomes IDCANCEL.
int AnswerFor(int button) {
  switch (button) {
    case QMessageBox::Ok: return IDOK;
    case QMessageBox::Cancel: return IDCANCEL;
    case QMessageBox::Abort: return IDABORT;
    case QMessageBox::Retry: return IDRETRY;
    case QMessageBox::Ignore: return IDIGNORE;
    case QMessageBox::Yes: return IDYES;
    case QMessageBox::No: return IDNO;
    default: return IDCANCEL;
  }
}

QMessageBox::Icon IconFor(unsigned type) {
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

int AskOnUiThread(const cMessageBox& box) {
  if (box.beep) QApplication::beep();
  QMessageBox dialog(IconFor(box.type), QString::fromStdString(Latin1ToUtf8(box.caption)),
                     QString::fromStdString(Latin1ToUtf8(box.text)), ButtonsFor(box.type),
                     box.owned ? QApplication::activeWindow() : nullptr);
  return AnswerFor(dialog.exec());
}

}  // namespace

int cQtAsker::Ask(const cMessageBox& box) {
  // On the user-interface thread the box is shown directly, since a blocking queued call to its
  // own thread would deadlock.
  if (QThread::currentThread() == qApp->thread()) return AskOnUiThread(box);
  int answer = IDCANCEL;
  // answer is captured by reference: the call returns only after the lambda has run.
  QMetaObject::invokeMethod(
      qApp, [&] { answer = AskOnUiThread(box); }, Qt::BlockingQueuedConnection);
  return answer;
}

bool cQtOpener::Open(const std::string& target) {
  // fromUserInput turns a bare path or host into a URL before the desktop opens it.
  return QDesktopServices::openUrl(QUrl::fromUserInput(QString::fromStdString(Latin1ToUtf8(target))));
}
