// TransactionTest.cpp — rollback, long transactions, grouped transactions,
// the lock and its owner, large rows, and the status slots.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "DbTestUtil.h"
#include "db/Format.h"

using namespace dbformat;
using namespace std::chrono_literals;

namespace {

// Runs f on another thread and reports whether it finished in time, so that
// a lock that is never released fails the test instead of hanging it.
template <class F>
bool FinishesSoon(F f, std::chrono::milliseconds limit = 5000ms) {
  // std::launch::async forces a new thread, so the wait below measures real progress. A deferred
  // task would only run inside get().
  auto fut = std::async(std::launch::async, f);
  if (fut.wait_for(limit) != std::future_status::ready) {
    // Returning here would not help. The destructor of a std::async future blocks until its task
    // ends, and a task stuck on the lock never ends, so the test would hang anyway.
    std::abort();  // the lock is stuck; nothing else can run
  }
  // get() rethrows any exception thrown by f. gtest failures raised inside f are recorded on that
  // thread without one.
  fut.get();
  return true;
}

// Runs the whole-file check and returns how many faults it reported. When there are any, it adds a
// test failure that lists each fault text, one per line. Callers run it inside a read transaction.
long Faults(Cdb& db) {
  std::string all;
  long n = db.VerifyFile([&](const std::string& f) { all += f + "\n"; });
  if (n) ADD_FAILURE() << all;
  return n;
}
}  // namespace

TEST_F(cDbTest, RollBackLeavesTheFileByteIdentical) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  for (int i = 0; i < 300; ++i) {
    // % binds tighter than +, so lengths run from 100 to 999. For example, i = 200 gives 1400 %
    // 900 = 500, a length of 600.
    std::string v = Noise(100 + i * 7 % 900, (unsigned)i);
    ASSERT_EQ(DB_OK, db.Insert(2, v.data(), (int)v.size()));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, (uint32_t)(i * 37 % 101)));
  }
  ASSERT_EQ(DB_OK, db.Commit());
  // The snapshot is taken after Commit. RollBack must return the file to exactly these bytes.
  std::vector<uint8_t> before = FileBytes();

  ASSERT_EQ(DB_OK, db.Begin());
  // Inserts that grow the file, updates, deletes that free blocks at the
  // end, relations that split and rebuild index nodes, a new key.
  for (int i = 0; i < 400; ++i) {
    // 2000-byte rows do not fit one record, so each insert builds a chained row and grows the
    // file.
    std::string v = Noise(2000, 1000u + (unsigned)i);
    ASSERT_EQ(DB_OK, db.Insert(3, v.data(), (int)v.size()));
    ASSERT_EQ(DB_OK, db.Relate(3, 1, 2, (uint32_t)i));
  }
  for (int i = 0; i < 100; ++i) {
    // Position i under key id 1 picks the row. When i % 3 is nonzero it shrinks to 5 bytes;
    // otherwise it grows to 3000 bytes.
    ASSERT_EQ(DB_OK, db.FindIndex(2, 1, 1, i));
    std::string v = Noise(i % 3 ? 5 : 3000, 5000u + (unsigned)i);
    ASSERT_EQ(DB_OK, db.Update(2, v.data(), (int)v.size())) << db.LastError();
  }
  for (int i = 0; i < 400; ++i) {
    // Position 0 is sought again each time because the row found before was unrelated and deleted.
    ASSERT_EQ(DB_OK, db.FindIndex(3, 1, 2, 0));
    ASSERT_EQ(DB_OK, db.UnRelate(3, 1, 2, -1)) << db.LastError();
    ASSERT_EQ(DB_OK, db.Delete(3));
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(DB_OK, db.FindIndex(2, 1, 1, 0));
    ASSERT_EQ(DB_OK, db.UnRelate(2, 1, 1, -1));
    ASSERT_EQ(DB_OK, db.Delete(2));
  }
  EXPECT_GT(db.GenerateKey(1), 0);
  ASSERT_EQ(DB_OK, db.RollBack());
  EXPECT_EQ(before, FileBytes());

  // The engine's own view is the committed one again.
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  EXPECT_EQ(300, db.GetCount(2, 1, 1));
  EXPECT_EQ(0, db.GetCount(3, 1, 2));
  EXPECT_EQ(0, Faults(db));
  ASSERT_EQ(DB_OK, db.EndRead());
  ASSERT_EQ(DB_OK, db.Begin());
  EXPECT_EQ(1, db.GenerateKey(1));
  ASSERT_EQ(DB_OK, db.Commit());
}

