// The commands that change things on the server for the user: memberships,
// conferences, recipients of a text, read checks and read confirmations,
// and the conference settings changed offline.
//
// Every refusal by the server is reported in the status line and marked
// failed in the queue (the run then ends with an error); only an answer
// that means the wanted state already holds confirms a command.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "app/Hooks.h"
#include "app/ThreadMessages.h"
#include "clients/LysKOM.h"
#include "store/Bbs.h"

using namespace store;
using namespace outgoing;

namespace {

constexpr int kDeletingConf = 1266;   // "Raderar möte %s"
constexpr int kCreatingConf = 1272;   // "Skapar nytt möte %s"
constexpr int kJoining = 1273;        // "Går med i möte %s"
constexpr int kLeaving = 1274;        // "Utträder ur möte %s"
constexpr int kMailChecking = 1275;   // "Kollar om tidigare avsända brev har mottagits"
constexpr int kMoving = 1280;         // "Ändrar mottagare för text %s"
constexpr int kConfirming = 1284;     // "Markerar texter som lästa"
constexpr int kDoingMailCheck = 1289; // "Kollar brev"

constexpr int kReceCcBit = 0, kReceBccBit = 1, kReceAddBit = 4, kReceRemoveBit = 5;

char Bit(const unsigned char* conf, int bit) { return GetBit(conf, Conf::Flags, bit) ? '1' : '0'; }

// The protocol's conference type from the conference flags: rd_prot,
// original (comments to the super conference), secret, letterbox,
// allow_anonymous.
std::string ConfType(const unsigned char* conf) {
  return std::string{Bit(conf, 3), Bit(conf, 5), Bit(conf, 6), Bit(conf, 0), Bit(conf, 7)} + "000";
}

}  // namespace

// The command's first argument as a server number; a refusal otherwise.
bool cLysKOM::NumberArgument(const char* routine, long& number, bool& refused) {
  refused = !IsNumberText(arg1_, &number);
  if (!refused) return true;
  return Refuse(routine, "\"" + arg1_.substr(0, 60) + "\" is no server number");
}

bool cLysKOM::JoinLeave(bool leave, bool& handled) {
  const char* routine = "JoinLeave";
  handled = false;
  long conf;
  bool refused;
  if (!NumberArgument(routine, conf, refused)) return false;
  if (refused) return true;
  if (leave) {
    ShowStatus(kLeaving, arg1_.c_str());
    if (!SendF("1 15 %li %li\n", conf, person_)) return false;
  } else {
    ShowStatus(kJoining, arg1_.c_str());
    // A joined conference's texts are fetched in this run even when a wake
    // restarted the queue only to send; they arrive without sounds.
    wokenBy_ = 0;
    soundsOn_ = false;
    if (!(version_ < 10 ? SendF("1 14 %li %li 100 0\n", conf, person_)
                        : SendF("1 100 %li %li 100 0 00000000\n", conf, person_)))
      return false;
  }
  if (!ReadReply(false)) return false;
  long code = ReplyError();
  // Leaving a conference one is no member of leaves the wanted state.
  if (code == 0 || (leave && code == 13)) {
    handled = true;
    return true;
  }
  return RefuseReply(routine);
}

bool cLysKOM::CreateConf(bool& handled) {
  const char* routine = "CreateConf";
  handled = false;
  ShowStatus(kCreatingConf, arg1_.c_str());
  std::string type = ConfType(cmd_->Conf());
  bool sent = version_ < 10 ? Send("1 10 " + Hollerith(arg1_) + " " + type + "\n")
                            : Send("1 88 " + Hollerith(arg1_) + " " + type + " 0 { }\n");
  if (!sent || !ReadReplyToken(false)) return false;
  long number = 0;
  if (!ReplyIsError()) {
    if (!ReadNumber(number) || !EndLine()) return false;
  } else if (ReplyError() == 20) {
    // The name exists: our own creation whose answer was lost, or another
    // person's conference, which is never taken over.
    std::string serverText = ErrorText(20);
    if (!FindOwnConf(arg1_, number)) return false;
    if (number == 0) return Refuse(routine, serverText);
  } else {
    return RefuseReply(routine);
  }
  if (number <= 0) return ProtocolError("CreateConf The server gave the conference number %li", number);
  cmd_->SetText(number, "");
  handled = true;
  return true;
}

