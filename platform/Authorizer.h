#pragma once
// Administrator rights for starting a program.  One small interface with two
// implementations: on a desktop, pkexec (polkit) asks the user and runs the
// program; tests install a scripted authorizer that answers as told and runs
// the program unprivileged.
//
// Authorize may block in the system's dialog; Execute returns once the
// program has started.  Errors come back as the status / false.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Kobrinth::Platform {

enum class AuthorizationStatus : int32_t {
  Granted = 0,
  Denied = 1,    // the user may not have the right
  Canceled = 2,  // the user dismissed the dialog
  Failed = 3,    // no authorization service, or it failed
};

class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // Asks for the right to administer the machine, with user interaction.
  virtual AuthorizationStatus Authorize() = 0;
  // Runs `executable` with administrator rights and `arguments`; its
  // standard output comes back as the reading end of a pipe.
  virtual bool Execute(const std::string& executable, const std::vector<std::string>& arguments, int* outputPipe) = 0;
};

// pkexec when it is installed (a caller that runs as root needs none: it
// runs the program itself): Authorize answers Granted when pkexec can be
// found (the dialog itself comes with Execute; dismissing it makes pkexec end
// with 126), Failed otherwise.
class PkexecAuthorizer : public Authorizer {
 public:
  AuthorizationStatus Authorize() override;
  bool Execute(const std::string& executable, const std::vector<std::string>& arguments, int* outputPipe) override;
  // The pkexec found in PATH (or /usr/bin), "" when none.
  static std::string Find();
};

// Answers as scripted and records what it was asked; Execute starts the
// program with the caller's rights (or fails when told to).
class ScriptedAuthorizer : public Authorizer {
 public:
  explicit ScriptedAuthorizer(AuthorizationStatus answer = AuthorizationStatus::Granted) : answer_(answer) {}
  AuthorizationStatus Authorize() override;
  bool Execute(const std::string& executable, const std::vector<std::string>& arguments, int* outputPipe) override;

  void SetAnswer(AuthorizationStatus answer);
  void SetExecuteFails(bool fails);
  int AuthorizeCount() const;
  // Every executed call: the executable followed by its arguments.
  std::vector<std::vector<std::string>> Executed() const;

 private:
  mutable std::mutex mutex_;
  AuthorizationStatus answer_;
  bool executeFails_ = false;
  int authorizeCount_ = 0;
  std::vector<std::vector<std::string>> executed_;
};

// The process-wide authorizer (a PkexecAuthorizer until one is installed).
std::shared_ptr<Authorizer> CurrentAuthorizer();
// Installs an authorizer; null restores the default.
void SetAuthorizer(std::shared_ptr<Authorizer> authorizer);

}  // namespace Kobrinth::Platform
