/*
 * Simulates a service for testing. Until the user cancels, each step picks at random to add or
 * update a person logged on, remove one, or store an arriving chat line. The list of persons is
 * reset by FixChat before and after the loop. It uses the shared chat helpers with rules that take
 * person 0, skip conference 0 and never flush.
 */
#include "clients/Test.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/Hooks.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "store/Bbs.h"

using namespace store;

namespace {

constexpr int kWaiting = 1288;    // "Väntar"
constexpr int kFirstBuddy = 832;  // the person whose log-in the run announces first
constexpr int kRandomMax = 32767;

const cSrvThread::cChatRules kTestRules{false, true, false};

}  // namespace

int cTest::Random() {
  uint16_t r = 0;
  FillRandom(&r, sizeof r);
  return r & kRandomMax;
}

bool cTest::UpdChat(long person, long conf, long session, long idle, const char* doing, const char* client) {
  return ChatUpdate(person, conf, session, idle, doing, client, kTestRules);
}

bool cTest::DelChat(long person) { return ChatDelete(person, kTestRules); }

bool cTest::Start() {
  ShowStatus(kWaiting);
  if (!FixChat(true, false)) return false;
  PostThreadMessage(UM_BUDDY_LOGIN, 0, kFirstBuddy);
  while (!Cancelled()) {
    if (!Step()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMillis));
  }
  return FixChat(false, true);
}

bool cTest::Step() {
  // Random() gives 0..32767, so person is 1..11: 0 gives 1, 16000 gives 5, and 11 comes only from
  // 32767.
  long person = long(Random()) * 10 / kRandomMax + 1;
  SetStatusText("%i  %li", step_, person);
  ++step_;
  // Gives 0..3, or 4 only when Random() is 32767, which the default case ignores.
  switch (long(Random()) * 4 / kRandomMax) {
    case 0:
      return UpdChat(person, 0, person * 10, 0, nullptr, nullptr);
    case 1:
      return UpdChat(person, 0, person * 10, 0, LoadString(kWaiting).c_str(), "Orbalux 4.7");
    case 2:
      return DelChat(person);
    case 3:
      return ChatLineArrives();
    default:
      return true;
  }
}

bool cTest::ChatLineArrives() {
  // Gives 1..101: 32767 gives 101. The step below turns a repeated 100 into 1 and 101 into 2.
  int number = Random() * 100 / kRandomMax + 1;
  // Never the previous line's number; a fixed random source would repeat
  // it for ever, so the next number is taken instead of drawing again.
  if (number == previous_) number = number % 100 + 1;
  previous_ = number;
  unsigned char chal[Chal::Size] = {};
  SetU32(chal, Chal::Flags, 1u << Chal::ReceivedBit);
  SetU32(chal, Chal::Time, uint32_t(CurrentTime()));
  SetI32(chal, Chal::Sender, 1);
  SetI32(chal, Chal::Recipient, 2);
  char text[40];
  std::snprintf(text, sizeof text, "TEST:  %03i  [%i]", number, lines_);
  SetText(chal, Chal::Text, Chal::TextCap, text);
  if (bbs_.AddChal(slot_, chal) < 0) {
    StoreFailed("AsyncMessage", "AddChal");
    return false;
  }
  // The counter rises only after the line was stored.
  ++lines_;
  table_.ChatArrived(index_);
  return true;
}
