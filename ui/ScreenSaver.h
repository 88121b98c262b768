// The screen-saver test of the windows: asks the desktop's screen saver over
// the session bus (org.freedesktop.ScreenSaver, GetActive). Where no bus or
// no screen-saver service answers within a short time, the answer is "not
// running". Safe to call from worker threads: each call makes its own
// blocking method call on the shared session connection.
#pragma once

#include "app/Hooks.h"

class cDBusScreenSaver : public cScreenSaver {
 public:
  bool Running() override;
};