TEST_F(cDbTest, OperationsNeedTheirTransaction) {
  cTestDb db;
  MakeDb(db, path);
  // Commit with no Begin returns DB_OK and does nothing, while the Insert below is refused.
  EXPECT_EQ(DB_OK, db.Commit());  // without Begin: nothing, no error
  EXPECT_EQ(DB_ERROR, db.Insert(2, "x", 1));
  EXPECT_EQ("Insert:  Begin not executed", db.LastError());
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  EXPECT_EQ("top", FetchRow(db, 1));
  EXPECT_EQ(0, db.GetCount(2, 1, 0));
  static const struct {
    const char* name;
    std::function<int(Cdb&)> call;
  } writes[] = {
      {"Insert", [](Cdb& d) { return d.Insert(2, "x", 1); }},
      {"Update", [](Cdb& d) { return d.Update(1, "x", 1); }},
      {"Delete", [](Cdb& d) { return d.Delete(1); }},
      {"Relate", [](Cdb& d) { return d.Relate(1, 1, 0, 1u); }},
      {"UnRelate", [](Cdb& d) { return d.UnRelate(1, 1, 0, -1); }},
      {"GenerateKey", [](Cdb& d) { return (int)d.GenerateKey(1); }},
      {"CreateTable", [](Cdb& d) { return d.CreateTable(9); }},
  };
  // Inside a read transaction, every write is refused with its own name as the prefix of the error
  // text.
  for (const auto& w : writes) {
    EXPECT_EQ(DB_ERROR, w.call(db)) << w.name;
    EXPECT_EQ(std::string(w.name) + ":  Begin not executed", db.LastError());
  }
  // A second Begin is refused while the read transaction is still open.
  EXPECT_EQ(DB_ERROR, db.Begin());
  EXPECT_EQ("Begin:  Begin already executed", db.LastError());
  EXPECT_EQ(DB_ERROR, db.FindIndex(2, 1, 0, -1));
  EXPECT_EQ("FindIndex:  Index < 0, bug in program logic", db.LastError());
  // Slot 62 is accepted and 63 is refused, with the error text given as the store words it.
  EXPECT_EQ(DB_OK, db.SaveStatus(62, -1));
  EXPECT_EQ(DB_ERROR, db.SaveStatus(63, -1));
  EXPECT_EQ("SaveStatus:  Id (63) to large", db.LastError());
  ASSERT_EQ(DB_OK, db.EndRead());
  // The refused Begin did not keep the lock: another thread gets in.
  FinishesSoon([&] {
    EXPECT_EQ(DB_OK, db.Begin());
    EXPECT_EQ(DB_OK, db.Commit());
  });
}

TEST_F(cDbTest, FailedBeginReleasesTheLock) {
  cTestDb db;
  MakeDb(db, path);
  db.Close();
  // The 2 passed here selects the mode the comment names. In it Begin reopens the file, so
  // removing the file below makes Begin fail with an error that mentions sopen.
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 2));  // network mode: reopened per transaction
  std::filesystem::remove(path);
  EXPECT_EQ(DB_ERROR, db.Begin());
  EXPECT_NE(std::string::npos, db.LastError().find("sopen")) << db.LastError();
  EXPECT_EQ(DB_ERROR, db.BeginRead());
  // This runs on another thread, to show the failed Begin kept no lock. A second failure must also
  // come back promptly.
  FinishesSoon([&] { EXPECT_EQ(DB_ERROR, db.Begin()); });
  EXPECT_EQ(DB_TRANS_NONE, db.TransState());
}

TEST_F(cDbTest, OnlyTheOwningThreadEndsATransaction) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(2, "mine", 4));
  // Another thread's RollBack, Commit and EndRead return DB_OK without touching this thread's
  // transaction. Its Insert fails because it has no transaction of its own.
  FinishesSoon([&] {
    EXPECT_EQ(DB_OK, db.RollBack());  // not its transaction: nothing happens
    EXPECT_EQ(DB_OK, db.Commit());
    EXPECT_EQ(DB_OK, db.EndRead());
    EXPECT_EQ(DB_ERROR, db.Insert(2, "theirs", 6));
  });
  // The owner's write transaction is still open, and its uncommitted row is still readable.
  EXPECT_EQ(DB_TRANS_WRITE, db.TransState());
  EXPECT_EQ("mine", FetchRow(db, 2));
  ASSERT_EQ(DB_OK, db.Commit());
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(2));
  EXPECT_EQ("mine", FetchRow(db, 2));
  EXPECT_EQ(DB_ERROR, db.BeginLong());  // refused inside an open transaction
  EXPECT_EQ("BeginLong:  Begin already executed", db.LastError());
  ASSERT_EQ(DB_OK, db.EndRead());
  // Another thread's BeginLong waits for an open transaction to end.
  ASSERT_EQ(DB_OK, db.Begin());
  // An atomic flag, because the main thread reads it while thread t writes it.
  std::atomic<bool> longStarted{false};
  std::thread t([&] {
    EXPECT_EQ(DB_OK, db.BeginLong());
    longStarted = true;
  });
  // After 50 ms the flag must still be false. BeginLong on thread t waits while the main thread's
  // Begin is open.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(longStarted.load());
  ASSERT_EQ(DB_OK, db.Commit());
  // Thread t is joined before InLong is checked, so the long transaction is open by then.
  // CommitLong is then called from the main thread.
  t.join();
  EXPECT_TRUE(db.InLong());
  EXPECT_EQ(DB_OK, db.CommitLong());
}

