// cCmd: the walk over the store that yields a connection run's commands, and
// what each command's success or failure does to the store.
#include "outgoing/Cmd.h"

#include <algorithm>
#include <cstring>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/ThreadMessages.h"
#include "app/Util.h"
#include "outgoing/Encoders.h"
#include "store/Catalogue.h"

using namespace store;

namespace outgoing {

namespace {
constexpr int64_t kDay = 86400;
// These are bit positions tested with GetBit on Text::Flags. The confirm-wanted and confirmed pair
// decides whether StepReadCheck keeps a sent text for 365 or 60 days.
constexpr int kConfirmWantedBit = 19, kConfirmedBit = 20, kConfirmToSendBit = 21, kConfirmSentBit = 22;
constexpr int kLocalBit = 0, kLetterBit = 1, kCommentKindBit = 3, kExcludedBit = 4, kFailedBit = 10,
              kGlobalBit = 12, kMoveBit = 15;
constexpr int kFetchFailedBit = 1;
// These are bit positions in Loco::Flags. The create and delete bits select CMD_CREATE_CONF and
// CMD_DELETE_CONF in StepMemberCommand. The restart bit adds the conference to restart_ in the
// second pass.
constexpr int kLocoRestartBit = 7, kLocoCreateBit = 5, kLocoDeleteBit = 6;
}  // namespace

// client_ may be null; StepMemberTexts then passes over every text.
cCmd::cCmd(cBbs& bbs, int slot, cCmdClient* client) : bbs_(bbs), slot_(slot), client_(client) {}

int cCmd::Fail(const char* op, const char* call) {
    // The error is reported with this file's name, so every caller can end with `return Fail(...)`
    // as its -1 result.
    bbs_.ReportError(op, call, __FILE__, __LINE__);
    return -1;
}

// ---- positioning inside the open transaction ------------------------------

int cCmd::PositionService() { return bbs_.FindKey(TABLE_BBS, TABLE_TOP, 2, uint32_t(bbsId_)); }

int cCmd::PositionOwnPerson() {
    // The person is looked up under the service record, so the service must be positioned first.
    // Either lookup failing gives nonzero.
    if (PositionService() != 0) return -1;
    return bbs_.FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(userId_));
}

int cCmd::PositionMembership() {
    if (PositionOwnPerson() != 0) return -1;  // (a missing membership gives DB_NOTFOUND)
    // This uses loco_ as last fetched by StepMembers, so a membership must have been read first.
    return bbs_.FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(GetI32(loco_, Loco::ConfId)));
}

// The current text: under its membership while the walk sends it, else the
// slot's text cursor (a text written to a file).
int cCmd::PositionText() {
    // A current-text run uses whatever text block the slot's cursor stands on. No block gives -1.
    if (type_ == RUN_CURRENT_TEXT) return bbs_.CurrentBlock(TABLE_TEXT) ? 0 : -1;
    if (PositionMembership() != 0) return -1;
    return bbs_.FindKey(TABLE_TEXT, TABLE_LOCO, 1, uint32_t(GetI32(text_, Text::Id)));
}

int cCmd::ReadOwnPerson() {
    // user_ is zeroed first, so when the lookup fails Setting reports every bit as clear.
    // Current-text runs go on in that state.
    std::memset(user_, 0, sizeof user_);
    if (PositionOwnPerson() != 0) return -1;
    return bbs_.Fetch(TABLE_USER, user_, User::Size) < 0 ? -1 : 0;
}

bool cCmd::Setting(int bit) const { return GetBit(user_, User::Settings, bit); }

std::string cCmd::ContentType() const {
    // Flag bit 16 of the text selects text/html. The part count and flags come from the writer, so
    // this is only valid after BeginText.
    return ContentTypeName(writer_.PartCount(), GetBit(text_, Text::Flags, 16), writer_.Alternative(),
                           writer_.Related());
}

