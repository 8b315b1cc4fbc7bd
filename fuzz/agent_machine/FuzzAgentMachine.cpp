// Drives the Agent client's request machine (the manager, its policies, the
// game resources and every operation type) with an Agent that exists only
// as a script, on the target's own clock and thread: no socket, no sleep.
//
// The input is a script of lines.  "> command arguments" is a command to the
// manager (see RunCommand); any other line is an answer of the Agent,
// "METHOD PATH STATUS BODY" (or "drop" / "launch" in place of the status and
// body: not delivered, and the Agent cannot be started again), which the
// first request of that method and path takes ("*" matches any).  A request
// that finds no answer is not delivered.  Each command is followed by a few
// passes of the policy thread, the clock moving on to the next due policy
// between them; then the Agent goes away and the machine must come to rest.
//
// Checked, besides that nothing crashes:
// - every request goes to 127.0.0.1, to a path on the Agent, with a known
//   method and the token the channel handed out;
// - every operation is always in one of its phases;
// - with the Agent gone, every run that sends ends after the machine's
//   bounded attempts with exactly one "agent" error through the listener,
//   and the machine comes to rest without the clock moving;
// - the token never reaches the log or an error the listener gets.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent/AgentManagerImpl.h"
#include "agent/GameListMessage.h"
#include "agent/GameResource.h"
#include "agent/LocalRequestInfo.h"
#include "agent/Policy.h"
#include "agent/RequestPath.h"
#include "agent/tests/ScriptedChannel.h"
#include "json/Reader.h"
#include "log/Entry.h"
#include "log/Sink.h"
#include "log/SinkRegistry.h"

namespace {

using Agent::Scoped;
using agenttest::ScriptedAnswer;
using agenttest::ScriptedChannel;

constexpr size_t kMaxInput = 32u << 10;
constexpr size_t kMaxGames = 64;
constexpr int kPassesPerCommand = 4;
constexpr int kPassesToRest = 20;
constexpr uint64_t kLongestWaitMs = 2ull * 3600 * 1000;

uint64_t g_nowUs = 1000000;
uint64_t Clock() { return g_nowUs; }
void NoPause(uint32_t) {}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Fails the run at once when the token shows up in the log.
class TokenWatch : public crvn::log::Sink {
 public:
  void Write(const crvn::log::Entry& entry) override {
    if (Contains(entry.message, ScriptedChannel::kToken)) __builtin_trap();
  }
};

class Listener : public Agent::AgentListener {
 public:
  void OnError(const Agent::AgentErrorData& error) override {
    if (Contains(error.message, ScriptedChannel::kToken)) __builtin_trap();
    for (const auto& [name, value] : error.details)
      if (Contains(name, ScriptedChannel::kToken) || Contains(value, ScriptedChannel::kToken)) __builtin_trap();
    if (error.target == "agent" && error.code == Agent::kAgentErrorNotStarted) ++unreachable;
  }
  void OnOperationStatus(const std::string&, Agent::AgentOpType type, Agent::OperationStatus status) override {
    if (type < Agent::OP_IGNORED || type > Agent::OP_CREATESHORTCUT) __builtin_trap();
    if (status < Agent::OPERATION_NOT_RUNNING || status > Agent::OPERATION_CANCELLED) __builtin_trap();
  }
  void OnInstallProgress(const std::string&, const Scoped<Agent::InstallProgressInfo>& progress) override {
    if (!progress) __builtin_trap();
  }
  void OnGameList(const std::vector<std::string>& list) override {
    for (const std::string& uid : list)
      if (uids.size() < kMaxGames) uids.insert(uid);
  }

