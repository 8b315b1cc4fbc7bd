#pragma once
// The install context the bootstrapper hands the Agent client when it
// installs the desktop application.  It says what to install, answers what
// the Agent's install form lets it answer by itself (default folder,
// languages, licence, network source) and otherwise shows the install screen
// through the controller's task queue.  The user's choices (folder,
// shortcut, confirmation) go into the install answers, which the worker
// sends whenever they change and every five seconds until the Agent starts
// the install.
//
// Threads: OnInstallFormRequest and OnInstallStarted run on the Agent
// client's "Policy Handler Thread"; SetInstallFormInfo, SetCreateShortcut
// and Finalize on the GUI thread; WaitForInstallConfiguration on the
// "Bootstrapper" worker.  The answers live under the context's own mutex
// and every send hands the client a fresh copy, so the client never reads
// a record that another thread is writing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "agent/InstallContext.h"
#include "agent/InstallForm.h"
#include "agent/LocalRequestInfo.h"
#include "agent/Scoped.h"
#include "core/Event.h"

namespace Agent {
class AgentManager;
}

namespace Bootstrapper {

class GuiController;

// What the install screen shows of one install form.
struct InstallFormInfo {
  std::string installPath;        // the form's "game_dir", backslashes made slashes
  std::string installLocation;    // installPath without its product folder
  std::string productFolderName;  // the form's "dirname", backslashes made slashes
  uint64_t requiredSpace = 0;     // the form's "required_space", in bytes
  int32_t validationCode = 0;     // the game-directory group's "error" (0: acceptable)

  static InstallFormInfo FromForm(const Agent::InstallForm& form);
};

// What the Agent orchestration needs of the controller: its quit flag, the
// progress and updating-wait fields, and the task queue through which the
// install form and the start of the install reach the GUI thread.  The
// controller's adapter is made by MakeControllerLink; tests pass a
// recording one.
class ControllerLink {
 public:
  virtual ~ControllerLink() = default;
  virtual bool IsQuitRequested() const = 0;
  // zone: a ProgressZone value; fraction 0..1.
  virtual void SetProgressZone(int32_t zone, float fraction) = 0;
  virtual void SetUpdatingWait(bool waiting) = 0;
  // Posts GuiController::OnInstallForm(info) to the GUI thread.
  virtual void PostInstallForm(const InstallFormInfo& info) = 0;
  // Posts "requestedUiState = state" to the GUI thread.
  virtual void PostRequestedUiState(int32_t state) = 0;
};

// Whether `folder` may be handed to the Agent as the install folder: (looked
// at without following a link) a folder of this user's own that group and
// others cannot write; or, while missing, one whose nearest existing parent
// is no link, belongs to this user or root and is closed to group and others
// (a sticky shared folder too), so that nobody else can make a folder on the
// way.  Otherwise false with the reason in `problem`.  A send of answers
// whose folder fails this throws BootstrapperException 15.
bool CheckInstallFolder(const std::string& folder, std::string& problem);

// The controller's adapter (bootstrapper/ControllerLink.cpp).
std::unique_ptr<ControllerLink> MakeControllerLink(GuiController& controller);

// Appends `locale` to info.languages unless an entry equal to it ignoring
// ASCII case is there; an empty primary language becomes it.
void AddLanguage(Agent::LocalRequestInfo& info, const std::string& locale);

// The free bytes of the volume of `path`, or of its nearest existing
// ancestor; 0 when none exists (a relative path that does not exist).
uint64_t GetAvailableSpace(const std::string& path);

// The time of the last periodic send of answers (monotonic nanoseconds),
// shared by the install contexts given the same one.  The agent manager
// keeps one for all of its contexts, so in the program it is one value for
// the whole process, set at the first wait ever.
struct PeriodicSendTime {
  std::atomic<int64_t> at{0};
  std::atomic<bool> set{false};
};

// What an install context is given besides its answers: the monotonic
// clock in nanoseconds (empty: the system's; tests drive their own) and the
// shared time of the last periodic send (null: one of the context's own).
struct InstallContextParts {
  std::function<int64_t()> clock;
  PeriodicSendTime* periodicSend = nullptr;
};

class SimpleInstallContext : public Agent::InstallContext {
 public:
  using Clock = std::function<int64_t()>;
  using Parts = InstallContextParts;

  SimpleInstallContext(Agent::AgentManager* client, ControllerLink* controller, const std::string& uid,
                       const std::string& patchUrl, const std::string& product, const std::string& locale,
                       const std::string& region, const std::string& mediaPath, Parts parts = Parts());
  ~SimpleInstallContext() override;
  SimpleInstallContext(const SimpleInstallContext&) = delete;
  SimpleInstallContext& operator=(const SimpleInstallContext&) = delete;

  // Agent::InstallContext
  const std::string& GetUid() const override { return uid; }
  const std::string& GetPatchUrl() const override { return patchUrl; }
  const std::string& GetProduct() const override { return product; }
  const std::string& GetDataset() const override { return dataset; }
  const std::string& GetExtra() const override { return extra; }
  Agent::InstallType GetInstallType() const override;
  void OnRegistered() override {}
  void OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) override;
  void OnInstructionsRequired() override {}
  void OnInstallStarted() override;

  // GUI thread (through the agent manager).
  void SetInstallFormInfo(const std::string& folder);
  void SetCreateShortcut(bool createShortcut);
  // The answers become final: finalized and changed set, event signalled.
  void Finalize();
  void AddLanguage(const std::string& locale);

  // The automatic install: folder, shortcut "all", finalized, changed,
  // signalled; no form is needed.
  void ConfigureAutomaticInstall(const std::string& folder);

  // Worker: sends the answers whenever they change and every 5 s, until
  // the Agent starts the install, the user quits, or (in a quiet period)
  // *errorCode is not 0.  errorCode may be read while the policy thread
  // writes it, hence atomic.
  void WaitForInstallConfiguration(const std::atomic<int32_t>* errorCode);

  // A copy of the current answers.
  Agent::LocalRequestInfo GetRequestInfo() const;
  bool IsInstallStarted() const { return installStarted.load(); }
  // The answers were final, yet the Agent did not start the install within
  // kConfirmedWaitNs: WaitForInstallConfiguration gave up on it.
  bool AgentStoppedAnswering() const { return agentSilent.load(); }
  static constexpr int64_t kConfirmedWaitNs = 300LL * 1000 * 1000 * 1000;

 private:
  // Answers what the form lets it answer; true when it answered anything.
  bool FillFromForm(const Agent::InstallForm& form);
  void MarkChanged();
  void Send();
  int64_t Now() const;

  const Clock clock;
  PeriodicSendTime ownPeriodicSend;
  PeriodicSendTime& periodicSend;
  ControllerLink* controller;
  std::string uid;
  std::string patchUrl;
  std::string product;
  std::string dataset;
  std::string extra;
  std::atomic<bool> changed{false};
  std::atomic<bool> installStarted{false};
  std::atomic<int64_t> confirmedAtNs{0};  // when the answers became final; 0: not yet
  std::atomic<bool> agentSilent{false};
  mutable std::mutex requestMutex;  // guards requestInfo
  Agent::Scoped<Agent::LocalRequestInfo> requestInfo;
  std::atomic<Agent::AgentManager*> client;
  Kobrinth::Lock::Event event;
};

}  // namespace Bootstrapper
