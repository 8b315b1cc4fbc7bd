// Reads any bytes as the Agent's answers: as the JSON body of its replies,
// through every reader of the client, and as the port file's text. Bad input
// must end in the readers' own false or the JSON reader's exceptions.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/AsyncStatusCheck.h"
#include "agent/GameSession.h"
#include "agent/InstallForm.h"
#include "agent/InstallProgressInfo.h"
#include "agent/ReplyReaders.h"
#include "agent/ServerData.h"
#include "json/Reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint16_t port = Agent::AsyncStatusCheck::ParsePortText(text, 1120);
  if (port == 0) __builtin_trap();  // a port is never 0

  json::Object object;
  try {
    json::Reader::Read(object, text);
  } catch (const json::Reader::ScanException&) {
    return 0;
  } catch (const json::Reader::ParseException&) {
    return 0;
  }
  Agent::ServerData server;
  Agent::ParseServerData(object, server);
  Agent::MergeServerData(object, server);
  Agent::InstallProgressInfo progress;
  Agent::ParseInstallProgress(object, progress);
  Agent::InstallForm form;
  Agent::ParseInstallForm(object, form);
  Agent::GameSession session;
  Agent::ParseGameSession(object, session);
  return 0;
}
