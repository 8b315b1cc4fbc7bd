/*
 * Test doubles that stand on the outer sides of the orchestration code: it calls into them,
 * possibly from several threads, while the test thread steers them and reads back what happened.
 * The recorders append under a mutex, and their accessors hand out copies taken under the same
 * mutex, so a test can look while other threads still record. ScriptedClient's recorded commands
 * go through Record, which stores the text first and then runs the test's reaction with the mutex
 * released. Reactions and plain flags such as refuseContexts are read without a lock, so set them
 * before other threads start calling.
 */
#pragma once
// Helpers of the Agent orchestration suites: a scripted Agent client that
// records the commands it is given, a recording controller link, an
// injected clock and a log capture.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentManager.h"
#include "agent/GameResource.h"
#include "bootstrapper/SimpleInstallContext.h"
#include "log/Entry.h"
#include "log/Sink.h"
#include "log/SinkRegistry.h"

namespace orchtest {

// A monotonic nanosecond clock the test moves.  It counts its readings, so
// a test can wait until the code under test has read the time before it
// moves it.
struct FakeClock {
  // Starts at one second, so after Advance(2.5) a reading gives 3500000000.
  std::atomic<int64_t> nowNs{1000000000LL};
  std::atomic<uint64_t> reads{0};
  std::function<int64_t()> Function() {
    // Captures this: the FakeClock must outlive every function it has handed out.
    return [this] {
      ++reads;
      return nowNs.load();
    };
  }
  // The cast drops fractions of a nanosecond; Advance(0.25) adds 250000000.
  void Advance(double seconds) { nowNs += static_cast<int64_t>(seconds * 1e9); }
};

// Everything the orchestration tells the controller.
class RecordingLink : public Bootstrapper::ControllerLink {
 public:
  // Needs no lock because quit is atomic; the test sets the member directly to request a quit.
  bool IsQuitRequested() const override { return quit.load(); }
  void SetProgressZone(int32_t zone, float fraction) override {
    std::lock_guard<std::mutex> guard(mutex);
    zones.emplace_back(zone, fraction);
  }
  void SetUpdatingWait(bool waiting) override {
    std::lock_guard<std::mutex> guard(mutex);
    updatingWaits.push_back(waiting);
  }
  void PostInstallForm(const Bootstrapper::InstallFormInfo& info) override {
    std::lock_guard<std::mutex> guard(mutex);
    forms.push_back(info);
  }
  void PostRequestedUiState(int32_t state) override {
    std::lock_guard<std::mutex> guard(mutex);
    uiStates.push_back(state);
  }

  std::vector<std::pair<int32_t, float>> Zones() {
    std::lock_guard<std::mutex> guard(mutex);
    return zones;
  }
  std::vector<bool> UpdatingWaits() {
    std::lock_guard<std::mutex> guard(mutex);
    return updatingWaits;
  }
  std::vector<Bootstrapper::InstallFormInfo> Forms() {
    std::lock_guard<std::mutex> guard(mutex);
    return forms;
  }
  std::vector<int32_t> UiStates() {
    std::lock_guard<std::mutex> guard(mutex);
    return uiStates;
  }

  std::atomic<bool> quit{false};
  // Guards the four vectors below. They are public, but while other threads may still report, read
  // them through the accessors above.
  std::mutex mutex;
  std::vector<std::pair<int32_t, float>> zones;
  std::vector<bool> updatingWaits;
  std::vector<Bootstrapper::InstallFormInfo> forms;
  std::vector<int32_t> uiStates;
};

// An Agent client that records its commands and lets the test answer them
// (the reaction runs on the calling thread, like a policy-thread callback
// issued before the call returns).
class ScriptedClient : public Agent::AgentManager {
 public:
  struct Sent {
    std::string uid;
    Agent::LocalRequestInfo info;
  };

