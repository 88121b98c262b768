// DbFile.cpp — the database file as blocks, the allocation maps and the
// write-back block cache through which every other layer reads and changes
// blocks. Nothing here writes to the file while a transaction is open; all
// changes wait in the cache until the commit's flush, which goes through the
// rollback journal (DbJournal.cpp) so that it reaches the file whole or not
// at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "db/Cdb.h"
#include "db/DbEnv.h"
#include "db/DbInternal.h"
#include "db/DbJournal.h"
#include "db/Format.h"

using namespace dbformat;

namespace {
// Blocks below this are found through a table that grows with the highest
// block cached (four bytes a block); the rest of a huge file by hashing.
constexpr int32_t kDirectBlocks = 1 << 24;
// The cache grows with the file up to this share of the machine's memory.
constexpr int64_t kCacheShareOfMemory = 8;
constexpr int64_t kCacheMaxBytes = int64_t(2) << 30;

int64_t PhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? (int64_t)pages * size : 0;
}
constexpr int64_t kFreeSpaceNeeded = 10485760;

std::string SysError() { return std::strerror(errno); }
}  // namespace

// ---------------------------------------------------------------------------
// Construction, errors, trace

Cdb::Cdb() : m_space(std::make_unique<cSpaceIndex>()) {
  m_slots.resize(DB_CACHE_BLOCKS);
  m_direct.assign(32768, -1);
  int64_t memory = std::min(PhysicalMemory() / kCacheShareOfMemory, kCacheMaxBytes);
  m_cacheMax = (int)std::max<int64_t>(DB_CACHE_BLOCKS, memory / kBlockSize);
  m_saved.resize((size_t)DB_STATUS_SLOTS * DB_TABLES);
  m_savedValid.assign((size_t)DB_STATUS_SLOTS * DB_TABLES, 0);
  m_blockLimit = kMaxBlocks;
  m_checkTree = dbenv::SettingInt("Database", "CheckTree", 0);
  m_checkSave = dbenv::SettingInt("Database", "CheckSave", 0);
}

Cdb::~Cdb() {
  if (m_journal) m_journal->Close(m_fd >= 0 && m_fdWritable);
  if (m_fd >= 0) ::close(m_fd);
  if (m_trace) std::fclose(m_trace);
}

int Cdb::Compare(int childTable, int keyId, const uint8_t* search, int searchLen, const uint8_t* stored,
                 int storedLen) {
  return CompareBytes(search, searchLen, stored, storedLen);
}

std::string Cdb::TableName(int table) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "table_%i", table);
  return buf;
}

void Cdb::Error(const char* op, const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  char full[1200];
  std::snprintf(full, sizeof full, "%s:  %s", op, msg);
  {
    std::lock_guard<std::mutex> g(m_errMutex);
    std::strncpy(m_lastError, full, sizeof m_lastError - 1);
    m_lastError[sizeof m_lastError - 1] = 0;
  }
  Trace("%s", full);
}

void Cdb::Trace(const char* fmt, ...) {
  if (!m_trace) return;
  char msg[1200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  time_t now = std::time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  std::fprintf(m_trace, "%04i-%02i-%02i %02i.%02i.%02i  %s\n", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
               tmv.tm_hour, tmv.tm_min, tmv.tm_sec, msg);
  std::fflush(m_trace);
}

int Cdb::SetTrace(unsigned mask) {
  m_traceMask = mask & 0xFFFF;
  if (m_traceMask == 0) {
    if (m_trace) std::fclose(m_trace);
    m_trace = nullptr;
    return DB_OK;
  }
  if (m_trace) return DB_OK;
  std::string dir = m_traceDir.empty() ? dbenv::StateDir() : m_traceDir;
  std::string path = dir + "/DATABASE.TRC";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return DB_ERROR;
  m_trace = ::fdopen(fd, "a");
  if (!m_trace) {
    ::close(fd);
    return DB_ERROR;
  }
  return DB_OK;
}

std::string Cdb::LastError() const {
  std::lock_guard<std::mutex> g(m_errMutex);
  return m_lastError;
}

std::string Cdb::TakeLastError() {
  std::lock_guard<std::mutex> g(m_errMutex);
  std::string s = m_lastError;
  m_lastError[0] = 0;
  return s;
}

int Cdb::TakeErrorKind() {
  int k = m_errKind;
  m_errKind = DB_ERRKIND_NONE;
  return k;
}

void Cdb::ClearError() {
  std::lock_guard<std::mutex> g(m_errMutex);
  m_lastError[0] = 0;
  m_errKind = DB_ERRKIND_NONE;
}

// ---------------------------------------------------------------------------
// Opening and closing

bool Cdb::NetworkModeFor(const char* path, int network) {
  if (network == 2) return true;
  if (network != 1) return false;
  std::string dir = path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  switch ((unsigned long)fs.f_type) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE (sshfs and the like)
      return true;
    default:
      return false;
  }
}

int Cdb::CheckFreeSpace() {
  std::string dir = m_path;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dir.substr(0, slash));
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    Error("Create", "statvfs %s\n%s", dir.c_str(), SysError().c_str());
    return DB_ERROR;
  }
  if ((int64_t)vfs.f_bavail * (int64_t)vfs.f_frsize < kFreeSpaceNeeded) {
    Error("Create", "Not enough space left on device");
    return DB_ERROR;
  }
  return DB_OK;
}

