// orbalux-tool parts: reads one message file the way the mail client does
// and lists its parts; with --extract writes them into a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/Latin1.h"
#include "mime/Message.h"
#include "mime/Mime.h"
#include "mime/Text.h"
#include "tools/Commands.h"

namespace {

constexpr const char* kUsage = "parts MESSAGE-FILE [--extract DIR] [--body]";

// Builds one letter for each property that is set, always in the order H, A, R, U, so a header
// part that is also referenced shows "HR". It returns "-" when none is set, so the flags column is
// never blank.
std::string Flags(const mime::cMimePart& part) {
  std::string flags;
  if (part.headerPart) flags += 'H';
  if (part.alternative) flags += 'A';
  if (part.referenced) flags += 'R';
  if (part.uuencoded) flags += 'U';
  return flags.empty() ? "-" : flags;
}

// A name for a file in the folder: a plain file name only, never a path,
// never "." or "..", never one already written in this run.
std::string FileNameFor(const mime::cMimePart& part, int index, std::set<std::string>& used) {
  std::string name = Latin1ToUtf8(mime::PlainFileName(part.name, mime::kMaxMessageName));
  // If the cleaned name comes out empty or still holds a slash, it falls back to the one-based
  // position, so the part at index 0 becomes "part1".
  if (name.empty() || name.find('/') != std::string::npos) name = "part" + std::to_string(index + 1);
  std::string stem = name, extension;
  size_t dot = name.rfind('.');
  // Requiring dot > 0 keeps a name such as ".profile" whole as the stem, so it gets no split
  // extension.
  if (dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  // A repeated name gets a number before its extension, so a second "a.txt" becomes "a_2.txt".
  // Because each written name stays in used, calling this again after an EEXIST moves on to the
  // next free number.
  for (int n = 2; used.count(name); ++n) name = stem + "_" + std::to_string(n) + extension;
  used.insert(name);
  return name;
}

// Returns false with errno left by the failing open, write or close, and the caller depends on
// errno being EEXIST to decide whether to retry. Short writes loop until all bytes are out, and a
// write of zero bytes counts as failure so the loop cannot spin forever.
bool WriteNew(const std::string& path, const std::string& data) {
  // O_EXCL and O_NOFOLLOW: an existing file or link is never written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The result of close counts too, because a write error can first be reported there.
  return ::close(fd) == 0;
}

int CmdParts(const std::vector<std::string>& arguments) {
  std::vector<std::string> args = arguments;
  std::string folder = TakeOption(args, "--extract");
  bool bodyOnly = TakeFlag(args, "--body");
  if (args.size() != 1) return UsageError(kUsage);
  std::ifstream in(args[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "orbalux-tool: cannot read %s: %s\n", args[0].c_str(), std::strerror(errno));
    return 1;
  }
  // The whole file is read into memory in binary mode, so line endings reach the parser unchanged.
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  mime::cMime parser;
  // With --body the message is parsed under the other name and with false as the last argument.
  // Only a negative result is treated as failure, and it is reported as out of memory.
  if (mime::ParseMessage(parser, message, bodyOnly ? "lyskom.txt" : "mail.txt", !bodyOnly) < 0) {
    std::fprintf(stderr, "orbalux-tool: %s: Out of memory\n", args[0].c_str());
    return 1;
  }
  std::vector<mime::cMimePart> parts = parser.TakeParts();
  // An existing folder is accepted. Files already in it are never overwritten, because WriteNew
  // opens with O_EXCL.
  if (!folder.empty() && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "orbalux-tool: cannot create %s: %s\n", folder.c_str(), std::strerror(errno));
    return 1;
  }
  std::set<std::string> used;
  int failures = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const mime::cMimePart& part = parts[i];
    // Empty parts are neither listed nor written, but numbering still uses i + 1, so the listed
    // numbers follow the parser's order and may have gaps.
    if (part.data.empty()) continue;
    std::printf("%2zu  %-40s %10zu  %-4s %s\n", i + 1, Latin1ToUtf8(part.name).c_str(), part.data.size(),
                Flags(part).c_str(), part.charset.empty() ? "-" : Latin1ToUtf8(part.charset).c_str());
    if (folder.empty()) continue;
    std::string file = FileNameFor(part, static_cast<int>(i), used);
    std::string path = folder + "/" + file;
    // The loop ends when a write succeeds or fails for any reason other than EEXIST. Each retry
    // takes a fresh name from FileNameFor.
    while (!WriteNew(path, part.data)) {
      if (errno != EEXIST) {
        std::fprintf(stderr, "orbalux-tool: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        ++failures;
        break;
      }
      path = folder + "/" + FileNameFor(part, static_cast<int>(i), used);  // taken before this run
    }
  }
  // A failed part is counted rather than stopping the run, so the remaining parts are still
  // written and the exit code is 1.
  return failures ? 1 : 0;
}

}  // namespace

ORBALUX_TOOL_COMMAND(parts, kUsage, "list the MIME parts of a message file (--extract DIR writes them)", CmdParts);
