/*
 * Gives every service client the work it shares: binding to a store slot and run-table entry,
 * reading the service's records, deciding how each connection is protected, keeping the store's
 * list of persons logged on, and writing the connection log entry. Init must come first, and
 * LoadService then fills bbs_rec_, lubbs_ and user_, which Option, TlsPolicy and the security
 * checks read. Store calls go through bbs_ on slot_, and each failure is reported via StoreFailed
 * before the method returns failure. Counters accumulate in log_, which Init zeroes and EndRun
 * stores.
 */
#include "clients/SrvThread.h"

#include <strings.h>

#include <chrono>
#include <cstdio>

#include "app/Hooks.h"
#include "app/ThreadMessages.h"
#include "runs/RunTable.h"
#include "store/Bbs.h"

using namespace store;

// The connection exists from construction, so ForceStop can reach it at any time; the command
// cursor is made only in Init, once the slot is known.
cSrvThread::cSrvThread(cBbs& bbs, cRunTable& table) : bbs_(bbs), table_(table), conn_(std::make_unique<cConnection>()) {}

cSrvThread::~cSrvThread() = default;

// Until status_ is attached, the reporter has no entry and every report is dropped. Zeroing log_
// starts the fetched, sent and created counters at 0 for this run.
bool cSrvThread::Init(int slot, int index) {
  slot_ = slot;
  index_ = index;
  status_.Attach(&table_, index);
  conn_->Init(&bbs_, &table_, slot, index);
  cmd_ = std::make_unique<outgoing::cCmd>(bbs_, slot, this);
  std::memset(log_, 0, sizeof log_);
  return true;
}

void cSrvThread::ForceStop() { conn_->ForceStop(); }

// ---- reporting ------------------------------------------------------------------

void cSrvThread::ReportError(const char* format, ...) {
  char message[cStatusReporter::kFormatSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  status_.AppendError(message, STATUS_ERROR);
}

void cSrvThread::SetStatusText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  status_.SetStatusTextV(format, args);
  va_end(args);
}

std::string cSrvThread::StoreError() const {
  std::string line = bbs_.LastErrorLine();
  return line.empty() ? std::string("?") : line;
}

void cSrvThread::StoreFailed(const char* routine, const char* operation) {
  // E.g. routine "Start", operation "GetBbs" and store text "x" give "Start GetBbs x".
  ReportError("%s %s %s", routine, operation, StoreError().c_str());
}

// ---- the service and its options -----------------------------------------------------

bool cSrvThread::LoadService(bool withUser) {
  int32_t key = table_.Entry(index_).key;
  // GetBbs runs only when SetBbs succeeded; both use the key held in the service's run-table
  // entry.
  if (bbs_.SetBbs(slot_, key) < 0 || bbs_.GetBbs(slot_, bbs_rec_, key) < 0) {
    StoreFailed("Start", "GetBbs");
    return false;
  }
  host_ = GetText(bbs_rec_, Bbs::Host, Bbs::HostCap);
  port_ = uint16_t(GetI16(bbs_rec_, Bbs::Port));
  // The user's link is looked up by the Id field of the service record just read, so it must come
  // after GetBbs.
  if (bbs_.GetLubbs(slot_, lubbs_, GetI32(bbs_rec_, Bbs::Id)) < 0) {
    StoreFailed("Start", "GetLubbs");
    return false;
  }
  if (!withUser) return true;
  if (bbs_.GetUserKey(slot_, user_, uint32_t(GetI32(lubbs_, Lubbs::UserId)), 3, false) < 0) {
    StoreFailed("Start", "GetUserKey");
    return false;
  }
  return true;
}

// E.g. a settings word of 0x1020 tested with OPT_STAY (0x1000) gives true, and tested with
// OPT_SEND_TEXTS (0x4) gives false.
bool cSrvThread::Option(uint32_t bit) const { return (GetU32(user_, User::Settings) & bit) != 0; }

// ---- protection of the connections ---------------------------------------------------

net::cTlsPolicy cSrvThread::TlsPolicy(int which) {
  net::cTlsPolicy policy;
  // which & 1 keeps the index at 0 or 1, so e.g. 2 reads slot 0. The host is the one
  // OpenConnection stored for that index.
  policy.hostName = tlsHost_[which & 1];
  if (bbs_.GetCertificatePin(slot_, GetI32(bbs_rec_, Bbs::Id), which, policy.pinnedSha256) < 0)
    policy.pinnedSha256.clear();
  return policy;
}

