/*
 * Builds and stores a new text from a cCreateRequest, either a letter or a post to conferences,
 * asking its questions through a cCreateQuestions object. Create picks the service
 * (ChooseLetterService for a letter) and switches the slot to it with a cSlotService, which
 * switches it back on return. CreateLetter or CreatePost then gathers the recipients and runs the
 * new-text dialog, after which FillRecord fills the record, BuildBody builds the parts and Store
 * writes everything. CreateText wraps an automatic text in a request whose questions
 * cQuietQuestions answers without any dialog. The commented or forwarded text is read in its own
 * read sections, positioned by PositionText.
 */
#include "store/TextCreator.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "app/Hooks.h"
#include "app/Log.h"
#include "app/Strings.h"
#include "app/Util.h"
#include "store/Bbs.h"
#include "store/Catalogue.h"

using namespace store;

namespace {

constexpr int kNoMemory = 20000;             // "Kan ej allokera nödvändigt minne!"
constexpr int kNoConferences = 20009;        // "Det finns inga möten!"
constexpr int kEmptySubject = 1065;          // "Vill du verkligen ha en tom ärenderad?"
constexpr int kSeveralRecipients = 1420;     // "... Vill du editera mottagarlistan för din nya text?"
constexpr int kOwnTextPersonal = 1421;       // "... en text som du har skrivit själv?"
constexpr int kOwnPresentation = 1427;       // "Denna text kommer att bli en presentation av dig själv!"
constexpr int kFaqOneRecipient = 20060;      // "Endast ett möte får vara mottagare om en FAQ ska skapas!"
// Not in the string table: the program shows it as it stands.
constexpr const char* kNoConfChosen = "Inget m\xF6te \xE4r valt som mottagare,\ntexten kan inte sparas!";

// OR'd into the time stamp in FillRecord, so the Number and Date of each new text have the top bit
// set.
constexpr uint32_t kTopBit = 0x80000000u;
// The same bit number is used in the request flags and in the new text's flags; FillRecord copies
// it across.
constexpr int kHeldBit = 4;
// The Lubbs flag in which Store records the HTML choice of the last text.
constexpr int kLubbsHtmlBit = 14;
constexpr int kObjectHeaderBlock = 0;  // object flag: the raw header lines
// Marks parts that are alternatives of one another, such as the plain and HTML forms of one body.
constexpr uint32_t kObjectAlternative = 1u << 1;

// A null conference counts as no mailbox.
bool IsMailBox(const unsigned char* conf) { return conf && GetBit(conf, Conf::Flags, Conf::MailBoxBit); }

// Starts from a zeroed record, so any field not given stays 0 or empty.
cRecipient Recipient(uint32_t flags, int32_t userId, int32_t confId, const std::string& key, const std::string& name) {
    cRecipient r{};
    SetU32(r.data(), Senr::Flags, flags);
    SetI32(r.data(), Senr::UserId, userId);
    SetI32(r.data(), Senr::ConfId, confId);
    SetText(r.data(), Senr::Key, Senr::KeyCap, key);
    SetText(r.data(), Senr::FullName, Senr::FullNameCap, name);
    return r;
}

// ASCII only: bytes outside A to Z, including any letters above 0x7F, are left as they are.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Who a recipient is, for finding the same one twice.
std::string Identity(const cRecipient& r) {
    if (int32_t c = GetI32(r.data(), Senr::ConfId)) return "c" + std::to_string(c);
    if (int32_t u = GetI32(r.data(), Senr::UserId)) return "u" + std::to_string(u);
    std::string key = GetText(r.data(), Senr::Key, Senr::KeyCap);
    if (key.empty()) return "n" + GetText(r.data(), Senr::FullName, Senr::FullNameCap);
    return "k" + Lower(key);
}

// Any recipient without a conference id counts as a person, including one that has only a name.
bool IsPerson(const cRecipient& r) { return GetI32(r.data(), Senr::ConfId) == 0; }

// Line breaks as the editors keep them: CR LF.
std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The plain body as an HTML document, for a caller that chose HTML without
// giving an HTML body.
std::string HtmlFromPlain(const std::string& plain) {
    std::string out = "<html><body><pre>";
    for (char c : plain) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out + "</pre></body></html>\r\n";
}

// Counts the LF bytes, and a last line without an LF counts as well. For example, "a\r\nb" gives
// 2, "a\r\n" gives 1 and an empty body gives 0.
int32_t LineCount(const std::string& body) {
    if (body.empty()) return 0;
    int32_t n = int32_t(std::count(body.begin(), body.end(), '\n'));
    return body.back() == '\n' ? n : n + 1;
}

// Sets the slot back to its service when a letter went through another.
class cSlotService {
public:
    cSlotService(cBbs& db, int slot, int32_t bbsId) : db_(db), slot_(slot), bbsId_(bbsId) {}
    ~cSlotService() {
        if (changed_) db_.SetBbs(slot_, bbsId_);
    }
    int Use(int32_t bbsId) {
        if (bbsId == bbsId_ && !changed_) return 0;
        changed_ = true;
        return db_.SetBbs(slot_, bbsId);
    }

private:
    cBbs& db_;
    int slot_;
    int32_t bbsId_;
    bool changed_ = false;
};

// The questions of a request that asks nothing: notices go to the trace.
class cQuietQuestions : public cCreateQuestions {
public:
    int Ask(int, unsigned type) override { return DefaultAnswer(type); }
    void Tell(const std::string& text) override { LogTrace("CreateText: %s\n", text.c_str()); }
    bool NewTextDialog(const cCreateRequest&, cNewTextChoices&) override { return true; }
};

}  // namespace

