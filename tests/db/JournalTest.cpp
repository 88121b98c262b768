// JournalTest.cpp — commits that reach the file whole or not at all: a
// flush cut short at every step of its sequence, power loss with writes
// dropped or torn, the journals that must not be played (damaged, of
// another file, through a link), and the rollback journal of earlier builds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "CrashWorkload.h"
#include "DbTestUtil.h"
#include "PowerLoss.h"
#include "db/DbJournal.h"

namespace {

long Faults(Cdb& db, std::string* all) {
  return db.VerifyFile([&](const std::string& f) { *all += f + "\n"; });
}

class cJournalTest : public cDbTest {
 protected:
  void SetUp() override {
    cDbTest::SetUp();
    jpath = cDbJournal::PathFor(path);
  }

  // A database with some rows (state A, in modelA).
  void MakeBase(uint32_t seed = 7, int steps = 12) {
    Cdb db;
    ASSERT_EQ(DB_OK, CrashCreate(db, path.c_str())) << db.LastError();
    cCrashWorkload w(modelA, seed, &db);
    for (int i = 0; i < steps; ++i) ASSERT_TRUE(w.Step([](bool) {})) << db.LastError();
    db.Close();
    ASSERT_FALSE(Exists(jpath));
  }

  // One more commit and a close, stopped at hook operation stopAt; the
  // engine is then dropped as a crash would. The commit goes to the
  // journal; the close's checkpoint writes it to the file. Returns whether
  // either failed.
  bool CutCommit(long stopAt) {
    cRecordingHook hook;
    hook.failAt = stopAt;
    Cdb db;
    EXPECT_EQ(DB_OK, db.Open(path.c_str(), 0)) << db.LastError();
    db.SetIoHook(&hook);
    EXPECT_EQ(DB_OK, db.Begin());
    for (uint32_t i = 0; i < 40; ++i) {
      std::string row(4, '\0');
      uint32_t id = 100000 + i;
      std::memcpy(row.data(), &id, 4);
      row += Noise(700, i);
      EXPECT_EQ(DB_OK, db.FindFirst(kCrashTop));
      EXPECT_EQ(DB_OK, db.Insert(kCrashParent, row.data(), (int)row.size()));
      EXPECT_EQ(DB_OK, db.Relate(kCrashParent, kCrashTop, 0, id));
    }
    // Also overwrite existing rows, so that the journal has differences.
    for (auto& c : modelA.children) {
      EXPECT_EQ(DB_OK, db.FindKey(kCrashChild, kCrashTop, 1, c.first));
      std::string row(4, '\0');
      std::memcpy(row.data(), &c.first, 4);
      row += "changed";
      EXPECT_EQ(DB_OK, db.Update(kCrashChild, row.data(), (int)row.size()));
    }
    bool failed = db.Commit() != DB_OK || db.Close() != DB_OK || Exists(jpath);
    hookOps = hook.count;
    if (stopAt < 0) ops = hook.ops;
    return failed;
  }

