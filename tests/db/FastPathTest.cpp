// FastPathTest.cpp — the shortcuts of the hot paths against the plain
// ways they replace: packing into a buffer with room for the worst case,
// record directories that follow every change of a block instead of being
// rebuilt, before-images reused across transactions.
#include <map>
#include <random>

#include "DbTestUtil.h"
#include "db/Format.h"

using namespace dbformat;

TEST(PackCodec, RoomyBufferPacksAsTheExactOne) {
  std::mt19937 rng(11);
  static const int runLengths[] = {1, 3, 4, 5, 8, 11, 12, 13, 253, 254, 255, 262, 300, 509};
  for (int i = 0; i < 400; ++i) {
    std::vector<uint8_t> in;
    while (in.size() < 1200) {
      uint8_t b = rng() % 3 == 0 ? 0xFF : (uint8_t)(rng() % 4);
      int n = rng() % 2 ? runLengths[rng() % (sizeof runLengths / sizeof *runLengths)] : 1;
      in.insert(in.end(), (size_t)n, b);
      if (rng() % 50 == 0) break;
    }
    int exact = Cdb::PackData(in.data(), (int)in.size(), nullptr, 0);
    std::vector<uint8_t> a((size_t)exact), b(in.size() * 2 + 1);
    ASSERT_EQ(exact, Cdb::PackData(in.data(), (int)in.size(), a.data(), exact));
    ASSERT_EQ(exact, Cdb::PackData(in.data(), (int)in.size(), b.data(), (int)b.size()));
    b.resize((size_t)exact);
    ASSERT_EQ(a, b) << "input " << i;
  }
}