// Shows the string with that id in a message box and returns the button chosen.
int cCreateQuestions::Ask(int stringId, unsigned type) { return ShowMessage(stringId, type); }
void cCreateQuestions::Tell(const std::string& text) { ShowMessage(text, MB_OK | MB_ICONWARNING, 0); }

// What is decided before anything is stored.
struct cTextMaker::cDraft {
    int slot = 0;
    int32_t bbsId = 0;
    // The service record read after the switch, that is, the service the text is stored under.
    unsigned char bbs[Bbs::Size] = {};
    // The slot's own user record, the writer of the text.
    std::vector<unsigned char> own = std::vector<unsigned char>(User::Size);
    std::vector<cRecipient> recipients;
    std::string subject;
    uint32_t dialogFlags = 0;
    // Set from the dialog: on mail and news services a plain part goes with an HTML body.
    bool textVersion = false;
    bool htmlOffered = false;
    // The text record built by FillRecord; Create copies it to r.result.
    unsigned char text[Text::Size] = {};
    unsigned char subj[Subj::Size] = {};
    unsigned char conf[Conf::Size] = {};   // a post's conference
    std::vector<cCreatePart> parts;
    int type() const { return GetI16(bbs, Bbs::Type); }
    int32_t ownId() const { return GetI32(own.data(), User::Id); }
};

// Reports the failing call under "CreateText" and gives the -1 that the store paths return.
int cTextMaker::Fail(const char* call) {
    db_.ReportError("CreateText", call, __FILE__, __LINE__);
    return -1;
}

// Every kind but FILTER_COMMENT becomes a letter. A bbsId of 0 means the slot's current service
// (-1). Each recipient's flags are cleared, so none of them is a carbon or blind copy.
int cTextMaker::CreateText(int slot, const cAutoText& a, unsigned char* created) {
    cCreateRequest r;
    r.slot = slot;
    r.letter = a.kind != FILTER_COMMENT;
    r.forward = a.kind == FILTER_FORWARD;
    r.text = a.text;
    r.author = a.author;
    r.conf = a.conf;
    r.subject = a.subject;
    r.hasBody = true;
    r.body = a.body;
    r.bbsId = a.bbsId ? a.bbsId : -1;
    r.flags = a.held ? 1u << kHeldBit : 0;
    for (const auto& senr : a.recipients) {
        cRecipient to = senr;
        SetU32(to.data(), Senr::Flags, 0);
        r.recipients.push_back(to);
    }
    r.result = created;
    cQuietQuestions quiet;
    return Create(r, quiet);
}

// Returns 0 when the text is stored, 1 when it is cancelled or refused, and -1 on a store failure.
int cTextMaker::Create(cCreateRequest& r, cCreateQuestions& q) {
    if ((r.interactive || r.open) && !q.TextWindowsLetGo()) return 1;
    unsigned char cur[Bbs::Size];
    if (db_.GetBbs(r.slot, cur, -1) < 0) return -1;
    cSlotService slotService(db_, r.slot, GetI32(cur, Bbs::Id));
    cDraft d;
    d.slot = r.slot;
    d.subject = r.subject;
    // A request without a service keeps the slot's current one, unless a letter's service choice
    // below replaces it.
    int32_t target = r.bbsId >= 0 ? r.bbsId : GetI32(cur, Bbs::Id);
    if (r.letter) {
        int chosen = ChooseLetterService(r, q, cur, target);
        if (chosen != 0) return chosen;
    }
    if (slotService.Use(target) < 0) return -1;
    // Read again after the switch, so that d.bbs and d.bbsId describe the target service.
    if (db_.GetBbs(r.slot, d.bbs, -1) < 0) return -1;
    d.bbsId = GetI32(d.bbs, Bbs::Id);
    db_.GetSlotUser(r.slot, d.own.data());
    // Without an own person on the target service there is no writer, so the text is refused.
    if (d.ownId() == 0) {
        q.Tell("CreateText: no own person on the service");
        return 1;
    }
    int result = r.letter ? CreateLetter(r, q, d) : CreatePost(r, q, d);
    if (result != 0) return result;
    if (r.result) std::memcpy(r.result, d.text, Text::Size);
    if (r.open) q.Opened(d.text);
    return 0;
}

