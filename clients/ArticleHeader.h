// The header block of a fetched article (or letter): what its lines say
// about the text - author, date, subject, message id, the text it answers,
// the sender's program, the MIME type of its body - and, for news, the
// groups it was posted to. It reads only what it is given: no store, no
// connection, so a client and a test feed it the same way.
//
//   cArticleHeader header(mime, programText);
//   header.Reset(true);
//   for every raw header line:  header.AddLine(line);   // folded lines join
//   header.Finish(now);        // the defaults for what was missing
//   header.Text(), Author(), Subject(), Groups(), Raw() ...
//
// Everything is bounded: a logical (joined) line keeps at most 4095 bytes,
// the raw block at most kMaxRaw, the list of groups kMaxGroups names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/Records.h"

namespace mime {
class cMime;
}

class cArticleHeader {
 public:
  static constexpr size_t kMaxLogical = 4095;
  static constexpr size_t kMaxRaw = size_t(1) << 20;
  static constexpr size_t kMaxGroups = 500;

  // `program` is the program's name-and-version text: a sender whose
  // program name begins with the same 8 characters is this program.
  cArticleHeader(mime::cMime& mime, std::string program);

  // Clears everything and resets the MIME parser. `news`: Newsgroups is
  // read, and only References (not In-Reply-To) names the answered text.
  void Reset(bool news);
  // One raw header line without its line end. A line that begins with a
  // blank or tab continues the one before.
  void AddLine(std::string_view line);
  // Interprets the last line and fills what is missing: no sender gives
  // the author "???" named `noSender`, no date the time `now`, no message id
  // `noId` (and its number).
  void Finish(int64_t now, const std::string& noSender, const std::string& noId);

  unsigned char* Text() { return text_; }
  unsigned char* Author() { return author_; }
  const std::string& Subject() const { return subject_; }
  const std::vector<std::string>& Groups() const { return groups_; }
  // The header block as received, each line followed by CR LF.
  const std::string& Raw() const { return raw_; }
  const std::string& MessageId() const { return messageId_; }
  // The author's display text (the name, else the address).
  std::string AuthorDisplay() const;
  uint32_t PartialId() const { return partialId_; }
  int PartialNumber() const { return partialNumber_; }
  int PartialTotal() const { return partialTotal_; }

  // The store's number of a message id: the hash of the identifier as the
  // store keeps it (at most 99 characters). Sent and fetched copies of one
  // article get the same number.
  static int32_t MessageIdNumber(std::string_view id);

 private:
  void Interpret(const std::string& line);
  void SetSubject(std::string_view value);
  void SetReference(std::string_view value);
  void AddGroups(std::string_view value);

  mime::cMime& mime_;
  std::string program_;
  bool news_ = true;
  std::string logical_;
  std::string raw_;
  bool rawFull_ = false;
  unsigned char text_[store::Text::Size] = {};
  unsigned char author_[store::User::Size] = {};
  std::string subject_;
  std::string messageId_;
  std::vector<std::string> groups_;
  bool haveDate_ = false;
  uint32_t partialId_ = 0;
  int partialNumber_ = 0;
  int partialTotal_ = 0;
};
