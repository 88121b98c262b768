// cNews: the group lists (LIST, NEWGROUPS) and the fetching of new
// articles into the store.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "app/Hooks.h"
#include "app/Strings.h"
#include "clients/News.h"
#include "mime/HeaderUtil.h"
#include "store/Bbs.h"
#include "store/Filter.h"

using namespace store;

namespace {

constexpr int kListAll = 1330;   // "Hämtar info om alla möten"
constexpr int kListNew = 1333;   // "Hämtar info om nya möten"
constexpr int kFetching = 1331;  // "Hämtar alla nya texter"
constexpr int kNoSender = 1334;  // "Avsändare saknas"
constexpr int kNoId = 1335;      // "Messageid saknas"
// The largest value an int32_t holds, so every number ParseArticleNumber accepts fits the 32-bit
// fields it is later written to with SetI32.
constexpr long kMaxArticle = 2147483647L;  // article numbers are 31-bit

// A decimal number of at most 10 digits in [0, kMaxArticle]; false for
// anything else.
bool ParseArticleNumber(const std::string& word, long& value) {
  // At most ten digits keeps the long long accumulator far from overflow before the range check:
  // "9999999999" still fits, and "2147483648" is parsed in full and only then refused.
  if (word.empty() || word.size() > 10) return false;
  long long v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > kMaxArticle) return false;
  value = long(v);
  return true;
}

// Returns at most `count` words, split at blanks or tabs with leading and repeated separators
// skipped; the rest of the line is never read. Example: "211 1200 100 1299 misc.test" with count 5
// gives "211", "1200", "100", "1299", "misc.test".
std::vector<std::string> Words(const std::string& line, size_t count) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (words.size() < count) {
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string::npos) break;
    size_t end = line.find_first_of(" \t", pos);
    words.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end;
  }
  return words;
}

// A group name as a server lists it: printable, no blank, and whole in a
// conference name (a cut name would be another group).
bool UsableGroupName(const std::string& name) {
  // A name of NameCap bytes or more is refused rather than cut. Control bytes, blanks, DEL and
  // commas are refused too.
  if (name.empty() || name.size() >= size_t(Conf::NameCap)) return false;
  for (unsigned char c : name)
    if (c <= ' ' || c == 127 || c == ',') return false;
  return true;
}

// Status codes followed by a dot-terminated block. Drain uses this list to know whether a
// pipelined answer still has lines to skip after its status line.
bool MultiLineReply(int code) {
  return code == 100 || code == 101 || code == 215 || code == 220 || code == 221 || code == 222 ||
         code == 224 || code == 225 || code == 230 || code == 231;
}

}  // namespace

// A snapshot of one followed conference record taken by FollowedGroups, with its id and name read
// out. Callers copy `conf` again before handing it to RuleFilter or AddText, so the snapshot
// itself stays unchanged for every article of the group.
struct cNews::cGroupRef {
  std::vector<unsigned char> conf;
  int32_t id = 0;
  std::string name;
};

// `available` false sends FetchGroup to the HEAD/BODY path. `trusted` false means some line could
// not be read, and every number in the range is then asked for.
struct cNews::cOverview {
  bool available = false;  // the server gave overview data
  bool trusted = true;     // every line could be read
  struct cEntry {
    long number;
    std::string id, date;
  };
  std::vector<cEntry> entries;
};

// ---- group lists ----------------------------------------------------------------------

