// FileTest.cpp — the file, its header, opening damaged files, blocks and the
// allocation maps.
#include <sys/stat.h>
#include <unistd.h>

#include "DbTestUtil.h"
#include "db/Format.h"

using namespace dbformat;

TEST_F(cDbTest, CreateWritesHeaderOnly) {
  cTestDb db;
  ASSERT_EQ(DB_OK, db.Create(path.c_str(), 0)) << db.LastError();
  std::vector<uint8_t> f = FileBytes();
  ASSERT_EQ(2048u, f.size());
  const uint8_t head[8] = {0x04, 0x06, 0x61, 0x00, 0x01, 0x00, 0x01, 0x00};
  EXPECT_EQ(0, memcmp(f.data(), head, 8));
  // The 32-bit words at offsets 8, 12 and 16 must hold one value, and that value is nonzero; from
  // offset 20 to the end of the block, a new file holds only zeros.
  EXPECT_EQ(GetU32(&f[8]), GetU32(&f[12]));
  EXPECT_EQ(GetU32(&f[8]), GetU32(&f[16]));
  EXPECT_NE(0u, GetU32(&f[8]));
  for (size_t i = 20; i < f.size(); ++i) ASSERT_EQ(0, f[i]) << "offset " << i;
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // The permission bits, masked with 0777, must give read and write for the owner alone.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

// Asked for a new file, Create leaves an existing file, its journal and
// what a link points at as they are.
TEST_F(cDbTest, ExclusiveCreateNeverReplacesAFile) {
  cTestDb db;
  ASSERT_EQ(DB_OK, db.Create(path.c_str(), 0));
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.CreateTable(2));
  ASSERT_EQ(DB_OK, db.Insert(2, "0123456789", 10));
  ASSERT_EQ(DB_OK, db.Commit());
  db.Close();
  std::vector<uint8_t> before = FileBytes();
  // One committed row makes the file longer than its header block, so a refused Create that
  // truncated or rewrote the file would show up in the byte comparisons below.
  ASSERT_GT(before.size(), 2048u);
  cTestDb again;
  // The third argument asks for exclusive creation; the message text comes from the system, so
  // only the phrase is searched for.
  EXPECT_EQ(DB_ERROR, again.Create(path.c_str(), 0, true));
  EXPECT_NE(again.LastError().find("File exists"), std::string::npos) << again.LastError();
  EXPECT_EQ(before, FileBytes());
  std::string link = path + ".link";
  // A symbolic link to the existing file is refused in the same way, and the bytes it points at
  // are left as they were.
  ASSERT_EQ(0, ::symlink(path.c_str(), link.c_str()));
  EXPECT_EQ(DB_ERROR, again.Create(link.c_str(), 0, true));
  EXPECT_EQ(before, FileBytes());
  ::unlink(link.c_str());
  std::string fresh = path + ".new";
  // A path with nothing at it still succeeds in exclusive mode, so the refusals above come from
  // the existing file and not from the flag itself.
  ASSERT_EQ(DB_OK, again.Create(fresh.c_str(), 0, true)) << again.LastError();
  again.Close();
  ::unlink(fresh.c_str());
}

TEST_F(cDbTest, FirstInsertGrowsToThreeBlocksAndKeysStartAtOne) {
  cTestDb db;
  ASSERT_EQ(DB_OK, db.Create(path.c_str(), 0));
  ASSERT_EQ(DB_OK, db.Begin());
  // A new file hands out keys from 1; the call for table 7 returns 2 after the call for table 3.
  EXPECT_EQ(1, db.GenerateKey(3));
  EXPECT_EQ(2, db.GenerateKey(7));
  ASSERT_EQ(DB_OK, db.CreateTable(2));
  EXPECT_EQ(DB_ERROR, db.CreateTable(2));
  EXPECT_EQ("CreateTable:  Table exists", db.LastError());
  // Table 2 was accepted above while 28 is refused; the test fixes only these two ids.
  EXPECT_EQ(DB_ERROR, db.CreateTable(28));
  EXPECT_EQ("CreateTable:  Illegal tableid", db.LastError());
  ASSERT_EQ(DB_OK, db.Insert(2, "0123456789", 10));
  ASSERT_EQ(DB_OK, db.Commit());
  // The commit's blocks reach the file only at the checkpoint, so the file's length is read
  // afterwards.
  ASSERT_EQ(DB_OK, db.Checkpoint());
  std::vector<uint8_t> f = FileBytes();
  // Header, map block and one data block give 3 × 2048 = 6144 bytes.
  ASSERT_EQ(3u * 2048, f.size());
  // The header's 16-bit entry for table 2, at 24 + 2·2 = 28, points at block 2, and the 32-bit
  // value at offset 20 is also 2.
  EXPECT_EQ(2, GetI16(&f[24 + 2 * 2]));
  EXPECT_EQ(2u, GetU32(&f[20]));
  // Map block 1, entry 1 describes block 2: table 2, record + terminator.
  EXPECT_EQ(2, GetI16(&f[2048 + 4]));
  int packed = Cdb::PackData((const uint8_t*)"0123456789", 10, nullptr, 0);
  // The 16-bit size at 2048 + 6 is the length PackData gives for the ten bytes, plus 5, plus 2.
  EXPECT_EQ(packed + 5 + 2, GetU16(&f[2048 + 6]));
  EXPECT_EQ(0x8001, GetU16(&f[4096]));
}

