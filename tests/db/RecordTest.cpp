// RecordTest.cpp — the packing codec, chunking of long rows, updates that
// grow and shrink rows in place, and object lists.
#include <random>
#include <set>

#include "DbTestUtil.h"
#include "db/Format.h"

using namespace dbformat;

namespace {
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::vector<uint8_t> Pack(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out((size_t)Cdb::PackData(in.data(), (int)in.size(), nullptr, 0));
  Cdb::PackData(in.data(), (int)in.size(), out.data(), (int)out.size());
  return out;
}
std::vector<uint8_t> Unpack(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out((size_t)Cdb::UnpackData(in.data(), (int)in.size(), nullptr, 0));
  Cdb::UnpackData(in.data(), (int)in.size(), out.data(), (int)out.size());
  return out;
}
}  // namespace

TEST(PackCodec, Cases) {
  const uint8_t E = kEscape, S = kScramble;
  static const struct {
    std::vector<uint8_t> in;
    std::vector<uint8_t> packed;
  } cases[] = {
      {{}, {}},
      {{'a'}, {(uint8_t)('a' ^ S)}},
      {{7, 7, 7}, {(uint8_t)(7 ^ S), (uint8_t)(7 ^ S), (uint8_t)(7 ^ S)}},  // three stay literals
      {{7, 7, 7, 7}, {E, 4, 7}},                                          // four become a run
      {{0xFF}, {E, 0xFF}},                                                // a lone 0xFF is escaped
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {E, 5, 0xFF}},                     // a run of 0xFF is a run
      {{1, 0, 0, 0, 0, 2}, {(uint8_t)(1 ^ S), E, 4, 0, (uint8_t)(2 ^ S)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.packed, Pack(c.in));
    EXPECT_EQ(c.in, Unpack(c.packed));
  }
  std::vector<uint8_t> longRun(300, 9);
  EXPECT_EQ((std::vector<uint8_t>{E, 254, 9, E, 46, 9}), Pack(longRun));
  EXPECT_EQ(longRun, Unpack(Pack(longRun)));
  // No scrambled literal equals the escape.
  for (int b = 0; b < 256; ++b) {
    std::vector<uint8_t> one{(uint8_t)b};
    std::vector<uint8_t> p = Pack(one);
    if (p.size() == 1) {
      EXPECT_NE(E, p[0]) << b;
    }
  }
  // Decoding into a small buffer stops at its size.
  std::vector<uint8_t> packed = Pack(Bytes("hello world"));
  uint8_t small[5];
  EXPECT_EQ(5, Cdb::UnpackData(packed.data(), (int)packed.size(), small, 5));
  EXPECT_EQ(0, memcmp(small, "hello", 5));
  // Cut input never reads past its end.
  uint8_t cut[] = {E};
  EXPECT_EQ(0, Cdb::UnpackData(cut, 1, nullptr, 0));
  uint8_t cut2[] = {E, 9};
  EXPECT_EQ(0, Cdb::UnpackData(cut2, 2, nullptr, 0));
}

TEST(PackCodec, RandomRoundTrip) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::vector<uint8_t> in(rng() % 600);
    for (auto& b : in) b = (rng() % 4 == 0) ? 0xFF : (uint8_t)(rng() % 3);
    ASSERT_EQ(in, Unpack(Pack(in)));
  }
}

namespace {
// Number of records in a row's chain, by walking it through the object lists.
int ChainLength(Cdb& db, int32_t b, uint16_t r) {
  int n = 0;
  while (b) {
    ++n;
    const uint8_t* buf = db.Blk(b, false);
    int off = db.FindRec(buf, b, r);
    if (off < 0) return -1;
    int L = GetU16(buf + off + 2);
    int p = off + 2 + L;
    int32_t nb = 0;
    uint16_t nr = 0;
    for (; buf[p] != 0xFF; p += 8)
      if (buf[p] == 251 && !nb) nb = GetI32(buf + p + 2), nr = GetU16(buf + p + 6);
    b = nb;
    r = nr;
  }
  return n;
}
}  // namespace

