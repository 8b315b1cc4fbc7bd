#pragma once
// The update handler: answers the driver's update questions (a newer setup
// program or Agent published, the Agent installed at all) and carries out the
// two downloads: the setup program's package into the product setup
// directory and the Agent's package into the Agent directory.  A package is
// streamed from its manifest into a package file, opened as an archive,
// extracted and (for the Agent) verified, with the progress reported to the
// controller.  Runs on the worker thread "Bootstrapper".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

using HKARCHIVE = uint64_t;
struct HKFILERecord;
using HKFILE = HKFILERecord*;

namespace Bootstrapper {

class GuiController;
class Locator;

// Checks the strong signature of an opened archive against a public key
// (the settings' text).  The extractor's package check calls it for a
// package whose content will run.
using SignatureCheck = std::function<bool(HKARCHIVE archive, const std::string& publicKey)>;
void SetSignatureCheck(SignatureCheck check);
SignatureCheck GetSignatureCheck();

class UpdateHandler {
 public:
  UpdateHandler(GuiController* controller, std::shared_ptr<Locator> locator);
  ~UpdateHandler();
  UpdateHandler(const UpdateHandler&) = delete;
  UpdateHandler& operator=(const UpdateHandler&) = delete;

  // Only the first call that completes acts; errors 40 and 41 pass through.
  void QueryPatchService(const std::string& manifest, int32_t build);
  bool IsBootstrapperUpdateNeeded();
  bool IsNewerSetupAvailable();
  bool IsAgentMissing();
  bool IsAgentUpdateNeeded();
  bool DownloadBootstrapperUpdate();
  bool InstallAgent(bool verify);
  bool DownloadAndExtractArchive(const std::string& manifest, const std::string& storageDirectory,
                                 const std::string& packagePath, const std::string& extractionRoot, int zone,
                                 bool verify);

  int32_t GetRunningBuild() const;
  int32_t GetInstalledBuild() const;

  // Fields, in order; the driver reads setupManifest and remoteSetupBuild.
  GuiController* controller = nullptr;
  HKFILE packageFile = nullptr;
  std::shared_ptr<Locator> locator;
  bool queried = false;
  int32_t remoteSetupBuild = 0;
  int32_t remoteAgentVersion = 0;
  std::string setupManifest;
  std::string agentManifest;
};

}  // namespace Bootstrapper