TEST_F(cDbTest, OpenRefusesBadFiles) {
  cTestDb good;
  ASSERT_EQ(DB_OK, good.Create(path.c_str(), 0));
  good.Close();
  std::vector<uint8_t> base = FileBytes();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* error;
  };
  // A 100-byte file is shorter than one header block; changing byte 0 or byte 6 of a good header
  // gives the magic and version cases.
  std::vector<uint8_t> shortFile(base.begin(), base.begin() + 100);
  std::vector<uint8_t> badMagic = base;
  badMagic[0] = 5;
  std::vector<uint8_t> badVersion = base;
  badVersion[6] = 2;
  std::vector<Case> cases = {
      {"short", shortFile, "Open:  Illegal database"},
      {"empty", {}, "Open:  Illegal database"},
      {"magic", badMagic, "Open:  Illegal database"},
      {"version", badVersion, "Open:  Illegal version"},
  };
  // Each case is written over the same path; after a failed Open, RollBack and EndRead must still
  // leave the engine outside any transaction.
  for (const Case& c : cases) {
    WriteFile(c.bytes);
    cTestDb db;
    EXPECT_EQ(DB_ERROR, db.Open(path.c_str(), 0)) << c.name;
    EXPECT_EQ(c.error, db.LastError()) << c.name;
    db.RollBack();
    db.EndRead();
    EXPECT_EQ(DB_TRANS_NONE, db.TransState()) << c.name;
  }
  cTestDb db;
  std::string missing = dir + "/none.dbs";
  EXPECT_EQ(DB_ERROR, db.Open(missing.c_str(), 0));
  // For a missing file, the message includes the full path it was given.
  EXPECT_EQ("Open:  File " + missing + " doesn't exist", db.LastError());
}

TEST_F(cDbTest, SecondWriterIsShutOut) {
  cTestDb a, b;
  ASSERT_EQ(DB_OK, a.Create(path.c_str(), 0));
  // Engine a still holds the file from Create, so Open of the same path by a second engine fails.
  EXPECT_EQ(DB_ERROR, b.Open(path.c_str(), 0));
  EXPECT_NE(std::string::npos, b.LastError().find("in use"));
}

namespace {
// A row of more than a block, committed: the file's last blocks.
std::string CommitBigRow(Cdb& db) {
  std::string big(3000, 'x');
  // Byte i is i·7919 mod 251, so the 3000 bytes vary; for example, i = 1 gives 138. At 3000 bytes,
  // the row is longer than one 2048-byte block.
  for (int i = 0; i < 3000; ++i) big[i] = (char)(i * 7919 % 251);
  EXPECT_EQ(DB_OK, db.Begin());
  EXPECT_EQ(DB_OK, db.Insert(2, big.data(), (int)big.size()));
  EXPECT_EQ(DB_OK, db.Commit());
  return big;
}
}  // namespace

TEST_F(cDbTest, FreeingTheLastBlocksCutsTheFileAtCommit) {
  cTestDb db;
  MakeDb(db, path);
  CommitBigRow(db);
  ASSERT_EQ(DB_OK, db.Checkpoint());
  // The length is read after the checkpoint, when the big row's blocks are in the file.
  size_t grown = FileBytes().size();
  EXPECT_GT(grown, 3u * 2048);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Delete(2));
  // Inside the transaction the file keeps its length: a rollback must
  // still find the freed blocks.
  EXPECT_EQ(grown, FileBytes().size());
  // Only at commit are the freed blocks at the end cut off the file.
  ASSERT_EQ(DB_OK, db.Commit());
  EXPECT_EQ(3u * 2048, FileBytes().size());  // the top row's block remains
}

// Freed blocks at the end that only the journal held yet: the file is
// not cut under a rollback that brings them back, and they read as they
// were committed.
TEST_F(cDbTest, RollbackBringsBackFreedBlocksTheFileDidNotHoldYet) {
  cTestDb db;
  MakeDb(db, path);
  const std::string big = CommitBigRow(db);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(2));
  // FindFirst makes the big row current, so Delete frees its blocks.
  ASSERT_EQ(DB_OK, db.Delete(2));
  ASSERT_EQ(DB_OK, db.RollBack());
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(2));
  EXPECT_EQ(big, FetchRow(db, 2));
  ASSERT_EQ(DB_OK, db.EndRead());
  // After a close and reopen, the row still reads back whole from the file itself.
  db.Close();
  cTestDb again;
  ASSERT_EQ(DB_OK, again.Open(path.c_str(), 0));
  ASSERT_EQ(DB_OK, again.BeginRead());
  ASSERT_EQ(DB_OK, again.FindFirst(2));
  EXPECT_EQ(big, FetchRow(again, 2));
  ASSERT_EQ(DB_OK, again.EndRead());
}