// ---- FirstCmd / NextCmd ---------------------------------------------------

int cCmd::FirstCmd(int type, std::string& arg1, std::string& arg2, std::string& arg3, size_t lineSize,
                   bool noSend, bool held) {
    type_ = type;
    noSend_ = noSend;
    // Only LysKOM runs start in the first membership pass, the one with the create and delete
    // commands. Every other run begins directly with the join, leave and texts pass.
    secondPass_ = type != RUN_LYSKOM;
    retrying_ = false;
    textActive_ = false;
    textFailed_ = false;
    index_ = -1;
    moveSkipped_ = 0;
    memberIndex_ = memberCount_ = textIndex_ = fetchIndex_ = 0;
    restart_.clear();
    refusedNow_.clear();
    receipts_.clear();
    receiptsRead_ = false;
    // bbsId_ at zero makes the first NextCmd read the service and own person from the slot.
    bbsId_ = 0;
    code_ = CMD_STEP;
    entered_ = false;
    // Current-text runs skip the whole walk and go straight to writing the slot's text.
    state_ = type == RUN_CURRENT_TEXT ? ST_CURRENT_TEXT : ST_CONFIRM;
    return NextCmd(type, arg1, arg2, arg3, lineSize, held);
}

int cCmd::NextCmd(int type, std::string& arg1, std::string& arg2, std::string& arg3, size_t lineSize,
                  bool held) {
    type_ = type;
    arg1.clear();
    arg2.clear();
    arg3.clear();
    // Unless held, each call is one transaction: Begin and restore the slot's cursors, step, then
    // save the cursors and Commit. held means the caller already has the transaction open.
    if (!held) {
        if (bbs_.Begin() < 0) return Fail("NextCmd", "Begin");
        bbs_.RestoreStatus(slot_, -1);
    }
    if (bbsId_ == 0) {
        // The walk's service and own person are those of the slot when it starts.
        if (bbs_.Fetch(TABLE_BBS, bbs_rec_, Bbs::Size) < 0) return Fail("GetNextCmd", "Fetch");
        bbsId_ = GetI32(bbs_rec_, Bbs::Id);
        unsigned char slotUser[User::Size];
        bbs_.GetSlotUser(slot_, slotUser);
        userId_ = GetI32(slotUser, User::Id);
        // lyskom_ is true for LysKOM runs, and for current-text runs whose service record has the
        // LysKOM type.
        lyskom_ = type_ == RUN_LYSKOM || (type_ == RUN_CURRENT_TEXT && GetI16(bbs_rec_, Bbs::Type) == Bbs::LysKOM);
    }
    // A missing own person stops every run except current-text runs, which go on with the zeroed
    // user_.
    if (ReadOwnPerson() < 0 && type_ != RUN_CURRENT_TEXT) return Fail("GetNextCmd", "FindKey");
    int code;
    int guard = 0;
    // CMD_STEP only means the state moved. The loop runs until a real command, CMD_WAIT or CMD_END
    // comes out. The guard turns ten million silent steps into an error instead of a hang.
    do {
        code = Step(arg1, arg2, arg3, lineSize);
        if (code < 0) return -1;
        if (++guard > 10000000) return Fail("GetNextCmd", "Loop");
    } while (code == CMD_STEP);
    // StepMove reads code_ and answered_ on its next call, to tell whether the last CMD_MOVE_TEXT
    // got an answer.
    code_ = code;
    answered_ = false;
    if (!held) {
        bbs_.SaveStatus(slot_, -1);
        if (bbs_.Commit() < 0) return Fail("NextCmd", "Commit");
    }
    return code;
}

