// PowerLoss.h — file-layer hooks for the journal tests: one that records
// every write since the last sync and can then play a power loss (each
// unsynced write dropped, kept or torn into some of its sectors), and one
// that makes the machine stop at a given operation.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "db/DbJournal.h"

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Counts operations; from operation failAt on (when >= 0) every one fails:
// the machine has stopped.
class cStopHook : public cDbIoHook {
 public:
  long count = 0;
  long failAt = -1;
  bool Tick() {
    if (failAt >= 0 && count >= failAt) return false;
    ++count;
    return true;
  }
  bool Write(int, int64_t, const uint8_t*, size_t) override { return Tick(); }
  bool Truncate(int, int64_t) override { return Tick(); }
  bool Sync(int) override { return Tick(); }
  bool Create(int) override { return Tick(); }
  bool Remove(int) override { return Tick(); }
  bool SyncDir() override { return Tick(); }
};

// What the disk holds for sure (as of each file's last sync) and what is
// still in flight.
class cPowerLoss : public cStopHook {
 public:
  void Start(const std::vector<uint8_t>& db, bool journalExists, const std::vector<uint8_t>& journal) {
    m_durable[0] = db;
    m_durable[1] = journal;
    m_exists[0] = true;
    m_exists[1] = journalExists;
    for (auto& p : m_pending) p.clear();
    m_pendingDir.clear();
    count = 0;
  }

  bool Write(int file, int64_t off, const uint8_t* data, size_t len) override {
    if (!Tick()) return false;
    m_pending[file].push_back({false, off, std::vector<uint8_t>(data, data + len)});
    return true;
  }
  bool Truncate(int file, int64_t len) override {
    if (!Tick()) return false;
    m_pending[file].push_back({true, len, {}});
    return true;
  }
  bool Sync(int file) override {
    if (!Tick()) return false;
    for (auto& op : m_pending[file]) Apply(m_durable[file], op, nullptr);
    m_pending[file].clear();
    return true;
  }
  bool Create(int file) override {
    if (!Tick()) return false;
    m_pendingDir.push_back({file, true});
    m_durable[file].clear();  // a new file starts empty
    m_pending[file].clear();
    return true;
  }
  bool Remove(int file) override {
    if (!Tick()) return false;
    m_pendingDir.push_back({file, false});
    return true;
  }
  bool SyncDir() override {
    if (!Tick()) return false;
    for (auto& d : m_pendingDir) m_exists[d.first] = d.second;
    m_pendingDir.clear();
    return true;
  }

  // Replaces the files by what a power loss now would leave: each write in
  // flight dropped, kept whole or kept in some of its 512-byte sectors;
  // each directory change kept or not.
  void Crash(std::mt19937& rng, const std::string& dbPath, const std::string& journalPath) {
    const std::string paths[2] = {dbPath, journalPath};
    bool exists[2] = {m_exists[0], m_exists[1]};
    for (auto& d : m_pendingDir)
      if (rng() % 2) exists[d.first] = d.second;
    for (int f = 0; f < 2; ++f) {
      std::vector<uint8_t> img = m_durable[f];
      for (auto& op : m_pending[f]) {
        unsigned r = rng() % 3;
        if (r == 0) continue;
        Apply(img, op, r == 2 ? &rng : nullptr);
      }
      if (exists[f]) {
        WriteBytes(paths[f], img);
      } else {
        ::unlink(paths[f].c_str());
      }
    }
  }

 private:
  struct cOp {
    bool truncate;
    int64_t off;
    std::vector<uint8_t> data;
  };
  static void Apply(std::vector<uint8_t>& img, const cOp& op, std::mt19937* torn) {
    if (op.truncate) {
      img.resize((size_t)op.off);
      return;
    }
    size_t end = (size_t)op.off + op.data.size();
    if (img.size() < end) img.resize(end);
    for (size_t s = 0; s < op.data.size(); s += 512) {
      if (torn && (*torn)() % 2) continue;
      size_t n = std::min<size_t>(512, op.data.size() - s);
      std::copy(op.data.begin() + (long)s, op.data.begin() + (long)(s + n), img.begin() + (long)(op.off + (int64_t)s));
    }
  }

  std::vector<uint8_t> m_durable[2];
  bool m_exists[2] = {true, false};
  std::vector<cOp> m_pending[2];
  std::vector<std::pair<int, bool>> m_pendingDir;
};
