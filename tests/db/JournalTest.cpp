// JournalTest.cpp — commits that reach the file whole or not at all: a
// flush cut short at every step of its sequence, power loss with writes
// dropped or torn, and the journals that must not be played back (damaged,
// of another file, through a link).
#include <sys/stat.h>
#include <unistd.h>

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

  // One more commit whose flush stops at hook operation stopAt; the engine
  // is then dropped as a crash would. Returns whether the commit failed.
  bool CutCommit(long stopAt) {
    cStopHook hook;
    hook.failAt = stopAt;
    Cdb db;
    EXPECT_EQ(DB_OK, db.Open(path.c_str(), 0)) << db.LastError();
    db.SetIoHook(&hook);
    cCrashModel m = modelA;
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
    // Also overwrite existing rows, so that the journal has images.
    for (auto& c : modelA.children) {
      EXPECT_EQ(DB_OK, db.FindKey(kCrashChild, kCrashTop, 1, c.first));
      std::string row(4, '\0');
      std::memcpy(row.data(), &c.first, 4);
      row += "changed";
      EXPECT_EQ(DB_OK, db.Update(kCrashChild, row.data(), (int)row.size()));
    }
    bool failed = db.Commit() != DB_OK;
    hookOps = hook.count;
    return failed;
  }

  // Opens and checks that the database passes the whole check and, with
  // expectA, holds state A.
  void ExpectConsistent(bool expectA) {
    Cdb db;
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0)) << db.LastError();
    ASSERT_EQ(DB_OK, db.BeginRead());
    std::string faults;
    EXPECT_EQ(0, Faults(db, &faults)) << faults;
    cCrashModel got;
    std::string why;
    ASSERT_TRUE(CrashSnapshot(db, &got, &why)) << why;
    db.EndRead();
    if (expectA) {
      EXPECT_TRUE(got.SameRows(modelA));
    }
    db.Close();
    EXPECT_FALSE(Exists(jpath)) << "no journal is left once the file is closed";
  }

  std::string jpath;
  cCrashModel modelA;
  long hookOps = 0;
};

}  // namespace

// Every step of the flush sequence (journal body, its sync, the header, its
// sync, each database write, the database sync, the clearing) cut in turn:
// the next open finds either the old state or, once the journal is cleared,
// the new one; never a mix. A failure inside the process is rolled back at
// once, so the file is the old one byte for byte even before reopening.
TEST_F(cJournalTest, FlushCutAtEveryStepOpensToOneState) {
  MakeBase();
  std::vector<uint8_t> base = FileBytes();
  ASSERT_FALSE(CutCommit(-1));
  const long total = hookOps;
  ASSERT_GT(total, 8);
  for (long stop = 0; stop < total; ++stop) {
    SCOPED_TRACE("stopped at operation " + std::to_string(stop));
    WriteFile(base);
    ::unlink(jpath.c_str());
    ASSERT_TRUE(CutCommit(stop));
    // Stopped at the very last step (the journal's clearing synced) the
    // commit is on disk though it reported failure.
    ExpectConsistent(stop < total - 1);
  }
}

