// RepairTest.cpp — the reference repair and the count repair: a damaged
// file is found by the whole-file check, repaired, and then passes it, with
// the counts above a removed entry right and no parent left pointing at a
// removed index root.
#include "DbTestUtil.h"
#include "db/Format.h"

using namespace dbformat;

namespace {

struct cLeafAt {
  int32_t blk = 0;
  uint16_t rec = 0;
};

// Offset of the data of record (b, r) in its cached block.
int DataOffset(Cdb& db, int32_t b, uint16_t r) {
  const uint8_t* buf = db.Blk(b, false);
  return db.FindRec(buf, b, r) + 4;
}

class cRepairTest : public cDbTest {
 protected:
  // n numeric children of the top row under key id 0.
  void Build(cTestDb& db, int n) {
    MakeDb(db, path);
    ASSERT_EQ(DB_OK, db.Begin());
    for (int i = 0; i < n; ++i) {
      std::string row = "child" + std::to_string(i);
      ASSERT_EQ(DB_OK, db.Insert(2, row.data(), (int)row.size()));
      ASSERT_EQ(DB_OK, db.Relate(2, 1, 0, (uint32_t)(i * 2)));
    }
    ASSERT_EQ(DB_OK, db.Commit());
  }
  void Root(cTestDb& db, int32_t* rb, uint16_t* rr) {
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    *rb = db.CurrentBlock(1);
    *rr = db.CurrentRecord(1);
    ASSERT_EQ(DB_OK, db.FindRoot(rb, rr, 2, 0));
  }
  // The leftmost leaf under the root.
  cLeafAt FirstLeaf(cTestDb& db) {
    cLeafAt at;
    Root(db, &at.blk, &at.rec);
    for (;;) {
      const uint8_t* b = db.Blk(at.blk, false);
      int o = DataOffset(db, at.blk, at.rec);
      if (b[o] == kKeyLeaf) return at;
      int32_t nb = GetI32(b + o + 26);
      at.rec = GetU16(b + o + 30);
      at.blk = nb;
    }
  }
  // Points entry i of the first leaf at a record that does not exist.
  void BreakEntry(cTestDb& db, int i) {
    ASSERT_EQ(DB_OK, db.Begin());
    cLeafAt leaf = FirstLeaf(db);
    uint8_t* b = db.Blk(leaf.blk, true);
    int o = DataOffset(db, leaf.blk, leaf.rec);
    PutU16(b + o + kLeafHeader + kLeafEntry * i + 8, 0x8000 | 0x1FF);
    ASSERT_EQ(DB_OK, db.Commit());
  }
  // Adds delta to the root node's Used1.
  void BreakCount(cTestDb& db, int delta) {
    ASSERT_EQ(DB_OK, db.Begin());
    int32_t rb;
    uint16_t rr;
    Root(db, &rb, &rr);
    uint8_t* b = db.Blk(rb, true);
    int o = DataOffset(db, rb, rr);
    ASSERT_EQ(kKeyNode, b[o]);
    PutI32(b + o + 18, GetI32(b + o + 18) + delta);
    ASSERT_EQ(DB_OK, db.Commit());
  }
  std::string Faults(cTestDb& db) {
    std::string all;
    EXPECT_EQ(DB_OK, db.BeginRead());
    db.VerifyFile([&](const std::string& f) { all += f + "\n"; });
    EXPECT_EQ(DB_OK, db.EndRead());
    return all;
  }
  // Every child by position, as the store walks them.
  std::vector<std::string> Children(cTestDb& db) {
    std::vector<std::string> rows;
    EXPECT_EQ(DB_OK, db.BeginRead());
    EXPECT_EQ(DB_OK, db.FindFirst(1));
    long n = db.GetCount(2, 1, 0);
    for (long i = 0; i < n; ++i) {
      EXPECT_EQ(DB_OK, db.FindIndex(2, 1, 0, i)) << db.LastError();
      rows.push_back(FetchRow(db, 2));
    }
    EXPECT_EQ(DB_OK, db.EndRead());
    return rows;
  }
};

}  // namespace

