// DbPack.cpp — packing: a dense copy of the database in which every table's
// blocks lie together, written beside the database and renamed over it.
//
// Method: InitCompress lists every allocated data block from the maps and
// sorts the list by table, then by bytes in use; position p of the list
// becomes block p + p/511 + 2 of the copy (behind the map block of its
// group). A table indexed by old block number gives the new number of
// every reference in one step. Compress copies one block per call, with
// every block reference inside it translated, into the group buffer; a full
// group (its map block and 511 blocks) goes to the copy in one write. After
// the last block the copy is synced, renamed over the database and the
// directory synced, so a crash leaves either the old file or the whole new
// one. Until that rename the database file is only read, so a pack that
// is cancelled or fails leaves it byte for byte as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "db/Cdb.h"
#include "db/DbInternal.h"
#include "db/DbJournal.h"
#include "db/Format.h"

using namespace dbformat;

namespace {

constexpr int64_t kFreeSpaceNeeded = 10485760;

std::string SysError() { return std::strerror(errno); }

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a path names, its links resolved: the packed copy must replace
// the file, not a link to it (which would leave the file unpacked and the
// link turned into a copy).
std::string RealFile(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;
  std::string out = real;
  std::free(real);
  return out;
}

// The journal beside a database stays while the file is open for writing,
// emptied at each checkpoint. One that holds anything (or is not a plain file) may
// hold a flush cut short: it must be played back by an open before the
// blocks are copied, and a rename over the database would orphan it.
bool JournalOutstanding(const std::string& path) {
  struct stat st;
  if (::lstat(cDbJournal::PathFor(path).c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_size > 0;
}

int64_t NewBlockOf(size_t pos) { return (int64_t)pos + (int64_t)(pos / kMapEntries) + 2; }

bool WriteAll(int fd, const uint8_t* buf, size_t len, int64_t off) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, buf, len, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    len -= (size_t)n;
    off += n;
  }
  return true;
}

}  // namespace

Cdb::cPack::~cPack() {
  if (fd >= 0) ::close(fd);
  if (!tempPath.empty()) ::unlink(tempPath.c_str());
}

void Cdb::DropPack() {
  if (!m_pack) return;
  if (m_pack->fd >= 0 && ::close(m_pack->fd) != 0)
    Error("EndCompress", "close %s\n%s", m_pack->tempPath.c_str(), SysError().c_str());
  m_pack->fd = -1;
  m_pack.reset();  // removes the copy
}

