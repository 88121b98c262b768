// Conferences and persons of a LysKOM server: the full listings (commands
// 17 and 20), one conference on demand, and the status requests that fill
// the store's conference and person records.
#include <cstdio>

#include "app/Hooks.h"
#include "app/ThreadMessages.h"
#include "clients/LysKOM.h"
#include "store/Bbs.h"

using namespace store;

namespace {

constexpr int kListingConfs = 1268;    // "Hämtar info om alla möten"
constexpr int kListingPersons = 1281;  // "Hämtar info om alla användare"
constexpr int kDoingConfs = 1286;      // "Listar möten"
constexpr int kDoingPersons = 1287;    // "Listar användare"

// Conference flags from the protocol's conference type, by its characters.
constexpr uint32_t kTypeFlags[] = {0x8, 0x20, 0x40, 0x1, 0x80};
// Matches the flag the fourth type character maps to in kTypeFlags. A type beginning "0001" gives
// 0x1, and the record is then handled as a mailbox instead of a conference.
constexpr uint32_t kLetterbox = 0x1;

// A bit string as a mask whose first character is the highest bit.
uint32_t BitMask(const std::string& bits) {
  // Character i sets bit 31-i, so "101" gives 0x80000000 | 0x20000000 = 0xA0000000. Characters
  // past the 32nd are ignored, and anything other than '1' leaves its bit clear.
  uint32_t mask = 0;
  for (size_t i = 0; i < bits.size() && i < 32; ++i)
    if (bits[i] == '1') mask |= 0x80000000u >> i;
  return mask;
}

// Callers treat these reply codes as "nothing to show": they return success and leave the record
// as it was.
bool SecretOrMissing(long code) { return code == 9 || code == 10 || code == 13; }

// One entry of a listing answer. ListConf fills flags from the type bits, while ListUser leaves
// them at zero.
struct cListed {
  std::string name;
  uint32_t flags = 0;
  long number = 0;
};

}  // namespace

// Only the first five type characters carry flags and the rest are ignored. "10010" gives 0x8 |
// 0x1 = 0x9.
uint32_t cLysKOM::ConfTypeFlags(const std::string& bits) const {
  uint32_t flags = 0;
  for (size_t i = 0; i < bits.size() && i < 5; ++i)
    if (bits[i] == '1') flags |= kTypeFlags[i];
  return flags;
}

// The early return keeps an unset (zero) field in the server record from marking a conference
// numbered 0. The checks run in order and the first match wins, so a number that is both the
// presentation and the message-of-the-day conference gets only 0x1000.
uint32_t cLysKOM::SpecialFlags(long number) const {
  if (number == 0) return 0;
  if (number == GetI32(bbs_rec_, Bbs::PresConf)) return 0x1000;
  if (number == GetI32(bbs_rec_, Bbs::PersPresConf)) return 0x2000;
  if (number == GetI32(bbs_rec_, Bbs::MotdConf)) return 0x4000;
  return 0;
}

void cLysKOM::PostConfChanged(const unsigned char* conf) {
  PostThreadMessage(UM_TEXT_CHANGED, GetI32(conf, Conf::Id), GetI32(bbs_rec_, Bbs::Id));
}

// ---- storing -----------------------------------------------------------------------------------

bool cLysKOM::AddAuxItems(const cAuxList& aux, int parent, const char* routine) {
  // The server's list replaces what an earlier listing stored.
  if (bbs_.ReplaceAuxi(slot_, aux, parent) == 0) return true;
  // Any nonzero result from ReplaceAuxi counts as a failed store.
  StoreFailed(routine, "AddAuxi");
  return false;
}

// Stores the conference, then its aux items, then posts the change. A failure at any step stops
// the later ones.
bool cLysKOM::StoreConf(unsigned char* conf, const cAuxList& aux, const char* routine) {
  int r = bbs_.AddConf(slot_, conf, true, -1);
  if (r < 0) {
    StoreFailed(routine, "AddConf");
    return false;
  }
  // A zero result is counted as a new conference. A positive result is stored without being
  // counted.
  if (r == 0) CountNewConf();
  if (!AddAuxItems(aux, TABLE_CONF, routine)) return false;
  PostConfChanged(conf);
  return true;
}

// Follows the same result rules as StoreConf, but stores no aux items and posts no message.
bool cLysKOM::StoreMailBox(const std::string& name, long number, const char* routine) {
  int r = bbs_.AddMailBox(slot_, name, true, false, int32_t(number));
  if (r < 0) {
    StoreFailed(routine, "AddMailBox");
    return false;
  }
  if (r == 0) CountNewConf();
  return true;
}