bool cSrvThread::OpenConnection(int which, const std::string& host, int port, const char* traceName,
                                const char* inputName) {
  // Stored before Open because TlsPolicy reads it when StartTls runs, and the reports name it.
  tlsHost_[which & 1] = host;
  if (!conn_->Open(host, port, traceName, inputName)) return false;
  // Only implicit TLS starts here; a STARTTLS setting waits for UpgradeWanted after the greeting,
  // and any other mode stays plain.
  if (store::ConnSecurity(bbs_rec_, which).tlsMode != net::TLS_IMPLICIT) return true;
  if (conn_->StartTls(TlsPolicy(which))) return true;
  // A connection whose TLS start failed is closed, never left open in the clear.
  conn_->Close();
  return false;
}

bool cSrvThread::UpgradeWanted(int which) const {
  return store::ConnSecurity(bbs_rec_, which).tlsMode == net::TLS_STARTTLS && !conn_->Encrypted();
}

bool cSrvThread::UpgradeConnection(int which) {
  if (conn_->StartTls(TlsPolicy(which))) return true;
  conn_->Close();
  return false;
}

void cSrvThread::UpgradeRefused(int which, const char* command) {
  ReportError("%s: servern %s erbjuder inte %s", command, tlsHost_[which & 1].c_str(), command);
  conn_->Close();
}

bool cSrvThread::PasswordMayGo(int which) {
  if (conn_->Encrypted()) return true;
  store::cConnSecurity security = store::ConnSecurity(bbs_rec_, which);
  if (!security.plainPassword) {
    ReportError("L\xF6senordet skickas inte okrypterat till %s", tlsHost_[which & 1].c_str());
    return false;
  }
  // plainNoted_ is never reset and one client serves one run, so the note is written once a run;
  // the trace line goes with it.
  if (security.legacy && !plainNoted_) {
    plainNoted_ = true;
    SetStatusText("L\xF6senordet skickades okrypterat till %s", tlsHost_[which & 1].c_str());
    conn_->Trace("The password goes unencrypted to %s", tlsHost_[which & 1].c_str());
  }
  return true;
}

void cSrvThread::SetOnline(bool on) {
  // The program never dials a connection itself, so only the option counts.
  table_.Entry(index_).online = on && Option(OPT_STAY);
}

bool cSrvThread::IsOnline() const { return table_.Entry(index_).online.load(); }

void cSrvThread::SetReady(bool on) { table_.Entry(index_).SetReady(on); }

// ---- durability -------------------------------------------------------------------------

bool cSrvThread::FlushLong(const char* routine) {
  // A FlushRun result of 0 means the work is durable. On any other result the failure is reported
  // first, so the text handed to FailAll already holds it.
  if (bbs_.FlushRun() == 0) return true;
  StoreFailed(routine, "FlushLong");
  table_.FailAll(status_.StatusText());
  return false;
}

bool cSrvThread::StoreIsSafe() const { return !table_.stopAll.load(); }

// ---- the connection log entry --------------------------------------------------------

void cSrvThread::CountInto(int offset) { SetI32(log_, offset, GetI32(log_, offset) + 1); }

void cSrvThread::CountFetched() {
  // The windows recount what is unread when they show this service; at
  // most once a second, however fast texts arrive.
  auto now = std::chrono::steady_clock::now();
  // lastCountRequest_ starts at the clock's epoch, so the first text posts at once; e.g. texts at
  // 0.0 s, 0.4 s and 1.1 s post at 0.0 and 1.1 only. The counter below rises for every text
  // regardless.
  if (table_.ShownService() == index_ && now - lastCountRequest_ >= std::chrono::seconds(1)) {
    lastCountRequest_ = now;
    PostThreadMessage(UM_COUNT_REQUEST, 0, 0);
  }
  CountInto(Log::Fetched);
}

void cSrvThread::CountSent() { CountInto(Log::Sent); }
void cSrvThread::CountNewConf() { CountInto(Log::Created); }
int32_t cSrvThread::Fetched() const { return GetI32(log_, Log::Fetched); }
int32_t cSrvThread::Sent() const { return GetI32(log_, Log::Sent); }
int32_t cSrvThread::NewConfs() const { return GetI32(log_, Log::Created); }

