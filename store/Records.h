// Record layouts of the message store: one namespace of byte offsets per
// table, and the little-endian accessors every store source uses.
//
// Records are plain byte arrays, never packed structs: several fields lie at
// unaligned offsets (the service record's name starts at 26, a text's date at
// 74), so every access goes through memcpy. The offsets and sizes below are
// written into every database file: they never change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace store {

// ---- little-endian accessors -------------------------------------------

inline int32_t GetI32(const unsigned char* r, int off) {
    uint32_t v = uint32_t(r[off]) | uint32_t(r[off + 1]) << 8 | uint32_t(r[off + 2]) << 16 |
                 uint32_t(r[off + 3]) << 24;
    int32_t s;
    std::memcpy(&s, &v, 4);
    return s;
}
inline uint32_t GetU32(const unsigned char* r, int off) { return uint32_t(GetI32(r, off)); }
inline int16_t GetI16(const unsigned char* r, int off) {
    uint16_t v = uint16_t(r[off] | r[off + 1] << 8);
    int16_t s;
    std::memcpy(&s, &v, 2);
    return s;
}
inline void SetI32(unsigned char* r, int off, int32_t v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    r[off] = u & 0xFF;
    r[off + 1] = (u >> 8) & 0xFF;
    r[off + 2] = (u >> 16) & 0xFF;
    r[off + 3] = (u >> 24) & 0xFF;
}
inline void SetU32(unsigned char* r, int off, uint32_t v) { SetI32(r, off, int32_t(v)); }
inline void SetI16(unsigned char* r, int off, int16_t v) {
    uint16_t u;
    std::memcpy(&u, &v, 2);
    r[off] = u & 0xFF;
    r[off + 1] = (u >> 8) & 0xFF;
}
inline bool GetBit(const unsigned char* r, int off, int bit) { return (GetU32(r, off) >> bit) & 1u; }
inline void SetBit(unsigned char* r, int off, int bit, bool on) {
    uint32_t f = GetU32(r, off);
    f = on ? (f | (1u << bit)) : (f & ~(1u << bit));
    SetU32(r, off, f);
}

// A text field of fixed capacity: read up to the first NUL (or the capacity),
// written cut to capacity - 1 bytes and NUL-padded.
inline std::string GetText(const unsigned char* r, int off, int cap) {
    const char* p = reinterpret_cast<const char*>(r + off);
    return std::string(p, strnlen(p, size_t(cap)));
}
inline void SetText(unsigned char* r, int off, int cap, const std::string& s) {
    size_t n = s.size() < size_t(cap - 1) ? s.size() : size_t(cap - 1);
    std::memset(r + off, 0, size_t(cap));
    std::memcpy(r + off, s.data(), n);
}

// ---- table ids -----------------------------------------------------------

enum TableId : int {
    TABLE_TOP = 1, TABLE_LUSER = 2, TABLE_BBS = 3, TABLE_LUBBS = 4, TABLE_USER = 5,
    TABLE_GROUP = 6, TABLE_CONF = 7, TABLE_SUBJ = 8, TABLE_TEXT = 9, TABLE_OBJECT = 10,
    TABLE_REPLY = 11, TABLE_USCO = 12, TABLE_LOCO = 13, TABLE_LOSU = 14, TABLE_LOTE = 15,
    TABLE_RECE = 16, TABLE_SEND = 17, TABLE_SENR = 18, TABLE_RULE = 19, TABLE_LOG = 20,
    TABLE_URL = 21, TABLE_COND = 22, TABLE_CHAT = 23, TABLE_CHAL = 24, TABLE_UHDR = 25,
    TABLE_AUXI = 26, TABLE_FETCH = 27,
};
constexpr int kTableCount = 27;

// ---- layouts -------------------------------------------------------------

namespace Top {  // TABLE_TOP, exactly one row
constexpr int Size = 12, Unused = 0, Version = 4, LogDays = 8;
}
constexpr int kStoreVersion = 12;

namespace Luser {  // TABLE_LUSER
constexpr int Size = 90, Flags = 0, Id = 4, Identity = 24, IdentityCap = 10, Password = 34,
              PasswordCap = 16, FullName = 50, FullNameCap = 40;
}