int Cdb::InitCompress(long* total, long* used) {
  if (m_state != DB_TRANS_READ || !OwnsTransaction()) {
    Error("InitCompress", "BeginRead not executed");
    return DB_ERROR;
  }
  if (m_pack) {
    Error("InitCompress", "Compress already started");
    return DB_ERROR;
  }
  if (m_long || m_dirty > 0) {
    Error("InitCompress", "Changes not yet written, commit first");
    return DB_ERROR;
  }
  // The flushes this engine journalled are made part of the file first.
  if (CheckpointJournal("InitCompress") != DB_OK) return DB_ERROR;
  if (JournalOutstanding(m_path)) {
    Error("InitCompress", "Journal %s holds a flush, open the database first", cDbJournal::PathFor(m_path).c_str());
    return DB_ERROR;
  }
  struct stat st;
  if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
    Error("InitCompress", "filelength %s\n%s", m_path.c_str(), m_fd < 0 ? "File closed" : SysError().c_str());
    return DB_ERROR;
  }
  auto pack = std::make_unique<cPack>();
  pack->oldBlocks = ((int64_t)st.st_size + kBlockSize - 1) / kBlockSize;
  int64_t end = std::max<int64_t>(m_logical, (int64_t)st.st_size);
  for (int64_t mapBlk = 1; BlockOffset(mapBlk) < end; mapBlk += kMapGroup) {
    const uint8_t* map = Blk((int32_t)mapBlk, false);
    if (!map) return DB_ERROR;
    for (int j = 1; j < kMapGroup; ++j) {
      int table = GetI16(map + 4 * j);
      int inUse = GetU16(map + 4 * j + 2);
      if (table == 0) continue;
      int64_t b = mapBlk + j;
      if (table < DB_TABLE_MIN || table > DB_TABLE_MAX || inUse < 2 || inUse > kBlockSize ||
          BlockOffset(b) >= end) {
        Error("InitCompress", "Block %li has an illegal map entry (table %i, %i bytes), repair first", (long)b,
              table, inUse);
        return DB_ERROR;
      }
      pack->list.push_back({(int16_t)table, (uint16_t)inUse, (int32_t)b});
    }
  }
  size_t n = pack->list.size();
  pack->newBlocks = n == 0 ? 1 : 1 + (int64_t)n + (int64_t)((n + kMapEntries - 1) / kMapEntries);
  if (total) *total = (long)pack->oldBlocks;
  if (used) *used = (long)pack->newBlocks;
  // Already packed means: the copy would be no smaller. Gaps alone do not
  // decide it (a wholly free map group in the middle has none).
  if (pack->newBlocks >= pack->oldBlocks) return 1;

  std::stable_sort(pack->list.begin(), pack->list.end(), [](const cPack::cEntry& a, const cPack::cEntry& b) {
    if (a.table != b.table) return a.table < b.table;
    if (a.used != b.used) return a.used < b.used;
    return a.oldBlk < b.oldBlk;
  });
  pack->newOf.assign((size_t)pack->oldBlocks + 1, 0);
  for (size_t p = 0; p < n; ++p) pack->newOf[(size_t)pack->list[p].oldBlk] = (int32_t)NewBlockOf(p);

  pack->target = RealFile(m_path);
  std::string dir = DirectoryOf(pack->target);
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    Error("Create", "statvfs %s\n%s", dir.c_str(), SysError().c_str());
    return DB_ERROR;
  }
  if ((int64_t)vfs.f_bavail * (int64_t)vfs.f_frsize < pack->newBlocks * kBlockSize + kFreeSpaceNeeded) {
    Error("Create", "Not enough space left on device");
    return DB_ERROR;
  }

  // A name of our own, created here and now: never an existing file, never
  // through a link someone placed there.
  std::random_device rd;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100 && pack->fd < 0; ++attempt) {
    std::string name = dir + "/temp_";
    for (int i = 0; i < 8; ++i) name += kLetters[rd() % 36];
    name += ".dbs";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      pack->fd = fd;
      pack->tempPath = name;
    } else if (errno != EEXIST) {
      Error("InitCompress", "sopen %s\n%s", name.c_str(), SysError().c_str());
      return DB_ERROR;
    }
  }
  if (pack->fd < 0) {
    Error("InitCompress", "sopen %s/temp_*.dbs\n%s", dir.c_str(), "No unused name");
    return DB_ERROR;
  }
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(pack->fd, F_OFD_SETLK, &fl) != 0 || ::fchmod(pack->fd, st.st_mode & 07777) != 0) {
    Error("InitCompress", "sopen %s\n%s", pack->tempPath.c_str(), SysError().c_str());
    return DB_ERROR;
  }
  if (::fchown(pack->fd, st.st_uid, st.st_gid) != 0) {
    // Only the owner's own group can be kept without privileges; the
    // permissions above still apply.
  }
  uint8_t header[kBlockSize];
  if (ReadBlk(0, header) != DB_OK) return DB_ERROR;
  if (!WriteAll(pack->fd, header, kBlockSize, 0)) {
    Error("InitCompress", "write %s\n%s", pack->tempPath.c_str(), SysError().c_str());
    return DB_ERROR;
  }
  pack->group.assign((size_t)kMapGroup * kBlockSize, 0);
  m_pack = std::move(pack);
  return 0;
}

