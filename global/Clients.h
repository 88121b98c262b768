// Which client serves which service type.
#pragma once

#include <memory>

class cBbs;
class cRunTable;
class cSrvThread;

// A new client for the type; null when there is none.
std::unique_ptr<cSrvThread> MakeServiceClient(int type, cBbs& store, cRunTable& table);