  // The base (state A) and, from one whole commit, state B; afterwards the
  // file is the base again. journalSync is the operation after which that
  // commit is durable, firstDbWrite the first database write after it (of
  // the close).
  void MakeBaseAndNext() {
    MakeBase();
    base = FileBytes();
    ASSERT_FALSE(CutCommit(-1));
    total = hookOps;
    firstDbWrite = -1;
    for (long i = 0; i < (long)ops.size() && firstDbWrite < 0; ++i)
      if (ops[(size_t)i] == "write 0") firstDbWrite = i;
    ASSERT_GT(firstDbWrite, 0);
    journalSync = firstDbWrite - 1;
    ASSERT_EQ("sync 1", ops[(size_t)journalSync]);
    {
      Cdb db;
      ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0)) << db.LastError();
      ASSERT_EQ(DB_OK, db.BeginRead());
      std::string why;
      ASSERT_TRUE(CrashSnapshot(db, &modelB, &why)) << why;
      db.EndRead();
      db.Close();
    }
    ASSERT_FALSE(modelB.SameRows(modelA));
    WriteFile(base);
    ::unlink(jpath.c_str());
  }

  // A commit whose close was cut inside its database writes: the file is
  // torn, the journal holds the whole flush.
  void TornCommit() {
    MakeBaseAndNext();
    ASSERT_TRUE(CutCommit(firstDbWrite + 3));
    ASSERT_TRUE(Exists(jpath));
    ASSERT_NE(base, FileBytes());
  }

  enum { kEither = -1, kStateA = 0, kStateB = 1 };
  // Opens and checks that the database passes the whole check and holds
  // the state asked for.
  void ExpectConsistent(int state) {
    Cdb db;
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0)) << db.LastError();
    ASSERT_EQ(DB_OK, db.BeginRead());
    std::string faults;
    EXPECT_EQ(0, Faults(db, &faults)) << faults;
    cCrashModel got;
    std::string why;
    ASSERT_TRUE(CrashSnapshot(db, &got, &why)) << why;
    db.EndRead();
    if (state == kStateA) {
      EXPECT_TRUE(got.SameRows(modelA));
    } else if (state == kStateB) {
      EXPECT_TRUE(got.SameRows(modelB));
    }
    db.Close();
    EXPECT_FALSE(Exists(jpath)) << "no journal is left once the file is closed";
  }

  // Counts like cStopHook and notes each operation ("write 0", "sync 1").
  struct cRecordingHook : cStopHook {
    std::vector<std::string> ops;
    bool Note(const char* what, int file) {
      ops.push_back(std::string(what) + " " + std::to_string(file));
      return Tick();
    }
    bool Write(int file, int64_t, const uint8_t*, size_t) override { return Note("write", file); }
    bool Truncate(int file, int64_t) override { return Note("truncate", file); }
    bool Sync(int file) override { return Note("sync", file); }
    bool Create(int file) override { return Note("create", file); }
    bool Remove(int file) override { return Note("remove", file); }
    bool SyncDir() override { return Note("syncdir", 1); }
  };

  std::string jpath;
  cCrashModel modelA, modelB;
  std::vector<uint8_t> base;
  std::vector<std::string> ops;
  long hookOps = 0, total = 0, firstDbWrite = -1, journalSync = -1;
};

}  // namespace

// Every step of a commit and the close after it (the journal made and its
// directory synced, its header, the header's sync, the records, their
// sync; then each database write, the database's sync, the journal's
// clearing and removal) cut in turn: the next open finds the old state
// until the records' sync was asked for, and the new one from there on
// (the machine stopped before the engine could take the flush back), never
// a mix. A failure before any record counts leaves the file byte for byte
// as it was.
TEST_F(cJournalTest, FlushCutAtEveryStepOpensToOneState) {
  MakeBaseAndNext();
  ASSERT_GT(total, 10);
  for (long stop = 0; stop < total; ++stop) {
    SCOPED_TRACE("stopped at operation " + std::to_string(stop) + " (" + ops[(size_t)stop] + ")");
    WriteFile(base);
    ::unlink(jpath.c_str());
    ASSERT_TRUE(CutCommit(stop));
    if (stop < journalSync) {
      EXPECT_EQ(base, FileBytes());
    }
    ExpectConsistent(stop < journalSync ? kStateA : kStateB);
  }
}

// A journal sync refused once: the flush is taken off the journal again,
// the file is untouched, nothing of it comes back at the next open, and the
// engine goes on with the next commit.
TEST_F(cJournalTest, FailedFlushLeavesTheFileAndTheEngineGoesOn) {
  MakeBase();
  std::vector<uint8_t> before = FileBytes();
  struct cFailSecondJournalSync : cStopHook {
    int journalSyncs = 0;
    bool Sync(int file) override { return (file != kJournal || ++journalSyncs != 2) && Tick(); }
  } hook;
  Cdb db;
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
  db.SetIoHook(&hook);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(kCrashTop));
  std::string row = std::string("\x01\x00\x01\x00", 4) + Noise(3000, 1);
  ASSERT_EQ(DB_OK, db.Insert(kCrashParent, row.data(), (int)row.size()));
  ASSERT_EQ(DB_OK, db.Relate(kCrashParent, kCrashTop, 0, 65537));
  EXPECT_EQ(DB_ERROR, db.Commit());
  EXPECT_EQ(3, hook.journalSyncs) << "the header's sync, the records' (refused), the taking back's";
  EXPECT_EQ(before, FileBytes());
  EXPECT_EQ((size_t)cDbJournal::kHeaderSize, ReadBytes(jpath).size()) << "only the header is left";
  db.SetIoHook(nullptr);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(kCrashTop));
  ASSERT_EQ(DB_OK, db.Insert(kCrashParent, row.data(), (int)row.size()));
  ASSERT_EQ(DB_OK, db.Relate(kCrashParent, kCrashTop, 0, 65537));
  ASSERT_EQ(DB_OK, db.Commit()) << db.LastError();
  db.Close();
  modelA.parents[65537] = row.substr(4);
  ExpectConsistent(kStateA);
}