int cCmd::Step(std::string& arg1, std::string& arg2, std::string& arg3, size_t lineSize) {
    // The states run in this order: confirmations, read checks, moves, memberships (create/delete
    // pass, then join/leave/texts pass), fetching, fetch-new, list, new conferences, persons,
    // retry, wait and end.
    switch (state_) {
        case ST_CONFIRM: return StepConfirm(arg1);
        case ST_READ_CHECK: return StepReadCheck(arg1);
        case ST_MOVE: return StepMove(arg1);
        case ST_MEMBERS: return StepMembers();
        case ST_MEMBER_CREATE: return StepMemberCommand(CMD_CREATE_CONF, kLocoCreateBit, arg1);
        case ST_MEMBER_DELETE: return StepMemberCommand(CMD_DELETE_CONF, kLocoDeleteBit, arg1);
        case ST_MEMBER_JOIN: return StepMemberCommand(CMD_JOIN, Loco::JoinBit, arg1);
        case ST_MEMBER_LEAVE: return StepMemberCommand(CMD_LEAVE, Loco::LeaveBit, arg1);
        case ST_MEMBER_TEXTS: return StepMemberTexts(arg2, arg3);
        case ST_STREAM: return StepStream(arg1, lineSize);
        case ST_FETCH: return StepFetch(arg1, arg2);
        case ST_FETCH_NEW:
            // Mail runs ask for the fetch-mail setting and other runs for fetch-new. Either way
            // ST_LIST comes next.
            return StepSettings(type_ == RUN_MAIL ? SET_FETCH_MAIL : SET_FETCH_NEW, CMD_FETCH_NEW, ST_LIST);
        case ST_LIST:
            state_ = ST_NEW_CONFS;
            if (type_ != RUN_MAIL && Setting(SET_LIST_CONFS)) {
                // The list time is cleared first: a run that breaks off in
                // the middle of the list leaves no claim of a complete list.
                if (PositionService() != 0) return Fail("GetNextCmd", "FindKey");
                if (bbs_.Fetch(TABLE_BBS, bbs_rec_, Bbs::Size) < 0) return Fail("GetNextCmd", "Fetch");
                SetI32(bbs_rec_, Bbs::ListTime, 0);
                if (bbs_.Update(TABLE_BBS, bbs_rec_, Bbs::Size) < 0) return Fail("GetNextCmd", "Update");
                // listStart_ records the time the list request was made.
                listStart_ = CurrentTime();
                return CMD_LIST_CONFS;
            }
            return CMD_STEP;
        case ST_NEW_CONFS:
            if (type_ == RUN_MAIL) {
                state_ = ST_PERSONS;
                return CMD_STEP;
            }
            return StepSettings(SET_NEW_CONFS, CMD_NEW_CONFS, ST_PERSONS);
        case ST_PERSONS:
            // Persons are only listed in LysKOM runs.
            if (!lyskom_) {
                state_ = ST_RETRY;
                return CMD_STEP;
            }
            return StepSettings(SET_LIST_PERSONS, CMD_LIST_PERSONS, ST_RETRY);
        case ST_RETRY:
            // One retry pass over the memberships follows, for texts whose failed bit is set. It
            // is skipped when nothing is sent or the retry has already run.
            if (noSend_ || retrying_) {
                state_ = ST_WAIT;
                return CMD_STEP;
            }
            retrying_ = true;
            memberIndex_ = 0;
            state_ = ST_MEMBERS;
            return CMD_STEP;
        case ST_WAIT:
            state_ = ST_END;
            // CMD_WAIT is only returned when the stay setting is on and dialled_ is false.
            // Otherwise the run goes straight to the end.
            return Setting(SET_STAY) && !dialled_ ? CMD_WAIT : CMD_STEP;
        // Every call after the end keeps returning CMD_END.
        case ST_END: return CMD_END;
        case ST_CURRENT_TEXT: {
            if (bbs_.CurrentBlock(TABLE_TEXT) == 0) return Fail("GetNextCmd", "Fetch");
            std::memset(text_, 0, sizeof text_);
            if (bbs_.Fetch(TABLE_TEXT, text_, Text::Size) < 0) return Fail("GetNextCmd", "Fetch");
            std::string unused;
            // The comment target is discarded, and so is the begin code: the file writer starts
            // streaming at once in ST_STREAM.
            int code = BeginText(unused, arg3);
            if (code < 0) return -1;
            return CMD_STEP;  // the stream begins at once; the file writer needs no start code
        }
    }
    return CMD_END;
}