TEST_F(cDbTest, AllocSpaceLimits) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  int32_t blk = db.CurrentBlock(1);
  int used = db.GetSpace(blk);
  // The request plus GetSpace's value is 2049, one byte more than a 2048-byte block holds.
  EXPECT_EQ(DB_ERROR, db.AllocSpace(blk, 2049 - used));
  EXPECT_EQ("AllocSpace:  Allocation error!", db.LastError());
  db.RollBack();
}

TEST_F(cDbTest, GrowthPastTheBlockBoundIsDatabaseFull) {
  cTestDb db;
  MakeDb(db, path);
  // A hundred rows of 1500 bytes (150000) cannot fit in 40 blocks (40 × 2048 = 81920), so the loop
  // must stop on an error.
  db.SetBlockLimit(40);
  ASSERT_EQ(DB_OK, db.Begin());
  std::string row(1500, 0);
  int rc = DB_OK;
  for (int i = 0; i < 100 && rc == DB_OK; ++i) {
    // Each row gets different bytes, computed from i and j, so no two rows are alike.
    for (int j = 0; j < 1500; ++j) row[j] = (char)((i * 131 + j * 17) % 253);
    rc = db.Insert(2, row.data(), (int)row.size());
  }
  EXPECT_EQ(DB_ERROR, rc);
  EXPECT_EQ("AllocBlk:  Data base full", db.LastError());
  db.RollBack();
  ASSERT_EQ(DB_OK, db.Checkpoint());
  // The blocks allocated in the rolled-back transaction are not kept, and the file is back to
  // three blocks.
  EXPECT_EQ(3u * 2048, FileBytes().size());
}

TEST_F(cDbTest, CachedBlocksAboveTheDirectRangeAreFound) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  // Block 40000 is asked for with the second argument true; a later lookup with false must return
  // the same buffer.
  uint8_t* b = db.Blk(40000, true);
  ASSERT_NE(nullptr, b);
  b[0] = 0x5A;
  EXPECT_EQ(b, db.Blk(40000, false));
  EXPECT_EQ(DB_OK, db.SetDirtyBlk(40000));
  EXPECT_EQ(DB_ERROR, db.SetDirtyBlk(40001));
  // 40001 is 0x9C41, so the message gives the block number in hex.
  EXPECT_EQ("SetDirtyBlk:  Block 9C41 not in cache", db.LastError());
  db.RollBack();
}

TEST_F(cDbTest, ReadTablesPreloadsTheListedTables) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  for (int i = 0; i < 30; ++i) {
    std::string v = Noise(1500, (unsigned)i);
    // Odd i go to table 2 and even i to table 3, 15 rows each.
    ASSERT_EQ(DB_OK, db.Insert(i % 2 ? 2 : 3, v.data(), (int)v.size()));
  }
  ASSERT_EQ(DB_OK, db.Commit());
  const int tables[] = {2, -1};
  // The list ends with -1; outside a read, ReadTables refuses.
  EXPECT_EQ(DB_ERROR, db.ReadTables(tables));
  EXPECT_EQ("ReadTables:  BeginRead not executed", db.LastError());
  ASSERT_EQ(DB_OK, db.BeginRead());
  cDbFileStats st;
  ASSERT_EQ(0, db.VerifyFile([](const std::string&) {}, &st));
  // ReadTables returns a count equal to the number of blocks VerifyFile found for table 2.
  EXPECT_EQ(st.tables[2].blocks, db.ReadTables(tables));
  EXPECT_EQ(15, st.tables[2].rows);
  ASSERT_EQ(DB_OK, db.EndRead());
}

TEST_F(cDbTest, NetworkModeClosesTheFileBetweenTransactions) {
  cTestDb db;
  MakeDb(db, path);
  db.Close();
  // In mode 2, Open leaves the file closed; Begin opens it and Commit closes it again.
  ASSERT_EQ(DB_OK, db.Open(path.c_str(), 2));
  EXPECT_FALSE(db.IsOpen());
  ASSERT_EQ(DB_OK, db.Begin());
  EXPECT_TRUE(db.IsOpen());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  ASSERT_EQ(DB_OK, db.Insert(2, "net", 3));
  ASSERT_EQ(DB_OK, db.Commit());
  EXPECT_FALSE(db.IsOpen());
  // Another engine may write in between: it sees the change.
  {
    cTestDb other;
    ASSERT_EQ(DB_OK, other.Open(path.c_str(), 2));
    ASSERT_EQ(DB_OK, other.BeginRead());
    ASSERT_EQ(DB_OK, other.FindFirst(2));
    EXPECT_EQ("net", FetchRow(other, 2));
    ASSERT_EQ(DB_OK, other.EndRead());
  }
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(2));
  EXPECT_EQ("net", FetchRow(db, 2));
  ASSERT_EQ(DB_OK, db.EndRead());
  // EndRead closes the file again, as Commit did.
  EXPECT_FALSE(db.IsOpen());
}