// Only a negative AddUser result fails, and no new-record count is kept for persons.
bool cLysKOM::StorePerson(unsigned char* person, const cAuxList& aux, const char* routine) {
  if (bbs_.AddUser(slot_, person, true, false, true) < 0) {
    StoreFailed(routine, "AddUser");
    return false;
  }
  return AddAuxItems(aux, TABLE_USER, routine);
}

// ---- status ----------------------------------------------------------------------------------

bool cLysKOM::GetConfStat(unsigned char* conf, cAuxList& aux) {
  // The list is cleared first, so an early return leaves it empty rather than holding items from
  // an earlier call.
  aux.clear();
  long number = GetI32(conf, Conf::Number);
  // The request depends on version_. Below 10, the answer lacks the keep-commented and expire
  // values, which the loop below skips.
  if (!SendF(version_ < 10 ? "1 50 %li\n" : "1 91 %li\n", number) || !ReadReplyToken(false)) return false;
  if (ReplyIsError()) {
    // The record keeps what the caller set, and aux stays empty.
    if (SecretOrMissing(ReplyError())) return true;
    ReportReply("GetConfStat");
    return false;
  }
  std::string name, type;
  int64_t created, written;
  if (!ReadText(name) || !ReadBits(type, 33) || !ReadWhen(created) || !ReadWhen(written)) return false;
  // v is indexed by the Conf:: constants and zeroed, so values the server did not send are stored
  // as 0.
  long v[14] = {};
  // creator, presentation, supervisor, submitters, super conference,
  // message of the day, garbage nice, [keep commented,] members, first
  // local number, texts[, expire]
  int values[] = {Conf::Creator, Conf::Presentation, Conf::Supervisor, Conf::Submitters, Conf::SuperConf,
                  Conf::MsgOfDay, Conf::GarbNice, Conf::KeepCommented, Conf::Members, Conf::FirstLocal,
                  Conf::TextCount, Conf::Expire};
  for (int value : values) {
    // These two values are read only when version_ is 10 or more.
    bool newer = value == Conf::KeepCommented || value == Conf::Expire;
    if (newer && version_ < 10) continue;
    if (!ReadNumber(v[value])) return false;
  }
  if (!ReadAuxItems(aux) || !EndLine()) return false;
  SetText(conf, Conf::Name, Conf::NameCap, name);
  // OR-ing keeps flags the caller already set, such as the special flags from SpecialFlags.
  SetU32(conf, Conf::Flags, GetU32(conf, Conf::Flags) | ConfTypeFlags(type));
  v[Conf::CreatedTime] = long(created);
  v[Conf::LastWritten] = long(written);
  long faq = 0;
  // Takes the text of an aux item tagged 14 as a number. If several such items exist, the last one
  // wins, and text that is not a number gives 0.
  for (const auto& item : aux)
    if (GetI32(item.data(), Auxi::Tag) == 14) faq = std::strtol(store::GetText(item.data(), Auxi::Text, Auxi::TextCap).c_str(), nullptr, 10);
  // Every slot below FaqText is written as 32 bits, which truncates the two times. The FAQ value
  // is written in its own slot right after.
  for (int i = 0; i < Conf::FaqText; ++i) SetI32(conf, Conf::Status + 4 * i, int32_t(v[i]));
  SetI32(conf, Conf::Status + 4 * Conf::FaqText, int32_t(faq));
  return true;
}

bool cLysKOM::GetPersStat(unsigned char* person, bool withMailbox, cAuxList& aux) {
  aux.clear();
  long number = GetI32(person, User::Number);
  // A person numbered 0 is not asked for, and the call succeeds with an empty aux list.
  if (number == 0) return true;
  if (!SendF("1 49 %li\n", number) || !ReadPersStat(person)) return false;
  if (!withMailbox) return true;
  // The mailbox status is read into a scratch record that is discarded. Only its aux items reach
  // the caller, and ListUser stores them with the person.
  unsigned char box[Conf::Size] = {};
  SetI32(box, Conf::Number, int32_t(number));
  return GetConfStat(box, aux);
}

