// The install context of the desktop application: answers the Agent's
// install form where it can, shows the install screen otherwise, and sends
// the install answers until the Agent starts the install.

#include "bootstrapper/SimpleInstallContext.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "agent/AgentManager.h"
#include "bootstrapper/BootstrapperException.h"
#include "core/File.h"
#include "core/Path.h"
#include "core/String.h"
#include "core/Time.h"
#include "log/Message.h"
#include "platform/BundleLauncher.h"
#include "platform/FileStatus.h"

namespace Bootstrapper {

namespace {

crvn::log::Source& LogSource() {
  static crvn::log::Source source("BSAgentManager", crvn::log::kDebug);
  return source;
}

constexpr int64_t kPeriodicSendNs = 5LL * 1000 * 1000 * 1000;
constexpr uint32_t kWaitStepMs = 100;
constexpr size_t kPathBufferSize = 1024;

std::string Slashes(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

using Kobrinth::Path::JoinPath;
using Kobrinth::String::EqualNoCase;

}  // namespace

InstallFormInfo InstallFormInfo::FromForm(const Agent::InstallForm& form) {
  InstallFormInfo info;
  info.installPath = Slashes(form.game_dir.game_dir);
  info.productFolderName = Slashes(form.game_dir.dirname);
  info.requiredSpace = form.game_dir.required_space > 0 ? static_cast<uint64_t>(form.game_dir.required_space) : 0;
  info.validationCode = form.game_dir.error;
  // The location is the path without its last folder, and only when that
  // folder is the product's own ("/Corvane" gives "/"); any other path is
  // its own location.
  info.installLocation = info.installPath;
  std::string path = info.installPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t cut = path.rfind('/');
  if (!info.productFolderName.empty() && cut != std::string::npos &&
      path.compare(cut + 1, std::string::npos, info.productFolderName) == 0) {
    info.installLocation = cut == 0 ? std::string("/") : path.substr(0, cut);
  }
  return info;
}

void AddLanguage(Agent::LocalRequestInfo& info, const std::string& locale) {
  const bool known = std::any_of(info.languages.begin(), info.languages.end(),
                                 [&](const std::string& entry) { return EqualNoCase(entry, locale); });
  if (!known) info.languages.push_back(locale);
  if (info.primary_language.empty()) info.primary_language = locale;
}

uint64_t GetAvailableSpace(const std::string& pathIn) {
  std::string path = pathIn.substr(0, kPathBufferSize - 1);
  while (!path.empty() && !Kobrinth::File::IsDirectory(path.c_str())) {
    char dir[kPathBufferSize];
    Kobrinth::Path::Split(path.c_str(), dir, sizeof(dir), nullptr, 0);
    std::string next(dir);
    if (next.size() > 1 && (next.back() == '/' || next.back() == '\\')) next.pop_back();
    if (next == path) break;
    path = next;
  }
  if (path.empty()) return 0;
  if (path.back() != '/') path += '/';
  return Kobrinth::File::GetFreeSpace(path.c_str());
}

SimpleInstallContext::SimpleInstallContext(Agent::AgentManager* clientIn, ControllerLink* controllerIn,
                                           const std::string& uidIn, const std::string& patchUrlIn,
                                           const std::string& productIn, const std::string& locale,
                                           const std::string& region, const std::string& mediaPath, Parts parts)
    : clock(std::move(parts.clock)),
      periodicSend(parts.periodicSend ? *parts.periodicSend : ownPeriodicSend),
      controller(controllerIn),
      uid(uidIn),
      patchUrl(patchUrlIn),
      product(productIn),
      dataset(locale),
      extra(region),
      requestInfo(new Agent::LocalRequestInfo()),
      client(clientIn) {
  requestInfo->shortcut = "all";
  if (!mediaPath.empty()) {
    requestInfo->install_source = Agent::Disk;
    requestInfo->media_path = mediaPath;
  } else {
    requestInfo->install_source = Agent::Torrent;
  }
}

SimpleInstallContext::~SimpleInstallContext() { client = nullptr; }

int64_t SimpleInstallContext::Now() const {
  if (clock) return clock();
  return static_cast<int64_t>(Kobrinth::Time::GetTimeNs());
}

Agent::InstallType SimpleInstallContext::GetInstallType() const {
  std::lock_guard<std::mutex> guard(requestMutex);
  return requestInfo->install_source == Agent::Disk ? Agent::Disk : Agent::Torrent;
}

void SimpleInstallContext::MarkChanged() {
  changed = true;
  Kobrinth::Lock::EventSet(&event);
}

bool SimpleInstallContext::FillFromForm(const Agent::InstallForm& form) {
  bool answered = false;
  std::lock_guard<std::mutex> guard(requestMutex);
  Agent::LocalRequestInfo& info = *requestInfo;
  if (form.language.language.empty() && !form.language.default_languages.empty()) {
    answered = true;
    if (info.languages.empty()) {
      info.languages = form.language.default_languages;
      info.primary_language = info.languages.front();
    }
  }
  if (form.game_dir.game_dir.empty()) {
    answered = true;
    if (info.game_dir.empty()) info.game_dir = JoinPath(form.game_dir.default_dir, form.game_dir.dirname);
  }
  if (!form.eula.eula) {
    // The licence is accepted here; the install screen is where the user
    // confirms the install.
    info.eula = true;
    answered = true;
  }
  if (!form.tome_path.tome_torrent.empty()) {
    info.install_source = Agent::Torrent;
    info.media_path = form.tome_path.tome_torrent;
  }
  return answered;
}

void SimpleInstallContext::OnInstallFormRequest(const Agent::Scoped<Agent::InstallForm>& form) {
  if (!form) return;
  if (FillFromForm(*form)) {
    MarkChanged();
    return;
  }
  if (controller) controller->PostInstallForm(InstallFormInfo::FromForm(*form));
}

void SimpleInstallContext::OnInstallStarted() {
  if (controller) controller->PostRequestedUiState(5);  // the install-progress screen
  installStarted = true;
  Kobrinth::Lock::EventSet(&event);
}

void SimpleInstallContext::SetInstallFormInfo(const std::string& folder) {
  {
    std::lock_guard<std::mutex> guard(requestMutex);
    if (EqualNoCase(requestInfo->game_dir, folder)) return;
    requestInfo->game_dir = folder;
  }
  MarkChanged();
}

void SimpleInstallContext::SetCreateShortcut(bool createShortcut) {
  const char* text = createShortcut ? "all" : "none";
  {
    std::lock_guard<std::mutex> guard(requestMutex);
    if (EqualNoCase(requestInfo->shortcut, text)) return;
    requestInfo->shortcut = text;
  }
  MarkChanged();
}

void SimpleInstallContext::Finalize() {
  {
    std::lock_guard<std::mutex> guard(requestMutex);
    requestInfo->finalized = true;
  }
  int64_t unset = 0;
  confirmedAtNs.compare_exchange_strong(unset, Now());
  MarkChanged();
}

void SimpleInstallContext::AddLanguage(const std::string& locale) {
  std::lock_guard<std::mutex> guard(requestMutex);
  Bootstrapper::AddLanguage(*requestInfo, locale);
}

void SimpleInstallContext::ConfigureAutomaticInstall(const std::string& folder) {
  {
    std::lock_guard<std::mutex> guard(requestMutex);
    requestInfo->game_dir = folder;
    requestInfo->shortcut = "all";
    requestInfo->finalized = true;
  }
  int64_t unset = 0;
  confirmedAtNs.compare_exchange_strong(unset, Now());
  MarkChanged();
}

Agent::LocalRequestInfo SimpleInstallContext::GetRequestInfo() const {
  std::lock_guard<std::mutex> guard(requestMutex);
  Agent::LocalRequestInfo copy;
  copy.game_dir = requestInfo->game_dir;
  copy.expansion_level = requestInfo->expansion_level;
  copy.primary_language = requestInfo->primary_language;
  copy.selected_locale_audio = requestInfo->selected_locale_audio;
  copy.selected_locale = requestInfo->selected_locale;
  copy.shortcut = requestInfo->shortcut;
  copy.languages = requestInfo->languages;
  copy.authentication_key = requestInfo->authentication_key;
  copy.eula = requestInfo->eula;
  copy.finalized = requestInfo->finalized;
  copy.install_source = requestInfo->install_source;
  copy.media_path = requestInfo->media_path;
  return copy;
}

namespace {

// The rules for the install folder itself, or for a folder it is made in:
// no link, a folder, this user's own (or root's, for a folder above it), and
// closed to group and others (a shared folder open to all with the sticky
// bit is refused too: anyone could have made the folder inside it first).
std::string InstallFolderProblem(const Kobrinth::Platform::EntryStatus& st, bool above) {
  if (st.kind == Kobrinth::Platform::EntryKind::kLink)
    return above ? "a folder it is made in is a symbolic link" : "it is a symbolic link";
  if (st.kind != Kobrinth::Platform::EntryKind::kFolder)
    return above ? "a folder it is made in is not a folder" : "it is not a folder";
  if (st.owner != Kobrinth::Platform::EffectiveUserId() && !(above && st.owner == 0))
    return above ? "the folder it is made in belongs to another user" : "it belongs to another user";
  if (st.permissions & 022)
    return above ? "the folder it is made in is writable by group or others" : "it is writable by group or others";
  return "";
}

}  // namespace

bool CheckInstallFolder(const std::string& folder, std::string& problem) {
  problem.clear();
  if (folder.empty()) return true;
  std::string path = folder;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  Kobrinth::Platform::EntryStatus st;
  if (Kobrinth::Platform::LookAtEntry(path, st) == 0) {
    problem = InstallFolderProblem(st, false);
    return problem.empty();
  }
  // Not there yet: the nearest existing folder above it is judged by the
  // same rules.  Closed to everybody but this user (or root), nobody else
  // can make a folder on the way before the Agent makes them.
  std::string parent = path;
  for (;;) {
    const size_t slash = parent.find_last_of('/');
    parent = slash == std::string::npos ? "." : slash == 0 ? "/" : parent.substr(0, slash);
    const int err = Kobrinth::Platform::LookAtEntry(parent, st);
    if (err == 0) break;
    if (err != ENOENT || parent == "/" || parent == ".") {
      problem = "a folder it is made in cannot be examined";
      return false;
    }
  }
  problem = InstallFolderProblem(st, true);
  return problem.empty();
}

void SimpleInstallContext::Send() {
  Agent::AgentManager* target = client.load();
  if (!target) return;
  // The install folder is handed to the Agent only when it is this user's
  // own folder, not reached through a link and closed to others.
  const std::string folder = GetRequestInfo().game_dir;
  std::string problem;
  if (!CheckInstallFolder(folder, problem)) {
    CRVN_LOG(LogSource(), crvn::log::kError) << "Refusing the install folder '" << folder << "': " << problem;
    throw Bootstrapper::BootstrapperException(Bootstrapper::Errors::kCannotCreateDirectory,
                                              Bootstrapper::ErrorDetails{{"directory", folder}});
  }
  // A fresh record per send: the client reads it on its own thread while
  // the GUI thread may change the answers here.
  Agent::Scoped<Agent::LocalRequestInfo> snapshot(new Agent::LocalRequestInfo(GetRequestInfo()));
  target->SetLocalRequestInfo(uid, snapshot);
}

void SimpleInstallContext::WaitForInstallConfiguration(const std::atomic<int32_t>* errorCode) {
  if (!periodicSend.set.exchange(true)) periodicSend.at = Now();
  CRVN_LOG(LogSource(), crvn::log::kDebug) << "Waiting for user to finish installation configuration.";
  while (!(controller && controller->IsQuitRequested())) {
    if (Kobrinth::Lock::EventWaitTimeout(kWaitStepMs, &event)) {
      if (installStarted) return;
      if (!changed.exchange(false)) continue;
      Send();
      continue;
    }
    if (installStarted) return;
    const int64_t now = Now();
    // Final answers that the Agent leaves unanswered this long: it has
    // stopped answering, and waiting on would never end.
    const int64_t confirmed = confirmedAtNs.load();
    if (confirmed != 0 && now - confirmed > kConfirmedWaitNs) {
      CRVN_LOG(LogSource(), crvn::log::kError) << "The agent did not start the confirmed install";
      agentSilent = true;
      return;
    }
    if (now - periodicSend.at <= kPeriodicSendNs) {
      if (errorCode && errorCode->load() != 0) return;
      continue;
    }
    // The periodic send.  Answers the user (or the automatic install) has
    // confirmed stay confirmed: only unconfirmed answers go out as interim
    // ones, which they already are.
    periodicSend.at = now;
    Send();
  }
}

}  // namespace Bootstrapper
