// Folder layout files: where a LysKOM service's new conferences are filed.
#include "store/Layout.h"

#include <cstdio>
#include <cstring>

#include "store/Collate.h"

namespace store {
namespace {

// Each byte is folded on its own with FoldLatin1, so two names match only when they have the same
// length and every pair of folded bytes is equal; the length test rejects a mismatch before any
// folding.
bool SameFolded(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldLatin1((unsigned char)a[i]) != FoldLatin1((unsigned char)b[i])) return false;
    return true;
}

// Removes any run of trailing '\n' and '\r', so a line "Chat\r\n" from a file with CRLF endings
// becomes "Chat" before it is tested or compared.
void StripLineEnd(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace

std::string LayoutFilePath(const std::string& dir, const std::string& serviceName) {
    if (serviceName.empty() || serviceName.find("..") != std::string::npos) return "";
    for (unsigned char c : serviceName)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return "";
    std::string path = dir;
    // A slash is added only when dir is non-empty and lacks one: dir "layouts" with service "kom"
    // gives "layouts/kom.txt", and an empty dir gives the relative "kom.txt".
    if (!path.empty() && path.back() != '/') path += '/';
    return path + serviceName + ".txt";
}

bool FindLayoutEntry(const std::string& path, const std::string& confName, std::string& folder,
                     bool& join) {
    if (path.empty()) return false;
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    std::string section;
    char buf[1024];
    bool found = false;
    while (!found && std::fgets(buf, sizeof buf, f)) {
        std::string line(buf);
        StripLineEnd(line);
        if (line.empty() || (unsigned char)line[0] <= ' ' || line[0] == ';') continue;
        if (line[0] == '[') {
            size_t end = line.find(']');
            // "[Work]" gives the section "Work"; without a closing ']' the rest of the line is
            // taken. Entries seen before any section header get the folder "".
            section = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
            continue;
        }
        size_t tab = line.find('\t');
        // The conference name is everything before the first tab, or the whole line when there is
        // no tab.
        std::string name = line.substr(0, tab);
        if (!SameFolded(name, confName)) continue;
        folder = section;
        // Join is true only when the byte right after the tab is '*': "Chat\t*" gives true, while
        // "Chat" and "Chat\tx" give false.
        join = tab != std::string::npos && tab + 1 < line.size() && line[tab + 1] == '*';
        found = true;
    }
    std::fclose(f);
    return found;
}

}  // namespace store