// ---- choices ------------------------------------------------------------------

// The one active mail service of the logged-on user (count tells how many).
int32_t cTextMaker::ActiveMailService(int slot, int& count) {
    count = -1;  // a store failure
    int32_t found = -1;
    int n = db_.CntBbs(slot);
    if (n < 0) return -1;
    int active = 0;
    for (int i = 0; i < n; ++i) {
        unsigned char bbs[Bbs::Size], lubbs[Lubbs::Size];
        if (db_.GetBbsIndex(slot, bbs, i) < 0) return -1;
        if (GetI16(bbs, Bbs::Type) != Bbs::Mail) continue;
        if (db_.GetLubbs(slot, lubbs, GetI32(bbs, Bbs::Id)) < 0) return -1;
        if (!GetBit(lubbs, Lubbs::Flags, 0)) continue;
        ++active;
        found = GetI32(bbs, Bbs::Id);
    }
    count = active;
    return found;
}

// A letter named no service: from a news service (or the test service,
// which keeps no mailbox either), or to an e-mail address from a LysKOM
// service, it goes through the one active mail service, else the chooser.
// 0 with `bbsId` set, 1 cancelled, -1 store error.
int cTextMaker::ChooseLetterService(cCreateRequest& r, cCreateQuestions& q, const unsigned char* cur,
                                    int32_t& bbsId) {
    // An explicitly named service is used as it is.
    if (r.bbsId >= 0) return 0;
    int type = GetI16(cur, Bbs::Type);
    std::string address;
    // The single given recipient is looked at before the first entry of the list, and only one
    // without a user id can be an address.
    if (r.recipient && GetI32(r.recipient, Senr::UserId) == 0)
        address = GetText(r.recipient, Senr::Key, Senr::KeyCap);
    if (address.empty() && !r.recipients.empty() && GetI32(r.recipients[0].data(), Senr::UserId) == 0)
        address = GetText(r.recipients[0].data(), Senr::Key, Senr::KeyCap);
    bool email = address.find('@') != std::string::npos;
    // For example, a LysKOM letter to a key without '@' stays on the LysKOM service.
    if (!(type == Bbs::News || type == Bbs::Test || (type == Bbs::LysKOM && email))) return 0;
    int count = 0;
    int32_t mail = ActiveMailService(r.slot, count);
    if (count < 0) return -1;
    // With no active mail service or several of them, the user chooses; a negative choice means
    // cancel.
    if (count != 1) mail = q.ChooseService(address);
    if (mail < 0) return 1;
    bbsId = mail;
    return 0;
}

// The recipients of a letter that answers a text.
int cTextMaker::AnswerRecipients(cCreateRequest& r, cCreateQuestions& q, cDraft& d) {
    const unsigned char* t = r.text;
    bool sameService = GetI32(t, Text::BbsId) == d.bbsId;
    int32_t authorId = GetI32(t, Text::Author);
    bool ownText = (sameService && authorId == d.ownId()) || (r.author && SameUserKey(r.author, d.own.data()));
    if (r.interactive && ownText && q.Ask(kOwnTextPersonal, MB_YESNO | MB_ICONQUESTION) != IDYES) return 1;
    std::string replyTo = GetText(t, Text::ReplyTo, 80);
    // On a mail service the text's ReplyTo wins. On another service the author is named by key and
    // name, and on the same service by the author's id.
    if (d.type() == Bbs::Mail && !replyTo.empty()) {
        d.recipients.push_back(Recipient(0, 0, 0, replyTo, ""));
    } else if (!sameService && r.author) {
        d.recipients.push_back(Recipient(0, 0, 0, GetText(r.author, User::Key, User::KeyCap),
                                         GetText(r.author, User::FullName, User::FullNameCap)));
    } else if (sameService && authorId) {
        d.recipients.push_back(Recipient(0, authorId, 0, "", ""));
    }
    // Only mail and LysKOM services answer the commented text's other recipients as well.
    if (d.type() != Bbs::Mail && d.type() != Bbs::LysKOM) return 0;
    std::vector<cRecipient> theirs;
    if (ReadRecipients(t, false, theirs) < 0) return -1;
    if (theirs.size() < 2) return 0;
    // Flag bit 3 was set by the FillRecord that CreateLetter runs first, when the letter answers a
    // conference text. In that case conferences are left out.
    bool confText = GetBit(d.text, Text::Flags, 3);
    for (cRecipient& to : theirs) {
        if (confText && !IsPerson(to)) continue;
        // The author was already added above.
        if (GetI32(to.data(), Senr::UserId) == authorId && sameService) continue;
        // Ids of another service mean nothing here, so only the key is kept, and a recipient with
        // no key is dropped.
        if (!sameService) {  // its ids belong to the other service
            SetI32(to.data(), Senr::UserId, 0);
            SetI32(to.data(), Senr::ConfId, 0);
            if (GetText(to.data(), Senr::Key, Senr::KeyCap).empty()) continue;
        }
        d.recipients.push_back(to);
    }
    return 0;
}

