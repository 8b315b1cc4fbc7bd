#include "platform/Authorizer.h"

#include <unistd.h>

#include "platform/BundleLauncher.h"

namespace Kobrinth::Platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<Authorizer> g_authorizer;
}  // namespace

std::string PkexecAuthorizer::Find() {
  // Taken from its fixed place only: a program found on PATH could be
  // anybody's, and it would be handed the request for root.
  for (const char* candidate : {"/usr/bin/pkexec", "/bin/pkexec"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

AuthorizationStatus PkexecAuthorizer::Authorize() {
  // A process that runs as root already has the rights; there is nobody to ask.
  if (::geteuid() == 0) return AuthorizationStatus::Granted;
  return Find().empty() ? AuthorizationStatus::Failed : AuthorizationStatus::Granted;
}

bool PkexecAuthorizer::Execute(const std::string& executable, const std::vector<std::string>& arguments,
                               int* outputPipe) {
  int err = 0;
  int32_t pid = 0;
  if (::geteuid() == 0) {
    // The program keeps our standard output: no tool stands between us
    // whose output would have to be read, and a pipe that its caller
    // closes would end the program at its first line of output.
    if (outputPipe) *outputPipe = -1;
    pid = SpawnProcess(executable, arguments, nullptr, nullptr, &err);
    if (pid <= 0) return false;
    WatchExit(pid, true, nullptr);
    return true;
  }
  std::string pkexec = Find();
  if (pkexec.empty()) return false;
  std::vector<std::string> args;
  args.push_back("--");  // nothing of the program's arguments is taken as pkexec's option
  args.push_back(executable);
  args.insert(args.end(), arguments.begin(), arguments.end());
  pid = SpawnProcess(pkexec, args, nullptr, outputPipe, &err);
  if (pid <= 0) return false;
  WatchExit(pid, true, nullptr);
  return true;
}

AuthorizationStatus ScriptedAuthorizer::Authorize() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++authorizeCount_;
  return answer_;
}

bool ScriptedAuthorizer::Execute(const std::string& executable, const std::vector<std::string>& arguments,
                                 int* outputPipe) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> call{executable};
    call.insert(call.end(), arguments.begin(), arguments.end());
    executed_.push_back(call);
    if (executeFails_) return false;
  }
  int err = 0;
  int32_t pid = SpawnProcess(executable, arguments, nullptr, outputPipe, &err);
  if (pid <= 0) return false;
  WatchExit(pid, true, nullptr);
  return true;
}

void ScriptedAuthorizer::SetAnswer(AuthorizationStatus answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = answer;
}

void ScriptedAuthorizer::SetExecuteFails(bool fails) {
  std::lock_guard<std::mutex> lock(mutex_);
  executeFails_ = fails;
}

int ScriptedAuthorizer::AuthorizeCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return authorizeCount_;
}

std::vector<std::vector<std::string>> ScriptedAuthorizer::Executed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return executed_;
}

std::shared_ptr<Authorizer> CurrentAuthorizer() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_authorizer) g_authorizer = std::make_shared<PkexecAuthorizer>();
  return g_authorizer;
}

void SetAuthorizer(std::shared_ptr<Authorizer> authorizer) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_authorizer = std::move(authorizer);
}

}  // namespace Kobrinth::Platform
