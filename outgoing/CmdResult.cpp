// cCmd: streaming a text's lines, its recipients and message identifier,
// the fetch list, and what CmdOk and CmdErr do to the store.
#include <algorithm>
#include <cstring>
#include <strings.h>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "outgoing/Cmd.h"
#include "store/Catalogue.h"

using namespace store;

namespace outgoing {

namespace {
// CmdErr sets kFailedBit on a refused text and OkSent clears it. kGlobalBit decides whether
// OkMoveText passes the recipient list on to ReceTextGlobal and whether OkSent moves the text's
// service link under key 1 to the new number.
constexpr int kLetterBit = 1, kFailedBit = 10, kGlobalBit = 12;
// CmdErr sets this bit on a fetch request the server refused. StepFetch skips requests that carry
// it, so they are kept but never offered again.
constexpr int kFetchFailedBit = 1;
// kReceCc and kReceBcc give a recipient's kind for sorting. kReceNew and kReceRemove mark pending
// recipient changes, which OkMoveText applies once the server has accepted the move.
constexpr int kReceCc = 0, kReceBcc = 1, kReceNew = 4, kReceRemove = 5;
constexpr int kConfSuperBit = 5;
constexpr int kConfSuperStatus = 136;  // the super conference among the status values

// Sort key for recipients: 0 To, 1 Cc, 2 Bcc. Bcc is tested first, so a record with both bits set
// counts as Bcc.
int ReceKind(const unsigned char* rece) {
    if (GetBit(rece, Rece::Flags, kReceBcc)) return 2;
    if (GetBit(rece, Rece::Flags, kReceCc)) return 1;
    return 0;
}
}  // namespace

// ---- streaming ------------------------------------------------------------

int cCmd::StepStream(std::string& arg1, size_t lineSize) {
    // A text normally returns the walk to the membership's texts. A current-text run has only this
    // one text, so it ends after it.
    State after = type_ == RUN_CURRENT_TEXT ? ST_END : ST_MEMBER_TEXTS;
    // CmdErr sets textFailed_. The client gets CMD_STEP, which has no server action, while the
    // state moves on, so the remaining lines and parts of the refused text are dropped.
    if (textFailed_) {
        // Refused: the rest of the text is not offered.
        state_ = after;
        return CMD_STEP;
    }
    // This check comes before loading, so the call after the last part's CMD_PART_END yields
    // CMD_SEND. Example with two parts: lines of part 0, 14, lines of part 1, 14, 15.
    if (partIndex_ >= writer_.PartCount()) {
        state_ = after;
        return CMD_SEND;
    }
    // A part is loaded on the first line request for it. partLoaded_ is reset when the part ends,
    // so the next call loads partIndex_ + 1.
    if (!partLoaded_) {
        if (LoadPart(partIndex_) < 0) return -1;
        partLoaded_ = true;
    }
    // Each call yields one line in arg1 with lineSize passed to the writer. A false return means
    // the part is exhausted.
    if (writer_.NextLine(arg1, lineSize)) return CMD_LINE;
    ++partIndex_;
    partLoaded_ = false;
    return CMD_PART_END;
}

// 6. Texts asked for by number, in index order; failed requests are not
// offered again.
int cCmd::StepFetch(std::string& arg1, std::string& arg2) {
    // Each step runs in its own transaction, so the service must be found again before its fetch
    // list is counted.
    if (PositionService() != 0) return Fail("GetNextCmd", "FindKey");
    long n = bbs_.GetCount(TABLE_FETCH, TABLE_BBS, 1);
    if (n < 0) return Fail("GetNextCmd", "GetCount");
    // fetchIndex_ survives between calls and is advanced before the return, so the next call
    // resumes after the offered request. OkFetch steps it back one when it deletes that request.
    while (fetchIndex_ < n) {
        if (bbs_.FindIndex(TABLE_FETCH, TABLE_BBS, 1, fetchIndex_) < 0) return Fail("GetNextCmd", "FindIndex");
        std::memset(fetch_, 0, sizeof fetch_);
        if (bbs_.Fetch(TABLE_FETCH, fetch_, Fetch::Size) < 0) return Fail("GetNextCmd", "Fetch");
        ++fetchIndex_;
        // A request that failed before is passed over inside this loop without yielding a command.
        if (GetBit(fetch_, Fetch::Flags, kFetchFailedBit)) continue;
        arg1 = std::to_string(GetI32(fetch_, Fetch::TextNo));
        arg2 = std::to_string(GetI32(fetch_, Fetch::Window));
        return CMD_FETCH_TEXT;
    }
    // Once the list is exhausted, the walk moves on to fetching new texts.
    return Go(ST_FETCH_NEW);
}

// ---- recipients -------------------------------------------------------------

// The current text's recipients, sorted To, Cc, Bcc (stable within a kind).
int cCmd::ReadRecipients() {
    // All recipients are read into memory at once, so GetRece can index them freely. The current
    // text must already be positioned, because the count is taken under TABLE_TEXT.
    receipts_.clear();
    long n = bbs_.GetCount(TABLE_RECE, TABLE_TEXT, 1);
    if (n < 0) return Fail("GetRece", "GetCount");
    for (long i = 0; i < n; ++i) {
        if (bbs_.FindIndex(TABLE_RECE, TABLE_TEXT, 1, i) < 0) return Fail("GetRece", "FindIndex");
        std::vector<unsigned char> rece(Rece::Size, 0);
        if (bbs_.Fetch(TABLE_RECE, rece.data(), Rece::Size) < 0) return Fail("GetRece", "Fetch");
        receipts_.push_back(std::move(rece));
    }
    // stable_sort keeps the stored order within a kind. Example: stored Cc A, To B, Bcc C, To D
    // gives B, D, A, C.
    std::stable_sort(receipts_.begin(), receipts_.end(),
                     [](const auto& a, const auto& b) { return ReceKind(a.data()) < ReceKind(b.data()); });
    receiptsRead_ = true;
    return 0;
}

// GetRece indexes receipts_ as filled by ReadRecipients. An index outside it returns kNotFound
// with endOfKind true, which ends a caller's loop over the recipients.
int cCmd::GetRece(int mode, long index, unsigned char* rece, bool& endOfKind, std::string& text, bool held) {
    static const char* op = "GetRece";
    text.clear();
    endOfKind = true;
    if (index < 0 || index >= long(receipts_.size())) return cBbs::kNotFound;
    const unsigned char* r = receipts_[size_t(index)].data();
    if (rece) std::memcpy(rece, r, Rece::Size);
    // endOfKind is true when the next entry has another kind or there is none. With B, D (To) and
    // A (Cc): index 0 false, index 1 true, index 2 true.
    endOfKind = index + 1 == long(receipts_.size()) || ReceKind(receipts_[size_t(index) + 1].data()) != ReceKind(r);
    int32_t confId = GetI32(r, Rece::ConfId), userId = GetI32(r, Rece::UserId);
    // A recipient with neither a conference id nor a person id is a plain address. Its stored name
    // is returned without any store access.
    if (confId == 0 && userId == 0) {
        text = HeaderValue(GetText(r, Rece::Name, Rece::NameCap));
        return 0;
    }
    // With held, the caller's read is used. Otherwise a read is opened here and the slot's saved
    // positions are restored before looking up the service.
    if (!held) {
        if (bbs_.BeginRead() < 0) return Fail(op, "BeginRead");
        bbs_.RestoreStatus(slot_, -1);
    }
    if (PositionService() != 0) return Fail(op, "FindKey");
    if (confId) {
        if (bbs_.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return Fail(op, "FindKey");
        unsigned char conf[Conf::Size] = {};
        if (bbs_.Fetch(TABLE_CONF, conf, Conf::Size) < 0) return Fail(op, "Fetch");
        if (mode == 0) {
            int32_t number = GetI32(conf, Conf::Number);
            // Comments to a conference whose comments go to its super
            // conference are sent there.
            int32_t super = GetI32(conf, kConfSuperStatus);
            // Example: a conference with server number 12 whose super value is 40, and flag bit 5
            // set. A comment goes to 40, while a new text or a letter goes to 12.
            if (GetI32(text_, Text::CommentNo) != 0 && GetBit(conf, Conf::Flags, kConfSuperBit) && super != 0)
                number = super;
            text = std::to_string(number);
        } else {
            text = HeaderValue(GetText(conf, Conf::Name, Conf::NameCap));
        }
    } else {
        // A person recipient is found under the service by key 3 with its id. The short record is
        // enough to get the key name.
        if (bbs_.FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(userId)) != 0) return Fail(op, "FindKey");
        unsigned char person[User::ShortSize] = {};
        if (bbs_.Fetch(TABLE_USER, person, User::ShortSize) < 0) return Fail(op, "Fetch");
        text = HeaderValue(GetText(person, User::Key, User::KeyCap));
    }
    // The read is ended only when this call opened it.
    if (!held) bbs_.EndRead();
    return 0;
}

// ---- message identifier --------------------------------------------------

int cCmd::GetHeader(std::string& id) {
    static const char* op = "GetHeader";
    // Unlike GetRece, GetHeader always opens its own read.
    if (bbs_.BeginRead() < 0) return Fail(op, "BeginRead");
    bbs_.RestoreStatus(slot_, -1);
    unsigned char bbs[Bbs::Size] = {};
    // With bbsId_ zero the service is not looked up again, and the fetch reads whatever service
    // record RestoreStatus left current.
    if (bbsId_ != 0 && PositionService() != 0) return Fail(op, "FindKey");
    if (bbs_.Fetch(TABLE_BBS, bbs, Bbs::Size) < 0) return Fail(op, "Fetch");
    std::string host = GetText(bbs, Bbs::Host, Bbs::HostCap);
    std::string clubHost = cUtil().Settings().GetText("Database", "LysKOMHost", "localhost");
    long person = -1;
    long n = bbs_.GetCount(TABLE_BBS, TABLE_TOP, 1);
    if (n < 0) return Fail(op, "GetCount");
    // The loop searches all services for a LysKOM service at the configured host (default
    // localhost) and takes the own person's number there. If any link is missing, the loop breaks
    // and person stays -1.
    for (long i = 0; i < n && person < 0; ++i) {
        if (bbs_.FindIndex(TABLE_BBS, TABLE_TOP, 1, i) < 0) return Fail(op, "FindIndex");
        unsigned char other[Bbs::Size] = {};
        if (bbs_.Fetch(TABLE_BBS, other, Bbs::Size) < 0) return Fail(op, "Fetch");
        if (GetI16(other, Bbs::Type) != Bbs::LysKOM) continue;
        if (strcasecmp(GetText(other, Bbs::Host, Bbs::HostCap).c_str(), clubHost.c_str()) != 0) continue;
        // When no TABLE_LUSER record is current, the lookup stops and person stays -1.
        if (bbs_.CurrentBlock(TABLE_LUSER) == 0) break;
        if (bbs_.FindKey(TABLE_LUBBS, TABLE_LUSER, 1, uint32_t(GetI32(other, Bbs::Id))) != 0) break;
        unsigned char lubbs[Lubbs::Size] = {};
        if (bbs_.Fetch(TABLE_LUBBS, lubbs, Lubbs::Size) < 0) return Fail(op, "Fetch");
        if (bbs_.FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(GetI32(lubbs, Lubbs::UserId))) != 0) break;
        unsigned char user[User::ShortSize] = {};
        if (bbs_.Fetch(TABLE_USER, user, User::ShortSize) < 0) return Fail(op, "Fetch");
        person = GetI32(user, User::Number);
    }
    // Clears the errors left by the lookups that ended in break, so they do not count as a
    // failure.
    bbs_.ClearError();
    bbs_.EndRead();
    // The identifier is built from the current time, the person number found (or -1) and the own
    // service's host.
    id = NewMessageId(CurrentTime(), person, host);
    return 0;
}

