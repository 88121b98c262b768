// The rule filter: evaluation of a service's and a conference's filter
// rules for one incoming text (FilterText), and the loop over it that the
// clients run before and after storing each text (RuleFilter), which has
// automatic comments, answers and forwards written through cTextCreator.
#include "store/Filter.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "app/Hooks.h"
#include "app/Log.h"
#include "store/Bbs.h"
#include "store/Collate.h"

using namespace store;

namespace store {

// Method: split the pattern at its stars; each piece between stars must
// occur after the previous one, and taking every piece at its leftmost
// occurrence is never worse than any later choice (a later end leaves less
// room for the pieces that follow). Each piece is searched once, so the
// time is the text length times the pattern length, with no backtracking.
bool PatternOccurs(const std::string& pattern, const char* text, size_t len) {
    // pos is where the next piece may start in text, and p walks the pattern piece by piece; a '?'
    // matches any one byte. Example: "a*b" on "xaxb" finds "a" at 1 and moves pos to 2, then finds
    // "b" at 3, so it holds. With no star the pattern is a plain unanchored search, and an empty
    // pattern always holds.
    size_t pos = 0, p = 0;
    while (p <= pattern.size()) {
        size_t star = pattern.find('*', p);
        if (star == std::string::npos) star = pattern.size();
        size_t pieceLen = star - p;
        if (pieceLen > 0) {
            const char* piece = pattern.data() + p;
            bool found = false;
            for (; pos + pieceLen <= len; ++pos) {
                size_t i = 0;
                while (i < pieceLen && (piece[i] == '?' || piece[i] == text[pos + i])) ++i;
                if (i == pieceLen) {
                    found = true;
                    break;
                }
            }
            if (!found) return false;
            pos += pieceLen;
        }
        // A leading, trailing or doubled star gives an empty piece, which is skipped.
        p = star + 1;
    }
    return true;
}

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(FoldLatin1(static_cast<unsigned char>(c)));
    return out;
}

std::string Trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return std::string(s.substr(a, b - a));
}

// Calls `field(name, value)` for every header field, continuation lines
// joined; names lower-cased.
template <class F>
void ForEachField(const char* header, size_t len, F field) {
    std::string name, value;
    auto flush = [&]() {
        if (!name.empty()) field(name, Trim(value));
        name.clear();
        value.clear();
    };
    size_t at = 0;
    while (at < len) {
        size_t end = at;
        while (end < len && header[end] != '\n') ++end;
        std::string_view line(header + at, end - at);
        // A CR before the LF is dropped, so CR LF and LF headers read alike; fields after the
        // first empty line are never reported.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = end + 1;
        if (line.empty()) break;  // the end of the header block
        // A line starting with a blank or tab continues the previous field: a space and the whole
        // line, its leading whitespace included, are appended to the value.
        if (line[0] == ' ' || line[0] == '\t') {
            value += ' ';
            value += line;
            continue;
        }
        flush();
        size_t colon = line.find(':');
        // A line without a colon starts no field; since flush already ran, its continuation lines
        // are appended under no name and never reported.
        if (colon == std::string_view::npos) continue;
        name = Lower(Trim(line.substr(0, colon)));
        value = std::string(line.substr(colon + 1));
    }
    flush();
}

}  // namespace

bool HeaderIsAutomatic(const char* header, size_t len) {
    if (!header) return false;
    bool automatic = false;
    ForEachField(header, len, [&](const std::string& name, const std::string& value) {
        std::string v = Lower(value);
        // Auto-Submitted marks the text automatic unless its value starts with "no"; Precedence
        // only for bulk, list or junk; List-Id, X-Autoreply and X-Autorespond by their mere
        // presence; Return-Path only when it is exactly "<>".
        if (name == "auto-submitted" && v.compare(0, 2, "no") != 0) automatic = true;
        if (name == "precedence" &&
            (v.compare(0, 4, "bulk") == 0 || v.compare(0, 4, "list") == 0 || v.compare(0, 4, "junk") == 0))
            automatic = true;
        if (name == "list-id" || name == "x-autoreply" || name == "x-autorespond") automatic = true;
        if (name == "return-path" && v == "<>") automatic = true;
    });
    return automatic;
}

}  // namespace store