void cSrvThread::EndRun() {
  // A zero connect time means no connection was made, and nothing is logged.
  if (conn_->ConnectTime() == 0) return;
  const cRunEntry& e = table_.Entry(index_);
  // A cancelled run is logged as such, not as the state it was left in.
  SetI16(log_, Log::Status, int16_t(e.cancel ? STATUS_CANCELLED : e.status.load()));
  SetI32(log_, Log::BbsId, e.key);
  SetText(log_, Log::Text, Log::TextCap, e.StatusText());
  SetI32(log_, Log::Start, int32_t(conn_->ConnectTime()));
  SetI32(log_, Log::End, int32_t(conn_->EndTime() ? conn_->EndTime() : CurrentTime()));
  // Nothing here is reported. The log entry is committed only when the transaction began and
  // AddLog succeeded.
  if (bbs_.BeginTrans() < 0) return;
  if (bbs_.AddLog(slot_, log_) < 0) return;
  bbs_.CommitTrans();
}

// ---- shared checks ---------------------------------------------------------------------

int cSrvThread::CheckDuplicate(const unsigned char* text, bool& duplicate) {
  duplicate = false;
  int32_t number = GetI32(text, Text::Number);
  if (number == 0) return 0;
  // The stored text must carry the same identifier and date too (when
  // given): different identifiers may share a number.
  unsigned char stored[Text::Size];
  // The copy gives the lookup the text's identifier and date to compare.
  std::memcpy(stored, text, Text::Size);
  int r = bbs_.GetTextGlobal(slot_, number, stored, 0, nullptr, 0, false, false);
  if (r < 0) {
    StoreFailed("CheckDuplicate", "GetTextGlobal");
    return -1;
  }
  // Only a result of 0 means a match; any positive result leaves duplicate false.
  duplicate = r == 0;
  return 0;
}

int cSrvThread::CheckHdr(std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return 0;
  // E.g. "X-Mailer: a" gives the name "X-Mailer"; names are capped at 1023 characters.
  std::string name = line.substr(0, std::min<size_t>(colon, 1023));
  int count = bbs_.CntUhdr(slot_);
  if (count < 0) {
    StoreFailed("CheckHdr", "GetUhdr");
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    unsigned char uhdr[Uhdr::Size];
    if (bbs_.GetUhdr(slot_, uhdr, i) < 0) {
      StoreFailed("CheckHdr", "GetUhdr");
      return -1;
    }
    std::string own = GetText(uhdr, Uhdr::Name, Uhdr::NameCap);
    if (strcasecmp(own.c_str(), name.c_str()) != 0) continue;
    // The used mark is written back, so UnusedUserHeaders leaves this row out of the header's end.
    SetBit(uhdr, Uhdr::Flags, Uhdr::UsedBit, true);
    if (bbs_.UpdUhdr(slot_, uhdr, i) < 0) {
      StoreFailed("CheckHdr", "UpdUhdr");
      return -1;
    }
    // The line takes the stored name's own spelling and the stored value; e.g. "x-mailer: a"
    // meeting a row X-Mailer with value b becomes "X-Mailer: b" and CRLF. The first matching row
    // wins.
    line = own + ": " + GetText(uhdr, Uhdr::Value, Uhdr::ValueCap) + "\r\n";
    return 0;
  }
  return 0;
}

bool cSrvThread::UnusedUserHeaders(const char* routine, std::vector<std::pair<std::string, std::string>>& headers) {
  // Appends to headers without clearing it, in the store's row order.
  int count = bbs_.CntUhdr(slot_);
  if (count < 0) {
    StoreFailed(routine, "GetUhdr");
    return false;
  }
  for (int i = 0; i < count; ++i) {
    unsigned char uhdr[Uhdr::Size];
    if (bbs_.GetUhdr(slot_, uhdr, i) < 0) {
      StoreFailed(routine, "GetUhdr");
      return false;
    }
    if (GetBit(uhdr, Uhdr::Flags, Uhdr::UsedBit)) continue;
    headers.emplace_back(GetText(uhdr, Uhdr::Name, Uhdr::NameCap), GetText(uhdr, Uhdr::Value, Uhdr::ValueCap));
  }
  return true;
}

// ---- the persons logged on -------------------------------------------------------------