// The recipients of a post.
int cTextMaker::PostRecipients(cCreateRequest& r, cCreateQuestions& q, cDraft& d) {
    if (r.text) {
        int32_t textConf = GetI32(r.text, Text::ConfId);
        if (ReadRecipients(r.text, d.type() == Bbs::LysKOM, d.recipients) < 0) return -1;
        for (cRecipient& to : d.recipients) {
            uint32_t f = GetU32(to.data(), Senr::Flags) & ~(1u << RECE_MAIN);
            if (GetI32(to.data(), Senr::ConfId) == textConf) f |= 1u << RECE_MAIN;
            SetU32(to.data(), Senr::Flags, f);
        }
        // A commented text with no readable recipients goes to its own conference.
        if (d.recipients.empty()) d.recipients.push_back(Recipient(1u << RECE_MAIN, 0, textConf, "", ""));
        // Yes opens the recipient chooser and No keeps the list as it is.
        if (r.interactive && d.recipients.size() >= 2) {
            int answer = q.Ask(kSeveralRecipients, MB_YESNOCANCEL | MB_ICONQUESTION);
            if (answer == IDCANCEL) return 1;
            if (answer == IDYES && !q.ChooseRecipients(d.bbsId, d.recipients)) return 1;
        }
    } else if (r.presentation) {
        unsigned char conf[Conf::Size];
        int32_t number = GetI32(d.bbs, Bbs::PersPresConf);
        int found = number ? db_.GetConfNumber(r.slot, conf, number, false) : cBbs::kNotFound;
        if (found == -1) return -1;
        if (found == 0) d.recipients.push_back(Recipient(1u << RECE_MAIN, 0, GetI32(conf, Conf::Id), "", ""));
    } else if (r.recipient) {
        cRecipient given;
        std::memcpy(given.data(), r.recipient, Senr::Size);
        // A conference given as the recipient always becomes a main recipient.
        if (!IsPerson(given)) SetBit(given.data(), Senr::Flags, RECE_MAIN, true);
        d.recipients.push_back(given);
    }
    d.recipients.insert(d.recipients.end(), r.recipients.begin(), r.recipients.end());
    // The chooser runs only for a text that comments nothing, when the list is empty or the
    // request asks for it.
    if (!r.text && r.interactive && (d.recipients.empty() || r.askRecipients) &&
        !q.ChooseRecipients(d.bbsId, d.recipients))
        return 1;
    return 0;
}

// The new-text dialog, shown again while its choices are refused.
int cTextMaker::RunDialog(cCreateRequest& r, cCreateQuestions& q, cDraft& d) {
    cNewTextChoices c;
    c.subject = d.subject;
    c.flags = r.flags & kDialogFlags;
    // HTML is offered only when the request wants HTML, the text is not forwarded, and the UseIE
    // setting is nonzero.
    c.htmlOffered = r.html && !r.forward && cUtil().GetInt("Settings", "UseIE") != 0;
    c.textVersion = d.type() == Bbs::Mail || d.type() == Bbs::News;
    // Bit 16 is the HTML choice. It is cleared whenever HTML is not offered, both before and after
    // the dialog.
    if (!c.htmlOffered) c.flags &= ~(1u << 16);
    if (r.interactive) {
        for (;;) {
            if (!q.NewTextDialog(r, c)) return 1;
            // An empty subject that is not confirmed shows the dialog again.
            if (c.subject.empty() && q.Ask(kEmptySubject, MB_YESNO | MB_ICONQUESTION) != IDYES) continue;
            // Flag bit 24 (the FAQ choice) needs exactly one recipient.
            if ((c.flags & 1u << 24) && d.recipients.size() != 1) {
                q.Tell(LoadString(kFaqOneRecipient));
                continue;
            }
            break;
        }
        if (!c.htmlOffered) c.flags &= ~(1u << 16);
    }
    d.subject = c.subject;
    d.dialogFlags = c.flags & kDialogFlags;
    d.textVersion = c.textVersion;
    // Store records the HTML choice only when it was actually offered to a user.
    d.htmlOffered = r.interactive && c.htmlOffered;
    return 0;
}

