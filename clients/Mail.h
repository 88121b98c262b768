// cMail: the client of a mail service. It sends the letters the command
// queue offers over SMTP and fetches new letters over POP3 into the store,
// one protocol at a time on the one connection: SMTP is opened before the
// first letter, POP3 when mail is to be fetched, and each is logged out of
// before the other is opened (a POP3 QUIT is what makes its deletions
// take effect).
//
// Every connect goes through OpenServer, and the greeting and capability
// reading of each protocol (SmtpHello, PopGreeting) can run again on the
// same connection, so a layer under the connection can be started between
// them without touching the dialogues.
//
// Sending: EHLO (HELO where EHLO is refused) with the local address as
// "[a.b.c.d]"; AUTH (CRAM-MD5, PLAIN or LOGIN) with the service's log-in
// when the server offers it; MAIL, one RCPT per bare address (Bcc
// recipients too, never a "Bcc:" line), DATA, the header lines, the
// dot-stuffed body, ".". A refused letter is marked failed with the
// server's line, the transaction reset, and the queue goes on. A letter
// keeps the Message-ID drawn for its first attempt.
//
// Fetching: STAT and LIST; per letter TOP n 0 (while the server serves
// it) for the duplicate check and the rules that need no body, then RETR;
// the letter is filtered and stored in one transaction, and only once the
// run's flush made it durable is it deleted on the server (with "Radera
// hämtade brev"). A letter without Message-ID is known by a digest of its
// bytes, so two different ones never collapse into one; one larger than
// the cap ("Mail"/"MaxLetterMB") stays on the server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "clients/SrvThread.h"

namespace mime {
class cMime;
}
struct cFilterText;

class cMail : public cSrvThread {
 public:
  // A body line as the builder gives it; dot-stuffed it stays within 998.
  static constexpr size_t kLineSize = 997;
  static constexpr size_t kHeaderMax = 65532;
  // More letters than this in a mailbox is taken for a broken server.
  static constexpr long kMaxLetters = 10000000;
  // Deletions wait for a flush; at most this many letters are stored
  // between two flushes.
  static constexpr size_t kDeleteBatch = 64;
  // Letters up to this size are fetched whole at once, without TOP.
  static constexpr long kTopAbove = 32768;
  // RETR requests sent ahead of the letter being read.
  static constexpr long kAhead = 16;

  cMail(cBbs& bbs, cRunTable& table);
  ~cMail() override;
  bool Start() override;

  // What the tests look at.
  bool TopWorks() const { return top_; }

 private:
  enum class Outcome { Ok, Refused, Failed };

  bool DoLoop();
  bool RunCommand(int code, bool& answered);

  // ---- the connection ----
  bool OpenServer(int which, const std::string& host, int port, const char* trace, const char* input);
  bool ConnectSmtp();
  bool SmtpHello();
  bool SmtpStartTls();
  bool PopStartTls();
  bool SmtpAuth();
  bool QuitSmtp();
  bool ConnectPop();
  bool PopGreeting();
  bool PopLogin();
  bool DisConnectPop();

  // ---- replies ----
  // One SMTP reply: its code (the last line in `reply`, every line in
  // `lines`), or -1 when the connection failed or the reply is malformed
  // (reported).
  int ReadSmtpReply(std::string& reply, std::vector<std::string>* lines = nullptr);
  // A reply that must carry `code`; any other is reported.
  bool ExpectSmtp(int code);
  bool SmtpCommand(const std::string& line, int code);
  // One POP3 status line; false when it does not begin with `prefix`
  // (reported) or the connection failed.
  bool ReadPopReply(const char* prefix, std::string* line = nullptr);
  bool PopCommand(const std::string& line, std::string* reply = nullptr);

  // ---- sending ----
  Outcome TextStart(int code);
  Outcome Envelope(const std::vector<std::string>& addresses);
  bool TextLine();
  Outcome TextEnd();
  Outcome Refuse(const std::string& reply);
  bool BuildHeader(int code, std::string& header, std::vector<std::string>& addresses);
  bool AddHeaderLine(std::string& header, std::string line, bool user);
  bool OwnMessageId(std::string& id);

  // ---- fetching ----
  bool GetNews();
  bool ReadSizes(long count);
  bool FetchLetter(long n, long count);
  bool TopCheck(long n, long count, bool& skip);
  bool ReadLetter(std::vector<std::string>& lines, bool& tooLarge);
  bool BatchFull() const;
  bool FetchWhole(long n) const;
  bool RequestAhead(long n, long count);
  bool StoreLetter(long n, long count, const std::vector<std::string>& lines, bool& deletable);
  bool FlushAndDelete();
  struct cLetter;
  void ResetLetter(cLetter& letter);
  cFilterText FilterInput(cLetter& letter);
  bool ReadHeader(cLetter& letter, const std::vector<std::string>& lines, long n, long count, size_t& body);
  bool CheckLine(cLetter& letter, const std::string& line, long n, long count);
  bool AddRecipients(cLetter& letter, const std::string& value, uint32_t flags);
  bool IsDuplicate(const cLetter& letter, bool& duplicate);

  std::unique_ptr<mime::cMime> mime_;
  bool smtpOpen_ = false;
  bool popOpen_ = false;
  bool rerun_ = false;
  bool top_ = true;
  bool anyRefused_ = false;
  std::string lastRefusal_;  // the server's line for the last letter refused
  // SMTP capabilities from the last EHLO.
  bool esmtp_ = false;
  bool pipelining_ = false;
  bool starttls_ = false;
  std::vector<std::string> authMechanisms_;
  std::string apopStamp_;
  // The letter being sent.
  std::string header_;
  int64_t sendTime_ = 0;
  std::string messageId_;
  // POP3: the sizes from LIST (0 unknown) and the letters waiting for the
  // flush before their deletion.
  std::vector<long> sizes_;
  std::vector<long> toDelete_;
  size_t storedSinceFlush_ = 0;
  long requested_ = 0;  // the last letter asked for with RETR
  long maxLetter_ = 0;
};