// Power loss at a random moment of a random workload: what was not synced
// is dropped, kept or torn sector by sector, in any combination. The file
// opens to the state of a commit at or after the last one that returned,
// and no later than the one in flight.
TEST_F(cJournalTest, PowerLossAtRandomMomentsKeepsEveryCompletedCommit) {
  MakeBase(3, 6);
  const std::vector<uint8_t> base = FileBytes();
  const int kSteps = 10;
  cPowerLoss hook;
  // How many operations a run makes, to spread the moments over it.
  long total = 0;
  {
    cCrashModel m = modelA;
    Cdb db;
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
    hook.Start(base, false, {});
    db.SetIoHook(&hook);
    cCrashWorkload w(m, 1, &db);
    for (int i = 0; i < kSteps; ++i) {
      ASSERT_TRUE(w.Step([](bool) {}));
      if (i % 4 == 3) {
        ASSERT_EQ(DB_OK, db.Checkpoint(i % 8 == 7));
      }
    }
    ASSERT_EQ(DB_OK, db.Close());
    total = hook.count;
  }
  std::mt19937 rng(20261213);
  int inFlightLanded = 0;
  const int kRounds = 60;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteFile(base);
    ::unlink(jpath.c_str());
    const uint32_t seed = 1000u + (uint32_t)round;
    cCrashModel m = modelA;
    long lastDurable = -1;
    {
      Cdb db;
      ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
      hook.Start(base, false, {});
      hook.failAt = (long)(rng() % (uint32_t)(total + total / 4));
      db.SetIoHook(&hook);
      cCrashWorkload w(m, seed, &db);
      long durables = 0;
      bool stopped = false;
      for (int i = 0; i < kSteps && !stopped; ++i) {
        if (!w.Step([&](bool d) {
              if (d) lastDurable = durables++;
            })) {
          db.RollBack();
          stopped = true;
        }
        // Checkpoints write the journalled blocks to the file between
        // commits, so the power also goes during those writes; every other
        // one leaves the journal file as long as it was, and the next
        // commits are written over the old ones.
        if (!stopped && i % 4 == 3) stopped = db.Checkpoint(i % 8 == 7) != DB_OK;
      }
      if (!stopped) db.Close();
      hook.failAt = 0;  // the machine is off: nothing more reaches the disk
    }
    hook.Crash(rng, path, jpath);

    Cdb db;
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0)) << db.LastError();
    ASSERT_EQ(DB_OK, db.BeginRead());
    std::string faults;
    ASSERT_EQ(0, Faults(db, &faults)) << faults;
    cCrashModel got;
    std::string why;
    ASSERT_TRUE(CrashSnapshot(db, &got, &why)) << why;
    db.EndRead();
    db.Close();

    cCrashReplay replay;
    replay.Run(modelA, seed, lastDurable);
    size_t from = 0;
    for (long d = -1, i = 0; i < (long)replay.states.size(); ++i) {
      if (replay.durable[(size_t)i] && i > 0) ++d;
      if (d == lastDurable) {
        from = (size_t)i;
        break;
      }
    }
    bool found = false;
    for (size_t i = from; i < replay.states.size() && !found; ++i) {
      if (replay.states[i].SameRows(got)) {
        found = true;
        if (i > from) ++inFlightLanded;
      }
      if (i > from && replay.durable[i]) break;
    }
    ASSERT_TRUE(found) << "the file matches no state between the last completed commit and the next";
  }
  RecordProperty("InFlightLanded", inFlightLanded);
}