TEST_F(cDbTest, FailureInsideAGroupEndsItAndReleasesTheLock) {
  cTestDb db;
  MakeDb(db, path);
  std::vector<uint8_t> before = FileBytes();
  // BeginTrans opens a group. Each Begin and Commit inside it leaves the file untouched until
  // CommitTrans.
  ASSERT_EQ(DB_OK, db.BeginTrans());
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(2, "one", 3));
  ASSERT_EQ(DB_OK, db.Commit());
  EXPECT_EQ(before, FileBytes());  // a group writes nothing before CommitTrans
  ASSERT_EQ(DB_OK, db.BeginRead());
  // A read inside the group fails. The RollBack and EndRead that follow then end the whole group,
  // as the state check shows.
  EXPECT_EQ(DB_ERROR, db.FindIndex(2, 1, 0, 0));  // a failing read inside the group
  db.RollBack();
  db.EndRead();
  EXPECT_EQ(DB_TRANS_NONE, db.TransState());
  FinishesSoon([&] {
    ASSERT_EQ(DB_OK, db.BeginRead());
    // The group's earlier insert of "one" was discarded along with it, so table 2 has no rows.
    EXPECT_EQ(DB_ERROR, db.FindFirst(2));  // the group's insert is gone
    ASSERT_EQ(DB_OK, db.EndRead());
  });
  EXPECT_EQ(before, FileBytes());
  // A group that succeeds writes once, at CommitTrans.
  ASSERT_EQ(DB_OK, db.BeginTrans());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(DB_OK, db.Begin());
    ASSERT_EQ(DB_OK, db.Insert(2, "row", 3));
    ASSERT_EQ(DB_OK, db.Commit());
  }
  EXPECT_EQ(before, FileBytes());
  ASSERT_EQ(DB_OK, db.CommitTrans());
  // Even after CommitTrans, the main file's bytes only change once Checkpoint runs.
  ASSERT_EQ(DB_OK, db.Checkpoint());
  EXPECT_NE(before, FileBytes());
}

TEST_F(cDbTest, RollBackInALongTransactionKeepsWhatOthersCommitted) {
  cTestDb db;
  MakeDb(db, path);
  std::vector<uint8_t> before = FileBytes();
  ASSERT_EQ(DB_OK, db.BeginLong());
  // Another thread commits inside the long transaction.
  FinishesSoon([&] {
    ASSERT_EQ(DB_OK, db.Begin());
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    ASSERT_EQ(DB_OK, db.Insert(2, "kept", 4));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, 1u));
    ASSERT_EQ(DB_OK, db.Commit());
  });
  EXPECT_EQ(before, FileBytes());  // not flushed yet
  // This thread's transaction touches the same blocks and fails.
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  ASSERT_EQ(DB_OK, db.Insert(2, "dropped", 7));
  ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, 2u));
  ASSERT_EQ(DB_OK, db.Update(1, "top row changed", 15));
  // The RollBack undoes only this Begin's changes, although they touched the same blocks as the
  // other thread's commit. The long transaction stays open.
  ASSERT_EQ(DB_OK, db.RollBack());
  EXPECT_TRUE(db.InLong());
  ASSERT_EQ(DB_OK, db.CommitLong());
  cTestDb other;
  db.Close();
  // A separate connection, opened after Close, sees what reached the file: "kept" is under key id
  // 1 and the top row is unchanged.
  ASSERT_EQ(DB_OK, other.Open(path.c_str(), 0));
  ASSERT_EQ(DB_OK, other.BeginRead());
  ASSERT_EQ(DB_OK, other.FindFirst(1));
  EXPECT_EQ("top", FetchRow(other, 1));
  ASSERT_EQ(1, other.GetCount(2, 1, 1));
  ASSERT_EQ(DB_OK, other.FindIndex(2, 1, 1, 0));
  EXPECT_EQ("kept", FetchRow(other, 2));
  EXPECT_EQ(0, Faults(other));
  other.EndRead();
}