  void Start() override { Record("Start"); }
  void Stop() override { Record("Stop"); }
  void RefreshGameList() override { Record("RefreshGameList"); }
  void UpdateAgent() override { Record("UpdateAgent"); }
  void UpdateGame(const std::string& uid, bool exclusive) override {
    // The flag becomes part of the text, so Has("UpdateGame kq2") does not match a recorded
    // "UpdateGame kq2 exclusive".
    Record("UpdateGame " + uid + (exclusive ? " exclusive" : ""));
  }
  void CancelUpdate(const std::string& uid) override { Record("CancelUpdate " + uid); }
  void StopUpdate(const std::string& uid) override { Record("StopUpdate " + uid); }
  void LaunchGame(const std::string& uid) override { Record("LaunchGame " + uid); }
  // Records the same text as the overload without arguments; what tells them apart is
  // launchArguments, which holds the latest list and is left alone by the other overload.
  void LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) override {
    {
      // Stored before Record, so a reaction to the command already finds the arguments. The inner
      // scope must end first, since Record locks the same non-recursive mutex.
      std::lock_guard<std::mutex> guard(mutex);
      launchArguments = arguments;
    }
    Record("LaunchGame " + uid);
  }
  void StartBackgroundDownload(const std::string& uid, bool) override { Record("StartBackgroundDownload " + uid); }
  void CancelBackgroundDownload(const std::string& uid) override { Record("CancelBackgroundDownload " + uid); }
  void StopBackgroundDownload(const std::string& uid) override { Record("StopBackgroundDownload " + uid); }
  void RefreshVersion(const std::string& uid) override { Record("RefreshVersion " + uid); }
  void UninstallGame(const std::string& uid) override { Record("UninstallGame " + uid); }
  void CreateShortcut(const std::string& uid, const std::string&) override { Record("CreateShortcut " + uid); }
  void CancelAllOperations(const std::string& uid) override { Record("CancelAllOperations " + uid); }
  void SetInstallParameters(const std::string& uid, const Agent::ParsedData&) override {
    Record("SetInstallParameters " + uid);
  }
  void SetLocalRequestInfo(const std::string& uid, const Agent::Scoped<Agent::LocalRequestInfo>& info) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      // Copies the pointed-to info, so later changes by the caller do not alter the recorded
      // answer. The info must not be null.
      sent.push_back({uid, *info});
    }
    Record("SetLocalRequestInfo " + uid);
  }
  void SetBetaOptIn(bool optIn) override { Record(std::string("SetBetaOptIn ") + (optIn ? "true" : "false")); }
  void SetRegisterInstructions(const std::string& product, const std::string& patchUrl, const std::string& locale,
                               const std::string& region, const std::string& folder, const std::string& uid) override {
    // The brackets keep empty values visible: an empty patch URL shows up as "[]" instead of
    // vanishing between two spaces.
    Record("SetRegisterInstructions " + product + " [" + patchUrl + "] [" + locale + "] [" + region + "] [" + folder +
           "] " + uid);
  }
  void SetRegisterData(const std::string& uid, const std::string& text) override {
    Record("SetRegisterData " + uid + " " + text);
  }
  bool AddInstallContext(Agent::InstallContext* context) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      // Keeps a borrowed pointer, also for a context that is about to be refused.
      contexts.push_back(context);
    }
    Record("AddInstallContext " + context->GetUid());
    // Read after Record, so a reaction to "AddInstallContext ..." can still change the answer of
    // this very call.
    return !refuseContexts;
  }
  // Records the call without a uid and leaves contexts as it is: that list holds the contexts ever
  // offered, not the ones still in use.
  void RemoveInstallContext(Agent::InstallContext* context) override { Record("RemoveInstallContext"); }
  void InstallGame(const std::string& uid, const std::string&, const std::string&, const std::string&,
                   const std::string&, Agent::InstallType) override {
    Record("InstallGame " + uid);
  }
  Agent::Scoped<Agent::GameResource> GetGameResource(const std::string& uid) override {
    std::lock_guard<std::mutex> guard(mutex);
    // One resource serves the whole client: the first call creates it with that call's uid, and
    // later calls return it whatever uid they pass.
    if (!resource) resource = new Agent::GameResource(uid, Agent::Scoped<Agent::PolicyHandler>(), true);
    return resource;
  }
  Agent::Scoped<Agent::GameResource> FindGameResource(const std::string& uid) override {
    std::lock_guard<std::mutex> guard(mutex);
    // Ignores the uid and creates nothing, so the result is empty until GetGameResource has run or
    // the test has set resource.
    return resource;
  }
  std::string GetAgentVersion() override { return "2.5.0.1000"; }
  std::string GetAgentSession() override {
    Record("GetAgentSession");
    return "8837423412";
  }
  std::string GetAgentUserId() override { return "1001"; }
  // Leaves no trace, like the three game-tracking calls below, so a test cannot wait for it in
  // Commands().
  void SetAgentOnlyMode(bool) override {}
  void SendSimpleRequest(const std::string& path, const std::string&, const boost::function<void(int)>&) override {
    Record("SendSimpleRequest " + path);
  }
  void TrackGames(const std::vector<std::string>&) override {}
  void CheckGamesReady() override {}
  void MarkGameReady(const std::string&) override {}

  // The reaction to a command (its recorded text).
  std::function<void(const std::string&)> onCommand;

  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> guard(mutex);
    return commands;
  }
  bool Has(const std::string& command) {
    std::lock_guard<std::mutex> guard(mutex);
    // Compares the whole recorded text, uid and suffixes included.
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }
  std::vector<Sent> SentAnswers() {
    std::lock_guard<std::mutex> guard(mutex);
    return sent;
  }
  std::vector<std::string> LaunchArguments() {
    std::lock_guard<std::mutex> guard(mutex);
    return launchArguments;
  }

  std::mutex mutex;
  std::vector<std::string> commands;
  std::vector<Sent> sent;
  std::vector<Agent::InstallContext*> contexts;
  std::vector<std::string> launchArguments;
  Agent::Scoped<Agent::GameResource> resource;
  bool refuseContexts = false;  // AddInstallContext answers false (the product is installed)

 private:
  // The lock covers the append and is released before the reaction runs. A reaction may therefore
  // call Commands(), Has() or another command on this client; with the lock held that would
  // deadlock. It also finds its own command already in the list.
  void Record(const std::string& command) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      commands.push_back(command);
    }
    if (onCommand) onCommand(command);
  }
};

