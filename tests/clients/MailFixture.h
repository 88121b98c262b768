// A mail service in a scratch store and one run of the mail client on it,
// for the tests against the real servers and against the scripted one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clients/Mail.h"
#include "outgoing/QueueFixture.h"
#include "runs/RunTable.h"

namespace mailtest {

using namespace store;
using namespace queuetest;


constexpr int kLocal = 1 << 0, kLetter = 1 << 1, kGlobal = 1 << 12;
constexpr int kFailedBit = 10;
constexpr int kFetchMail = 5, kSendMail = 6, kDeleteMail = 7;

struct cStored {
  std::vector<unsigned char> text;
  std::string subject;
  std::map<std::string, std::string> parts;  // name -> data
  std::vector<std::vector<unsigned char>> recipients;
  std::string Ident() const { return GetText(text.data(), Text::Ident, Text::IdentCap); }
};

class cMailTest : public cQueueTest {
 protected:
  // A mail service on 127.0.0.1 (SMTP and POP3 ports) for `login`, whose
  // own address is login@example.com unless given, with the settings bits.
  void MailService(int smtpPort, int popPort, const std::string& login, const std::string& password,
                   std::initializer_list<int> settings, std::string address = "") {
    if (address.empty()) address = login + "@example.com";
    Setup(Bbs::Mail, "127.0.0.1");
    // Setup makes the service record. It is read back, the SMTP host and port are written into
    // Host/Port and the POP3 ones into Host2/Port2, and it is written again with UpdBbs.
    unsigned char bbs[Bbs::Size];
    ASSERT_EQ(0, db->GetBbs(0, bbs, bbsId));
    SetText(bbs, Bbs::Host, Bbs::HostCap, "127.0.0.1");
    SetI16(bbs, Bbs::Port, int16_t(smtpPort));
    SetText(bbs, Bbs::Host2, Bbs::Host2Cap, "127.0.0.1");
    SetI16(bbs, Bbs::Port2, int16_t(popPort));
    SetPlainPassword(bbs, true);  // the test servers listen unencrypted, on 127.0.0.1 only
    ASSERT_EQ(0, db->UpdBbs(0, bbs, bbsId)) << db->LastErrorLine();
    SetSettings(settings);
    // The user record gets the address as its key, plus the login and password that the client
    // presents to the servers.
    auto me = MeRecord();
    SetText(me.data(), User::Key, User::KeyCap, address);
    SetText(me.data(), User::FullName, User::FullNameCap, "Test Person");
    SetText(me.data(), User::Login, User::LoginCap, login);
    SetText(me.data(), User::Password, User::PasswordCap, password);
    ASSERT_EQ(0, db->UpdUser(0, me.data())) << db->LastErrorLine();
    // Both Letter and Stored work on the box record fetched here, so MailService must run before
    // either of them.
    ASSERT_GE(db->AddMailBox(0, "Inkorg", true, false, 0), 0) << db->LastErrorLine();
    ASSERT_GT(db->CntMailBox(0), 0);
    box.assign(Conf::Size, 0);
    ASSERT_GE(db->GetMailBox(0, box.data(), 0, false), 0);
    SetLocoBits(box, {});
  }

  // Adds a letter to the box with the flags kLocal|kLetter|kGlobal, which is 1|2|4096 = 4099, for
  // the given recipients and parts.
  int32_t Letter(const std::string& subject, const std::vector<cRecipient>& to, const std::vector<cPart>& parts) {
    return AddText(box, subject, kLocal | kLetter | kGlobal, parts, to);
  }