// Method: rows of one small table are inserted, grown, shrunk, related,
// unrelated and deleted at random, so that records move inside and between
// few blocks, objects spill and heads move; after every step every row is
// looked up and read back against a model. Some transactions are rolled back
// inside the long transaction and the model with them.
TEST_F(cDbTest, RowsStayReadableWhileTheirBlocksChange) {
  cTestDb db;
  MakeDb(db, path);
  std::mt19937 rng(5);
  std::map<uint32_t, std::string> model;
  uint32_t next = 1;
  auto rowFor = [&](uint32_t id, size_t len) {
    std::string s = Noise(len, id * 7919u + (unsigned)len);
    std::memcpy(&s[0], &id, 4);
    return s;
  };
  auto checkAll = [&](const std::map<uint32_t, std::string>& m) {
    ASSERT_EQ(DB_OK, db.BeginRead());
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    ASSERT_EQ((long)m.size(), db.GetCount(2, 1, 0));
    for (const auto& [id, content] : m) {
      ASSERT_EQ(DB_OK, db.FindKey(2, 1, 0, id)) << id << " " << db.LastError();
      ASSERT_EQ(content, FetchRow(db, 2)) << id;
    }
    ASSERT_EQ(DB_OK, db.EndRead());
  };
  auto position = [&](uint32_t id) {
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    ASSERT_EQ(DB_OK, db.FindKey(2, 1, 0, id)) << db.LastError();
  };
  ASSERT_EQ(DB_OK, db.BeginLong());
  std::string trace;
  for (int step = 0; step < 600; ++step) {
    bool rollBack = rng() % 8 == 0;
    std::map<uint32_t, std::string> before = model;
    ASSERT_EQ(DB_OK, db.Begin());
    for (int k = 0; k < 3; ++k) {
      int op = model.size() < 5 ? 0 : (int)(rng() % 10);
      if (op < 4) {  // new row under the parent, sometimes under a second key too
        uint32_t id = next++;
        std::string row = rowFor(id, 5 + rng() % 700);
        ASSERT_EQ(DB_OK, db.FindFirst(1));
        ASSERT_EQ(DB_OK, db.Insert(2, row.data(), (int)row.size()));
        ASSERT_EQ(DB_OK, db.Relate(2, 1, 0, id)) << db.LastError();
        for (int key = 1 + (int)(rng() % 4); key >= 2; --key)  // keys 2..4, some rows none
          ASSERT_EQ(DB_OK, db.Relate(2, 1, key, id)) << db.LastError();
        model[id] = row;
        trace += " ins" + std::to_string(id);
      } else if (op < 8) {  // grow or shrink
        auto it = model.begin();
        std::advance(it, (long)(rng() % model.size()));
        position(it->first);
        std::string row = rowFor(it->first, 5 + rng() % 900);
        ASSERT_EQ(DB_OK, db.Update(2, row.data(), (int)row.size())) << db.LastError();
        it->second = row;
        trace += " upd" + std::to_string(it->first) + "/" + std::to_string(row.size());
      } else {  // gone, with every relation
        auto it = model.begin();
        std::advance(it, (long)(rng() % model.size()));
        position(it->first);
        for (int key = 4; key >= 2; --key)
          if (db.FindParent(2, 1, key, 0) == DB_OK) {
            ASSERT_EQ(DB_OK, db.UnRelate(2, 1, key, it->first));
          }
        position(it->first);
        ASSERT_EQ(DB_OK, db.UnRelate(2, 1, 0, it->first)) << db.LastError();
        ASSERT_EQ(DB_OK, db.Delete(2)) << db.LastError();
        trace += " del" + std::to_string(it->first);
        model.erase(it);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    if (rollBack) {
      ASSERT_EQ(DB_OK, db.RollBack());  // only this transaction: the long one goes on
      model = before;
    } else {
      ASSERT_EQ(DB_OK, db.Commit());
    }
    checkAll(model);
    if (::testing::Test::HasFatalFailure()) return;
    if (step % 50 == 0) {
      ASSERT_EQ(DB_OK, db.BeginRead());
      std::string f;
      long n = db.VerifyFile([&](const std::string& s) { f += s + "\n"; });
      ASSERT_EQ(DB_OK, db.EndRead());
      ASSERT_EQ(0, n) << "step " << step << " last ops " << trace << "\n" << f;
    }
    trace.clear();
    if (step % 50 == 49) {
      ASSERT_EQ(DB_OK, db.FlushLong());
    }
  }
  ASSERT_EQ(DB_OK, db.CommitLong());
  ASSERT_EQ(DB_OK, db.BeginRead());
  std::string faults;
  EXPECT_EQ(0, db.VerifyFile([&](const std::string& s) { faults += s + "\n"; })) << faults;
  ASSERT_EQ(DB_OK, db.EndRead());
}

// Method: every child row hangs under two parents (tables 1 and 3) and under
// two keys of the first, each in another order, so that a position cached
// for one relation is wrong for every other. Each case moves the child's
// cursor by one relation and asks its position in another; the answer must
// be that relation's, never the one the cursor was found by.
TEST_F(cDbTest, CachedPositionBelongsToTheRelationItWasFoundBy) {
  cTestDb db;
  MakeDb(db, path);
  constexpr int kRows = 40;  // more than one leaf per index
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(3, "other", 5));
  for (uint32_t i = 0; i < kRows; ++i) {
    ASSERT_EQ(DB_OK, db.Insert(2, &i, 4));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 0, i));               // position i
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, 1000 - i));        // position kRows-1-i
    ASSERT_EQ(DB_OK, db.Relate(2, 3, 0, (i * 7) % kRows)); // position (7i) mod kRows
  }
  ASSERT_EQ(DB_OK, db.Commit());
  auto posUnder = [&](int parent, int keyId, uint32_t i) -> long {
    if (parent == 3) return (long)((i * 7) % kRows);
    return keyId == 0 ? (long)i : (long)(kRows - 1 - i);
  };
  auto keyUnder = [&](int parent, int keyId, uint32_t i) -> uint32_t {
    if (parent == 3) return (i * 7) % kRows;
    return keyId == 0 ? i : 1000 - i;
  };
  enum How { kByKey, kByIndex, kRestored };
  static const struct {
    How how;            // how the cursor gets to row `row`
    int parent, keyId;  // the relation it goes by
    uint32_t row;
    int askParent, askKeyId;  // the relation whose position is asked
  } cases[] = {
      {kByKey, 1, 0, 5, 3, 0},      {kByKey, 3, 0, 5, 1, 0},    {kByKey, 1, 0, 5, 1, 1},
      {kByKey, 1, 1, 30, 1, 0},     {kByIndex, 1, 0, 17, 3, 0}, {kByIndex, 3, 0, 17, 1, 1},
      {kByIndex, 1, 1, 2, 1, 0},    {kRestored, 1, 0, 9, 3, 0}, {kRestored, 3, 0, 33, 1, 0},
      {kRestored, 1, 1, 21, 1, 0},  {kByKey, 1, 0, 0, 1, 0},    {kByIndex, 3, 0, 39, 3, 0},
  };
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  ASSERT_EQ(DB_OK, db.FindFirst(3));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "how " << c.how << " by " << c.parent << "/" << c.keyId << " row "
                                      << c.row << " ask " << c.askParent << "/" << c.askKeyId);
    // A lookup by the asked relation first, of another row, leaves a cache
    // there that must not answer for the row the case moves to.
    uint32_t other = (c.row + 1) % kRows;
    ASSERT_EQ(DB_OK, db.FindKey(2, c.askParent, c.askKeyId, keyUnder(c.askParent, c.askKeyId, other)));
    if (c.how == kByKey) {
      ASSERT_EQ(DB_OK, db.FindKey(2, c.parent, c.keyId, keyUnder(c.parent, c.keyId, c.row)));
    } else if (c.how == kByIndex) {
      ASSERT_EQ(DB_OK, db.FindIndex(2, c.parent, c.keyId, posUnder(c.parent, c.keyId, c.row)));
    } else {
      ASSERT_EQ(DB_OK, db.FindKey(2, c.parent, c.keyId, keyUnder(c.parent, c.keyId, c.row)));
      ASSERT_EQ(DB_OK, db.SaveStatus(7, 2));
      ASSERT_EQ(DB_OK, db.FindKey(2, c.askParent, c.askKeyId, keyUnder(c.askParent, c.askKeyId, other)));
      ASSERT_EQ(DB_OK, db.RestoreStatus(7, 2));
    }
    uint32_t got = 0;
    ASSERT_EQ(4, db.Fetch(2, &got, 4));
    ASSERT_EQ(c.row, got);
    EXPECT_EQ(posUnder(c.askParent, c.askKeyId, c.row), db.GetIndex(2, c.askParent, c.askKeyId, -1));
    EXPECT_EQ(posUnder(c.parent, c.keyId, c.row), db.GetIndex(2, c.parent, c.keyId, -1));
    // The cursor's own relation answers by key without a search.
    ASSERT_EQ(DB_OK, db.FindKey(2, c.parent, c.keyId, keyUnder(c.parent, c.keyId, c.row)));
    ASSERT_EQ(4, db.Fetch(2, &got, 4));
    EXPECT_EQ(c.row, got);
  }
  ASSERT_EQ(DB_OK, db.EndRead());
}