int cCmd::Go(State next) {
    // Clearing entered_ lets the next state's first call do its own set-up, such as counting its
    // list.
    state_ = next;
    entered_ = false;
    return CMD_STEP;
}

// The program's name-and-version text from cUtil, after a fixed Swedish prefix.
std::string cCmd::ProgramLine() { return "Skrivet med " + cUtil().NameVersionText(); }

int cCmd::StepSettings(int bit, int code, State next) {
    // The state always moves on. The command is only returned when the setting bit is set.
    state_ = next;
    return Setting(bit) ? code : CMD_STEP;
}

// 1. Read confirmations to send, last to first.
int cCmd::StepConfirm(std::string& arg1) {
    if (type_ != RUN_LYSKOM) return Go(ST_READ_CHECK);
    if (PositionOwnPerson() != 0) return Fail("GetNextCmd", "FindKey");
    if (!entered_) {
        // The walk starts at the last entry of list 4 under the own person and gives one
        // CMD_READ_CONFIRM per call, moving downwards. Entries are not removed here.
        long n = bbs_.GetCount(TABLE_TEXT, TABLE_USER, 4);
        if (n < 0) return Fail("GetNextCmd", "GetCount");
        index_ = n - 1;
        entered_ = true;
    }
    if (index_ < 0) return Go(ST_READ_CHECK);
    // The lookup is repeated on each call, because every NextCmd runs in a fresh transaction.
    if (bbs_.FindIndex(TABLE_TEXT, TABLE_USER, 4, index_) < 0) return Fail("GetNextCmd", "FindIndex");
    std::memset(text_, 0, sizeof text_);
    if (bbs_.Fetch(TABLE_TEXT, text_, Text::Size) < 0) return Fail("GetNextCmd", "Fetch");
    --index_;
    arg1 = std::to_string(GetI32(text_, Text::Number));
    return CMD_READ_CONFIRM;
}

// 2. Read checks of own sent texts, last to first; texts past their window
// leave the list.
int cCmd::StepReadCheck(std::string& arg1) {
    if (type_ != RUN_LYSKOM) return Go(ST_MOVE);
    if (PositionOwnPerson() != 0) return Fail("GetNextCmd", "FindKey");
    if (!entered_) {
        long n = bbs_.GetCount(TABLE_TEXT, TABLE_USER, 2);
        if (n < 0) return Fail("GetNextCmd", "GetCount");
        index_ = n - 1;
        entered_ = true;
    }
    // Walking downwards means removing the current entry leaves the indexes still to be visited
    // unchanged.
    while (index_ >= 0) {
        if (PositionOwnPerson() != 0) return Fail("GetNextCmd", "FindKey");
        if (bbs_.FindIndex(TABLE_TEXT, TABLE_USER, 2, index_) < 0) return Fail("GetNextCmd", "FindIndex");
        std::memset(text_, 0, sizeof text_);
        if (bbs_.Fetch(TABLE_TEXT, text_, Text::Size) < 0) return Fail("GetNextCmd", "Fetch");
        --index_;
        bool confirmWanted =
            GetBit(text_, Text::Flags, kConfirmWantedBit) && !GetBit(text_, Text::Flags, kConfirmedBit);
        // The window is 365 days when a confirmation is wanted and not yet given, otherwise 60. A
        // text dated 100 days ago with nothing pending is older than now minus 60 days, so it
        // leaves list 2 without a command.
        int64_t since = CurrentTime() - (confirmWanted ? 365 : 60) * kDay;
        // Bit 31 of the date is masked off, as in FormatGmtDate.
        if (int64_t(GetU32(text_, Text::Date) & 0x7FFFFFFFu) >= since) {
            arg1 = std::to_string(GetI32(text_, Text::Number));
            return CMD_READ_CHECK;
        }
        // -1 removes the current entry. The loop then goes on to the next older one without
        // returning a command.
        if (bbs_.UnRelate(TABLE_TEXT, TABLE_USER, 2, -1) < 0) return Fail("GetNextCmd", "UnRelate");
    }
    return Go(ST_MOVE);
}