TEST_F(cDbTest, LongTransactionFlushesInSteps) {
  cTestDb db;
  MakeDb(db, path);
  std::vector<uint8_t> before = FileBytes();
  ASSERT_EQ(DB_OK, db.BeginLong());
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(2, "a", 1));
  ASSERT_EQ(DB_OK, db.Commit());
  EXPECT_EQ(before, FileBytes());
  // FlushLong followed by Checkpoint puts the first commit into the file. The later rolled-back
  // insert of "b" leaves it as flushed.
  ASSERT_EQ(DB_OK, db.FlushLong());
  ASSERT_EQ(DB_OK, db.Checkpoint());
  std::vector<uint8_t> flushed = FileBytes();
  EXPECT_NE(before, flushed);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(2, "b", 1));
  ASSERT_EQ(DB_OK, db.RollBack());
  ASSERT_EQ(DB_OK, db.CommitLong());
  EXPECT_EQ(flushed, FileBytes());
  EXPECT_FALSE(db.InLong());
  // With no long transaction open, CommitLong does nothing and returns DB_OK.
  EXPECT_EQ(DB_OK, db.CommitLong());  // no long transaction: nothing
}

// More committed blocks than the cache holds: those only the journal has
// are written as their slots are reused, each as it was last committed,
// also when the slot had been changed again since (the change is written
// later) or the change was rolled back.
TEST_F(cDbTest, JournalledBlocksSurviveTheirSlotsBeingReused) {
  cTestDb db;
  MakeDb(db, path);
  // A 1900-byte row fills about one 2048-byte block, so 20000 rows touch more blocks than the
  // cache slots.
  const int rows = 20000;  // a block each: more than the cache's 16384 slots
  auto row = [](int i, int round) { return Noise(1900, (unsigned)(i * 3 + round)); };
  ASSERT_EQ(DB_OK, db.BeginLong());
  for (int i = 0; i < rows; ++i) {
    ASSERT_EQ(DB_OK, db.Begin());
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    std::string v = row(i, 0);
    ASSERT_EQ(DB_OK, db.Insert(2, v.data(), (int)v.size()));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, (uint32_t)i));
    ASSERT_EQ(DB_OK, db.Commit()) << db.LastError();
    // This flushes after rows 1999, 3999 and so on: ten flushes in all.
    if (i % 2000 == 1999) {
      ASSERT_EQ(DB_OK, db.FlushLong()) << db.LastError();
    }
  }
  // Every third row again; every hundredth change is rolled back.
  for (int i = 0; i < rows; i += 3) {
    ASSERT_EQ(DB_OK, db.Begin());
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    ASSERT_EQ(DB_OK, db.FindKey(2, 1, 1, (uint32_t)i));
    std::string v = row(i, 1);
    ASSERT_EQ(DB_OK, db.Update(2, v.data(), (int)v.size()));
    // i is always a multiple of 3, so multiples of 300 (0, 300, 600, …) are the rolled-back
    // changes.
    if (i % 100 == 0) {
      ASSERT_EQ(DB_OK, db.RollBack());
    } else {
      ASSERT_EQ(DB_OK, db.Commit()) << db.LastError();
    }
    // 2997 is 3 × 999, so a flush happens after rows 2997, 5997, 8997 and so on.
    if (i % 3000 == 2997) {
      ASSERT_EQ(DB_OK, db.FlushLong()) << db.LastError();
    }
  }
  ASSERT_EQ(DB_OK, db.CommitLong());
  // For example, i = 3 expects round 1, i = 300 expects round 0 (rolled back) and i = 7 expects
  // round 0 (never updated).
  auto expected = [&](int i) { return row(i, i % 3 == 0 && i % 100 != 0 ? 1 : 0); };
  auto check = [&](Cdb& d) {
    ASSERT_EQ(DB_OK, d.BeginRead());
    ASSERT_EQ(DB_OK, d.FindFirst(1));
    ASSERT_EQ(rows, d.GetCount(2, 1, 1));
    // Every seventh row is sampled. For example, i = 21 is a multiple of 3 and not of 100, so
    // round 1 is expected.
    for (int i = 0; i < rows; i += 7) {
      ASSERT_EQ(DB_OK, d.FindKey(2, 1, 1, (uint32_t)i)) << i;
      ASSERT_EQ(expected(i), FetchRow(d, 2)) << i;
    }
    EXPECT_EQ(0, Faults(d));
    ASSERT_EQ(DB_OK, d.EndRead());
  };
  check(db);
  // Checking again through a freshly opened connection shows what actually reached the file, not
  // what sits in the first connection's cache.
  db.Close();
  cTestDb other;
  ASSERT_EQ(DB_OK, other.Open(path.c_str(), 0));
  check(other);
}