TEST_F(cJournalTest, FailedFlushRollsBackAtOnceAndTheEngineGoesOn) {
  MakeBase();
  std::vector<uint8_t> base = FileBytes();
  // A hook that refuses only the database's sync: the blocks were written,
  // the journal puts them back in the same call.
  struct cFailSync : cStopHook {
    bool Sync(int file) override { return file != kDatabase && Tick(); }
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
  EXPECT_EQ(base, FileBytes());
  db.SetIoHook(nullptr);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(kCrashTop));
  ASSERT_EQ(DB_OK, db.Insert(kCrashParent, row.data(), (int)row.size()));
  ASSERT_EQ(DB_OK, db.Relate(kCrashParent, kCrashTop, 0, 65537));
  ASSERT_EQ(DB_OK, db.Commit()) << db.LastError();
  db.Close();
  modelA.parents[65537] = row.substr(4);
  ExpectConsistent(true);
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
    for (int i = 0; i < kSteps; ++i) ASSERT_TRUE(w.Step([](bool) {}));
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
      for (int i = 0; i < kSteps; ++i) {
        if (!w.Step([&](bool d) {
              if (d) lastDurable = durables++;
            })) {
          db.RollBack();
          break;
        }
      }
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

// A journal left by a flush that wrote part of its blocks is played back
// even when the rollback itself is cut short, at each of its steps, any
// number of times.
TEST_F(cJournalTest, CrashDuringRollbackRepeatsTheRollback) {
  MakeBase();
  ASSERT_TRUE(CutCommit(30));  // blocks partly written, journal sealed
  ASSERT_TRUE(Exists(jpath));
  const std::vector<uint8_t> torn = FileBytes(), journal = ReadBytes(jpath);
  long stop = 0;
  for (;; ++stop) {
    SCOPED_TRACE("rollback stopped at operation " + std::to_string(stop));
    WriteFile(torn);
    WriteBytes(jpath, journal);
    cStopHook hook;
    hook.failAt = stop;
    Cdb db;
    db.SetIoHook(&hook);
    if (db.Open(path.c_str(), 0) == DB_OK) break;  // the rollback ran to its end
    ExpectConsistent(true);
  }
  EXPECT_GT(stop, 3);
}

// The journal never sealed (the flush stopped while writing it): the file
// was not touched, and the journal is dropped.
TEST_F(cJournalTest, UnsealedJournalIsDropped) {
  MakeBase();
  const std::vector<uint8_t> base = FileBytes();
  ASSERT_TRUE(CutCommit(3));  // journal created, synced dir, body written; no header
  ASSERT_TRUE(Exists(jpath));
  ASSERT_GT(ReadBytes(jpath).size(), 512u);
  EXPECT_EQ(base, FileBytes());
  ExpectConsistent(true);
  EXPECT_EQ(base, FileBytes());
}

// Bad journals are refused with a clear message, and neither the database
// nor the journal is changed by the refusal.
TEST_F(cJournalTest, BadJournalsAreRefusedAndNothingIsMixed) {
  MakeBase();
  ASSERT_TRUE(CutCommit(30));
  const std::vector<uint8_t> torn = FileBytes(), journal = ReadBytes(jpath);
  ASSERT_GT(journal.size(), 512u + 2064u);

  static const struct {
    const char* what;
    size_t offset;  // byte flipped; SIZE_MAX: cut off the last record
    const char* message;
  } cases[] = {
      {"image byte", 512 + 16 + 100, "Journal damaged"},
      {"record block number", 512 + 2064, "Journal damaged"},
      {"header count", 12, "Journal damaged"},  // header CRC fails: images checked against the file
      {"header magic", 0, "Journal damaged"},
      {"last record cut", SIZE_MAX, "Journal damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bad = journal;
    if (c.offset == SIZE_MAX)
      bad.resize(bad.size() - 100);
    else
      bad[c.offset] ^= 0x5A;
    WriteFile(torn);
    WriteBytes(jpath, bad);
    Cdb db;
    EXPECT_EQ(DB_ERROR, db.Open(path.c_str(), 0));
    EXPECT_NE(std::string::npos, db.LastError().find(c.message)) << db.LastError();
    EXPECT_EQ(torn, FileBytes());
    EXPECT_EQ(bad, ReadBytes(jpath));
  }
  // The undamaged journal still opens to state A.
  WriteFile(torn);
  WriteBytes(jpath, journal);
  ExpectConsistent(true);
}

TEST_F(cJournalTest, JournalOfAnotherDatabaseIsRefused) {
  MakeBase();
  ASSERT_TRUE(CutCommit(30));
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
  // The original still rolls back.
  ExpectConsistent(true);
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
  ExpectConsistent(true);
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
  EXPECT_EQ(0, st.st_size) << "cleared once the commit is complete";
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
  MakeBase();
  ASSERT_TRUE(CutCommit(30));
  ASSERT_TRUE(Exists(jpath));
  Cdb db;
  ASSERT_EQ(DB_OK, CrashCreate(db, path.c_str())) << db.LastError();
  db.Close();
  modelA = cCrashModel();
  ExpectConsistent(true);
}

// In network mode the file is opened per transaction: the first reader
// plays a journal back, commits journal as usual, and Close leaves nothing.
TEST_F(cJournalTest, NetworkModeReaderPlaysTheJournalBack) {
  MakeBase();
  ASSERT_TRUE(CutCommit(30));
  ASSERT_TRUE(Exists(jpath));
  Cdb db;
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 2)) << db.LastError();
  ASSERT_EQ(DB_OK, db.BeginRead()) << db.LastError();
  cCrashModel got;
  std::string why;
  ASSERT_TRUE(CrashSnapshot(db, &got, &why)) << why;
  EXPECT_TRUE(got.SameRows(modelA));
  db.EndRead();
  cCrashWorkload w(got, 5, &db);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Step([](bool) {})) << db.LastError();
  modelA = got;
  db.Close();
  EXPECT_FALSE(Exists(jpath));
  ExpectConsistent(true);
}

