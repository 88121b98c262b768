// A raw Protocol A session with lyskomd for the tests: the other person of a
// test, or a look at what a client left on the server, without the
// project's own client code.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "servers/LineClient.h"

inline std::string KomHollerith(const std::string& s) { return std::to_string(s.size()) + "H" + s; }

// A session after the greeting; the next request gets reference 1.
class cKomSession {
public:
    explicit cKomSession(int port) {
        if (!client.Connect(port)) return;
        client.Send("A" + KomHollerith("smoke") + "\n");
        greeting = client.ReadLine().value_or("");
    }
    // Sends "REF REQUEST" and returns the reply line to REF ("=REF ..." or
    // "%REF ..."). Asynchronous messages met on the way are kept for
    // NextAsync.
    std::string Request(const std::string& request) {
        std::string ref = std::to_string(++ref_);
        client.Send(ref + " " + request + "\n");
        for (;;) {
            auto line = client.ReadLine();
            if (!line) return "(no reply: " + client.Error() + ")";
            if (line->rfind("=" + ref, 0) == 0 || line->rfind("%" + ref, 0) == 0) return *line;
            if (line->rfind(":", 0) == 0) async_.push_back(*line);
        }
    }
    std::string Login(int person, const std::string& password) {
        return Request("62 " + std::to_string(person) + " " + KomHollerith(password) + " 1");
    }
    // Which asynchronous messages the server sends this session ("80").
    std::string Accept(const std::vector<int>& types) {
        std::string list;
        for (int t : types) list += " " + std::to_string(t);
        return Request("80 " + std::to_string(types.size()) + " {" + list + " }");
    }
    // The next asynchronous message of number `type` (the whole line, one
    // line: a message text with a line feed in it is not read whole), kept
    // or arriving within timeoutMs; earlier ones of other numbers are
    // dropped.
    std::optional<std::string> NextAsync(int type, int timeoutMs = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (!async_.empty()) {
                std::string line = async_.front();
                async_.erase(async_.begin());
                if (AsyncType(line) == type) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = client.ReadLine(int(left.count()));
            if (!line) return std::nullopt;
            if (line->rfind(":", 0) == 0) async_.push_back(*line);
        }
    }
    // The message number of an asynchronous line ":COUNT TYPE ...".
    static int AsyncType(const std::string& line) {
        size_t blank = line.find(' ');
        return blank == std::string::npos ? -1 : std::atoi(line.c_str() + blank + 1);
    }

    cLineClient client;
    std::string greeting;

private:
    int ref_ = 0;
    std::vector<std::string> async_;
};