namespace Bbs {  // TABLE_BBS
constexpr int Size = 290, Flags = 0, Type = 4, Port = 6, Port2 = 8, Id = 10, KeepDays = 14,
              MaxTexts = 18, ListTime = 22, Name = 26, NameCap = 80, Host = 106, HostCap = 80,
              Host2 = 186, Host2Cap = 80, PresConf = 266, PersPresConf = 270, MotdConf = 274,
              NewsConf = 278, MotdText = 282, ProtoVersion = 286;
enum Type : int { LysKOM = 0, Mail = 1, News = 2, Test = 4 };
// How the service's connections are protected, in the flags above the
// clean's four: bit 8 says the settings were made (services from before
// they existed have it clear and keep connecting as they did: unencrypted,
// a password allowed in the clear); two bits per connection give its TLS
// mode (0 none, 1 upgrade, 2 at once; the second connection is mail's
// POP3); bit 13 allows a password over an unencrypted connection.
constexpr int SecurityStoredBit = 8, TlsModeBit = 9, TlsMode2Bit = 11, PlainPasswordBit = 13;
// A pinned certificate fingerprint of connection 0 or 1 is an aux item
// under the service with one of these numbers (far from any number a
// LysKOM server gives).
constexpr uint32_t PinAuxNumber = 0xFFFFFF00u;
}

namespace Lubbs {  // TABLE_LUBBS
constexpr int Size = 182, Flags = 0, ViewMode = 4, BbsId = 6, UserId = 10, FindText = 14,
              FindTextCap = 80, FindConf = 94, FindConfCap = 80, FromDate = 174, ToDate = 178;
}

namespace User {  // TABLE_USER
constexpr int Size = 2568, ShortSize = 344, Flags = 0, Number = 4, Id = 8, Key = 16, KeyCap = 80,
              FullName = 96, FullNameCap = 40, Client = 136, ClientCap = 40, Status = 176,
              StatusCount = 17, LastLogin = 244, LastLoginCap = 100, Settings = 344,
              Unread = 348, Local15 = 352, FetchLimit = 356, ConfCheckTime = 368, Login = 372,
              LoginCap = 80, Password = 452, PasswordCap = 16, PostSig = 468, SigCap = 1000,
              MailSig = 1468, Organisation = 2468, OrganisationCap = 100;
enum Bit : int { LocalBit = 1, NumericBit = 2, KeepBit = 3, UnreferencedBit = 4, FriendBit = 5 };
}

namespace Group {  // TABLE_GROUP
constexpr int Size = 96, Flags = 0, Unread = 4, Id = 8, Owner = 12, Name = 16, NameCap = 80;
enum Bit : int { MemberBit = 0, OtherBit = 1, MailBoxBit = 2, AutoBit = 3 };
}

namespace Conf {  // TABLE_CONF
constexpr int Size = 172, Flags = 0, BbsId = 4, Id = 8, Number = 12, Hash = 16, KeepDays = 20,
              MaxTexts = 24, SeenTime = 28, Name = 32, NameCap = 80, Status = 112,
              StatusCount = 15;
enum Bit : int { MailBoxBit = 0, OwnCleanBit = 9, PersonalBit = 10, GoneBit = 11 };
// The LysKOM conference status values at Status, one i32 each, in this order.
enum StatusValue : int {
    CreatedTime, LastWritten, Creator, Presentation, Supervisor, Submitters, SuperConf, MsgOfDay,
    GarbNice, KeepCommented, Members, FirstLocal, TextCount, Expire, FaqText,
};
}

namespace Subj {  // TABLE_SUBJ
constexpr int Size = 108, Flags = 0, Id = 4, Text = 8, TextCap = 100;
}

namespace Text {  // TABLE_TEXT
constexpr int Size = 918, Flags = 0, Parts = 4, Number = 6, Order = 10, CommentNo = 14,
              CommentOrder = 18, PartMask = 22, BbsId = 30, ConfId = 34, Id = 38,
              CommentBbs = 42, CommentConf = 46, CommentAuthor = 50, CommentId = 54,
              Author = 58, Date = 74, ReadTime = 78, Ident = 82, IdentCap = 100,
              CommentIdent = 182, ReplyTo = 282, Software = 362, ContentType = 402,
              ConfirmTime = 506, Lines = 510, XFace = 514, ChainStart = 914;
}

namespace Object {  // TABLE_OBJECT (header record; the data record has any length)
constexpr int Size = 262, Flags = 0, PartNo = 4, Name = 6, NameCap = 256;
}

namespace Reply {  // TABLE_REPLY
constexpr int Size = 128, Flags = 0, Number = 4, Order = 8, BbsId = 12, ConfId = 16,
              Author = 20, TextId = 24, Ident = 28, IdentCap = 100;
}

namespace Usco {  // TABLE_USCO
constexpr int Size = 4, ConfId = 0;
}

namespace Loco {  // TABLE_LOCO
constexpr int Size = 32, Flags = 0, Unread = 4, Next = 8, Ten = 12, OwnLimit = 16,
              Created = 20, ConfId = 24, GroupId = 28;
enum Bit : int { MemberBit = 0, JoinBit = 1, LeaveBit = 2, OwnLimitBit = 3, WrittenBit = 4 };
}

namespace Losu {  // TABLE_LOSU
constexpr int Size = 8, Zero = 0, Unread = 4;
}