// A line break or other control character of a fetched subject or
// address would end up in an outgoing header line: each becomes a blank.
static std::string WithoutControls(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
}

// Drops repeated recipients and the writer himself; keeps the first of each.
static void Unique(std::vector<cRecipient>& list, const unsigned char* own) {
    for (cRecipient& to : list) {
        SetText(to.data(), Senr::Key, Senr::KeyCap, WithoutControls(GetText(to.data(), Senr::Key, Senr::KeyCap)));
        SetText(to.data(), Senr::FullName, Senr::FullNameCap,
                WithoutControls(GetText(to.data(), Senr::FullName, Senr::FullNameCap)));
    }
    std::vector<std::string> seen;
    std::string ownKey = "u" + std::to_string(GetI32(own, User::Id));
    std::string ownText = "k" + Lower(GetText(own, User::Key, User::KeyCap));
    std::vector<cRecipient> kept;
    for (const cRecipient& to : list) {
        std::string id = Identity(to);
        if (id == "n" || id == ownKey || id == ownText) continue;
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        kept.push_back(to);
    }
    list.swap(kept);
}

int cTextMaker::CreateLetter(cCreateRequest& r, cCreateQuestions& q, cDraft& d) {
    // Filled first so that AnswerRecipients sees flag bit 3. It is filled again after the dialog,
    // with the dialog's flags and subject.
    FillRecord(r, d);
    if (r.text && !r.forward) {
        int a = AnswerRecipients(r, q, d);
        if (a != 0) return a;
    }
    // Appends each entry of the slot's send list; a failing count gives no entries.
    if (r.sendList) {
        int n = db_.CntSenr(r.slot, 0);
        for (int i = 0; i < n; ++i) {
            cRecipient entry{};
            if (db_.GetSenr(r.slot, entry.data(), i, 0) < 0) return -1;
            d.recipients.push_back(entry);
        }
    }
    d.recipients.insert(d.recipients.end(), r.recipients.begin(), r.recipients.end());
    Unique(d.recipients, d.own.data());
    // Yes opens the chooser and No keeps the list.
    if (r.interactive && d.recipients.size() >= 2) {
        if (q.Ask(kSeveralRecipients, MB_YESNO | MB_ICONQUESTION) == IDYES &&
            !q.ChooseRecipients(d.bbsId, d.recipients))
            return 1;
    } else if (r.interactive && d.recipients.empty() && !r.recipient) {
        if (!q.ChooseRecipients(d.bbsId, d.recipients)) return 1;
    }
    // The given recipient is appended when at most one remains; the second Unique drops it again
    // if it was already there.
    if (d.recipients.size() <= 1 && r.recipient) {
        cRecipient given;
        std::memcpy(given.data(), r.recipient, Senr::Size);
        d.recipients.push_back(given);
    }
    Unique(d.recipients, d.own.data());
    if (int a = RunDialog(r, q, d)) return a;
    // A forwarded letter carries the old text's parts, and BuildBody adds no body of its own.
    if (r.forward && ReadParts(r.text, q, d.parts) < 0) return -1;
    FillRecord(r, d);
    BuildBody(r, d);
    return Store(r, d);
}

int cTextMaker::CreatePost(cCreateRequest& r, cCreateQuestions& q, cDraft& d) {
    int all = db_.CntConfAll(r.slot), boxes = db_.CntMailBox(r.slot);
    if (all < 0 || boxes < 0) return -1;
    // Only conferences that are not mailboxes count; with none, no post can be made.
    if (all - boxes <= 0) {
        q.Tell(LoadString(kNoConferences));
        return 1;
    }
    if (int a = PostRecipients(r, q, d)) return a;
    Unique(d.recipients, d.own.data());
    // On LysKOM a post to the own presentation conference is only pointed out. A post to the
    // presentation conference asks which conference it presents, and that conference's name
    // becomes the subject.
    if (d.type() == Bbs::LysKOM) {
        for (const cRecipient& to : d.recipients) {
            unsigned char conf[Conf::Size];
            int32_t confId = GetI32(to.data(), Senr::ConfId);
            if (!confId || db_.GetConfKey(r.slot, conf, uint32_t(confId), 1, false) != 0) continue;
            int32_t number = GetI32(conf, Conf::Number);
            if (number && number == GetI32(d.bbs, Bbs::PersPresConf) && r.interactive)
                q.Tell(LoadString(kOwnPresentation));
            if (number && number == GetI32(d.bbs, Bbs::PresConf) && r.interactive) {
                unsigned char presented[Conf::Size] = {};
                if (!q.ChooseConference(d.bbsId, presented)) return 1;
                d.subject = GetText(presented, Conf::Name, Conf::NameCap);
            }
        }
    }
    if (int a = RunDialog(r, q, d)) return a;
    // The text's conference: the first main recipient that is a
    // conference, else the commented text's.
    int32_t confId = 0;
    for (const cRecipient& to : d.recipients)
        if (GetI32(to.data(), Senr::ConfId) && GetBit(to.data(), Senr::Flags, RECE_MAIN)) {
            confId = GetI32(to.data(), Senr::ConfId);
            break;
        }
    if (!confId && r.text) confId = GetI32(r.text, Text::ConfId);
    // Only a stored conference on this service that is not a mailbox can take the post.
    int found = confId ? db_.GetConfKey(r.slot, d.conf, uint32_t(confId), 1, false) : cBbs::kNotFound;
    if (found == -1) return -1;
    if (found != 0 || IsMailBox(d.conf)) {
        q.Tell(kNoConfChosen);
        return 1;
    }
    FillRecord(r, d);
    BuildBody(r, d);
    return Store(r, d);
}