// Keeps every log line (source, level letter, message) of the process.
class LogCapture : public crvn::log::Sink {
 public:
  // Runs once the members exist, because log lines may arrive from any thread as soon as the sink
  // is added.
  LogCapture() { crvn::log::AddSink(this); }
  // Unregisters in the destructor body, before the mutex and the lines are destroyed.
  ~LogCapture() override { crvn::log::RemoveSink(this); }
  void Write(const crvn::log::Entry& entry) override {
    std::lock_guard<std::mutex> guard(mutex);
    // std::to_string writes the level as a decimal number, so a line given to Has needs that
    // number between source and message.
    lines.push_back(entry.source + " " + std::to_string(entry.level) + " " + entry.message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
  }
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Matches a part within a single line; text spread over two entries is not found.
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> guard(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

 private:
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Runs `body` on a thread of its own after `delayMs`; joined on destruction.
class Later {
 public:
  // The delay and the body are copied into the thread, but whatever the body captured by reference
  // must outlive this object.
  Later(uint32_t delayMs, std::function<void()> body)
      : thread([delayMs, body] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
          body();
        }) {}
  // Waits for the delay and the body, with no way to cancel. Declare a Later after the objects its
  // body uses, so that it is destroyed, and joined, before them.
  ~Later() { thread.join(); }

 private:
  std::thread thread;
};

}  // namespace orchtest