// A connection run commits one text at a time and flushes after each
// conference: commits that change a few thousand blocks between flushes
// must not write each of them out on their own.
TEST_F(cDbTest, LongTransactionWritesNothingBeforeItsFlush) {
  cTestDb db;
  MakeDb(db, path);
  const auto sizeBefore = std::filesystem::file_size(path);
  const uint64_t writesBefore = db.FileGeneration();
  ASSERT_EQ(DB_OK, db.BeginLong());
  const int rows = 3000;  // about a block each
  for (int i = 0; i < rows; ++i) {
    ASSERT_EQ(DB_OK, db.Begin());
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    std::string v = Noise(1900, (unsigned)i);
    ASSERT_EQ(DB_OK, db.Insert(2, v.data(), (int)v.size()));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, (uint32_t)i));
    ASSERT_EQ(DB_OK, db.Commit()) << db.LastError();
  }
  // Neither the write generation nor the file size changed across 3000 commits, so nothing was
  // written before the flush.
  EXPECT_EQ(writesBefore, db.FileGeneration());
  EXPECT_EQ(sizeBefore, std::filesystem::file_size(path));
  EXPECT_GE(db.DirtyBlocks(), rows);  // what a caller flushes by
  ASSERT_EQ(DB_OK, db.FlushLong());
  EXPECT_EQ(0, db.DirtyBlocks());
  // After FlushLong, the journal alone holds more than 3000 × 1900 = 5,700,000 bytes. The main
  // file grows by that much only at Checkpoint.
  EXPECT_GT(std::filesystem::file_size(path + "-journal"), rows * 1900u);
  ASSERT_EQ(DB_OK, db.Checkpoint());
  EXPECT_GT(std::filesystem::file_size(path), sizeBefore + rows * 1900u);
  ASSERT_EQ(DB_OK, db.CommitLong());
  db.Close();
  cTestDb other;
  ASSERT_EQ(DB_OK, other.Open(path.c_str(), 0));
  ASSERT_EQ(DB_OK, other.BeginRead());
  ASSERT_EQ(DB_OK, other.FindFirst(1));
  EXPECT_EQ(rows, other.GetCount(2, 1, 1));
  ASSERT_EQ(DB_OK, other.FindKey(2, 1, 1, 1234u));
  EXPECT_EQ(Noise(1900, 1234u), FetchRow(other, 2));
  EXPECT_EQ(0, Faults(other));
  other.EndRead();
}

TEST_F(cDbTest, SixteenMegabyteRowFitsInAConnectionRun) {
  cTestDb db;
  MakeDb(db, path);
  // 16u << 20 is 16,777,216 bytes, inserted as one row inside a long transaction.
  std::string big = Noise(16u << 20, 3);
  ASSERT_EQ(DB_OK, db.BeginLong());
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  ASSERT_EQ(DB_OK, db.Insert(4, big.data(), (int)big.size())) << db.LastError();
  ASSERT_EQ(DB_OK, db.Relate(4, 1, 1, 7u));
  ASSERT_EQ(DB_OK, db.Commit()) << db.LastError();
  ASSERT_EQ(DB_OK, db.CommitLong()) << db.LastError();
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  ASSERT_EQ(DB_OK, db.FindKey(4, 1, 1, 7u));
  std::string back(big.size() + 10, 0);
  // The buffer is 10 bytes larger than the row, and Fetch returns exactly the row's length.
  EXPECT_EQ((int)big.size(), db.Fetch(4, back.data(), (int)back.size()));
  back.resize(big.size());
  EXPECT_TRUE(back == big);
  ASSERT_EQ(DB_OK, db.EndRead());
}

TEST_F(cDbTest, TransactionPastTheLimitFailsCleanly) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(2, "committed", 9));
  ASSERT_EQ(DB_OK, db.Commit());
  std::vector<uint8_t> before = FileBytes();
  // With a limit of 300 blocks, the 1 MiB row needs at least 512 blocks of 2048 bytes, so its
  // insert fails. The smaller commit before it still fits.
  db.SetDirtyLimit(300);
  std::string big = Noise(1u << 20, 4);
  ASSERT_EQ(DB_OK, db.BeginLong());
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(2, "small", 5));
  ASSERT_EQ(DB_OK, db.Commit());
  ASSERT_EQ(DB_OK, db.Begin());
  EXPECT_EQ(DB_ERROR, db.Insert(2, big.data(), (int)big.size()));
  EXPECT_EQ("Blk:  Transaction too large", db.LastError());
  // RollBack drops only the failed Begin. "small", committed earlier in the long transaction,
  // reaches the file with CommitLong.
  ASSERT_EQ(DB_OK, db.RollBack());
  ASSERT_EQ(DB_OK, db.CommitLong());
  ASSERT_EQ(DB_OK, db.BeginRead());
  std::set<std::string> rows;
  ASSERT_EQ(DB_OK, db.FindFirst(2));
  do rows.insert(FetchRow(db, 2));
  while (db.FindNext(2) == DB_OK);
  EXPECT_EQ((std::set<std::string>{"committed", "small"}), rows);
  EXPECT_EQ(0, Faults(db));
  ASSERT_EQ(DB_OK, db.EndRead());
}

