// Fetching new texts (command 19), one text into the store, a text asked for
// by number (command 16), and the read marks that follow the flush.
#include <algorithm>
#include <cstdio>

#include "app/Hooks.h"
#include "app/Strings.h"
#include "app/ThreadMessages.h"
#include "clients/LysKOM.h"
#include "mime/Mime.h"
#include "store/Bbs.h"
#include "store/Filter.h"

using namespace store;

namespace {

constexpr int kFetchingAll = 1270;     // "Hämtar alla nya texter"
constexpr int kDoingTexts = 1290;      // "Hämtar texter"
constexpr int kAnonymous = 1276;       // "Anonym person"
constexpr int kProtected = 1282;       // "Skyddad person"
// Bits of the Loco flags word. The restart bit makes FetchConference count from the stored next
// number and drop the fetch limit, and it is cleared once the conference is done. The own-limit
// bit makes the Loco's own limit win over the user's.
constexpr uint32_t kRestartBit = 0x80;
constexpr uint32_t kOwnLimitBit = 0x8;
// Local numbers sent per mark request. For example, 450 marks for one conference go out as 200,
// 200 and 50.
constexpr size_t kMarksPerRequest = 200;
constexpr size_t kSubjectMax = 100;
// Sound events for a newly stored text: one for a letterbox, the other for a conference.
constexpr int kSoundLetter = 2, kSoundText = 3;

// Text flags this client sets.
constexpr uint32_t TEXT_LETTER = 0x2, TEXT_ALL_READ = 0x4, TEXT_MIME = 0x80, TEXT_FOOTNOTE = 0x800,
                   TEXT_GLOBAL = 0x1000, TEXT_NO_COMMENTS = 0x20000, TEXT_PERSONAL = 0x40000,
                   TEXT_CONFIRM = 0x80000, TEXT_ALL_CONFIRMED = 0x100000, TEXT_FAQ = 0x1000000;
// Recipient entry flags.
constexpr uint32_t RECE_CC = 0x1, RECE_BCC = 0x2, RECE_READ = 0x8, RECE_CONFIRMED = 0x40;

// Error codes 9 to 14, except 12, mean the item is passed over instead of failing the fetch. Every
// other error code is reported by the caller.
bool Unseen(long code) { return code >= 9 && code <= 14 && code != 12; }
// rfind starting at position 0 can only match at the start, so this tests a prefix without
// scanning the whole string.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// What a text's first fetch learnt, kept for its copies in further
// conferences of the same run.
struct cLysKOM::cFetched {
  // Creation time from the status. ReuseStoredCopy puts it into the lookup record for the stored
  // copy.
  int64_t created = 0;
  // authorNo 0 stands for anonymous, which FetchPerson answers without the server. chars sizes the
  // get-text request and the buffer for a reused body.
  long authorNo = 0, chars = 0;
  // Aux items of the status. ResolveRecipients reads read confirmations (tag 7) from them.
  cAuxList aux;
  // Taken from a copy stored in an earlier run (same number, same creation
  // time): body, author and recipients came from the store.
  bool reused = false;
  // Set when the stored copy's mark has TextId 0; StoreText then stores the text as read.
  bool storedRead = false;
  // The text record, built by ReadTextStat and extended by the letter, comment, recipient and
  // read-mark steps.
  std::array<unsigned char, Text::Size> text{};
  std::array<unsigned char, User::Size> author{};
  // The second person: the commented text's author for a conference text, the addressee of the
  // user's own letter, and otherwise the user.
  std::array<unsigned char, User::Size> second{};
  std::string subject, body;
  // Store recipient records, from ResolveRecipients or from the stored copy.
  std::vector<std::array<unsigned char, Rece::Size>> recipients;
  // Misc-info: comment-to, footnote, and the recipients with their local numbers and read times.
  cMiscInfo misc;
};

// ---- read marks ---------------------------------------------------------------------------

bool cLysKOM::SendReadMarks() {
  // marks_ holds, per conference, the local numbers GetText appended after each text it handled,
  // including filtered and already stored ones.
  for (auto& [conf, locals] : marks_) {
    for (size_t at = 0; at < locals.size(); at += kMarksPerRequest) {
      size_t n = std::min(kMarksPerRequest, locals.size() - at);
      // The request carries the conference, the count and the local numbers in braces. No reply is
      // read here.
      std::string request = "2 27 " + std::to_string(conf) + " " + std::to_string(n) + " {";
      for (size_t i = at; i < at + n; ++i) request += " " + std::to_string(locals[i]);
      // On a failed send marks_ is not cleared, so the batches already sent are sent again by a
      // later call.
      if (!Send(request + " }\n")) return false;
    }
  }
  // Cleared only after every batch of every conference went out.
  marks_.clear();
  return true;
}

// Marks follow the flush and go out only if it succeeded.
bool cLysKOM::FlushAndMark(const char* routine) {
  if (!FlushLong(routine)) return false;
  // When StoreIsSafe says no, the marks stay queued and true lets the fetch go on.
  if (!StoreIsSafe()) return true;
  return SendReadMarks();
}

// ---- GetNews ------------------------------------------------------------------------------

bool cLysKOM::GetNews() {
  if (!SetWhatDoing(kDoingTexts)) return false;
  ShowStatus(kFetchingAll);
  bool did = false;
  // Chat waiting before the first request is served first.
  if (!CheckChat(did, false)) return false;
  bool ok = true;
  // Conferences are found in one of two ways: by walking the membership list one position at a
  // time, or by asking for the conferences with unread texts.
  if (Option(OPT_PROGRAM_CHOOSES) || Option(OPT_LIST_CONFS)) {
    // The walk ends on error 19, on a failed fetch (ok becomes false), or on any protocol failure.
    for (long position = 0; ok; ++position) {
      if (!CheckUsers(did, false)) return false;
      // Protocol versions below 10 use request 46, newer ones 99. Both ask for one entry at
      // `position`, and the newer answer has an extra leading number read into `at`.
      if (!SendF(version_ < 10 ? "1 46 %li %li 1 0\n" : "1 99 %li %li 1 0\n", person_, position) ||
          !ReadReplyToken(false))
        return false;
      if (ReplyIsError()) {
        // Error 19 ends the walk normally: GetNews returns ok, which is true here.
        if (ReplyError() == 19) break;
        ReportReply("GetNews");
        return false;
      }
      long count, conf, lastRead;
      if (!ReadNumber(count)) return false;
      // Exactly one entry was asked for, so any other count is a protocol error.
      if (count != 1) return ProtocolError("GetNews Membership count %li", count);
      long priority, at = 0;
      int64_t when;
      // Only conf and lastRead are used; when, priority and at are read to get past them in the
      // reply.
      if ((version_ >= 10 && !ReadNumber(at)) || !ReadWhen(when) || !ReadNumber(conf) || !ReadNumber(priority) ||
          !ReadNumber(lastRead) || !EndLine())
        return false;
      // A failed fetch ends the loop and GetNews returns false. Chat is served between two
      // conferences.
      ok = FetchConference(conf, lastRead) && CheckChat(did, false);
    }
  } else {
    long count;
    // ReadCount limits the number of listed conferences to kMaxListing.
    if (!SendF("1 52 %li\n", person_) || !ReadReplyToken(true) || !ReadCount(count, kMaxListing, "GetNews")) return false;
    std::vector<long> confs;
    for (long i = 0; i < count; ++i) {
      long conf;
      if (!ReadNumber(conf)) return false;
      // Every number is read to consume the reply, but only the first kMaxUnreadConfs are kept.
      if (confs.size() < kMaxUnreadConfs) confs.push_back(conf);
    }
    if (!EndLine()) return false;
    // Conferences flagged for restart by the command are added without duplicates and within the
    // same cap, so they are fetched even without unread texts.
    for (int32_t conf : cmd_->RestartConfs())
      if (confs.size() < kMaxUnreadConfs && std::find(confs.begin(), confs.end(), long(conf)) == confs.end())
        confs.push_back(conf);
    for (size_t i = 0; i < confs.size() && ok; ++i) {
      if (!CheckUsers(did, false)) return false;
      // Membership of one conference: version below 10 uses request 9, newer ones 98.
      if (!SendF(version_ < 10 ? "1 9 %li %li\n" : "1 98 %li %li\n", person_, confs[i]) || !ReadReplyToken(false))
        return false;
      if (ReplyIsError()) {
        // No longer a member, or the conference is gone: nothing to fetch.
        long code = ReplyError();
        if (code == 9 || code == 13) continue;
        ReportReply("GetNews");
        return false;
      }
      long conf, lastRead, priority, at = 0;
      int64_t when;
      // Same layout as the membership entry above; only conf and lastRead are used.
      if ((version_ >= 10 && !ReadNumber(at)) || !ReadWhen(when) || !ReadNumber(conf) || !ReadNumber(priority) ||
          !ReadNumber(lastRead) || !EndLine())
        return false;
      ok = FetchConference(conf, lastRead) && CheckChat(did, false);
    }
  }
  // From here on GetText plays sounds for newly stored texts. During this pass they play only if
  // soundsOn_ was already set.
  soundsOn_ = true;
  return ok;
}

bool cLysKOM::FetchConference(long confNo, long lastRead) {
  const char* routine = "GetNews";
  long highest;
  unsigned char conf[Conf::Size];
  int32_t key;
  bool missing;
  // GetConf gives the highest local number, the conference record and its store key. `missing`
  // makes the conference a no-op that still counts as success.
  if (!GetConf(confNo, highest, conf, key, true, false, missing)) return false;
  if (missing) return true;
  // The user joins the conference in the store before any of its texts are stored.
  if (bbs_.JoinConf(slot_, conf, GetI32(user_, User::Id), false, false) < 0) {
    StoreFailed(routine, "JoinConf");
    return false;
  }
  unsigned char loco[Loco::Size];
  if (bbs_.GetLocoKey(slot_, loco, key) < 0) {
    StoreFailed(routine, "GetLocoKey");
    return false;
  }
  uint32_t locoFlags = GetU32(loco, Loco::Flags);
  bool restart = (locoFlags & kRestartBit) != 0;
  // n is the last local number counted as read; fetching starts at n + 1.
  long n = lastRead;
  // When the program chooses or a restart is flagged, the store's next number, at least the
  // conference's first local number, overrides the server's last-read. For example, Next 120 and
  // first local 100 give n = 119, so fetching starts at 120. A lastRead of 0 keeps n at 0, so
  // everything from local 1 is fetched.
  if (Option(OPT_PROGRAM_CHOOSES) || restart) {
    if (lastRead == 0) {
      n = 0;
    } else {
      long next = std::max<long>(GetI32(loco, Loco::Next), GetI32(conf, Conf::Status + 4 * Conf::FirstLocal));
      n = next - 1;
      if (highest + 1 < next) SetI32(loco, Loco::Next, int32_t(highest + 1));
    }
  }
  bool letterbox = GetBit(conf, Conf::Flags, Conf::MailBoxBit);
  if (!letterbox && !restart) {
    // Only the newest `limit` texts are fetched. For example, highest 500, n 100 and limit 50: 500
    // - 100 >= 50, so n = 450 and locals 451 to 500 are fetched. Letterboxes and restarts skip the
    // limit, and a limit of 0 or less means no limit.
    long limit = (locoFlags & kOwnLimitBit) ? GetI32(loco, Loco::OwnLimit) : GetI32(user_, User::FetchLimit);
    if (limit > 0 && highest - n >= limit) n = highest - limit;
  }
  std::string name = store::GetText(conf, Conf::Name, Conf::NameCap);
  bool anyMapped = false;
  // Windows of kFetchWindow locals each; `from` is at least 1 even when n is negative.
  for (long from = std::max(n + 1, 1L); from <= highest; from += kFetchWindow)
    if (!FetchWindow(confNo, from, std::min(highest, from + kFetchWindow - 1), highest, name, anyMapped))
      return false;
  // Only when some local was seen: flush and send the marks, then request 77 with the conference
  // and highest.
  if (anyMapped) {
    if (!FlushAndMark(routine)) return false;
    if (!SendF("2 77 %li %li\n", confNo, highest)) return false;
  }
  // Next becomes highest + 1 (capped at kMaxInt) and the restart bit is cleared in one
  // transaction, so the next run starts after this fetch.
  if (bbs_.BeginTrans() < 0) {
    StoreFailed(routine, "BeginTrans");
    return false;
  }
  // The Loco is read again inside the transaction, so the update starts from the record as the
  // stored texts left it.
  if (bbs_.GetLocoKey(slot_, loco, key) < 0) {
    StoreFailed(routine, "GetLocoKey");
    return false;
  }
  SetI32(loco, Loco::Next, int32_t(std::min<long>(highest + 1, cConnection::kMaxInt)));
  SetU32(loco, Loco::Flags, GetU32(loco, Loco::Flags) & ~kRestartBit);
  if (bbs_.UpdLoco(slot_, loco, key) < 0) {
    StoreFailed(routine, "UpdLoco");
    return false;
  }
  if (bbs_.CommitTrans() < 0) {
    StoreFailed(routine, "CommitTrans");
    return false;
  }
  return true;
}

// The window's local numbers are mapped, the new texts' status, bodies,
// authors and commented texts asked for in batches, and then each text is
// stored in local order as if it had been fetched alone; chat and log-in
// notices are served between two texts as before (nothing is outstanding
// on the connection by then).
bool cLysKOM::FetchWindow(long confNo, long from, long to, long highest, const std::string& confName,
                          bool& anyMapped) {
  std::vector<cMapped> mapped;
  // Short-circuit pipeline: each step runs only if the one before it succeeded, and each sends all
  // its requests before reading the replies.
  bool ok = MapWindow(confNo, from, to, mapped) && PrefetchStatus(mapped) && PrefetchBodies();
  for (size_t i = 0; ok && i < mapped.size(); ++i) {
    const cMapped& m = mapped[i];
    SetStatusText("%li/%li  %s", m.local, highest, confName.c_str());
    // Locals the server will not show are neither counted as mapped nor marked.
    if (!m.seen) continue;
    anyMapped = true;
    bool did = false;
    // A seen local that maps to no text (count 0) is passed over. Chat and log-in notices are
    // served after each text.
    ok = (m.text == 0 || GetText(confNo, m.text, m.local, true)) && CheckChat(did, false) && CheckUsers(did, false);
  }
  // Cleared even on failure, so no prefetched entry outlives its window.
  prefetched_.clear();
  return ok;
}

bool cLysKOM::MapWindow(long confNo, long from, long to, std::vector<cMapped>& mapped) {
  // Request 2 2 changes the working conference; it is sent only when the conference differs from
  // the last one sent.
  if (!workingConf_ || currentConf_ != confNo) {
    if (!SendF("2 2 %li\n", confNo)) return false;
    workingConf_ = true;
    currentConf_ = confNo;
  }
  // All map requests go out first, and the replies are read in the same order.
  for (long local = from; local <= to; ++local)
    if (!SendF("1 34 %li %li 1\n", confNo, local)) return false;
  for (long local = from; local <= to; ++local) {
    cMapped m;
    m.local = local;
    if (!ReadReplyToken(false)) return false;
    if (ReplyIsError()) {
      // An unseen local is still pushed, with seen false, so that `mapped` keeps one entry per
      // local.
      if (!Unseen(ReplyError())) {
        ReportReply("GetNews");
        return false;
      }
      mapped.push_back(m);
      continue;
    }
    long first, count;
    if (!ReadNumber(first) || !ReadNumber(count)) return false;
    // One text was asked for; a count of 0 leaves m.text at 0.
    if (count > 1) return ProtocolError("GetNews Map count %li", count);
    if (count == 1 && !ReadNumber(m.text)) return false;
    if (!EndLine()) return false;
    m.seen = true;
    mapped.push_back(m);
  }
  return true;
}

// The status of every text of the window not fetched before in this run.
bool cLysKOM::PrefetchStatus(const std::vector<cMapped>& mapped) {
  std::vector<long> asked;
  for (const cMapped& m : mapped) {
    // Texts already handled this run, already asked for in this window, or duplicated are asked
    // only once.
    if (m.text == 0 || fetched_.count(m.text) || prefetched_.count(m.text)) continue;
    // A null entry marks the text as asked. It stays null when the status is skipped, and GetText
    // treats null as not shown.
    prefetched_[m.text] = nullptr;
    asked.push_back(m.text);
    if (!SendF(version_ < 10 ? "1 26 %li\n" : "1 90 %li\n", m.text)) return false;
  }
  // Status replies are read in the order the requests were sent.
  for (long textNo : asked) {
    auto f = std::make_shared<cFetched>();
    bool skip = false;
    if (!ReadTextStat(textNo, *f, skip)) return false;
    if (!skip) prefetched_[textNo] = f;
  }
  // The reuse check runs only after every status reply is read, because it uses the store alone
  // and must not come between pending replies.
  for (const auto& [textNo, f] : prefetched_)
    if (f && !ReuseStoredCopy(textNo, *f)) return false;
  return true;
}

// A copy stored in an earlier run with the same creation time gives the
// body, author, second person and recipients; the body's parts of a MIME
// text cannot give back the text as sent, so such a text is fetched again.
bool cLysKOM::ReuseStoredCopy(long textNo, cFetched& f) {
  auto failed = [this](const char* operation) {
    StoreFailed("GetText", operation);
    return false;
  };
  unsigned char stored[Text::Size] = {};
  // The creation time goes into the lookup record with the number. Any non-zero r means no copy to
  // reuse, so the text is fetched normally.
  SetI32(stored, Text::Date, int32_t(f.created));
  int r = bbs_.GetTextGlobal(slot_, int32_t(textNo), stored, 0, nullptr, 0, false, true);
  if (r < 0) return failed("GetTextGlobal");
  if (r != 0) return true;
  unsigned char subj[Subj::Size], mark[Lote::Size];
  // Index -1 is passed to GetTextAt; the subject and the mark are what is taken from this call.
  if (bbs_.GetTextAt(slot_, -1, stored, nullptr, subj, nullptr, mark) < 0) return failed("GetText");
  int objects = bbs_.CntObject(slot_);
  if (objects < 0) return failed("CntObject");
  // Exactly one stored part is required; any other count makes the text be fetched again.
  if (objects != 1) return true;
  unsigned char header[Object::Size];
  if (bbs_.GetObject(slot_, header, nullptr, 0, 0) < 0) return failed("GetObject");
  std::string name = store::GetText(header, Object::Name, Object::NameCap);
  // Only a plain or HTML body part can give the body back.
  if (name != "lyskom.txt" && name != "lyskom.html") return true;
  // The buffer holds chars + 1 bytes; the returned length trims it.
  std::string data(size_t(std::max(0L, f.chars)) + 1, '\0');
  int len = bbs_.GetObject(slot_, nullptr, reinterpret_cast<unsigned char*>(data.data()), int(data.size()), 0);
  if (len < 0) return failed("GetObject");
  data.resize(size_t(len));
  int n = bbs_.CntRece(slot_);
  if (n < 0) return failed("CntRece");
  std::vector<std::array<unsigned char, Rece::Size>> recipients(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    if (bbs_.GetRece(slot_, recipients[size_t(i)].data(), i) < 0) return failed("GetRece");
  if (bbs_.GetUserKey(slot_, f.author.data(), uint32_t(GetI32(stored, Text::Author)), 3, false) < 0)
    return failed("GetUserKey");
  int32_t second = GetI32(stored, Text::CommentAuthor);
  // A stored comment author of 0 makes the user the second person.
  if (second == 0)
    std::memcpy(f.second.data(), user_, User::Size);
  else if (bbs_.GetUserKey(slot_, f.second.data(), uint32_t(second), 3, false) < 0)
    return failed("GetUserKey");
  f.subject = store::GetText(subj, Subj::Text, Subj::TextCap);
  // The `html:` prefix is put back, so the body has the same form ReadBody gives and StoreBody
  // expects.
  f.body = name == "lyskom.html" ? "html:\n" + data : data;
  f.recipients = std::move(recipients);
  // Only these flags come from the stored copy; the others stay as the fresh status set them.
  uint32_t keep = TEXT_LETTER | TEXT_ALL_READ | TEXT_MIME | TEXT_ALL_CONFIRMED;
  SetU32(f.text.data(), Text::Flags, GetU32(f.text.data(), Text::Flags) | (GetU32(stored, Text::Flags) & keep));
  for (int field : {Text::ReadTime, Text::ConfirmTime, Text::ChainStart})
    SetI32(f.text.data(), field, GetI32(stored, field));
  // A mark with TextId 0 means the stored copy was read, and StoreText keeps it read.
  f.storedRead = GetI32(mark, Lote::TextId) == 0;
  f.reused = true;
  return true;
}

// The bodies, in batches of at most kBodyBytesInFlight (one text at least);
// with the first batch the authors not met yet and the commented texts
// whose status is not known, and after it the authors of those.
bool cLysKOM::PrefetchBodies() {
  std::vector<long> persons, commented;
  // Appends a number once, keeping first-seen order.
  auto note = [](std::vector<long>& list, long number) {
    if (std::find(list.begin(), list.end(), number) == list.end()) list.push_back(number);
  };
  for (const auto& [textNo, f] : prefetched_) {
    // Null entries (skipped) and reused ones need no body, author or commented status.
    if (!f || f->reused) continue;
    // Author 0 is anonymous and needs no request; persons_ holds those already known.
    if (f->authorNo != 0 && !persons_.count(f->authorNo)) note(persons, f->authorNo);
    long c = f->misc.commentTo;
    // Commented texts whose author is not known yet from statAuthors_.
    if (c && !statAuthors_.count(c)) note(commented, c);
  }
  auto next = prefetched_.begin();
  // The loop runs at least once, even with no body to fetch, so that persons and commented texts
  // are still asked.
  for (bool first = true; first || next != prefetched_.end(); first = false) {
    std::vector<long> batch;
    long bytes = 0;
    for (; next != prefetched_.end(); ++next) {
      const auto& f = next->second;
      if (!f || f->reused) continue;
      long chars = std::max(0L, f->chars);
      // A batch closes when the next body would pass kBodyBytesInFlight, but a batch always takes
      // at least one text. For example, with a limit of 10000 and bodies of 6000 and 5000, each
      // goes in its own batch.
      if (!batch.empty() && bytes + chars > kBodyBytesInFlight) break;
      // Request 25 asks the body from position 0 with length chars.
      if (!SendF("1 25 %li 0 %li\n", next->first, chars)) return false;
      batch.push_back(next->first);
      bytes += chars;
    }
    // Person and commented-status requests follow the first batch's body requests and are read
    // after its bodies, matching the send order.
    if (first) {
      if (!AskPersons(persons)) return false;
      for (long c : commented)
        if (!SendF(version_ < 10 ? "1 26 %li\n" : "1 90 %li\n", c)) return false;
    }
    for (long textNo : batch) {
      bool skip = false;
      if (!ReadBody(*prefetched_[textNo], skip)) return false;
      // A body gone since its status was read becomes null, so GetText passes over it.
      if (skip) prefetched_[textNo] = nullptr;
    }
    if (first) {
      if (!ReadPersons(persons)) return false;
      for (long c : commented)
        if (!ReadCommentedStat(c)) return false;
    }
  }
  // Authors of the commented texts are asked once all their statuses are known. Unknown (-1) and 0
  // authors are left out.
  std::vector<long> authors;
  for (long c : commented) {
    long author = statAuthors_[c];
    if (author > 0 && !persons_.count(author)) note(authors, author);
  }
  return AskPersons(authors) && ReadPersons(authors);
}

// ---- one text ------------------------------------------------------------------------------

namespace {

// The subject is the body's first line: at most 100 characters, up to the
// first control byte.
void SplitSubject(const std::string& body, std::string& subject, std::string& rest) {
  // For example, "Hej\nrad" gives the subject "Hej" and the rest "rad". A body without a newline
  // leaves the rest empty.
  size_t end = 0;
  while (end < body.size() && end < kSubjectMax && uint8_t(body[end]) >= 32) ++end;
  subject = body.substr(0, end);
  size_t nl = body.find('\n');
  rest = nl == std::string::npos ? std::string() : body.substr(nl + 1);
}

void PersonRecord(unsigned char* person, long number, const std::string& name) {
  // The record is zeroed, then filled with the number, a key made of the number in decimal, and
  // the full name.
  std::memset(person, 0, User::Size);
  SetI32(person, User::Number, int32_t(number));
  SetText(person, User::Key, User::KeyCap, std::to_string(number));
  SetText(person, User::FullName, User::FullNameCap, name);
}

}  // namespace

// A person's name from the server (1276 for number 0, 1282 for one it will
// not show) into `person`.
bool cLysKOM::FetchPerson(long number, unsigned char* person) {
  if (number == 0) {
    PersonRecord(person, 0, LoadString(kAnonymous));
    return true;
  }
  // Persons are looked up in persons_ first, so each is asked from the server once per run.
  auto known = persons_.find(number);
  if (known != persons_.end()) {
    std::memcpy(person, known->second.data(), User::Size);
    return true;
  }
  bool shown = false;
  // A request 78 is sent and its reply read at once, which needs nothing else outstanding on the
  // connection.
  if (!SendF("1 78 %li\n", number) || !ReadPersonName(number, person, shown)) return false;
  cAuxList aux;
  // Only a shown person's status is asked.
  if (shown && !GetPersStat(person, false, aux)) return false;
  // A protected person is kept too, so it is not asked again.
  KeepPerson(number, person);
  return true;
}

// The answer to a get-uconf-stat of a person already sent.
bool cLysKOM::ReadPersonName(long number, unsigned char* person, bool& shown) {
  shown = false;
  if (!ReadReplyToken(false)) return false;
  if (ReplyIsError()) {
    if (!Unseen(ReplyError())) {
      ReportReply("GetText");
      return false;
    }
    PersonRecord(person, number, LoadString(kProtected));
    return true;
  }
  std::string name, type;
  long highest;
  // Name, 33 type bits and a highest number are read; only the name is used.
  if (!ReadText(name) || !ReadBits(type, 33) || !ReadNumber(highest) || !EndLine()) return false;
  PersonRecord(person, number, name);
  shown = true;
  return true;
}

void cLysKOM::KeepPerson(long number, const unsigned char* person) {
  std::array<unsigned char, User::Size> copy;
  std::memcpy(copy.data(), person, User::Size);
  persons_[number] = copy;
}

// Name and status of each person, asked together (a person the server will
// not show refuses both).
bool cLysKOM::AskPersons(const std::vector<long>& numbers) {
  for (long number : numbers)
    if (!SendF("1 78 %li\n1 49 %li\n", number, number)) return false;
  return true;
}

bool cLysKOM::ReadPersons(const std::vector<long>& numbers) {
  for (long number : numbers) {
    unsigned char person[User::Size];
    bool shown = false;
    // ReadPersStat is called even for an unshown person, because the server refuses both requests
    // and both replies must be read.
    if (!ReadPersonName(number, person, shown) || !ReadPersStat(person)) return false;
    KeepPerson(number, person);
  }
  return true;
}

// Each recipient as a store key: a known person, else a known conference,
// else looked up on the server (a missing one is dropped).
bool cLysKOM::ResolveRecipients(const cMiscInfo& misc, const cAuxList& aux, cFetched& f) {
  const char* routine = "GetText";
  f.recipients.clear();
  for (const cRecipient& r : misc.recipients) {
    std::array<unsigned char, Rece::Size> rece{};
    // Recipient type 1 becomes cc, type 15 bcc, and any other type a plain recipient.
    uint32_t flags = r.type == 1 ? RECE_CC : r.type == 15 ? RECE_BCC : 0;
    if (r.readAt) {
      flags |= RECE_READ;
      SetI32(rece.data(), Rece::ReadTime, int32_t(r.readAt));
    }
    unsigned char found[User::Size];
    // A person is looked up first; kNotFound falls through to the conference lookup.
    int u = bbs_.GetUserKey(slot_, found, uint32_t(r.conf), 4, false);
    if (u < 0 && u != cBbs::kNotFound) {
      StoreFailed(routine, "GetUserKey");
      return false;
    }
    // Only 0 means a person was found; a positive result also takes the conference path.
    if (u == 0) {
      SetI32(rece.data(), Rece::UserId, GetI32(found, User::Id));
      SetText(rece.data(), Rece::Name, Rece::NameCap, store::GetText(found, User::FullName, User::FullNameCap));
    } else {
      unsigned char conf[Conf::Size];
      int c = bbs_.GetConfNumber(slot_, conf, int32_t(r.conf), false);
      if (c < 0 && c != cBbs::kNotFound) {
        StoreFailed(routine, "GetConfNumber");
        return false;
      }
      if (c != 0) {
        long highest;
        int32_t key;
        bool missing;
        // A conference not in the store is asked with GetConf. A letterbox's key goes into UserId,
        // any other key into ConfId.
        if (!GetConf(r.conf, highest, conf, key, true, true, missing)) return false;
        // A conference the server no longer has is dropped from the recipients.
        if (missing) continue;
        SetI32(rece.data(), GetBit(conf, Conf::Flags, Conf::MailBoxBit) ? Rece::UserId : Rece::ConfId, key);
      } else {
        SetI32(rece.data(), Rece::ConfId, GetI32(conf, Conf::Id));
      }
      SetText(rece.data(), Rece::Name, Rece::NameCap, store::GetText(conf, Conf::Name, Conf::NameCap));
    }
    // A read confirmation from this recipient (aux item 7 by its person).
    for (const auto& item : aux) {
      // The person number is at Data and the confirmation time at Data + 4. When several items
      // match, the last one gives the time.
      if (GetI32(item.data(), Auxi::Tag) == 7 && GetI32(item.data(), Auxi::Data) == r.conf) {
        flags |= RECE_CONFIRMED;
        SetI32(rece.data(), Rece::ConfirmTime, GetI32(item.data(), Auxi::Data + 4));
      }
    }
    SetU32(rece.data(), Rece::Flags, flags);
    f.recipients.push_back(rece);
  }
  return true;
}

// Reads the answer to a text status request (90 or 26) into `f`; `skip`
// when the server will not show the text or it cannot be read past.
bool cLysKOM::ReadTextStat(long textNo, cFetched& f, bool& skip) {
  skip = false;
  if (!ReadReplyToken(false)) return false;
  if (ReplyIsError()) {
    if (Unseen(ReplyError())) {
      // -1 records the author as unknown, so FetchCommented does not ask for this text again.
      statAuthors_[textNo] = -1;
      skip = true;
      return true;
    }
    ReportReply("GetText");
    return false;
  }
  long lines, marks;
  // `lines` goes into the record; `marks` is read only to get past it.
  if (!ReadWhen(f.created) || !ReadNumber(f.authorNo) || !ReadNumber(lines) || !ReadNumber(f.chars) ||
      !ReadNumber(marks) || !ReadMiscInfo(f.misc))
    return false;
  // The author is kept so a later comment on this text needs no further status request.
  statAuthors_[textNo] = f.authorNo;
  if (f.misc.unknownType) {
    // The rest of the status cannot be told apart: the text is passed over
    // with a message, and the next one is fetched.
    if (!EndLine()) return false;
    ReportError("GetText Text %li: unknown misc-info item", textNo);
    skip = true;
    return true;
  }
  // The aux list is cleared first, because a cFetched can be reused for another read.
  f.aux.clear();
  if (!ReadAuxItems(f.aux) || !EndLine()) return false;
  unsigned char* text = f.text.data();
  SetU32(text, Text::Flags, TEXT_GLOBAL);
  SetI32(text, Text::Number, int32_t(textNo));
  SetI32(text, Text::BbsId, GetI32(bbs_rec_, Bbs::Id));
  SetI32(text, Text::Date, int32_t(f.created));
  SetI32(text, Text::Lines, int32_t(lines));
  uint32_t flags = TEXT_GLOBAL;
  for (const auto& item : f.aux) {
    std::string data = store::GetText(item.data(), Auxi::Text, Auxi::TextCap);
    // Tags 1 and 15 copy the item's text into the record (caps 100 and 40); tags 4, 5, 6 and 28
    // add flags. Other tags are ignored.
    switch (GetI32(item.data(), Auxi::Tag)) {
      case 1: SetText(text, Text::ContentType, 100, data); break;
      case 4: flags |= TEXT_NO_COMMENTS; break;
      case 5: flags |= TEXT_PERSONAL; break;
      case 6: flags |= TEXT_CONFIRM; break;
      case 15: SetText(text, Text::Software, 40, data); break;
      case 28: flags |= TEXT_FAQ; break;
      default: break;
    }
  }
  if (f.misc.commentTo) {
    SetI32(text, Text::CommentNo, int32_t(f.misc.commentTo));
    if (f.misc.footnote) flags |= TEXT_FOOTNOTE;
  }
  SetU32(text, Text::Flags, flags);
  // The body stays empty until ReadBody or ReuseStoredCopy fills it.
  f.body.clear();
  return true;
}

// The answer to a get-text: a text deleted since its status was read is
// passed over like one the server never showed.
bool cLysKOM::ReadBody(cFetched& f, bool& skip) {
  skip = false;
  if (!ReadReplyToken(false)) return false;
  if (ReplyIsError()) {
    if (Unseen(ReplyError())) {
      skip = true;
      return true;
    }
    ReportReply("GetText");
    return false;
  }
  std::string body;
  if (!ReadText(body) || !EndLine()) return false;
  // The body is split into subject and rest; see SplitSubject.
  SplitSubject(body, f.subject, f.body);
  return true;
}

// The answer to the status request of a commented text: only its author
// is kept (-1 when the server will not show it).
bool cLysKOM::ReadCommentedStat(long textNo) {
  if (!ReadReplyToken(false)) return false;
  if (ReplyIsError()) {
    // Any code from 9 to 14 is passed over here, not only the ones Unseen accepts.
    if (ReplyError() >= 9 && ReplyError() <= 14) {
      statAuthors_[textNo] = -1;
      return true;
    }
    ReportReply("GetText");
    return false;
  }
  int64_t created;
  long author, lines, chars, marks;
  cMiscInfo misc;
  if (!ReadWhen(created) || !ReadNumber(author) || !ReadNumber(lines) || !ReadNumber(chars) || !ReadNumber(marks) ||
      !ReadMiscInfo(misc) || !EndLine())
    return false;
  // Only the author is kept; the rest of the status is read to get past it.
  statAuthors_[textNo] = author;
  return true;
}

// The commented text's author (the second person of a conference text) and
// the thread's first text.
bool cLysKOM::FetchCommented(cFetched& f) {
  unsigned char* text = f.text.data();
  long commented = f.misc.commentTo;
  if (commented == 0) {
    // A text that comments nothing starts its own thread.
    SetI32(text, Text::ChainStart, GetI32(text, Text::Number));
    return true;
  }
  unsigned char stored[Text::Size] = {};
  int r = bbs_.GetTextGlobal(slot_, int32_t(commented), stored, 0, nullptr, 0, false, false);
  if (r < 0) {
    StoreFailed("GetText", "GetTextGlobal");
    return false;
  }
  // The thread root is the stored commented text's ChainStart when present, otherwise the
  // commented number. For example, if C comments B and B's stored ChainStart is A, C gets A.
  int32_t root = r == 0 && GetI32(stored, Text::ChainStart) ? GetI32(stored, Text::ChainStart) : int32_t(commented);
  SetI32(text, Text::ChainStart, root);
  auto known = statAuthors_.find(commented);
  if (known == statAuthors_.end()) {
    // An unknown author is asked synchronously, which needs nothing else outstanding on the
    // connection.
    if (!SendF(version_ < 10 ? "1 26 %li\n" : "1 90 %li\n", commented) || !ReadCommentedStat(commented))
      return false;
    known = statAuthors_.find(commented);
  }
  // An unshown author leaves the second person all zero.
  if (known->second < 0) {
    std::memset(f.second.data(), 0, User::Size);
    return true;
  }
  return FetchPerson(known->second, f.second.data());
}

bool cLysKOM::GetText(long confNo, long textNo, long local, bool notify) {
  const char* routine = "GetText";
  std::shared_ptr<cFetched> f;
  auto cached = fetched_.find(textNo);
  // A text already handled this run skips all server work and is only stored into this conference.
  bool fresh = cached == fetched_.end();
  if (!fresh) {
    f = cached->second;
  } else {
    auto ahead = prefetched_.find(textNo);
    if (ahead != prefetched_.end()) {
      if (!ahead->second) return true;  // not shown, or gone before its body came
      f = ahead->second;
    } else {
      f = std::make_shared<cFetched>();
      bool skip = false;
      // A text not prefetched is fetched alone: status, reuse check, then body.
      if (!SendF(version_ < 10 ? "1 26 %li\n" : "1 90 %li\n", textNo) || !ReadTextStat(textNo, *f, skip)) return false;
      // Returns true for a skipped text and false when the reuse check failed.
      if (skip || !ReuseStoredCopy(textNo, *f)) return skip;
      if (!f->reused && (!SendF("1 25 %li 0 %li\n", textNo, std::max(0L, f->chars)) || !ReadBody(*f, skip)))
        return false;
      if (skip) return true;
    }
    // A reused text already has its author from the store.
    if (!f->reused && !FetchPerson(f->authorNo, f->author.data())) return false;
  }
  // A text asked for by number (confNo 0) goes to its first recipient's conference.
  if (confNo == 0 && !f->misc.recipients.empty()) confNo = f->misc.recipients.front().conf;
  for (const cRecipient& r : f->misc.recipients)
    if (r.conf == confNo && r.local && local == 0) local = r.local;
  unsigned char conf[Conf::Size];
  int c = bbs_.GetConfNumber(slot_, conf, int32_t(confNo), false);
  if (c < 0 && c != cBbs::kNotFound) {
    StoreFailed(routine, "GetConfNumber");
    return false;
  }
  // Not in the store: the record gets the conference number, and the empty-name check below fills
  // the rest from the server.
  if (c != 0) SetI32(conf, Conf::Number, int32_t(confNo));
  bool letterbox = GetBit(conf, Conf::Flags, Conf::MailBoxBit);
  // A reused copy already has its second person, recipients and read flags.
  if (fresh && f->reused) {
    fetched_[textNo] = f;
  } else if (fresh) {
    unsigned char* text = f->text.data();
    long author = GetI32(f->author.data(), User::Number);
    // By default the second person is the user.
    std::memcpy(f->second.data(), user_, User::Size);
    if (letterbox) {
      SetU32(text, Text::Flags, GetU32(text, Text::Flags) | TEXT_LETTER);
      // A letter the user sent: the second person is its addressee.
      if (author == person_) {
        std::memcpy(f->author.data(), user_, User::Size);
        for (const cRecipient& r : f->misc.recipients)
          if (r.type == 0 && r.conf != person_) {
            if (!FetchPerson(r.conf, f->second.data())) return false;
            break;
          }
      } else if (!f->misc.recipients.empty() && f->misc.recipients.back().conf == person_ &&
                 f->misc.recipients.back().readAt) {
        SetU32(text, Text::Flags, GetU32(text, Text::Flags) | TEXT_ALL_READ);
        SetI32(text, Text::ReadTime, int32_t(f->misc.recipients.back().readAt));
      }
    } else if (!FetchCommented(*f)) {
      return false;
    }
    if (!ResolveRecipients(f->misc, f->aux, *f)) return false;
    MarkAllRead(*f);
    fetched_[textNo] = f;
  }
  if (store::GetText(conf, Conf::Name, Conf::NameCap).empty()) {
    cAuxList confAux;
    if (!GetConfStat(conf, confAux)) return false;
  }
  // StoreText returns 1 when the text was newly stored, 0 when it was filtered out or stored
  // before, and -1 on failure.
  int stored = StoreText(*f, conf, notify);
  if (stored < 0) return false;
  // The local is marked even when nothing was stored, so the read marks cover filtered and known
  // texts.
  marks_[confNo].push_back(local);
  // Counting, notices and sounds happen only for a newly stored text.
  if (stored > 0) {
    CountFetched();
    PostThreadMessage(UM_TEXT_CHANGED, GetI32(conf, Conf::Id), GetI32(bbs_rec_, Bbs::Id));
    PostThreadMessage(UM_CONF_CHANGED, confNo, 0);
    if (soundsOn_ && IsOnline()) {
      PlaySoundEvent(letterbox ? kSoundLetter : kSoundText);
      PostThreadMessage(UM_RUN_ENDED, 0, 0);
    }
  }
  ForgetAnnounced(textNo, confNo, local);
  return true;
}

// Every recipient read it (rec-time for all), every one confirmed it.
void cLysKOM::MarkAllRead(cFetched& f) {
  // No recipients leaves the flags and times unchanged.
  if (f.recipients.empty()) return;
  bool allRead = true, allConfirmed = true;
  int32_t lastRead = 0, lastConfirmed = 0;
  for (const auto& rece : f.recipients) {
    uint32_t flags = GetU32(rece.data(), Rece::Flags);
    allRead = allRead && (flags & RECE_READ);
    allConfirmed = allConfirmed && (flags & RECE_CONFIRMED);
    // The latest times win. For example, two recipients read at 100 and 150 give ReadTime 150, but
    // only if both have the read flag.
    lastRead = std::max(lastRead, GetI32(rece.data(), Rece::ReadTime));
    lastConfirmed = std::max(lastConfirmed, GetI32(rece.data(), Rece::ConfirmTime));
  }
  unsigned char* text = f.text.data();
  if (allRead) {
    SetU32(text, Text::Flags, GetU32(text, Text::Flags) | TEXT_ALL_READ);
    SetI32(text, Text::ReadTime, lastRead);
  }
  if (allConfirmed) {
    SetU32(text, Text::Flags, GetU32(text, Text::Flags) | TEXT_ALL_CONFIRMED);
    SetI32(text, Text::ConfirmTime, lastConfirmed);
  }
}

// The text, its recipients and its parts in one transaction, between the
// two passes of the rule filter. 1 stored, 0 not stored (filtered out or
// stored before), -1 failed (reported).
int cLysKOM::StoreText(cFetched& f, unsigned char* conf, bool notify) {
  const char* routine = "GetText";
  // Copies are used so the cached records in f stay unchanged for the same text in other
  // conferences.
  std::array<unsigned char, Text::Size> text = f.text;
  std::array<unsigned char, User::Size> author = f.author, second = f.second;
  unsigned char subj[Subj::Size] = {};
  SetText(subj, Subj::Text, Subj::TextCap, f.subject);
  cFilterText in;
  in.text = text.data();
  in.author = author.data();
  in.subject = f.subject;
  in.body = f.body.data();
  in.bodyLen = f.body.size();
  // The first filter pass runs before storing. The ignore bit stores nothing, but GetText still
  // marks the local.
  int bits = bbs_.RuleFilter(slot_, in, conf, false);
  if (bits < 0) {
    StoreFailed(routine, "FilterText");
    return -1;
  }
  if (bits & FILTER_BIT_IGNORE) return 0;
  // The text is stored as read when the filter says so or when the stored copy was read.
  bool read = (bits & FILTER_BIT_READ) != 0 || f.storedRead;
  if (bbs_.BeginTrans() < 0) {
    StoreFailed(routine, "BeginTrans");
    return -1;
  }
  bool letterbox = GetBit(conf, Conf::Flags, Conf::MailBoxBit);
  int r = letterbox ? bbs_.AddMail(slot_, false, false, second.data(), subj, author.data(), text.data(), nullptr,
                                   read, conf)
                    : bbs_.AddText(slot_, false, second.data(), conf, subj, author.data(), text.data(), read);
  if (r < 0) {
    StoreFailed(routine, letterbox ? "AddMail" : "AddText");
    return -1;
  }
  // Any non-negative result other than 0 means the text was there before: the transaction is
  // committed without parts and 0 is returned.
  bool added = r == 0;
  if (added && !StoreTextParts(f, text.data(), author.data(), conf, notify)) return -1;
  if (bbs_.CommitTrans() < 0) {
    StoreFailed(routine, "CommitTrans");
    return -1;
  }
  if (!added) return 0;
  // The second pass runs after the commit, on the record as the add left it.
  in.text = text.data();
  if (bbs_.RuleFilter(slot_, in, conf, true) < 0) {
    StoreFailed(routine, "FilterText");
    return -1;
  }
  return 1;
}

bool cLysKOM::StoreTextParts(cFetched& f, unsigned char* text, const unsigned char* author, const unsigned char* conf,
                             bool notify) {
  const char* routine = "GetText";
  // When the conference record has flag 0x1000 and notify is set (GetNews texts), OPT_LIST_CONFS
  // is turned on both in the stored user and in user_.
  if ((GetU32(conf, Conf::Flags) & 0x1000) && notify) {
    unsigned char own[User::Size];
    if (bbs_.GetUserKey(slot_, own, uint32_t(GetI32(user_, User::Id)), 3, false) < 0) {
      StoreFailed(routine, "GetUserKey");
      return false;
    }
    SetU32(own, User::Settings, GetU32(own, User::Settings) | OPT_LIST_CONFS);
    if (bbs_.UpdUser(slot_, own) < 0) {
      StoreFailed(routine, "UpdUser");
      return false;
    }
    std::memcpy(user_, own, User::Size);
  }
  std::vector<unsigned char> list;
  int32_t authorId = GetI32(author, User::Id);
  for (const auto& rece : f.recipients) {
    uint32_t flags = GetU32(rece.data(), Rece::Flags);
    // The author's own entry is left out when it is the only plain recipient or the text is a
    // letter.
    bool own = authorId && GetI32(rece.data(), Rece::UserId) == authorId;
    bool alone = f.recipients.size() == 1 && !(flags & (RECE_CC | RECE_BCC));
    if (own && (alone || (GetU32(text, Text::Flags) & TEXT_LETTER))) continue;
    list.insert(list.end(), rece.begin(), rece.end());
  }
  // The entry count is the byte length divided by Rece::Size.
  if (!list.empty() && bbs_.ReceTextGlobal(slot_, text, list.data(), int(list.size() / Rece::Size), false) < 0) {
    StoreFailed(routine, "ReceTextGlobal");
    return false;
  }
  return StoreBody(f, text);
}

bool cLysKOM::AddPart(const std::string& name, uint32_t flags, const std::string& data) {
  unsigned char header[Object::Size] = {};
  SetU32(header, Object::Flags, flags);
  SetText(header, Object::Name, Object::NameCap, name);
  // Only a result of 0 counts as success.
  if (bbs_.AddObject(slot_, header, reinterpret_cast<const unsigned char*>(data.data()), int(data.size()), 0, 0,
                     false) == 0)
    return true;
  StoreFailed("GetText", "AddObject");
  return false;
}

bool cLysKOM::StoreBody(cFetched& f, unsigned char* text) {
  // An HTML body is stored as one part without its six-byte `html:` prefix.
  if (StartsWith(f.body, "html:\n")) return AddPart("lyskom.html", 0, f.body.substr(6));
  // A body without the `mime:` prefix is stored whole as one plain part.
  if (!StartsWith(f.body, "mime:\n")) return AddPart("lyskom.txt", 0, f.body);
  mime::cMime mime;
  size_t at = 6;
  bool header = true;
  // Header lines run up to the first empty line. After that, each line goes to the MIME decoder,
  // and a last line without a newline ends the loop. For example, "mime:\nContent-Type:
  // text/plain\n\nHej" gives one header and the body line "Hej".
  while (at <= f.body.size()) {
    size_t nl = f.body.find('\n', at);
    size_t end = nl == std::string::npos ? f.body.size() : nl;
    std::string_view line(f.body.data() + at, end - at);
    at = end + 1;
    if (header) {
      if (line.empty()) {
        header = false;
      } else if ((line[0] == ' ' || line[0] == '\t') && mime.Continuation() == 1) {
        mime.AddParam(line, 0);
      } else if (line.size() > 13 && strncasecmp(line.data(), "Mime-Version:", 13) == 0) {
        // Header names are matched without case and need at least one byte after the colon. Other
        // headers are ignored.
        SetU32(text, Text::Flags, GetU32(text, Text::Flags) | TEXT_MIME);
      } else if (line.size() > 13 && strncasecmp(line.data(), "Content-Type:", 13) == 0) {
        mime.SetContentType(line.substr(13), 0);
      } else if (line.size() > 26 && strncasecmp(line.data(), "Content-Transfer-Encoding:", 26) == 0) {
        mime.SetEncoding(line.substr(26), 0);
      }
      continue;
    }
    if (mime.AddLine(line) < 0) {
      ReportError("GetText StoreData  Out of memory");
      return false;
    }
    if (nl == std::string::npos) break;
  }
  // lyskom.txt is passed to End as a name.
  if (mime.End("lyskom.txt") < 0) {
    ReportError("GetText EndData  Out of memory");
    return false;
  }
  for (int i = 0; i < mime.PartCount(); ++i)
    if (mime.PartSize(i) > 0 && !AddPart(mime.PartName(i), mime.PartFlags(i), mime.PartData(i))) return false;
  return true;
}

// ---- a text by number ----------------------------------------------------------------------

// A number that is no number, or a text the server refuses, is marked
// failed in the queue and the run goes on; a broken connection ends it.
bool cLysKOM::GetGlobalText(bool& handled) {
  long number = 0;
  // The argument must be a number. The text is fetched with conference 0, local 0 and no notice.
  bool ok = IsNumberText(arg1_, &number) && GetText(0, number, 0, false);
  if (ok) return true;
  // A closed connection, or StoreIsSafe saying no, ends the run.
  if (!conn_->IsOpen() || !StoreIsSafe()) return false;
  handled = false;
  // A parsed number reports line_. Anything else reports the argument cut to 40 characters.
  std::string why = number ? line_ : "Not a text number: " + arg1_.substr(0, 40);
  // A result of 0 from CmdErr lets the run go on.
  if (cmd_->CmdErr(why) == 0) return true;
  StoreFailed("GetGlobalText", "CmdErr");
  return false;
}
