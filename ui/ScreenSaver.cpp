#include "ui/ScreenSaver.h"

#ifdef ORBALUX_HAVE_QTDBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#endif

namespace {
// A client waits on this between two network reads: keep it short.
constexpr int kTimeoutMs = 500;
}  // namespace

bool cDBusScreenSaver::Running() {
#ifdef ORBALUX_HAVE_QTDBUS
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  // Desktops publish the interface at one of two paths.
  for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"}) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.ScreenSaver", path,
                                                       "org.freedesktop.ScreenSaver", "GetActive");
    QDBusReply<bool> reply = bus.call(call, QDBus::Block, kTimeoutMs);
    if (reply.isValid()) return reply.value();
    // No such service at all: the second path will not help either.
    if (reply.error().type() == QDBusError::ServiceUnknown || reply.error().type() == QDBusError::NoReply ||
        reply.error().type() == QDBusError::Timeout)
      return false;
  }
#endif
  return false;
}
