// CrashWorkload.h — a random but repeatable workload of grouped and long
// transactions (inserts, updates, deletes, relations) with a model of what
// each commit leaves in the database, for the crash and power-loss tests.
//
// Schema: table 1 holds one top row; table 2 parents, related to the top
// (key id 0, key = id); table 3 children, related to the top (key id 1,
// key = id) and to their parent (key id 0, key = id). A row is its u32 id
// followed by a payload.
//
// The same seed and the same starting model give the same operations, so a
// parent process can replay what a killed child did without an engine.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "db/Cdb.h"

struct cCrashModel {
  std::map<uint32_t, std::string> parents;                          // id -> payload
  std::map<uint32_t, std::pair<uint32_t, std::string>> children;    // id -> (parent, payload)
  uint32_t nextId = 1;

  bool SameRows(const cCrashModel& o) const { return parents == o.parents && children == o.children; }
};

enum { kCrashTop = 1, kCrashParent = 2, kCrashChild = 3 };

// Creates the schema with its top row.
inline int CrashCreate(Cdb& db, const char* path) {
  if (db.Create(path, 0) != DB_OK || db.Begin() != DB_OK) return DB_ERROR;
  for (int t = 1; t <= 3; ++t)
    if (db.CreateTable(t) != DB_OK) return db.RollBack(), DB_ERROR;
  if (db.Insert(kCrashTop, "top", 3) != DB_OK) return db.RollBack(), DB_ERROR;
  return db.Commit();
}

// Reads the whole database into a model (inside BeginRead). Returns false
// with a reason when the rows and their relations disagree.
inline bool CrashSnapshot(Cdb& db, cCrashModel* out, std::string* why) {
  auto fail = [&](const std::string& w) {
    *why = w + " (" + db.LastError() + ")";
    return false;
  };
  std::string buf(1 << 16, '\0');
  auto fetch = [&](int t, uint32_t* id, std::string* payload) {
    int n = db.Fetch(t, buf.data(), (int)buf.size());
    if (n < 4) return false;
    std::memcpy(id, buf.data(), 4);
    *payload = buf.substr(4, (size_t)n - 4);
    return true;
  };
  *out = cCrashModel();
  if (db.FindFirst(kCrashTop) != DB_OK) return fail("no top row");
  long np = db.GetCount(kCrashParent, kCrashTop, 0);
  if (np < 0) return fail("parent count");
  for (long i = 0; i < np; ++i) {
    uint32_t key = 0, id = 0;
    std::string payload;
    if (db.FindIndex(kCrashParent, kCrashTop, 0, i, &key) != DB_OK || !fetch(kCrashParent, &id, &payload))
      return fail("parent " + std::to_string(i));
    if (id != key) return fail("parent key " + std::to_string(key) + " holds row " + std::to_string(id));
    out->parents[id] = payload;
  }
  long nc = db.GetCount(kCrashChild, kCrashTop, 1);
  if (nc < 0) return fail("child count");
  for (long i = 0; i < nc; ++i) {
    uint32_t key = 0, id = 0, pid = 0;
    std::string payload, pp;
    if (db.FindIndex(kCrashChild, kCrashTop, 1, i, &key) != DB_OK || !fetch(kCrashChild, &id, &payload))
      return fail("child " + std::to_string(i));
    if (id != key) return fail("child key " + std::to_string(key) + " holds row " + std::to_string(id));
    if (db.FindParent(kCrashChild, kCrashParent, 0, 0) != DB_OK || !fetch(kCrashParent, &pid, &pp))
      return fail("parent of child " + std::to_string(id));
    out->children[id] = {pid, payload};
  }
  // Every parent's own index agrees with the children that point at it.
  std::map<uint32_t, long> perParent;
  for (auto& c : out->children) ++perParent[c.second.first];
  for (auto& p : out->parents) {
    if (db.FindKey(kCrashParent, kCrashTop, 0, p.first) != DB_OK) return fail("find parent");
    long n = db.GetCount(kCrashChild, kCrashParent, 0);
    if (n != perParent[p.first]) return fail("children of parent " + std::to_string(p.first));
    for (long i = 0; i < n; ++i) {
      uint32_t key = 0;
      if (db.FindIndex(kCrashChild, kCrashParent, 0, i, &key) != DB_OK) return fail("child index");
      auto it = out->children.find(key);
      if (it == out->children.end() || it->second.first != p.first) return fail("child under wrong parent");
    }
  }
  return true;
}

