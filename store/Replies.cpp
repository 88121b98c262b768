// Comment links made late: a comment stored before the text it comments
// waits with its commented number and no commented text id; when that text
// arrives, each waiting comment takes the commented text's chain data and
// the new text gets the comment link (TABLE_REPLY) to it.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "store/Bbs.h"

using namespace store;

namespace {

// A conference whose date list holds more texts at or after a new text's
// date than this has its waiting comments listed by number instead.
constexpr long kWaitWalk = 64;

// Whether a stored text (its head up to the commented text id) waits for
// the text `number` of this service and conference.
bool WaitsFor(const unsigned char* head, int32_t number, bool global, int32_t bbsId, int32_t confId) {
    if (GetI32(head, Text::CommentNo) != number || GetI32(head, Text::CommentId) != 0) return false;
    if (GetBit(head, Text::Flags, 12) != global) return false;
    int32_t bbs = GetI32(head, Text::CommentBbs), conf = GetI32(head, Text::CommentConf);
    if (bbs != 0 && bbs != bbsId) return false;
    // Where numbers are per conference, only a comment that names this
    // conference (or none) means this text.
    return global || conf == 0 || conf == confId;
}

}  // namespace

void store::FillReply(const unsigned char* comment, unsigned char* reply) {
    std::memset(reply, 0, Reply::Size);
    uint32_t tf = GetU32(comment, Text::Flags);
    SetU32(reply, Reply::Flags, (tf & 1) | (tf >> 3 & 1) << 1 | (tf >> 11 & 1) << 2);
    SetI32(reply, Reply::Number, GetI32(comment, Text::Number));
    SetI32(reply, Reply::Order, GetI32(comment, Text::Order));
    SetI32(reply, Reply::BbsId, GetI32(comment, Text::BbsId));
    SetI32(reply, Reply::ConfId, GetI32(comment, Text::ConfId));
    SetI32(reply, Reply::Author, GetI32(comment, Text::Author));
    SetI32(reply, Reply::TextId, GetI32(comment, Text::Id));
    std::memcpy(reply + Reply::Ident, comment + Text::Ident, Reply::IdentCap);
}

// Method: a comment is written after the text it comments, so it carries a
// later date; the waiting comments are found among the texts of the
// conference dated at or after the new one (conference key 2). Numbers
// would not do: a news reply names its parent by a hash of the message
// identifier. Texts fetched in date order leave nothing after, so the usual
// cost is a few index lookups; a text fetched late walks only the texts
// after it. Where that walk would be long — a server that stamped a whole
// group in the same second puts every text at or after the new one — the
// conference's waiting comments are listed once by commented number (see
// WaitingComments) and only the ones naming the new text are read.
// Comments in other conferences than the new text's are not looked for:
// the comment tree shows a conference's own comments only. The new text and
// its conference are current, and stay so.
int cBbs::LinkWaitingComments(const unsigned char* text) {
    NoteWaitingComment(text);
    uint32_t flags = GetU32(text, Text::Flags);
    int32_t number = GetI32(text, Text::Number);
    if (number == 0 || (flags & 1)) return 0;  // a local text has no final number yet
    bool global = flags >> 12 & 1;
    int32_t bbsId = GetI32(text, Text::BbsId), confId = GetI32(text, Text::ConfId);
    int32_t id = GetI32(text, Text::Id);
    uint32_t date = GetU32(text, Text::Date);
    bool listed = HasWaitingList(confId);
    long count = GetCount(TABLE_TEXT, TABLE_CONF, 2);
    // The new text's place in the date list; a listed conference has no
    // use for it (among many texts of one date it costs a walk of the list).
    long at = listed ? 0 : GetIndex(TABLE_TEXT, TABLE_CONF, 2, long(date));
    if (count < 0 || at < 0) return -1;
    const int32_t textBlk = CurrentBlock(TABLE_TEXT);
    const uint16_t textRec = CurrentRecord(TABLE_TEXT);
    long start = at;
    for (uint32_t k = 0; !listed && start > 0; --start) {
        if (at - start >= kWaitWalk) break;
        if (FindIndex(TABLE_TEXT, TABLE_CONF, 2, start - 1, &k) < 0) return -1;
        if (k < date) break;
    }
    // Whether another text's index entry or row was read (the cursor moved).
    bool read = !listed && (at > 0 || count - start > 1);
    if (!listed && (at - start >= kWaitWalk || count - start > kWaitWalk)) {
        if (ListWaitingComments(confId, count) < 0) return -1;
        listed = read = true;
    }
    // The comments that wait for this text, read and rewritten.
    std::vector<std::vector<unsigned char>> waiting;
    auto take = [&]() -> int {
        unsigned char head[Text::Date + 4];
        if (Fetch(TABLE_TEXT, head, int(sizeof head)) < 0) return -1;
        if (!WaitsFor(head, number, global, bbsId, confId) || GetU32(head, Text::Date) < date) return 0;
        std::vector<unsigned char> comment(Text::Size);
        if (FetchCurrent(TABLE_TEXT, comment.data(), Text::Size) < 0) return -1;
        unsigned char* c = comment.data();
        SetI32(c, Text::CommentBbs, bbsId);
        SetI32(c, Text::CommentConf, confId);
        SetI32(c, Text::CommentAuthor, GetI32(text, Text::Author));
        SetI32(c, Text::CommentId, id);
        SetI32(c, Text::CommentOrder, GetI32(text, Text::Order));
        if (int32_t chain = GetI32(text, Text::ChainStart)) SetI32(c, Text::ChainStart, chain);
        if (Update(TABLE_TEXT, c, Text::Size) < 0) return -1;
        waiting.push_back(std::move(comment));
        return 0;
    };
    if (listed) {
        for (int32_t candidate : WaitingFor(confId, number)) {
            if (candidate == id) continue;
            int r = FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(candidate));
            if (r == DB_NOTFOUND) continue;  // removed since it was listed
            if (r < 0 || take() < 0) return -1;
            read = true;
        }
        // In date order, as the walk below finds them.
        std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
            uint32_t da = GetU32(a.data(), Text::Date), db = GetU32(b.data(), Text::Date);
            return da != db ? da < db : GetU32(a.data(), Text::Id) < GetU32(b.data(), Text::Id);
        });
    } else {
        for (long i = start; i < count; ++i) {
            if (i == at) continue;
            if (FindIndex(TABLE_TEXT, TABLE_CONF, 2, i) < 0 || take() < 0) return -1;
        }
    }
    // The new text current again, as the caller left it. When no text was
    // rewritten the date list is as it was, and the new text is still at
    // its place there, next to the texts just read (the same index leaf).
    if (waiting.empty()) {
        if (!read) return 0;
        if (!listed && FindIndex(TABLE_TEXT, TABLE_CONF, 2, at) == 0 && CurrentBlock(TABLE_TEXT) == textBlk &&
            CurrentRecord(TABLE_TEXT) == textRec)
            return 0;
    }
    if (FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id)) != 0) return -1;
    if (waiting.empty()) return 0;
    for (const auto& comment : waiting) {
        unsigned char reply[Reply::Size];
        FillReply(comment.data(), reply);
        if (Insert(TABLE_REPLY, reply, Reply::Size) < 0) return -1;
        if (Relate(TABLE_REPLY, TABLE_TEXT, 1, GetU32(comment.data(), Text::Number)) < 0) return -1;
    }
    return 0;
}

