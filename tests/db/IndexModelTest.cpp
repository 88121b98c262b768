// IndexModelTest.cpp — the key index against a std::multimap model: random
// inserts and deletes with numeric and record keys and many duplicates, the
// index check after every change, and every position lookup compared.
#include <map>
#include <set>
#include <random>

#include "DbTestUtil.h"
#include "db/Format.h"

using namespace dbformat;

namespace {

// Table 2 takes numeric keys, cTestDb::kNamed takes record keys, and both hang from parent table 1
// under key id 1.
constexpr int kNumTable = 2;
constexpr int kRecTable = cTestDb::kNamed;
constexpr int kKey = 1;

// The 4-byte id ahead of the name lets a row be matched to its model entry when keys repeat.
std::string NamedRow(uint32_t id, const std::string& name) {
  std::string row(4, 0);
  PutU32((uint8_t*)row.data(), id);
  return row + name;
}

// 0xFFFFFFFF stands for a row too short to carry an id.
uint32_t RowId(Cdb& db, int table) {
  std::string r = FetchRow(db, table);
  return r.size() >= 4 ? GetU32((const uint8_t*)r.data()) : 0xFFFFFFFF;
}

// Walks the whole index by position and compares keys with the model.
template <class Model, class KeyOf>
void CompareWithModel(cTestDb& db, int child, const Model& model, KeyOf keyOf) {
  // The count must match first; then each position from 0 to n − 1 must give the model's keys in
  // ascending order.
  ASSERT_EQ((long)model.size(), db.GetCount(child, 1, kKey));
  auto it = model.begin();
  // Key–id pairs are compared as multisets, because the order of rows within a run of equal keys
  // is not pinned down.
  std::multiset<std::pair<typename Model::key_type, uint32_t>> seen, want(model.begin(), model.end());
  for (long i = 0; i < (long)model.size(); ++i, ++it) {
    uint32_t k = 0;
    ASSERT_EQ(DB_OK, db.FindIndex(child, 1, kKey, i, &k)) << i << db.LastError();
    auto key = keyOf(db, k);
    ASSERT_EQ(it->first, key) << "position " << i;
    seen.emplace(key, RowId(db, child));
  }
  ASSERT_EQ(want, seen);
  uint32_t k;
  // One past the last position fails, yet it leaves no error kind set.
  EXPECT_EQ(DB_ERROR, db.FindIndex(child, 1, kKey, (long)model.size(), &k));
  EXPECT_EQ(DB_ERRKIND_NONE, db.TakeErrorKind());
}

class cIndexModel : public cDbTest {
 protected:
  // Each test of this fixture starts from a fresh database made by MakeDb.
  void SetUp() override {
    cDbTest::SetUp();
    MakeDb(db, path);
    db.SetCheckTree(1);  // every index change is checked
  }
  cTestDb db;
};

}  // namespace

