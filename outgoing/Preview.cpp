// A dry run of the command queue: what the next connection run would do,
// for a user to read before connecting.
#include "outgoing/Cmd.h"

namespace outgoing {

namespace {
// Stands for a connection client that is always ready to send.
class cReadyClient : public cCmdClient {
public:
    bool Busy() const override { return false; }
};
}  // namespace

int RunTypeOf(int serviceType) {
    switch (serviceType) {
        case store::Bbs::LysKOM: return RUN_LYSKOM;
        case store::Bbs::Mail: return RUN_MAIL;
        case store::Bbs::News: return RUN_NEWS;
        default: return -1;
    }
}

int PreviewQueue(cBbs& bbs, int slot, int type,
                 const std::function<void(int, const std::string&, const std::string&, const std::string&)>& show) {
    cReadyClient client;
    cCmd cmd(bbs, slot, &client);
    if (bbs.Begin() < 0) {
        bbs.ReportError("PreviewQueue", "Begin", __FILE__, __LINE__);
        return -1;
    }
    bbs.RestoreStatus(slot, -1);
    std::string a1, a2, a3;
    // 1000 bytes a line, as a file is written.
    int code = cmd.FirstCmd(type, a1, a2, a3, 1000, false, true);
    while (code >= 0) {
        show(code, a1, a2, a3);
        if (code == CMD_END) break;
        code = cmd.NextCmd(type, a1, a2, a3, 1000, true);
    }
    if (code < 0) return -1;  // reported and rolled back
    bbs.RollBack();
    return 0;
}

}  // namespace outgoing