  int unreachable = 0;
  std::set<std::string> uids;
};

bool IsPhase(int32_t phase) {
  switch (phase) {
    case Agent::PHASE_INITIAL:
    case Agent::PHASE_POLL:
    case Agent::PHASE_ANSWERS:
    case Agent::PHASE_PROGRESS:
    case Agent::PHASE_FINISHED:
    case Agent::PHASE_FAILED:
    case Agent::PHASE_CANCEL: return true;
    default: return false;
  }
}

void CheckRequest(const Agent::Request& request) {
  if (request.host != "127.0.0.1" || request.port != ScriptedChannel::kPort) __builtin_trap();
  if (!Agent::IsAgentPath(request.path)) __builtin_trap();
  if (request.method != "GET" && request.method != "POST" && request.method != "DELETE") __builtin_trap();
  auto token = request.headers.find("Authorization");
  if (token == request.headers.end() || token->second != ScriptedChannel::kToken) __builtin_trap();
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The text after the first `n` words of the line.
std::string Rest(const std::string& line, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::string();
    at = line.find(' ', at);
    if (at == std::string::npos) return std::string();
  }
  const size_t start = line.find_first_not_of(' ', at);
  return start == std::string::npos ? std::string() : line.substr(start);
}

bool ParseObject(const std::string& text, Agent::ParsedData& data) {
  try {
    json::Reader::Read(data.object, text);
  } catch (const json::Reader::ScanException&) {
    return false;
  } catch (const json::Reader::ParseException&) {
    return false;
  }
  data.RebuildNames();
  return true;
}

class Harness {
 public:
  Harness() : channel(new ScriptedChannel), manager(Scoped<Agent::RequestChannel>(channel.get()), &Clock, &NoPause) {
    // KOB_FUZZ_TRACE=1 prints every request, for writing seeds.
    static const bool trace = getenv("KOB_FUZZ_TRACE") != nullptr;
    channel->onSend = [](const Agent::Request& request) {
      CheckRequest(request);
      if (trace) fprintf(stderr, "%s %s\n", request.method.c_str(), request.path.c_str());
    };
    manager.AddListener(&listener);
    // What Start adds, without its thread: the games list policy.
    Scoped<Agent::BaseMessage> gameList(new Agent::GameListMessage(&manager));
    manager.GetPolicyHandler()->Add(
        Agent::PolicyKey(Agent::kGamesListPolicy),
        Scoped<Agent::Policy>(new Agent::Policy(gameList, Agent::kGamesListIntervalMs, &Clock)));
  }
  ~Harness() { manager.RemoveListener(&listener); }

  void RunCommand(const std::string& line) {
    const std::vector<std::string> words = Words(line);
    if (words.empty()) return;
    const std::string& verb = words[0];
    const std::string uid = words.size() > 1 ? words[1] : std::string("gamex");
    if (words.size() > 1 && verb != "simple" && verb != "wait" && verb != "beta" && listener.uids.size() < kMaxGames)
      listener.uids.insert(uid);
    const std::string arg = words.size() > 2 ? words[2] : std::string();
    if (verb == "install") {
      manager.InstallGame(uid, arg, "product", "dataset", Rest(line, 3), Agent::Torrent);
    } else if (verb == "update") {
      manager.UpdateGame(uid, arg == "exclusive");
    } else if (verb == "cancel") {
      manager.CancelUpdate(uid);
    } else if (verb == "stop") {
      manager.StopUpdate(uid);
    } else if (verb == "launch") {
      manager.LaunchGame(uid, std::vector<std::string>(words.begin() + std::min<size_t>(2, words.size()), words.end()));
    } else if (verb == "backfill") {
      manager.StartBackgroundDownload(uid, arg != "foreground");
    } else if (verb == "cancel-backfill") {
      manager.CancelBackgroundDownload(uid);
    } else if (verb == "stop-backfill") {
      manager.StopBackgroundDownload(uid);
    } else if (verb == "version") {
      manager.RefreshVersion(uid);
    } else if (verb == "uninstall") {
      manager.UninstallGame(uid);
    } else if (verb == "shortcut") {
      manager.CreateShortcut(uid, Rest(line, 2));
    } else if (verb == "cancel-all") {
      manager.CancelAllOperations(uid);
    } else if (verb == "register") {
      manager.SetRegisterData(uid, Rest(line, 2));
    } else if (verb == "instructions") {
      manager.SetRegisterInstructions("product", arg, "enUS", "EU", Rest(line, 3), uid);
    } else if (verb == "parameters") {
      Agent::ParsedData parameters;
      if (ParseObject(Rest(line, 2), parameters)) manager.SetInstallParameters(uid, parameters);
    } else if (verb == "answers") {
      Scoped<Agent::LocalRequestInfo> info(new Agent::LocalRequestInfo);
      info->game_dir = arg;
      info->languages = {"enUS"};
      info->primary_language = "enUS";
      info->eula = true;
      info->finalized = words.size() > 3 && words[3] == "finalized";
      manager.SetLocalRequestInfo(uid, info);
    } else if (verb == "agent-update") {
      manager.UpdateAgent();
    } else if (verb == "games") {
      manager.RefreshGameList();
    } else if (verb == "beta") {
      manager.SetBetaOptIn(words.size() > 1 && words[1] == "1");
    } else if (verb == "simple" && words.size() > 1) {
      manager.SendSimpleRequest(words[1], Rest(line, 2), [](int) {});
    } else if (verb == "wait" && words.size() > 1) {
      g_nowUs += std::min<uint64_t>(strtoull(words[1].c_str(), nullptr, 10), kLongestWaitMs) * 1000;
    }
  }