// One commit point: after each commit the model holds what it committed;
// durable says whether the data is then on disk (a commit outside a long
// transaction, FlushLong, CommitLong).
class cCrashWorkload {
 public:
  // db may be nullptr: the operations are only applied to the model.
  cCrashWorkload(cCrashModel& model, uint32_t seed, Cdb* db) : m_model(model), m_rng(seed), m_db(db) {}

  using Point = std::function<void(bool durable)>;

  // Runs one unit of work: a plain transaction, a group, or a long
  // transaction of several. false: the engine failed (LastError).
  bool Step(const Point& point) {
    unsigned kind = Rand(10);
    if (kind < 4) return Plain(point);
    if (kind < 7) return Group(point);
    return Long(point);
  }

 private:
  unsigned Rand(unsigned n) { return (unsigned)(m_rng() % n); }

  std::string Payload() {
    unsigned r = Rand(20);
    size_t len = r < 14 ? 1 + Rand(300) : (r < 19 ? 300 + Rand(1500) : 2000 + Rand(4000));
    std::string s(len, '\0');
    unsigned style = Rand(3);
    for (auto& c : s) c = style == 0 ? (char)('a' + Rand(3)) : (char)(1 + Rand(250));
    return s;
  }

  std::string Row(uint32_t id, const std::string& payload) {
    std::string r(4, '\0');
    std::memcpy(r.data(), &id, 4);
    return r + payload;
  }

  uint32_t PickParent() {
    auto it = m_model.parents.begin();
    std::advance(it, Rand((unsigned)m_model.parents.size()));
    return it->first;
  }
  uint32_t PickChild() {
    auto it = m_model.children.begin();
    std::advance(it, Rand((unsigned)m_model.children.size()));
    return it->first;
  }

  bool Ok(int rc) { return rc == DB_OK; }

  // One engine operation inside an open write transaction.
  bool Operation() {
    size_t rows = m_model.parents.size() + m_model.children.size();
    unsigned op = Rand(rows > 150 ? 12 : 9);
    if (m_model.parents.empty()) op = 0;
    if (m_model.children.empty() && op >= 2) op = op % 2;
    Cdb* db = m_db;
    switch (op) {
      case 0: {  // new parent
        uint32_t id = m_model.nextId++;
        std::string p = Payload();
        m_model.parents[id] = p;
        if (!db) return true;
        std::string r = Row(id, p);
        return Ok(db->FindFirst(kCrashTop)) && Ok(db->Insert(kCrashParent, r.data(), (int)r.size())) &&
               Ok(db->Relate(kCrashParent, kCrashTop, 0, id));
      }
      case 1:
      case 2: {  // new child
        uint32_t id = m_model.nextId++, pid = PickParent();
        std::string p = Payload();
        m_model.children[id] = {pid, p};
        if (!db) return true;
        std::string r = Row(id, p);
        return Ok(db->FindFirst(kCrashTop)) && Ok(db->Insert(kCrashChild, r.data(), (int)r.size())) &&
               Ok(db->Relate(kCrashChild, kCrashTop, 1, id)) &&
               db->FindKey(kCrashParent, kCrashTop, 0, pid) == DB_OK &&
               Ok(db->Relate(kCrashChild, kCrashParent, 0, id));
      }
      case 3:
      case 4: {  // update a child
        uint32_t id = PickChild();
        std::string p = Payload();
        m_model.children[id].second = p;
        if (!db) return true;
        std::string r = Row(id, p);
        return Ok(db->FindFirst(kCrashTop)) && db->FindKey(kCrashChild, kCrashTop, 1, id) == DB_OK &&
               Ok(db->Update(kCrashChild, r.data(), (int)r.size()));
      }
      case 5: {  // update a parent
        uint32_t id = PickParent();
        std::string p = Payload();
        m_model.parents[id] = p;
        if (!db) return true;
        std::string r = Row(id, p);
        return Ok(db->FindFirst(kCrashTop)) && db->FindKey(kCrashParent, kCrashTop, 0, id) == DB_OK &&
               Ok(db->Update(kCrashParent, r.data(), (int)r.size()));
      }
      case 6: {  // move a child to another parent
        uint32_t id = PickChild(), to = PickParent();
        uint32_t from = m_model.children[id].first;
        m_model.children[id].first = to;
        if (!db) return true;
        return Ok(db->FindFirst(kCrashTop)) && db->FindKey(kCrashChild, kCrashTop, 1, id) == DB_OK &&
               db->FindKey(kCrashParent, kCrashTop, 0, from) == DB_OK &&
               Ok(db->UnRelate(kCrashChild, kCrashParent, 0, id)) &&
               db->FindKey(kCrashChild, kCrashTop, 1, id) == DB_OK &&
               db->FindKey(kCrashParent, kCrashTop, 0, to) == DB_OK &&
               Ok(db->Relate(kCrashChild, kCrashParent, 0, id));
      }
      case 7:
      case 9:
      case 10: {  // delete a child
        uint32_t id = PickChild();
        uint32_t pid = m_model.children[id].first;
        m_model.children.erase(id);
        if (!db) return true;
        return Ok(db->FindFirst(kCrashTop)) && db->FindKey(kCrashChild, kCrashTop, 1, id) == DB_OK &&
               db->FindKey(kCrashParent, kCrashTop, 0, pid) == DB_OK &&
               Ok(db->UnRelate(kCrashChild, kCrashParent, 0, id)) &&
               Ok(db->UnRelate(kCrashChild, kCrashTop, 1, id)) && Ok(db->Delete(kCrashChild));
      }
      default: {  // delete a parent without children (else a child)
        uint32_t id = PickParent();
        for (auto& c : m_model.children)
          if (c.second.first == id) return Operation();
        m_model.parents.erase(id);
        if (!db) return true;
        return Ok(db->FindFirst(kCrashTop)) && db->FindKey(kCrashParent, kCrashTop, 0, id) == DB_OK &&
               Ok(db->UnRelate(kCrashParent, kCrashTop, 0, id)) && Ok(db->Delete(kCrashParent));
      }
    }
  }