// ---- the record and its parts ---------------------------------------------------

void cTextMaker::FillRecord(const cCreateRequest& r, cDraft& d) {
    unsigned char* t = d.text;
    std::memset(t, 0, Text::Size);
    uint32_t stamp = uint32_t(CurrentTime()) | kTopBit;
    uint32_t flags = 1u | 1u << 12 | (r.letter ? 1u << 1 : 0) | d.dialogFlags | (r.flags & (1u << kHeldBit));
    if (r.text && !r.forward) {
        const unsigned char* c = r.text;
        SetI32(t, Text::CommentNo, GetI32(c, Text::Number));
        SetI32(t, Text::CommentOrder, GetI32(c, Text::Order));
        SetI32(t, Text::CommentBbs, GetI32(c, Text::BbsId));
        SetI32(t, Text::CommentConf, GetI32(c, Text::ConfId));
        SetI32(t, Text::CommentAuthor, GetI32(c, Text::Author));
        SetI32(t, Text::CommentId, GetI32(c, Text::Id));
        SetText(t, Text::CommentIdent, Text::IdentCap, GetText(c, Text::Ident, Text::IdentCap));
        // A letter answering a conference's text is a personal answer; a
        // post is the same kind of comment as the text it comments.
        bool confText = r.conf ? !IsMailBox(r.conf) : !GetBit(c, Text::Flags, 1);
        // For example, a letter answering a text whose r.conf is a mailbox gets no bit 3, whereas
        // one answering a conference text does. A post takes bit 3 from the commented text.
        if (r.letter ? confText : GetBit(c, Text::Flags, 3)) flags |= 1u << 3;
    }
    SetU32(t, Text::Flags, flags);
    SetU32(t, Text::Number, stamp);
    SetU32(t, Text::Date, stamp);
    SetI32(t, Text::BbsId, d.bbsId);
    SetText(t, Text::Software, 40, BuildNameVersionText());
    std::memset(d.subj, 0, Subj::Size);
    SetText(d.subj, Subj::Text, Subj::TextCap, WithoutControls(d.subject));
}

// For example, an HTML letter on a mail service gets mail.txt and mail.html, both marked
// alternative. Without a text version, only the HTML part is added, with flags 0.
void cTextMaker::BuildBody(const cCreateRequest& r, cDraft& d) {
    if (!r.forward) {
        // Without a body given, the body starts as the writer's mail or post signature.
        std::string body = r.hasBody ? r.body
                                     : GetText(d.own.data(), r.letter ? User::MailSig : User::PostSig, User::SigCap);
        body = WithCrLf(body);
        SetI32(d.text, Text::Lines, LineCount(body));
        std::string name = r.letter ? "mail" : "text";
        if (GetBit(d.text, Text::Flags, 16)) {
            std::string html = r.htmlBody.empty() ? HtmlFromPlain(body) : r.htmlBody;
            if (d.textVersion) d.parts.push_back({name + ".txt", body, kObjectAlternative});
            d.parts.push_back({name + ".html", html, d.textVersion ? kObjectAlternative : 0});
        } else {
            d.parts.push_back({name + ".txt", body, 0});
        }
    }
    d.parts.insert(d.parts.end(), r.attachments.begin(), r.attachments.end());
}