  void AddAnswer(const std::string& line) {
    const std::vector<std::string> words = Words(line);
    if (words.size() < 3) return;
    ScriptedAnswer answer;
    answer.method = words[0];
    answer.path = words[1];
    if (words[2] == "drop") {
      answer.kind = ScriptedAnswer::kDrop;
    } else if (words[2] == "launch") {
      answer.kind = ScriptedAnswer::kLaunchFailure;
    } else {
      answer.status = static_cast<uint32_t>(strtoul(words[2].c_str(), nullptr, 10));
      answer.body = Rest(line, 3);
    }
    channel->answers.push_back(answer);
  }

  // Passes with the clock moving on to the next due policy between them.
  void RunPasses(int count) {
    for (int i = 0; i < count; ++i) {
      manager.RunPass();
      CheckPhases();
      g_nowUs += (std::min<uint64_t>(manager.GetPolicyHandler()->NextWaitMs(), kLongestWaitMs) + 1) * 1000;
    }
  }

  // The Agent goes away; the clock stands still.
  void RunToRest() {
    channel->answers.clear();
    channel->launchFailurePending = false;
    for (int i = 0; i < kPassesToRest; ++i) {
      const int sends = channel->sends;
      const int errors = listener.unreachable;
      manager.RunPass();
      CheckPhases();
      const int sent = channel->sends - sends;
      if (sent != (Agent::kMaxTransportToggles + 1) * (listener.unreachable - errors))
        __builtin_trap();  // a run to an absent Agent that did not end in its one error
      if (sent == 0) return;
    }
    __builtin_trap();  // with the Agent gone and no time passing, the machine keeps sending
  }

  void CheckPhases() {
    if (Scoped<Agent::Operation> update = manager.GetAgentUpdateOperation()) CheckOperation(*update);
    for (const std::string& uid : listener.uids) {
      Scoped<Agent::GameResource> game = manager.FindGameResource(uid);
      if (!game) continue;
      for (int32_t type = Agent::OP_UPDATE; type <= Agent::OP_CREATESHORTCUT; ++type)
        if (Scoped<Agent::Operation> operation = game->FindOperation(static_cast<Agent::AgentOpType>(type)))
          CheckOperation(*operation);
    }
  }

  static void CheckOperation(Agent::Operation& operation) {
    if (!IsPhase(operation.phase)) __builtin_trap();
  }

  Scoped<ScriptedChannel> channel;
  Listener listener;
  Agent::AgentManagerImpl manager;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TokenWatch* watch = [] {
    auto* sink = new TokenWatch;
    crvn::log::Enable();
    crvn::log::AddSink(sink);
    return sink;
  }();
  (void)watch;
  if (size > kMaxInput) return 0;
  const std::string script(reinterpret_cast<const char*>(data), size);
  Harness harness;
  std::istringstream lines(script);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("> ", 0) == 0) {
      // The answers before the first command serve the passes after it too.
      if (!first) harness.RunPasses(kPassesPerCommand);
      first = false;
      harness.RunCommand(line.substr(2));
    } else {
      harness.AddAnswer(line);
    }
  }
  harness.RunPasses(kPassesPerCommand);
  harness.RunToRest();
  return 0;
}