TEST_F(cIndexModel, NumericKeysWithDuplicates) {
  std::mt19937 rng(12345);
  std::multimap<uint32_t, uint32_t> model;
  uint32_t nextId = 1;
  ASSERT_EQ(DB_OK, db.Begin());
  for (int step = 0; step < 4000; ++step) {
    // Inserts are forced while the model holds fewer than 20 rows; after that, each step inserts
    // with a 60 in 100 chance.
    bool insert = model.size() < 20 || rng() % 100 < 60;
    if (insert) {
      // Keys 0–299 repeat often; every seventh step draws one of the top 16 unsigned values
      // instead.
      uint32_t key = rng() % 300;  // many duplicates
      if (step % 7 == 0) key = 0xFFFFFFF0u + rng() % 16;  // unsigned order at the top
      uint32_t id = nextId++;
      std::string row = NamedRow(id, std::string(rng() % 40, 'n'));
      ASSERT_EQ(DB_OK, db.Insert(kNumTable, row.data(), (int)row.size()));
      ASSERT_EQ(DB_OK, db.Relate(kNumTable, 1, kKey, key)) << step << db.LastError();
      model.emplace(key, id);
    } else {
      // A delete picks a random position; FindIndex makes that row current and returns its key,
      // and both UnRelate and the model use that key.
      long pos = (long)(rng() % model.size());
      uint32_t key = 0;
      ASSERT_EQ(DB_OK, db.FindIndex(kNumTable, 1, kKey, pos, &key)) << db.LastError();
      uint32_t id = RowId(db, kNumTable);
      ASSERT_EQ(DB_OK, db.UnRelate(kNumTable, 1, kKey, key)) << step << db.LastError();
      ASSERT_EQ(DB_OK, db.Delete(kNumTable)) << db.LastError();
      // Only the entry with the same key and id is erased, and other rows with the key stay.
      auto range = model.equal_range(key);
      bool erased = false;
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == id) {
          model.erase(it);
          erased = true;
          break;
        }
      ASSERT_TRUE(erased) << "position " << pos << " gave a row the model does not have";
    }
    {
      std::string faults;
      // VerifyFile runs after every step, and its faults are gathered into the failure message.
      ASSERT_EQ(0, db.VerifyFile([&](const std::string& f) { faults += f + "\n"; })) << step << faults;
    }
    // Every 250 steps and at the last, the full comparison runs and the transaction is committed
    // and reopened, so later steps work on committed index blocks.
    if (step % 250 == 0 || step == 3999) {
      CompareWithModel(db, kNumTable, model, [](Cdb&, uint32_t k) { return k; });
      // Lookups by key agree too, present and absent.
      for (int probe = 0; probe < 50; ++probe) {
        // Keys 300–319 are never inserted, so these probes also cover absent keys.
        uint32_t key = rng() % 320;
        int rc = db.FindKey(kNumTable, 1, kKey, key);
        if (model.count(key)) {
          ASSERT_EQ(DB_OK, rc) << key;
          uint32_t id = RowId(db, kNumTable);
          bool found = false;
          for (auto [it, end] = model.equal_range(key); it != end; ++it) found |= it->second == id;
          EXPECT_TRUE(found) << key;
          // GetIndex must give a position at which FindIndex returns the same key and the same row
          // that FindKey found.
          long idx = db.GetIndex(kNumTable, 1, kKey, key);
          uint32_t k2;
          ASSERT_EQ(DB_OK, db.FindIndex(kNumTable, 1, kKey, idx, &k2));
          EXPECT_EQ(key, k2);
          EXPECT_EQ(id, RowId(db, kNumTable));
        } else {
          EXPECT_EQ(DB_NOTFOUND, rc) << key;
        }
      }
      ASSERT_EQ(DB_OK, db.Commit()) << db.LastError();
      ASSERT_EQ(DB_OK, db.Begin());
    }
  }
  // Empty the index: the parent loses its DB_PARENT and counts 0.
  while (!model.empty()) {
    uint32_t key;
    ASSERT_EQ(DB_OK, db.FindIndex(kNumTable, 1, kKey, 0, &key));
    // The key argument is -1 here, with the row made current by FindIndex at position 0.
    ASSERT_EQ(DB_OK, db.UnRelate(kNumTable, 1, kKey, -1)) << db.LastError();
    ASSERT_EQ(DB_OK, db.Delete(kNumTable));
    model.erase(model.begin());
  }
  EXPECT_EQ(0, db.GetCount(kNumTable, 1, kKey));
  int32_t b = db.CurrentBlock(1);
  uint16_t r = db.CurrentRecord(1);
  // Once the last child is gone, FindRoot finds no root from the parent's position.
  EXPECT_EQ(DB_NOTFOUND, db.FindRoot(&b, &r, kNumTable, kKey));
  ASSERT_EQ(DB_OK, db.Commit());
}