TEST_F(cDbTest, StatusSlotsKeepIndependentCursors) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  for (int i = 0; i < 100; ++i) {
    std::string v = "row" + std::to_string(i);
    ASSERT_EQ(DB_OK, db.Insert(2, v.data(), (int)v.size()));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, (uint32_t)(1000 + i * 10)));
  }
  // Positions 10 and 90 are stored in slots 0 and 1. Restoring a slot brings back its own cursor.
  ASSERT_EQ(DB_OK, db.FindIndex(2, 1, 1, 10));
  ASSERT_EQ(DB_OK, db.SaveStatus(0, -1));
  ASSERT_EQ(DB_OK, db.FindIndex(2, 1, 1, 90));
  ASSERT_EQ(DB_OK, db.SaveStatus(1, -1));
  ASSERT_EQ(DB_OK, db.RestoreStatus(0, -1));
  EXPECT_EQ("row10", FetchRow(db, 2));
  ASSERT_EQ(DB_OK, db.RestoreStatus(1, -1));
  EXPECT_EQ("row90", FetchRow(db, 2));

  // Slot 1 inserts rows in front of slot 0's position: slot 0's cached
  // leaf and position are stale and must be found again.
  for (int i = 0; i < 40; ++i) {
    std::string v = "early" + std::to_string(i);
    ASSERT_EQ(DB_OK, db.Insert(2, v.data(), (int)v.size()));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, (uint32_t)i));
  }
  ASSERT_EQ(DB_OK, db.SaveStatus(1, -1));
  ASSERT_EQ(DB_OK, db.RestoreStatus(0, -1));
  EXPECT_EQ("row10", FetchRow(db, 2));
  // early0 through early39 now fill positions 0..39, so position 11 holds early11, and GetIndex
  // reports 11 for the current row.
  ASSERT_EQ(DB_OK, db.FindIndex(2, 1, 1, 11));
  EXPECT_EQ("early11", FetchRow(db, 2));
  EXPECT_EQ(11, db.GetIndex(2, 1, 1, -1));
  ASSERT_EQ(DB_OK, db.SaveStatus(0, -1));

  // Slot 1 moves slot 0's row (it has no relations, so an update that
  // outgrows its block moves its head) and then deletes it.
  ASSERT_EQ(DB_OK, db.Insert(3, "lonely", 6));
  // Sixty 20-byte rows fill the block after "lonely". The 1500-byte update then cannot grow it in
  // place, and its head moves.
  for (int i = 0; i < 60; ++i) ASSERT_EQ(DB_OK, db.Insert(3, "filler-filler-filler", 20));
  ASSERT_EQ(DB_OK, db.FindFirst(3));
  EXPECT_EQ("lonely", FetchRow(db, 3));
  ASSERT_EQ(DB_OK, db.SaveStatus(0, 3));
  std::string grown = Noise(1500, 8);
  ASSERT_EQ(DB_OK, db.Update(3, grown.data(), (int)grown.size()));
  ASSERT_EQ(DB_OK, db.SaveStatus(1, 3));
  // Slot 0 was saved before the move, yet it still reaches the moved row.
  ASSERT_EQ(DB_OK, db.RestoreStatus(0, 3));
  EXPECT_EQ(grown, FetchRow(db, 3));
  ASSERT_EQ(DB_OK, db.RestoreStatus(1, 3));
  ASSERT_EQ(DB_OK, db.Delete(3));
  ASSERT_EQ(DB_OK, db.RestoreStatus(0, 3));
  // After slot 1 deleted the row, slot 0 has no current record, so Fetch fails.
  EXPECT_EQ(DB_ERROR, db.Fetch(3, nullptr, 0));
  EXPECT_EQ("Fetch:  No record has been read", db.LastError());
  ASSERT_EQ(DB_OK, db.Commit());
}