namespace {

bool IsNumericField(int field) { return field == Cond::LineCount || field == Cond::CommentedNo; }

bool NumericHolds(int64_t value, int compare, int64_t wanted) {
    switch (compare) {
    case Cond::Equal: return value == wanted;
    case Cond::NotEqual: return value != wanted;
    case Cond::Less: return value < wanted;
    case Cond::LessEqual: return value <= wanted;
    case Cond::GreaterEqual: return value >= wanted;
    case Cond::Greater: return value > wanted;
    default: return false;
    }
}

// Counts LF bytes and adds one for a last line without LF: "a\nb" gives 2, "a\n" gives 1, an empty
// or missing body 0.
long CountLines(const char* body, size_t len) {
    if (!body || len == 0) return 0;
    long n = 0;
    for (size_t i = 0; i < len; ++i) n += body[i] == '\n';
    if (body[len - 1] != '\n') ++n;
    return n;
}

std::string_view ComparedText(int field, const cFilterText& in) {
    switch (field) {
    case Cond::AuthorName:
    case Cond::AuthorKey: {
        if (!in.author) return {};
        // The author fields lie at fixed offsets in the user record; strnlen stops at the cap, so
        // a field without a NUL still gets a bounded length.
        int off = field == Cond::AuthorName ? User::FullName : User::Key;
        int cap = field == Cond::AuthorName ? User::FullNameCap : User::KeyCap;
        const char* p = reinterpret_cast<const char*>(in.author + off);
        return std::string_view(p, strnlen(p, size_t(cap)));
    }
    case Cond::Subject: return in.subject;
    case Cond::Header:
        if (!in.header) return {};
        // Header and body are compared only up to kFilterHeaderMax and kFilterBodyMax bytes.
        return std::string_view(in.header, std::min(in.headerLen, kFilterHeaderMax));
    case Cond::Body:
        if (!in.body) return {};
        return std::string_view(in.body, std::min(in.bodyLen, kFilterBodyMax));
    default: return {};
    }
}

bool ConditionHolds(const unsigned char* cond, const cFilterText& in) {
    int field = GetI16(cond, Cond::Field), compare = GetI16(cond, Cond::Compare);
    if (IsNumericField(field)) {
        int64_t value = 0;
        if (field == Cond::LineCount) {
            // The text's stored line count is used; only when it is 0 are the body's lines
            // counted, within kFilterBodyMax bytes.
            value = GetI32(in.text, Text::Lines);
            if (value == 0) value = CountLines(in.body, std::min(in.bodyLen, kFilterBodyMax));
        } else {
            value = GetU32(in.text, Text::CommentNo);
        }
        return NumericHolds(value, compare, GetI32(cond, Cond::Value));
    }
    std::string_view text = ComparedText(field, in);
    // An empty or missing text fails every text condition, NotContains included.
    if (text.empty()) return false;
    std::string wanted = store::GetText(cond, Cond::Text, Cond::TextCap);
    std::string folded;
    // Without the case bit both the wanted text and the compared text are folded; folded keeps the
    // lowered copy alive while text points into it.
    if (!GetBit(cond, Cond::Flags, Cond::CaseBit)) {
        wanted = Lower(wanted);
        folded = Lower(text);
        text = folded;
    }
    bool contains = GetBit(cond, Cond::Flags, Cond::PatternBit)
                        ? PatternOccurs(wanted, text.data(), text.size())
                        : text.find(wanted) != std::string_view::npos;
    return compare == Cond::NotContains ? !contains : contains;
}

// The FilterText result of an action; 0 for a value that is no action.
int ActionResult(int action) {
    switch (action) {
    case Rule::MoveMail: case Rule::SaveMail: case Rule::DeleteMail:
    case Rule::SaveText: case Rule::DeleteText: return FILTER_CHANGED;
    case Rule::IgnoreMail: case Rule::IgnoreText: return FILTER_IGNORE;
    case Rule::AnswerMail: return FILTER_ANSWER;
    case Rule::ForwardMail: return FILTER_FORWARD;
    case Rule::ReadMail: case Rule::ReadText: return FILTER_READ;
    case Rule::CommentText: return FILTER_COMMENT;
    case Rule::PersonalComment: return FILTER_PERSONAL;
    default: return 0;
    }
}

}  // namespace

