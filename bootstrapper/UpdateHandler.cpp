/*
 * Answers whether a newer setup program or Agent has been published and installs either package.
 * The manifests and build numbers come from one patch-service query, whose results stay in the
 * object's fields for the later steps. Both downloads run through the same sequence: stream the
 * package into a file range by range, open it as an archive, check its signature, extract it and
 * verify it. A quit travels back as false, while a failure leaves as a BootstrapperException
 * carrying the zone's error code. The open package file and the streaming session belong to a
 * single attempt and are torn down when it ends, however it ends.
 */
#include "bootstrapper/UpdateHandler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/FileHandle.h"
#include "archive/FileOpen.h"
#include "archive/StorageQuery.h"
#include "archive/StrongSignature.h"
#include "bootstrapper/Analytics.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/CrashReporting.h"
#include "bootstrapper/Extractor.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/States.h"
#include "bootstrapper/Version.h"
#include "bootstrapper/Versioner.h"
#include "core/File.h"
#include "core/Hex.h"
#include "log/Message.h"
#include "streaming/LockFile.h"
#include "streaming/Request.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingRequests.h"

namespace Bootstrapper {

namespace {

// Only a failed verification uses up an attempt and loops; the other failures raise at once.
constexpr int kAttempts = 3;
// Nobody signals the condition for a quit or a stall, so the waiter wakes by itself at this
// interval to look for both.
constexpr uint32_t kWaitStepMs = 100;

crvn::log::Source& Log() {
  static crvn::log::Source source("UpdateHandler", crvn::log::kDebug);
  return source;
}

// Guards the check returned by CurrentCheck(); as function-local statics, both are built on first
// use, whichever caller comes first.
std::mutex& CheckMutex() {
  static std::mutex mutex;
  return mutex;
}

SignatureCheck& CurrentCheck() {
  static SignatureCheck check = DefaultSignatureCheck();
  return check;
}

std::atomic<PackageMomentHook> g_momentHook{nullptr};

void TellMoment(int32_t zone, const char* moment, float fraction) {
  // The hook is loaded once into a local, so replacing it with null on another thread cannot slip
  // in between the test and the call.
  if (PackageMomentHook hook = g_momentHook.load()) hook(zone, moment, fraction);
}

// Any zone other than ZONE_INSTALLAGENT gets the setup program's code.
int Code(int zone, int agentCode, int setupCode) { return zone == ZONE_INSTALLAGENT ? agentCode : setupCode; }

[[noreturn]] void Raise(int code) { throw BootstrapperException(code, ErrorDetails()); }

// Waits for one queued range.  The completion may run on the streaming
// threads after the waiter gave up (a quit), so the state is shared.
struct FetchState {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool success = false;
};

// Allocated by FetchRange and deleted by its own OnComplete. Its share of the state keeps the
// mutex and the condition alive even when FetchRange has already returned.
class FetchCompletion : public Kobrinth::Streaming::CompletionCallback {
 public:
  explicit FetchCompletion(std::shared_ptr<FetchState> state) : state_(std::move(state)) {}
  void OnComplete() override {
    {
      // The scope ends before the notification, so the woken waiter does not run straight into a
      // mutex that is still held.
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->finished = true;
      state_->success = success != 0;
    }
    state_->done.notify_all();
    // This has to stay the last statement, since state_ dies with the object.
    delete this;
  }