// Translates the block number at p (an i32 in a record of old block
// inBlock). 0 and -1 are no reference (-1: a relation being made).
int Cdb::PackReference(uint8_t* p, int32_t inBlock) {
  int32_t old = GetI32(p);
  if (old == 0 || old == -1) return DB_OK;
  int32_t now = (old > 0 && (size_t)old < m_pack->newOf.size()) ? m_pack->newOf[(size_t)old] : 0;
  if (now == 0) {
    // Left as it is, the number would name some other block of the copy.
    Error("CompressBlk", "Reference to block %li which isn't allocated (in block %li)", (long)old, (long)inBlock);
    return DB_ERROR;
  }
  PutI32(p, now);
  return DB_OK;
}

// Translates every block reference of one block, in place.
int Cdb::PackBlock(uint8_t* buf, int32_t oldBlk, int table, int used) {
  int off = 0;
  for (;;) {
    if (off + 2 > kBlockSize) {
      Error("Compress", "Block %li corrupt, no end found", (long)oldBlk);
      return DB_ERROR;
    }
    uint16_t id = GetU16(buf + off);
    if (id == 0) break;
    int L = off + 4 <= kBlockSize ? GetU16(buf + off + 2) : 0;
    int p = off + 2 + L;
    if (L < 2 || p >= kBlockSize) {
      Error("Compress", "Block %li corrupt, no end found", (long)oldBlk);
      return DB_ERROR;
    }
    if (id & kRecInternal) {
      uint8_t* d = buf + off + 4;
      int len = L - 2;
      if (len >= kNodeSize && d[0] == kKeyNode) {
        if (PackReference(d + 2, oldBlk) || PackReference(d + 12, oldBlk) || PackReference(d + 26, oldBlk) ||
            PackReference(d + 32, oldBlk))
          return DB_ERROR;
      } else if (len >= kLeafHeader && d[0] == kKeyLeaf && GetI16(d + 8) >= 0 &&
                 kLeafHeader + kLeafEntry * GetI16(d + 8) <= len) {
        if (PackReference(d + 2, oldBlk)) return DB_ERROR;
        for (int i = 0; i < GetI16(d + 8); ++i)
          if (PackReference(d + kLeafHeader + kLeafEntry * i + 4, oldBlk)) return DB_ERROR;
      } else {
        Error("Compress", "Illegal internal record type");
        return DB_ERROR;
      }
    }
    while (buf[p] != kObjEnd) {
      uint8_t t = buf[p];
      if ((t >= 136 && t != kObjSubrec) || p + kObjSize >= kBlockSize) {
        Error("Compress", t >= 136 && t != kObjSubrec ? "Illegal object type" : "Block %li corrupt, no end found",
              (long)oldBlk);
        return DB_ERROR;
      }
      if (PackReference(buf + p + 2, oldBlk)) return DB_ERROR;
      p += kObjSize;
    }
    off = p + 1;
  }
  if (used != off + 2) {
    Error("Compress", "Block %li corrupt, allocated space = %i, used space = %i", (long)oldBlk, used, off + 2);
    return DB_ERROR;
  }
  (void)table;
  return DB_OK;
}

// Writes the group being filled: its map block and its data blocks.
int Cdb::WritePackGroup() {
  cPack& pk = *m_pack;
  if (pk.groupBlocks == 0) return DB_OK;
  size_t first = (pk.pos / kMapEntries) * kMapEntries;  // position of the group's first block
  int64_t mapBlk = NewBlockOf(first) - 1;
  if (!WriteAll(pk.fd, pk.group.data(), (size_t)(pk.groupBlocks + 1) * kBlockSize, BlockOffset(mapBlk))) {
    Error("Compress", "write %s\n%s", pk.tempPath.c_str(), SysError().c_str());
    return DB_ERROR;
  }
  std::fill(pk.group.begin(), pk.group.end(), 0);
  pk.groupBlocks = 0;
  return DB_OK;
}