// A journal left by a flush that wrote part of its blocks is played even
// when the playing itself is cut short, at each of its steps, any number
// of times.
TEST_F(cJournalTest, CrashDuringReplayRepeatsTheReplay) {
  TornCommit();
  const std::vector<uint8_t> torn = FileBytes(), journal = ReadBytes(jpath);
  long stop = 0;
  for (;; ++stop) {
    SCOPED_TRACE("replay stopped at operation " + std::to_string(stop));
    WriteFile(torn);
    WriteBytes(jpath, journal);
    cStopHook hook;
    hook.failAt = stop;
    Cdb db;
    db.SetIoHook(&hook);
    if (db.Open(path.c_str(), 0) == DB_OK) break;  // the replay ran to its end
    ExpectConsistent(kStateB);
  }
  EXPECT_GT(stop, 3);
}

// The last flush of a journal cut short (its end record, or part of a
// record, missing): it never counted, the file was not touched for it, and
// the journal is dropped.
TEST_F(cJournalTest, UnfinishedFlushIsDropped) {
  TornCommit();
  const std::vector<uint8_t> journal = ReadBytes(jpath);
  static const struct {
    const char* what;
    size_t cut;  // bytes taken off the end
  } cases[] = {
      {"end record missing", cDbJournal::kRecordHead + 12},
      {"last block record cut", cDbJournal::kRecordHead + 12 + 100},
      {"only the header", journal.size() - cDbJournal::kHeaderSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(base);
    WriteBytes(jpath, std::vector<uint8_t>(journal.begin(), journal.end() - (long)c.cut));
    ExpectConsistent(kStateA);
    EXPECT_EQ(base, FileBytes());
  }
  // A journal whose header never reached the disk, records or not.
  std::vector<uint8_t> noHeader = journal;
  std::fill(noHeader.begin(), noHeader.begin() + cDbJournal::kHeaderSize, 0);
  noHeader.resize(cDbJournal::kHeaderSize);
  WriteFile(base);
  WriteBytes(jpath, noHeader);
  ExpectConsistent(kStateA);
}

// Damaged journals are refused with a clear message, and neither the
// database nor the journal is changed by the refusal. Damage to a record
// shows only when a later flush follows it: the last flush's records may
// be torn by a power loss, and are then dropped (UnfinishedFlushIsDropped).
TEST_F(cJournalTest, BadJournalsAreRefusedAndNothingIsMixed) {
  MakeBase();
  {
    cCrashModel m = modelA;
    Cdb db;  // two commits, then gone without a close
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
    cCrashWorkload w(m, 9, &db);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(w.Step([](bool) {})) << db.LastError();
  }
  const std::vector<uint8_t> left = FileBytes(), journal = ReadBytes(jpath);
  ASSERT_GT(journal.size(), 512u + 3 * 24u);

  static const struct {
    const char* what;
    size_t offset;  // byte flipped
  } cases[] = {
      {"header magic", 0},
      {"header salt", 16},
      {"first record's new bytes", 512 + 24 + 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = journal;
    bad[c.offset] ^= 0x5A;
    WriteFile(left);
    WriteBytes(jpath, bad);
    Cdb db;
    EXPECT_EQ(DB_ERROR, db.Open(path.c_str(), 0));
    EXPECT_NE(std::string::npos, db.LastError().find("Journal damaged")) << db.LastError();
    EXPECT_EQ(left, FileBytes());
    EXPECT_EQ(bad, ReadBytes(jpath));
  }
  // The undamaged journal still opens.
  WriteFile(left);
  WriteBytes(jpath, journal);
  ExpectConsistent(kEither);
}

TEST_F(cJournalTest, JournalOfAnotherDatabaseIsRefused) {
  TornCommit();
  const std::vector<uint8_t> journal = ReadBytes(jpath);
  // A second database of the same shape, created in the same second.
  std::string other = dir + "/other.dbs";
  {
    Cdb db;
    ASSERT_EQ(DB_OK, CrashCreate(db, other.c_str()));
    db.Close();
  }
  const std::vector<uint8_t> otherBytes = FileBytes(other);
  WriteBytes(cDbJournal::PathFor(other), journal);
  Cdb db;
  EXPECT_EQ(DB_ERROR, db.Open(other.c_str(), 0));
  EXPECT_NE(std::string::npos, db.LastError().find("Journal of another database")) << db.LastError();
  EXPECT_EQ(otherBytes, FileBytes(other));
  // A copy of the right database is another file too: refused, not guessed.
  std::string copy = dir + "/copy.dbs";
  WriteBytes(copy, FileBytes());
  WriteBytes(cDbJournal::PathFor(copy), journal);
  Cdb db2;
  EXPECT_EQ(DB_ERROR, db2.Open(copy.c_str(), 0));
  // The original is still played.
  ExpectConsistent(kStateB);
}

// An older copy of the same file put back in place (same inode, same
// creation stamp) while a crash left a journal: the journal does not fit the
// file and is refused, whether the copy is shorter or just as long.
TEST_F(cJournalTest, JournalOnAnOlderCopyPutBackIsRefused) {
  MakeBase();
  const std::vector<uint8_t> older = FileBytes();
  {
    Cdb db;
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0)) << db.LastError();
    ASSERT_EQ(DB_OK, db.Begin());
    for (int i = 0; i < 5; ++i) ASSERT_GT(db.GenerateKey(kCrashParent), 0);
    ASSERT_EQ(DB_OK, db.Commit());
    db.Close();
  }
  // A commit on the newer file cut inside its database writes.
  base = FileBytes();
  ASSERT_FALSE(CutCommit(-1));
  for (long i = 0; i < (long)ops.size() && firstDbWrite < 0; ++i)
    if (ops[(size_t)i] == "write 0") firstDbWrite = i;
  ASSERT_GT(firstDbWrite, 0);
  WriteFile(base);
  ::unlink(jpath.c_str());
  ASSERT_TRUE(CutCommit(firstDbWrite + 3));
  const std::vector<uint8_t> journal = ReadBytes(jpath);
  const std::vector<uint8_t> torn = FileBytes();
  std::vector<uint8_t> sameLength = older, shorter = base;
  sameLength.resize(torn.size(), 0);
  shorter.resize(base.size() - 2048);  // the header sector as the journal began, the length not
  for (const auto& copy : {older, sameLength, shorter}) {
    SCOPED_TRACE(copy.size());
    WriteFile(copy);  // over the same inode
    WriteBytes(jpath, journal);
    Cdb db;
    EXPECT_EQ(DB_ERROR, db.Open(path.c_str(), 0));
    EXPECT_NE(std::string::npos, db.LastError().find("Journal of another database")) << db.LastError();
    EXPECT_EQ(copy, FileBytes());
    EXPECT_EQ(journal, ReadBytes(jpath));
  }
  // The file the journal was written against is still played.
  WriteFile(torn);
  ExpectConsistent(kEither);
}