TEST_F(cIndexModel, RecordKeysWithDuplicates) {
  std::mt19937 rng(777);
  std::multimap<std::string, uint32_t> model;
  uint32_t nextId = 1;
  const char* names[] = {"anna", "bertil", "cesar", "david", "erik", "filip", "gustav", "helge"};
  ASSERT_EQ(DB_OK, db.Begin());
  for (int step = 0; step < 2500; ++step) {
    bool insert = model.size() < 20 || rng() % 100 < 60;
    if (insert) {
      // Eight bases and twelve suffixes give 96 distinct names, so duplicates are common.
      std::string name = std::string(names[rng() % 8]) + std::to_string(rng() % 12);
      uint32_t id = nextId++;
      std::string row = NamedRow(id, name);
      ASSERT_EQ(DB_OK, db.Insert(kRecTable, row.data(), (int)row.size()));
      ASSERT_EQ(DB_OK, db.Relate(kRecTable, 1, kKey)) << step << db.LastError();
      model.emplace(name, id);
    } else {
      long pos = (long)(rng() % model.size());
      // No key pointer is passed; the row's name is read from the row itself.
      ASSERT_EQ(DB_OK, db.FindIndex(kRecTable, 1, kKey, pos)) << db.LastError();
      std::string row = FetchRow(db, kRecTable);
      uint32_t id = GetU32((const uint8_t*)row.data());
      ASSERT_EQ(DB_OK, db.UnRelate(kRecTable, 1, kKey, -1)) << step << db.LastError();
      ASSERT_EQ(DB_OK, db.Delete(kRecTable));
      // The model's key is the row after its 4-byte id.
      auto range = model.equal_range(row.substr(4));
      bool erased = false;
      for (auto it = range.first; it != range.second; ++it)
        if (it->second == id) {
          model.erase(it);
          erased = true;
          break;
        }
      ASSERT_TRUE(erased);
    }
    if (step % 250 == 0 || step == 2499) {
      CompareWithModel(db, kRecTable, model, [](Cdb& d, uint32_t) { return FetchRow(d, kRecTable).substr(4); });
      for (const char* n : names) {
        // Suffixes 12 and 13 are never stored, so some probes must return DB_NOTFOUND.
        std::string name = std::string(n) + std::to_string(rng() % 14);
        // The search row carries id 0; the test still expects a match whenever the name is in the
        // model, whatever id it was stored with.
        std::string search = NamedRow(0, name);
        int rc = db.FindRecord(kRecTable, 1, kKey, search.data(), (int)search.size());
        if (model.count(name)) {
          ASSERT_EQ(DB_OK, rc) << name;
          EXPECT_EQ(name, FetchRow(db, kRecTable).substr(4));
        } else {
          EXPECT_EQ(DB_NOTFOUND, rc) << name;
        }
      }
      ASSERT_EQ(DB_OK, db.Commit());
      ASSERT_EQ(DB_OK, db.Begin());
    }
  }
  ASSERT_EQ(DB_OK, db.Commit());
}

// A row met in file order (no cached position) is found among many others
// with its key, wherever the search for the key landed in that run, and
// unrelated by key without disturbing its neighbours.
TEST_F(cIndexModel, PositionOfARowAmongEqualKeys) {
  ASSERT_EQ(DB_OK, db.Begin());
  std::mt19937 rng(3);
  std::map<uint32_t, uint32_t> keyOf;  // row id -> key
  for (uint32_t id = 1; id <= 400; ++id) {
    // Rows whose id is a multiple of 10 get 6 + 2·(r mod 3), that is 6, 8 or 10; the other 360
    // rows share key 7.
    uint32_t key = id % 10 == 0 ? 6 + rng() % 3 * 2 : 7;  // a run of 7s between 6s and 8s
    std::string row = NamedRow(id, "x");
    ASSERT_EQ(DB_OK, db.Insert(kNumTable, row.data(), (int)row.size()));
    ASSERT_EQ(DB_OK, db.Relate(kNumTable, 1, kKey, key));
    keyOf[id] = key;
  }
  // Maps each row id to its position, by walking every position through FindIndex.
  auto positions = [&] {
    std::map<uint32_t, long> at;
    long n = db.GetCount(kNumTable, 1, kKey);
    for (long i = 0; i < n; ++i) {
      EXPECT_EQ(DB_OK, db.FindIndex(kNumTable, 1, kKey, i));
      at[RowId(db, kNumTable)] = i;
    }
    return at;
  };
  std::map<uint32_t, long> at = positions();
  for (int rc = db.FindFirst(kNumTable); rc == DB_OK; rc = db.FindNext(kNumTable)) {
    uint32_t id = RowId(db, kNumTable);
    // A row reached in file order must get its own position back, not just any position in the run
    // of 7s.
    EXPECT_EQ(at[id], db.GetIndex(kNumTable, 1, kKey, keyOf[id])) << id;
  }
  // Every third row of the run leaves by its key; the rest keep their order.
  std::vector<uint32_t> gone;
  for (int rc = db.FindFirst(kNumTable); rc == DB_OK; rc = db.FindNext(kNumTable)) {
    uint32_t id = RowId(db, kNumTable);
    // Rows with key 7 and an id divisible by 3 leave: 133 multiples of 3, less the 13 multiples of
    // 30, gives 120.
    if (keyOf[id] != 7 || id % 3) continue;
    // UnRelate by key 7 must remove the current row from the file walk, not another row of the
    // run.
    ASSERT_EQ(DB_OK, db.UnRelate(kNumTable, 1, kKey, 7)) << id << db.LastError();
    gone.push_back(id);
  }
  std::map<uint32_t, long> after = positions();
  EXPECT_EQ(at.size() - gone.size(), after.size());
  for (uint32_t id : gone) EXPECT_EQ(0u, after.count(id)) << id;
  long last = -1;
  // The rows are walked in their old position order, and the positions of the survivors must keep
  // rising.
  for (const auto& [pos, id] : [&] {
         std::map<long, uint32_t> byPos;
         for (auto [i, p] : at) byPos[p] = i;
         return byPos;
       }()) {
    if (!after.count(id)) continue;
    EXPECT_LT(last, after[id]) << id;  // the survivors keep their order
    last = after[id];
  }
  ASSERT_EQ(DB_OK, db.Commit());
}