namespace Lote {  // TABLE_LOTE
constexpr int Size = 8, One = 0, TextId = 4;
}

namespace Rece {  // TABLE_RECE
constexpr int Size = 140, Flags = 0, UserId = 4, ConfId = 8, ReadTime = 12, Name = 16,
              NameCap = 120, ConfirmTime = 136;
}

namespace Send {  // TABLE_SEND
constexpr int Size = 84, Flags = 0, Name = 4, NameCap = 80;
}

namespace Senr {  // TABLE_SENR
constexpr int Size = 132, Flags = 0, UserId = 4, ConfId = 8, Key = 12, KeyCap = 80,
              FullName = 92, FullNameCap = 40;
}

namespace Rule {  // TABLE_RULE
constexpr int Size = 1052, Flags = 0, Action = 4, Order = 6, Arg = 8, Name = 12, NameCap = 40,
              ActionText = 52, ActionTextCap = 1000;
}

namespace Cond {  // TABLE_COND
constexpr int Size = 92, Flags = 0, Field = 4, Compare = 6, Value = 8, Text = 12, TextCap = 80;
}

namespace Log {  // TABLE_LOG
constexpr int Size = 130, Reserved = 0, Status = 4, BbsId = 6, Fetched = 10, Sent = 14,
              Created = 18, Start = 22, End = 26, Text = 30, TextCap = 100;
}

namespace Url {  // TABLE_URL
constexpr int Size = 530, Flags = 0, BbsId = 4, ConfId = 8, TextId = 12, Time = 16,
              Description = 20, DescriptionCap = 255, Link = 275, LinkCap = 255;
}

namespace Chat {  // TABLE_CHAT
constexpr int Size = 172, Flags = 0, UserId = 4, Person = 8, Session = 12, WorkConf = 20,
              Idle = 24, Doing = 32, DoingCap = 100, Client = 132, ClientCap = 40;
}

namespace Chal {  // TABLE_CHAL
constexpr int Size = 1024, Flags = 0, Time = 4, UserId = 8, Sender = 12, Recipient = 20,
              Text = 24, TextCap = 1000;
}

namespace Uhdr {  // TABLE_UHDR
constexpr int Size = 1112, Flags = 0, Order = 4, Name = 8, NameCap = 80, Value = 88,
              ValueCap = 1024;
}

namespace Auxi {  // TABLE_AUXI
constexpr int Size = 528, Flags = 0, Tag = 4, Data = 8, Number = 20, Value = 24, Text = 28,
              TextCap = 500;
}

namespace Fetch {  // TABLE_FETCH
constexpr int Size = 20, Flags = 0, Time = 4, TextNo = 8, ConfNo = 12, Window = 16;
}

// ---- filter rules and conditions: values of their fields -----------------
// (the rule filter's section; the layouts themselves are above)

namespace Rule {
enum Bit : int { ActiveBit = 0, AllBit = 1, StopBit = 2, HoldBit = 3 };
// Actions 0..6 are offered for mail services, 32..37 for the others.
enum Action : int {
    MoveMail = 0, IgnoreMail = 1, AnswerMail = 2, ForwardMail = 3, SaveMail = 4, DeleteMail = 5,
    ReadMail = 6, IgnoreText = 32, CommentText = 33, PersonalComment = 34, SaveText = 35,
    DeleteText = 36, ReadText = 37,
};
}  // namespace Rule

namespace Cond {
enum Bit : int { CaseBit = 0, PatternBit = 1 };
enum Field : int { AuthorName = 0, AuthorKey = 1, Subject = 2, LineCount = 3, Header = 4, Body = 5,
                   CommentedNo = 6 };
enum Compare : int { Equal = 0, NotEqual = 1, Less = 2, LessEqual = 3, GreaterEqual = 4,
                     Greater = 5, Contains = 6, NotContains = 7 };
}  // namespace Cond

// ---- history tables: flag bits (Log.cpp, Links.cpp, Chat.cpp, UserHeaders.cpp) ----

namespace Url {
enum Bit : int { DeleteBit = 1 };  // deleted by the next maintenance clean
}
namespace Chat {
enum Bit : int { PermanentBit = 0, SeenBit = 1 };  // seen: in the latest listing
}
namespace Chal {
enum Bit : int { OwnBit = 0, WaitingBit = 1, ReceivedBit = 2, AutoBit = 3 };
}
namespace Uhdr {
enum Bit : int { UsedBit = 0 };  // has replaced a standard header line
}

// Full record size of a table (the TABLE_OBJECT header for table 10); 0 for
// an id outside the catalogue.
int RecordSize(int table);

// The TABLE_REPLY row a commented text keeps for its comment `comment`
// (a TABLE_TEXT row).
void FillReply(const unsigned char* comment, unsigned char* reply);

}  // namespace store