// The answer to a get-person-stat already sent; a person the server will
// not show keeps the record as it is.
bool cLysKOM::ReadPersStat(unsigned char* person) {
  if (!ReadReplyToken(false)) return false;
  if (ReplyIsError()) {
    long code = ReplyError();
    // Codes 9 through 14, except 12, leave the record unchanged and succeed.
    if (code >= 9 && code <= 14 && code != 12) return true;
    ReportReply("GetPersStat");
    return false;
  }
  std::string userName, privileges, flags;
  int64_t lastLogin;
  long counts[13];
  if (!ReadText(userName) || !ReadBits(privileges, 9) || !ReadBits(flags, 17) || !ReadWhen(lastLogin)) return false;
  for (long& c : counts)
    if (!ReadNumber(c)) return false;
  if (!EndLine()) return false;
  // Client is filled only when it is empty and the name starts with the fixed prefix.
  if (store::GetText(person, User::Client, User::ClientCap).empty() && userName.rfind("Orbalux", 0) == 0) {
    std::string client = userName.substr(0, 14);
    // The name is cut to 14 characters, then at the first '(' or '@'. With neither present,
    // find_first_of returns npos and all 14 are kept.
    size_t cut = client.find_first_of("(@");
    SetText(person, User::Client, User::ClientCap, client.substr(0, cut));
  }
  SetText(person, User::LastLogin, User::LastLoginCap, userName);
  SetU32(person, User::Status, BitMask(privileges));
  SetU32(person, User::Status + 4, BitMask(flags));
  SetU32(person, User::Status + 8, uint32_t(lastLogin));
  // The 13 counts follow the three 4-byte words, at offsets 12 to 60 past Status.
  for (int i = 0; i < 13; ++i) SetI32(person, User::Status + 12 + 4 * i, int32_t(counts[i]));
  return true;
}

// ---- one conference -------------------------------------------------------------------------

bool cLysKOM::GetConf(long number, long& highest, unsigned char* conf, int32_t& key, bool fetchAnyway,
                      bool asPerson, bool& missing) {
  const char* routine = "GetConf";
  missing = false;
  highest = 0;
  key = 0;
  // Every path returns with conf either cleared or refilled, so the caller never sees leftover
  // data.
  std::memset(conf, 0, Conf::Size);
  if (!fetchAnyway) {
    // Without fetchAnyway, a number absent from the store is reported as missing without asking
    // the server. A number that is found is still fetched again after conf is cleared.
    int r = bbs_.GetConfKey(slot_, conf, uint32_t(number), 5, false);
    if (r == cBbs::kNotFound) {
      missing = true;
      return true;
    }
    if (r < 0) {
      StoreFailed(routine, "GetConfKey");
      return false;
    }
    std::memset(conf, 0, Conf::Size);
  }
  if (!SendF("1 78 %li\n", number) || !ReadReplyToken(false)) return false;
  if (ReplyIsError()) {
    if (SecretOrMissing(ReplyError())) {
      missing = true;
      return true;
    }
    ReportReply(routine);
    return false;
  }
  std::string name, type;
  if (!ReadText(name) || !ReadBits(type, 33) || !ReadNumber(highest) || !EndLine()) return false;
  // The name is shown only when not fetching on behalf of a person.
  if (!asPerson) SetStatusText("%s", name.c_str());
  uint32_t flags = ConfTypeFlags(type);
  if (!(flags & kLetterbox)) {
    SetText(conf, Conf::Name, Conf::NameCap, name);
    SetU32(conf, Conf::Flags, flags | SpecialFlags(number));
    SetI32(conf, Conf::Number, int32_t(number));
    SetI32(conf, Conf::SeenTime, int32_t(CurrentTime()));
    cAuxList aux;
    if (!GetConfStat(conf, aux) || !StoreConf(conf, aux, routine)) return false;
    key = GetI32(conf, Conf::Id);
    return true;
  }
  // A mailbox wanted as a person is stored as a user keyed by its number as text. conf then gets
  // only flags, number and name and is not stored.
  if (asPerson) {
    unsigned char person[User::Size] = {};
    SetText(person, User::FullName, User::FullNameCap, name);
    SetI32(person, User::Number, int32_t(number));
    SetText(person, User::Key, User::KeyCap, std::to_string(number));
    if (bbs_.AddUser(slot_, person, true, false, false) < 0) {
      StoreFailed(routine, "AddUser");
      return false;
    }
    key = GetI32(person, User::Id);
    SetU32(conf, Conf::Flags, flags);
    SetI32(conf, Conf::Number, int32_t(number));
    SetText(conf, Conf::Name, Conf::NameCap, name);
    return true;
  }
  if (!StoreMailBox(name, number, routine)) return false;
  // The mailbox is read back from the store so that key can be taken from its Id.
  if (bbs_.GetConfKey(slot_, conf, uint32_t(number), 5, false) < 0) {
    StoreFailed(routine, "GetConfKey");
    return false;
  }
  key = GetI32(conf, Conf::Id);
  return true;
}