// 3. Recipient changes: always the first text still on the list (CmdOk takes
// it off); the ones refused in this run are stepped over.
int cCmd::StepMove(std::string& arg1) {
    if (type_ != RUN_LYSKOM) {
        state_ = ST_MEMBERS;
        memberIndex_ = 0;
        return CMD_STEP;
    }
    // Unanswered texts stay on the list, so each one raises the index of the next to send. With
    // three texts and the first left unanswered, the next call takes index 1. When the count is
    // reached, the run moves on to the memberships.
    if (code_ == CMD_MOVE_TEXT && !answered_) ++moveSkipped_;  // neither confirmed nor refused: not again
    if (PositionService() != 0) return Fail("GetNextCmd", "FindKey");
    long n = bbs_.GetCount(TABLE_TEXT, TABLE_BBS, 4);
    if (n < 0) return Fail("GetNextCmd", "GetCount");
    if (moveSkipped_ >= n) {
        state_ = ST_MEMBERS;
        memberIndex_ = 0;
        return CMD_STEP;
    }
    if (bbs_.FindIndex(TABLE_TEXT, TABLE_BBS, 4, moveSkipped_) < 0) return Fail("GetNextCmd", "FindIndex");
    std::memset(text_, 0, sizeof text_);
    if (bbs_.Fetch(TABLE_TEXT, text_, Text::Size) < 0) return Fail("GetNextCmd", "Fetch");
    // The receipts are reset so ReadRecipients reads them for this text.
    receipts_.clear();
    receiptsRead_ = false;
    if (ReadRecipients() < 0) return -1;
    arg1 = std::to_string(GetI32(text_, Text::Number));
    return CMD_MOVE_TEXT;
}

// 4. The membership at memberIndex_: which of its commands come next.
int cCmd::StepMembers() {
    // When nothing is to be sent, all membership work is skipped.
    if (noSend_) {
        state_ = ST_FETCH;
        fetchIndex_ = 0;
        return CMD_STEP;
    }
    if (PositionOwnPerson() != 0) return Fail("GetNextCmd", "FindKey");
    long n = bbs_.GetCount(TABLE_LOCO, TABLE_USER, 1);
    if (n < 0) return Fail("GetNextCmd", "GetCount");
    memberCount_ = n;
    // At the end of the list, the retry pass goes to waiting. The first pass restarts at index 0
    // as the second pass, keeping ST_MEMBERS. The second pass goes on to fetching.
    if (memberIndex_ >= n) {
        memberIndex_ = 0;
        if (retrying_) {
            state_ = ST_WAIT;
        } else if (!secondPass_) {
            secondPass_ = true;
        } else {
            state_ = ST_FETCH;
            fetchIndex_ = 0;
        }
        return CMD_STEP;
    }
    if (bbs_.FindIndex(TABLE_LOCO, TABLE_USER, 1, memberIndex_) < 0) return Fail("GetNextCmd", "FindIndex");
    if (bbs_.Fetch(TABLE_LOCO, loco_, Loco::Size) < 0) return Fail("GetNextCmd", "Fetch");
    if (PositionService() != 0) return Fail("GetNextCmd", "FindKey");
    int r = bbs_.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(loco_, Loco::ConfId)));
    // A missing conference is not an error: r stays DB_NOTFOUND, conf_ stays zeroed and the
    // membership is not considered.
    if (r < 0 && r != DB_NOTFOUND) return Fail("GetNextCmd", "FindKey");
    std::memset(conf_, 0, sizeof conf_);
    if (r == 0 && bbs_.Fetch(TABLE_CONF, conf_, Conf::Size) < 0) return Fail("GetNextCmd", "Fetch");
    bool mailbox = GetBit(conf_, Conf::Flags, Conf::MailBoxBit);
    // Mail runs take only mailboxes and news runs only other conferences. All other runs take
    // every conference that exists.
    bool considered = r == 0 && (type_ == RUN_MAIL ? mailbox : type_ == RUN_NEWS ? !mailbox : true);
    if (!considered) {
        ++memberIndex_;
        return CMD_STEP;
    }
    if (retrying_) {
        state_ = ST_MEMBER_TEXTS;
        textIndex_ = 0;
        return CMD_STEP;
    }
    if (!secondPass_) {
        state_ = ST_MEMBER_CREATE;
        return CMD_STEP;
    }
    // The conference number goes onto restart_ once per second pass, up to kMaxRestart entries.
    // Beyond that it is dropped.
    if (GetBit(loco_, Loco::Flags, kLocoRestartBit) && restart_.size() < size_t(kMaxRestart))
        restart_.push_back(GetI32(conf_, Conf::Number));
    state_ = ST_MEMBER_JOIN;
    return CMD_STEP;
}

