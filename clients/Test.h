// cTest: the client of the test service. It connects to nothing: until the
// user stops it, it plays a stream of made-up chat events into the store -
// persons logging on, changing what they do, logging off, and chat lines
// arriving - so the chat windows, the person list and the notices can be
// tried without a server. Randomness comes from the hooks, so a test can
// fix it.
#pragma once

#include "clients/SrvThread.h"

class cTest : public cSrvThread {
 public:
  static constexpr int kStepMillis = 200;

  using cSrvThread::cSrvThread;
  bool Start() override;

  // The store changes of a person's presence, as the test service makes
  // them: every field given is taken when it is not 0, and nothing is
  // flushed (the run's end commits it).
  bool UpdChat(long person, long conf, long session, long idle, const char* doing, const char* client);
  bool DelChat(long person);

 private:
  // A value 0 .. 32767, as the C library's generator gives them.
  static int Random();
  bool Step();
  bool ChatLineArrives();

  int step_ = 0;
  int lines_ = 0;
  int previous_ = -1;
};