TEST_F(cDbTest, RelateFollowsAParentThatMoved) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  // A parent row without objects in a block with no room left: appending
  // its first DB_PARENT moves it.
  std::string pad = Noise(190, 1);
  ASSERT_EQ(DB_OK, db.Insert(4, pad.data(), 150));
  int32_t pb = db.CurrentBlock(4);
  uint16_t pr = db.CurrentRecord(4);
  // 2048 minus GetSpace is the room left in block pb. 20-byte rows are added while at least 40
  // bytes remain.
  for (unsigned i = 0; 2048 - db.GetSpace(pb) >= 40; ++i) {
    std::string f = Noise(20, 10 + i);
    ASSERT_EQ(DB_OK, db.Insert(4, f.data(), 20));
    ASSERT_EQ(pb, db.CurrentBlock(4));
  }
  int room = 2048 - db.GetSpace(pb);
  std::string last = Noise((size_t)(room - 6), 3);
  // A last row of room − 6 bytes leaves GetSpace at 2047: one byte free. That is too little for
  // the object Relate appends to the parent.
  ASSERT_EQ(DB_OK, db.Insert(4, last.data(), room - 6));
  ASSERT_EQ(pb, db.CurrentBlock(4));
  ASSERT_EQ(2047, db.GetSpace(pb));
  ASSERT_EQ(DB_OK, db.FindFirst(4));
  ASSERT_EQ(pr, db.CurrentRecord(4));
  ASSERT_EQ(DB_OK, db.Insert(2, "child", 5));
  ASSERT_EQ(DB_OK, db.Relate(2, 4, 0, 42u)) << db.LastError();
  EXPECT_FALSE(db.CurrentBlock(4) == pb && db.CurrentRecord(4) == pr);  // the parent moved
  int32_t rb = db.CurrentBlock(4);
  uint16_t rr = db.CurrentRecord(4);
  ASSERT_EQ(DB_OK, db.FindRoot(&rb, &rr, 2, 0));
  const uint8_t* buf = db.Blk(rb, false);
  int off = db.FindRec(buf, rb, rr);
  ASSERT_GE(off, 0);
  // The leaf's parent block is read at offset 6 and its record at offset 10. Both must name the
  // parent's new place.
  EXPECT_EQ(db.CurrentBlock(4), GetI32(buf + off + 6));  // the leaf's Parent
  EXPECT_EQ(db.CurrentRecord(4), GetU16(buf + off + 10));
  ASSERT_EQ(DB_OK, db.FindParent(2, 4, 0, 0));
  EXPECT_EQ(std::string(pad.data(), 150), FetchRow(db, 4));
  EXPECT_EQ(0, Faults(db));
  ASSERT_EQ(DB_OK, db.Commit());
}

TEST_F(cDbTest, UnreadableRowFailsARecordKeyInsert) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  // Each name begins with four zero bytes, so the string literals are passed with an explicit
  // length of 6.
  const char* names[] = {"\0\0\0\0bo", "\0\0\0\0ca", "\0\0\0\0dd"};
  std::vector<std::pair<int32_t, uint16_t>> rows;
  for (const char* n : names) {
    ASSERT_EQ(DB_OK, db.Insert(cTestDb::kNamed, n, 6));
    ASSERT_EQ(DB_OK, db.Relate(cTestDb::kNamed, 1, 0));
    rows.emplace_back(db.CurrentBlock(cTestDb::kNamed), db.CurrentRecord(cTestDb::kNamed));
  }
  ASSERT_EQ(DB_OK, db.Commit());
  ASSERT_EQ(DB_OK, db.Begin());
  // "cz" sorts between "ca" and "dd". Placing it in the index means reading the middle row, which
  // DelRec removes behind the index.
  ASSERT_EQ(DB_OK, db.Insert(cTestDb::kNamed, "\0\0\0\0cz", 6));
  // Damage: the middle row disappears behind the index's back.
  ASSERT_EQ(DB_OK, db.DelRec(rows[1].first, rows[1].second, true));
  EXPECT_EQ(DB_ERROR, db.Relate(cTestDb::kNamed, 1, 0));
  EXPECT_NE(std::string::npos, db.LastError().find("Can't find record")) << db.LastError();
  ASSERT_EQ(DB_OK, db.RollBack());
}

TEST_F(cDbTest, PositionPastTheEndIsOutOfRangeNotCorruption) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  for (int n : {1, 40}) {
    while (db.GetCount(2, 1, 1) < n) {
      ASSERT_EQ(DB_OK, db.Insert(2, "r", 1));
      ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, (uint32_t)db.GetCount(2, 1, 1)));
    }
    // For n rows, positions n and n + 5 lie past the end. Both give a range error with error kind
    // none, so no repair is asked for.
    for (long i : {(long)n, (long)n + 5}) {
      db.ClearError();
      EXPECT_EQ(DB_ERROR, db.FindIndex(2, 1, 1, i));
      EXPECT_EQ("LocateKey:  Index out of range", db.LastError());
      EXPECT_EQ(DB_ERRKIND_NONE, db.TakeErrorKind());
    }
  }
  // Key id 3 has no index at all. That is also no error kind.
  EXPECT_EQ(DB_ERROR, db.FindIndex(2, 1, 3, 0));  // no index at all
  EXPECT_EQ(DB_ERRKIND_NONE, db.TakeErrorKind());
  ASSERT_EQ(DB_OK, db.Commit());
}