// Method: everything in one group transaction; a store failure inside it
// has already rolled the group back (and the caller's, when the text is
// made inside one).
int cTextMaker::Store(cCreateRequest& r, cDraft& d) {
    // A transaction is begun and committed here only when none is open; inside a caller's group,
    // the caller commits.
    bool group = !db_.InGroup();
    if (group && db_.BeginTrans() < 0) return -1;
    std::vector<unsigned char> author = d.own;
    int rc;
    if (r.letter) {
        // The conference of the text a personal answer comments, when it
        // is on this service.
        bool commentConf = r.conf && GetBit(d.text, Text::Flags, 3) && GetI32(r.conf, Conf::BbsId) == d.bbsId;
        unsigned char conf[Conf::Size] = {};
        if (commentConf) std::memcpy(conf, r.conf, Conf::Size);
        rc = db_.AddMail(r.slot, false, true, nullptr, d.subj, author.data(), d.text, commentConf ? conf : nullptr,
                         false, nullptr);
        // A result of 1 is reported here, while a negative result returns at once.
        if (rc == 1) return Fail("AddMail");
    } else {
        std::vector<unsigned char> commented;
        // The commented text's author goes along only for a comment, as its short record.
        if (r.author && r.text) commented.assign(r.author, r.author + User::ShortSize);
        rc = db_.AddText(r.slot, true, commented.empty() ? nullptr : commented.data(), d.conf, d.subj,
                         author.data(), d.text, false);
        if (rc == 1) return Fail("AddText");
    }
    if (rc < 0) return -1;
    if (StoreRecipients(d) < 0 || StoreParts(d) < 0) return -1;
    // Only when HTML was offered: the choice is kept on the user's Lubbs record for the service.
    if (d.htmlOffered) {
        unsigned char lubbs[Lubbs::Size];
        if (db_.GetLubbs(r.slot, lubbs, d.bbsId) < 0) return -1;
        SetBit(lubbs, Lubbs::Flags, kLubbsHtmlBit, GetBit(d.text, Text::Flags, 16));
        if (db_.UpdLubbs(r.slot, lubbs, d.bbsId) < 0) return -1;
    }
    if (group && db_.CommitTrans() < 0) return -1;
    return 0;
}

// The recipients under the new text (the slot's current text). An
// address or key that is no stored person becomes one, so that the
// address list knows it and the recipient names it by id.
int cTextMaker::StoreRecipients(cDraft& d) {
    for (const cRecipient& to : d.recipients) {
        unsigned char rece[Rece::Size] = {};
        SetU32(rece, Rece::Flags, GetU32(to.data(), Senr::Flags) & 7u);
        int32_t confId = GetI32(to.data(), Senr::ConfId), userId = GetI32(to.data(), Senr::UserId);
        std::string key = GetText(to.data(), Senr::Key, Senr::KeyCap);
        std::string name = GetText(to.data(), Senr::FullName, Senr::FullNameCap);
        if (confId) {
            SetI32(rece, Rece::ConfId, confId);
        } else if (userId) {
            SetI32(rece, Rece::UserId, userId);
        } else if (!key.empty()) {
            std::vector<unsigned char> user(User::Size, 0);
            SetText(user.data(), User::Key, User::KeyCap, key);
            SetText(user.data(), User::FullName, User::FullNameCap, name);
            if (db_.AddUser(d.slot, user.data(), false, false, false) < 0) return -1;
            SetI32(rece, Rece::UserId, GetI32(user.data(), User::Id));
        } else {
            SetText(rece, Rece::Name, Rece::NameCap, name);
        }
        if (db_.AddRece(d.slot, rece, false) < 0) return -1;
    }
    return 0;
}

// Each part becomes one object under the current text, with its flags and name, in the order of
// d.parts.
int cTextMaker::StoreParts(cDraft& d) {
    for (const cCreatePart& p : d.parts) {
        unsigned char head[Object::Size] = {};
        SetU32(head, Object::Flags, p.flags);
        SetText(head, Object::Name, Object::NameCap, p.name);
        if (db_.AddObject(d.slot, head, reinterpret_cast<const unsigned char*>(p.data.data()), int(p.data.size()), 0,
                          0, false) < 0)
            return -1;
    }
    return 0;
}

// ---- reading the commented text ---------------------------------------------------

namespace {
// Makes the stored text current (its service, conference, itself): 0,
// DB_NOTFOUND when it is not stored (any more), -1 engine failure.
int PositionText(cBbs& db, const unsigned char* text) {
    int r = db.FindKey(TABLE_BBS, TABLE_TOP, 2, GetU32(text, Text::BbsId));
    if (r == 0) r = db.FindKey(TABLE_CONF, TABLE_BBS, 1, GetU32(text, Text::ConfId));
    if (r == 0) r = db.FindKey(TABLE_TEXT, TABLE_CONF, 0, GetU32(text, Text::Id));
    return r;
}
}  // namespace