// The conference named exactly `name` whose supervisor is the user; 0 when
// there is none.
bool cLysKOM::FindOwnConf(const std::string& name, long& number) {
  number = 0;
  long count;
  if (!Send("1 76 " + Hollerith(name) + " 0 1\n") || !ReadReplyToken(true) ||
      !ReadCount(count, kMaxListing, "CreateConf"))
    return false;
  std::vector<long> candidates;
  for (long i = 0; i < count; ++i) {
    std::string found, type;
    long n;
    if (!ReadText(found) || !ReadBits(type, 33) || !ReadNumber(n)) return false;
    if (found == name) candidates.push_back(n);
  }
  if (!EndLine()) return false;
  for (long candidate : candidates) {
    unsigned char conf[Conf::Size] = {};
    SetI32(conf, Conf::Number, int32_t(candidate));
    cAuxList aux;
    if (!GetConfStat(conf, aux)) return false;
    if (GetI32(conf, Conf::Status + 4 * Conf::Supervisor) == person_) {
      number = candidate;
      return true;
    }
  }
  return true;
}

bool cLysKOM::DeleteConf(bool& handled) {
  const char* routine = "DeleteConf";
  handled = false;
  long conf;
  bool refused;
  if (!NumberArgument(routine, conf, refused)) return false;
  if (refused) return true;
  ShowStatus(kDeletingConf, arg1_.c_str());
  if (!SendF("1 11 %li\n", conf) || !ReadReply(false)) return false;
  // A conference the server no longer knows is gone already.
  long code = ReplyError();
  if (code == 0 || code == 9) {
    handled = true;
    return true;
  }
  return RefuseReply(routine);
}

bool cLysKOM::MoveText(bool& handled) {
  const char* routine = "MoveText";
  handled = false;
  long text;
  bool refused;
  if (!NumberArgument(routine, text, refused)) return false;
  if (refused) return true;
  ShowStatus(kMoving, arg1_.c_str());
  for (long i = 0; i < cmd_->RecipientCount(); ++i) {
    unsigned char rece[Rece::Size] = {};
    bool endOfKind = false;
    std::string to;
    if (cmd_->GetRece(0, i, rece, endOfKind, to, false) < 0) {
      StoreFailed(routine, "GetRece");
      return false;
    }
    bool add = GetBit(rece, Rece::Flags, kReceAddBit), remove = GetBit(rece, Rece::Flags, kReceRemoveBit);
    if (!add && !remove) continue;
    long conf;
    if (!IsNumberText(to, &conf)) return Refuse(routine, "\"" + to.substr(0, 60) + "\" is no server number");
    long already;  // the answer that means the change is there already
    if (add) {
      bool bcc = GetBit(rece, Rece::Flags, kReceBccBit);
      if (bcc && version_ < 10)
        return Refuse(routine, "A blind copy needs a server of protocol version 10 or later");
      const char* type = bcc ? "15" : GetBit(rece, Rece::Flags, kReceCcBit) ? "1" : "0";
      if (!SendF("1 30 %li %li %s\n", text, conf, type)) return false;
      already = 27;
    } else {
      if (!SendF("1 31 %li %li\n", text, conf)) return false;
      already = 30;
    }
    if (!ReadReply(false)) return false;
    long code = ReplyError();
    if (code != 0 && code != already) return RefuseReply(routine);
  }
  handled = true;
  return true;
}

bool cLysKOM::ReadConfirm(bool& handled) {
  const char* routine = "ReadConfirm";
  handled = false;
  long text;
  bool refused;
  if (!NumberArgument(routine, text, refused)) return false;
  if (refused) return true;
  ShowStatus(kConfirming);
  if (!SendF("1 92 %li 0 { } 1 { 7 00000000 1 0H }\n", text) || !ReadReply(false)) return false;
  // A text gone from the server needs no confirmation any more.
  long code = ReplyError();
  if (code == 0 || code == 14) {
    handled = true;
    return true;
  }
  return RefuseReply(routine);
}

// ---- read check ------------------------------------------------------------------------------

namespace {
constexpr int kReceReadBit = 3, kReceConfirmedBit = 6;
constexpr int kTextReadBit = 2, kTextConfirmedBit = 20;
}  // namespace