 private:
  std::shared_ptr<FetchState> state_;
};

enum class FetchOutcome { Stored, Failed, Quit };

// Makes the range local.  The wait ends when the request ends, when the
// user quits, or when no byte of the range was stored for the stall
// time-out; the range must then really be local.
FetchOutcome FetchRange(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t length,
                        const std::function<bool()>& quit) {
  // A range left by an earlier run costs no request, which is how an interrupted download resumes.
  if (Kobrinth::Vexpak::IsRangeLocal(stream, offset, length)) return FetchOutcome::Stored;
  auto state = std::make_shared<FetchState>();
  Kobrinth::Streaming::QueueRequest(stream, offset, length, new FetchCompletion(state), 0);
  const auto stall = std::chrono::milliseconds(Kobrinth::Streaming::GetRequestStallTimeout());
  // Bytes already present form the baseline, so only growth after this point counts as progress.
  uint64_t stored = Kobrinth::Streaming::GetRangeLocalBytes(stream, offset, length);
  auto lastProgress = std::chrono::steady_clock::now();
  // The lock is held from the test of `finished` until the wait releases it, so a completion
  // cannot fall between the two and go unnoticed.
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->finished) {
    // The queued request is not withdrawn here; its completion may still arrive later and then
    // writes only to the shared state.
    if (quit()) return FetchOutcome::Quit;
    state->done.wait_for(lock, std::chrono::milliseconds(kWaitStepMs));
    if (state->finished) break;
    // The storage query runs without the lock, so that OnComplete is not held up by it.
    lock.unlock();
    uint64_t now = Kobrinth::Streaming::GetRangeLocalBytes(stream, offset, length);
    lock.lock();
    // The stall clock restarts whenever the count changes. With a time-out of 30 s, a slow range
    // may take minutes as long as some bytes arrive within each 30 s.
    if (now != stored) {
      stored = now;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress >= stall) {
      return FetchOutcome::Failed;
    }
  }
  bool success = state->success;
  lock.unlock();
  if (!success || !Kobrinth::Vexpak::IsRangeLocal(stream, offset, length)) return FetchOutcome::Failed;
  return FetchOutcome::Stored;
}

}  // namespace

void SetPackageMomentHook(PackageMomentHook hook) { g_momentHook.store(hook); }

