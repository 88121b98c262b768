// cExportTextWriter: one cCmd walk of the current text per call, inside the
// export's open transaction.
#include "outgoing/ExportText.h"

#include "outgoing/Cmd.h"

namespace outgoing {

int cExportTextWriter::WriteText(cBbs& bbs, int slot, cTextLineSink& sink) {
    cCmd cmd(bbs, slot, nullptr);
    return cmd.ExportText(sink);
}

}  // namespace outgoing