bool cLysKOM::MailCheck(bool& handled) {
  const char* routine = "MailCheck";
  handled = false;
  long text;
  // A text not yet on the server (sent later in this run) has nothing to
  // tell yet.
  if (!IsNumberText(arg1_, &text)) return true;
  ShowStatus(kMailChecking);
  if (!SetWhatDoing(kDoingMailCheck)) return false;
  if (!SendF(version_ < 10 ? "1 26 %li\n" : "1 90 %li\n", text) || !ReadReplyToken(false)) return false;
  if (ReplyIsError()) {
    if (ReplyError() != 14) return RefuseReply(routine);
    handled = true;  // gone from the server: nothing to check any more
    return true;
  }
  int64_t created;
  long author, lines, chars, marks;
  cMiscInfo misc;
  cAuxList aux;
  if (!ReadWhen(created) || !ReadNumber(author) || !ReadNumber(lines) || !ReadNumber(chars) ||
      !ReadNumber(marks) || !ReadMiscInfo(misc))
    return false;
  if (misc.unknownType) return ProtocolError("MailCheck Unknown misc-info item");
  if (!ReadAuxItems(aux) || !EndLine()) return false;
  // When each person read the text and confirmed reading it.
  std::map<long, int64_t> readAt, confirmedAt;
  for (const cRecipient& r : misc.recipients)
    if (r.readAt) readAt[r.conf] = r.readAt;
  for (const auto& item : aux)
    if (GetI32(item.data(), Auxi::Tag) == 7)
      confirmedAt[GetI32(item.data(), Auxi::Data)] = GetI32(item.data(), Auxi::Data + 4);
  handled = true;
  if (readAt.empty() && confirmedAt.empty()) return true;
  return StoreMailCheck(text, readAt, confirmedAt);
}