TEST_F(cJournalTest, JournalIsNeverALink) {
  MakeBase();
  std::string target = dir + "/target";
  WriteBytes(target, {'k', 'e', 'e', 'p'});
  ASSERT_EQ(0, ::symlink(target.c_str(), jpath.c_str()));
  {
    Cdb db;
    EXPECT_EQ(DB_ERROR, db.Open(path.c_str(), 0));
    EXPECT_NE(std::string::npos, db.LastError().find("not a regular file")) << db.LastError();
  }
  // Planted after the open: the flush refuses to write through it.
  ::unlink(jpath.c_str());
  Cdb db;
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
  ASSERT_EQ(0, ::symlink(target.c_str(), jpath.c_str()));
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(kCrashTop));
  ASSERT_EQ(DB_OK, db.Update(kCrashTop, "TOP", 3));
  EXPECT_EQ(DB_ERROR, db.Commit());
  EXPECT_EQ(std::vector<uint8_t>({'k', 'e', 'e', 'p'}), ReadBytes(target));
  ::unlink(jpath.c_str());
  db.Close();
  ExpectConsistent(kStateA);
}

TEST_F(cJournalTest, JournalIsPrivateAndGoneAfterClose) {
  MakeBase();
  Cdb db;
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(kCrashTop));
  ASSERT_EQ(DB_OK, db.Update(kCrashTop, "TOP", 3));
  ASSERT_EQ(DB_OK, db.Commit());
  struct stat st;
  ASSERT_EQ(0, ::lstat(jpath.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_GT(st.st_size, cDbJournal::kHeaderSize) << "the commit stays in the journal until a checkpoint";
  db.Close();
  EXPECT_FALSE(Exists(jpath));
  // Without the journal nothing is written beside the file.
  Cdb plain;
  plain.SetJournal(false);
  ASSERT_EQ(DB_OK, plain.Open(path.c_str(), 0));
  ASSERT_EQ(DB_OK, plain.Begin());
  ASSERT_EQ(DB_OK, plain.FindFirst(kCrashTop));
  ASSERT_EQ(DB_OK, plain.Update(kCrashTop, "top", 3));
  ASSERT_EQ(DB_OK, plain.Commit());
  EXPECT_FALSE(Exists(jpath));
  plain.Close();
  // Removing the journal of a path that has none is no error.
  EXPECT_EQ(0, Cdb::RemoveJournal(path));
}

// A new file in the place of an old one drops the old file's journal.
TEST_F(cJournalTest, CreateDropsAStaleJournal) {
  TornCommit();
  Cdb db;
  ASSERT_EQ(DB_OK, CrashCreate(db, path.c_str())) << db.LastError();
  db.Close();
  modelA = cCrashModel();
  ExpectConsistent(kStateA);
}

// In network mode the file is opened per transaction: the first reader
// plays a journal, commits journal as usual, and Close leaves nothing.
TEST_F(cJournalTest, NetworkModeReaderPlaysTheJournal) {
  TornCommit();
  Cdb db;
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 2)) << db.LastError();
  ASSERT_EQ(DB_OK, db.BeginRead()) << db.LastError();
  cCrashModel got;
  std::string why;
  ASSERT_TRUE(CrashSnapshot(db, &got, &why)) << why;
  EXPECT_TRUE(got.SameRows(modelB));
  db.EndRead();
  cCrashWorkload w(got, 5, &db);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(w.Step([](bool) {})) << db.LastError();
    EXPECT_EQ(0u, ReadBytes(jpath).size()) << "the file is closed after each transaction, its journal emptied";
  }
  modelA = got;
  db.Close();
  EXPECT_FALSE(Exists(jpath));
  ExpectConsistent(kStateA);
}