// The same with power lost during the rollback: whatever of it reached the
// disk, the next open still ends in the old state.
TEST_F(cJournalTest, PowerLossDuringRollbackEndsInTheOldState) {
  MakeBase();
  ASSERT_TRUE(CutCommit(30));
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
      ExpectConsistent(true);
    }
  }
}

// The journal follows the file, not the name it was opened by.
TEST_F(cJournalTest, DatabaseReachedThroughALinkFindsItsJournal) {
  MakeBase();
  ASSERT_TRUE(CutCommit(30));
  ASSERT_TRUE(Exists(jpath));
  std::string alias = dir + "/alias.dbs";
  ASSERT_EQ(0, ::symlink(path.c_str(), alias.c_str()));
  EXPECT_EQ(jpath, cDbJournal::PathFor(alias));
  Cdb db;
  ASSERT_EQ(DB_OK, db.Open(alias.c_str(), 0)) << db.LastError();
  db.Close();
  EXPECT_FALSE(Exists(jpath));
  ExpectConsistent(true);
}

// A flush of more blocks than one batch of journal records, cut short in
// the middle of the database writes, is undone byte for byte.
TEST_F(cJournalTest, LargeFlushCutHalfWayIsUndoneByteForByte) {
  {
    Cdb db;
    ASSERT_EQ(DB_OK, CrashCreate(db, path.c_str()));
    ASSERT_EQ(DB_OK, db.BeginLong());
    for (uint32_t id = 1; id <= 1200; ++id) {
      std::string row(4, '\0');
      std::memcpy(row.data(), &id, 4);
      row += Noise(1200, id);
      ASSERT_EQ(DB_OK, db.Begin());
      ASSERT_EQ(DB_OK, db.FindFirst(kCrashTop));
      ASSERT_EQ(DB_OK, db.Insert(kCrashParent, row.data(), (int)row.size()));
      ASSERT_EQ(DB_OK, db.Relate(kCrashParent, kCrashTop, 0, id));
      ASSERT_EQ(DB_OK, db.Commit());
    }
    ASSERT_EQ(DB_OK, db.CommitLong());
    db.Close();
  }
  const std::vector<uint8_t> base = FileBytes();
  cStopHook hook;
  hook.failAt = 600;  // past the journal's batches, inside the database writes
  {
    Cdb db;
    ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0));
    db.SetIoHook(&hook);
    ASSERT_EQ(DB_OK, db.BeginLong());
    for (uint32_t id = 1; id <= 1200; ++id) {
      std::string row(4, '\0');
      std::memcpy(row.data(), &id, 4);
      row += Noise(1100, id + 7);
      ASSERT_EQ(DB_OK, db.Begin());
      ASSERT_EQ(DB_OK, db.FindFirst(kCrashTop));
      ASSERT_EQ(DB_OK, db.FindKey(kCrashParent, kCrashTop, 0, id));
      ASSERT_EQ(DB_OK, db.Update(kCrashParent, row.data(), (int)row.size()));
      ASSERT_EQ(DB_OK, db.Commit());
    }
    EXPECT_EQ(DB_ERROR, db.CommitLong());
  }
  ASSERT_NE(base, FileBytes()) << "the flush stopped after some blocks were written";
  Cdb db;
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 0)) << db.LastError();
  db.Close();
  EXPECT_EQ(base, FileBytes());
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