TEST_F(cDbTest, ChunkingFollowsPackedLength) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  static const struct {
    size_t len;
    int records;
  } cases[] = {{0, 1}, {1, 1}, {200, 1}, {201, 2}, {400, 2}, {401, 3}, {5000, 25}};
  for (const auto& c : cases) {
    std::string row = Noise(c.len, (unsigned)c.len);
    ASSERT_EQ((int)c.len, Cdb::PackData((const uint8_t*)row.data(), (int)row.size(), nullptr, 0));
    ASSERT_EQ(DB_OK, db.Insert(2, row.data(), (int)row.size())) << db.LastError();
    EXPECT_EQ(c.records, ChainLength(db, db.CurrentBlock(2), db.CurrentRecord(2))) << c.len;
    EXPECT_EQ(row, FetchRow(db, 2)) << c.len;
    EXPECT_TRUE(db.CurrentRecord(2) & 0x8000);
  }
  ASSERT_EQ(DB_OK, db.Commit());
}

// A read into a small buffer stops following the row's chain once it holds
// enough: what it returns must still be the row's exact beginning, also
// when a run or an escaped 0xFF lies across the end of a chunk.
TEST_F(cDbTest, SmallReadGivesTheBeginningOfAChainedRow) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  auto withRunAt = [](size_t len, size_t at, size_t run, char c) {
    std::string row = Noise(len, (unsigned)(len + at));
    for (size_t i = at; i < at + run && i < len; ++i) row[i] = c;
    return row;
  };
  const std::string rows[] = {
      Noise(401, 1),                      // a head of one byte before two full chunks
      Noise(1000, 2),                     // whole chunks only
      withRunAt(700, 95, 40, 'x'),        // a run across the end of the head
      withRunAt(700, 95, 600, 'y'),       // runs longer than one run can hold
      withRunAt(650, 40, 300, (char)0xFF),
      std::string(900, (char)0xFF),
  };
  const int sizes[] = {0, 1, 16, 49, 50, 51, 199, 200, 201, 400, 2000};
  for (const std::string& row : rows) {
    ASSERT_EQ(DB_OK, db.Insert(2, row.data(), (int)row.size())) << db.LastError();
    for (int size : sizes) {
      std::vector<char> buf((size_t)size + 1, '#');
      int want = std::min<int>(size, (int)row.size());
      ASSERT_EQ(want, db.Fetch(2, buf.data(), size)) << size;
      EXPECT_EQ(row.substr(0, (size_t)want), std::string(buf.data(), (size_t)want)) << size;
      EXPECT_EQ('#', buf[(size_t)size]) << "written past the buffer, size " << size;
    }
    EXPECT_EQ((int)row.size(), db.Fetch(2, nullptr, 0));  // measuring still reads it all
  }
  ASSERT_EQ(DB_OK, db.Commit());
}

TEST_F(cDbTest, UpdateGrowsAndShrinksInPlace) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  std::string a = Noise(900, 1);
  ASSERT_EQ(DB_OK, db.Insert(2, a.data(), (int)a.size()));
  ASSERT_EQ(DB_OK, db.Relate(2, 1, 1, 5));  // the row now has objects: its head stays
  int32_t hb = db.CurrentBlock(2);
  uint16_t hr = db.CurrentRecord(2);
  int chain = ChainLength(db, hb, hr);
  static const size_t sizes[] = {10, 0, 900, 2500, 3, 7000, 150, 201, 199};
  for (size_t n : sizes) {
    std::string v = Noise(n, (unsigned)n + 11);
    ASSERT_EQ(DB_OK, db.Update(2, v.data(), (int)v.size())) << n << db.LastError();
    EXPECT_EQ(hb, db.CurrentBlock(2)) << n;
    EXPECT_EQ(hr, db.CurrentRecord(2)) << n;
    EXPECT_EQ(v, FetchRow(db, 2)) << n;
    if (n == 10) {
      EXPECT_EQ(chain, ChainLength(db, hb, hr));  // later chunks stay, emptied
    }
  }
  EXPECT_EQ(DB_OK, db.FindKey(2, 1, 1, 5));
  EXPECT_EQ(DB_OK, db.Commit());
}

