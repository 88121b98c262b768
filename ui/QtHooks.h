// The windows' implementations of the core's hooks: thread messages become
// queued events on the user-interface thread, questions become message boxes
// (a worker blocks until the user answered), links open with the desktop's
// handler without a shell.
#pragma once
#include <QObject>
#include <functional>

#include "app/Hooks.h"

class cQtPoster : public QObject, public cMessagePoster {
  Q_OBJECT
 public:
  using Handler = std::function<void(unsigned message, long long wParam, long long lParam)>;
  explicit cQtPoster(Handler handler) : handler_(std::move(handler)) {}
  void Post(unsigned message, long long wParam, long long lParam) override;
 private:
  Handler handler_;
};

class cQtAsker : public cAsker {
 public:
  int Ask(const cMessageBox& box) override;
};

class cQtOpener : public cOpener {
 public:
  bool Open(const std::string& target) override;
};

class cQtSound : public cSoundPlayer {
 public:
  // No sound device is assumed; the player plays nothing rather than
  // waiting on a device that never finishes.
  void PlayBuiltIn(int) override {}
  void PlayFile(const std::string&) override {}
  void StopBuiltIn() override {}
};