// Commands 0, 1, 3 and 4 of the current membership.
int cCmd::StepMemberCommand(int code, int bit, std::string& arg1) {
    // The first pass runs create, then delete, then the next membership. The second pass runs
    // join, then leave, then the membership's texts or the next membership.
    bool mailbox = GetBit(conf_, Conf::Flags, Conf::MailBoxBit);
    bool wanted = GetBit(loco_, Loco::Flags, bit);
    // Mailboxes never get join or leave commands, whatever their bits say.
    if ((code == CMD_JOIN || code == CMD_LEAVE) && mailbox) wanted = false;
    switch (code) {
        case CMD_CREATE_CONF: state_ = ST_MEMBER_DELETE; break;
        case CMD_DELETE_CONF:
            state_ = ST_MEMBERS;
            ++memberIndex_;
            break;
        case CMD_JOIN: state_ = ST_MEMBER_LEAVE; break;
        case CMD_LEAVE:
            if (wanted) {
                // After a leave the membership's texts are not looked at.
                state_ = ST_MEMBERS;
                ++memberIndex_;
            } else {
                state_ = ST_MEMBER_TEXTS;
                textIndex_ = 0;
            }
            break;
    }
    if (!wanted) return CMD_STEP;
    // Create always names the conference, made header-safe. The other commands use its number in
    // LysKOM runs and its name elsewhere.
    bool byNumber = lyskom_ && code != CMD_CREATE_CONF;
    arg1 = byNumber ? std::to_string(GetI32(conf_, Conf::Number))
                    : HeaderValue(GetText(conf_, Conf::Name, Conf::NameCap));
    return code;
}

bool cCmd::AllowsText(bool letter) const {
    // Letters need the send-mail setting. Other texts need the send setting.
    return letter ? Setting(SET_SEND_MAIL) : Setting(SET_SEND);
}

