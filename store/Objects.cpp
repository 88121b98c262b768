// TABLE_OBJECT: the body parts and attachments of a text, each a header
// record (key 1) and a data record (key 2) with the same value, and the
// reassembly of a message that arrives split into numbered parts.
#include <cstring>
#include <string>
#include <vector>

#include "mime/Mime.h"
#include "store/Bbs.h"

using namespace store;

namespace {

// Values of the parts under their text: split parts 1..32, the part added
// with the fixed-position flag 256, appended parts after the last one.
constexpr uint32_t kFixedValue = 256;
constexpr int kMaxSplitParts = 32;

// The whole current row of a table.
int FetchRow(cBbs& db, int table, std::vector<unsigned char>& out) {
    int n = db.Fetch(table, nullptr, 0);
    if (n < 0) return -1;
    out.assign(size_t(n), 0);
    if (n == 0) return 0;
    return db.Fetch(table, out.data(), n);
}

// Header and data of a split part `p` under the current text: unlinked from
// all its keys and deleted.
int DeleteSplitPart(cBbs& db, uint32_t p) {
    if (db.FindKey(TABLE_OBJECT, TABLE_TEXT, 2, p) != 0) return -1;
    if (db.UnRelate(TABLE_OBJECT, TABLE_TEXT, 2, long(p)) < 0) return -1;
    if (db.Delete(TABLE_OBJECT) < 0) return -1;
    if (db.FindKey(TABLE_OBJECT, TABLE_TEXT, 3, p) != 0) return -1;
    if (db.UnRelate(TABLE_OBJECT, TABLE_TEXT, 3, long(p)) < 0) return -1;
    if (db.UnRelate(TABLE_OBJECT, TABLE_TEXT, 1, long(p)) < 0) return -1;
    return db.Delete(TABLE_OBJECT);
}

// The joined bytes read as the body of a message/partial: the first part
// the parser makes, with its name.
bool ParsePartial(const std::string& joined, std::string& data, std::string& name) {
    mime::cMime mime(0);
    mime.Reset();
    mime.SetContentType("message/partial", 0);
    size_t at = 0;
    while (at <= joined.size()) {
        size_t end = joined.find('\n', at);
        if (end == std::string::npos) end = joined.size();
        std::string_view line(joined.data() + at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!(end == joined.size() && line.empty()) && mime.AddLine(line) < 0) return false;
        at = end + 1;
    }
    if (mime.End("mail.txt") < 0 || mime.PartCount() == 0) return false;
    data = mime.PartData(0);
    name = mime.PartName(0);
    return true;
}

}  // namespace

int cBbs::CntObject(int slot) {
    static const char* op = "CntObject";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    long n = GetCount(TABLE_OBJECT, TABLE_TEXT, 1);
    if (n < 0) return BBS_FAIL(op, "GetCount");
    EndRead();
    return int(n);
}

int cBbs::GetObject(int slot, unsigned char* header, unsigned char* data, int size, long index) {
    static const char* op = "GetObject";
    if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
    RestoreStatus(slot, -1);
    if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (header && FetchCurrent(TABLE_OBJECT, header, Object::Size) < 0) return BBS_FAIL(op, "Fetch");
    int len = 0;
    if (data) {
        if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, index) < 0) return BBS_FAIL(op, "FindIndex");
        len = Fetch(TABLE_OBJECT, data, size);
        if (len < 0) return BBS_FAIL(op, "Fetch");
    }
    EndRead();
    return len;
}