// Splits at the first colon and decodes each side as byte pairs: "0102:03" gives the modulus {1,
// 2} and the exponent {3}. Once a colon is found, both sides must be non-empty and of even length,
// so "0102:" is refused. The outputs are either both filled or both empty.
bool ParsePublicKey(const std::string& text, std::vector<uint8_t>& modulus, std::vector<uint8_t>& exponent) {
  modulus.clear();
  exponent.clear();
  if (text.empty()) return true;
  size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  auto hex = [](const std::string& digits, std::vector<uint8_t>& out) {
    if (digits.empty() || digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
      int high = Kobrinth::Hex::ParseDigit(digits[i]), low = Kobrinth::Hex::ParseDigit(digits[i + 1]);
      if (high < 0 || low < 0) return false;
      // The first digit is the high half: "af" gives 10 << 4 | 15 = 175.
      out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
  };
  if (hex(text.substr(0, colon), modulus) && hex(text.substr(colon + 1), exponent)) return true;
  // The modulus may already be decoded, or a side half filled, when a bad digit turns up; a
  // refused key must leave no such remains.
  modulus.clear();
  exponent.clear();
  return false;
}

SignatureCheck DefaultSignatureCheck() {
  return [](HKARCHIVE archive, const std::string& publicKey) {
    std::vector<uint8_t> modulus, exponent;
    // A malformed key fails the check instead of falling back to the library's default key.
    if (!ParsePublicKey(publicKey, modulus, exponent)) return false;
    // After a successful parse an empty modulus means that the key text was empty, so no key is
    // handed over.
    if (modulus.empty()) return Kobrinth::Vexpak::VerifyArchiveStrongSignature(archive, nullptr, 0, nullptr, 0);
    return Kobrinth::Vexpak::VerifyArchiveStrongSignature(archive, modulus.data(),
                                                          static_cast<uint32_t>(modulus.size()), exponent.data(),
                                                          static_cast<uint32_t>(exponent.size()));
  };
}

void SetSignatureCheck(SignatureCheck check) {
  std::lock_guard<std::mutex> lock(CheckMutex());
  CurrentCheck() = std::move(check);
}

SignatureCheck GetSignatureCheck() {
  // The caller gets a copy, so the check itself runs outside the mutex and a later
  // SetSignatureCheck does not disturb it.
  std::lock_guard<std::mutex> lock(CheckMutex());
  return CurrentCheck();
}

// The reporter is not owned and may be null, in which case no quit is ever seen. The locator is
// used without a test, so it must not be null.
UpdateHandler::UpdateHandler(ProgressReporter* progress, std::shared_ptr<Locator> sharedLocator)
    : controller(progress), locator(std::move(sharedLocator)) {}

UpdateHandler::~UpdateHandler() {
  // The file is closed before streaming is shut down, the same order as in
  // DownloadAndExtractArchive's clean-up.
  if (packageFile) KFileCloseFile(packageFile);
  packageFile = nullptr;
  ShutdownStreaming();
  locator.reset();
}

// A non-zero build means the caller already knows the answer: build and manifest are stored as
// given, the service is not asked, and the Agent's manifest and version keep their values. With
// build 0 the service fills all four fields.
void UpdateHandler::QueryPatchService(const std::string& manifest, int32_t build) {
  if (queried) return;
  remoteSetupBuild = build;
  setupManifest = manifest;
  if (build == 0) {
    Versioner versioner(locator->GetPatchServiceUrl("patch"));
    ProgressReporter* progress = controller;
    versioner.Options().quitRequested = [progress] { return progress && progress->IsQuitRequested(); };
    if (configureVersioner) configureVersioner(versioner);
    versioner.ReadResult(setupManifest, remoteSetupBuild, agentManifest, remoteAgentVersion);
  }
  // Set last, so when the query throws, the next call asks again.
  queried = true;
}

// The published build must exceed both the installed and the running one. With 120 installed, 100
// running and 110 published, max(120, 100) < 110 is false.
bool UpdateHandler::IsBootstrapperUpdateNeeded() {
  QueryPatchService(std::string(), 0);
  return std::max(locator->GetInstalledBuild(), locator->GetBuildNumber()) < remoteSetupBuild;
}

// Here an installed build newer than the running one is enough: with 120 installed, 100 running
// and 110 published, 120 > 100 is true. It does not query by itself, so remoteSetupBuild counts
// only after QueryPatchService has run.
bool UpdateHandler::IsNewerSetupAvailable() {
  return std::max(locator->GetInstalledBuild(), remoteSetupBuild) > locator->GetBuildNumber();
}

// The Agent counts as present only when its bundle has a readable version and the locator also
// finds a versioned bundle.
bool UpdateHandler::IsAgentMissing() {
  Version version;
  if (!Version::ReadBundleVersion(locator->agentBundlePath, version)) return true;
  return locator->FindVersionedBundle(-1) == 0;
}

bool UpdateHandler::IsAgentUpdateNeeded() {
  QueryPatchService(std::string(), 0);
  int32_t installed = locator->FindVersionedBundle(1);
  CRVN_LOG(Log(), crvn::log::kDebug) << "Installed Agent is version " << installed << ", remote Agent is version "
                                     << remoteAgentVersion;
  return installed < remoteAgentVersion;
}

bool UpdateHandler::DownloadBootstrapperUpdate() {
  // The setup program's package runs too: it is checked like the Agent's.
  return DownloadAndExtractArchive(setupManifest, locator->dataDirectory, locator->GetSetupArchivePath(),
                                   locator->GetProductSetupDirectory(), ZONE_REPLACESETUP, true);
}

// The crash reporter is registered only after a completed install; a quit returns false before
// that, and a failure passes through as an exception.
bool UpdateHandler::InstallAgent(bool verify) {
  Analytics::ReportInstallStep("install-agent", "install/agent", locator->FindVersionedBundle(1),
                               locator->FindVersionedBundle(2));
  if (!DownloadAndExtractArchive(agentManifest, locator->agentDirectory, locator->GetAgentPackagePath(),
                                 locator->agentDirectory, ZONE_INSTALLAGENT, verify))
    return false;
  RegisterCrashReporter(locator->agentDirectory);
  return true;
}

// Runs as the extractor's commit check, on the bundle under its temporary name. An unreadable
// version becomes build -1 and is refused. The build must equal the announced one: if 210 is
// announced and 200 is running, a staged 205 is refused although it is newer. An announced and
// staged 190 fails too, being below the running build.
bool UpdateHandler::IsStagedSetupBuildAccepted(const std::string& extractionRoot) {
  const std::string bundleName = Settings::Get().BaseSetupName + ".app";
  const std::string staged = Extractor::TempName(extractionRoot, bundleName);
  Version version;
  const int32_t running = locator->GetBuildNumber();
  const int32_t build = Version::ReadBundleVersion(staged, version) ? version[3] : -1;
  if (build >= 0 && build == remoteSetupBuild && build >= running) return true;
  CRVN_LOG(Log(), crvn::log::kError) << "The setup package holds build " << build << ", not the announced build "
                                     << remoteSetupBuild << " (running build " << running
                                     << "); the package is refused.";
  Analytics::ReportErrorString(Analytics::kInvisible, "Setup Package Build Mismatch", std::to_string(build));
  return false;
}

void UpdateHandler::RemoveLeftoverAgentPackage() {
  const std::string& path = locator->GetAgentPackagePath();
  if (path.empty() ||
      (!Kobrinth::File::IsRegularFile(path.c_str()) && !Kobrinth::File::IsRegularFile((path + ".lock").c_str())))
    return;
  // A live owner (a run still downloading it) holds the lock: its package
  // stays.  Released, the lock takes its name with it.
  Kobrinth::Storage::LockFile lock(path + ".lock");
  if (lock.IsMissing()) return;
  CRVN_LOG(Log(), crvn::log::kInfo) << "Removing the package an earlier run left: " << path;
  // The package is deleted while the lock is still held, so a run that respects the lock cannot
  // begin using the file in between.
  Kobrinth::File::Delete(path.c_str());
  lock.Release();
}

int32_t UpdateHandler::GetRunningBuild() const { return locator->GetBuildNumber(); }

int32_t UpdateHandler::GetInstalledBuild() const { return locator->GetInstalledBuild(); }

bool UpdateHandler::QuitRequested() const { return controller && controller->IsQuitRequested(); }

void UpdateHandler::ReportProgress(int32_t zone, float fraction) {
  if (controller) controller->SetProgressZone(zone, fraction);
  if (progressObserver) progressObserver(zone, fraction);
}

bool UpdateHandler::FetchPackage(const std::string& manifest, const std::string& storageDirectory,
                                 const std::string& packagePath, int zone) {
  CreateParentDirectory(packagePath);

  // An empty manifest is caught first, so streaming is not started for it.
  if (manifest.empty() || !InitializeStreaming(manifest.c_str(), storageDirectory.c_str(), nullptr, nullptr)) {
    CRVN_LOG(Log(), crvn::log::kError) << "Failed to initialize streaming from manifest: " << manifest;
    Raise(Code(zone, Errors::kAgentStreamingStart, Errors::kSetupStreamingStart));
  }

  HKFILE file = nullptr;
  int32_t opened = KFileOpenFile(0, packagePath.c_str(), KFILE_OPEN_ON_DISK | KFILE_OPEN_NOT_IN_ARCHIVES, &file);
  // Stored in the field before the checks below, so the caller's clean-up closes the file even
  // when one of them raises.
  packageFile = file;
  uint64_t size = packageFile ? KFileGetFileSize(packageFile) : UINT64_MAX;
  if (opened != KFILE_OPENED_ON_DISK || !packageFile || size == UINT64_MAX) {
    CRVN_LOG(Log(), crvn::log::kError) << "Failed to open file or preallocate space for package: " << packagePath;
    Raise(Code(zone, Errors::kAgentPackageOpen, Errors::kSetupPackageOpen));
  }

  auto quit = [this] { return QuitRequested(); };
  // A chunk size of 0 would give ranges of length 0, and the loop would never advance; hence the
  // minimum of 1.
  const uint64_t step = std::max<uint32_t>(Kobrinth::Streaming::GetChunkSize(), 1);
  Kobrinth::File::StreamRecord* stream = Kobrinth::Vexpak::GetFileStream(packageFile);
  // The last range is cut to what remains, so the offset lands exactly on the size: with a step of
  // 1024 and a size of 2500 the lengths are 1024, 1024 and 452. An empty file skips the loop.
  for (uint64_t offset = 0; offset != size;) {
    if (quit()) return false;
    uint64_t length = std::min(step, size - offset);
    FetchOutcome outcome = FetchRange(stream, offset, length, quit);
    if (outcome == FetchOutcome::Quit) return false;
    if (outcome == FetchOutcome::Failed) {
      CRVN_LOG(Log(), crvn::log::kError) << "Failed to download archive from mfil: " << manifest;
      Raise(Code(zone, Errors::kAgentRangeDownload, Errors::kSetupRangeDownload));
    }
    offset += length;
    // Download progress goes to the zone the controller is already in, so fetching does not switch
    // zones; the hook still gets the package's own zone.
    int32_t current = controller ? controller->GetProgressZone() : zone;
    const float fraction = static_cast<float>(static_cast<double>(offset) / static_cast<double>(size));
    ReportProgress(current, fraction);
    TellMoment(zone, "fetched", fraction);
  }
  if (quit()) return false;
  TellMoment(zone, "stored", 1.0f);
  return true;
}

void UpdateHandler::OpenSignedArchive(const std::string& manifest, const std::string& packagePath, int zone,
                                      HKARCHIVE& archive, bool& removePackage) {
  CRVN_LOG(Log(), crvn::log::kInfo) << "Extracting from archive: " << packagePath;
  ReportProgress(zone, 0.0f);
  std::string fileName = Kobrinth::Vexpak::GetFileName(packageFile);
  if (!KFileOpenArchiveFromFile(packageFile, fileName.c_str(), 0, 0, &archive) || !archive) {
    // Cleared so that the clean-up does not try to close a handle from a failed open.
    archive = 0;
    CRVN_LOG(Log(), crvn::log::kError) << "Failed to open file as archive. file=" << fileName;
    Analytics::ReportErrorString(Analytics::kInvisible, "Open Archive Failure", fileName);
    removePackage = true;  // what came is no package: the next try fetches it whole
    Raise(Code(zone, Errors::kAgentArchiveUnreadable, Errors::kSetupArchiveUnreadable));
  }

  SignatureCheck check = GetSignatureCheck();
  // An empty function is tested before the call, because calling it would throw.
  if (!check || !check(archive, Settings::Get().PackagePublicKey)) {
    // Nothing of a package whose signature does not hold is written.
    CRVN_LOG(Log(), crvn::log::kWarning) << "Package signature check failed" << (check ? "" : " (no check available)")
                                         << ". file=" << fileName;
    Analytics::ReportErrorString(Analytics::kInvisible, "Package Signature Failure", fileName);
    // Final for this run: another download would bring the same bytes.
    refusedPackages.insert(manifest);
    removePackage = true;
    Raise(Code(zone, Errors::kAgentNothingExtracted, Errors::kSetupNothingExtracted));
  }
}

UpdateHandler::ExtractOutcome UpdateHandler::ExtractAndVerify(HKARCHIVE archive, const std::string& extractionRoot,
                                                              int zone, bool verify, bool& removePackage) {
  // A verified package is checked before it replaces anything, so a bad
  // copy never takes the place of a working one.
  Extractor extractor(archive, extractionRoot, controller);
  extractor.SetVerifyBeforeCommit(verify);
  if (zone == ZONE_REPLACESETUP)
    extractor.SetCommitCheck([this, &extractionRoot] { return IsStagedSetupBuildAccepted(extractionRoot); });
  extractor.Extract("");
  // Tested before the file count: a quit can leave no file extracted, and the package would then
  // be deleted as empty instead of kept for the next run.
  if (extractor.Stopped() || QuitRequested()) return ExtractOutcome::Quit;
  // A setup bundle of another build than the announced one replaces
  // nothing; like a package with nothing in it, it is not kept.
  if (extractor.CommitRefused() || extractor.FilesExtracted() == 0) {
    // Must be set before Raise, because the caller's clean-up reads it while the exception
    // unwinds.
    removePackage = true;
    Raise(Code(zone, Errors::kAgentNothingExtracted, Errors::kSetupNothingExtracted));
  }
  // When the extractor has already reported a failure, the second pass over the files is skipped.
  const bool verificationFailed = extractor.VerificationFailed() || (verify && !extractor.Verify(""));
  // Asked again because a quit during verification may look like a failure; answering Quit keeps
  // the package and starts no new attempt.
  if (QuitRequested()) return ExtractOutcome::Quit;
  return verificationFailed ? ExtractOutcome::VerificationFailed : ExtractOutcome::Verified;
}

bool UpdateHandler::DownloadAndExtractArchive(const std::string& manifest, const std::string& storageDirectory,
                                              const std::string& packagePath, const std::string& extractionRoot,
                                              int zone, bool verify) {
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    HKARCHIVE archive = 0;
    // The package goes once it is installed, or when it failed its checks
    // (so that the next try fetches it whole again).  A download that fails
    // (a dead server, a full disk) or a quit keeps the package and its
    // record of the chunks it holds: the next run fetches only the rest.
    struct Cleanup {
      // Runs at the end of each attempt, whether by return, by exception or by the next turn of
      // the loop. It closes the archive before the file it was opened from, then ends streaming,
      // and deletes the package last. The archive is held by reference, so the handle that
      // OpenSignedArchive sets later is seen here.
      UpdateHandler* self;
      HKARCHIVE& archive;
      const std::string& path;
      bool remove = false;
      ~Cleanup() {
        if (archive) KFileCloseArchive(archive);
        archive = 0;
        if (self->packageFile) KFileCloseFile(self->packageFile);
        self->packageFile = nullptr;
        ShutdownStreaming();
        if (remove) Kobrinth::File::Delete(path.c_str());
      }
    } cleanup{this, archive, packagePath};

    // The callers pass setupManifest or agentManifest by reference, so a first query made here
    // fills the very string that `manifest` names; it must come before `manifest` is used.
    QueryPatchService(std::string(), 0);
    CRVN_LOG(Log(), crvn::log::kDebug) << "Downloading and extracting archive. mfil=" << manifest
                                       << " path=" << storageDirectory;
    if (refusedPackages.count(manifest)) {
      // A signature does not come right by fetching the same package again.
      CRVN_LOG(Log(), crvn::log::kError)
          << "The package's signature failed earlier in this run; not downloaded again. mfil=" << manifest;
      Raise(Code(zone, Errors::kAgentNothingExtracted, Errors::kSetupNothingExtracted));
    }

    if (!FetchPackage(manifest, storageDirectory, packagePath, zone)) return false;
    OpenSignedArchive(manifest, packagePath, zone, archive, cleanup.remove);
    const ExtractOutcome outcome = ExtractAndVerify(archive, extractionRoot, zone, verify, cleanup.remove);
    if (outcome == ExtractOutcome::Quit) return false;
    const bool verificationFailed = outcome == ExtractOutcome::VerificationFailed;
    if (verificationFailed) {
      CRVN_LOG(Log(), crvn::log::kWarning)
          << "Agent verification failed. Retrying Agent download/extract. retryCount=" << attempt;
    }
    ReportProgress(zone, 1.0f);
    TellMoment(zone, "extracted", 1.0f);
    // Reached for verified and failed packages alike; the quits and errors above have already left
    // with their own choice.
    cleanup.remove = true;
    if (!verificationFailed) return true;
  }
  CRVN_LOG(Log(), crvn::log::kWarning)
      << "Agent verification failed. Could not verify that the Agent download/extraction was successful.";
  // A package that never verified is a failed install, not a success.
  Raise(Code(zone, Errors::kAgentNothingExtracted, Errors::kSetupNothingExtracted));
}

}  // namespace Bootstrapper