// Zero or empty arguments keep earlier values, so a client may call this several times, for
// example first with a number and later with an identifier. The identifier is cut to IdentCap - 1
// characters.
void cCmd::SetText(long numberOrTime, const std::string& ident, long value1, long value2) {
    if (numberOrTime) resultNumber_ = numberOrTime;
    if (!ident.empty()) resultIdent_ = HeaderValue(ident).substr(0, Text::IdentCap - 1);
    if (value1) resultValue1_ = value1;
    if (value2) resultValue2_ = value2;
}

// ---- CmdErr -----------------------------------------------------------------

int cCmd::CmdErr(const std::string& error) {
    static const char* op = "CmdErr";
    answered_ = true;
    LogTrace("Command %i refused: %s", code_, HeaderValue(error).c_str());
    // CmdErr uses only Begin/Commit, with no outer BeginTrans, unlike CmdOk.
    if (bbs_.Begin() < 0) return Fail(op, "Begin");
    bbs_.RestoreStatus(slot_, -1);
    switch (code_) {
        case CMD_LETTER: case CMD_REPLY_LETTER: case CMD_TEXT: case CMD_COMMENT: case CMD_COMMENT2:
        // Any step of a text stream may be refused, so every text code marks the whole stored text
        // as failed.
        case CMD_LINE: case CMD_PART_END: case CMD_SEND: {
            int r = PositionText();
            if (r == DB_NOTFOUND) break;  // no longer stored: nothing to mark
            if (r != 0) return Fail(op, "FindKey");
            unsigned char stored[Text::Size] = {};
            if (bbs_.Fetch(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Fetch");
            SetBit(stored, Text::Flags, kFailedBit, true);
            if (bbs_.Update(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Update");
            // text_ takes the marked record, and textFailed_ makes StepStream drop the rest of the
            // text. The id goes into refusedNow_, so the text is not offered again in this run.
            std::memcpy(text_, stored, Text::Size);
            textFailed_ = true;
            refusedNow_.push_back(GetI32(stored, Text::Id));
            break;
        }
        case CMD_FETCH_TEXT: {
            if (PositionService() != 0) return Fail(op, "FindKey");
            // fetch_ still holds the copy read by StepFetch. The request is found again by its
            // text number, because positions do not survive between transactions.
            int r = bbs_.FindKey(TABLE_FETCH, TABLE_BBS, 1, uint32_t(GetI32(fetch_, Fetch::TextNo)));
            if (r == DB_NOTFOUND) break;
            if (r != 0) return Fail(op, "FindKey");
            if (bbs_.Fetch(TABLE_FETCH, fetch_, Fetch::Size) < 0) return Fail(op, "Fetch");
            SetBit(fetch_, Fetch::Flags, kFetchFailedBit, true);
            if (bbs_.Update(TABLE_FETCH, fetch_, Fetch::Size) < 0) return Fail(op, "Update");
            break;
        }
        case CMD_MOVE_TEXT:
            ++moveSkipped_;  // stays on the list for the next run
            break;
        default:
            // Membership commands: their bits stay for the next run; the walk
            // has already moved past them.
            break;
    }
    // Positions are saved before the commit, so the next step's RestoreStatus starts from them.
    bbs_.SaveStatus(slot_, -1);
    if (bbs_.Commit() < 0) return Fail(op, "Commit");
    return 0;
}

// ---- CmdOk -------------------------------------------------------------------

int cCmd::CmdOk(int result) { return CmdOk(result, false); }

// Without heldTrans, CmdOk opens an outer BeginTrans and runs the handler inside Begin/Commit. The
// own person's record is written by UpdUser after that Commit, still inside the outer transaction.
int cCmd::CmdOk(int result, bool heldTrans) {
    static const char* op = "CmdOk";
    answered_ = true;
    if (!heldTrans && bbs_.BeginTrans() < 0) return Fail(op, "BeginTrans");
    if (bbs_.Begin() < 0) return Fail(op, "Begin");
    bbs_.RestoreStatus(slot_, -1);
    // Only the handlers below that change user_ set this again, and only then is UpdUser called.
    userChanged_ = false;
    int r = 0;
    switch (code_) {
        case CMD_JOIN: case CMD_LEAVE: case CMD_CREATE_CONF: case CMD_DELETE_CONF: r = OkMembership(code_); break;
        case CMD_MOVE_TEXT: r = OkMoveText(); break;
        case CMD_READ_CONFIRM: r = OkReadConfirm(); break;
        case CMD_SEND: r = OkSent(result); break;
        case CMD_FETCH_TEXT: r = OkFetch(); break;
        case CMD_LIST_CONFS: r = OkListConfs(); break;
        case CMD_NEW_CONFS:
            if (ReadOwnPerson() < 0) return Fail(op, "FindKey");
            // The time the client recorded with SetText becomes the conference check time, cut to
            // 32 bits.
            SetI32(user_, User::ConfCheckTime, int32_t(resultNumber_));
            userChanged_ = true;
            break;
        case CMD_LIST_PERSONS:
            if (ReadOwnPerson() < 0) return Fail(op, "FindKey");
            // Clearing the setting bit makes the person list a one-time request that the user must
            // set again.
            SetBit(user_, User::Settings, SET_LIST_PERSONS, false);
            userChanged_ = true;
            break;
        default: break;
    }
    if (r < 0) return -1;
    bbs_.SaveStatus(slot_, -1);
    if (bbs_.Commit() < 0) return Fail(op, "Commit");
    // If UpdUser fails, the outer transaction this call opened is still committed (the record
    // writes above stay), and -1 is returned.
    if (userChanged_ && bbs_.UpdUser(slot_, user_) < 0) {
        if (!heldTrans) bbs_.CommitTrans();
        return -1;
    }
    if (!heldTrans && bbs_.CommitTrans() < 0) return Fail(op, "CommitTrans");
    return 0;
}

int cCmd::OkMembership(int code) {
    static const char* op = "CmdOk";
    // The membership may be gone by now. That counts as success, and nothing is changed.
    int r = PositionMembership();
    if (r == DB_NOTFOUND) return 0;
    if (r != 0) return Fail(op, "FindKey");
    if (bbs_.Fetch(TABLE_LOCO, loco_, Loco::Size) < 0) return Fail(op, "Fetch");
    int32_t confId = GetI32(loco_, Loco::ConfId);
    switch (code) {
        case CMD_JOIN: SetBit(loco_, Loco::Flags, Loco::JoinBit, false); break;
        case CMD_LEAVE: {
            // A leave deletes the membership only when it has no texts, marks or states left.
            // Otherwise only its leave bit is cleared.
            long texts = bbs_.GetCount(TABLE_TEXT, TABLE_LOCO, 1);
            long marks = bbs_.GetCount(TABLE_LOTE, TABLE_LOCO, 1);
            long states = bbs_.GetCount(TABLE_LOSU, TABLE_LOCO, 1);
            if (texts < 0 || marks < 0 || states < 0) return Fail(op, "GetCount");
            if (texts == 0 && marks == 0 && states == 0) {
                if (bbs_.UnRelate(TABLE_LOCO, TABLE_USER, 1, confId) < 0) return Fail(op, "UnRelate");
                if (bbs_.Delete(TABLE_LOCO) < 0) return Fail(op, "Delete");
                if (memberIndex_ > 0) --memberIndex_;  // the next membership moved up
                return 0;
            }
            SetBit(loco_, Loco::Flags, Loco::LeaveBit, false);
            break;
        }
        case CMD_CREATE_CONF: SetBit(loco_, Loco::Flags, 5, false); break;
        case CMD_DELETE_CONF: SetBit(loco_, Loco::Flags, 6, false); break;
    }
    if (bbs_.Update(TABLE_LOCO, loco_, Loco::Size) < 0) return Fail(op, "Update");
    // Only create and delete also touch the conference record itself.
    if (code != CMD_CREATE_CONF && code != CMD_DELETE_CONF) return 0;
    if (PositionService() != 0) return Fail(op, "FindKey");
    if (bbs_.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return Fail(op, "FindKey");
    if (bbs_.Fetch(TABLE_CONF, conf_, Conf::Size) < 0) return Fail(op, "Fetch");
    // A deleted conference is kept and only marked gone.
    if (code == CMD_DELETE_CONF) {
        SetBit(conf_, Conf::Flags, Conf::GoneBit, true);
        if (bbs_.Update(TABLE_CONF, conf_, Conf::Size) < 0) return Fail(op, "Update");
        return 0;
    }
    // The server's number comes from SetText. The key-5 link moves from the old number to the new
    // one, and a zero number is neither unlinked nor linked. Example: old 0, new 57 gives only a
    // Relate with 57.
    int32_t number = int32_t(resultNumber_);
    int32_t old = GetI32(conf_, Conf::Number);
    if (old != 0 && bbs_.UnRelate(TABLE_CONF, TABLE_BBS, 5, old) < 0) return Fail(op, "UnRelate");
    SetI32(conf_, Conf::Number, number);
    if (bbs_.Update(TABLE_CONF, conf_, Conf::Size) < 0) return Fail(op, "Update");
    if (number != 0 && bbs_.Relate(TABLE_CONF, TABLE_BBS, 5, uint32_t(number)) < 0) return Fail(op, "Relate");
    return 0;
}

// The text leaves the service's list of recipient changes; its recipients
// marked for removal go, the new ones become ordinary.
int cCmd::OkMoveText() {
    static const char* op = "CmdOk";
    if (PositionService() != 0) return Fail(op, "FindKey");
    // The text is found in the service's key-4 list of recipient changes. If it is no longer
    // there, there is nothing to do.
    int r = bbs_.FindKey(TABLE_TEXT, TABLE_BBS, 4, uint32_t(GetI32(text_, Text::Id)));
    if (r == DB_NOTFOUND) return 0;
    if (r != 0) return Fail(op, "FindKey");
    if (bbs_.UnRelate(TABLE_TEXT, TABLE_BBS, 4, -1) < 0) return Fail(op, "UnRelate");
    unsigned char stored[Text::Size] = {};
    if (bbs_.Fetch(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Fetch");
    SetBit(stored, Text::Flags, 15, false);
    if (bbs_.Update(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Update");
    // The loop runs backwards because deleting a recipient shifts the later indices. Going from
    // the end keeps the indices still to visit valid.
    for (long i = bbs_.GetCount(TABLE_RECE, TABLE_TEXT, 1) - 1; i >= 0; --i) {
        if (bbs_.FindIndex(TABLE_RECE, TABLE_TEXT, 1, i) < 0) return Fail(op, "FindIndex");
        unsigned char rece[Rece::Size] = {};
        if (bbs_.Fetch(TABLE_RECE, rece, Rece::Size) < 0) return Fail(op, "Fetch");
        if (GetBit(rece, Rece::Flags, kReceRemove)) {
            if (bbs_.UnRelate(TABLE_RECE, TABLE_TEXT, 1, -1) < 0) return Fail(op, "UnRelate");
            // A removed recipient is also unlinked from its person or conference parent, whichever
            // it has. A missing parent is skipped.
            for (int parent : {TABLE_USER, TABLE_CONF}) {
                int p = bbs_.FindParent(TABLE_RECE, parent, 1, 0);
                if (p == DB_NOTFOUND) continue;
                if (p < 0 || bbs_.UnRelate(TABLE_RECE, parent, 1, -1) < 0) return Fail(op, "UnRelate");
            }
            if (bbs_.Delete(TABLE_RECE) < 0) return Fail(op, "Delete");
        } else if (GetBit(rece, Rece::Flags, kReceNew)) {
            SetBit(rece, Rece::Flags, kReceNew, false);
            if (bbs_.Update(TABLE_RECE, rece, Rece::Size) < 0) return Fail(op, "Update");
        }
    }
    if (!GetBit(stored, Text::Flags, kGlobalBit)) return 0;
    // The other stored copies of a globally numbered text take the same list.
    std::vector<unsigned char> list;
    // The remaining recipients are packed back to back, Rece::Size bytes each, and passed with
    // their count to ReceTextGlobal.
    long n = bbs_.GetCount(TABLE_RECE, TABLE_TEXT, 1);
    if (n < 0) return Fail(op, "GetCount");
    for (long i = 0; i < n; ++i) {
        if (bbs_.FindIndex(TABLE_RECE, TABLE_TEXT, 1, i) < 0) return Fail(op, "FindIndex");
        unsigned char rece[Rece::Size] = {};
        if (bbs_.Fetch(TABLE_RECE, rece, Rece::Size) < 0) return Fail(op, "Fetch");
        list.insert(list.end(), rece, rece + Rece::Size);
    }
    return bbs_.ReceTextGlobal(slot_, stored, list.data(), int(n), true) < 0 ? -1 : 0;
}

int cCmd::OkReadConfirm() {
    static const char* op = "CmdOk";
    uint32_t textId = uint32_t(GetI32(text_, Text::Id));
    if (PositionOwnPerson() != 0) return Fail(op, "FindKey");
    // The confirmed text is found in the own person's key-4 list and taken off it. If it is
    // already gone, this counts as success.
    int r = bbs_.FindKey(TABLE_TEXT, TABLE_USER, 4, textId);
    if (r == DB_NOTFOUND) return 0;
    if (r != 0) return Fail(op, "FindKey");
    if (bbs_.UnRelate(TABLE_TEXT, TABLE_USER, 4, -1) < 0) return Fail(op, "UnRelate");
    unsigned char stored[Text::Size] = {};
    if (bbs_.Fetch(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Fetch");
    SetBit(stored, Text::Flags, 21, false);
    SetBit(stored, Text::Flags, 22, true);
    if (bbs_.Update(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Update");
    int32_t blk = bbs_.CurrentBlock(TABLE_TEXT);
    (void)blk;
    // A negative GetIndex means the text is not yet under key 2 of the own person. The error is
    // cleared and the link is made, so a repeated confirmation adds no duplicate.
    long before = bbs_.GetIndex(TABLE_TEXT, TABLE_USER, 2, textId);
    if (before < 0) {
        bbs_.ClearError();
        if (bbs_.Relate(TABLE_TEXT, TABLE_USER, 2, textId) < 0) return Fail(op, "Relate");
    }
    return 0;
}

int cCmd::OkFetch() {
    static const char* op = "CmdOk";
    if (PositionService() != 0) return Fail(op, "FindKey");
    int32_t number = GetI32(fetch_, Fetch::TextNo);
    // OkFetch deletes the request and steps fetchIndex_ back. Example: request 0 was offered,
    // fetchIndex_ is 1; after the delete the next request sits at 0, and fetchIndex_ becomes 0 so
    // it is not skipped.
    int r = bbs_.FindKey(TABLE_FETCH, TABLE_BBS, 1, uint32_t(number));
    if (r == DB_NOTFOUND) return 0;
    if (r != 0) return Fail(op, "FindKey");
    if (bbs_.UnRelate(TABLE_FETCH, TABLE_BBS, 1, number) < 0) return Fail(op, "UnRelate");
    if (bbs_.Delete(TABLE_FETCH) < 0) return Fail(op, "Delete");
    if (fetchIndex_ > 0) --fetchIndex_;
    return 0;
}

int cCmd::OkListConfs() {
    static const char* op = "CmdOk";
    if (PositionService() != 0) return Fail(op, "FindKey");
    if (bbs_.Fetch(TABLE_BBS, bbs_rec_, Bbs::Size) < 0) return Fail(op, "Fetch");
    // ListTime takes listStart_, and the setting bit is cleared, so a listing is done once per
    // request.
    SetI32(bbs_rec_, Bbs::ListTime, int32_t(listStart_));
    if (bbs_.Update(TABLE_BBS, bbs_rec_, Bbs::Size) < 0) return Fail(op, "Update");
    if (ReadOwnPerson() < 0) return Fail(op, "FindKey");
    SetBit(user_, User::Settings, SET_LIST_CONFS, false);
    userChanged_ = true;
    return 0;
}

// A text the server accepted. LysKOM (result 0): the local copy goes, the
// server's copy comes with the next fetch. Mail and news (result 1): the
// local copy becomes the final one.
int cCmd::OkSent(int result) {
    static const char* op = "CmdOk";
    // A current-text run writes a text to a file only, so the store is left unchanged.
    if (type_ == RUN_CURRENT_TEXT) return 0;
    int r = PositionText();
    if (r == DB_NOTFOUND) return 0;
    if (r != 0) return Fail(op, "FindKey");
    unsigned char stored[Text::Size] = {};
    if (bbs_.Fetch(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Fetch");
    // The text's conference is needed by RemoveText in the LysKOM branch and as the parent for
    // relinking in the other branch.
    if (bbs_.FindParent(TABLE_TEXT, TABLE_CONF, 0, 0) != 0) return Fail(op, "FindParent");
    unsigned char conf[Conf::Size] = {};
    if (bbs_.Fetch(TABLE_CONF, conf, Conf::Size) < 0) return Fail(op, "Fetch");
    if (textIndex_ > 0) --textIndex_;  // it leaves the membership's list
    int32_t textId = GetI32(stored, Text::Id);
    if (result == 0) {
        if (PositionService() != 0) return Fail(op, "FindKey");
        // RemoveText gets the number of local users of the service and removes the local copy. The
        // queue windows are then told the text's id through UM_QUEUE_CHANGED.
        long localUsers = bbs_.GetCount(TABLE_USER, TABLE_BBS, 2);
        if (localUsers < 0) return Fail(op, "GetCount");
        long removed = 0;
        if (bbs_.RemoveText(slot_, conf, stored, int(localUsers), &removed, true) < 0) return -1;
        PostThreadMessage(UM_QUEUE_CHANGED, textId, 0);
        return 0;
    }
    // Out of the number, date and order lists, then back with the final values.
    static const int keys[] = {1, 2, 4};
    // The links under keys 1, 2 and 4 are made from the old number, date and order. They are
    // removed before those values change and made again after the Update.
    bool subject = bbs_.FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0;
    int32_t subjectId = 0;
    unsigned char subj[Subj::Size] = {};
    if (subject) {
        if (bbs_.Fetch(TABLE_SUBJ, subj, Subj::Size) < 0) return Fail(op, "Fetch");
        subjectId = GetI32(subj, Subj::Id);
    }
    bool global = GetBit(stored, Text::Flags, kGlobalBit);
    for (int k : keys) {
        if (bbs_.UnRelate(TABLE_TEXT, TABLE_CONF, k, -1) < 0) return Fail(op, "UnRelate");
        if (subject && bbs_.UnRelate(TABLE_TEXT, TABLE_SUBJ, k, -1) < 0) return Fail(op, "UnRelate");
    }
    if (PositionService() != 0) return Fail(op, "FindKey");
    // Only a global text that is linked to the service under key 1 has that link moved to the new
    // number.
    bool serviceLinked = global && bbs_.FindParent(TABLE_TEXT, TABLE_BBS, 1, 0) == 0;
    if (serviceLinked && bbs_.UnRelate(TABLE_TEXT, TABLE_BBS, 1, -1) < 0) return Fail(op, "UnRelate");
    int32_t oldNumber = GetI32(stored, Text::Number);
    int32_t time = int32_t(resultNumber_ ? resultNumber_ : CurrentTime());
    // The new number is a hash of the identifier, including its terminating null (size + 1). The
    // time is the client's result, or the current time if none was recorded.
    int32_t number = NameHash(resultIdent_.c_str(), resultIdent_.size() + 1);
    SetI32(stored, Text::Date, time);
    SetI32(stored, Text::Order, time);
    SetI32(stored, Text::Number, number);
    store::SetText(stored, Text::Ident, Text::IdentCap, resultIdent_);
    SetBit(stored, Text::Flags, 0, false);
    SetBit(stored, Text::Flags, kFailedBit, false);
    if (bbs_.Update(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Update");
    std::memcpy(text_, stored, Text::Size);
    // Order of values matches keys {1, 2, 4}: the number under key 1, the time under keys 2 and 4.
    uint32_t values[] = {uint32_t(number), uint32_t(time), uint32_t(time)};
    for (int i = 0; i < 3; ++i) {
        if (bbs_.Relate(TABLE_TEXT, TABLE_CONF, keys[i], values[i]) < 0) return Fail(op, "Relate");
        if (subject && bbs_.Relate(TABLE_TEXT, TABLE_SUBJ, keys[i], values[i]) < 0) return Fail(op, "Relate");
    }
    if (serviceLinked && bbs_.Relate(TABLE_TEXT, TABLE_BBS, 1, uint32_t(number)) < 0) return Fail(op, "Relate");
    // Off the membership's and the writer's lists of unsent texts.
    if (PositionMembership() != 0) return Fail(op, "FindKey");
    if (bbs_.FindParent(TABLE_TEXT, TABLE_LOCO, 1, 0) == 0 && bbs_.UnRelate(TABLE_TEXT, TABLE_LOCO, 1, -1) < 0)
        return Fail(op, "UnRelate");
    long left = bbs_.GetCount(TABLE_TEXT, TABLE_LOCO, 1);
    if (left < 0) return Fail(op, "GetCount");
    if (left == 0) {
        if (bbs_.Fetch(TABLE_LOCO, loco_, Loco::Size) < 0) return Fail(op, "Fetch");
        SetBit(loco_, Loco::Flags, Loco::WrittenBit, false);
        if (bbs_.Update(TABLE_LOCO, loco_, Loco::Size) < 0) return Fail(op, "Update");
    }
    // The writer's list is key 3 under the person. A text not on it is skipped, and the not-found
    // left by these tests is cleared below.
    if (bbs_.FindParent(TABLE_TEXT, TABLE_USER, 3, 0) == 0 && bbs_.UnRelate(TABLE_TEXT, TABLE_USER, 3, -1) < 0)
        return Fail(op, "UnRelate");
    bbs_.ClearError();
    // The commented text's link to this one takes the final values.
    if (GetI32(stored, Text::CommentNo) != 0 && GetI32(stored, Text::CommentId) != 0) {
        // The commented text's reply record is still keyed by the old number. It is found by that
        // number and re-keyed with the new number, time and identifier. If any lookup fails, this
        // is skipped and the error cleared.
        if (PositionService() != 0) return Fail(op, "FindKey");
        if (bbs_.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(stored, Text::CommentConf))) == 0 &&
            bbs_.FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(GetI32(stored, Text::CommentId))) == 0 &&
            bbs_.FindKey(TABLE_REPLY, TABLE_TEXT, 1, uint32_t(oldNumber)) == 0) {
            unsigned char reply[Reply::Size] = {};
            if (bbs_.Fetch(TABLE_REPLY, reply, Reply::Size) < 0) return Fail(op, "Fetch");
            if (bbs_.UnRelate(TABLE_REPLY, TABLE_TEXT, 1, -1) < 0) return Fail(op, "UnRelate");
            SetBit(reply, Reply::Flags, 0, false);
            SetI32(reply, Reply::Number, number);
            SetI32(reply, Reply::Order, time);
            store::SetText(reply, Reply::Ident, Reply::IdentCap, resultIdent_);
            if (bbs_.Update(TABLE_REPLY, reply, Reply::Size) < 0) return Fail(op, "Update");
            if (bbs_.Relate(TABLE_REPLY, TABLE_TEXT, 1, uint32_t(number)) < 0) return Fail(op, "Relate");
        }
        bbs_.ClearError();
    }
    // Unread for its writer now, like every letter or article that arrives.
    if (bbs_.UnMarkText(slot_, GetI32(stored, Text::ConfId), stored, subj, true) < 0) return -1;
    (void)subjectId;
    (void)textId;
    // UnMarkText above has made the sent text unread for its writer, with the subject record read
    // earlier (all zero when the text has none).
    return 0;
}

}  // namespace outgoing