// 5. The membership's locally written texts, in index order.
int cCmd::StepMemberTexts(std::string& arg2, std::string& arg3) {
    auto nextMembership = [&] {
        state_ = ST_MEMBERS;
        ++memberIndex_;
        return CMD_STEP;
    };
    // With neither setting on, no text of this membership is looked at.
    if (!Setting(SET_SEND) && !Setting(SET_SEND_MAIL)) return nextMembership();
    int found = PositionMembership();
    if (found == DB_NOTFOUND) {
        // Sending its last text took the membership away: the next one now
        // stands at this index.
        state_ = ST_MEMBERS;
        return CMD_STEP;
    }
    if (found != 0) return Fail("GetNextCmd", "FindKey");
    long n = bbs_.GetCount(TABLE_TEXT, TABLE_LOCO, 1);
    if (n < 0) return Fail("GetNextCmd", "GetCount");
    for (; textIndex_ < n; ++textIndex_) {
        if (bbs_.FindIndex(TABLE_TEXT, TABLE_LOCO, 1, textIndex_) < 0) return Fail("GetNextCmd", "FindIndex");
        std::memset(text_, 0, sizeof text_);
        if (bbs_.Fetch(TABLE_TEXT, text_, Text::Size) < 0) return Fail("GetNextCmd", "Fetch");
        // With no client, or a busy one, every text is passed over.
        if (!client_ || client_->Busy()) continue;
        if (GetBit(text_, Text::Flags, kExcludedBit)) continue;
        if (!AllowsText(GetBit(text_, Text::Flags, kLetterBit))) continue;
        // Texts the server refused before wait for the pass after fetching.
        if (GetBit(text_, Text::Flags, kFailedBit) != retrying_) continue;
        // Texts refused earlier in this run are skipped by their Id.
        if (std::count(refusedNow_.begin(), refusedNow_.end(), GetI32(text_, Text::Id))) continue;
        // The index is advanced before returning, so the next call resumes after this text.
        ++textIndex_;
        return BeginText(arg2, arg3);
    }
    return nextMembership();
}

// The chosen text: its parts, recipients and subject; the begin code.
int cCmd::BeginText(std::string& arg2, std::string& arg3) {
    // Results of the previous text are cleared so they do not carry over to this one.
    textActive_ = true;
    textFailed_ = false;
    receipts_.clear();
    receiptsRead_ = false;
    resultNumber_ = 0;
    resultIdent_.clear();
    resultValue1_ = resultValue2_ = 0;
    long n = bbs_.GetCount(TABLE_OBJECT, TABLE_TEXT, 1);
    if (n < 0) return Fail("GetNextCmd", "GetCount");
    std::vector<cPartInfo> parts;
    partObjects_.clear();
    // A letter's or article's stored header lines are written by the
    // client itself: they never go out as a part of the body.
    bool skipHeaders = type_ == RUN_MAIL || type_ == RUN_NEWS;
    for (long i = 0; i < n; ++i) {
        if (bbs_.FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, i) < 0) return Fail("GetNextCmd", "FindIndex");
        unsigned char head[Object::Size] = {};
        if (bbs_.Fetch(TABLE_OBJECT, head, Object::Size) < 0) return Fail("GetNextCmd", "Fetch");
        uint32_t flags = GetU32(head, Object::Flags);
        if (skipHeaders && (flags & OBJECT_HEADER)) continue;
        parts.push_back({flags, GetText(head, Object::Name, Object::NameCap)});
        // partObjects_ maps each writer part to its object index, because skipped header objects
        // leave gaps.
        partObjects_.push_back(i);
    }
    // The user's quoted-printable setting decides how "txt" and "html" parts are encoded.
    writer_.BeginText(std::move(parts), Setting(SET_QUOTED_PRINTABLE));
    partIndex_ = 0;
    partLoaded_ = false;
    programLineAdded_ = false;
    std::memset(subj_, 0, sizeof subj_);
    int r = bbs_.FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0);
    // A text without a subject leaves subj_ zeroed. Any other lookup failure stops the run.
    if (r == 0 && bbs_.Fetch(TABLE_SUBJ, subj_, Subj::Size) < 0) return Fail("GetNextCmd", "Fetch");
    if (r < 0 && r != DB_NOTFOUND) return Fail("GetNextCmd", "FindParent");
    if (ReadRecipients() < 0) return -1;
    arg3 = HeaderValue(GetText(subj_, Subj::Text, Subj::TextCap));
    state_ = ST_STREAM;
    bool comment = GetI32(text_, Text::CommentNo) != 0;
    bool letter = GetBit(text_, Text::Flags, kLetterBit);
    // A nonzero comment number makes this a comment. arg2 gets the stored identifier if there is
    // one, otherwise the number. The comment-kind bit gives CMD_COMMENT2. Otherwise letters give
    // CMD_REPLY_LETTER and texts CMD_COMMENT. Uncommented texts give CMD_LETTER or CMD_TEXT.
    if (comment) {
        std::string ident = GetText(text_, Text::CommentIdent, Text::IdentCap);
        arg2 = ident.empty() ? std::to_string(GetI32(text_, Text::CommentNo)) : HeaderValue(ident);
        if (GetBit(text_, Text::Flags, kCommentKindBit)) return CMD_COMMENT2;
        return letter ? CMD_REPLY_LETTER : CMD_COMMENT;
    }
    return letter ? CMD_LETTER : CMD_TEXT;
}

