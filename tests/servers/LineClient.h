// A plain TCP dialogue with a line-based server on 127.0.0.1 (SMTP, POP3,
// NNTP, Protocol A), for tests that check a real server, or what a client
// left on it, without the project's own client code. Blocking, with a time
// limit on every read.
#pragma once

#include <optional>
#include <string>
#include <vector>

class cLineClient {
public:
    cLineClient() = default;
    ~cLineClient() { Close(); }
    cLineClient(const cLineClient&) = delete;
    cLineClient& operator=(const cLineClient&) = delete;

    // Connects to 127.0.0.1:port.
    bool Connect(int port, int timeoutMs = 5000);
    void Close();
    bool Connected() const { return fd_ >= 0; }
    // What went wrong last (a closed connection, a time-out, errno's text).
    const std::string& Error() const { return error_; }

    // Sends the bytes as they are, in one write where the system allows.
    bool Send(const std::string& bytes);
    // Sends the line with CR LF.
    bool SendLine(const std::string& line) { return Send(line + "\r\n"); }

    // The next line without its LF (and a CR before it); nothing when the
    // connection closed or no whole line came within timeoutMs.
    std::optional<std::string> ReadLine(int timeoutMs = 5000);
    // The lines of a multi-line answer up to the line "." (not included),
    // with dot-stuffing undone.
    std::optional<std::vector<std::string>> ReadDotBlock(int timeoutMs = 5000);
    // SendLine, then the next line.
    std::string Command(const std::string& line, int timeoutMs = 5000);

private:
    int fd_ = -1;
    std::string buffer_;
    std::string error_;
};
