// A raw Protocol A session with lyskomd for the tests: the other person of a
// test, or a look at what a client left on the server, without the
// project's own client code.
#pragma once

#include <string>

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
    // "%REF ..."), skipping asynchronous messages.
    std::string Request(const std::string& request) {
        std::string ref = std::to_string(++ref_);
        client.Send(ref + " " + request + "\n");
        for (;;) {
            auto line = client.ReadLine();
            if (!line) return "(no reply: " + client.Error() + ")";
            if (line->rfind("=" + ref, 0) == 0 || line->rfind("%" + ref, 0) == 0) return *line;
        }
    }
    std::string Login(int person, const std::string& password) {
        return Request("62 " + std::to_string(person) + " " + KomHollerith(password) + " 1");
    }

    cLineClient client;
    std::string greeting;

private:
    int ref_ = 0;
};