// An engine whose record key is the 12 bytes after the id: it says so, and
// the index compares rows read only that far. The rows are long, with heads
// of a few bytes, so that the key lies across the first chunks.
class cPrefixDb : public cTestDb {
 public:
  // 16 is the 4 id bytes plus the 12 name bytes.
  static constexpr int kKeyEnd = 16;
  int Compare(int childTable, int keyId, const uint8_t* a, int alen, const uint8_t* b, int blen) override {
    if (childTable == kNamed) {
      // The test expects zero here: the index must hand Compare at least 16 bytes of each row.
      if (alen < kKeyEnd || blen < kKeyEnd) ++shortRows;
      // Only bytes 4 to 15, the name, decide the order.
      return std::memcmp(a + 4, b + 4, kKeyEnd - 4);
    }
    return cTestDb::Compare(childTable, keyId, a, alen, b, blen);
  }
  int RecordKeyBytes(int childTable, int keyId) override {
    // Tells the engine how many leading bytes of a kNamed row it must read to compare.
    return childTable == kNamed ? kKeyEnd : Cdb::RecordKeyBytes(childTable, keyId);
  }
  long shortRows = 0;
};

TEST_F(cDbTest, RecordKeysCompareOnlyTheBytesTheEngineIsTold) {
  cPrefixDb db;
  MakeDb(db, path);
  std::mt19937 rng(5);
  std::multimap<std::string, uint32_t> model;
  ASSERT_EQ(DB_OK, db.Begin());
  for (uint32_t id = 1; id <= 300; ++id) {
    char name[13];
    // Zero-padded to twelve digits from a value below 150, so names repeat.
    std::snprintf(name, sizeof name, "%012u", (unsigned)(rng() % 150));
    // Heads of 1..15 bytes: the key starts in the head and ends in a chunk.
    size_t len = 200 * (1 + rng() % 3) + 1 + rng() % 15;
    // Noise fills len − 16 bytes, so the row is exactly len bytes long.
    std::string row = NamedRow(id, name) + Noise(len - cPrefixDb::kKeyEnd, id);
    ASSERT_EQ(DB_OK, db.Insert(kRecTable, row.data(), (int)row.size()));
    ASSERT_EQ(DB_OK, db.Relate(kRecTable, 1, kKey)) << db.LastError();
    model.emplace(name, id);
  }
  EXPECT_EQ(0, db.shortRows);
  // Keys are compared as the 12 name bytes.
  CompareWithModel(db, kRecTable, model, [](Cdb& d, uint32_t) { return FetchRow(d, kRecTable).substr(4, 12); });
  for (const auto& [name, id] : model) {
    std::string search = NamedRow(0, name);
    ASSERT_EQ(DB_OK, db.FindRecord(kRecTable, 1, kKey, search.data(), (int)search.size())) << name;
    EXPECT_EQ(name, FetchRow(db, kRecTable).substr(4, 12));
  }
  ASSERT_EQ(DB_OK, db.Commit());
}