// The same with power lost while the journal is played: whatever of it
// reached the disk, the next open still ends in the new state.
TEST_F(cJournalTest, PowerLossDuringReplayEndsInTheNewState) {
  TornCommit();
  const std::vector<uint8_t> torn = FileBytes(), journal = ReadBytes(jpath);
  std::mt19937 rng(77);
  bool finished = false;
  for (long stop = 0; !finished; ++stop) {
    for (int variant = 0; variant < 4; ++variant) {
      SCOPED_TRACE("power lost at operation " + std::to_string(stop) + ", variant " + std::to_string(variant));
      WriteFile(torn);
      WriteBytes(jpath, journal);
      cPowerLoss hook;
      hook.Start(torn, true, journal);
      hook.failAt = stop;
      {
        Cdb db;
        db.SetIoHook(&hook);
        finished = db.Open(path.c_str(), 0) == DB_OK;
        hook.failAt = 0;
      }
      hook.Crash(rng, path, jpath);
      ExpectConsistent(kStateB);
    }
  }
}

// The journal follows the file, not the name it was opened by.
TEST_F(cJournalTest, DatabaseReachedThroughALinkFindsItsJournal) {
  TornCommit();
  std::string alias = dir + "/alias.dbs";
  ASSERT_EQ(0, ::symlink(path.c_str(), alias.c_str()));
  EXPECT_EQ(jpath, cDbJournal::PathFor(alias));
  Cdb db;
  ASSERT_EQ(DB_OK, db.Open(alias.c_str(), 0)) << db.LastError();
  db.Close();
  EXPECT_FALSE(Exists(jpath));
  ExpectConsistent(kStateB);
}