// ---- listings ------------------------------------------------------------------------------

namespace {

// Reads the entries of a lookup-z-name answer, growing the list as they come.
template <typename Reader>
bool ReadListing(long count, std::vector<cListed>& entries, Reader read) {
  // Stops at the first failed read, and entries read before it stay in the list. The reader sees
  // the size before its own entry is added, so size() + 1 is that entry's 1-based position.
  for (long i = 0; i < count; ++i) {
    cListed e;
    if (!read(e)) return false;
    entries.push_back(std::move(e));
  }
  return true;
}

}  // namespace

bool cLysKOM::ListConf() {
  const char* routine = "ListConf";
  ShowStatus(kListingConfs);
  if (!SetWhatDoing(kDoingConfs)) return false;
  // The same time is passed to cmd_ and used as the seen time for every conference in this
  // listing.
  int64_t listed = CurrentTime();
  cmd_->SetText(long(listed), "");
  long count;
  if (!Send("1 76 0H 0 1\n") || !ReadReplyToken(true) || !ReadCount(count, kMaxListing, routine)) return false;
  std::vector<cListed> confs;
  bool ok = ReadListing(count, confs, [&](cListed& e) {
    std::string type;
    if (!ReadText(e.name) || !ReadBits(type, 33) || !ReadNumber(e.number)) return false;
    e.flags = ConfTypeFlags(type);
    SetStatusText("%zu/%li  %s", confs.size() + 1, count, e.name.c_str());
    return true;
  });
  if (!ok || !EndLine()) return false;
  // Mailboxes are stored straight from the listing. Other conferences wait until the whole answer
  // has been read, since each needs its own status request.
  std::vector<cListed> aside;
  for (const cListed& e : confs) {
    if (e.flags & kLetterbox) {
      if (!StoreMailBox(e.name, e.number, routine)) return false;
    } else {
      aside.push_back(e);
    }
  }
  for (size_t i = 0; i < aside.size(); ++i) {
    const cListed& e = aside[i];
    SetStatusText("%zu/%zu  %s", i + 1, aside.size(), e.name.c_str());
    unsigned char conf[Conf::Size] = {};
    SetText(conf, Conf::Name, Conf::NameCap, e.name);
    SetU32(conf, Conf::Flags, e.flags | SpecialFlags(e.number));
    SetI32(conf, Conf::Number, int32_t(e.number));
    SetI32(conf, Conf::SeenTime, int32_t(listed));
    cAuxList aux;
    if (!GetConfStat(conf, aux) || !StoreConf(conf, aux, routine)) return false;
  }
  return true;
}

bool cLysKOM::ListUser() {
  const char* routine = "ListUser";
  ShowStatus(kListingPersons);
  if (!SetWhatDoing(kDoingPersons)) return false;
  long count;
  // No flags are computed for persons. Every entry is looked up and stored as a user, whatever its
  // type.
  if (!Send("1 76 0H 1 0\n") || !ReadReplyToken(true) || !ReadCount(count, kMaxListing, routine)) return false;
  std::vector<cListed> persons;
  bool ok = ReadListing(count, persons, [&](cListed& e) {
    std::string type;
    if (!ReadText(e.name) || !ReadBits(type, 33) || !ReadNumber(e.number)) return false;
    SetStatusText("%zu/%li  %s", persons.size() + 1, count, e.name.c_str());
    return true;
  });
  if (!ok || !EndLine()) return false;
  for (size_t i = 0; i < persons.size(); ++i) {
    const cListed& e = persons[i];
    SetStatusText("%zu/%zu  %s", i + 1, persons.size(), e.name.c_str());
    unsigned char person[User::Size] = {};
    SetText(person, User::FullName, User::FullNameCap, e.name);
    SetI32(person, User::Number, int32_t(e.number));
    SetText(person, User::Key, User::KeyCap, std::to_string(e.number));
    cAuxList aux;
    // The person is stored with the aux items of their mailbox conference, as fetched by
    // GetPersStat.
    if (!GetPersStat(person, true, aux) || !StorePerson(person, aux, routine)) return false;
  }
  return true;
}
