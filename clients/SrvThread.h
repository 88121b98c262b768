// cSrvThread: what every service client shares. A client lives for one
// connection run on a worker thread of its own: the run control creates it,
// calls Init, runs Start and then EndRun on the thread, and deletes it. It
// owns its connection and its command-queue cursor; the store and the run
// table belong to the run control.
//
// Reporting: the status value and text of the service's run-table entry
// (SetStatus, SetStatusText, ShowStatus, ReportError); store failures are
// reported as "<routine> <store operation> <the store's error text>".
// Clients never wait for the windows: everything else is a posted message.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clients/Connection.h"
#include "clients/Status.h"
#include "outgoing/Cmd.h"
#include "store/Records.h"

class cBbs;
class cRunTable;

// Option bits of the service's own person (the connection settings word).
enum ServiceOption : uint32_t {
  OPT_FETCH_TEXTS = 0x2,
  OPT_SEND_TEXTS = 0x4,
  OPT_LIST_CONFS = 0x8,
  OPT_NEW_CONFS = 0x10,
  OPT_FETCH_MAIL = 0x20,
  OPT_SEND_MAIL = 0x40,
  OPT_DELETE_MAIL = 0x80,
  OPT_QUOTED_PRINTABLE = 0x800,
  OPT_STAY = 0x1000,
  OPT_RECONNECT = 0x2000,
  OPT_NEWS_LOGIN = 0x4000,
  OPT_LIST_PERSONS = 0x8000,
  OPT_PROGRAM_CHOOSES = 0x10000,
};

class cSrvThread : public outgoing::cCmdClient {
 public:
  // How the store's list of persons logged on is updated (the LysKOM
  // client and the test service differ in details).
  struct cChatRules {
    bool ignoreZeroPerson = true;  // person 0 changes nothing
    bool confWhenNonZero = false;  // the working conference is taken when not 0 (else when not -1)
    bool flush = true;             // the store is flushed after the change
  };

  cSrvThread(cBbs& bbs, cRunTable& table);
  ~cSrvThread() override;
  cSrvThread(const cSrvThread&) = delete;
  cSrvThread& operator=(const cSrvThread&) = delete;

  // The run's store slot (12 + service index) and the service's entry.
  bool Init(int slot, int index);
  // The whole protocol run of the service; true when it ended well.
  virtual bool Start() = 0;
  // The client's part of the end of a run: the connection log entry, when a
  // connection was made. The run control does the rest.
  void EndRun();
  // Shuts the connection down from any thread (a cancel that was not
  // heeded in time); the client's blocking call fails and it ends.
  virtual void ForceStop();

  virtual void ReportError(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetStatusText(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // The string-table text `id` formatted with the arguments its own
  // conversions expect.
  template <typename... Args>
  void ShowStatus(int id, Args... args) {
    status_.ShowStatus(id, args...);
  }
  void SetStatus(int value) { status_.SetStatus(value); }

  // Whether the client keeps its connection open waiting for events.
  bool IsOnline() const;
  // The user asked this service (or the whole run) to stop.
  bool Cancelled() const { return status_.Cancelled(); }
  void CountFetched();
  void CountSent();
  void CountNewConf();

  // The queue offers every text at once: a client handles one command at
  // a time.
  bool Busy() const override { return false; }

  // Whether a text with the same server number, identifier and (when the
  // text has one) date is stored (0, or -1 on a store failure, reported).
  int CheckDuplicate(const unsigned char* text, bool& duplicate);
  // Replaces a header line "Name: value\r\n" by the service's user header
  // line of the same name; 0, or -1 on a store failure (reported).
  int CheckHdr(std::string& line);
  // The service's user header lines that no standard line took (CheckHdr),
  // as name and value, for the end of an outgoing header. False on a store
  // failure (reported as "<routine> GetUhdr").
  bool UnusedUserHeaders(const char* routine, std::vector<std::pair<std::string, std::string>>& headers);
  // Around a listing of the persons logged on: with `begin` the seen mark
  // of every partner is cleared; otherwise every partner that is not
  // permanent is removed when `all`, or when it was not seen again.
  bool FixChat(bool begin, bool all);

  int Slot() const { return slot_; }
  int Index() const { return index_; }
  const unsigned char* ServiceRecord() const { return bbs_rec_; }
  const unsigned char* ServiceUser() const { return user_; }
  cConnection& Connection() { return *conn_; }
  // The counters of the connection log entry (fetched, sent, created).
  int32_t Fetched() const;
  int32_t Sent() const;
  int32_t NewConfs() const;

 protected:
  bool ChatUpdate(long person, long conf, long session, long idle, const char* doing, const char* client,
                  const cChatRules& rules);
  bool ChatDelete(long person, const cChatRules& rules);

  // Reads the service record, the user's link to it and the service's own
  // person into the fields below; false when one failed (reported as
  // "Start <operation> %s").
  bool LoadService(bool withUser);
  // The store's text of the last failure of this thread.
  std::string StoreError() const;
  // Reports a store failure as "<routine> <operation> <store text>".
  void StoreFailed(const char* routine, const char* operation);
  // Makes the run's stored work durable. A failure stops every client of
  // the run: nothing that assumes it (a deletion or read mark on a server)
  // may follow.
  bool FlushLong(const char* routine);
  // Whether the run may still do things on a server that assume what was
  // fetched is stored (no failed flush, no stop of the whole run).
  bool StoreIsSafe() const;
  bool Option(uint32_t bit) const;

  // ---- protection of connection `which` (0 the first host and port, 1 the
  // second: mail's POP3), as stored with the service ----
  // Connects and, when the connection is set to TLS at once, starts it;
  // false when either failed (reported).
  bool OpenConnection(int which, const std::string& host, int port, const char* traceName,
                      const char* inputName);
  // Whether the client must upgrade the connection after the greeting. A
  // server that does not offer the upgrade is then an error, never a reason
  // to go on in the clear.
  bool UpgradeWanted(int which) const;
  // After the server agreed to the upgrade: starts TLS (false reported).
  // The client reads the server's capabilities again afterwards: what it
  // said in the clear no longer counts.
  bool UpgradeConnection(int which);
  // Asked before a password goes out: true when the connection is
  // encrypted or the service allows a password in the clear. A service
  // from before these settings allows it; the status text then says once a
  // run that it went unencrypted.
  bool PasswordMayGo(int which);
  // Reports that the server did not offer the upgrade the service asks for.
  void UpgradeRefused(int which, const char* command);

  void SetOnline(bool on);
  // While running: composing for the service is allowed again (or not).
  void SetReady(bool on);

  cBbs& bbs_;
  cRunTable& table_;
  cStatusReporter status_;
  std::unique_ptr<cConnection> conn_;
  std::unique_ptr<outgoing::cCmd> cmd_;
  int slot_ = 0;
  int index_ = -1;
  uint32_t port_ = 0;
  std::string host_;
  std::string arg1_, arg2_, arg3_;  // the current command's arguments
  unsigned char bbs_rec_[store::Bbs::Size] = {};
  unsigned char lubbs_[store::Lubbs::Size] = {};
  unsigned char user_[store::User::Size] = {};
  unsigned char log_[store::Log::Size] = {};

 private:
  void CountInto(int offset);
  net::cTlsPolicy TlsPolicy(int which);

  std::string tlsHost_[2];
  bool plainNoted_ = false;

  std::chrono::steady_clock::time_point lastCountRequest_{};
};