namespace {
// 1200 rows, each in a short transaction of one long one, either inserted
// or (update) rewritten.
void LargeLongTransaction(Cdb& db, bool update) {
  ASSERT_EQ(DB_OK, db.BeginLong());
  for (uint32_t id = 1; id <= 1200; ++id) {
    std::string row(4, '\0');
    std::memcpy(row.data(), &id, 4);
    row += update ? Noise(1100, id + 7) : Noise(1200, id);
    ASSERT_EQ(DB_OK, db.Begin());
    ASSERT_EQ(DB_OK, db.FindFirst(kCrashTop));
    if (update) {
      ASSERT_EQ(DB_OK, db.FindKey(kCrashParent, kCrashTop, 0, id));
      ASSERT_EQ(DB_OK, db.Update(kCrashParent, row.data(), (int)row.size()));
    } else {
      ASSERT_EQ(DB_OK, db.Insert(kCrashParent, row.data(), (int)row.size()));
      ASSERT_EQ(DB_OK, db.Relate(kCrashParent, kCrashTop, 0, id));
    }
    ASSERT_EQ(DB_OK, db.Commit());
  }
}
}  // namespace

// A flush of more records than one write of the journal, whose checkpoint
// is cut short in the middle of the database writes, is played to the same
// bytes as the one that was not cut short.
TEST_F(cJournalTest, LargeFlushCutHalfWayIsRedoneByteForByte) {
  {
    Cdb db;
    ASSERT_EQ(DB_OK, CrashCreate(db, path.c_str()));
    LargeLongTransaction(db, false);
    ASSERT_EQ(DB_OK, db.CommitLong());
    db.Close();
  }
  const std::vector<uint8_t> before = FileBytes();
  std::vector<uint8_t> whole;
  {
    Cdb db;
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
    LargeLongTransaction(db, true);
    ASSERT_EQ(DB_OK, db.CommitLong());
    db.Close();
    whole = FileBytes();
  }
  ASSERT_NE(before, whole);
  WriteFile(before);
  cRecordingHook hook;
  {
    Cdb db;
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
    db.SetIoHook(&hook);
    LargeLongTransaction(db, true);
    ASSERT_EQ(DB_OK, db.CommitLong());
    hook.failAt = hook.count + 300;  // inside the checkpoint's database writes
    EXPECT_EQ(DB_ERROR, db.Checkpoint());
  }
  long journalWrites = std::count(hook.ops.begin(), hook.ops.end(), "write 1");
  EXPECT_GT(journalWrites, 2) << "the flush went to the journal in several writes, after its header";
  ASSERT_NE(whole, FileBytes()) << "the flush stopped after some blocks were written";
  Cdb db;
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0)) << db.LastError();
  db.Close();
  EXPECT_EQ(whole, FileBytes());
}

// A sealed rollback journal as earlier builds wrote it (whole images of the
// blocks before a flush) still puts the file back as it was.
TEST_F(cJournalTest, RollbackJournalOfAnEarlierBuildIsPlayedBack) {
  MakeBaseAndNext();
  ASSERT_FALSE(CutCommit(-1));
  {
    Cdb db;  // the commit made part of the file
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
    db.Close();
  }
  const std::vector<uint8_t> after = FileBytes();
  ASSERT_NE(base, after);
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  const uint64_t nonce = 0x1234567890ABCDEFull;
  std::vector<uint8_t> j(512);
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(j.data() + at, &v, 4); };
  auto put64 = [&](size_t at, uint64_t v) { std::memcpy(j.data() + at, &v, 8); };
  uint32_t count = 0;
  for (size_t off = 0; off < base.size(); off += 2048) {
    if (off < after.size() && std::equal(base.begin() + (long)off, base.begin() + (long)off + 2048,
                                         after.begin() + (long)off))
      continue;
    std::vector<uint8_t> rec(16);
    uint32_t block = (uint32_t)(off / 2048);
    std::memcpy(rec.data(), &block, 4);
    std::memcpy(rec.data() + 8, &nonce, 8);
    rec.insert(rec.end(), base.begin() + (long)off, base.begin() + (long)off + 2048);
    uint32_t crc = dbjournal::Crc32(dbjournal::Crc32(0, rec.data(), 4), rec.data() + 8, rec.size() - 8);
    std::memcpy(rec.data() + 4, &crc, 4);
    j.insert(j.end(), rec.begin(), rec.end());
    ++count;
  }
  ASSERT_GT(count, 0u);
  std::memcpy(j.data(), "OrbJrnl1", 8);
  put32(8, 1);
  put32(12, count);
  put64(16, nonce);
  put64(24, base.size());
  put64(32, st.st_dev);
  put64(40, st.st_ino);
  std::copy(after.begin() + 8, after.begin() + 20, j.begin() + 48);
  put32(60, 2048);
  put32(508, dbjournal::Crc32(0, j.data(), 508));
  WriteBytes(jpath, j);
  ExpectConsistent(kStateA);
  EXPECT_EQ(base, FileBytes());
}