bool cNews::ListConf(bool onlyNew) {
  // Names the routine in error reports, so the two list kinds can be told apart.
  const char* routine = onlyNew ? "NewConf" : "ListConf";
  std::string reply;
  int expected;
  if (onlyNew) {
    ShowStatus(kListNew);
    // The time of the last check comes from the user record. Zero, a negative value or a time
    // gmtime_r cannot convert falls back to now, so a first run asks only for groups created from
    // now on.
    int64_t now = CurrentTime();
    time_t since = time_t(GetI32(user_, User::ConfCheckTime));
    struct tm tm;
    if (since <= 0 || !gmtime_r(&since, &tm)) {
      since = time_t(now);
      if (!gmtime_r(&since, &tm)) {
        ReportError("NewConf gmtime");
        return false;
      }
    }
    char request[64];
    // NEWGROUPS takes yymmdd hhmmss. tm_year % 100 gives the two-digit year, and tm_mon counts
    // from 0, hence the +1.
    std::snprintf(request, sizeof request, "NEWGROUPS %02i%02i%02i %02i%02i%02i GMT", tm.tm_year % 100, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cmd_->SetText(long(now), "");
    if (!Request(request, reply)) return false;
    expected = 231;
  } else {
    ShowStatus(kListAll);
    if (!Request("LIST", reply)) return false;
    expected = 215;
  }
  // Any other code ends the listing with an error before a single line is read. A 480 was already
  // answered inside Request.
  if (ReplyCode(reply) != expected) {
    ReportError("%s %s", routine, reply.c_str());
    return false;
  }
  // One time stamp, taken after the reply, is written to every conference of this listing.
  int64_t seen = CurrentTime();
  long count = 0;
  for (;;) {
    std::string line;
    bool end = false;
    if (!conn_->ReadDotLine(line, end, false)) return false;
    if (end) break;
    // Only the first word of a LIST or NEWGROUPS line is used. Unusable names are skipped without
    // being counted or stored.
    std::string name = line.substr(0, line.find_first_of(" \t"));
    if (!UsableGroupName(name)) continue;
    SetStatusText("%li  %s", ++count, name.c_str());
    unsigned char conf[Conf::Size] = {};
    SetText(conf, Conf::Name, Conf::NameCap, name);
    SetI32(conf, Conf::SeenTime, int32_t(seen));
    // A negative result is a store failure. Zero means a new conference, which is counted. For any
    // other result, a conference with GoneBit set has the bit cleared and its record updated.
    int r = bbs_.AddConf(slot_, conf, false, -1);
    if (r < 0) {
      StoreFailed(routine, "AddConf");
      return false;
    }
    if (r == 0) {
      CountNewConf();
    } else if (GetBit(conf, Conf::Flags, Conf::GoneBit)) {
      // Listed again: the group is back.
      SetBit(conf, Conf::Flags, Conf::GoneBit, false);
      if (bbs_.UpdConf(slot_, conf, false) < 0) {
        StoreFailed(routine, "UpdConf");
        return false;
      }
    }
  }
  // The work of the whole listing is flushed once at its end.
  return FlushLong(routine);
}

// ---- fetching -------------------------------------------------------------------------

bool cNews::GetNews() {
  ShowStatus(kFetching);
  std::vector<cGroupRef> groups;
  if (!FollowedGroups(groups)) return false;
  // A group that only refuses comes back true through GroupError, so the loop goes on. Only
  // connection or store failures stop the remaining groups.
  for (const auto& group : groups)
    if (!FetchGroup(group)) return false;
  return FlushLong("GetNews");
}

// The member conferences of the user's folders, read before any article
// is stored (storing moves the slot's cursors).
bool cNews::FollowedGroups(std::vector<cGroupRef>& groups) {
  int folders = bbs_.CntGroup(slot_, 1);  // folders holding groups the user follows
  if (folders < 0) {
    StoreFailed("GetNews", "CntGroup");
    return false;
  }
  for (int i = 0; i < folders; ++i) {
    unsigned char group[Group::Size];
    if (bbs_.GetGroup(slot_, group, i, 1, true) < 0) {
      StoreFailed("GetNews", "SetGroup");
      return false;
    }
    int confs = bbs_.CntConf(slot_, 1);
    if (confs < 0) {
      StoreFailed("GetNews", "CntConf");
      return false;
    }
    for (int j = 0; j < confs; ++j) {
      cGroupRef ref;
      ref.conf.assign(Conf::Size, 0);
      if (bbs_.GetConf(slot_, ref.conf.data(), j, 1, false, false) < 0) {
        StoreFailed("GetNews", "GetConf");
        return false;
      }
      // Mailbox conferences are not news groups and are left out.
      if (GetBit(ref.conf.data(), Conf::Flags, Conf::MailBoxBit)) continue;
      ref.id = GetI32(ref.conf.data(), Conf::Id);
      ref.name = GetText(ref.conf.data(), Conf::Name, Conf::NameCap);
      groups.push_back(std::move(ref));
    }
  }
  return true;
}

// The refusal is noted and true is returned, so the caller moves on to the next group and the
// connection stays in use.
bool cNews::GroupError(const cGroupRef& group, const std::string& reply) {
  NoteFailure("GetNews " + group.name + " " + reply);
  return true;
}

bool cNews::FetchGroup(const cGroupRef& group) {
  SetStatusText("%s", group.name.c_str());
  unsigned char loco[Loco::Size];
  int r = bbs_.GetLocoKey(slot_, loco, group.id);
  // With no membership record the user does not follow this group, and it is passed over without a
  // request.
  if (r == cBbs::kNotFound) return true;
  if (r < 0) {
    StoreFailed("GetNews", "GetLocoKey");
    return false;
  }
  // Reloads user_ so that FetchLimit, read below, is current for this group.
  if (bbs_.GetUserKey(slot_, user_, uint32_t(GetI32(lubbs_, Lubbs::UserId)), 3, false) < 0) {
    StoreFailed("GetNews", "GetUserKey");
    return false;
  }
  std::string reply;
  if (!Request("GROUP " + group.name, reply)) return false;
  int code = ReplyCode(reply);
  bool gone = code == 411;
  if (code != 211 && !gone) return GroupError(group, reply);
  // GoneBit is rewritten only when the answer disagrees with the snapshot. The record is re-read
  // by id inside its own transaction, so its other fields are current.
  if (gone != GetBit(group.conf.data(), Conf::Flags, Conf::GoneBit)) {
    unsigned char conf[Conf::Size];
    std::memcpy(conf, group.conf.data(), sizeof conf);
    if (bbs_.BeginTrans() < 0) {
      StoreFailed("GetNews", "BeginTrans");
      return false;
    }
    if (bbs_.GetConfKey(slot_, conf, uint32_t(group.id), 1, false) < 0) {
      StoreFailed("GetNews", "GetConf");
      return false;
    }
    SetBit(conf, Conf::Flags, Conf::GoneBit, gone);
    if (bbs_.UpdConf(slot_, conf, false) < 0) {
      StoreFailed("GetNews", "UpdConf");
      return false;
    }
    if (bbs_.CommitTrans() < 0) {
      StoreFailed("GetNews", "CommitTrans");
      return false;
    }
  }
  if (gone) return true;
  // A 211 reply reads "211 count first last name". Example: "211 1200 100 1299 misc.test" gives
  // count 1200, first 100 and last 1299.
  std::vector<std::string> words = Words(reply, 5);
  long count = 0, first = 0, last = 0;
  if (words.size() < 4 || !ParseArticleNumber(words[1], count) || !ParseArticleNumber(words[2], first) ||
      !ParseArticleNumber(words[3], last))
    return GroupError(group, reply);
  long next = GetI32(loco, Loco::Next);
  // Starts at the membership's next number, so stored articles are not asked for again. With next
  // 1250, first becomes 1250.
  if (next > first) first = next;
  // A first of 0 (an empty group) or last below first leaves nothing to fetch, and next is not
  // moved.
  if (first == 0 || last < first) return true;
  // The membership's own limit wins when its bit is set and it is at least 1; otherwise the
  // service limit applies if it is at least 1. Only the newest `limit` numbers are kept.
  long limit = 0;
  long own = GetI32(loco, Loco::OwnLimit);
  long service = GetI32(user_, User::FetchLimit);
  if (GetBit(loco, Loco::Flags, Loco::OwnLimitBit) && own >= 1)
    limit = own;
  else if (service >= 1)
    limit = service;
  // Example: first 1250, last 1299, limit 20: 49 >= 20, so first becomes 1280 and 20 articles
  // remain.
  if (limit > 0 && last - first >= limit) first = last - limit + 1;

  cOverview over;
  if (!ReadOverview(group, first, last, over)) return false;
  if (!over.available) {
    // Caps the walk at kMaxRange numbers. Example: first 1 and last 3000000 give first 2000001.
    if (last - first >= kMaxRange) first = last - kMaxRange + 1;
    return FetchByHead(group, first, last);
  }
  std::vector<long> wanted;
  if (!over.trusted) {
    // Lines that could not be read say nothing about which articles
    // exist: every number is asked for.
    if (last - first >= kMaxRange) first = last - kMaxRange + 1;
    for (long n = first; n <= last; ++n) wanted.push_back(n);
    return FetchListed(group, wanted, last);
  }
  // Entries with a message-id are checked against the store through a probe record, and duplicates
  // are dropped without an Advance of their own. FetchListed's final Advance(last + 1) moves past
  // them. Entries without an id are always fetched.
  for (const auto& e : over.entries) {
    if (!e.id.empty()) {
      unsigned char probe[Text::Size] = {};
      SetI32(probe, Text::Number, cArticleHeader::MessageIdNumber(e.id));
      SetI32(probe, Text::Date, int32_t(mime::ParseDate(e.date)));
      SetText(probe, Text::Ident, Text::IdentCap, e.id);
      bool duplicate = false;
      if (CheckDuplicate(probe, duplicate) < 0) return false;
      if (duplicate) continue;
    }
    wanted.push_back(e.number);
  }
  return FetchListed(group, wanted, last);
}

bool cNews::ReadOverview(const cGroupRef& group, long first, long last, cOverview& over) {
  // XOVER is asked once per connection. After it has failed, the overview is never requested
  // again, and `over` stays unavailable.
  if (!overview_ && xoverTried_ && !xover_) return true;
  char request[64];
  std::snprintf(request, sizeof request, "%s %li-%li", overview_ ? "OVER" : "XOVER", first, last);
  std::string reply;
  if (!Request(request, reply)) return false;
  int code = ReplyCode(reply);
  if (!overview_ && !xoverTried_) {
    xoverTried_ = true;
    // The first XOVER answer decides xover_. A 423 (empty range) also counts as support.
    xover_ = code == 224 || code == 423;
  }
  if (code == 423) {  // no article in the range
    over.available = true;
    return true;
  }
  // Any other code leaves `available` false, so FetchGroup falls back to HEAD and BODY.
  if (code != 224) return true;
  over.available = true;
  // Numbers must rise strictly and lie in [first, last]. A line out of order or out of range is
  // dropped and marks the whole overview untrusted.
  long previous = first - 1;
  for (;;) {
    std::string line;
    bool end = false;
    if (!conn_->ReadDotLine(line, end, false)) return false;
    if (end) return true;
    size_t tab = line.find('\t');
    long number = 0;
    if (tab == std::string::npos || !ParseArticleNumber(line.substr(0, tab), number) || number <= previous ||
        number > last) {
      over.trusted = false;
      continue;
    }
    // Fields: number, subject, from, date, message-id, references, ...
    std::string fields[5];
    size_t pos = 0;
    // Splits on tabs: fields[3] is the date and fields[4] the message-id. A line that ends before
    // the fifth field is still kept but marks the overview untrusted. Example:
    // "1280\tSubj\tfrom\tdate\t<a@b>\trefs" yields 1280, "date" and "<a@b>".
    for (int f = 0; f < 5; ++f) {
      size_t end2 = line.find('\t', pos);
      fields[f] = line.substr(pos, end2 == std::string::npos ? std::string::npos : end2 - pos);
      if (end2 == std::string::npos) {
        pos = line.size();
        if (f < 4) over.trusted = false;
        break;
      }
      pos = end2 + 1;
    }
    previous = number;
    // The id is cut to IdentCap - 1 bytes, the same length it would have once stored in a text
    // record.
    over.entries.push_back({number, fields[4].substr(0, size_t(Text::IdentCap - 1)), fields[3]});
  }
}

// Method: up to kWindow ARTICLE requests are out at a time; each answer is
// read whole, stored, and answered by the next request, so the server
// never waits for a round trip. Answers come in request order.
bool cNews::FetchListed(const cGroupRef& group, const std::vector<long>& numbers, long last) {
  size_t sent = 0, done = 0;
  auto sendMore = [&]() {
    // Keeps sent - done, the number of requests not yet answered, at or below kWindow.
    while (sent < numbers.size() && sent - done < size_t(kWindow)) {
      if (!conn_->WriteString("ARTICLE " + std::to_string(numbers[sent]) + "\r\n")) return false;
      ++sent;
    }
    return true;
  };
  if (!sendMore()) return false;
  while (done < numbers.size()) {
    long n = numbers[done];
    SetStatusText("%li/%li  %s", n, last, group.name.c_str());
    std::string reply;
    if (!ReadReply(reply)) return false;
    ++done;
    int code = ReplyCode(reply);
    // A missing article (423, 430) is finished by moving next past it.
    if (code == 423 || code == 430) {
      if (!Advance(group, n + 1)) return false;
    } else if (code == 220) {
      bool complete = false;
      if (!ReadArticle(false, complete)) return false;
      bool skip = false;
      // The filter sees the whole article here, since the body was already read. A skipped article
      // is freed and passed over.
      int bits = CheckBeforeBody(group, skip);
      if (bits < 0) return false;
      if (skip) {
        mime_.Free();
        if (!Advance(group, n + 1)) return false;
      } else if (!StoreArticle(group, n, bits)) {
        return false;
      }
    } else {
      // Any other answer ends the group without advancing, so next stays at n for the next run.
      // The answers to requests still outstanding are read by Drain, and its result decides
      // whether the run goes on.
      GroupError(group, reply);
      return Drain(int(sent - done));
    }
    if (!sendMore()) return false;
  }
  // Moves next past `last`, which covers duplicates dropped before the list was built and an empty
  // list.
  return Advance(group, last + 1);
}

// Without overview data: HEAD, then BODY when the article is wanted.
bool cNews::FetchByHead(const cGroupRef& group, long first, long last) {
  for (long n = first; n <= last; ++n) {
    SetStatusText("%li/%li  %s", n, last, group.name.c_str());
    std::string reply;
    if (!Request("HEAD " + std::to_string(n), reply)) return false;
    int code = ReplyCode(reply);
    if (code == 423 || code == 430) {
      if (!Advance(group, n + 1)) return false;
      continue;
    }
    // Any other answer ends the group at n, without advancing.
    if (code != 221) return GroupError(group, reply);
    bool complete = false;
    if (!ReadArticle(true, complete)) return false;
    bool skip = false;
    int bits = CheckBeforeBody(group, skip);
    if (bits < 0) return false;
    if (!skip) {
      if (!Request("BODY " + std::to_string(n), reply)) return false;
      code = ReplyCode(reply);
      if (code == 222) {
        if (!ReadBodyLines()) return false;
      } else if (code == 423 || code == 430) {
        skip = true;  // gone between the two requests
      } else {
        mime_.Free();
        return GroupError(group, reply);
      }
    }
    if (skip) {
      mime_.Free();
      if (!Advance(group, n + 1)) return false;
      continue;
    }
    // In head-only mode ReadArticle returns before ending the mime data, so it is ended here once
    // the body is in.
    if (mime_.End("news.txt") < 0) {
      ReportError("GetNews EndData  Out of memory");
      return false;
    }
    if (!StoreArticle(group, n, bits)) return false;
  }
  return true;
}

// The header block (and with `headOnly` false the body) of an answer
// whose status line was read. `complete`: the body was read too.
bool cNews::ReadArticle(bool headOnly, bool& complete) {
  complete = false;
  // Clears the header and body text left over from the previous article.
  header_.Reset(true);
  body_.clear();
  bool ended = false;
  for (;;) {
    std::string line;
    if (!conn_->ReadDotLine(line, ended, true)) return false;
    // For a full article the empty line ends the header and the body follows. In head-only mode
    // the lines are read up to the terminating ".".
    if (ended || (!headOnly && line.empty())) break;
    header_.AddLine(line);
  }
  // Fills in the current time and the two loaded texts where the article has no sender or no
  // message-id.
  header_.Finish(CurrentTime(), LoadString(kNoSender), LoadString(kNoId));
  if (headOnly) return true;
  // An article of header lines only ends at "." without an empty line.
  if (!ended && !ReadBodyLines()) return false;
  if (mime_.End("news.txt") < 0) {
    ReportError("GetNews EndData  Out of memory");
    return false;
  }
  complete = true;
  return true;
}

bool cNews::ReadBodyLines() {
  for (;;) {
    std::string line;
    bool end = false;
    if (!conn_->ReadDotLine(line, end, true)) return false;
    if (end) return true;
    if (mime_.AddLine(line) < 0) {
      ReportError("GetNews StoreData  Out of memory");
      return false;
    }
  }
}

bool cNews::SkipBlock() {
  for (;;) {
    std::string line;
    bool end = false;
    if (!conn_->ReadDotLine(line, end, true)) return false;
    if (end) return true;
  }
}

// Reads the answers still due to pipelined requests, so the next request
// meets a server that has said everything.
bool cNews::Drain(int outstanding) {
  // Each outstanding answer has its status line read with ReadLine, not ReadReply. Multi-line
  // answers then have their block skipped, so the connection is in step again.
  for (int i = 0; i < outstanding; ++i) {
    std::string reply;
    if (!conn_->ReadLine(reply, false)) return false;
    if (MultiLineReply(ReplyCode(reply)) && !SkipBlock()) return false;
  }
  return true;
}

// The duplicate check and the rule filter before the body counts: the
// filter's bits, `skip` when the article is not to be stored; -1 on a store
// failure (reported).
int cNews::CheckBeforeBody(const cGroupRef& group, bool& skip) {
  skip = false;
  bool duplicate = false;
  // A duplicate is skipped with no filter bits.
  if (CheckDuplicate(header_.Text(), duplicate) < 0) return -1;
  if (duplicate) {
    skip = true;
    return 0;
  }
  cFilterText in;
  in.text = header_.Text();
  in.author = header_.Author();
  in.subject = header_.Subject();
  in.header = header_.Raw().data();
  in.headerLen = header_.Raw().size();
  // RuleFilter gets a writable copy, so the group's snapshot is not changed between articles.
  std::vector<unsigned char> conf = group.conf;
  int bits = bbs_.RuleFilter(slot_, in, conf.data(), false);
  if (bits < 0) {
    StoreFailed("GetNews", "FilterText");
    return -1;
  }
  // The ignore bit means the article is not stored. The bits are passed on to StoreArticle.
  skip = (bits & FILTER_BIT_IGNORE) != 0;
  return bits;
}

bool cNews::StoreArticle(const cGroupRef& group, long number, int filterBits) {
  unsigned char* text = header_.Text();
  // The text record carries the article's number in the group.
  SetI32(text, Text::Order, int32_t(number));
  std::vector<unsigned char> conf = group.conf;
  cFilterText in;
  in.text = text;
  in.author = header_.Author();
  in.subject = header_.Subject();
  in.header = header_.Raw().data();
  in.headerLen = header_.Raw().size();
  // This second filter pass also sees the first body part, which the pass in CheckBeforeBody did
  // not. Bits from that earlier pass are ORed in below, so an ignore or read decision made on the
  // header alone still holds.
  if (mime_.PartCount() > 0) {
    in.body = mime_.PartData(0).data();
    in.bodyLen = mime_.PartData(0).size();
  }
  int bits = bbs_.RuleFilter(slot_, in, conf.data(), false);
  if (bits < 0) {
    StoreFailed("GetNews", "FilterText");
    return false;
  }
  bits |= filterBits;
  bool added = false;
  if (!(bits & FILTER_BIT_IGNORE)) {
    if (bbs_.BeginTrans() < 0) {
      StoreFailed("GetNews", "BeginTrans");
      return false;
    }
    unsigned char subj[Subj::Size] = {};
    SetText(subj, Subj::Text, Subj::TextCap, header_.Subject());
    // AddText receives a zeroed user record.
    std::vector<unsigned char> commented(User::Size, 0);
    int r = bbs_.AddText(slot_, false, commented.data(), conf.data(), subj, header_.Author(), text,
                         (bits & FILTER_BIT_READ) != 0);
    if (r < 0) {
      StoreFailed("GetNews", "AddText");
      return false;
    }
    // Only a result of 0 means the text was added. Otherwise no objects are written, but the
    // transaction is still committed.
    added = r == 0;
    if (added) {
      // The groups it went to, when it went to more than this one.
      std::vector<std::vector<unsigned char>> entries;
      for (const auto& name : header_.Groups()) {
        unsigned char known[Conf::Size] = {};
        SetText(known, Conf::Name, Conf::NameCap, name);
        int found = bbs_.GetConfName(slot_, known, false);
        if (found < 0 && found != cBbs::kNotFound) {
          StoreFailed("GetNews", "GetConfName");
          return false;
        }
        if (found != 0) continue;
        std::vector<unsigned char> rece(Rece::Size, 0);
        SetI32(rece.data(), Rece::ConfId, GetI32(known, Conf::Id));
        SetText(rece.data(), Rece::Name, Rece::NameCap, name);
        entries.push_back(std::move(rece));
      }
      if (entries.size() >= 2)
        for (auto& rece : entries)
          if (bbs_.AddRece(slot_, rece.data(), false) < 0) {
            StoreFailed("GetNews", "AddRece");
            return false;
          }
      unsigned char head[Object::Size] = {};
      SetU32(head, Object::Flags, outgoing::OBJECT_HEADER);
      SetText(head, Object::Name, Object::NameCap, "header.txt");
      const std::string& raw = header_.Raw();
      if (bbs_.AddObject(slot_, head, reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()), 0, 0,
                         false) < 0) {
        StoreFailed("GetNews", "AddObject");
        return false;
      }
      for (int i = 0; i < mime_.PartCount(); ++i) {
        const mime::cMimePart& part = mime_.Part(i);
        unsigned char ph[Object::Size] = {};
        uint32_t flags = part.Flags() | (part.uuencoded ? 0x10u : 0u);
        SetU32(ph, Object::Flags, flags);
        SetText(ph, Object::Name, Object::NameCap, part.name);
        if (bbs_.AddObject(slot_, ph, reinterpret_cast<const unsigned char*>(part.data.data()),
                           int(part.data.size()), 0, 0, false) < 0) {
          StoreFailed("GetNews", "AddObject");
          return false;
        }
      }
      CountFetched();
    }
    // One commit covers the text, its receivers, the header object and every part.
    if (bbs_.CommitTrans() < 0) {
      StoreFailed("GetNews", "CommitTrans");
      return false;
    }
  }
  if (added) {
    // A third filter pass runs after the article is stored. A send bit from it sets rerun_.
    int after = bbs_.RuleFilter(slot_, in, conf.data(), true);
    if (after < 0) {
      StoreFailed("GetNews", "FilterText");
      return false;
    }
    if (after & FILTER_BIT_SEND) rerun_ = true;
  }
  mime_.Free();
  // Next moves on only after the commit, in a transaction of its own. A stop between the two
  // leaves next at this number.
  if (!Advance(group, number + 1)) return false;
  // The counter grows for every article handled here, ignored ones included, and the run's work is
  // flushed every kFlushEvery articles.
  if (++sinceFlush_ >= kFlushEvery) {
    sinceFlush_ = 0;
    if (!FlushLong("GetNews")) return false;
  }
  return true;
}

// The membership's next article number moves on to `next` (never back),
// in a transaction of its own.
bool cNews::Advance(const cGroupRef& group, long next) {
  if (bbs_.BeginTrans() < 0) {
    StoreFailed("GetNews", "BeginTrans");
    return false;
  }
  unsigned char loco[Loco::Size];
  if (bbs_.GetLocoKey(slot_, loco, group.id) < 0) {
    StoreFailed("GetNews", "GetLocoKey");
    return false;
  }
  // Only a larger value is written, so a repeated or late call never moves next back.
  if (GetI32(loco, Loco::Next) < next) {
    SetI32(loco, Loco::Next, int32_t(next));
    if (bbs_.UpdLoco(slot_, loco, group.id) < 0) {
      StoreFailed("GetNews", "UpdLoco");
      return false;
    }
  }
  if (bbs_.CommitTrans() < 0) {
    StoreFailed("GetNews", "CommitTrans");
    return false;
  }
  return true;
}