  // One run of the client, as the run control makes it (MAIL_TRACE=1 shows
  // the connection's trace).
  bool Run(int timeoutSeconds = 0, bool storeFailed = false) {
    // A timeout of 0 leaves the stored Net/Timeout setting as it was.
    if (timeoutSeconds) util->Settings().SetInt("Net", "Timeout", timeoutSeconds);
    if (getenv("MAIL_TRACE")) util->Settings().SetInt("Debug", "Net", 1);
    // Each run gets a new run table, so a status or cancel flag from an earlier Run cannot carry
    // over. Entry 0 describes this service.
    table = std::make_unique<cRunTable>();
    cRunEntry& e = table->Entry(0);
    e.type = Bbs::Mail;
    e.key = bbsId;
    e.cancel = false;
    e.ready = false;
    e.status = STATUS_ACTIVE;
    // As after another client's failed flush in the same run.
    table->stopAll = storeFailed;
    // HoldLong and ReleaseLong bracket the client's whole life. The inner braces end the client
    // before ReleaseLong is called.
    EXPECT_EQ(0, db->HoldLong());
    bool ok;
    {
      cMail client(*db, *table);
      client.Init(12, 0);
      ok = client.Start();
      client.EndRun();
      // The counts are copied out while the client still exists, because it is destroyed at the
      // closing brace.
      fetched = client.Fetched();
      sent = client.Sent();
    }
    EXPECT_EQ(0, db->ReleaseLong()) << db->LastErrorLine();
    status = e.status.load();
    statusText = e.StatusText();
    if (getenv("MAIL_TRACE")) std::system(("cat " + dir + "/state/*/*.trc").c_str());
    return ok;
  }

  // Reads every text of the box back, in the order of the box's index 2, with its subject, parts
  // and recipients.
  std::vector<cStored> Stored() {
    std::vector<cStored> out;
    EXPECT_EQ(0, db->BeginRead());
    PositionConf(box);
    long n = db->GetCount(TABLE_TEXT, TABLE_CONF, 2);
    for (long i = 0; i < n; ++i) {
      // The box is positioned again before each FindIndex, so every step starts from the box
      // whatever the subject, object and recipient lookups did to the cursors.
      PositionConf(box);
      EXPECT_EQ(0, db->FindIndex(TABLE_TEXT, TABLE_CONF, 2, i));
      cStored s;
      s.text.assign(Text::Size, 0);
      db->Fetch(TABLE_TEXT, s.text.data(), Text::Size);
      // The subject stays empty when the text has no parent subject record.
      if (db->FindParent(TABLE_TEXT, TABLE_SUBJ, 0, 0) == 0) {
        unsigned char subj[Subj::Size] = {};
        db->Fetch(TABLE_SUBJ, subj, Subj::Size);
        s.subject = GetText(subj, Subj::Text, Subj::TextCap);
      }
      long parts = db->GetCount(TABLE_OBJECT, TABLE_TEXT, 1);
      for (long p = 0; p < parts; ++p) {
        unsigned char head[Object::Size] = {};
        // Index 1 at position p gives the part's header. Index 2 at the same position gives its
        // data, whose length comes from a Fetch with no buffer. A negative length gives empty
        // data.
        EXPECT_EQ(0, db->FindIndex(TABLE_OBJECT, TABLE_TEXT, 1, p));
        db->Fetch(TABLE_OBJECT, head, Object::Size);
        EXPECT_EQ(0, db->FindIndex(TABLE_OBJECT, TABLE_TEXT, 2, p));
        int len = db->Fetch(TABLE_OBJECT, nullptr, 0);
        std::string data(size_t(std::max(len, 0)), '\0');
        if (len > 0) db->Fetch(TABLE_OBJECT, data.data(), len);
        // Parts are keyed by name, so of two parts with one name only the later one's data is
        // kept.
        s.parts[GetText(head, Object::Name, Object::NameCap)] = data;
      }
      long recipients = db->GetCount(TABLE_RECE, TABLE_TEXT, 1);
      for (long r = 0; r < recipients; ++r) {
        std::vector<unsigned char> rece(Rece::Size, 0);
        EXPECT_EQ(0, db->FindIndex(TABLE_RECE, TABLE_TEXT, 1, r));
        db->Fetch(TABLE_RECE, rece.data(), Rece::Size);
        s.recipients.push_back(rece);
      }
      out.push_back(std::move(s));
    }
    // Clears an error that a failed FindParent or FindIndex may have left, before the read ends.
    db->ClearError();
    db->EndRead();
    return out;
  }
  // Returns the first letter with that subject, or nullptr when there is none. The pointer points
  // into `letters` and is valid only while that vector lives.
  const cStored* BySubject(const std::vector<cStored>& letters, const std::string& subject) {
    for (const auto& s : letters)
      if (s.subject == subject) return &s;
    return nullptr;
  }

  std::vector<unsigned char> box;
  std::unique_ptr<cRunTable> table;
  int status = 0;
  std::string statusText;
  int fetched = 0, sent = 0;
};

}  // namespace mailtest