// Every stored copy of the text takes the read and confirmation times of
// its recipients, and the text's own marks once all of them have them; in
// one transaction.
bool cLysKOM::StoreMailCheck(long number, const std::map<long, int64_t>& readAt,
                             const std::map<long, int64_t>& confirmedAt) {
  const char* routine = "MailCheck";
  if (bbs_.BeginTrans() < 0) {
    StoreFailed(routine, "BeginTrans");
    return false;
  }
  for (long copy = 0;; ++copy) {
    unsigned char text[Text::Size] = {};
    int r = bbs_.GetTextGlobal(slot_, int32_t(number), text, copy, nullptr, 0, false, true);
    if (r < 0) {
      StoreFailed(routine, "GetTextGlobal");
      return false;
    }
    if (r != 0) break;
    int count = bbs_.CntRece(slot_);
    if (count < 0) {
      StoreFailed(routine, "CntRece");
      return false;
    }
    bool allRead = true, allConfirmed = true, anyPerson = false;
    int64_t lastRead = 0, lastConfirmed = 0;
    for (int i = 0; i < count; ++i) {
      unsigned char rece[Rece::Size] = {};
      if (bbs_.GetRece(slot_, rece, i) < 0) {
        StoreFailed(routine, "GetRece");
        return false;
      }
      int32_t userId = GetI32(rece, Rece::UserId);
      if (!userId) continue;
      std::vector<unsigned char> person(User::Size);
      if (bbs_.GetUserKey(slot_, person.data(), uint32_t(userId), 3, false) != 0) {
        bbs_.ClearError();
        continue;
      }
      anyPerson = true;
      long personNo = GetI32(person.data(), User::Number);
      bool changed = false;
      if (auto at = readAt.find(personNo); at != readAt.end()) {
        changed = !GetBit(rece, Rece::Flags, kReceReadBit) || GetI32(rece, Rece::ReadTime) != int32_t(at->second);
        SetBit(rece, Rece::Flags, kReceReadBit, true);
        SetI32(rece, Rece::ReadTime, int32_t(at->second));
      }
      if (auto at = confirmedAt.find(personNo); at != confirmedAt.end()) {
        changed = changed || !GetBit(rece, Rece::Flags, kReceConfirmedBit) ||
                  GetI32(rece, Rece::ConfirmTime) != int32_t(at->second);
        SetBit(rece, Rece::Flags, kReceConfirmedBit, true);
        SetI32(rece, Rece::ConfirmTime, int32_t(at->second));
      }
      if (changed && bbs_.UpdRece(slot_, rece, i) < 0) {
        StoreFailed(routine, "UpdRece");
        return false;
      }
      allRead = allRead && GetBit(rece, Rece::Flags, kReceReadBit);
      allConfirmed = allConfirmed && GetBit(rece, Rece::Flags, kReceConfirmedBit);
      lastRead = std::max<int64_t>(lastRead, GetI32(rece, Rece::ReadTime));
      lastConfirmed = std::max<int64_t>(lastConfirmed, GetI32(rece, Rece::ConfirmTime));
    }
    if (!anyPerson) {
      // A text without person recipients (a post): the confirmations alone speak.
      allRead = false;
      allConfirmed = !confirmedAt.empty();
      for (const auto& [who, when] : confirmedAt) lastConfirmed = std::max(lastConfirmed, when);
    }
    bool before = GetBit(text, Text::Flags, kTextReadBit), beforeConfirmed = GetBit(text, Text::Flags, kTextConfirmedBit);
    if (allRead) {
      SetBit(text, Text::Flags, kTextReadBit, true);
      SetI32(text, Text::ReadTime, int32_t(lastRead));
    }
    if (allConfirmed) {
      SetBit(text, Text::Flags, kTextConfirmedBit, true);
      SetI32(text, Text::ConfirmTime, int32_t(lastConfirmed));
    }
    if ((allRead && !before) || (allConfirmed && !beforeConfirmed)) {
      // UpdText writes the slot's current text: this copy again.
      unsigned char again[Text::Size] = {};
      if (bbs_.GetTextGlobal(slot_, int32_t(number), again, copy, nullptr, 0, false, true) != 0) {
        StoreFailed(routine, "GetTextGlobal");
        return false;
      }
      if (bbs_.UpdText(slot_, text, nullptr) < 0) {
        StoreFailed(routine, "UpdText");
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

// ---- conference settings changed offline ------------------------------------------------------

namespace {
constexpr int kChangedBit = 15;          // conference flag: changed here, not yet on the server
constexpr uint32_t kAuxAdd = 0x20, kAuxDelete = 0x40;
constexpr uint32_t kTypeMask = 0x8 | 0x20 | 0x40 | 0x80;

int32_t StatusValue(const unsigned char* conf, int which) { return GetI32(conf, Conf::Status + 4 * which); }

std::string AuxFlags(uint32_t flags) {
  std::string bits = "0";
  for (uint32_t bit : {0x2u, 0x4u, 0x8u, 0x10u}) bits += (flags & bit) ? '1' : '0';
  return bits + "000";
}
}  // namespace

bool cLysKOM::UpdAuxItems() {
  const char* routine = "UpdAuxItems";
  if (version_ < 10) return true;
  int count = bbs_.CntConfAll(slot_);
  if (count < 0) {
    StoreFailed(routine, "CntConfAll");
    return false;
  }
  std::vector<std::array<unsigned char, Conf::Size>> changed;
  for (int i = 0; i < count; ++i) {
    std::array<unsigned char, Conf::Size> conf{};
    if (bbs_.GetConfAll(slot_, conf.data(), i) < 0) {
      StoreFailed(routine, "GetConfAll");
      return false;
    }
    if (GetBit(conf.data(), Conf::Flags, kChangedBit) && GetI32(conf.data(), Conf::Number) > 0) changed.push_back(conf);
  }
  if (changed.empty()) return true;
  if (!Send("1 42 255\n") || !ReadReply(true)) return false;
  bool ok = true;
  for (auto& conf : changed)
    if (!(ok = UpdConfOnServer(conf.data()))) break;
  // The privileges are for these changes only: what follows in the run
  // (deletions, recipient changes) runs as the user.
  if (!Send("1 42 0\n") || !ReadReply(false)) return false;
  return ok;
}

// One conference's changed settings to the server: the aux items marked
// for adding and deleting, then only the fields that differ from what the
// server has now, so that nobody else's changes are reverted. A refusal is
// reported and the conference keeps its mark; false only when the
// connection or the store failed.
bool cLysKOM::UpdConfOnServer(unsigned char* conf) {
  const char* routine = "UpdAuxItems";
  long number = GetI32(conf, Conf::Number);
  bool letterbox = GetBit(conf, Conf::Flags, Conf::MailBoxBit);
  std::vector<unsigned char> person(User::Size);
  int found = letterbox ? bbs_.GetUserKey(slot_, person.data(), uint32_t(number), 4, true)
                        : bbs_.GetConfKey(slot_, conf, uint32_t(GetI32(conf, Conf::Id)), 1, true);
  if (found < 0) {
    StoreFailed(routine, letterbox ? "GetUserKey" : "GetConfKey");
    return false;
  }
  int parent = letterbox ? TABLE_USER : TABLE_CONF;
  int items = found == 0 ? bbs_.CntAuxi(slot_, parent, false) : 0;
  if (items < 0) {
    StoreFailed(routine, "CntAuxi");
    return false;
  }
  std::string remove, add;
  int removeCount = 0, addCount = 0;
  for (int i = 0; i < items; ++i) {
    unsigned char auxi[Auxi::Size] = {};
    if (bbs_.GetAuxi(slot_, auxi, i, parent) < 0) {
      StoreFailed(routine, "GetAuxi");
      return false;
    }
    uint32_t flags = GetU32(auxi, Auxi::Flags);
    if (flags & kAuxDelete) {
      remove += std::to_string(GetI32(auxi, Auxi::Number)) + " ";
      ++removeCount;
    } else if (flags & kAuxAdd) {
      add += std::to_string(GetI32(auxi, Auxi::Tag)) + " " + AuxFlags(flags) + " " +
             std::to_string(GetI32(auxi, Auxi::Data + 8)) + " " +
             Hollerith(store::GetText(auxi, Auxi::Text, Auxi::TextCap)) + " ";
      ++addCount;
    }
  }
  if (removeCount + addCount > 0) {
    if (!Send("1 93 " + std::to_string(number) + " " + std::to_string(removeCount) + " { " + remove + "} " +
              std::to_string(addCount) + " { " + add + "}\n") ||
        !ReadReply(false))
      return false;
    long code = ReplyError();
    if (code != 0 && code != 12 && code != 48 && code != 49) {
      // Refused: reported, and offered again by the next run.
      errorLine_ = false;
      ReportError("%s Conference %li: %s", routine, number, ErrorText(code).c_str());
      return true;
    }
  }
  // What the server has now.
  unsigned char fresh[Conf::Size] = {};
  std::memcpy(fresh, conf, Conf::Size);
  SetU32(fresh, Conf::Flags, GetU32(conf, Conf::Flags) & ~(kTypeMask | (1u << kChangedBit)));
  cAuxList aux;
  if (!GetConfStat(fresh, aux)) return false;
  // A record never read from the server holds no settings of its own.
  bool known = StatusValue(conf, Conf::CreatedTime) != 0;
  std::vector<std::string> requests;
  auto differs = [&](int which) { return known && StatusValue(conf, which) != StatusValue(fresh, which); };
  if (differs(Conf::GarbNice))
    requests.push_back("1 22 " + std::to_string(number) + " " + std::to_string(StatusValue(conf, Conf::GarbNice)));
  if (differs(Conf::KeepCommented))
    requests.push_back("1 105 " + std::to_string(number) + " " + std::to_string(StatusValue(conf, Conf::KeepCommented)));
  if (!letterbox && known) {
    if ((GetU32(conf, Conf::Flags) & kTypeMask) != (GetU32(fresh, Conf::Flags) & kTypeMask)) {
      std::string type = ConfType(conf);
      type[3] = '0';
      requests.push_back("1 21 " + std::to_string(number) + " " + type);
    }
    if (differs(Conf::SuperConf))
      requests.push_back("1 20 " + std::to_string(number) + " " + std::to_string(StatusValue(conf, Conf::SuperConf)));
    // Without a supervisor nobody but the administrators could change the
    // conference again.
    if (differs(Conf::Supervisor) && StatusValue(conf, Conf::Supervisor) > 0)
      requests.push_back("1 18 " + std::to_string(number) + " " + std::to_string(StatusValue(conf, Conf::Supervisor)));
    std::string name = store::GetText(conf, Conf::Name, Conf::NameCap);
    if (!name.empty() && name != store::GetText(fresh, Conf::Name, Conf::NameCap))
      requests.push_back("1 3 " + std::to_string(number) + " " + Hollerith(name));
  }
  for (const std::string& request : requests) {
    if (!Send(request + "\n") || !ReadReply(false)) return false;
    long code = ReplyError();
    if (code != 0 && code != 12) {
      // Refused: reported, and offered again by the next run.
      errorLine_ = false;
      ReportError("%s Conference %li: %s", routine, number, ErrorText(code).c_str());
      return true;
    }
  }
  // The server's state replaces the local one, without the changed mark.
  SetBit(conf, Conf::Flags, kChangedBit, false);
  if (bbs_.UpdConf(slot_, conf, false) < 0) {
    StoreFailed(routine, "UpdConf");
    return false;
  }
  std::memcpy(fresh, conf, Conf::Size);
  SetU32(fresh, Conf::Flags, GetU32(conf, Conf::Flags) & ~(kTypeMask | (1u << kChangedBit)));
  if (!GetConfStat(fresh, aux)) return false;
  if (!letterbox && !StoreConf(fresh, aux, routine)) return false;
  PostThreadMessage(UM_RUN_ENDED, 0, 0);
  return true;
}
