// cLysKOM: the client of a LysKOM conferencing server, speaking Protocol A
// over the run's connection. One object per run; Start is the whole run:
// the reconnect loop, and inside each connection the log-in, the command
// loop over the command queue and the log-out.
//
// The sources, by concern:
//   LysKomWire.cpp    requests, reply lines and tokens, error texts
//   LysKomLogin.cpp   Start, DoLoop, Connect, DisConnect, server info
//   LysKomLists.cpp   conferences and persons: listings and status
//   LysKomFetch.cpp   GetNews, GetText, GetGlobalText, the read marks
//   LysKomSend.cpp    TextStart, TextLine, TextEnd: texts written offline
//   LysKomCommands.cpp  memberships, conferences, recipient changes, read
//                     checks and confirmations
//   LysKomAsync.cpp   asynchronous messages, who-is-on, the log-in notices,
//                     the announced texts, the store's persons logged on
//   LysKomChat.cpp    chat lines out, the automatic answer, what we are
//                     doing, the online wait
//
// Wire: requests we wait for carry reference 1, the others reference 2
// (whose answers are dropped wherever they appear). Asynchronous messages
// (":") may come between any two lines; they are parsed from the stream by
// their message number, never cut to a fixed buffer. Every count and
// length a server sends is bounded: past a bound the reply is a protocol
// error that ends the run with a message.
//
// Durability: a text is marked read on the server only after the flush that
// made it durable here (the marks wait in a list and go out, batched per
// conference, right after FlushLong).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clients/SrvThread.h"
#include "store/Records.h"

class cLysKOM : public cSrvThread {
 public:
  using cAuxList = std::vector<std::array<unsigned char, store::Auxi::Size>>;
  // Bounds on what a server may send.
  static constexpr long kMaxListing = 1000000;   // entries of a listing
  static constexpr long kMaxMiscItems = 100000;  // misc-info items of one text
  static constexpr long kMaxAuxItems = 10000;    // aux items of one object
  static constexpr size_t kMaxUnreadConfs = 1000;
  static constexpr size_t kMaxAnnounced = 10000;
  static constexpr size_t kMaxNotices = 10000;
  static constexpr size_t kMaxSessionsKept = 100;  // sessions of one person
  static constexpr size_t kAnnouncedRecipients = 10;
  static constexpr size_t kChatTextKept = 999;
  static constexpr int kLogoutTimeout = 10;
  static constexpr int kChatLinesLooked = 5;  // the newest chat lines CheckChat looks at
  static constexpr int64_t kChatFresh = 60;   // seconds a chat line may wait to go out

  // One recipient group of a text's misc-info list.
  struct cRecipient {
    long conf = 0;
    int type = 0;        // 0 recpt, 1 cc-recpt, 15 bcc-recpt
    long local = 0;      // loc-no; 0 when none came
    int64_t readAt = 0;  // rec-time
    int64_t addedAt = 0; // sent-at inside the group: when it was added
  };
  struct cMiscInfo {
    std::vector<cRecipient> recipients;
    long commentTo = 0;
    bool footnote = false;
    bool unknownType = false;  // an item type we cannot read past
  };
  // A text announced by an asynchronous new-text message.
  struct cAnnounced {
    long text = 0;
    std::vector<std::pair<long, long>> confs;  // (conference, local number), at most 10
  };
  struct cNotice {
    bool in = false;
    long person = 0;
    long session = 0;
  };

  cLysKOM(cBbs& bbs, cRunTable& table);
  ~cLysKOM() override;