TEST_F(cDbTest, UpdateOfRowWithoutObjectsMayMoveItsHead) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  // Fill a block with small rows, then grow one of them past its room.
  std::vector<std::pair<int32_t, uint16_t>> rows;
  for (int i = 0; i < 40; ++i) {
    std::string v = Noise(40, (unsigned)i);
    ASSERT_EQ(DB_OK, db.Insert(3, v.data(), (int)v.size()));
  }
  std::string big = Noise(180, 99);
  ASSERT_EQ(DB_OK, db.Update(3, big.data(), (int)big.size())) << db.LastError();
  EXPECT_EQ(big, FetchRow(db, 3));
  std::string huge = Noise(4000, 98);
  ASSERT_EQ(DB_OK, db.Update(3, huge.data(), (int)huge.size())) << db.LastError();
  EXPECT_EQ(huge, FetchRow(db, 3));
  ASSERT_EQ(DB_OK, db.Commit());
}

TEST_F(cDbTest, ManyObjectsSpillAndAreAllFound) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(2, "parent", 6));
  // Many children of one parent under 8 key ids, and one child row related
  // to many parents: both rows' object lists outgrow their blocks.
  std::string child = Noise(300, 5);
  ASSERT_EQ(DB_OK, db.Insert(3, child.data(), (int)child.size()));
  std::vector<std::pair<int32_t, uint16_t>> parents;
  for (int i = 0; i < 300; ++i) {
    std::string p = Noise(30, 100 + i);
    ASSERT_EQ(DB_OK, db.Insert(4, p.data(), (int)p.size()));
    ASSERT_EQ(DB_OK, db.Relate(3, 4, i % 8, (uint32_t)i)) << i << db.LastError();
    parents.emplace_back(db.CurrentBlock(4), db.CurrentRecord(4));
  }
  EXPECT_EQ(child, FetchRow(db, 3));
  // Every membership is found once; objects may be stored out of order when
  // a block regains room, so compare as sets.
  std::set<std::pair<int32_t, uint16_t>> want(parents.begin(), parents.end()), seen;
  for (int k = 0; k < 8; ++k) {
    int n = 0;
    while (db.FindParent(3, 4, k, n) == DB_OK) {
      seen.emplace(db.CurrentBlock(4), db.CurrentRecord(4));
      EXPECT_EQ(1, db.GetCount(3, 4, k));
      ++n;
    }
    EXPECT_EQ(DB_NOTFOUND, db.FindParent(3, 4, k, n)) << db.LastError();
  }
  EXPECT_EQ(want, seen);
  std::string longer = Noise(2000, 6);
  ASSERT_EQ(DB_OK, db.Update(3, longer.data(), (int)longer.size())) << db.LastError();
  EXPECT_EQ(longer, FetchRow(db, 3));
  ASSERT_EQ(DB_OK, db.Commit());
}