// Reads part `index` (header known) with its data into the writer.
int cCmd::LoadPart(int index) {
    if (PositionText() != 0) return Fail("ConvertObject", "FindKey");
    // An index beyond partObjects_ is used as the object index itself.
    long object = index < int(partObjects_.size()) ? partObjects_[size_t(index)] : index;
    if (bbs_.FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, object) < 0) return Fail("ConvertObject", "FindIndex");
    // A fetch with no buffer yields the object's length; a negative result is an error.
    int len = bbs_.Fetch(TABLE_OBJECT, nullptr, 0);
    if (len < 0) return Fail("ConvertObject", "Fetch");
    std::string data;
    try {
        // The resize throws bad_alloc when there is no memory. A warning is shown and the run
        // stops with -1.
        data.resize(size_t(len));
    } catch (const std::bad_alloc&) {
        ShowMessage(20000, MB_ICONWARNING);
        return Fail("ConvertObject", "GlobalAlloc");
    }
    if (len > 0 && bbs_.Fetch(TABLE_OBJECT, data.data(), len) < 0) return Fail("ConvertObject", "Fetch");
    // Servers of protocol versions below 10 keep no creating software of a
    // text: its first plain part names the program instead.
    const cPartInfo& info = writer_.Part(index);
    // The program line is appended once per text: to the first "txt" part that is not related, in
    // LysKOM runs against servers below version 10. Data "Hej" becomes "Hej\r\n" followed by
    // ProgramLine().
    if (type_ == RUN_LYSKOM && !programLineAdded_ && NameExtension(info.name) == "txt" &&
        !(info.flags & OBJECT_RELATED) && GetI32(bbs_rec_, Bbs::ProtoVersion) < 10) {
        data += "\r\n" + ProgramLine();
        programLineAdded_ = true;
    }
    writer_.BeginPart(index, std::move(data));
    return 0;
}

}  // namespace outgoing

namespace outgoing {

// The identifier goes into the local text before its first attempt, so a
// later attempt (after a lost reply) sends the same one.
int cCmd::KeepIdent(const std::string& ident) {
    static const char* op = "KeepIdent";
    // KeepIdent runs its own transaction, so the identifier is stored and committed before the
    // attempt is made.
    if (bbs_.Begin() < 0) return Fail(op, "Begin");
    bbs_.RestoreStatus(slot_, -1);
    int r = PositionText();
    if (r != 0) return Fail(op, "FindKey");
    unsigned char stored[Text::Size] = {};
    if (bbs_.Fetch(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Fetch");
    // The identifier is stored header-safe, within Text::IdentCap.
    store::SetText(stored, Text::Ident, Text::IdentCap, HeaderValue(ident));
    if (bbs_.Update(TABLE_TEXT, stored, Text::Size) < 0) return Fail(op, "Update");
    // The in-memory copy is updated as well, so later steps read the stored identifier.
    std::memcpy(text_, stored, Text::Size);
    bbs_.SaveStatus(slot_, -1);
    if (bbs_.Commit() < 0) return Fail(op, "Commit");
    return 0;
}

}  // namespace outgoing