  bool Start() override;
  void ReportError(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  // The LysKOM error text of a code ("LysKOM error code %i" for others).
  static std::string ErrorText(long code);
  // Whether `text` is a decimal number 1 .. 2^31-1 (person and argument
  // texts that go into requests).
  static bool IsNumberText(const std::string& text, long* value = nullptr);
  // `s` as a Protocol A Hollerith string ("5Hhello").
  static std::string Hollerith(const std::string& s) { return std::to_string(s.size()) + "H" + s; }

  // What the run saw (for the tests and the run's summary).
  int ProtocolVersion() const { return version_; }
  long Session() const { return session_; }
  const std::vector<cAnnounced>& Announced() const { return announced_; }
  const std::vector<cNotice>& Notices() const { return notices_; }
  // The online wait's idle interval and how often it lists the persons
  // logged on again (seconds; 60 and 3600 unless set before Start).
  void SetWaitIntervals(int idleSeconds, int whoIsOnSeconds);

 protected:
  // ---- wire (LysKomWire.cpp) ----
  bool Send(const std::string& request);
  bool SendF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // One line, Hollerith strings inside it whole (line feeds included),
  // into `into` (or dropped with null).
  bool ReadRawLine(std::string* into);
  // The rest of the current line, unless the last token already ended it.
  bool EndLine();
  // Up to the first token of the answer to a reference-1 request; errors
  // ("%1 code status") are read whole into line_. strict: an error answer
  // is reported and fails.
  bool ReadReplyToken(bool strict);
  // The same, with the rest of a success line read into line_.
  bool ReadReply(bool strict);
  // The error code of the answer in line_, 0 for a success, -1 for a
  // protocol error ("%%").
  long ReplyError() const;
  bool ReplyIsError() const { return !line_.empty() && line_[0] == '%'; }
  // Reports the error answer in line_ with `routine` in front.
  void ReportReply(const char* routine);
  bool ReadNumber(long& value);
  bool ReadCount(long& value, long limit, const char* what);
  bool ReadText(std::string& text) { return conn_->ReadHollerith(text); }
  bool ReadBits(std::string& bits, size_t size) { return conn_->ReadBitString(bits, size); }
  bool ReadWhen(int64_t& when) { return conn_->ReadTime(when); }
  bool ReadMiscInfo(cMiscInfo& info);
  // Aux items as TABLE_AUXI records (deleted ones dropped); nothing below
  // version 10.
  bool ReadAuxItems(cAuxList& items);
  bool ProtocolError(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // ---- log-in and the command loop (LysKomLogin.cpp) ----
  bool DoLoop(bool reconnected);
  bool Connect();
  bool Greet();
  bool LogIn();
  bool KeepOwnNumber(const std::string& login);
  bool ReadServerInfo();
  bool DisConnect();
  bool RunCommand(int code, bool& handled);
  bool LogOutCommand();
  bool SetWhatDoing(int stringId);
  void NoteError() { errors_ = true; }

  // ---- conferences and persons (LysKomLists.cpp) ----
  bool ListConf();
  bool ListUser();
  bool GetConf(long number, long& highest, unsigned char* conf, int32_t& key, bool fetchAnyway, bool asPerson,
               bool& missing);
  bool GetConfStat(unsigned char* conf, cAuxList& aux);
  bool GetPersStat(unsigned char* person, bool withMailbox, cAuxList& aux);
  bool ReadPersStat(unsigned char* person);
  bool StoreConf(unsigned char* conf, const cAuxList& aux, const char* routine);
  bool StoreMailBox(const std::string& name, long number, const char* routine);
  bool StorePerson(unsigned char* person, const cAuxList& aux,
                   const char* routine);
  bool AddAuxItems(const cAuxList& aux, int parent, const char* routine);
  uint32_t ConfTypeFlags(const std::string& bits) const;
  uint32_t SpecialFlags(long number) const;
  void PostConfChanged(const unsigned char* conf);

  // ---- fetching (LysKomFetch.cpp) ----
  bool GetNews();
  bool FetchConference(long confNo, long lastRead);
  bool GetText(long confNo, long textNo, long local, bool notify);
  bool GetGlobalText(bool& handled);
  struct cFetched;
  bool ReadTextStat(long textNo, cFetched& f, bool& skip);
  bool ReadBody(cFetched& f, bool& skip);
  bool FetchCommented(cFetched& f);
  bool FetchPerson(long number, unsigned char* person);
  bool ResolveRecipients(const cMiscInfo& misc, const cAuxList& aux, cFetched& f);
  void MarkAllRead(cFetched& f);
  int StoreText(cFetched& f, unsigned char* conf, bool notify);
  bool StoreTextParts(cFetched& f, unsigned char* text, const unsigned char* author, const unsigned char* conf,
                      bool notify);
  bool StoreBody(cFetched& f, unsigned char* text);
  bool AddPart(const std::string& name, uint32_t flags, const std::string& data);
  // Flushes the run and then sends the read marks waiting for it.
  bool FlushAndMark(const char* routine);
  bool SendReadMarks();

  // ---- sending texts (LysKomSend.cpp) ----
  bool TextStart(int code);
  void TextLine();
  bool TextEnd();
  bool TextRecipients(std::vector<std::string>& items, bool& ownIncluded, std::string& why);
  std::string TextAuxItems() const;
  bool MakeFaq(long textNo);
  // Reports a command the server or this client will not carry out and
  // marks it failed in the queue; false only when the store failed.
  bool Refuse(const char* routine, const std::string& why);
  // The same with the text of the error answer in line_.
  bool RefuseReply(const char* routine);

  // ---- commands (LysKomCommands.cpp); `handled`: to be confirmed ----
  bool NumberArgument(const char* routine, long& number, bool& refused);
  bool JoinLeave(bool leave, bool& handled);
  bool CreateConf(bool& handled);
  bool FindOwnConf(const std::string& name, long& number);
  bool DeleteConf(bool& handled);
  bool MoveText(bool& handled);
  bool MailCheck(bool& handled);
  bool StoreMailCheck(long number, const std::map<long, int64_t>& readAt, const std::map<long, int64_t>& confirmedAt);
  bool ReadConfirm(bool& handled);
  bool UpdAuxItems();
  bool UpdConfOnServer(unsigned char* conf);

  // ---- asynchronous messages and presence (LysKomAsync.cpp) ----
  bool AsyncMessage();
  bool AsyncNewText(bool withAux);
  bool AsyncChat();
  bool WhoIsOn();
  bool CheckChat(bool& did, bool all);
  bool CheckUsers(bool& did, bool all);
  bool CheckTexts(bool& did, bool all);
  bool UpdChat(long person, long conf, long session, long idle, const char* doing, const char* client);
  bool DelChat(long person);
  void AddNotice(long person, long session, bool in);
  void ForgetAnnounced(long text, long conf, long local);
  // A person's session seen or gone; true when `person` still has one.
  void SessionSeen(long person, long session);
  bool SessionGone(long person, long session);

  // ---- chat and the online wait (LysKomChat.cpp) ----
  bool SendChatLine(const unsigned char* chal);
  bool ClearWaiting(unsigned char* chal, long index);
  void AutoAnswer(long sender, long recipient, const std::string& text, int64_t received);
  bool WatchWhatDoing();
  bool WaitForEvents();
  // Reads what ends the idle wait: a line, the idle interval, a wake
  // request; false when the connection failed (or was cancelled).
  bool IdleRead(bool& line);

  std::string line_;  // the current reply line (or the error answer)
  bool errorLine_ = false;  // line_ holds an error answer not yet reported
  int version_ = 0;
  long session_ = 0;
  long person_ = 0;  // our person number (the log-in)
  int doing_ = 0;    // the what-am-i-doing text last sent
  bool errors_ = false;     // an error was reported in this connection
  std::string lastError_;   // the last error reported
  bool loginRefused_ = false;  // the server refused the log-in for good
  bool workingConf_ = false;
  bool soundsOn_ = true;
  std::vector<cAnnounced> announced_;
  std::vector<cNotice> notices_;
  cAuxList serverAux_;
  // Read marks waiting for the flush that makes their texts durable.
  std::map<long, std::vector<long>> marks_;
  // Texts fetched in this run (by number): a second recipient conference
  // reuses the body, author and recipients instead of fetching them again.
  std::map<long, std::shared_ptr<cFetched>> fetched_;
  // Persons looked up in this run, by number.
  std::map<long, std::array<unsigned char, store::User::Size>> persons_;
  long currentConf_ = 0;  // the working conference last sent

  // What we are doing, as the other persons see it.
  bool chatting_ = false;       // a chat line went out within the last minute
  int64_t lastChatSent_ = 0;
  bool screenSaver_ = false;    // the screen saver ran at the last look
  // Senders answered automatically in this run (once each).
  std::set<long> answered_;
  // The sessions of each person logged on, as far as we have seen them.
  std::map<long, std::set<long>> sessions_;
  // The user's wake request that ended the last online wait: 0 none, 1 the
  // first, 2 the second (new-text sounds off for the rest of the loop).
  int wokenBy_ = 0;
  int idleSeconds_ = 60;
  int whoIsOnSeconds_ = 3600;
  // The text being sent: its command code, the text it comments and the
  // body gathered so far (subject line, marker block, body lines).
  int textCode_ = 0;
  long commentTo_ = 0;
  std::string body_;

  // ---- the pipelined fetch of a conference's texts (LysKomFetch.cpp) ----
  // A window of local numbers is mapped with one batch of get-map
  // requests, then the new texts' status with one batch, then their bodies,
  // authors and commented texts with one more (bodies bounded in bytes so
  // the server's send queue never overflows); only then are the texts
  // stored, one by one in local order, exactly as a text fetched alone.
 public:
  static constexpr long kFetchWindow = 64;          // local numbers per window
  static constexpr long kBodyBytesInFlight = 65536;  // text bodies asked for at once

 protected:
  struct cMapped {
    long local = 0;
    long text = 0;  // 0: the local number holds no text
    bool seen = false;  // false: the server will not show it
  };
  bool FetchWindow(long confNo, long from, long to, long highest, const std::string& confName, bool& anyMapped);
  bool MapWindow(long confNo, long from, long to, std::vector<cMapped>& mapped);
  bool PrefetchStatus(const std::vector<cMapped>& mapped);
  bool PrefetchBodies();
  bool AskPersons(const std::vector<long>& numbers);
  bool ReadPersons(const std::vector<long>& numbers);
  bool ReadPersonName(long number, unsigned char* person, bool& shown);
  bool ReadCommentedStat(long textNo);
  void KeepPerson(long number, const unsigned char* person);
  bool ReuseStoredCopy(long textNo, cFetched& f);
  // Texts of the current window whose status (and body) came ahead of
  // their storing; null for one the server would not show.
  std::map<long, std::shared_ptr<cFetched>> prefetched_;
  // The author of every text whose status was read in this run (commented
  // texts too); -1 for one the server would not show.
  std::map<long, long> statAuthors_;
};