// Method: children are related again and again to parents that already hold
// the index, while their own rows fill their blocks so that the new object
// moves or splits the child's head; every child must still name its parents.
TEST_F(cDbTest, ChildObjectsNameTheirParentWhenTheChildMoves) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(3, "second parent", 13));
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  int32_t p1b = db.CurrentBlock(1), p3b = db.CurrentBlock(3);
  uint16_t p1r = db.CurrentRecord(1), p3r = db.CurrentRecord(3);
  constexpr uint32_t kChildren = 60;
  for (uint32_t i = 0; i < kChildren; ++i) {
    std::string row = Noise(120 + (i * 37) % 150, i);
    std::memcpy(&row[0], &i, 4);
    ASSERT_EQ(DB_OK, db.Insert(2, row.data(), (int)row.size()));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, 0, i)) << db.LastError();
  }
  ASSERT_EQ(DB_OK, db.Commit());
  // Rounds of one more relation per child, each under an index that exists
  // from the round's first child on.
  for (int k = 1; k <= DB_KEY_MAX; ++k) {
    ASSERT_EQ(DB_OK, db.Begin());
    for (uint32_t i = 0; i < kChildren; ++i) {
      ASSERT_EQ(DB_OK, db.FindFirst(1));
      ASSERT_EQ(DB_OK, db.FindKey(2, 1, 0, i)) << db.LastError();
      int parent = k % 2 ? 3 : 1;
      ASSERT_EQ(DB_OK, db.FindFirst(parent));
      ASSERT_EQ(DB_OK, db.Relate(2, parent, k, 1000 * k + i)) << db.LastError();
    }
    ASSERT_EQ(DB_OK, db.Commit());
  }
  ASSERT_EQ(DB_OK, db.BeginRead());
  for (uint32_t i = 0; i < kChildren; ++i) {
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    ASSERT_EQ(DB_OK, db.FindKey(2, 1, 0, i));
    for (int k = 1; k <= DB_KEY_MAX; ++k) {
      int parent = k % 2 ? 3 : 1;
      ASSERT_EQ(DB_OK, db.FindParent(2, parent, k, 0)) << "child " << i << " key " << k << " " << db.LastError();
      EXPECT_EQ(parent == 1 ? p1b : p3b, db.CurrentBlock(parent)) << "child " << i << " key " << k;
      EXPECT_EQ(parent == 1 ? p1r : p3r, db.CurrentRecord(parent)) << "child " << i << " key " << k;
      EXPECT_EQ(DB_NOTFOUND, db.FindParent(2, parent, k, 1));
    }
  }
  std::string faults;
  EXPECT_EQ(0, db.VerifyFile([&](const std::string& s) { faults += s + "\n"; })) << faults;
  ASSERT_EQ(DB_OK, db.EndRead());
}