// Begins a read with the stored text current: 0; 1 when it is not stored
// (the read ended); -1 a failure (reported).
int cTextMaker::ReadText(const unsigned char* text) {
    if (db_.BeginRead() < 0) return Fail("BeginRead");
    int r = PositionText(db_, text);
    if (r == DB_NOTFOUND) {
        // The error is cleared so that a text that is gone is not reported as a failure.
        db_.ClearError();
        db_.EndRead();
        return 1;
    }
    return r < 0 ? Fail("FindKey") : 0;
}

// The commented text's recipients, with the key text and name of each
// person and the name of each conference (for another service, which
// knows them only by those). `ordinaryOnly`: no carbon or blind copies.
int cTextMaker::ReadRecipients(const unsigned char* text, bool ordinaryOnly, std::vector<cRecipient>& out) {
    // A commented text that is no longer stored gives no recipients and no failure.
    if (int r = ReadText(text)) return r < 0 ? -1 : 0;
    long n = db_.GetCount(TABLE_RECE, TABLE_TEXT, 1);
    if (n < 0) return Fail("GetCount");
    // All rows are gathered before any person or conference lookup, so the walk by index is
    // finished before other tables are positioned.
    std::vector<std::array<unsigned char, Rece::Size>> rows;
    for (long i = 0; i < n; ++i) {
        std::array<unsigned char, Rece::Size> rece{};
        if (db_.FindIndex(TABLE_RECE, TABLE_TEXT, 1, i) < 0) return Fail("FindIndex");
        if (db_.Fetch(TABLE_RECE, rece.data(), Rece::Size) < 0) return Fail("Fetch");
        if (ordinaryOnly && (GetU32(rece.data(), Rece::Flags) & 3u)) continue;
        rows.push_back(rece);
    }
    for (const auto& rece : rows) {
        int32_t userId = GetI32(rece.data(), Rece::UserId), confId = GetI32(rece.data(), Rece::ConfId);
        // The stored name stands as the key unless the person is found on this service.
        std::string key = GetText(rece.data(), Rece::Name, Rece::NameCap), name;
        if (userId && db_.FindKey(TABLE_USER, TABLE_BBS, 3, uint32_t(userId)) == 0) {
            unsigned char user[User::ShortSize] = {};
            if (db_.Fetch(TABLE_USER, user, User::ShortSize) < 0) return Fail("Fetch");
            key = GetText(user, User::Key, User::KeyCap);
            name = GetText(user, User::FullName, User::FullNameCap);
        } else if (confId && db_.FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0) {
            unsigned char conf[Conf::Size] = {};
            if (db_.Fetch(TABLE_CONF, conf, Conf::Size) < 0) return Fail("Fetch");
            name = GetText(conf, Conf::Name, Conf::NameCap);
        }
        // Clears the error of any lookup that found nothing, so it does not carry over.
        db_.ClearError();
        out.push_back(Recipient(GetU32(rece.data(), Rece::Flags) & 3u, userId, confId, key, name));
    }
    db_.EndRead();
    return 0;
}

// Every part of the forwarded text but its header block.
int cTextMaker::ReadParts(const unsigned char* text, cCreateQuestions& q, std::vector<cCreatePart>& out) {
    if (int r = ReadText(text)) return r < 0 ? -1 : 0;
    long n = db_.GetCount(TABLE_OBJECT, TABLE_TEXT, 1);
    if (n < 0) return Fail("GetCount");
    for (long i = 0; i < n; ++i) {
        unsigned char head[Object::Size] = {};
        if (db_.FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, i) < 0) return Fail("FindIndex");
        if (db_.Fetch(TABLE_OBJECT, head, Object::Size) < 0) return Fail("Fetch");
        uint32_t flags = GetU32(head, Object::Flags);
        // Object flag bit 0 marks the raw header lines, which are never forwarded.
        if (flags >> kObjectHeaderBlock & 1) continue;
        if (db_.FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, i) < 0) return Fail("FindIndex");
        // A fetch with no buffer gives the length of the part's data, and the buffer is sized from
        // it.
        int len = db_.Fetch(TABLE_OBJECT, nullptr, 0);
        if (len < 0) return Fail("Fetch");
        cCreatePart part;
        try {
            part.data.resize(size_t(len));
        } catch (const std::bad_alloc&) {
            db_.EndRead();
            q.Tell(LoadString(kNoMemory));
            return 0;  // the parts copied so far go with the letter
        }
        if (len > 0 && db_.Fetch(TABLE_OBJECT, part.data.data(), len) < 0) return Fail("Fetch");
        part.name = GetText(head, Object::Name, Object::NameCap);
        part.flags = flags;
        out.push_back(std::move(part));
    }
    db_.EndRead();
    return 0;
}