TEST_F(cRepairTest, BrokenReferenceAndCountAreFoundAndRepaired) {
  cTestDb db;
  Build(db, 40);
  BreakEntry(db, 0);  // "child0": the first entry, which KeyPtrs above may copy
  BreakCount(db, 5);
  std::string faults = Faults(db);
  EXPECT_NE(std::string::npos, faults.find("DB_KEYLEAF entry refers to missing record")) << faults;
  EXPECT_NE(std::string::npos, faults.find("Used1 count error")) << faults;

  ASSERT_EQ(DB_OK, db.Begin());
  std::string report;
  long mended = db.RepairFile([&](const std::string& s) { report += s + "\n"; });
  EXPECT_GE(mended, 2) << report;
  ASSERT_EQ(DB_OK, db.Commit());
  EXPECT_EQ("", Faults(db));
  std::vector<std::string> rows = Children(db);
  ASSERT_EQ(39u, rows.size());
  for (int i = 1; i < 40; ++i) EXPECT_EQ("child" + std::to_string(i), rows[(size_t)i - 1]);
  // and a repaired file is a file like any other
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  ASSERT_EQ(DB_OK, db.Insert(2, "late", 4));
  ASSERT_EQ(DB_OK, db.Relate(2, 1, 0, 1u));
  ASSERT_EQ(DB_OK, db.Commit());
  EXPECT_EQ("", Faults(db));
  EXPECT_EQ("late", Children(db)[0]);
}

// The error location path: the store meets the missing record, rolls back,
// and asks for the repair inside BeginTrans.
TEST_F(cRepairTest, MissingRecordMetByAReadIsRepairedFromTheErrorLocation) {
  static const struct {
    const char* what;
    int children;
    int broken;
  } cases[] = {
      {"entry in the middle of a tree", 40, 3},
      {"only entry of a root leaf", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cTestDb db;
    std::filesystem::remove(path);
    Build(db, c.children);
    BreakEntry(db, c.broken);
    ASSERT_EQ(DB_OK, db.Begin());
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    char row[64];
    int rc = db.FindIndex(2, 1, 0, c.broken);
    if (rc == DB_OK) rc = db.Fetch(2, row, sizeof row);
    EXPECT_LT(rc, 0);
    int kind = db.TakeErrorKind();
    ASSERT_EQ(DB_ERRKIND_MISSING, kind) << db.LastError();
    db.RollBack();
    ASSERT_EQ(DB_OK, db.BeginTrans());
    ASSERT_EQ(DB_OK, db.Repair(kind)) << db.LastError();
    ASSERT_EQ(DB_OK, db.CommitTrans());
    EXPECT_EQ("", Faults(db));
    EXPECT_EQ((size_t)c.children - 1, Children(db).size());
    if (c.children == 1) {
      // The emptied root is gone and so is the parent's pointer to it.
      ASSERT_EQ(DB_OK, db.BeginRead());
      ASSERT_EQ(DB_OK, db.FindFirst(1));
      int32_t b = db.CurrentBlock(1);
      uint16_t r = db.CurrentRecord(1);
      EXPECT_EQ(DB_NOTFOUND, db.FindRoot(&b, &r, 2, 0));
      ASSERT_EQ(DB_OK, db.EndRead());
    }
    db.Close();
  }
}

TEST_F(cRepairTest, CountErrorRepairedThroughTheIndexKind) {
  cTestDb db;
  Build(db, 40);
  BreakCount(db, 5);
  EXPECT_NE(std::string::npos, Faults(db).find("Used1 count error"));
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  ASSERT_EQ(45, db.GetCount(2, 1, 0));
  int kind = DB_ERRKIND_NONE;
  for (long i = 0; i < 45 && kind == DB_ERRKIND_NONE; ++i) {
    if (db.FindIndex(2, 1, 0, i) != DB_OK) kind = db.TakeErrorKind();  // a position the left count promises
  }
  db.RollBack();
  ASSERT_EQ(DB_ERRKIND_INDEX, kind) << db.LastError();
  ASSERT_EQ(DB_OK, db.BeginTrans());
  ASSERT_EQ(DB_OK, db.Repair(kind)) << db.LastError();
  ASSERT_EQ(DB_OK, db.CommitTrans());
  EXPECT_EQ("", Faults(db));
  EXPECT_EQ(40u, Children(db).size());
}

TEST_F(cRepairTest, RepairWithNothingToFixFails) {
  cTestDb db;
  Build(db, 5);
  ASSERT_EQ(DB_OK, db.Begin());
  EXPECT_EQ(DB_ERROR, db.RelRecRef(2, 0x81FF, -1));
  db.RollBack();
  ASSERT_EQ(DB_OK, db.Begin());
  EXPECT_EQ(0, db.RepairFile([](const std::string&) {}));
  ASSERT_EQ(DB_OK, db.Commit());
  EXPECT_EQ(5u, Children(db).size());
}
