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
#include <set>
#include <string>
#include <vector>

#include "bootstrapper/ProgressReporter.h"

using HKARCHIVE = uint64_t;
struct HKFILERecord;
using HKFILE = HKFILERecord*;

namespace Bootstrapper {

class Locator;
class Versioner;

// Checks the strong signature of an opened archive against a public key
// (the settings' text; empty: the archive library's default key).  Every
// package is checked before anything of it is extracted, since its content
// will run.  With no check installed (an empty function) every package is
// refused.
using SignatureCheck = std::function<bool(HKARCHIVE archive, const std::string& publicKey)>;
void SetSignatureCheck(SignatureCheck check);
SignatureCheck GetSignatureCheck();
// The check the program installs by default: the archive library's strong
// signature check with the key text (empty: the library's default key).
SignatureCheck DefaultSignatureCheck();
// Reads the settings' key text: hex of the little-endian modulus, ":", hex
// of the exponent.  An empty text gives empty parts (the default key);
// anything malformed answers false.
bool ParsePublicKey(const std::string& text, std::vector<uint8_t>& modulus, std::vector<uint8_t>& exponent);

// A test seam: told on the worker thread of the moments of a package's
// installation, with its zone: "fetched" after every stored range (with
// the fraction stored), "stored" once the package is complete on disk
// (before its extraction), "extracted" after the extraction and its checks
// (before the package is removed).  Null (the default): nobody is told.
using PackageMomentHook = void (*)(int32_t zone, const char* moment, float fraction);
void SetPackageMomentHook(PackageMomentHook hook);

class UpdateHandler {
 public:
  UpdateHandler(ProgressReporter* controller, std::shared_ptr<Locator> locator);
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
  // Removes the Agent's package and its ".lock" when no other process holds
  // the lock: what a run killed between the end of the extraction and the
  // removal of the package left behind.
  void RemoveLeftoverAgentPackage();
  bool DownloadAndExtractArchive(const std::string& manifest, const std::string& storageDirectory,
                                 const std::string& packagePath, const std::string& extractionRoot, int zone,
                                 bool verify);

  int32_t GetRunningBuild() const;
  int32_t GetInstalledBuild() const;

  // Tests: adjusts the patch-service client before it queries.
  std::function<void(Versioner&)> configureVersioner;
  // Tests: every progress report (zone, fraction) as it is made.
  std::function<void(int32_t zone, float fraction)> progressObserver;
  // Tests: the options of the patch-service query (pauses, time-out).

  // Fields, in order; the driver reads setupManifest and remoteSetupBuild.
  ProgressReporter* controller = nullptr;
  HKFILE packageFile = nullptr;
  std::shared_ptr<Locator> locator;
  bool queried = false;
  int32_t remoteSetupBuild = 0;
  int32_t remoteAgentVersion = 0;
  std::string setupManifest;
  std::string agentManifest;

 private:
  // Whether the staged setup bundle below `extractionRoot` holds the
  // announced build, not lower than the running one.
  bool IsStagedSetupBuildAccepted(const std::string& extractionRoot);

  // The stages of DownloadAndExtractArchive.  Each raises the zone's error
  // code on failure and sets `removePackage` first when the package failed
  // its checks (a failed download keeps it for the next run).
  bool QuitRequested() const;
  void ReportProgress(int32_t zone, float fraction);
  // Streams the whole package from its manifest into `packagePath`, kept
  // open in `packageFile`.  False: the user quit.
  bool FetchPackage(const std::string& manifest, const std::string& storageDirectory, const std::string& packagePath,
                    int zone);
  // Opens the stored package as an archive into `archive` (closed by the
  // caller) and checks its signature; a package refused here is never
  // downloaded again in this run.
  void OpenSignedArchive(const std::string& manifest, const std::string& packagePath, int zone, HKARCHIVE& archive,
                         bool& removePackage);
  enum class ExtractOutcome { Verified, VerificationFailed, Quit };
  // Extracts the checked archive below `extractionRoot` and verifies it.
  ExtractOutcome ExtractAndVerify(HKARCHIVE archive, const std::string& extractionRoot, int zone, bool verify,
                                  bool& removePackage);
  // Manifests whose package failed its signature check in this run: never
  // downloaded again.
  std::set<std::string> refusedPackages;
};

}  // namespace Bootstrapper