int Cdb::Compress() {
  if (!m_pack) {
    Error("Compress", "InitCompress not executed");
    return DB_ERROR;
  }
  cPack& pk = *m_pack;
  if (pk.pos >= pk.list.size()) return FinishPack() == DB_OK ? 1 : DB_ERROR;
  const cPack::cEntry e = pk.list[pk.pos];
  int j = (int)(pk.pos % kMapEntries);
  uint8_t* dst = pk.group.data() + (size_t)(j + 1) * kBlockSize;
  const uint8_t* src = Blk(e.oldBlk, false, true);
  if (!src) {
    DropPack();
    return DB_ERROR;
  }
  std::memcpy(dst, src, kBlockSize);
  if (PackBlock(dst, e.oldBlk, e.table, e.used) != DB_OK) {
    std::string why = LastError();
    DumpBlock(src, e.oldBlk, e.table);
    DropPack();
    Error("Compress", "%s", why.c_str());  // the dump's own messages do not hide why
    return DB_ERROR;
  }
  PutI16(pk.group.data() + 4 * (j + 1), e.table);
  PutU16(pk.group.data() + 4 * (j + 1) + 2, e.used);
  ++pk.groupBlocks;
  if (j == kMapEntries - 1 || pk.pos + 1 == pk.list.size()) {
    if (WritePackGroup() != DB_OK) {
      DropPack();
      return DB_ERROR;
    }
  }
  ++pk.pos;
  return 0;
}

// The copy is complete: make it durable, put it in the database's place and
// continue on it. The copy's descriptor (locked since its creation) becomes
// the database's, so no other process can slip in between.
int Cdb::FinishPack() {
  cPack& pk = *m_pack;
  if (WritePackGroup() != DB_OK) {
    DropPack();
    return DB_ERROR;
  }
  if (::fsync(pk.fd) != 0) {
    Error("EndCompress", "fsync %s\n%s", pk.tempPath.c_str(), SysError().c_str());
    DropPack();
    return DB_ERROR;
  }
  if (JournalOutstanding(m_path)) {
    Error("EndCompress", "Journal %s holds a flush, open the database first", cDbJournal::PathFor(m_path).c_str());
    DropPack();
    return DB_ERROR;
  }
  if (::rename(pk.tempPath.c_str(), pk.target.c_str()) != 0) {
    Error("EndCompress", "rename %s\n%s", pk.tempPath.c_str(), SysError().c_str());
    DropPack();
    return DB_ERROR;
  }
  pk.tempPath.clear();  // it is the database now
  // The (empty) journal names the old file; it goes, and the removal syncs
  // the folder, which also makes the rename durable.
  if (m_journal) m_journal->Close(false);
  m_journal.reset();
  if (RemoveJournal(m_path) != 0) {
    Trace("EndCompress:  journal %s\n%s", cDbJournal::PathFor(m_path).c_str(), SysError().c_str());
  }
  int dfd = ::open(DirectoryOf(pk.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) Trace("EndCompress:  fsync of the folder of %s\n%s", m_path.c_str(), SysError().c_str());
  if (dfd >= 0) ::close(dfd);
  if (m_fd >= 0) ::close(m_fd);
  m_fd = pk.fd;
  pk.fd = -1;
  m_fdWritable = true;
  m_pack.reset();
  ResetCache();
  if (RefreshSizes("EndCompress") != DB_OK) return DB_ERROR;
  // Every cursor and saved position named an old block number.
  for (int t = 0; t < DB_TABLES; ++t) {
    m_cur[t] = cDbTableStatus();
    TouchTable(t);
  }
  for (auto& s : m_saved) s = cDbTableStatus();
  std::fill(m_savedValid.begin(), m_savedValid.end(), 0);
  return DB_OK;
}

int Cdb::EndCompress(bool discard) {
  if (!m_pack) return DB_OK;
  if (!discard) {
    if (m_pack->pos >= m_pack->list.size()) return FinishPack();
    Error("EndCompress", "Compress not finished, packed copy discarded");
    DropPack();
    return DB_ERROR;
  }
  DropPack();
  return DB_OK;
}