// Method: a part of a split message goes to the text that collects the
// message (conference key 3 by the partial-message id), at its part number,
// and sets its bit in the arrival mask; a repeated part is ignored. The
// part number and total come from the message itself, so only
// 1 <= part <= total <= 32 is collected: anything else is stored as an
// ordinary part of the current text. The last missing part joins them.
int cBbs::AddObject(int slot, unsigned char* header, const unsigned char* data, int len, int partNo,
                    uint32_t partialId, bool fixed) {
    static const char* op = "AddObject";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    std::vector<unsigned char> text(Text::Size), collector(Text::Size);
    if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t textId = GetI32(text.data(), Text::Id);
    bool split = false;
    int total = 0;
    if (partNo != 0) {
        if (FindBbs(GetI32(text.data(), Text::BbsId)) != 0 ||
            FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(GetI32(text.data(), Text::ConfId))) != 0)
            return BBS_FAIL(op, "FindKey");
        int r = FindKey(TABLE_TEXT, TABLE_CONF, 3, partialId);
        if (r < 0 && r != DB_NOTFOUND) return BBS_FAIL(op, "FindKey");
        bool haveCollector = r == 0;
        if (haveCollector && FetchCurrent(TABLE_TEXT, collector.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
        total = haveCollector ? GetI16(collector.data(), Text::Parts) : 0;
        if (total == 0) total = GetI16(text.data(), Text::Parts);
        split = partNo >= 1 && partNo <= total && total <= kMaxSplitParts;
        if (split && !haveCollector) {
            if (FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)) != 0) return BBS_FAIL(op, "FindKey");
            if (Relate(TABLE_TEXT, TABLE_CONF, 3, partialId) < 0) return BBS_FAIL(op, "Relate");
            collector = text;
        }
        if (!split && FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(textId)) != 0) return BBS_FAIL(op, "FindKey");
    }
    uint32_t value = kFixedValue;
    if (split) {
        uint32_t mask = GetU32(collector.data(), Text::PartMask);
        uint32_t bit = 1u << (partNo - 1);
        if (mask & bit) {
            ClearError();
            if (Commit() < 0) return BBS_FAIL(op, "Commit");
            return 0;
        }
        SetU32(collector.data(), Text::PartMask, mask | bit);
        SetI16(collector.data(), Text::Parts, int16_t(total));
        if (Update(TABLE_TEXT, collector.data(), Text::Size) < 0) return BBS_FAIL(op, "Update");
        value = uint32_t(partNo);
    } else if (!fixed) {
        // After the last part's value, so a value freed by a deletion is
        // never given to a second part.
        long n = GetCount(TABLE_OBJECT, TABLE_TEXT, 1);
        if (n < 0) return BBS_FAIL(op, "GetCount");
        uint32_t last = 0;
        if (n > 0 && FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, n - 1, &last) < 0) return BBS_FAIL(op, "FindIndex");
        value = (last < kFixedValue ? kFixedValue : last) + 1;
    }
    SetI16(header, Object::PartNo, int16_t(split ? partNo : 0));
    if (Insert(TABLE_OBJECT, header, Object::Size) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_OBJECT, TABLE_TEXT, 1, value) < 0) return BBS_FAIL(op, "Relate");
    if (split && Relate(TABLE_OBJECT, TABLE_TEXT, 3, value) < 0) return BBS_FAIL(op, "Relate");
    static const unsigned char none = 0;
    if (Insert(TABLE_OBJECT, len > 0 ? data : &none, len > 0 ? len : 0) < 0) return BBS_FAIL(op, "Insert");
    if (Relate(TABLE_OBJECT, TABLE_TEXT, 2, value) < 0) return BBS_FAIL(op, "Relate");
    if (split) {
        uint32_t want = total >= 32 ? 0xFFFFFFFFu : (1u << total) - 1;
        if ((GetU32(collector.data(), Text::PartMask) & want) == want &&
            ReassembleParts(collector.data(), total) < 0)
            return BBS_FAIL(op, "Update");
    }
    ClearError();
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

// Method: the data of parts 1..n under the collecting text (current) are
// joined in part order; parts 2..n go as they are joined, part 1 keeps the
// result, decoded as a message unless its header says to keep it raw.
int cBbs::ReassembleParts(unsigned char* text, int total) {
    (void)text;
    std::string joined;
    std::vector<unsigned char> row;
    for (int p = 1; p <= total; ++p) {
        if (FindKey(TABLE_OBJECT, TABLE_TEXT, 2, uint32_t(p)) != 0) return -1;
        if (FetchRow(*this, TABLE_OBJECT, row) < 0) return -1;
        joined.append(reinterpret_cast<const char*>(row.data()), row.size());
        if (p > 1 && DeleteSplitPart(*this, uint32_t(p)) < 0) return -1;
    }
    if (FindKey(TABLE_OBJECT, TABLE_TEXT, 3, 1) != 0) return -1;
    unsigned char header[Object::Size];
    if (FetchCurrent(TABLE_OBJECT, header, Object::Size) < 0) return -1;
    std::string data = joined, name;
    if (!GetBit(header, Object::Flags, 4) && ParsePartial(joined, data, name) && !name.empty())
        SetText(header, Object::Name, Object::NameCap, name);
    SetI16(header, Object::PartNo, 0);
    if (UnRelate(TABLE_OBJECT, TABLE_TEXT, 3, 1) < 0) return -1;
    if (Update(TABLE_OBJECT, header, Object::Size) < 0) return -1;
    if (FindKey(TABLE_OBJECT, TABLE_TEXT, 2, 1) != 0) return -1;
    static const char none = 0;
    return Update(TABLE_OBJECT, data.empty() ? &none : data.data(), int(data.size()));
}

int cBbs::DelObject(int slot, long index) {
    static const char* op = "DelObject";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    uint32_t value = 0;
    if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, index, &value) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnlinkIfLinked(TABLE_OBJECT, TABLE_TEXT, 3, long(value)) < 0) return BBS_FAIL(op, "UnRelate");
    if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(TABLE_OBJECT, TABLE_TEXT, 1, long(value)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_OBJECT) < 0) return BBS_FAIL(op, "Delete");
    if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, index, &value) < 0) return BBS_FAIL(op, "FindIndex");
    if (UnRelate(TABLE_OBJECT, TABLE_TEXT, 2, long(value)) < 0) return BBS_FAIL(op, "UnRelate");
    if (Delete(TABLE_OBJECT) < 0) return BBS_FAIL(op, "Delete");
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}

int cBbs::UpdObject(int slot, long index, const unsigned char* header, const unsigned char* data, int len) {
    static const char* op = "UpdObject";
    if (Begin() < 0) return BBS_FAIL(op, "Begin");
    RestoreStatus(slot, -1);
    if (header) {
        if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, index) < 0) return BBS_FAIL(op, "FindIndex");
        if (Update(TABLE_OBJECT, header, Object::Size) < 0) return BBS_FAIL(op, "Update");
    }
    if (data) {
        if (FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, index) < 0) return BBS_FAIL(op, "FindIndex");
        static const unsigned char none = 0;
        if (Update(TABLE_OBJECT, len > 0 ? data : &none, len > 0 ? len : 0) < 0) return BBS_FAIL(op, "Update");
    }
    if (Commit() < 0) return BBS_FAIL(op, "Commit");
    return 0;
}