// Opens m_path. Writers hold an exclusive OFD lock so that no second process
// writes the same file; readers in network mode hold a shared one.
// A journal that is not empty may hold a flush cut short: it is played back
// under the write lock before anything is read, even by a reader.
int Cdb::OpenFile(bool forWrite, const char* op) {
  if (m_fd >= 0) return DB_OK;
  bool readOnly = !forWrite && m_network;
  struct stat jst;
  const bool journal = ::lstat(cDbJournal::PathFor(m_path).c_str(), &jst) == 0 &&
                       (jst.st_size > 0 || !S_ISREG(jst.st_mode));
  const bool lockRead = readOnly && !journal;
  if (!readOnly && CheckFreeSpace() != DB_OK) return DB_ERROR;
  int fd = ::open(m_path.c_str(), (lockRead ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    Error(op, "sopen %s\n%s", m_path.c_str(), SysError().c_str());
    return DB_ERROR;
  }
  struct flock fl = {};
  fl.l_type = lockRead ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    Error(op, "sopen %s\n%s", m_path.c_str(),
          (e == EAGAIN || e == EACCES) ? "The file is in use by another program" : SysError().c_str());
    return DB_ERROR;
  }
  if (journal) {
    if (cDbJournal::Recover(*this, fd, m_path, m_ioHook, op) != DB_OK) {
      ::close(fd);
      return DB_ERROR;
    }
    if (readOnly) {
      fl.l_type = F_RDLCK;  // back to sharing with other readers
      ::fcntl(fd, F_OFD_SETLK, &fl);
    }
  }
  m_fd = fd;
  m_fdWritable = !readOnly;
  ResetCache();
  return RefreshSizes(op);
}

int Cdb::RefreshSizes(const char* op) {
  struct stat st;
  if (::fstat(m_fd, &st) != 0) {
    Error(op, "filelength %s\n%s", m_path.c_str(), SysError().c_str());
    return DB_ERROR;
  }
  m_physical = m_logical = m_logicalLow = m_reserved = st.st_size;
  m_grown = false;
  return DB_OK;
}

int Cdb::CloseFile(const char* op) {
  // In network mode another program may use the journal once the file is
  // closed, so it is opened again by name at the next flush.
  if (CheckpointJournal(op) != DB_OK) Trace("%s: the journal stays for the next open", op);
  if (m_journal) m_journal->Close(false);
  m_journal.reset();
  if (m_fd < 0) return DB_OK;
  int rc = ::close(m_fd);
  m_fd = -1;
  m_grown = false;
  if (rc != 0) {
    Error(op, "close %s\n%s", m_path.c_str(), SysError().c_str());
    return DB_ERROR;
  }
  return DB_OK;
}

int Cdb::Create(const char* path, int network, bool exclusive) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_state != DB_TRANS_NONE) {
    Error("Create", "Begin already executed");
    return DB_ERROR;
  }
  if (m_fd >= 0) CloseFile("Create");
  m_path = path;
  m_network = NetworkModeFor(path, network);
  ResetCache();
  for (auto& t : m_cur) t = cDbTableStatus();
  if (CheckFreeSpace() != DB_OK) return DB_ERROR;
  // Truncated only once locked, so a file in use by another program is
  // never cut under it; an old journal would belong to the old contents.
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL | O_NOFOLLOW : 0), 0600);
  if (fd < 0) {
    Error("Create", "sopen %s\n%s", path, SysError().c_str());
    return DB_ERROR;
  }
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    Error("Create", "sopen %s\n%s", path, "The file is in use by another program");
    return DB_ERROR;
  }
  if (cDbJournal::Remove(path, m_ioHook) != 0 || ::ftruncate(fd, 0) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    Error("Create", "sopen %s\n%s", path, SysError().c_str());
    return DB_ERROR;
  }
  m_fd = fd;
  m_fdWritable = true;
  if (m_network) CloseFile("Create");
  if (Begin() != DB_OK) return DB_ERROR;
  m_logical = m_physical = m_logicalLow = 0;
  m_logicalAtBegin = 0;
  m_grown = false;
  uint8_t* h = Blk(0, true);
  if (!h) {
    RollBack();
    return DB_ERROR;
  }
  std::memset(h, 0, kBlockSize);
  uint32_t now = (uint32_t)std::time(nullptr);
  PutU32(h + 0, kMagic);
  PutU32(h + 4, kVersion);
  PutU32(h + kHeaderCreated, now);
  PutU32(h + kHeaderCreated + 4, now);
  PutU32(h + kHeaderCreated + 8, now);
  PutU32(h + kHeaderKeyCounter, 0);
  if (Commit() != DB_OK) return DB_ERROR;
  // A new file is whole on disk at once, header and all.
  return CheckpointJournal("Create");
}

int Cdb::Open(const char* path, int network) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  if (m_state != DB_TRANS_NONE) {
    Error("Open", "Begin already executed");
    return DB_ERROR;
  }
  if (m_fd >= 0) CloseFile("Open");
  m_path = path;
  m_network = NetworkModeFor(path, network);
  ResetCache();
  for (auto& t : m_cur) t = cDbTableStatus();
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
    Error("Open", "File %s doesn't exist", path);
    return DB_ERROR;
  }
  if (!m_network && OpenFile(true, "Open") != DB_OK) return DB_ERROR;
  if (BeginRead() != DB_OK) return DB_ERROR;
  if (RefreshSizes("Open") != DB_OK) return DB_ERROR;
  if (m_physical < kBlockSize) {
    Error("Open", "Illegal database");
    return DB_ERROR;
  }
  const uint8_t* h = Blk(0, false);
  if (!h) return DB_ERROR;
  if (GetU32(h) != kMagic) {
    Error("Open", "Illegal database");
    return DB_ERROR;
  }
  if (GetU32(h + 4) != kVersion) {
    Error("Open", "Illegal version");
    return DB_ERROR;
  }
  return EndRead();
}