// The conference whose rules make phase 1, made current: for a letter the
// own person's personal mailbox, else the first mailbox; for other texts
// the text's conference. 0 found, 1 none, -1 engine failure.
int cBbs::SelectRuleConf(int slot, const cFilterText& in, const unsigned char* conf) {
    // Flag bit 1 of the text marks a letter; any other text looks up its conference by the given
    // conf record, and the found copy is not kept.
    if (!GetBit(in.text, Text::Flags, 1)) {
        unsigned char found[Conf::Size];
        return LocateConf(slot, conf, found);
    }
    // For a letter the own person's mailboxes are walked in index order until one with the
    // personal bit is current.
    if (PositionOwnPerson(slot) != 0) return -1;
    long n = GetCount(TABLE_CONF, TABLE_USER, 1);
    if (n < 0) return -1;
    if (n == 0) return 1;
    unsigned char box[Conf::Size];
    for (long i = 0; i < n; ++i) {
        if (FindIndex(TABLE_CONF, TABLE_USER, 1, i) < 0) return -1;
        if (FetchCurrent(TABLE_CONF, box, Conf::Size) < 0) return -1;
        if (GetBit(box, Conf::Flags, Conf::PersonalBit)) return 0;
    }
    // No personal mailbox: the first one is made current again, since the loop left the last one
    // current.
    return FindIndex(TABLE_CONF, TABLE_USER, 1, 0) < 0 ? -1 : 0;
}

// A move rule's target: only a mailbox of the slot's own person on the
// current service, so a rule can never file a letter into a conference
// (where it would be sent on) or into another user's mailbox. 0 copied into
// `conf`, 1 no such mailbox (the record stays), -1 engine failure.
int cBbs::MoveTarget(int slot, uint32_t confId, unsigned char* conf) {
    // Conference id 0 means no target, and conf is left as it was.
    if (confId == 0) return 1;
    if (PositionOwnPerson(slot) != 0) return -1;
    long n = GetCount(TABLE_CONF, TABLE_USER, 1);
    if (n < 0) return -1;
    unsigned char box[Conf::Size];
    for (long i = 0; i < n; ++i) {
        if (FindIndex(TABLE_CONF, TABLE_USER, 1, i) < 0) return -1;
        if (FetchCurrent(TABLE_CONF, box, Conf::Size) < 0) return -1;
        if (GetU32(box, Conf::Id) != confId) continue;
        // The first mailbox with the id decides: if its mailbox bit is clear, the search ends with
        // 1.
        if (!GetBit(box, Conf::Flags, Conf::MailBoxBit)) return 1;
        std::memcpy(conf, box, Conf::Size);
        return 0;
    }
    return 1;
}

int cBbs::FilterText(int slot, cFilterCursor& cursor, cFilterText& in, unsigned char* conf,
                     unsigned char* rule) {
    static const char* op = "FilterText";
    // Each call opens its own read, restores the slot's saved positions, positions the own person
    // and saves that position before walking the rules.
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (PositionOwnPerson(slot) != 0) return BBS_FAIL(op, "FindKey");
    SaveStatus(slot, TABLE_USER);
    unsigned char cond[Cond::Size];
    // cursor.phase 0 walks the service's rules, 1 the chosen conference's rules, and 2 or more
    // means done; cursor.index is the next rule to look at in the current phase.
    while (cursor.phase == 0 || cursor.phase == 1) {
        int parent = cursor.phase == 0 ? TABLE_BBS : TABLE_CONF;
        if (cursor.phase == 1) {
            // Phase 1 selects the conference again on every call; when there is none, filtering
            // goes straight to phase 2.
            int r = SelectRuleConf(slot, in, conf);
            if (r < 0) return BBS_FAIL(op, "FindKey");
            if (r > 0) {
                cursor.phase = 2;
                break;
            }
        }
        long rules = GetCount(TABLE_RULE, parent, 1);
        if (rules < 0) return BBS_FAIL(op, "GetCount");
        for (; cursor.index < rules; ++cursor.index) {
            if (FindIndex(TABLE_RULE, parent, 1, cursor.index) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_RULE, rule, Rule::Size) < 0) return BBS_FAIL(op, "Fetch");
            // Inactive rules and rules whose action maps to result 0 are passed over without
            // reading their conditions.
            if (!GetBit(rule, Rule::Flags, Rule::ActiveBit)) continue;
            int result = ActionResult(GetI16(rule, Rule::Action));
            if (result == 0) continue;
            long conds = GetCount(TABLE_COND, TABLE_RULE, 1);
            if (conds < 0) return BBS_FAIL(op, "GetCount");
            bool all = GetBit(rule, Rule::Flags, Rule::AllBit);
            // With the all bit the conditions are ANDed starting from true, else ORed starting
            // from false, so a rule with no conditions applies only with the all bit.
            bool applies = all, needsBody = false;
            for (long c = 0; c < conds; ++c) {
                if (FindIndex(TABLE_COND, TABLE_RULE, 1, c) < 0) return BBS_FAIL(op, "FindIndex");
                if (FetchCurrent(TABLE_COND, cond, Cond::Size) < 0) return BBS_FAIL(op, "Fetch");
                // A body condition while the body is not at hand ends the check and skips the rule
                // in this call, whatever the other conditions gave.
                if (GetI16(cond, Cond::Field) == Cond::Body && !in.body) {
                    needsBody = true;
                    break;
                }
                bool holds = ConditionHolds(cond, in);
                applies = all ? applies && holds : applies || holds;
            }
            if (needsBody || !applies) continue;
            int action = GetI16(rule, Rule::Action);
            if (action == Rule::MoveMail) {
                // MoveTarget moves through the own person's mailboxes, so the rule's position is
                // saved before and restored after; its result 1 leaves conf unchanged while the
                // rule's result is still returned.
                SaveStatus(slot, TABLE_RULE);
                if (MoveTarget(slot, GetU32(rule, Rule::Arg), conf) < 0) return BBS_FAIL(op, "FindKey");
                RestoreStatus(slot, TABLE_RULE);
            } else if (action == Rule::SaveMail || action == Rule::SaveText) {
                // Flag bits 5 and 6 are set as opposites: save clears the delete mark and delete
                // clears the save mark, so a later matching rule overrides an earlier one.
                SetBit(in.text, Text::Flags, 5, true);
                SetBit(in.text, Text::Flags, 6, false);
            } else if (action == Rule::DeleteMail || action == Rule::DeleteText) {
                SetBit(in.text, Text::Flags, 6, true);
                SetBit(in.text, Text::Flags, 5, false);
            }
            // The cursor moves past the matched rule before returning, so the next call resumes
            // with the following rule, or with the next phase after the last one.
            if (++cursor.index >= rules) {
                ++cursor.phase;
                cursor.index = 0;
            }
            SaveStatus(slot, TABLE_RULE);
            EndRead();
            return result;
        }
        ++cursor.phase;
        cursor.index = 0;
    }
    // Both phases are done: 0 tells the caller that no rule is left.
    SaveStatus(slot, TABLE_RULE);
    EndRead();
    return 0;
}