// A new row goes to the first block where its first two relations fit
// beside it, not to an earlier one it just fits (there the first relation
// would move it: a copy of the row and new pointers to it).
TEST_F(cDbTest, NewRowGoesWhereItsFirstRelationsFit) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  std::string first = Noise(150, 1);
  ASSERT_EQ(DB_OK, db.Insert(2, first.data(), (int)first.size()));
  const int32_t tight = db.CurrentBlock(2);
  for (unsigned i = 0; 2048 - db.GetSpace(tight) >= 60; ++i) {
    std::string f = Noise(20, 10 + i);
    ASSERT_EQ(DB_OK, db.Insert(2, f.data(), (int)f.size()));
    ASSERT_EQ(tight, db.CurrentBlock(2));  // the only block: it fills up
  }
  const int room = 2048 - db.GetSpace(tight);
  std::string big = Noise(190, 2);
  ASSERT_EQ(DB_OK, db.Insert(2, big.data(), (int)big.size()));
  const int32_t roomy = db.CurrentBlock(2);
  ASSERT_NE(tight, roomy);
  // Fits the first block exactly (five bytes of record header, two spare).
  std::string row = Noise((size_t)(room - 7), 3);
  ASSERT_EQ(DB_OK, db.Insert(2, row.data(), (int)row.size()));
  EXPECT_EQ(roomy, db.CurrentBlock(2));
  const uint16_t rec = db.CurrentRecord(2);
  ASSERT_EQ(DB_OK, db.Relate(2, 1, 0, 1));
  ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, 1));
  EXPECT_EQ(roomy, db.CurrentBlock(2));  // not moved
  EXPECT_EQ(rec, db.CurrentRecord(2));
  EXPECT_EQ(row, FetchRow(db, 2));
  ASSERT_EQ(DB_OK, db.Commit());
}