// The ranges of a block difference rebuild the new block from the old one,
// and from any mix of old and new bytes: that is what makes playing a
// journal over half-written blocks sound.
TEST(JournalDiff, RangesRebuildTheNewBlockFromAnyMix) {
  static const struct {
    const char* what;
    std::vector<int> changed;  // byte offsets changed
    uint32_t ranges;
  } cases[] = {
      {"nothing", {}, 0},
      {"first byte", {0}, 1},
      {"last byte", {2047}, 1},
      {"two bytes in one word", {8, 15}, 1},
      {"one equal word between", {7, 16}, 1},
      {"two equal words between", {7, 24}, 2},
      {"far apart", {100, 1000, 2000}, 3},
  };
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> before(2048), after;
    for (auto& b : before) b = uint8_t(rng());
    after = before;
    for (int at : c.changed) after[(size_t)at] ^= 0xA5;
    std::vector<uint8_t> out;
    EXPECT_EQ(c.ranges, dbjournal::DiffBlock(before.data(), after.data(), &out));
  }
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> before(2048), after;
    for (auto& b : before) b = uint8_t(rng());
    after = before;
    for (int k = 0, n = (int)(rng() % 300); k < n; ++k) after[rng() % 2048] = uint8_t(rng());
    std::vector<uint8_t> out;
    uint32_t ranges = dbjournal::DiffBlock(before.data(), after.data(), &out);
    for (int mix = 0; mix < 3; ++mix) {
      std::vector<uint8_t> disk(2048);
      for (size_t i = 0; i < 2048; ++i) disk[i] = mix == 0 ? before[i] : mix == 1 ? after[i] : (rng() % 2 ? before[i] : after[i]);
      size_t at = 0;
      for (uint32_t r = 0; r < ranges; ++r) {
        uint16_t off, len;
        std::memcpy(&off, out.data() + at, 2);
        std::memcpy(&len, out.data() + at + 2, 2);
        ASSERT_LE(off + len, 2048);
        std::memcpy(disk.data() + off, out.data() + at + 4, len);
        at += 4 + len;
      }
      ASSERT_EQ(out.size(), at);
      ASSERT_EQ(after, disk) << "round " << round << " mix " << mix;
    }
  }
}

// The checksum is stored in journals already written: eight bytes a step
// must give the same value as one byte a step, at every length and offset.
TEST(JournalChecksum, MatchesTheBytewiseCrc32) {
  EXPECT_EQ(dbjournal::Crc32(0, reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
  std::mt19937 rng(3);
  std::vector<uint8_t> data(2100);
  for (auto& b : data) b = uint8_t(rng());
  auto bytewise = [](uint32_t crc, const uint8_t* p, size_t n) {
    crc = ~crc;
    while (n--) {
      crc ^= *p++;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
  };
  for (size_t off : {0, 1, 3, 7})
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 2048, 2048 - 8})
      EXPECT_EQ(dbjournal::Crc32(0x1234u, data.data() + off, len), bytewise(0x1234u, data.data() + off, len)) << off << " " << len;
}

// The records' checksum: the processor's instruction and the tables agree
// with the known value and with each other, so a journal written on one
// machine plays on another.
TEST(JournalChecksum, Crc32cByInstructionAndByTableAgree) {
  const auto* digits = reinterpret_cast<const uint8_t*>("123456789");
  EXPECT_EQ(dbjournal::Crc32c(0, digits, 9, true), 0xE3069283u);
  EXPECT_EQ(dbjournal::Crc32c(0, digits, 9, false), 0xE3069283u);
  std::mt19937 rng(5);
  std::vector<uint8_t> data(2100);
  for (auto& b : data) b = uint8_t(rng());
  for (size_t off : {0, 1, 3, 7})
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 2048, 2048 - 8})
      EXPECT_EQ(dbjournal::Crc32c(0x1234u, data.data() + off, len, true),
                dbjournal::Crc32c(0x1234u, data.data() + off, len, false))
          << off << " " << len;
}
