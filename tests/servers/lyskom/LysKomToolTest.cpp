// orbalux-tool against the real lyskomd, as a user runs it: a LysKOM
// service set up with add-service and service (only the log-in person is
// given), a post, a letter and a comment written with `write` and sent by
// `run`, then read on the server by a session of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "TestEnv.h"
#include "servers/KomSession.h"
#include "servers/ServerProcess.h"

namespace {

// Takes the number after the first blank of a reply that starts with '=', and gives 0 otherwise:
// "=3 17" gives 17, while an error reply, an empty one or one with no blank gives 0, which the
// loops below use as their end.
int ReplyNumber(const std::string& reply) {
    size_t blank = reply.find(' ');
    return !reply.empty() && reply[0] == '=' && blank != std::string::npos ? std::atoi(reply.c_str() + blank + 1) : 0;
}

// Runs orbalux-tool with `input` on its standard input; its exit status and
// what it wrote on standard output and standard error.
int Tool(const std::string& args, const std::string& input, std::string* output = nullptr) {
    // The input goes through a file made by mkstemp, because the popen pipe is opened for reading
    // the tool's output and cannot also feed its standard input.
    char name[] = "/tmp/orbalux-tool-in.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return -1;
    if (write(fd, input.data(), input.size()) != ssize_t(input.size())) return -1;
    close(fd);
    // 2>&1 folds standard error into the same pipe, so the text collected below holds both streams
    // interleaved.
    std::string command = std::string(ORBALUX_TOOL) + " " + args + " <" + name + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    // pclose returns a wait status, and the last line turns it into the tool's exit code, or -1
    // when the tool did not exit normally.
    int status = pipe ? pclose(pipe) : -1;
    unlink(name);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LysKomToolTest, WriteAndRunSendTextsLettersAndCommentsReadableOnTheServer) {
    cLysKomServer kom;
    ORBALUX_REQUIRE_SERVER(kom);
    cTestEnv env;
    std::string error, out;
    // The process id makes the person and conference names differ between runs against the same
    // server.
    std::string tag = std::to_string(getpid());
    int person = kom.CreatePerson("Verktyg " + tag, "tool-pw", &error);
    ASSERT_GT(person, 0) << error;
    int peer = kom.CreatePerson("Mottagare " + tag, "peer-pw", &error);
    ASSERT_GT(peer, 0) << error;
    cKomSession admin(kom.Port());
    ASSERT_EQ(admin.Login(cLysKomServer::kAdmin, cLysKomServer::kAdminPassword).substr(0, 1), "=");
    ASSERT_EQ(admin.Request("42 255").substr(0, 1), "=");
    std::string confName = "Verktygsmote " + tag;
    // KomHollerith wraps the name for the request, and the number in the reply is taken as the new
    // conference.
    int conf = ReplyNumber(admin.Request("88 " + KomHollerith(confName) + " 00000000 0 { }"));
    ASSERT_GT(conf, 0);
    // The request names the new conference and the log-in person; only its leading '=' is checked.
    ASSERT_EQ(admin.Request("100 " + std::to_string(conf) + " " + std::to_string(person) + " 100 0 00000000")
                  .substr(0, 1), "=");
    // The original text is addressed to the conference, and its number is what the comment written
    // later must point to.
    int original = ReplyNumber(admin.Request("86 " + KomHollerith("Fraga\nNagon?") + " 1 { 0 " +
                                             std::to_string(conf) + " } 0 { }"));
    ASSERT_GT(original, 0);
    // A text addressed to the log-in person, made before `before` is taken so that it is not
    // counted among the texts the tool sends.
    ASSERT_GT(ReplyNumber(admin.Request("86 " + KomHollerith("Hej\nValkommen.") + " 1 { 0 " +
                                        std::to_string(person) + " } 0 { }")), 0);

    std::string db = env.Path("tool.dbs");
    // The store password goes in as a line on standard input, and every tool call below feeds it
    // first.
    const std::string pw = "hemligt\n";
    ASSERT_EQ(Tool("new " + db + " --user anna --name Anna", pw, &out), 0) << out;
    ASSERT_EQ(Tool("add-service " + db + " --user anna --type lyskom --name KOM", pw, &out), 0) << out;
    // --password carries no value, so the service password follows the store password as a second
    // input line.
    ASSERT_EQ(Tool("service " + db + " KOM --user anna --host 127.0.0.1 --port " + std::to_string(kom.Port()) +
                       " --login " + std::to_string(person) + " --password --active yes --option list-confs=yes" +
                       " --option fetch-texts=yes --option send-texts=yes --option send-mail=yes",
                   pw + "tool-pw\n", &out),
              0)
        << out;
    // A first run while nothing has been written yet; it has to succeed on its own.
    ASSERT_EQ(Tool("run " + db + " --user anna --max-seconds 60", pw, &out), 0) << out;

    std::string body = env.Path("body.txt");
    // The temporary stream is closed at the end of the statement, so the body is on disk before
    // the write calls read it.
    std::ofstream(body) << "Skrivet med verktyget.\n";
    ASSERT_EQ(Tool("write " + db + " KOM --user anna --conf '" + confName + "' --subject Inlagg --body " + body, pw,
                   &out), 0) << out;
    ASSERT_EQ(Tool("write " + db + " KOM --user anna --to " + std::to_string(peer) + " --subject Brev --body " + body,
                   pw, &out), 0) << out;
    // This comment is written without --subject, yet a third new text with subject Fraga is
    // expected below, so the comment must take the subject of the text it comments.
    ASSERT_EQ(Tool("write " + db + " KOM --user anna --conf '" + confName + "' --comment-to " +
                       std::to_string(original) + " --body " + body,
                   pw, &out), 0) << out;
    int before = 0;
    // Walks text numbers upward from 0 until a reply gives no number, leaving before at the
    // highest text that existed before the tool sent anything.
    for (int n = 0; (n = ReplyNumber(admin.Request("60 " + std::to_string(n)))) > 0;) before = n;
    ASSERT_EQ(Tool("run " + db + " --user anna --max-seconds 60", pw, &out), 0) << out;
    // The run's output is expected to name the service and its type, each followed by a tab.
    EXPECT_NE(out.find("KOM\tlyskom\t"), std::string::npos) << out;

    // Each text: its subject, its status and the body after the subject line.
    std::vector<std::string> found;
    for (int n = before; (n = ReplyNumber(admin.Request("60 " + std::to_string(n)))) > 0;) {
        std::string stat = admin.Request("90 " + std::to_string(n));
        std::string first = admin.Request("25 " + std::to_string(n) + " 0 1000");
        // Everything after the first 'H' of the answer is kept as the subject, and its length sets
        // where the second read starts.
        std::string subject = first.substr(first.find('H') + 1);
        // The read starts one past the subject's length, skipping the subject and its newline: for
        // "Inlagg" it starts at 7.
        std::string rest = admin.Request("25 " + std::to_string(n) + " " + std::to_string(subject.size() + 1) + " 1000");
        found.push_back(subject + " | " + stat + " | " + rest.substr(rest.find('H') + 1));
    }
    ASSERT_EQ(found.size(), 3u) << out;
    std::string all;
    for (const std::string& f : found) {
        all += f + "\n";
        EXPECT_NE(f.find("| Skrivet med verktyget."), std::string::npos) << f;
    }
    EXPECT_NE(all.find("Inlagg | "), std::string::npos) << all;
    EXPECT_NE(all.find("Brev | "), std::string::npos) << all;
    EXPECT_NE(all.find("Fraga | "), std::string::npos) << all;
    EXPECT_NE(all.find(" 2 " + std::to_string(original) + " "), std::string::npos) << all;  // the comment link
    EXPECT_NE(all.find(" 0 " + std::to_string(peer) + " "), std::string::npos) << all;      // the letter
    // Nothing is left to send.
    ASSERT_EQ(Tool("run " + db + " --user anna --max-seconds 60", pw, &out), 0) << out;
    // Counting again from 0 after a third run: before + 3 holds only if that run sent nothing and
    // the three texts took consecutive numbers.
    int last = 0;
    for (int n = 0; (n = ReplyNumber(admin.Request("60 " + std::to_string(n)))) > 0;) last = n;
    EXPECT_EQ(last, before + 3);
}

}  // namespace