// Whether `sender` got an automatic answer within kAnswerInterval; with
// `record`, notes one now. Old notes are dropped as the list grows.
bool cBbs::AnsweredLately(const std::string& sender, int64_t now, bool record) {
    std::lock_guard<std::mutex> lock(m_filterMutex);
    if (record) {
        // Pruning happens only when recording and the list holds over 4096 senders; then every
        // note at least kAnswerInterval old is erased.
        if (m_autoAnswered.size() > 4096) {
            for (auto it = m_autoAnswered.begin(); it != m_autoAnswered.end();)
                it = now - it->second >= kAnswerInterval ? m_autoAnswered.erase(it) : std::next(it);
        }
        m_autoAnswered[sender] = now;
        return false;
    }
    auto it = m_autoAnswered.find(sender);
    // A note counts only while now is at or after it and less than kAnswerInterval later, so a
    // note dated in the future does not block.
    return it != m_autoAnswered.end() && now - it->second < kAnswerInterval && now >= it->second;
}

void cBbs::SetTextCreator(cTextCreator* creator) {
    std::lock_guard<std::mutex> lock(m_filterMutex);
    m_textCreator = creator;
}

// Has the rule's comment, answer or forward written; FILTER_BIT_SEND when
// the new text waits to be sent on the slot's service, 0 when nothing was
// written, -1 on a store failure.
int cBbs::CreateAutoText(int slot, cFilterText& in, const unsigned char* conf,
                         const unsigned char* rule, int action) {
    static const char* op = "RuleFilter";
    cTextCreator* creator;
    {
        // Only the pointer is read under the lock; CreateText is called later without the lock
        // held.
        std::lock_guard<std::mutex> lock(m_filterMutex);
        creator = m_textCreator;
    }
    if (!creator) {
        LogTrace("RuleFilter: no text creator, rule \"%s\" not carried out\n",
                 store::GetText(rule, Rule::Name, Rule::NameCap).c_str());
        return 0;
    }
    cAutoText request;
    request.kind = action;
    request.text = in.text;
    request.author = in.author;
    request.subject = in.subject;
    request.body = store::GetText(rule, Rule::ActionText, Rule::ActionTextCap);
    request.held = GetBit(rule, Rule::Flags, Rule::HoldBit);

    unsigned char bbs[Bbs::Size];
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    // The fetch and the recipient list below read whatever service and rule the restored positions
    // make current.
    RestoreStatus(slot, -1);
    if (FetchCurrent(TABLE_BBS, bbs, Bbs::Size) < 0) return BBS_FAIL(op, "Fetch");
    if (action == FILTER_FORWARD) {
        // For a forward, each recipient record under the rule is copied into the request in index
        // order.
        long n = GetCount(TABLE_SENR, TABLE_RULE, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        for (long i = 0; i < n; ++i) {
            std::array<unsigned char, Senr::Size> senr{};
            if (FindIndex(TABLE_SENR, TABLE_RULE, 1, i) < 0) return BBS_FAIL(op, "FindIndex");
            if (FetchCurrent(TABLE_SENR, senr.data(), Senr::Size) < 0) return BBS_FAIL(op, "Fetch");
            request.recipients.push_back(senr);
        }
    }
    EndRead();
    int32_t service = GetI32(bbs, Bbs::Id);
    int32_t textService = GetI32(in.text, Text::BbsId);
    // A personal comment goes to the service in the rule's argument; anything else goes to the
    // text's service, or to the current service when the text's id is 0.
    request.bbsId = action == FILTER_PERSONAL ? GetI32(rule, Rule::Arg) : textService ? textService : service;
    request.conf = conf;

    // Loop protection: answers and comments go only to a person, never to
    // an automatic message or to ourselves, once per sender and interval.
    std::string sender;
    int64_t now = CurrentTime();
    if (action != FILTER_FORWARD) {
        std::string key = in.author ? Lower(store::GetText(in.author, User::Key, User::KeyCap)) : "";
        std::string name = in.author ? store::GetText(in.author, User::FullName, User::FullNameCap) : "";
        std::vector<unsigned char> own(User::Size);
        GetSlotUser(slot, own.data());
        // A text counts as one's own when both user ids match and are nonzero, or when the lowered
        // keys match and are nonempty.
        bool fromSelf = in.author && ((GetI32(own.data(), User::Id) != 0 &&
                                       GetI32(in.author, User::Id) == GetI32(own.data(), User::Id)) ||
                                      (!key.empty() && key == Lower(store::GetText(own.data(), User::Key, User::KeyCap))));
        bool bounce = key.compare(0, 13, "mailer-daemon") == 0 || key.compare(0, 10, "postmaster") == 0;
        const char* why = nullptr;
        if (key.empty() && name.empty()) why = "no sender";
        else if (fromSelf) why = "own text";
        else if (bounce || HeaderIsAutomatic(in.header, std::min(in.headerLen, kFilterHeaderMax)))
            why = "automatic message";
        // The sender key joins the service id and the lowered key, or the lowered name when there
        // is no key: service 3 and key "Anna" give "3\tanna".
        sender = std::to_string(service) + "\t" + (key.empty() ? Lower(name) : key);
        // The interval check runs only when no other reason was found.
        if (!why && AnsweredLately(sender, now, false)) why = "answered lately";
        if (why) {
            LogTrace("RuleFilter: rule \"%s\" not carried out (%s)\n",
                     store::GetText(rule, Rule::Name, Rule::NameCap).c_str(), why);
            return 0;
        }
    }
    unsigned char created[Text::Size] = {};
    int r = creator->CreateText(slot, request, created);
    // A negative creator result is a failure; any other nonzero result means nothing was written,
    // and the sender is then not noted.
    if (r < 0) return -1;
    if (r != 0) return 0;
    // sender stays empty for forwards, so forwards are never noted nor held back by the interval.
    if (!sender.empty()) AnsweredLately(sender, now, true);
    // Only a text that is not held and is stored on the current service waits to be sent here.
    if (!request.held && GetI32(created, Text::BbsId) == service) return FILTER_BIT_SEND;
    return 0;
}

int cBbs::RuleFilter(int slot, cFilterText& in, unsigned char* conf, bool mayWrite) {
    // A fresh cursor per call starts at the service's first rule.
    cFilterCursor cursor;
    int bits = 0;
    unsigned char rule[Rule::Size];
    for (;;) {
        int result = FilterText(slot, cursor, in, conf, rule);
        if (result < 0) return -1;
        if (result == FILTER_NONE) break;
        if (result == FILTER_IGNORE) bits |= FILTER_BIT_IGNORE;
        else if (result == FILTER_READ) bits |= FILTER_BIT_READ;
        else if (result >= FILTER_COMMENT && result <= FILTER_FORWARD && mayWrite) {
            int made = CreateAutoText(slot, in, conf, rule, result);
            if (made < 0) return -1;
            bits |= made;
        }
        // A matched rule with the stop bit ends filtering after its own action.
        if (GetBit(rule, Rule::Flags, Rule::StopBit)) break;
    }
    return bits;
}