TEST_F(cIndexModel, FirstChildMakesRootLeafAndSeventeenthSplitsIt) {
  ASSERT_EQ(DB_OK, db.Begin());
  // The parent's block and record are kept, so FindRoot can start from them.
  int32_t pb = db.CurrentBlock(1);
  uint16_t pr = db.CurrentRecord(1);
  ASSERT_EQ(DB_OK, db.Insert(2, "c0", 2));
  ASSERT_EQ(DB_OK, db.Relate(2, 1, kKey, 100));
  int32_t rb = pb;
  uint16_t rr = pr;
  // FindRoot replaces rb and rr, which start as the parent's position, with the root record's
  // position.
  ASSERT_EQ(DB_OK, db.FindRoot(&rb, &rr, 2, kKey));
  EXPECT_TRUE(rr & 0x4000);
  const uint8_t* buf = db.Blk(rb, false);
  int off = db.FindRec(buf, rb, rr);
  ASSERT_GE(off, 0);
  // The record's fields are read at fixed offsets from off: parent block at 6, parent record at
  // 10, key id at 12, key value 100 at 14.
  EXPECT_EQ(22, GetU16(buf + off + 2));  // 20 data bytes
  EXPECT_EQ(0xFD, buf[off + 4]);
  EXPECT_EQ(1, buf[off + 5]);            // TopFlg of a root leaf
  EXPECT_EQ(pb, GetI32(buf + off + 6));
  EXPECT_EQ(pr, GetU16(buf + off + 10));
  EXPECT_EQ(1, GetI16(buf + off + 12));
  EXPECT_EQ(100u, GetU32(buf + off + 14));
  EXPECT_EQ(0xFF, buf[off + 24]);
  // Sixteen more children give 17, the count at which the test name says the root splits.
  for (int i = 1; i < 17; ++i) {
    std::string v = "c" + std::to_string(i);
    ASSERT_EQ(DB_OK, db.Insert(2, v.data(), (int)v.size()));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, kKey, 100 + i));
  }
  rb = pb;
  rr = pr;
  ASSERT_EQ(DB_OK, db.FindRoot(&rb, &rr, 2, kKey));
  buf = db.Blk(rb, false);
  off = db.FindRec(buf, rb, rr);
  EXPECT_EQ(0xFC, buf[off + 4]);  // a node now
  EXPECT_EQ(1, buf[off + 5]);
  // The two 32-bit values after the node's head are 8 and 9, which sum to the 17 children counted
  // below.
  EXPECT_EQ(8, GetI32(buf + off + 4 + 18));
  EXPECT_EQ(9, GetI32(buf + off + 4 + 22));
  EXPECT_EQ(17, db.GetCount(2, 1, kKey));
  ASSERT_EQ(DB_OK, db.Commit());
}

TEST_F(cIndexModel, AscendingInsertsStayShallow) {
  // Per-change checks are off for 20000 inserts; one CheckIndex runs at the end.
  db.SetCheckTree(0);
  ASSERT_EQ(DB_OK, db.Begin());
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(DB_OK, db.Insert(2, "r", 1));
    ASSERT_EQ(DB_OK, db.Relate(2, 1, kKey, (uint32_t)i)) << db.LastError();
  }
  // The number of whole-index rebuilds across all 20000 ascending inserts must stay below 20.
  EXPECT_LT(db.RebuildCount(), 20) << "ascending keys must not rebuild the whole index every few inserts";
  int32_t rb = db.CurrentBlock(1);
  uint16_t rr = db.CurrentRecord(1);
  ASSERT_EQ(DB_OK, db.FindRoot(&rb, &rr, 2, kKey));
  EXPECT_EQ(DB_OK, db.CheckIndex(rb, rr)) << db.LastError();
  // Every 997th position is probed: 0, 997, …, 19940, which is 21 probes, each checked by position
  // and by key.
  for (int i = 0; i < n; i += 997) {
    uint32_t k;
    ASSERT_EQ(DB_OK, db.FindIndex(2, 1, kKey, i, &k));
    EXPECT_EQ((uint32_t)i, k);
    ASSERT_EQ(DB_OK, db.FindKey(2, 1, kKey, (uint32_t)i));
  }
  ASSERT_EQ(DB_OK, db.Commit());
}