int Cdb::Close() {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  CheckpointJournal("Close");
  ResetCache();
  // Only the holder of the write lock may take the (empty) journal away; in
  // network mode the lock is taken for that moment if no one else has it.
  if (!m_journal || m_journal->IsClear()) {
    if (m_journal) m_journal->Close(m_fd >= 0 && m_fdWritable);
    m_journal.reset();
    int fd = m_fd >= 0 && m_fdWritable ? m_fd : -1;
    if (fd < 0 && m_fd < 0 && !m_path.empty()) fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    struct stat st;
    std::string jpath = cDbJournal::PathFor(m_path);
    if (fd >= 0 && (fd == m_fd || ::fcntl(fd, F_OFD_SETLK, &fl) == 0) && ::lstat(jpath.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size == 0 && (!m_ioHook || m_ioHook->Remove(cDbIoHook::kJournal)))
      ::unlink(jpath.c_str());
    if (fd >= 0 && fd != m_fd) ::close(fd);
  }
  return CloseFile("Close");
}

int Cdb::RemoveJournal(const std::string& dbPath) { return cDbJournal::Remove(dbPath); }

void Cdb::SetIoHook(cDbIoHook* hook) {
  m_ioHook = hook;
  if (m_journal) m_journal->SetHook(hook);
}

// ---------------------------------------------------------------------------
// Raw block I/O

int Cdb::ReadBlk(int32_t block, uint8_t* buf) {
  int64_t off = BlockOffset(block);
  if (block < 0 || m_fd < 0) {
    Error("ReadBlk", "%li read %s\n%s", (long)off, m_path.c_str(), "Bad block number or file closed");
    return DB_ERROR;
  }
  // Blocks past the logical end read as zeros even when the file still holds
  // bytes there: those are blocks freed by this session and not yet cut off.
  if (off < m_physical && off < m_logical) {
    ssize_t n = ::pread(m_fd, buf, kBlockSize, off);
    if (n != kBlockSize) {
      Error("ReadBlk", "%li read %s\n%s", (long)off, m_path.c_str(), n < 0 ? SysError().c_str() : "Short read");
      return DB_ERROR;
    }
    return DB_OK;
  }
  // Past the end: zeros. The file grows only when a block is allocated
  // there, so a reference into nowhere never makes a reader walk further.
  std::memset(buf, 0, kBlockSize);
  m_grown = true;
  return DB_OK;
}

int Cdb::WriteBlk(int32_t block, const uint8_t* buf) {
  iovec one = {const_cast<uint8_t*>(buf), (size_t)kBlockSize};
  return WriteRun(block, &one, 1);
}

// Writes the slots' blocks, given in block order, with one call for each
// run of neighbouring blocks. The journalled version of a block is the one
// the journal holds: for a slot changed since, its copy in before.
int Cdb::WriteSlots(const std::vector<int>& slots, bool journalled) {
  constexpr size_t kMaxRun = 256;  // under every system's IOV_MAX
  iovec iov[kMaxRun];
  for (size_t i = 0; i < slots.size();) {
    size_t n = 0;
    const int32_t first = m_slots[slots[i]].block;
    do {
      const cSlot& sl = m_slots[slots[i + n]];
      iov[n] = {journalled && sl.dirty ? sl.before.get() : sl.buf.get(), (size_t)kBlockSize};
      ++n;
    } while (i + n < slots.size() && n < kMaxRun && m_slots[slots[i + n]].block == first + (int32_t)n);
    if (WriteRun(first, iov, (int)n, journalled) != DB_OK) return DB_ERROR;
    i += n;
  }
  return DB_OK;
}

// Writes count neighbouring blocks from first on. A test's I/O hook sees
// (and may fail) every block on its own. Blocks already in the journal may
// be written inside a transaction: they are committed.
int Cdb::WriteRun(int32_t first, iovec* iov, int count, bool journalled) {
  if (m_state != DB_TRANS_NONE && !journalled) {
    Error("WriteBlk", "Transaction too large");
    return DB_ERROR;
  }
  if (m_fd < 0 || !m_fdWritable) {
    Error("WriteBlk", "write %s\n%s", m_path.c_str(), "File not open for writing");
    return DB_ERROR;
  }
  if (m_ioHook && count > 1) {
    for (int k = 0; k < count; ++k)
      if (WriteRun(first + k, iov + k, 1, journalled) != DB_OK) return DB_ERROR;
    return DB_OK;
  }
  const int64_t start = BlockOffset(first), end = BlockOffset(first + count);
  int64_t off = start;
  while (count > 0) {
    ssize_t n = -1;
    if (m_ioHook && !m_ioHook->Write(cDbIoHook::kDatabase, off, (const uint8_t*)iov->iov_base, iov->iov_len))
      errno = EIO;
    else
      n = ::pwritev(m_fd, iov, count, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error("WriteBlk", "write %s\n%s", m_path.c_str(), n < 0 ? SysError().c_str() : "Short write");
      return DB_ERROR;
    }
    off += n;
    while (count > 0 && (size_t)n >= iov->iov_len) {  // whole buffers written
      n -= (ssize_t)iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0 && n > 0) {  // a short write ends inside a buffer
      iov->iov_base = (uint8_t*)iov->iov_base + n;
      iov->iov_len -= (size_t)n;
    }
  }
  m_writeCount += (uint64_t)((end - start) / kBlockSize);
  if (end > m_logical) {
    m_grown = true;
    m_logical = end;
  }
  if (end > m_physical) m_physical = end;
  return DB_OK;
}

// ---------------------------------------------------------------------------
// The cache

uint32_t Cdb::Checksum(const uint8_t* buf) const {
  uint32_t s = 0;
  for (int i = 0; i < kBlockSize; ++i) s += buf[i];
  return s;
}

int Cdb::FindSlot(int32_t block) const {
  if (block >= 0 && block < kDirectBlocks) return block < (int32_t)m_direct.size() ? m_direct[block] : -1;
  auto it = m_far.find(block);
  return it == m_far.end() ? -1 : it->second;
}

void Cdb::IndexSlot(int32_t block, int slot) {
  if (block >= 0 && block < kDirectBlocks) {
    if (block >= (int32_t)m_direct.size())
      m_direct.resize(std::min<size_t>(kDirectBlocks, std::max<size_t>(block + 1, m_direct.size() * 2)), -1);
    m_direct[block] = slot;
  } else {
    m_far[block] = slot;
  }
}

void Cdb::UnindexSlot(int32_t block) {
  if (block < 0) return;
  if (block < kDirectBlocks) {
    if (block < (int32_t)m_direct.size()) m_direct[block] = -1;
  } else {
    m_far.erase(block);
  }
}

// Method: the cache holds DB_CACHE_BLOCKS blocks at least and grows with the
// file, to the file's blocks and a quarter more, but never past an eighth
// of the machine's memory (at most 2 GiB): a large store then keeps its
// index nodes and its recent rows in memory instead of reading them back.
int Cdb::CacheWanted() const {
  int64_t blocks = m_logical / kBlockSize;
  return (int)std::clamp<int64_t>(blocks + blocks / 4, DB_CACHE_BLOCKS, m_cacheMax);
}

void Cdb::LruRemove(int s) {
  cSlot& sl = m_slots[s];
  if (!sl.inLru) return;
  if (sl.prev >= 0) m_slots[sl.prev].next = sl.next; else m_lruHead = sl.next;
  if (sl.next >= 0) m_slots[sl.next].prev = sl.prev; else m_lruTail = sl.prev;
  sl.prev = sl.next = -1;
  sl.inLru = false;
}

void Cdb::LruPushBack(int s) {
  cSlot& sl = m_slots[s];
  if (sl.inLru) LruRemove(s);
  sl.prev = m_lruTail;
  sl.next = -1;
  if (m_lruTail >= 0) m_slots[m_lruTail].next = s; else m_lruHead = s;
  m_lruTail = s;
  sl.inLru = true;
}

void Cdb::LruPushFront(int s) {
  cSlot& sl = m_slots[s];
  if (sl.inLru) LruRemove(s);
  sl.prev = -1;
  sl.next = m_lruHead;
  if (m_lruHead >= 0) m_slots[m_lruHead].prev = s; else m_lruTail = s;
  m_lruHead = s;
  sl.inLru = true;
}

void Cdb::EmptySlot(int s) {
  cSlot& sl = m_slots[s];
  if (sl.unwritten) {
    // The journalled version is the only one outside the journal: a change
    // made on top of it goes back to it, and a block still in the file is
    // written before it leaves the cache. Past the end it no longer counts.
    if (sl.block >= 0 && BlockOffset(sl.block) < m_logical) {
      if (sl.dirty && sl.before) {
        RestoreJournalled(s);
        return;
      }
      WriteUnwritten({s});
    }
    if (sl.unwritten) {
      sl.unwritten = false;
      --m_unwritten;
    }
  }
  if (sl.block >= 0) UnindexSlot(sl.block);
  if (sl.dirty) --m_dirty;
  sl.dirty = false;
  ReleaseBefore(sl);
  sl.block = -1;
  sl.stamp = 0;
  sl.txn = 0;
  sl.dirValid = false;
  LruPushFront(s);  // an empty slot is the best victim
}

void Cdb::ResetCache() {
  // Blocks only the journal holds are dropped with the cache: the journal
  // must then stay, untouched, for the next open to play.
  if (m_unwritten > 0 && m_journal) {
    m_journal->Close(false);
    m_journal.reset();
  }
  for (auto& sl : m_slots) {
    sl.block = -1;
    sl.dirty = false;
    sl.unwritten = false;
    ReleaseBefore(sl);
    sl.stamp = 0;
    sl.txn = 0;
    sl.inLru = false;
    sl.dirValid = false;
    sl.prev = sl.next = -1;
  }
  m_lruHead = m_lruTail = -1;
  std::fill(m_direct.begin(), m_direct.end(), -1);
  m_far.clear();
  m_slotsUsed = 0;
  m_dirty = 0;
  m_unwritten = 0;
  m_dirtyList.clear();
  m_useCounter = 0;
  m_undo.clear();
  m_space->Invalidate();
  m_freeHint = 2;
  TrimExtraSlots();
}

// Slots beyond the normal cache exist only to hold one large transaction;
// they are given back once their blocks are on disk.
void Cdb::TrimExtraSlots() {
  const int keep = CacheWanted();
  if ((int)m_slots.size() <= keep) return;
  std::vector<int> unwritten;
  for (int s = keep; s < (int)m_slots.size(); ++s) {
    if (m_slots[s].dirty) return;  // still needed
    if (m_slots[s].unwritten) unwritten.push_back(s);
  }
  if (!unwritten.empty() && WriteUnwritten(unwritten) != DB_OK) return;
  for (int s = keep; s < (int)m_slots.size(); ++s) {
    if (m_slots[s].block >= 0) UnindexSlot(m_slots[s].block);
    LruRemove(s);
  }
  m_slots.resize(keep);
  if (m_slotsUsed > keep) m_slotsUsed = keep;
}

int Cdb::MarkDirty(int s) {
  cSlot& sl = m_slots[s];
  if (m_state == DB_TRANS_WRITE && sl.txn != m_txnSerial) {
    // First change of this block in this transaction: remember how to undo it.
    cUndo u;
    u.slot = s;
    u.block = sl.block;
    u.wasDirty = sl.dirty;
    if (sl.dirty) {
      u.image = TakeImage();
      if (!u.image) {
        Error("Blk", "Can't allocate memory");
        return DB_ERROR;
      }
      std::memcpy(u.image.get(), sl.buf.get(), kBlockSize);
    }
    m_undo.push_back(std::move(u));
    sl.txn = m_txnSerial;
  }
  if (!sl.dirty) {
    if (m_state == DB_TRANS_WRITE && m_dirty >= m_dirtyLimit) {
      Error("Blk", "Transaction too large");
      return DB_ERROR;
    }
    ReleaseBefore(sl);
    if (m_useJournal && (BlockOffset(sl.block) < m_physical || sl.unwritten)) {
      // A clean slot holds the block as the journal or the file has it.
      // Without memory for the copy the journal reads the block from the
      // file instead, which must then hold it.
      sl.before = TakeImage();
      if (sl.before)
        std::memcpy(sl.before.get(), sl.buf.get(), kBlockSize);
      else if (sl.unwritten && WriteUnwritten({s}) != DB_OK)
        return DB_ERROR;
    }
    sl.dirty = true;
    ++m_dirty;
    m_dirtyList.push_back(s);
    LruRemove(s);
  }
  return DB_OK;
}

// The dirty slots, without a walk over the whole cache: a small commit
// or a read transaction's end costs what it changed, not the cache size.
std::vector<int> Cdb::DirtySlots() {
  std::vector<int> dirty;
  dirty.reserve(m_dirty);
  for (int s : m_dirtyList)
    if (s < (int)m_slots.size() && m_slots[s].dirty) dirty.push_back(s);
  std::sort(dirty.begin(), dirty.end());
  dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
  m_dirtyList = dirty;
  return dirty;
}

void Cdb::ReleaseBefore(cSlot& sl) {
  if (sl.before) ReturnImage(std::move(sl.before));
}

// The slot's block is on disk as the slot holds it.
void Cdb::MarkClean(int s) {
  cSlot& sl = m_slots[s];
  sl.dirty = false;
  --m_dirty;
  sl.txn = 0;
  ReleaseBefore(sl);
  if (m_checkSave) sl.checksum = Checksum(sl.buf.get());
  LruPushBack(s);
}

int Cdb::PickSlot(bool reload) {
  if (m_slotsUsed < (int)m_slots.size()) return m_slotsUsed++;
  const int wanted = CacheWanted();
  if ((int)m_slots.size() < wanted) {
    m_slots.emplace_back();
    return m_slotsUsed++;
  }
  // A large write transaction keeps its changes in memory; once they fill
  // half the cache it gets slots of its own, so that the blocks it reads
  // (index nodes above all) are not evicted for every new change.
  if (m_state == DB_TRANS_WRITE && m_dirty > wanted / 2 && (int)m_slots.size() < m_dirtyLimit + wanted / 2) {
    m_slots.emplace_back();
    return m_slotsUsed++;
  }
  if (m_lruHead >= 0) return m_lruHead;
  // Every slot holds a change. A write transaction may grow the cache up to
  // its stated limit; past that, the oldest dirty slot is chosen and its
  // write is refused inside a transaction ("Transaction too large").
  if (m_state == DB_TRANS_WRITE && (int)m_slots.size() < m_dirtyLimit + 1) {
    m_slots.emplace_back();
    return m_slotsUsed++;
  }
  int best = 0;
  for (int s = 1; s < (int)m_slots.size(); ++s)
    if (m_slots[s].stamp < m_slots[best].stamp) best = s;
  return best;
}

uint8_t* Cdb::Blk(int32_t block, bool forWrite, bool reload) {
  if (block < 0 || (int64_t)block >= m_blockLimit + kMapGroup) {
    Error("Blk", "Block %li out of range", (long)block);
    return nullptr;
  }
  if (reload) {
    // The packer reads each block once without disturbing the cache.
    if (!m_reloadBuf) m_reloadBuf.reset(new uint8_t[kBlockSize]);
    if (ReadBlk(block, m_reloadBuf.get()) != DB_OK) return nullptr;
    return m_reloadBuf.get();
  }
  // A block written belongs to the file; only allocated blocks are written.
  if (forWrite) m_logical = std::max(m_logical, BlockOffset(block + 1));
  int s = FindSlot(block);
  if (s >= 0) {
    cSlot& sl = m_slots[s];
    if (forWrite && MarkDirty(s) != DB_OK) return nullptr;
    sl.stamp = ++m_useCounter;
    if (!sl.dirty) LruPushBack(s);
    return sl.buf.get();
  }
  s = PickSlot(false);
  cSlot& sl = m_slots[s];
  if (sl.unwritten && WriteUnwrittenFrom(s) != DB_OK) return nullptr;
  sl.stamp = ++m_useCounter;
  if (sl.dirty) {
    if (WriteBlk(sl.block, sl.buf.get()) != DB_OK) return nullptr;
    sl.dirty = false;
    --m_dirty;
    ReleaseBefore(sl);
  }
  if (!sl.buf) {
    sl.buf.reset(new (std::nothrow) uint8_t[kBlockSize]);
    if (!sl.buf) {
      Error("Blk", "Can't allocate memory");
      return nullptr;
    }
  } else if (sl.block >= 0 && m_checkSave && Checksum(sl.buf.get()) != sl.checksum) {
    Error("Blk", "Updated block isn't saved");
    return nullptr;
  }
  if (sl.block >= 0) UnindexSlot(sl.block);
  sl.block = -1;
  sl.txn = 0;
  sl.dirValid = false;
  if (ReadBlk(block, sl.buf.get()) != DB_OK) {
    EmptySlot(s);
    return nullptr;
  }
  if (m_checkSave) sl.checksum = Checksum(sl.buf.get());
  sl.block = block;
  IndexSlot(block, s);
  LruPushBack(s);
  if (forWrite && MarkDirty(s) != DB_OK) return nullptr;
  return sl.buf.get();
}

int Cdb::SetDirtyBlk(int32_t block) {
  int s = FindSlot(block);
  if (s < 0) {
    Error("SetDirtyBlk", "Block %lX not in cache", (long)block);
    return DB_ERROR;
  }
  return MarkDirty(s);
}

// Writes every dirty block in block order, then cuts the file when blocks
// at its end were freed. Blocks past the logical end are dropped unwritten.
int Cdb::Flush() {
  std::vector<int> dirty = DirtySlots();
  for (int s = 0; m_checkSave && s < (int)m_slots.size(); ++s) {
    cSlot& sl = m_slots[s];
    if (!sl.dirty && sl.block >= 0 && Checksum(sl.buf.get()) != sl.checksum) {
      char text[96];
      std::snprintf(text, sizeof text, "Flush\n\nUpdated block %li isn't saved", (long)sl.block);
      dbenv::Inform(text);
    }
  }
  std::sort(dirty.begin(), dirty.end(), [&](int a, int b) { return m_slots[a].block < m_slots[b].block; });
  std::vector<int> writes;
  writes.reserve(dirty.size());
  for (int s : dirty) {
    cSlot& sl = m_slots[s];
    // A map block past the new end that is still in the file is written
    // (all free) so that the file reads right even before it is cut.
    bool mapInFile = (sl.block - 1) % kMapGroup == 0 && BlockOffset(sl.block) < m_physical;
    if (BlockOffset(sl.block) >= m_logical && !mapInFile) {
      EmptySlot(s);
      continue;
    }
    writes.push_back(s);
  }
  const int64_t logical = m_logical;  // writing a map block past it must not move it
  if (m_useJournal && !writes.empty()) {
    int rc = WriteJournaled(writes);
    m_logical = logical;
    if (rc != DB_OK) return DB_ERROR;
    writes.clear();
  }
  if (WriteSlots(writes) != DB_OK) {
    m_logical = logical;
    return DB_ERROR;
  }
  for (int s : writes) MarkClean(s);
  m_logical = logical;
  ClearUndo();
  if (CutFileIfShrunk() != DB_OK) return DB_ERROR;
  if (m_physical <= m_logical) m_logicalLow = m_logical;
  TrimExtraSlots();
  // The flush is durable already; a checkpoint that fails is tried again
  // after the next one.
  if (m_journal && !m_journal->IsClear()) PrepareCheckpoint();
  if (m_journal && m_journal->Bytes() >= kCheckpointBytes && CheckpointJournal("Flush", false) != DB_OK)
    Trace("Flush:  checkpoint failed, the journal goes on");
  return DB_OK;
}

// Method: the journal (see DbJournal.cpp). Once it holds the flush the
// flush is durable, and the blocks stay in the cache, marked unwritten:
// they reach the file when their slots are reused and at the next
// checkpoint, so a block changed by every flush is written once per
// checkpoint instead of once per flush. A failure leaves the file as it
// was; the callers drop the dirty slots (and EmptySlot puts unwritten ones
// back as the journal has them).
int Cdb::WriteJournaled(const std::vector<int>& slots) {
  if (!m_journal) m_journal = std::make_unique<cDbJournal>(*this, m_path, m_ioHook);
  std::vector<cDbJournal::cBlock> blocks;
  blocks.reserve(slots.size());
  int64_t end = 0;
  for (int s : slots) {
    const cSlot& sl = m_slots[s];
    blocks.push_back({sl.block, sl.before.get(), sl.buf.get()});
    end = std::max(end, BlockOffset(sl.block + 1));
  }
  // Room for the file's growth is taken before the flush counts, so that
  // a full disk fails the flush instead of the writes after it.
  const int64_t from = std::max(m_physical, m_reserved);
  if (end > from) {
    if (::fallocate(m_fd, FALLOC_FL_KEEP_SIZE, from, end - from) == 0) {
      m_reserved = end;
    } else if (errno == ENOSPC) {
      Error("Flush", "write %s\n%s", m_path.c_str(), SysError().c_str());
      return DB_ERROR;
    }
  }
  if (m_journal->Append(m_fd, blocks, m_logicalLow, m_logical, "Flush") != DB_OK) {
    if (m_journal->Broken()) CloseFile("Flush");
    return DB_ERROR;
  }
  for (int s : slots) {
    MarkClean(s);
    if (!m_slots[s].unwritten) {
      m_slots[s].unwritten = true;
      ++m_unwritten;
    }
  }
  m_journalledEnd = m_logical;
  return DB_OK;
}

// Writes the journalled version of the given slots' blocks to the file
// (for a slot changed since, the copy in before), in block order. Blocks
// past the end are freed and only lose the mark.
int Cdb::WriteUnwritten(std::vector<int> slots) {
  std::vector<int> writes;
  for (int s : slots) {
    cSlot& sl = m_slots[s];
    if (!sl.unwritten) continue;
    if (sl.block >= 0 && BlockOffset(sl.block) < m_logical && (!sl.dirty || sl.before)) {
      writes.push_back(s);
      continue;
    }
    sl.unwritten = false;
    --m_unwritten;
  }
  std::sort(writes.begin(), writes.end(), [&](int a, int b) { return m_slots[a].block < m_slots[b].block; });
  if (WriteSlots(writes, true) != DB_OK) return DB_ERROR;  // those written are written again later
  for (int s : writes) m_slots[s].unwritten = false;
  m_unwritten -= (int)writes.size();
  return DB_OK;
}

// A slot about to be reused holds an unwritten block: it is written, and
// with it the other unwritten slots among the next least recently used, so
// that the writes go out in runs instead of one block at a time.
int Cdb::WriteUnwrittenFrom(int victim) {
  std::vector<int> batch = OldestUnwritten(256, 2048);
  if (std::find(batch.begin(), batch.end(), victim) == batch.end()) batch.push_back(victim);
  return WriteUnwritten(batch);
}

// Up to count unwritten slots from the least recently used end of the LRU
// list, looking at no more than look slots.
std::vector<int> Cdb::OldestUnwritten(int count, int look) {
  std::vector<int> found;
  for (int s = m_lruHead; s >= 0 && look-- > 0 && (int)found.size() < count; s = m_slots[s].next)
    if (m_slots[s].unwritten) found.push_back(s);
  return found;
}

// A change on top of a journalled block is undone: the slot holds the
// journalled version again, clean and still unwritten.
void Cdb::RestoreJournalled(int s) {
  cSlot& sl = m_slots[s];
  std::memcpy(sl.buf.get(), sl.before.get(), kBlockSize);
  sl.dirValid = false;
  MarkClean(s);
}

int Cdb::Checkpoint(bool emptyJournal) {
  std::lock_guard<std::recursive_mutex> g(m_lock);
  return CheckpointJournal("Checkpoint", emptyJournal);
}

// The checkpoint runs under the lock, so its work is started early: past
// half the journal the least recently used journalled blocks go to the
// file a slice per flush, and past three quarters the system is asked to
// start writing the file out, so that the checkpoint's own writes and its
// sync find little left.
void Cdb::PrepareCheckpoint() {
  const int64_t bytes = m_journal->Bytes();
  if (m_unwritten > 0 && bytes >= kCheckpointBytes / 2 &&
      WriteUnwritten(OldestUnwritten(kCheckpointSlice, (int)m_slots.size())) != DB_OK)
    Trace("Flush:  writing journalled blocks failed, the checkpoint tries again");
  if (!m_writebackStarted && bytes >= kCheckpointBytes / 4 * 3) {
    ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    m_writebackStarted = true;
  }
}

// Every journalled block written and the database synced; empty also cuts
// the journal to length 0. Nothing to do without a journal.
int Cdb::CheckpointJournal(const char* op, bool empty) {
  if (!m_journal || m_fd < 0 || !m_fdWritable) return DB_OK;
  if (m_unwritten > 0) {
    std::vector<int> all;
    for (int s = 0; s < (int)m_slots.size(); ++s)
      if (m_slots[s].unwritten) all.push_back(s);
    if (WriteUnwritten(all) != DB_OK) return DB_ERROR;
  }
  if (m_journal->Checkpoint(m_fd, empty, op) != DB_OK) return DB_ERROR;
  m_writebackStarted = false;
  return DB_OK;
}

int Cdb::CutFileIfShrunk() {
  if (m_fd < 0 || m_physical <= m_logical) return DB_OK;
  if (m_ioHook && !m_ioHook->Truncate(cDbIoHook::kDatabase, m_logical)) return DB_OK;  // left for later
  if (::ftruncate(m_fd, m_logical) != 0) {
    Error("FreeBlk", "chsize %s\n%s", m_path.c_str(), SysError().c_str());
    return DB_ERROR;
  }
  m_physical = m_logical;
  return DB_OK;
}

// ---------------------------------------------------------------------------
// Allocation maps

int Cdb::GetMapEntry(int32_t block, int* table, int* used) {
  if (block < 2 || (block - 1) % kMapGroup == 0) {
    Error("GetSpace", "Block %li is not a data block", (long)block);
    return DB_ERROR;
  }
  const uint8_t* map = Blk(MapBlockOf(block), false);
  if (!map) return DB_ERROR;
  const uint8_t* e = map + 4 * MapEntryOf(block);
  if (table) *table = GetI16(e);
  if (used) *used = GetU16(e + 2);
  return DB_OK;
}

int Cdb::GetSpace(int32_t block) {
  int used = 0;
  if (GetMapEntry(block, nullptr, &used) != DB_OK) return DB_ERROR;
  return used;
}

// Every change of a map entry goes through here so that the free-space
// index stays true.
int Cdb::SetMapEntry(int32_t block, int table, int used) {
  uint8_t* map = Blk(MapBlockOf(block), true);
  if (!map) return DB_ERROR;
  uint8_t* e = map + 4 * MapEntryOf(block);
  int old = GetI16(e);
  PutI16(e, (int16_t)table);
  PutU16(e + 2, (uint16_t)used);
  if (m_space->valid) {
    if (old > 0 && old < DB_TABLES && old != table) m_space->Set(old, block, 0);
    if (table > 0 && table < DB_TABLES) m_space->Set(table, block, used > 0 ? kBlockSize - used : 0);
  }
  return DB_OK;
}

int Cdb::AllocSpace(int32_t block, int delta) {
  int table = 0, used = 0;
  if (GetMapEntry(block, &table, &used) != DB_OK) return DB_ERROR;
  int now = used + delta;
  if (now > kBlockSize || now < 0) {
    Error("AllocSpace", "Allocation error!");
    return DB_ERROR;
  }
  if (now == 2) return FreeBlk(block);
  return SetMapEntry(block, table, now);
}

int Cdb::RebuildSpaceIndex() {
  m_space->Reset(m_logical / kBlockSize + 1);
  for (int64_t mapBlk = 1; BlockOffset(mapBlk) < m_logical; mapBlk += kMapGroup) {
    const uint8_t* map = Blk((int32_t)mapBlk, false);
    if (!map) return DB_ERROR;
    for (int j = 1; j < kMapGroup; ++j) {
      int t = GetI16(map + 4 * j);
      int used = GetU16(map + 4 * j + 2);
      if (t > 0 && t < DB_TABLES && used > 0 && used <= kBlockSize)
        m_space->Set(t, (int32_t)(mapBlk + j), kBlockSize - used);
    }
  }
  m_space->valid = true;
  return DB_OK;
}

int32_t Cdb::FindSpace(int table, int size) {
  if (table <= 0 || table >= DB_TABLES) {
    Error("FindSpace", "Illegal tableid");
    return DB_ERROR;
  }
  if (!m_space->valid && RebuildSpaceIndex() != DB_OK) return DB_ERROR;
  return m_space->FirstFit(table, size);
}

int32_t Cdb::AllocBlk(int table) {
  int64_t start = std::max<int64_t>(m_freeHint, 2);
  for (int64_t mapBlk = (start - 1) / kMapGroup * kMapGroup + 1;; mapBlk += kMapGroup) {
    if ((mapBlk - 1) / kMapGroup >= kMaxMapGroups || mapBlk + 1 >= m_blockLimit) {
      Error("AllocBlk", "Data base full");
      return DB_ERROR;
    }
    const uint8_t* map = Blk((int32_t)mapBlk, false);
    if (!map) return DB_ERROR;
    int j = mapBlk + 1 >= start ? 1 : (int)(start - mapBlk);
    for (; j < kMapGroup; ++j) {
      if (GetI16(map + 4 * j) != 0) continue;
      int32_t block = (int32_t)(mapBlk + j);
      if (block >= m_blockLimit) {
        Error("AllocBlk", "Data base full");
        return DB_ERROR;
      }
      if (SetMapEntry(block, table, 2) != DB_OK) return DB_ERROR;
      uint8_t* b = Blk(block, true);
      if (!b) return DB_ERROR;
      PutU16(b, 0);
      LayoutChanged(block);
      // A block freed at the end earlier in this transaction may still be
      // cached: it belongs to the file again.
      m_logical = std::max(m_logical, BlockOffset(block + 1));
      m_freeHint = block + 1;
      return block;
    }
  }
}

int Cdb::FreeBlk(int32_t block) {
  if (SetMapEntry(block, 0, 0) != DB_OK) return DB_ERROR;
  if (block < m_freeHint) m_freeHint = block;
  // Only freeing the last block of the file can shorten it.
  if (BlockOffset(block + 1) < m_logical) return DB_OK;
  int32_t highest = 0;
  int64_t lastMap = MapBlockOf((int32_t)(m_logical / kBlockSize));
  for (int64_t mapBlk = lastMap; mapBlk >= 1 && !highest; mapBlk -= kMapGroup) {
    if (BlockOffset(mapBlk) >= m_logical) continue;
    const uint8_t* map = Blk((int32_t)mapBlk, false);
    if (!map) return DB_ERROR;
    for (int j = kMapGroup - 1; j >= 1; --j) {
      if (GetI16(map + 4 * j) != 0) {
        highest = (int32_t)(mapBlk + j);
        break;
      }
    }
  }
  int64_t end = highest ? BlockOffset(highest + 1) : kBlockSize;
  if (end >= m_logical) return DB_OK;
  // Clean cached blocks past the new end are dropped; changed ones stay
  // until the flush, which drops them, so that a rollback can still undo.
  // Those only the journal holds go to the file first: a rollback brings
  // the end back, and they must then read as they were.
  // The cut blocks are found through the block index: a large cache is not
  // walked.
  std::vector<int> cut, unwritten;
  auto note = [&](int s) {
    if (s < 0) return;
    cut.push_back(s);
    if (m_slots[s].unwritten) unwritten.push_back(s);
  };
  for (int64_t b = end / kBlockSize; b < (int64_t)m_direct.size(); ++b) note(m_direct[(size_t)b]);
  for (const auto& [b, s] : m_far)
    if (BlockOffset(b) >= end) note(s);
  if (!unwritten.empty() && WriteUnwritten(unwritten) != DB_OK) return DB_ERROR;
  for (int s : cut) {
    cSlot& sl = m_slots[s];
    if (sl.block >= 0 && BlockOffset(sl.block) >= end && !sl.dirty) EmptySlot(s);
  }
  // The file itself is cut at the flush after commit, never inside the
  // transaction: a rollback must find the freed blocks still there.
  m_logical = end;
  m_logicalLow = std::min(m_logicalLow, end);
  return DB_OK;
}

long Cdb::ReadTables(const int* tables) {
  if (m_state == DB_TRANS_NONE) {
    Error("ReadTables", "BeginRead not executed");
    return DB_ERROR;
  }
  bool want[DB_TABLES] = {};
  for (const int* t = tables; *t != -1; ++t)
    if (*t > 0 && *t < DB_TABLES) want[*t] = true;
  std::vector<int32_t> blocks;
  for (int64_t mapBlk = 1; BlockOffset(mapBlk) < m_logical; mapBlk += kMapGroup) {
    const uint8_t* map = Blk((int32_t)mapBlk, false);
    if (!map) return DB_ERROR;
    for (int j = 1; j < kMapGroup; ++j) {
      int t = GetI16(map + 4 * j);
      if (t > 0 && t < DB_TABLES && want[t]) blocks.push_back((int32_t)(mapBlk + j));
    }
  }
  for (int32_t b : blocks)
    if (!Blk(b, false)) return DB_ERROR;
  return (long)blocks.size();
}