// ---- the waiting comments of a conference ----------------------------------
//
// A conference's list names every text of it that waited for its commented
// text when the list was made or was stored since (AddText, AddMail,
// UpdText, MoveMail note them). A listed text that no longer waits, or is
// gone, is passed over when read; nothing is taken off a list, so a
// transaction rolled back cannot leave a waiting comment unlisted. Every
// failure reported drops the lists all the same, and so do Open and Close.

void cBbs::NoteWaitingComment(const unsigned char* text) {
    if (GetI32(text, Text::CommentNo) == 0 || GetI32(text, Text::CommentId) != 0) return;
    std::lock_guard<std::mutex> lock(m_waitMutex);
    auto list = m_waiting.find(GetI32(text, Text::ConfId));
    if (list != m_waiting.end()) list->second.emplace(GetI32(text, Text::CommentNo), GetI32(text, Text::Id));
}

void cBbs::ForgetWaitingComments() {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_waiting.clear();
}

bool cBbs::HasWaitingList(int32_t confId) {
    std::lock_guard<std::mutex> lock(m_waitMutex);
    return m_waiting.count(confId) != 0;
}

std::vector<int32_t> cBbs::WaitingFor(int32_t confId, int32_t number) {
    std::vector<int32_t> ids;
    std::lock_guard<std::mutex> lock(m_waitMutex);
    auto list = m_waiting.find(confId);
    if (list == m_waiting.end()) return ids;
    auto range = list->second.equal_range(number);
    for (auto it = range.first; it != range.second; ++it) ids.push_back(it->second);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Walks the current conference's date list (count texts) once.
int cBbs::ListWaitingComments(int32_t confId, long count) {
    std::unordered_multimap<int32_t, int32_t> list;
    for (long i = 0; i < count; ++i) {
        if (FindIndex(TABLE_TEXT, TABLE_CONF, 2, i) < 0) return -1;
        unsigned char head[Text::CommentId + 4];
        if (Fetch(TABLE_TEXT, head, int(sizeof head)) < 0) return -1;
        if (GetI32(head, Text::CommentNo) != 0 && GetI32(head, Text::CommentId) == 0)
            list.emplace(GetI32(head, Text::CommentNo), GetI32(head, Text::Id));
    }
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_waiting[confId] = std::move(list);
    return 0;
}