// A search for an object walks a record's object list once; a fault in the
// list fails the search even where the object sought lies before it.
TEST_F(cDbTest, DamagedObjectListFailsTheObjectSearch) {
  enum Damage { kBadType, kLengthPastBlock, kNoEndMarker };
  static const struct {
    Damage damage;
    const char* error;
  } cases[] = {
      {kBadType, "FindObj:  Wrong object type"},
      {kLengthPastBlock, "FindObj:  Block corrupt, no end found"},
      {kNoEndMarker, "FindObj:  Block corrupt, no end found"},
  };
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(2, "child", 5));
  ASSERT_EQ(DB_OK, db.Relate(2, 1, 0, 7));
  ASSERT_EQ(DB_OK, db.Commit());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_EQ(DB_OK, db.Begin());
    ASSERT_EQ(DB_OK, db.FindFirst(1));
    ASSERT_EQ(DB_OK, db.FindKey(2, 1, 0, 7));
    ASSERT_EQ(DB_OK, db.FindParent(2, 1, 0, 0)) << db.LastError();
    int32_t blk = db.CurrentBlock(2);
    uint8_t* buf = db.Blk(blk, true);
    ASSERT_NE(nullptr, buf);
    int off = db.FindRec(buf, blk, db.CurrentRecord(2));
    ASSERT_GE(off, 0);
    int objects = off + 2 + GetU16(buf + off + 2);
    ASSERT_EQ(kObjChildBase + 0, buf[objects]);  // the DB_CHILD sought comes first
    ASSERT_EQ(kObjEnd, buf[objects + kObjSize]);
    if (c.damage == kBadType) buf[objects + kObjSize] = 140;
    if (c.damage == kLengthPastBlock) PutU16(buf + off + 2, (uint16_t)(kBlockSize - off));
    if (c.damage == kNoEndMarker)
      for (int p = objects + kObjSize; p < kBlockSize; ++p) buf[p] = kObjChildBase + 1;
    EXPECT_EQ(DB_ERROR, db.FindParent(2, 1, 0, 0));
    EXPECT_EQ(c.error, db.LastError());
    ASSERT_EQ(DB_OK, db.RollBack());
  }
  ASSERT_EQ(DB_OK, db.BeginRead());
  ASSERT_EQ(DB_OK, db.FindFirst(1));
  ASSERT_EQ(DB_OK, db.FindKey(2, 1, 0, 7));
  EXPECT_EQ(DB_OK, db.FindParent(2, 1, 0, 0)) << db.LastError();
  ASSERT_EQ(DB_OK, db.EndRead());
}

TEST_F(cDbTest, DeleteLogsLeftOverRelations) {
  cTestDb db;
  MakeDb(db, path);
  db.SetTraceDir(dir);
  ASSERT_EQ(DB_OK, db.SetTrace(DB_TRACE_PUBLIC));
  ASSERT_EQ(DB_OK, db.Begin());
  ASSERT_EQ(DB_OK, db.Insert(2, "c", 1));
  ASSERT_EQ(DB_OK, db.Relate(2, 1, 3, 9));
  ASSERT_EQ(DB_OK, db.Delete(2));
  EXPECT_EQ(0, db.CurrentBlock(2));
  EXPECT_EQ(DB_ERROR, db.Fetch(2, nullptr, 0));
  EXPECT_EQ("Fetch:  No record has been read", db.LastError());
  ASSERT_EQ(DB_OK, db.Commit());
  db.SetTrace(0);
  std::ifstream f(dir + "/DATABASE.TRC");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, text.find("DB_CHILD found, ignoring (id 3, record 0x8001, block 2, table 1)")) << text;
}

TEST_F(cDbTest, FindFirstAndFindNextWalkTheTable) {
  cTestDb db;
  MakeDb(db, path);
  ASSERT_EQ(DB_OK, db.Begin());
  EXPECT_EQ(DB_ERROR, db.FindFirst(4));
  EXPECT_EQ("NextBlk:  No block found", db.LastError());
  std::multiset<std::string> want, seen;
  for (int i = 0; i < 200; ++i) {
    std::string v = Noise(50 + i * 3, (unsigned)i);
    want.insert(v);
    ASSERT_EQ(DB_OK, db.Insert(4, v.data(), (int)v.size()));
  }
  ASSERT_EQ(DB_OK, db.FindFirst(4));
  int rc;
  do {
    seen.insert(FetchRow(db, 4));
  } while ((rc = db.FindNext(4)) == DB_OK);
  EXPECT_EQ(DB_NOTFOUND, rc);
  EXPECT_EQ(want, seen);
  ASSERT_EQ(DB_OK, db.Commit());
}
