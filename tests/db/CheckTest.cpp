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

// From the node (b, r) down its leftmost pointers to a leaf.
void LeftmostLeaf(Cdb& db, int32_t* b, uint16_t* r) {
  while (true) {
    const uint8_t* buf = db.Blk(*b, false);
    int o = DataOffset(db, *b, *r);
    if (buf[o] == kKeyLeaf) return;
    int32_t nb = GetI32(buf + o + 26);
    *r = GetU16(buf + o + 30);
    *b = nb;
  }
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
  int32_t lb = rb;
  uint16_t lr = rr;
  LeftmostLeaf(db, &lb, &lr);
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

// Every block reference a pack follows in an index record is followed by
// the whole-file check too: a file the check passes is a file the pack
// takes (the pointers of nodes and leaves, not only their entries).
TEST_F(cDbTest, CheckSeesEveryReferenceThePackFollows) {
  static const struct {
    const char* what;
    bool leaf;  // the leftmost leaf, else the root node
    int at;     // offset of the block number in the record's data
  } cases[] = {
      {"a leaf's link", true, 2},
      {"the root's link", false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cTestDb db;
    MakeDb(db, path);
    int32_t rb;
    uint16_t rr;
    BuildIndex(db, &rb, &rr);
    ASSERT_EQ(DB_OK, db.Begin());
    int32_t b = rb;
    uint16_t r = rr;
    if (c.leaf) LeftmostLeaf(db, &b, &r);
    uint8_t* buf = db.Blk(b, true);
    PutI32(buf + DataOffset(db, b, r) + c.at, 17111);  // no such block
    ASSERT_EQ(DB_OK, db.Commit());
    ASSERT_EQ(DB_OK, db.BeginRead());
    std::string faults;
    EXPECT_GT(db.VerifyFile([&](const std::string& f) { faults += f + "\n"; }), 0);
    EXPECT_NE(std::string::npos, faults.find("17111")) << faults;
    ASSERT_EQ(DB_OK, db.EndRead());
    db.Close();
    std::remove(path.c_str());
  }
}