  // Begin, 1..6 operations, then Commit, or (one time in eight) RollBack.
  bool Transaction(bool* committed) {
    cCrashModel before = m_model;
    if (m_db && m_db->Begin() != DB_OK) return false;
    unsigned n = 1 + Rand(6);
    for (unsigned i = 0; i < n; ++i)
      if (!Operation()) return false;
    *committed = Rand(8) != 0;
    if (!*committed) {
      m_model = before;
      if (m_db) m_db->RollBack();
      return true;
    }
    return !m_db || m_db->Commit() == DB_OK;
  }

  bool Plain(const Point& point) {
    bool committed = false;
    if (!Transaction(&committed)) return false;
    if (committed) point(true);
    return true;
  }

  bool Group(const Point& point) {
    cCrashModel before = m_model;
    if (m_db && m_db->BeginTrans() != DB_OK) return false;
    unsigned n = 1 + Rand(4);
    for (unsigned i = 0; i < n; ++i) {
      if (m_db && m_db->Begin() != DB_OK) return false;
      if (!Operation()) return false;
      if (m_db && m_db->Commit() != DB_OK) return false;
    }
    if (Rand(8) == 0) {
      m_model = before;
      if (m_db) m_db->RollBack();
      return true;
    }
    if (m_db && m_db->CommitTrans() != DB_OK) return false;
    point(true);
    return true;
  }

  bool Long(const Point& point) {
    if (m_db && m_db->BeginLong() != DB_OK) return false;
    unsigned n = 2 + Rand(12);
    for (unsigned i = 0; i < n; ++i) {
      bool committed = false;
      if (!Transaction(&committed)) return false;
      if (committed) point(false);
      if (Rand(4) == 0) {
        if (m_db && m_db->FlushLong() != DB_OK) return false;
        point(true);
      }
    }
    if (m_db && m_db->CommitLong() != DB_OK) return false;
    point(true);
    return true;
  }

  cCrashModel& m_model;
  std::mt19937 m_rng;
  Cdb* m_db;
};

// Points of one replayed run: the model after each commit point, and which
// of them were durable.
struct cCrashReplay {
  std::vector<cCrashModel> states;  // states[0]: before the run
  std::vector<bool> durable;        // per state; states[0] counts as durable

  // Replays steps of the workload from start until the point after the
  // durable point numbered lastDurable (-1: none) has been passed.
  void Run(const cCrashModel& start, uint32_t seed, long lastDurable) {
    cCrashModel m = start;
    states = {m};
    durable = {true};
    long durables = -1;
    bool done = false;
    cCrashWorkload w(m, seed, nullptr);
    while (!done) {
      w.Step([&](bool d) {
        if (done) return;
        states.push_back(m);
        durable.push_back(d);
        if (d && ++durables > lastDurable) done = true;
      });
    }
  }
};
