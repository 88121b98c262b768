// The in-memory comment tree of one conference: its texts in reading order,
// each followed by its comments, depth first. One tree per store; callers
// get a copy, never the store's own buffer.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "store/Bbs.h"

using namespace store;

namespace {
// Comment links read per text, as the lists show them.
constexpr long kMaxLinks = 50;
}  // namespace

// Sets the flag in place under the same mutex as the rebuild, so a copy already handed out by
// ComTree keeps its old flag. A text id missing from the index, or a node index past the end of
// the tree, is ignored without error.
void cBbs::TreeMarkRead(int32_t textId, bool unread) {
    std::lock_guard<std::mutex> lock(m_textMutex);
    auto it = m_treeIndex.find(textId);
    if (it != m_treeIndex.end() && size_t(it->second) < m_tree.size()) m_tree[size_t(it->second)].unread = unread;
}

// The whole vector is returned by value under the lock, so the caller's copy stays valid while
// BuildComTree swaps in a new tree.
std::vector<cBbs::cComNode> cBbs::ComTree() const {
    std::lock_guard<std::mutex> lock(m_textMutex);
    return m_tree;
}

// Method: the tree is built with an explicit stack, never by recursion: the
// depth of a comment chain is set by the server and may be thousands. A
// text already in the tree is not entered twice, so a cycle of links ends.
int cBbs::BuildComTree(int slot, bool held) {
    static const char* op = "BuildComTree";
    // With held set the caller already has the read open and the store positioned, and this
    // function neither begins nor ends the read.
    if (!held) {
        if (BeginRead() < 0) return BBS_FAIL(op, "BeginRead");
        RestoreStatus(slot, -1);
    }
    unsigned char conf[Conf::Size];
    if (FetchCurrent(TABLE_CONF, conf, Conf::Size) < 0) return BBS_FAIL(op, "Fetch");
    int32_t confId = GetI32(conf, Conf::Id);
    // The tree is reused only when the conference, its text count in key 0 and the id of the text
    // at the last position of key 1 all match the previous build. A text added or removed changes
    // the count or that last id.
    long count = GetCount(TABLE_TEXT, TABLE_CONF, 0);
    if (count < 0) return BBS_FAIL(op, "GetCount");
    int32_t last = 0;
    long byNumber = GetCount(TABLE_TEXT, TABLE_CONF, 1);
    if (byNumber > 0) {
        if (FindIndex(TABLE_TEXT, TABLE_CONF, 1, byNumber - 1) < 0) return BBS_FAIL(op, "FindIndex");
        unsigned char head[Text::Id + 4];
        if (Fetch(TABLE_TEXT, head, int(sizeof head)) < 0) return BBS_FAIL(op, "Fetch");
        last = GetI32(head, Text::Id);
    }
    {
        std::lock_guard<std::mutex> lock(m_textMutex);
        if (m_treeConf == confId && long(m_tree.size()) == count && m_treeLast == last) {
            if (!held) EndRead();
            return 0;
        }
    }
    // Whether the logged-on user reads the conference: only then are the
    // unread flags filled.
    int32_t own = SlotUserId(slot);
    bool member = false;
    int folderPos = 0, confPos = 0;
    // The user's loco record for this conference decides membership. The conference's position in
    // its folder list and the folder's position in the user's list are filled only when a folder
    // files it for this user; otherwise both stay 0. Folder key 5 is looked up as key 2.
    if (FindPerson(own) == 0 && FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) == 0) {
        unsigned char loco[Loco::Size];
        if (FetchCurrent(TABLE_LOCO, loco, Loco::Size) < 0) return BBS_FAIL(op, "Fetch");
        member = GetBit(loco, Loco::Flags, Loco::MemberBit);
        int key = FolderKey(GetFolderMode(slot));
        unsigned char group[Group::Size];
        if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) == 0 && FindConfFolder(key == 5 ? 2 : key, own, group) == 0) {
            long at = GetIndex(TABLE_CONF, TABLE_GROUP, key == 5 ? 2 : key, -1);
            confPos = at >= 0 ? int(at) : 0;
            long fat = GetIndex(TABLE_GROUP, TABLE_USER, 1, -1);
            folderPos = fat >= 0 ? int(fat) : 0;
        }
        // FindConfFolder and GetIndex move the cursors, so the person and the loco record are
        // found again. The unread lookup at each node is made under the loco record positioned
        // here.
        if (FindPerson(own) != 0 || FindKey(TABLE_LOCO, TABLE_USER, 1, uint32_t(confId)) != 0)
            return BBS_FAIL(op, "FindKey");
    }
    ClearError();
    // The conference is made current again because every text lookup below is under it.
    if (FindKey(TABLE_CONF, TABLE_BBS, 1, uint32_t(confId)) != 0) return BBS_FAIL(op, "FindKey");
    std::vector<cComNode> tree;
    std::map<int32_t, long> index;
    tree.reserve(size_t(count));
    std::vector<std::pair<int32_t, int>> stack;
    std::vector<int32_t> children;
    std::vector<unsigned char> text(Text::Size);
    for (long i = 0; i < count; ++i) {
        if (FindIndex(TABLE_TEXT, TABLE_CONF, 4, i) < 0) return BBS_FAIL(op, "FindIndex");
        unsigned char head[Text::Id + 4];
        if (Fetch(TABLE_TEXT, head, int(sizeof head)) < 0) return BBS_FAIL(op, "Fetch");
        int32_t rootId = GetI32(head, Text::Id);
        // A text already reached as a comment of an earlier root is not started again.
        if (index.count(rootId)) continue;
        stack.assign(1, {rootId, 0});
        while (!stack.empty()) {
            auto [id, depth] = stack.back();
            stack.pop_back();
            if (index.count(id)) continue;
            int r = FindKey(TABLE_TEXT, TABLE_CONF, 0, uint32_t(id));
            // A link to a text that is not in this conference's key 0 is skipped rather than
            // treated as a failure.
            if (r == DB_NOTFOUND) continue;
            if (r < 0) return BBS_FAIL(op, "FindKey");
            if (FetchCurrent(TABLE_TEXT, text.data(), Text::Size) < 0) return BBS_FAIL(op, "Fetch");
            cComNode node;
            node.local = GetBit(text.data(), Text::Flags, 0);
            node.folderPos = folderPos;
            node.confPos = confPos;
            node.confId = confId;
            node.textId = id;
            node.number = GetI32(text.data(), Text::Number);
            node.node = long(tree.size());
            node.depth = depth;
            long links = GetCount(TABLE_REPLY, TABLE_TEXT, 1);
            if (links < 0) return BBS_FAIL(op, "GetCount");
            children.clear();
            // At most kMaxLinks replies are read per text, and only those whose conference is this
            // one become children.
            for (long k = 0; k < links && k < kMaxLinks; ++k) {
                unsigned char reply[Reply::Size];
                if (FindIndex(TABLE_REPLY, TABLE_TEXT, 1, k) < 0) return BBS_FAIL(op, "FindIndex");
                if (FetchCurrent(TABLE_REPLY, reply, Reply::Size) < 0) return BBS_FAIL(op, "Fetch");
                if (GetI32(reply, Reply::ConfId) == confId) children.push_back(GetI32(reply, Reply::TextId));
            }
            long pos = GetIndex(TABLE_TEXT, TABLE_CONF, 4, long(GetU32(text.data(), Text::Order)));
            node.textPos = pos >= 0 ? pos : 0;
            if (member) node.unread = FindKey(TABLE_LOTE, TABLE_LOCO, 1, uint32_t(id)) == 0;
            index[id] = node.node;
            tree.push_back(node);
            // Children are pushed in reverse so that the first link is popped first, which gives
            // depth-first order. Text 10 with comments 11 and 12, where 11 has comment 13, yields
            // 10 (depth 0), 11 (1), 13 (2), 12 (1).
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, depth + 1});
        }
    }
    ClearError();
    {
        std::lock_guard<std::mutex> lock(m_textMutex);
        // The tree, its index and the cache keys are replaced together under the mutex, so a
        // reader never sees a tree paired with another conference's index.
        m_tree = std::move(tree);
        m_treeIndex = std::move(index);
        m_treeConf = confId;
        m_treeLast = last;
        m_treeFolderPos = folderPos;
        m_treeConfPos = confPos;
    }
    if (!held) EndRead();
    return 0;
}
