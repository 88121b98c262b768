// cNews: the client of a news service (NNTP). In one connection it posts
// the articles waiting in the command queue, lists all newsgroups or the
// new ones, and fetches the new articles of the groups the user follows
// into the store through the rule filter.
//
// The dialogue:
//   connect, greeting 200/201, MODE READER, CAPABILITIES (Connect; the
//   greeting and capability reading run again after a transport upgrade)
//   every request through Request(): one reply line, a stray "." skipped,
//   480 answered by one log-in and one retry
//   POST 340, the article, 240 (441 refuses one article: it is marked
//   failed and the queue goes on)
//   LIST 215 / NEWGROUPS 231 into the conferences of the service
//   per group: GROUP 211 (411: the group is gone), then the new articles -
//   with overview data (OVER/XOVER) one request lists the range and the
//   articles that are not stored yet come by pipelined ARTICLE requests;
//   without it, HEAD and BODY per article as a plain server wants them
//   QUIT 205
//
// Article numbers: the membership's next number moves past every article
// that was stored, skipped or found missing (423, 430), each in its own
// transaction, so a run that stops anywhere resumes after the last article
// it finished. Any other refusal ends the group without moving on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clients/ArticleHeader.h"
#include "clients/SrvThread.h"
#include "mime/Mime.h"

class cNews : public cSrvThread {
 public:
  // Articles asked for ahead of the answers being read.
  static constexpr int kWindow = 32;
  // Most article numbers one group is walked through in a run without an
  // overview to say which exist.
  static constexpr long kMaxRange = 1000000;
  // Longest body line sent; longer lines go on in the next line.
  static constexpr size_t kPostLineSize = 999;
  // Articles stored between two flushes of the run's work.
  static constexpr int kFlushEvery = 500;

  cNews(cBbs& bbs, cRunTable& table);
  ~cNews() override;
  bool Start() override;

  // One reply line's code (0 for a line without one).
  static int ReplyCode(const std::string& line);

 private:
  struct cGroupRef;
  struct cOverview;

  // ---- the dialogue (News.cpp) ----
  bool DoLoop();
  bool RunQueue(bool& again);
  // Every connect goes through here: the transport, then the greeting and
  // what the server offers.
  bool Connect();
  bool ReadGreeting();
  bool ReadCapabilities();
  bool StartTls();
  bool Authenticate();
  // Sends `request` (without CR LF) and reads the reply line; a 480 gets
  // one log-in and one retry. False when the connection failed (reported).
  bool Request(const std::string& request, std::string& reply);
  bool ReadReply(std::string& reply);
  bool Quit();

  // ---- posting (NewsPost.cpp) ----
  bool TextStart(int code);
  bool TextLine();
  bool TextEnd();
  bool Refused(const std::string& why);
  bool BuildHeader(int code, std::vector<std::string>& lines, std::string& refusal);

  // ---- group lists (NewsFetch.cpp) ----
  bool ListConf(bool onlyNew);

  // ---- fetching (NewsFetch.cpp) ----
  bool GetNews();
  bool FollowedGroups(std::vector<cGroupRef>& groups);
  bool FetchGroup(const cGroupRef& group);
  bool ReadOverview(const cGroupRef& group, long first, long last, cOverview& over);
  bool FetchListed(const cGroupRef& group, const std::vector<long>& numbers, long last);
  bool FetchByHead(const cGroupRef& group, long first, long last);
  bool ReadArticle(bool headOnly, bool& complete);
  bool ReadHeaderLines(bool untilEmpty);
  bool ReadBodyLines();
  bool SkipBlock();
  bool Drain(int outstanding);
  int CheckBeforeBody(const cGroupRef& group, bool& skip);
  bool StoreArticle(const cGroupRef& group, long number, int filterBits);
  bool Advance(const cGroupRef& group, long next);
  bool GroupError(const cGroupRef& group, const std::string& reply);

  mime::cMime mime_;
  cArticleHeader header_;
  std::string body_;  // the first body part's bytes, for the rule filter
  bool postingAllowed_ = false;
  bool rerun_ = false;
  bool authenticated_ = false;
  bool overview_ = false;       // OVER offered
  bool starttls_ = false;       // STARTTLS offered
  bool xoverTried_ = false;     // XOVER asked once without CAPABILITIES
  bool xover_ = false;
  bool failures_ = false;       // something was refused: the run ends as an error
  bool commandRefused_ = false; // the current command was marked failed (CmdErr)
  std::string firstFailure_;    // shown again when the run ends
  void NoteFailure(const std::string& what);
  long sinceFlush_ = 0;
  std::string reply_;
  std::string postHeader_;      // the article's header block, as sent
};