TEST_F(cDbTest, ThreadsRunningGroupsNeverHangAndKeepIndexesIntact) {
  cTestDb db;
  MakeDb(db, path);
  const int threads = 4, groups = 60;
  std::atomic<int> committed{0};
  FinishesSoon(
      [&] {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t) {
          ts.emplace_back([&, t] {
            std::mt19937 rng((unsigned)t);
            for (int g = 0; g < groups; ++g) {
              // A read transaction runs before groups 5, 15, 25 and so on.
              if (g % 10 == 5) {
                // A plain read transaction in between.
                ASSERT_EQ(DB_OK, db.BeginRead());
                ASSERT_EQ(DB_OK, db.FindFirst(1));
                EXPECT_GE(db.GetCount(2, 1, 1), 0);
                ASSERT_EQ(DB_OK, db.EndRead());
              }
              ASSERT_EQ(DB_OK, db.BeginTrans());
              // Groups 3, 10, 17 and so on fail at their third operation, after two inserts have
              // already been committed inside the group.
              bool fail = g % 7 == 3;
              bool ok = true;
              for (int op = 0; op < 5 && ok; ++op) {
                ASSERT_EQ(DB_OK, db.Begin());
                ASSERT_EQ(DB_OK, db.FindFirst(1));
                std::string v = Noise(20 + rng() % 300, rng());
                ok = db.Insert(2, v.data(), (int)v.size()) == DB_OK &&
                     db.Relate(2, 1, 1, (uint32_t)(rng() % 1000)) == DB_OK &&
                     db.Relate(2, 1, 2) == DB_OK;
                // Position 1,000,000 is far past the 1200 rows that 4 threads × 60 groups × 5 can
                // insert, so this read always fails.
                if (fail && op == 2) ok = db.FindIndex(2, 1, 1, 1000000) == DB_OK;  // fails
                if (!ok) break;
                ASSERT_EQ(DB_OK, db.Commit());
              }
              if (ok) {
                ASSERT_EQ(DB_OK, db.CommitTrans());
                committed += 5;
              } else {
                // RollBack then EndRead end the failed group, as in
                // FailureInsideAGroupEndsItAndReleasesTheLock. Its committed operations vanish
                // with it.
                db.RollBack();
                db.EndRead();
              }
            }
          });
        }
        for (auto& t : ts) t.join();
      },
      60000ms);
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  // Only whole successful groups count, and each one related its five rows under both key ids 1
  // and 2.
  EXPECT_EQ(committed.load(), db.GetCount(2, 1, 1));
  EXPECT_EQ(committed.load(), db.GetCount(2, 1, 2));
  EXPECT_EQ(0, Faults(db));
  ASSERT_EQ(DB_OK, db.EndRead());
}

TEST_F(cDbTest, TransactionOfMoreThan32768BlocksKeepsEveryBlock) {
  // Low-numbered blocks changed late in a transaction that already holds
  // more changed blocks than a 16-bit slot number can name.
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  for (int i = 0; i < 200; ++i) {
    std::string v = Noise(150, (unsigned)i);
    ASSERT_EQ(DB_OK, db.Insert(3, v.data(), (int)v.size()));
  }
  ASSERT_EQ(DB_OK, db.Commit());
  // Reopening empties the cache, so the 200 small rows' blocks are only loaded after the big
  // insert.
  db.Close();  // an empty cache: the small rows' blocks come in last
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
  // 72 MiB is 75,497,472 bytes, about 36,864 blocks of 2048 bytes, which is above 32,768.
  std::string big = Noise(72u << 20, 5);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(4, big.data(), (int)big.size())) << db.LastError();
  ASSERT_EQ(DB_OK, db.FindFirst(3));
  std::vector<std::string> want;
  do {
    want.push_back(Noise(150, 7000u + (unsigned)want.size()));
    ASSERT_EQ(DB_OK, db.Update(3, want.back().data(), 150)) << db.LastError();
  } while (db.FindNext(3) == DB_OK);
  ASSERT_EQ(200u, want.size());
  ASSERT_EQ(DB_OK, db.FindFirst(3));
  for (const std::string& w : want) {
    ASSERT_EQ(w, FetchRow(db, 3));
    // The result is ignored: after the 200th row FindNext reports not found, and the loop ends
    // there anyway.
    db.FindNext(3);
  }
  ASSERT_EQ(DB_OK, db.Commit()) << db.LastError();
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(4));
  std::string back(big.size(), 0);
  ASSERT_EQ((int)big.size(), db.Fetch(4, back.data(), (int)back.size()));
  EXPECT_TRUE(back == big);
  EXPECT_EQ(0, Faults(db));
  ASSERT_EQ(DB_OK, db.EndRead());
}
