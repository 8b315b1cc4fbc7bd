// The patch-service reply through the update handler and the versioner: a
// stand-in on 127.0.0.1 answers the version query with the fuzzer's bytes
// (the first byte picks the kind of answer), the handler settles its update
// question from it.  No package and no manifest is ever fetched.
//
// The invariant: an answer with a failure status is rejected with the
// system's error (41 for a server failure, 40 for the others, the redirect
// to another host included); a 200 answer is never an error, and what the
// handler took (setup manifest and build, Agent manifest and version) is
// exactly what the asked records of that reply carry in their fields, or
// the values it had when the reply lacks them.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bootstrapper/Analytics.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/BundleResources.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/UpdateHandler.h"
#include "bootstrapper/VersionQuery.h"
#include "bootstrapper/Versioner.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "standins/httpserver/HttpServer.h"

using namespace Bootstrapper;

namespace {

std::mutex g_mutex;
kobstandin::ScriptedResponse g_answer;
kobstandin::HttpServer* g_server = nullptr;
std::string g_bundle;  // the bundle the locators take as the running program's

void WriteText(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The kinds of answer, by the first byte; most are a 200 with the rest as
// the body.
enum Kind { kOk, kNotFound, kForbidden, kBadRequest, kServerError, kNotModified, kElsewhere, kDropped };

Kind KindOf(uint8_t first) {
  switch (first % 16) {
    case 6: return kNotFound;
    case 7: return kForbidden;
    case 8: return kBadRequest;
    case 9: return kServerError;
    case 10: return kNotModified;
    case 11: return kElsewhere;
    case 12: return kDropped;
    default: return kOk;
  }
}

int ExpectedError(Kind kind) {
  switch (kind) {
    case kOk: return 0;
    case kNotFound:
    case kForbidden:
    case kBadRequest: return 41;
    default: return 40;
  }
}

// What the asked records of the body carry, read on their own.
struct Expected {
  std::string setupManifest, agentManifest;
  int32_t setupBuild = 0, agentVersion = 0;
};

Expected ReadExpected(const std::string& body) {
  Expected out;
  if (body.empty()) return out;
  const char* platform = GetPlatformName();
  VersionQuery::ReplyParser parser;
  parser.wanted = {VersionRecord(ProgramCode("Agnt"), ProgramCode("cdn"), "1"),
                   VersionRecord(ProgramCode("Agnt"), ProgramCode(platform), "1"),
                   VersionRecord(ProgramCode("CVST"), ProgramCode(platform), "1")};
  if (!VersionQuery::ParseReply(parser, body)) return out;  // answers nothing
  auto field = [&](const char* program, size_t index, std::string& text) {
    auto it = parser.result.find(VersionRecord(ProgramCode(program), ProgramCode(platform), "1"));
    if (it == parser.result.end()) return false;
    FieldList fields = SplitFields(it->second);
    if (index >= fields.size()) return false;
    text = fields[index];
    return true;
  };
  std::string text;
  if (field("CVST", 0, text)) out.setupManifest = text;
  if (field("CVST", 3, text)) out.setupBuild = StringToInt(text);
  if (field("Agnt", 5, text)) out.agentManifest = text;
  if (field("Agnt", 4, text)) out.agentVersion = StringToInt(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A HOME of the harness's own: nothing of the real user's is read or written.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-patch-service-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) __builtin_trap();
  const std::string home = buffer.data();
  ::setenv("HOME", home.c_str(), 1);
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(name);
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(name);
  const std::string resources = home + "/resources";
  if (::mkdir(resources.c_str(), 0700) != 0) __builtin_trap();
  WriteText(resources + "/Settings.json",
            "{\"BaseSetupName\": \"Corvane Setup\", \"ProductUid\": \"corvane\", \"SetupProductCode\": \"CVST\","
            " \"ClientProductCode\": \"corvane\", \"DefaultRegion\": \"US\"}");
  SetBundleResourceFolderForTesting(resources);
  g_bundle = home + "/bundle/Corvane Setup.app";
  Analytics::StartRecording();  // nothing is sent anywhere

  g_server = new kobstandin::HttpServer();  // lives as long as the process
  g_server->SetHandler([](const kobstandin::RecordedRequest&) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_answer;
  });
  ResetInstallerCommandLine();
  GetInstallerCommandLine().Parse({"--patchurl=" + g_server->Url("")});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Kind kind = KindOf(data[0]);
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    kobstandin::ScriptedResponse answer;
    switch (kind) {
      case kOk: answer = kobstandin::Respond(200, body); break;
      case kNotFound: answer = kobstandin::Respond(404, body); break;
      case kForbidden: answer = kobstandin::Respond(403, body); break;
      case kBadRequest: answer = kobstandin::Respond(400, body); break;
      case kServerError: answer = kobstandin::Respond(500, body); break;
      case kNotModified: answer = kobstandin::Respond(304); break;
      case kElsewhere:
        answer = kobstandin::Respond(307, body,
                                     {{"Location", "http://localhost:" + std::to_string(g_server->Port()) + "/patch"}});
        break;
      case kDropped: answer.dropBeforeResponse = true; break;
    }
    g_answer = answer;
  }
  Analytics::StopRecording();
  Analytics::StartRecording();

  auto locator = std::make_shared<Locator>(g_bundle);
  UpdateHandler handler(nullptr, locator);
  handler.configureVersioner = [](Versioner& versioner) {
    versioner.Options().attempts = 1;
    versioner.Options().sleep = [](uint32_t) {};
    versioner.Options().timeoutMs = 5000;
  };
  const size_t before = g_server->RequestCount();
  int error = 0;
  try {
    handler.QueryPatchService(std::string(), 0);
  } catch (const BootstrapperException& e) {
    error = e.code;
  }
  // One attempt, one request: a redirect to another host is not followed.
  if (g_server->RequestCount() != before + 1) __builtin_trap();
  if (error != ExpectedError(kind)) __builtin_trap();
  if (error != 0) {
    if (handler.queried || handler.remoteSetupBuild != 0 || handler.remoteAgentVersion != 0 ||
        !handler.setupManifest.empty() || !handler.agentManifest.empty())
      __builtin_trap();
    return 0;
  }
  if (!handler.queried) __builtin_trap();
  const Expected expected = ReadExpected(body);
  if (handler.setupManifest != expected.setupManifest || handler.remoteSetupBuild != expected.setupBuild ||
      handler.agentManifest != expected.agentManifest || handler.remoteAgentVersion != expected.agentVersion)
    __builtin_trap();
  return 0;
}
