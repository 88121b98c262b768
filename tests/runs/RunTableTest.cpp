/*
 * Checks cRunTable, the shared table of per-run entries: the status word for each code, the limit
 * on status text and how it is copied out, the flags of an unused entry, and how FailAll marks
 * only active runs. Chat notifications are checked by draining the messages the table posted into
 * env.poster; each Take returns only what arrived since the last one. A threaded test has writers
 * rewriting entries while a reader copies texts out and calls FailAll, and it checks that no torn
 * text is ever seen.
 */
#include <gtest/gtest.h>

#include <thread>

#include "TestEnv.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "runs/RunTable.h"

namespace {

class RunTableTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, env, then util, then table, and destroyed in reverse.
  cTestEnv env;
  cUtil util;
  cRunTable table;
};

TEST_F(RunTableTest, StatusWords) {
  static const struct {
    int status;
    const char* word;
  } cases[] = {{0, "Aktiv"}, {1, "Klar"},      {2, "Fel"},      {3, "Avbruten"}, {4, "Timeout"},
               {5, "D\xF6" "dad"}, {6, "Avslutar"}, {-1, ""}, {7, ""}};
  // Codes outside 0 to 6, here -1 and 7, give an empty word; the code is printed when a check
  // fails.
  for (const auto& c : cases) EXPECT_EQ(StatusWord(c.status), c.word) << c.status;
}

TEST_F(RunTableTest, StatusTextKeeps79CharactersAndCopiesIntoSmallBuffers) {
  table.SetStatusText(3, std::string(100, 'a'));
  // Of 100 characters, only 79 are kept.
  EXPECT_EQ(table.Entry(3).StatusText(), std::string(79, 'a'));
  char small[10];
  // A 10-byte buffer receives 9 characters plus the terminator.
  table.GetStatusText(3, small, sizeof small);
  EXPECT_STREQ(small, "aaaaaaaaa");
  table.GetStatusText(99, small, sizeof small);
  EXPECT_STREQ(small, "") << "an index outside the table reads as empty";
}

TEST_F(RunTableTest, FreshEntriesWaitForARun) {
  const cRunEntry& e = table.Entry(0);
  EXPECT_EQ(e.status.load(), STATUS_NONE);
  // A fresh entry starts with cancel and ready set and running clear.
  EXPECT_TRUE(e.cancel.load());
  EXPECT_TRUE(e.ready.load());
  EXPECT_FALSE(e.running.load());
}

TEST_F(RunTableTest, FailAllTouchesOnlyActiveEntries) {
  const int before[] = {STATUS_ACTIVE, STATUS_DONE, STATUS_ERROR, STATUS_CANCELLED, STATUS_NONE, STATUS_ACTIVE};
  for (int i = 0; i < 6; ++i) {
    table.Entry(i).status = before[i];
    table.SetStatusText(i, "was");
  }
  // Only entries 0 and 5 were active. They become errors, take the new text and are flagged as
  // changed; the others keep their status, their text "was" and an unset changed flag.
  table.FailAll("Disken full");
  // FailAll also raises stopAll.
  EXPECT_TRUE(table.stopAll.load());
  const int after[] = {STATUS_ERROR, STATUS_DONE, STATUS_ERROR, STATUS_CANCELLED, STATUS_NONE, STATUS_ERROR};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(table.Entry(i).status.load(), after[i]) << i;
    bool failed = before[i] == STATUS_ACTIVE;
    EXPECT_EQ(table.Entry(i).StatusText(), failed ? "Disken full" : "was") << i;
    EXPECT_EQ(table.Entry(i).changed.load(), failed) << i;
  }
}

TEST_F(RunTableTest, ChatListChangesReachOnlyTheShownServiceAndWholeListOnce) {
  table.SetShownService(2);
  // Service 1 is not the one shown, so nothing is posted.
  table.ChatListChanged(1, 77);  // not shown: nothing
  table.ChatListChanged(2, 77);
  table.ChatListChanged(2, -1);
  // A second whole-list change (-1) is held back until ChatListReloaded, while a single change
  // such as 77 still posts.
  table.ChatListChanged(2, -1);  // still waiting for the reload: nothing
  auto posted = env.poster.Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], (cPosted{UM_CHATLIST_CHANGED, 77, 0}));
  EXPECT_EQ(posted[1], (cPosted{UM_CHATLIST_CHANGED, -1, 0}));
  table.ChatListReloaded();
  table.ChatListChanged(2, -1);
  EXPECT_EQ(env.poster.Take().size(), 1u);
}

TEST_F(RunTableTest, ChatArrivedFlagsRefreshesNotifiesAndPlays) {
  table.ChatArrived(4);
  EXPECT_TRUE(table.chatUnread.load());
  auto posted = env.poster.Take();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].message, UM_REFRESH_STATUS);
  EXPECT_EQ(posted[1].message, UM_CHAT_ARRIVED);
  // The posts arrive in a fixed order: status refresh, chat arrival, then sound 8.
  EXPECT_EQ(posted[2], (cPosted{UM_PLAY_SOUND, 8, 0}));
}

// Clients write their entries while the windows read them and a failure
// stops them all: every text read is one that some writer wrote whole.
TEST_F(RunTableTest, ConcurrentWritersAndReaders) {
  // Writers w and w+2 share entry w % 2. Entry 0 gets 40 'a' or 42 'c', and entry 1 gets 41 'b' or
  // 43 'd'.
  constexpr int kWriters = 4, kRounds = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      // The letter and the length both come from w: w = 2 gives 42 'c', which the reader checks as
      // 40 + ('c' - 'a').
      std::string text(40 + w, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i) {
        table.SetStatusText(w % 2, text);
        table.Entry(w).status = STATUS_ACTIVE;
        table.Entry(w).changed = true;
        table.runningCount.fetch_add(1);
        table.runningCount.fetch_sub(1);
      }
    });
  std::thread reader([&] {
    // A buffer of the full text size, so GetStatusText never cuts a text short here.
    char buffer[cRunEntry::kStatusTextSize];
    while (!done) {
      for (int i = 0; i < 2; ++i) {
        table.GetStatusText(i, buffer, sizeof buffer);
        std::string s = buffer;
        // "stop" comes from the reader's own FailAll, and an empty text means nothing has been
        // written yet.
        if (s.empty() || s == "stop") continue;
        // An ASSERT inside the lambda leaves only this thread's body. Any mixed letter means two
        // writes overlapped.
        ASSERT_EQ(s.find_first_not_of(s[0]), std::string::npos) << "torn text: " << s;
        ASSERT_EQ(s.size(), 40u + (s[0] - 'a'));
      }
      // FailAll between rounds of reads makes the texts switch between "stop" and the writers'
      // texts while the writers are running.
      table.FailAll("stop");
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  // Each increment is undone by a decrement, so the count must end at zero.
  EXPECT_EQ(table.runningCount.load(), 0);
}

}  // namespace