bool cSrvThread::FixChat(bool begin, bool all) {
  const char* routine = "FixChat";
  if (bbs_.BeginTrans() < 0) {
    StoreFailed(routine, "BeginTrans");
    return false;
  }
  int count = bbs_.CntChat(slot_);
  if (count < 0) {
    StoreFailed(routine, "CntChat");
    return false;
  }
  // From the end, so that a removal leaves the indexes still to come alone.
  for (int i = count - 1; i >= 0; --i) {
    unsigned char chat[Chat::Size];
    if (bbs_.GetChat(slot_, chat, i) < 0) {
      StoreFailed(routine, "GetChat");
      return false;
    }
    bool seen = GetBit(chat, Chat::Flags, Chat::SeenBit);
    // With begin, only marked entries are written, so unmarked ones cost no update. ChatUpdate
    // sets the mark again for each person the listing names.
    if (begin) {
      if (!seen) continue;
      SetBit(chat, Chat::Flags, Chat::SeenBit, false);
      if (bbs_.UpdChat(slot_, chat, i) < 0) {
        StoreFailed(routine, "UpdChat");
        return false;
      }
    } else if (!GetBit(chat, Chat::Flags, Chat::PermanentBit) && (all || !seen)) {
      if (bbs_.DelChat(slot_, i, false) < 0) {
        StoreFailed(routine, "DelChat");
        return false;
      }
    }
  }
  if (bbs_.CommitTrans() < 0) {
    StoreFailed(routine, "CommitTrans");
    return false;
  }
  return true;
}

bool cSrvThread::ChatUpdate(long person, long conf, long session, long idle, const char* doing, const char* client,
                            const cChatRules& rules) {
  const char* routine = "UpdChat";
  // Person 0 is dropped only under rules asking for it, and before any transaction is opened.
  if (person == 0 && rules.ignoreZeroPerson) return true;
  if (bbs_.BeginTrans() < 0) {
    StoreFailed(routine, "BeginTrans");
    return false;
  }
  unsigned char chat[Chat::Size];
  // A result of 1 leads to AddChat below, so it marks a person with no entry yet; any other
  // non-negative result updates the record read here.
  int found = bbs_.GetChatKey(slot_, chat, int32_t(person), true);
  if (found < 0) {
    StoreFailed(routine, "GetChatKey");
    return false;
  }
  SetBit(chat, Chat::Flags, Chat::SeenBit, true);
  SetI32(chat, Chat::Person, int32_t(person));
  // E.g. with confWhenNonZero a conference of 0 leaves the stored one while -1 would be written;
  // without it, -1 is the value skipped.
  if (rules.confWhenNonZero ? conf != 0 : conf != -1) SetI32(chat, Chat::WorkConf, int32_t(conf));
  if (session != 0) SetI32(chat, Chat::Session, int32_t(session));
  if (idle != 0) SetI32(chat, Chat::Idle, int32_t(idle));
  if (doing) SetText(chat, Chat::Doing, Chat::DoingCap, doing);
  if (client) SetText(chat, Chat::Client, Chat::ClientCap, client);
  // The user is looked up only while the link is 0. kNotFound keeps it 0, so the next update tries
  // again.
  if (GetI32(chat, Chat::UserId) == 0) {
    unsigned char user[User::Size];
    int r = bbs_.GetUserKey(slot_, user, uint32_t(person), 4, false);
    if (r < 0 && r != cBbs::kNotFound) {
      StoreFailed(routine, "GetUserKey");
      return false;
    }
    if (r >= 0) SetI32(chat, Chat::UserId, GetI32(user, User::Id));
  }
  long notify = person;
  if (found == 1) {
    if (GetText(chat, Chat::Client, Chat::ClientCap).empty()) SetText(chat, Chat::Client, Chat::ClientCap, "?");
    if (bbs_.AddChat(slot_, chat) < 0) {
      StoreFailed(routine, "AddChat");
      return false;
    }
    notify = -1;
  } else if (bbs_.UpdChat(slot_, chat, -1) < 0) {
    StoreFailed(routine, "UpdChat");
    return false;
  }
  if (bbs_.CommitTrans() < 0) {
    StoreFailed(routine, "CommitTrans");
    return false;
  }
  table_.ChatListChanged(index_, int(notify));
  return !rules.flush || FlushLong(routine);
}

bool cSrvThread::ChatDelete(long person, const cChatRules& rules) {
  const char* routine = "DelChat";
  if (person == 0 && rules.ignoreZeroPerson) return true;
  if (bbs_.BeginTrans() < 0) {
    StoreFailed(routine, "BeginTrans");
    return false;
  }
  int index = bbs_.GetChatKeyIndex(slot_, int32_t(person));
  // A person with no entry is not a failure: nothing is deleted, yet the commit and the -1
  // announcement still follow.
  if (index < 0 && index != cBbs::kNotFound) {
    StoreFailed(routine, "GetChatKeyIndex");
    return false;
  }
  if (index >= 0 && bbs_.DelChat(slot_, index, false) < 0) {
    StoreFailed(routine, "DelChat");
    return false;
  }
  if (bbs_.CommitTrans() < 0) {
    StoreFailed(routine, "CommitTrans");
    return false;
  }
  table_.ChatListChanged(index_, -1);
  return !rules.flush || FlushLong(routine);
}
