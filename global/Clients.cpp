/*
 * Maps a stored service type to its client, built on the store and the run table; any other type
 * gives null, which StartRun skips as a service with nothing to run.
 */
#include "global/Clients.h"

#include "clients/LysKOM.h"
#include "clients/Mail.h"
#include "clients/News.h"
#include "clients/Test.h"
#include "store/Records.h"

std::unique_ptr<cSrvThread> MakeServiceClient(int type, cBbs& store, cRunTable& table) {
  switch (type) {
    case store::Bbs::LysKOM:
      return std::make_unique<cLysKOM>(store, table);
    case store::Bbs::Mail:
      return std::make_unique<cMail>(store, table);
    case store::Bbs::News:
      return std::make_unique<cNews>(store, table);
    case store::Bbs::Test:
      return std::make_unique<cTest>(store, table);
    default:
      return nullptr;
  }
}
