// CheckTest.cpp — the index check as the oracle of damaged indexes: counts
// repaired in place inside a write transaction, order faults reported, and
// the engine trace.
#include "DbTestUtil.h"
#include "db/Format.h"

using namespace dbformat;

namespace {
// Builds an index of 40 numeric children and returns its root (a node).
void BuildIndex(cTestDb& db, int32_t* rb, uint16_t* rr) {
  ASSERT_EQ(DB_OK, db.Begin());
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(DB_OK, db.Insert(2, "c", 1));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 0, (uint32_t)(i * 3)));
  }
  ASSERT_EQ(DB_OK, db.Commit());
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  *rb = db.CurrentBlock(1);
  *rr = db.CurrentRecord(1);
  ASSERT_EQ(DB_OK, db.FindRoot(rb, rr, 2, 0));
  ASSERT_EQ(DB_OK, db.EndRead());
}

// Offset of the data of index record (b, r) in its block.
int DataOffset(Cdb& db, int32_t b, uint16_t r) {
  const uint8_t* buf = db.Blk(b, false);
  return db.FindRec(buf, b, r) + 4;
}
}  // namespace

TEST_F(cDbTest, CountErrorIsRepairedInPlaceAndLogged) {
  cTestDb db;
  MakeDb(db, path);
  db.SetTraceDir(dir);
  ASSERT_EQ(DB_OK, db.SetTrace(DB_TRACE_PUBLIC));
  int32_t rb;
  uint16_t rr;
  BuildIndex(db, &rb, &rr);
  ASSERT_EQ(DB_OK, db.Begin());
  uint8_t* buf = db.Blk(rb, true);
  int d = DataOffset(db, rb, rr);
  ASSERT_EQ(0xFC, buf[d]);
  int32_t used1 = GetI32(buf + d + 18);
  PutI32(buf + d + 18, used1 + 5);  // damage: a wrong left count
  ASSERT_EQ(DB_OK, db.Commit());

  ASSERT_EQ(DB_OK, db.BeginRead());  // a read transaction only reports
  EXPECT_EQ(DB_ERROR, db.CheckIndex(rb, rr));
  EXPECT_NE(std::string::npos, db.LastError().find("Used1 count error")) << db.LastError();
  std::string faults;
  EXPECT_GT(db.VerifyFile([&](const std::string& f) { faults += f; }), 0);
  ASSERT_EQ(DB_OK, db.EndRead());

  ASSERT_EQ(DB_OK, db.Begin());  // a write transaction repairs
  EXPECT_EQ(DB_OK, db.CheckIndex(rb, rr)) << db.LastError();
  ASSERT_EQ(DB_OK, db.Commit());
  ASSERT_EQ(DB_OK, db.BeginRead());
  EXPECT_EQ(0, db.VerifyFile([](const std::string&) {}));
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  EXPECT_EQ(40, db.GetCount(2, 1, 0));
  ASSERT_EQ(DB_OK, db.EndRead());
  db.SetTrace(0);
  std::ifstream f(dir + "/DATABASE.TRC");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("Used1 count error, index corrupt(record 0x")) << text;
  EXPECT_NE(std::string::npos, text.find("Error fixed, Used1 updated")) << text;
}

TEST_F(cDbTest, LeafOutOfOrderFailsTheCheck) {
  cTestDb db;
  MakeDb(db, path);
  int32_t rb;
  uint16_t rr;
  BuildIndex(db, &rb, &rr);
  ASSERT_EQ(DB_OK, db.Begin());
  // The leftmost leaf: swap its first two keys.
  const uint8_t* node = db.Blk(rb, false);
  int d = DataOffset(db, rb, rr);
  int32_t lb = GetI32(node + d + 26);
  uint16_t lr = GetU16(node + d + 30);
  while (true) {
    const uint8_t* b = db.Blk(lb, false);
    int o = DataOffset(db, lb, lr);
    if (b[o] == 0xFD) break;
    int32_t nb = GetI32(b + o + 26);
    lr = GetU16(b + o + 30);
    lb = nb;
  }
  uint8_t* leaf = db.Blk(lb, true);
  int o = DataOffset(db, lb, lr);
  uint32_t k0 = GetU32(leaf + o + 10), k1 = GetU32(leaf + o + 20);
  PutU32(leaf + o + 10, k1);
  PutU32(leaf + o + 20, k0);
  EXPECT_EQ(DB_ERROR, db.CheckIndex(rb, rr));
  EXPECT_EQ("CheckLeaf:  Node sort error, index corrupt", db.LastError());
  ASSERT_EQ(DB_OK, db.RollBack());
}

TEST_F(cDbTest, NoTraceFileWithoutAMask) {
  cTestDb db;
  db.SetTraceDir(dir);
  ASSERT_EQ(DB_OK, db.SetTrace(0));
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  EXPECT_EQ(DB_ERROR, db.FindIndex(2, 1, 0, 0));
  ASSERT_EQ(DB_OK, db.RollBack());
  EXPECT_FALSE(std::filesystem::exists(dir + "/DATABASE.TRC"));
  ASSERT_EQ(DB_OK, db.SetTrace(DB_TRACE_DUMP));
  ASSERT_EQ(DB_OK, db.Begin());
  EXPECT_EQ(DB_ERROR, db.FindIndex(2, 1, 0, 0));
  ASSERT_EQ(DB_OK, db.RollBack());
  db.SetTrace(0);
  std::ifstream f(dir + "/DATABASE.TRC");
  std::string line;
  ASSERT_TRUE(std::getline(f, line));
  // "YYYY-MM-DD HH.MM.SS  op:  message"
  ASSERT_GT(line.size(), 21u);
  EXPECT_EQ('-', line[4]);
  EXPECT_EQ('.', line[13]);
  EXPECT_EQ("  LocateKey:  Index out of range", line.substr(19));
}
