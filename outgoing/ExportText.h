// The line writer the service export is given (store/TextLines.h): a text
// in its MIME form through the outgoing builder, the same lines a text
// written to a file gets, without the LysKOM file header.
#pragma once

#include "store/TextLines.h"

namespace outgoing {

class cExportTextWriter : public cTextLineWriter {
public:
    int WriteText(cBbs& bbs, int slot, cTextLineSink& sink) override;
};

}  // namespace outgoing
