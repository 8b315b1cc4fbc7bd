// The update handler: the update decisions, and streaming, extracting and
// verifying packages made by the package builder from the stand-in download
// service, with the patch service stand-in for the query.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "bootstrapper/Analytics.h"
#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/BundleResources.h"
#include "bootstrapper/Extractor.h"
#include "bootstrapper/InstallerCommandLine.h"
#include "bootstrapper/Locator.h"
#include "bootstrapper/Settings.h"
#include "bootstrapper/States.h"
#include "bootstrapper/UpdateHandler.h"
#include "bootstrapper/Versioner.h"
#include "bootstrapper/tests/ServicesTestSupport.h"
#include "standins/download/DownloadService.h"
#include "streaming/ChunkBufferPool.h"
#include "streaming/LockFile.h"
#include "streaming/StorageThread.h"
#include "streaming/Streaming.h"
#include "standins/package/PackageBuilder.h"
#include "standins/patch/PatchService.h"
#include "testsupport/TestSupport.h"

using namespace Bootstrapper;
using servicestest::PathExists;

namespace {

std::string Plist(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>Agent</string>\n"
         "\t<key>KobrinthFileVersion</key>\n\t<string>" +
         version + "</string>\n</dict>\n</plist>\n";
}

// Repeatable filler: the same size and seed give the same bytes, so a package can be rebuilt
// identically. The content is irregular, which leaves a compressor little to remove and keeps the
// download about as large as the payload.
std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The arithmetic wraps modulo 2^32, which is well defined for uint32_t. Bits 16 to 23 are
    // taken because the low bits of such a generator repeat after short periods. Seed 3 becomes
    // 3310558080, shifted that is 0xC553, and the first byte is 0x53.
    seed = seed * 1103515245u + 12345u;
    out[i] = static_cast<char>(seed >> 16);
  }
  return out;
}

// Packs the same three files under two roots, so version 7 gives six entries: one tree in
// Agent.app and one in Agent.7\Agent.app. The numbered folder is what FindVersionedBundle reports
// after an install. The version also seeds the payload, so both copies of payload.bin are equal.
// Entry names use backslashes; on disk the tests look for forward slashes.
std::vector<kobstandin::PackageEntry> AgentPackage(int version, size_t payload = 70000) {
  std::vector<kobstandin::PackageEntry> entries;
  for (std::string top : {std::string("Agent.app"), "Agent." + std::to_string(version) + "\\Agent.app"}) {
    entries.push_back({top + "\\Contents\\Info.plist", Plist("1.0.0." + std::to_string(version))});
    entries.push_back({top + "\\Contents\\MacOS\\Agent", "#!/bin/sh\nexit 0\n"});
    entries.push_back({top + "\\Contents\\Resources\\payload.bin", Noise(payload, version)});
  }
  return entries;
}

// Gives each test its own temporary tree: data is the product's data directory, cdn holds what the
// download service hands out, resources holds the settings. Much of what SetUp changes is
// process-wide (hooks, signature check, command line, retry window), so a new override here needs
// its counterpart in TearDown, or it leaks into the next test.
class UpdateHandlerTest : public ::testing::Test {
 protected:
  // The order counts: the settings file is written before the resource folder is pointed at it,
  // and settings and command line are in place before the locator and the handler are built. The
  // chunk buffers hang on a static, so they are made once per process although SetUp runs for
  // every test.
  void SetUp() override {
    // The program's core start-up makes the streaming chunk buffers.
    static bool pool = (Kobrinth::Storage::ChunkBufferPool::Init(), true);
    (void)pool;
    dir = kobtest::MakeTempDir("update");
    // A dead server fails a download after this window (30 s in a run).
    Kobrinth::Streaming::SetTransportRetryWindow(300);
    data = dir + "/data";
    cdn = dir + "/cdn";
    ::mkdir(data.c_str(), 0755);
    ::mkdir(cdn.c_str(), 0755);
    download = std::make_unique<kobstandin::DownloadService>(cdn);
    ::mkdir((dir + "/resources").c_str(), 0755);
    // These codes come back elsewhere and must agree: CVST is the program that patch.SetSetup
    // announces, corvane_setup is the folder in the published name of the setup package, and crvn
    // is the prefix of the --crvndir option below.
    kobtest::WriteFile(dir + "/resources/Settings.json",
                       "{\"BaseSetupName\": \"Corvane Setup\", \"ProductUid\": \"corvane_setup\","
                       " \"SetupProductCode\": \"CVST\", \"ClientProductCode\": \"crvn\", \"DefaultRegion\": \"us\"}");
    SetBundleResourceFolderForTesting(dir + "/resources");
    ResetInstallerCommandLine();
    // The two options keep the test off the real machine: installs land under the temporary data
    // directory, and version queries go to the local patch service.
    GetInstallerCommandLine().Parse({"--crvndir=" + data, "--patchurl=" + patch.BaseUrl()});
    Analytics::StartRecording();
    ResetExtractorHooks();
    GetExtractorHooks().sleep = [](uint32_t) {};
    // Packages from WritePackage are unsigned and the program's own check would refuse them, so
    // this one counts its calls and gives a switchable answer. It reads signatureAnswer at each
    // call, so a test can change the verdict after SetUp.
    SetSignatureCheck([this](HKARCHIVE, const std::string&) {
      ++signatureChecks;
      return signatureAnswer;
    });
    locator = std::make_shared<Locator>(dir + "/bundle/Corvane Setup.app");
    handler = std::make_unique<UpdateHandler>(&controller, locator);
    // Drops the pauses between query attempts, so a query that fails through all its attempts
    // costs little time.
    handler->configureVersioner = [](Versioner& v) { v.Options().sleep = [](uint32_t) {}; };
    // The pair is stored before onProgress runs, so a test's hook already finds the current report
    // in progress. QuitDuringTheFetch counts on this when it expects exactly one entry.
    handler->progressObserver = [this](int32_t zone, float fraction) {
      progress.emplace_back(zone, fraction);
      if (onProgress) onProgress(zone, fraction);
    };
  }

  // The handler goes first, as it uses the locator and the controller. The signature check must be
  // replaced before the fixture is destroyed, because the lambda set in SetUp captures this and
  // would be left with a dangling pointer.
  void TearDown() override {
    handler.reset();
    locator.reset();
    SetSignatureCheck(DefaultSignatureCheck());
    ResetExtractorHooks();
    Analytics::StopRecording();
    ResetInstallerCommandLine();
    SetBundleResourceFolderForTesting("");
    Kobrinth::Streaming::SetTransportRetryWindow(30000);
  }

  // Publishes the package bytes as "SetupOSX.vxp" with a manifest.
  std::string PublishBytes(const std::string& bytes, const std::string& name = "SetupOSX.vxp") {
    // The built package and the manifest have fixed paths, so a second call in the same test
    // overwrites the first and returns the same manifest path. Use one published package before
    // publishing the next.
    std::string path = dir + "/built.vxp";
    kobtest::WriteFile(path, bytes);
    kobstandin::PublishOptions o;
    o.outDir = cdn;
    // The manifest lists the package under this name, and the handler stores it there, relative to
    // its download directory. The name must lead to the path the handler later opens: a plain file
    // name for the agent, "Setup/corvane_setup/SetupOSX.vxp" for the setup.
    o.name = name;
    o.md5size = 16384;
    o.splitsize = 65536;
    o.servers = {download->BaseUrl()};
    o.manifestPath = dir + "/package.mfil";
    std::string error;
    // EXPECT rather than ASSERT, because ASSERT macros work only in functions that return void.
    // After a failed publish the path is still returned and the test goes on, already marked as
    // failed.
    EXPECT_TRUE(kobstandin::PublishPackage(path, o, &error)) << error;
    return o.manifestPath;
  }

  // Writes an archive and passes its bytes through PublishBytes. An empty list is allowed and
  // gives an archive without entries, which the empty archive case needs.
  std::string Publish(const std::vector<kobstandin::PackageEntry>& entries, const std::string& name = "SetupOSX.vxp") {
    std::string path = dir + "/written.vxp";
    std::string error;
    EXPECT_TRUE(kobstandin::WritePackage(path, entries, &error)) << error;
    return PublishBytes(kobtest::ReadFile(path), name);
  }

  // Turns the outcome into one number: the code of the BootstrapperException, or 0 when run
  // returns normally. Exceptions of other types pass through and fail the test.
  int ErrorOf(const std::function<void()>& run) {
    try {
      run();
    } catch (const BootstrapperException& e) {
      return e.code;
    }
    return 0;
  }

  std::string dir, data, cdn;
  kobstandin::PatchService patch;
  std::unique_ptr<kobstandin::DownloadService> download;
  // The handler keeps a pointer to this object, so it is declared before the handler and outlives
  // it.
  servicestest::FakeController controller;
  std::shared_ptr<Locator> locator;
  std::unique_ptr<UpdateHandler> handler;
  std::vector<std::pair<int32_t, float>> progress;
  std::function<void(int32_t, float)> onProgress;
  // Atomic, so the count stays right even if the check is called on another thread than the
  // test's.
  std::atomic<int> signatureChecks{0};
  bool signatureAnswer = true;
};

}  // namespace

// The running build is 2598. An equal build needs no update, 2599 does, and 0 means that nothing
// was announced. Each case has a fresh handler, because a handler keeps its answer once it has
// one.
TEST_F(UpdateHandlerTest, DecisionTable) {
  struct Case {
    int32_t remote;
    bool needed;
  };
  for (const Case c : {Case{2598, false}, Case{2599, true}, Case{0, false}}) {
    UpdateHandler h(&controller, locator);
    h.QueryPatchService("http://cdn/setup.mfil", c.remote);
    EXPECT_EQ(h.IsBootstrapperUpdateNeeded(), c.needed) << c.remote;
    EXPECT_EQ(h.IsNewerSetupAvailable(), c.remote > 2598) << c.remote;
    EXPECT_EQ(h.remoteAgentVersion, 0);
    EXPECT_TRUE(h.agentManifest.empty());
  }
  // latestversion 0 with no argument: the one answer that asks the service.
  EXPECT_EQ(patch.RequestCount(), 1u);  // from the {0} case
}

TEST_F(UpdateHandlerTest, InstalledSetupNewerWithoutQuery) {
  // mkdir creates only the last part of a path, so the folders are made one by one from the
  // outside in.
  std::string bundle = locator->GetSetupBundlePath();
  ::mkdir(locator->setupDirectory.c_str(), 0755);
  ::mkdir(locator->GetProductSetupDirectory().c_str(), 0755);
  ::mkdir(bundle.c_str(), 0755);
  ::mkdir((bundle + "/Contents").c_str(), 0755);
  // Build 2700 in the installed bundle is above the running 2598, so the question is answered from
  // the disk and no request goes out.
  kobtest::WriteFile(bundle + "/Contents/Info.plist", Plist("1.12.2.2700"));
  EXPECT_TRUE(handler->IsNewerSetupAvailable());
  EXPECT_EQ(patch.RequestCount(), 0u);
}

// One reply fills the setup fields and the agent fields together. The later questions use those
// stored values, which the request count of 1 at the end proves. With an empty data directory the
// agent is both missing and due for an update.
TEST_F(UpdateHandlerTest, QueryReadsThePatchService) {
  patch.SetSetup("CVST", "http://cdn/setup.mfil", 2700);
  patch.SetAgent("http://cdn/agent.mfil", 9);
  EXPECT_TRUE(handler->IsBootstrapperUpdateNeeded());
  EXPECT_EQ(handler->setupManifest, "http://cdn/setup.mfil");
  EXPECT_EQ(handler->remoteSetupBuild, 2700);
  EXPECT_EQ(handler->agentManifest, "http://cdn/agent.mfil");
  EXPECT_EQ(handler->remoteAgentVersion, 9);
  EXPECT_TRUE(handler->IsAgentMissing());
  EXPECT_TRUE(handler->IsAgentUpdateNeeded());
  EXPECT_EQ(patch.RequestCount(), 1u);
}

TEST_F(UpdateHandlerTest, QueryFailureRaisesAndAsksAgain) {
  // The fault lasts for ten replies, as many as the default attempts of VersionQuery::Post, so the
  // first question fails throughout and the next one meets a working service.
  patch.SetFault(kobstandin::PatchFault::Status, 10, 404);
  EXPECT_EQ(ErrorOf([&] { handler->IsBootstrapperUpdateNeeded(); }), 41);
  // A failed query must leave this false. If it were set, the failure would pass for an answer and
  // the second question would not reach the service.
  EXPECT_FALSE(handler->queried);
  patch.SetAgent("m", 3);
  // False this time as an answer, not as a failure: the service announces an agent but no setup.
  EXPECT_FALSE(handler->IsBootstrapperUpdateNeeded());
  EXPECT_TRUE(handler->queried);
  EXPECT_EQ(handler->remoteAgentVersion, 3);
}

// A reply that cannot be read answers nothing: the question is settled, no
// update is needed, and the run goes on.
TEST_F(UpdateHandlerTest, AnUnreadableReplySettlesTheQuestionWithNoUpdate) {
  // Build 2700 would call for an update if the reply could be read, so the zero and empty fields
  // below show that nothing of it was used.
  patch.SetSetup("CVST", "http://cdn/setup.mfil", 2700);
  patch.SetFault(kobstandin::PatchFault::Malformed);
  EXPECT_EQ(ErrorOf([&] { EXPECT_FALSE(handler->IsBootstrapperUpdateNeeded()); }), 0);
  EXPECT_TRUE(handler->queried);
  EXPECT_EQ(handler->remoteSetupBuild, 0);
  EXPECT_TRUE(handler->setupManifest.empty());
  EXPECT_EQ(handler->remoteAgentVersion, 0);
  EXPECT_TRUE(handler->agentManifest.empty());
  // One request only: a reply that arrives but cannot be read is not tried again, unlike an error
  // status.
  EXPECT_EQ(patch.RequestCount(), 1u);
}

TEST_F(UpdateHandlerTest, InstallsTheAgentWithProgressInTheRightZones) {
  ::mkdir(locator->agentDirectory.c_str(), 0755);
  ::mkdir((locator->agentDirectory + "/Agent.app").c_str(), 0755);
  // A file that the new package does not contain. Its absence after the install shows that the old
  // bundle is replaced as a whole and not merged with the new one.
  kobtest::WriteFile(locator->agentDirectory + "/Agent.app/stale.txt", "old");
  // A nonzero build settles the question without a request, and 1 is below 2598, so no self-update
  // is due. The tests use this call to get past the query and then set agentManifest by hand.
  handler->QueryPatchService("", 1);
  handler->agentManifest = Publish(AgentPackage(7));
  ASSERT_TRUE(handler->InstallAgent(true));

  EXPECT_FALSE(PathExists(locator->agentDirectory + "/Agent.app/stale.txt"));
  EXPECT_FALSE(PathExists(locator->GetAgentPackagePath()));
  EXPECT_FALSE(handler->IsAgentMissing());
  EXPECT_EQ(locator->FindVersionedBundle(1), 7);
  EXPECT_EQ(servicestest::ModeOf(locator->agentDirectory + "/Agent.app/Contents/MacOS/Agent"), 0755);
  // The signature is checked once for the package, not once for each of its six files.
  EXPECT_EQ(signatureChecks.load(), 1);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(locator->agentDirectory))
    left.push_back(e.path().filename().string());
  // directory_iterator gives names in no fixed order, hence the sort. Comparing the whole list
  // also shows that no package, lock or temporary copy stays behind.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"Agent.7", "Agent.app"}));

  // Fetch fractions in the zone current at the start, rising to exactly 1;
  // then the Agent zone from 0 to 1.
  ASSERT_GE(progress.size(), 4u);
  // The last two reports belong to the extraction, everything before them to the fetch. The check
  // for at least four reports keeps this subtraction from wrapping and makes sure there are fetch
  // reports to look at.
  size_t fetch = progress.size() - 2;
  float last = 0;
  for (size_t i = 0; i < fetch; ++i) {
    EXPECT_EQ(progress[i].first, ZONE_VERSIONCHECK);
    // Strictly greater, so the first fraction must be above 0 and no fraction may be reported
    // twice.
    EXPECT_GT(progress[i].second, last);
    last = progress[i].second;
  }
  EXPECT_EQ(progress[fetch - 1].second, 1.0f);
  // The cast makes the pair's type match the stored int32_t and float. The zone changes only when
  // the extraction begins; until then the fetch reports in the zone it found.
  EXPECT_EQ(progress[fetch], std::make_pair(int32_t(ZONE_INSTALLAGENT), 0.0f));
  EXPECT_EQ(progress[fetch + 1], std::make_pair(int32_t(ZONE_INSTALLAGENT), 1.0f));
  auto steps = Analytics::RecordedReports("ReportInstallStep");
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].values[0], "install-agent");
}

// The same failure has its own code for each package: an unreadable manifest is 82 for the agent
// and 70 for the setup, a file that is no archive 80 and 73, an archive with nothing in it 81 and
// 76. The caller's last argument is true for the agent and false for the setup.
TEST_F(UpdateHandlerTest, StageErrorCodes) {
  handler->QueryPatchService("", 1);
  const std::string agentDir = locator->agentDirectory;
  const std::string setupDir = locator->GetProductSetupDirectory();
  const std::string setupName = "Setup/corvane_setup/SetupOSX.vxp";
  struct Case {
    const char* name;
    // A function and not a finished path, because every publish writes to the same files. Building
    // all the packages ahead would leave each case with the last one.
    std::function<std::string(const std::string& fileName)> manifest;
    int agent, setup;
  };
  // The noise case downloads without trouble, since its manifest is made from those same bytes; it
  // fails only when the file is opened as an archive.
  std::vector<Case> cases = {
      {"missing manifest", [&](const std::string&) { return dir + "/no-such.mfil"; }, 82, 70},
      {"empty manifest", [&](const std::string&) { return std::string(); }, 82, 70},
      {"not an archive", [&](const std::string& n) { return PublishBytes(Noise(40000, 3), n); }, 80, 73},
      {"empty archive", [&](const std::string& n) { return Publish({}, n); }, 81, 76},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] {
                handler->DownloadAndExtractArchive(c.manifest("SetupOSX.vxp"), agentDir, agentDir + "/SetupOSX.vxp",
                                                   agentDir, ZONE_INSTALLAGENT, true);
              }),
              c.agent)
        << c.name;
    // A package that turned out unusable is removed, so the next run starts afresh. This differs
    // from a network failure, which keeps the partial file.
    EXPECT_FALSE(PathExists(agentDir + "/SetupOSX.vxp")) << c.name;
    EXPECT_EQ(ErrorOf([&] {
                handler->DownloadAndExtractArchive(c.manifest(setupName), data, setupDir + "/SetupOSX.vxp", setupDir,
                                                   ZONE_REPLACESETUP, false);
              }),
              c.setup)
        << c.name;
    EXPECT_FALSE(PathExists(setupDir + "/SetupOSX.vxp")) << c.name;
  }
  // A manifest that names another file than the package: it cannot be opened.
  EXPECT_EQ(ErrorOf([&] {
              // The fetch itself succeeds but stores Other.vxp, so the path given as the package
              // does not exist when it is opened.
              handler->DownloadAndExtractArchive(Publish({}, "Other.vxp"), agentDir, agentDir + "/SetupOSX.vxp",
                                                 agentDir, ZONE_INSTALLAGENT, true);
            }),
            78);
  auto opens = Analytics::RecordedReports("ReportErrorString");
  EXPECT_TRUE(std::any_of(opens.begin(), opens.end(),
                          [](const Analytics::Report& r) { return r.values.at(1) == "Open Archive Failure"; }));
}

TEST_F(UpdateHandlerTest, DeadServerIsADownloadError) {
  handler->QueryPatchService("", 1);
  std::string manifest = Publish(AgentPackage(7));
  // Stopped only after publishing, because the manifest needs the server's address. The manifest
  // is a local file and still reads well, so the failure is the download's 79 and not the
  // manifest's 82.
  download->Stop();
  std::string agentDir = locator->agentDirectory;
  EXPECT_EQ(ErrorOf([&] {
              handler->DownloadAndExtractArchive(manifest, agentDir, agentDir + "/SetupOSX.vxp", agentDir,
                                                 ZONE_INSTALLAGENT, true);
            }),
            79);
  // A network failure keeps the (here empty) partial package for the next run.
  EXPECT_TRUE(PathExists(agentDir + "/SetupOSX.vxp"));
  // The lock must be gone even though the package stays, or the next run would take the partial
  // file for a live download.
  EXPECT_FALSE(PathExists(agentDir + "/SetupOSX.vxp.lock"));
  EXPECT_FALSE(PathExists(agentDir + "/Agent.app"));
}

TEST_F(UpdateHandlerTest, QuitDuringTheFetch) {
  handler->QueryPatchService("", 1);
  handler->agentManifest = Publish(AgentPackage(7, 200000));
  // The quit is asked for inside the first progress report, and no second report may follow.
  // InstallAgent then returns false; a quit is not raised as an error.
  onProgress = [this](int32_t, float) { controller.quitRequested = true; };
  EXPECT_FALSE(handler->InstallAgent(true));
  EXPECT_EQ(progress.size(), 1u);
  // What was stored stays, with its record, for the next run.
  EXPECT_TRUE(PathExists(locator->GetAgentPackagePath()));
  EXPECT_FALSE(PathExists(locator->agentDirectory + "/Agent.app"));
}

TEST_F(UpdateHandlerTest, QuitDuringExtractionEndsWithoutAnError) {
  handler->QueryPatchService("", 1);
  handler->agentManifest = Publish(AgentPackage(7));
  onProgress = [this](int32_t zone, float fraction) {
    // The install zone's 0 is reported after the fetch has ended and before anything is extracted,
    // so the quit falls between the two. Comparing floats exactly works here because the value is
    // a literal 0.
    if (zone == ZONE_INSTALLAGENT && fraction == 0.0f) controller.quitRequested = true;
  };
  EXPECT_EQ(ErrorOf([&] { EXPECT_FALSE(handler->InstallAgent(true)); }), 0);
  EXPECT_FALSE(PathExists(locator->agentDirectory + "/Agent.app"));
  // The complete package stays: the next install extracts it without
  // fetching a byte.
  EXPECT_TRUE(PathExists(locator->GetAgentPackagePath()));
  controller.quitRequested = false;
  // Without this the hook would ask for a quit again at the start of the second extraction.
  onProgress = nullptr;
  const size_t asked = download->RequestCount();
  EXPECT_TRUE(handler->InstallAgent(true));
  EXPECT_EQ(download->RequestCount(), asked);
  EXPECT_TRUE(PathExists(locator->agentDirectory + "/Agent.app/Contents/MacOS/Agent"));
  EXPECT_FALSE(PathExists(locator->GetAgentPackagePath()));
}

// The only server dies in the middle of the download, for good: the error
// is the download's, the partial package keeps what it stored and its
// record, and the next run (the server back) fetches only the rest.
TEST_F(UpdateHandlerTest, AServerGoneMidDownloadKeepsThePartialPackageForTheNextRun) {
  handler->QueryPatchService("", 1);
  // Two payloads of 600000 bytes against the 131072 bytes of read-ahead set below, so the package
  // cannot arrive in one piece.
  const std::string manifest = Publish(AgentPackage(7, 600000));
  handler->agentManifest = manifest;
  // Every reply comes a little late, so that the download takes several
  // ranges; after the first the server is gone (replies on their way still
  // arrive).
  download->SetStallMs(30);
  download->SetFault(kobstandin::DownloadFault::Stall);
  const uint64_t readAhead = Kobrinth::Storage::GetReadAheadBytes();
  Kobrinth::Storage::SetReadAheadBytes(128 << 10);
  // The read-ahead size is process-wide. The destructor puts it back also when a failed ASSERT
  // leaves the test early.
  struct Restore {
    uint64_t bytes;
    ~Restore() { Kobrinth::Storage::SetReadAheadBytes(bytes); }
  } restore{readAhead};
  bool stopped = false;
  onProgress = [&](int32_t, float fraction) {
    // Acts once, at the first fraction strictly between 0 and 1. Replies already on their way may
    // bring further reports, and these must not take the server down again.
    if (!stopped && fraction > 0.0f && fraction < 1.0f) {
      stopped = true;
      download->GoDown();
    }
  };
  EXPECT_EQ(ErrorOf([&] { handler->InstallAgent(true); }), 79);
  ASSERT_TRUE(stopped) << "the package came in one range";
  const std::string package = locator->GetAgentPackagePath();
  ASSERT_TRUE(PathExists(package));
  EXPECT_FALSE(PathExists(locator->agentDirectory + "/Agent.app"));

  // The server is back (same address): the rest is fetched, nothing twice.
  const std::vector<kobstandin::RecordedRequest> before = download->WholeReplies();
  ASSERT_FALSE(before.empty());
  // Shows that the client did try again while the server was down, so the error came after real
  // attempts.
  EXPECT_GT(download->DroppedWhileDown(), 0u);
  download->SetFault(kobstandin::DownloadFault::None, 0);
  download->ComeBack();
  onProgress = nullptr;
  EXPECT_TRUE(handler->InstallAgent(true));
  // Each request is known by its target and its Range header. A pair that is already in the set
  // makes insert return false, so a range fetched in the first run and asked for again fails the
  // test.
  std::set<std::pair<std::string, std::string>> asked;
  for (const auto& r : before) asked.insert({r.target, r.Header("Range")});
  const std::vector<kobstandin::RecordedRequest> after = download->WholeReplies();
  EXPECT_GT(after.size(), before.size());
  for (size_t i = before.size(); i < after.size(); ++i)
    for (const auto& r : {after[i]})
      EXPECT_TRUE(asked.insert({r.target, r.Header("Range")}).second)
          << r.target << " " << r.Header("Range") << " again";
  EXPECT_TRUE(PathExists(locator->agentDirectory + "/Agent.app/Contents/MacOS/Agent"));
  EXPECT_FALSE(PathExists(package));
}

// The disk fills during the extraction: the error is the disk-full one and
// says how much space is missing, the downloaded package stays, the copies
// of the extraction are removed; with space again, the next run extracts
// the package without fetching it again.
TEST_F(UpdateHandlerTest, AFullDiskKeepsThePackageAndRemovesTheExtractionCopies) {
  handler->QueryPatchService("", 1);
  handler->agentManifest = Publish(AgentPackage(7));
  // Only the extractor is told that 1000 bytes are free, far less than one 70000-byte payload. The
  // fetch does not use this hook and stores the package as usual.
  GetExtractorHooks().freeSpace = [](const std::string&) { return uint64_t(1000); };
  int code = 0;
  std::string space;
  // Caught by hand because ErrorOf returns only the code, and the details are needed too. Looking
  // with count first avoids the exception that at would throw for an absent key.
  try {
    handler->InstallAgent(true);
  } catch (const BootstrapperException& e) {
    code = e.code;
    space = e.details.count("space") ? e.details.at("space") : "";
  }
  EXPECT_EQ(code, 12);
  EXPECT_FALSE(space.empty()) << "the screen says how much space is needed";
  EXPECT_TRUE(PathExists(locator->GetAgentPackagePath()));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(locator->agentDirectory))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{"SetupOSX.vxp"})) << "no copies of the extraction are left";

  // The reset drops the sleep hook along with the free space one, so the sleep hook is set again.
  ResetExtractorHooks();
  GetExtractorHooks().sleep = [](uint32_t) {};
  const size_t asked = download->RequestCount();
  EXPECT_TRUE(handler->InstallAgent(true));
  EXPECT_EQ(download->RequestCount(), asked);
}

// A run killed between the end of the extraction and the removal of the
// package left it (and its lock); a later run that installs nothing removes
// both, unless a live download holds the lock.
TEST_F(UpdateHandlerTest, APackageAnEarlierRunLeftIsRemoved) {
  const std::string package = locator->GetAgentPackagePath();
  std::filesystem::create_directories(locator->agentDirectory);
  kobtest::WriteFile(package, "left");
  kobtest::WriteFile(package + ".lock", "");
  {
    // Holding the lock in this scope plays a download that is still running. As long as it lives,
    // the removal must leave both files alone.
    Kobrinth::Storage::LockFile held(package + ".lock");
    ASSERT_FALSE(held.IsMissing());
    handler->RemoveLeftoverAgentPackage();
    EXPECT_TRUE(PathExists(package)) << "a live owner keeps it";
    EXPECT_TRUE(PathExists(package + ".lock"));
    // Released the way a finished owner lets go; the kill left both names.
  }
  // Both files are written again, so the second half starts from what a killed run leaves,
  // whatever the release of the lock did to them.
  kobtest::WriteFile(package, "left");
  kobtest::WriteFile(package + ".lock", "");
  handler->RemoveLeftoverAgentPackage();
  EXPECT_FALSE(PathExists(package));
  EXPECT_FALSE(PathExists(package + ".lock"));
  handler->RemoveLeftoverAgentPackage();  // nothing left: nothing to do
}

// A signature that fails is final for the run: the package is fetched
// once, and asking for it again raises the install error without a fetch.
TEST_F(UpdateHandlerTest, BadSignatureIsFinalForTheRun) {
  signatureAnswer = false;
  handler->QueryPatchService("", 1);
  handler->agentManifest = Publish(AgentPackage(7));
  EXPECT_EQ(ErrorOf([&] { handler->InstallAgent(true); }), 81);
  EXPECT_EQ(signatureChecks.load(), 1);
  const size_t fetched = download->RequestCount();
  EXPECT_GT(fetched, 0u);
  EXPECT_FALSE(PathExists(locator->agentDirectory + "/Agent.app"));
  // The package is deleted although it was complete: its bytes would fail the same check again, so
  // keeping them would save nothing.
  EXPECT_FALSE(PathExists(locator->GetAgentPackagePath()));
  // The handler remembers the verdict. The second call raises 81 with neither another check nor
  // another request, as the two counts show.
  EXPECT_EQ(ErrorOf([&] { handler->InstallAgent(true); }), 81);
  EXPECT_EQ(signatureChecks.load(), 1);
  EXPECT_EQ(download->RequestCount(), fetched);
  // With no check installed at all, nothing is installed either; nor with
  // the program's own check, for this unsigned package.
  for (SignatureCheck check : {SignatureCheck(), DefaultSignatureCheck()}) {
    SetSignatureCheck(check);
    // A new handler for each check: the first one would raise 81 from its remembered verdict
    // without consulting the check at all. An empty check counts as a refusal, not as consent.
    UpdateHandler fresh(&controller, locator);
    fresh.QueryPatchService("", 1);
    fresh.agentManifest = handler->agentManifest;
    EXPECT_EQ(ErrorOf([&] { fresh.InstallAgent(false); }), 81);
    EXPECT_FALSE(PathExists(locator->agentDirectory + "/Agent.app"));
  }
}

// The self-update's bundle must hold the announced build, and never one
// below the running build (2598): otherwise nothing is replaced.
TEST_F(UpdateHandlerTest, TheSetupBundleMustHoldTheAnnouncedBuild) {
  struct Case {
    const char* name;
    int packaged;
    int announced;
    bool accepted;
  };
  // Equality alone is not enough: 2500 announced and 2500 packaged is still refused, as it lies
  // below 2598. A packaged value of -1 leaves Info.plist out of the package.
  const Case cases[] = {
      {"the announced build", 2700, 2700, true},
      {"a lower build than announced", 100, 2700, false},
      {"a higher build than announced", 2800, 2700, false},
      {"announced and packaged below the running build", 2500, 2500, false},
      {"no version at all", -1, 2700, false},
  };
  const std::string bundle = locator->GetSetupBundlePath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(locator->GetProductSetupDirectory());
    std::filesystem::create_directories(bundle + "/Contents");
    // The bundle already installed has build 2650, which no case packages, so the version read
    // back tells which of the two bundles is in place.
    kobtest::WriteFile(bundle + "/Contents/Info.plist", Plist("1.12.2.2650"));
    std::vector<kobstandin::PackageEntry> entries = {
        {"Corvane Setup.app\\Contents\\MacOS\\Corvane Setup", "#!/bin/sh\n"}};
    if (c.packaged >= 0)
      entries.push_back({"Corvane Setup.app\\Contents\\Info.plist", Plist("1.12.2." + std::to_string(c.packaged))});
    UpdateHandler h(&controller, locator);
    h.QueryPatchService(Publish(entries, "Setup/corvane_setup/SetupOSX.vxp"), c.announced);
    // When the call raises, the EXPECT_TRUE inside is not reached; it checks only the accepted
    // case, where the call must return true.
    const int error = ErrorOf([&] { EXPECT_TRUE(h.DownloadBootstrapperUpdate()); });
    EXPECT_EQ(error, c.accepted ? 0 : 76);
    Version installed;
    ASSERT_TRUE(Version::ReadBundleVersion(bundle, installed));
    EXPECT_EQ(installed[3], c.accepted ? c.packaged : 2650);
    EXPECT_FALSE(PathExists(locator->GetSetupArchivePath()));
    // Neither the archive nor the temporary bundle may stay, whether the update was accepted or
    // refused.
    EXPECT_FALSE(PathExists(Extractor::TempName(locator->GetProductSetupDirectory(), "Corvane Setup.app")));
  }
}

TEST_F(UpdateHandlerTest, SetupPackageIntoTheProductSetupDirectory) {
  std::vector<kobstandin::PackageEntry> entries = {
      {"Corvane Setup.app\\Contents\\Info.plist", Plist("1.12.2.2700")},
      {"Corvane Setup.app\\Contents\\MacOS\\Corvane Setup", "#!/bin/sh\n"}};
  handler->QueryPatchService(Publish(entries, "Setup/corvane_setup/SetupOSX.vxp"), 2700);
  ASSERT_TRUE(handler->DownloadBootstrapperUpdate());
  EXPECT_EQ(locator->GetInstalledBuild(), 2700);
  EXPECT_FALSE(PathExists(locator->GetSetupArchivePath()));
  for (const auto& [zone, fraction] : progress) EXPECT_TRUE(zone == ZONE_VERSIONCHECK || zone == ZONE_REPLACESETUP);
}

// The text is a modulus and an exponent in hex with one colon between them, digits in either case.
// An empty text is valid and means no key. Refused are a text without a colon, an empty half, an
// odd number of digits, a digit that is not hex and a second colon.
TEST(PackagePublicKey, Parsing) {
  std::vector<uint8_t> modulus, exponent;
  EXPECT_TRUE(ParsePublicKey("", modulus, exponent));
  EXPECT_TRUE(modulus.empty() && exponent.empty());
  ASSERT_TRUE(ParsePublicKey("0aFF10:010001", modulus, exponent));
  EXPECT_EQ(modulus, (std::vector<uint8_t>{0x0a, 0xff, 0x10}));
  EXPECT_EQ(exponent, (std::vector<uint8_t>{0x01, 0x00, 0x01}));
  for (const char* bad : {"abc", "0a:", ":01", "0a1:01", "zz:01", "0a:01:02"}) {
    EXPECT_FALSE(ParsePublicKey(bad, modulus, exponent)) << bad;
    // The outputs still hold the key parsed above when the first bad text comes, so this shows
    // that a failure clears them and no old key is used by mistake.
    EXPECT_TRUE(modulus.empty() && exponent.empty()) << bad;
  }
}

#ifdef KOB_AGENT_BUNDLE
// Built only when KOB_AGENT_BUNDLE gives the path of a bundle to pack. It checks what the made-up
// packages cannot: the installed program equals its source byte for byte and gets mode 0755, while
// the plist gets 0644.
TEST_F(UpdateHandlerTest, InstallsTheStandInAgentPackage) {
  std::vector<kobstandin::PackageEntry> entries;
  std::string error;
  ASSERT_TRUE(kobstandin::CollectAgentPackage(KOB_AGENT_BUNDLE, 11, entries, &error)) << error;
  handler->QueryPatchService("", 1);
  handler->agentManifest = Publish(entries);
  ASSERT_TRUE(handler->InstallAgent(true));
  EXPECT_FALSE(handler->IsAgentMissing());
  EXPECT_EQ(locator->FindVersionedBundle(1), 11);
  std::string program = locator->agentBundlePath + "/Contents/MacOS/Agent";
  EXPECT_EQ(servicestest::ModeOf(program), 0755);
  EXPECT_EQ(kobtest::ReadFile(program), kobtest::ReadFile(std::string(KOB_AGENT_BUNDLE) + "/Contents/MacOS/Agent"));
  EXPECT_EQ(servicestest::ModeOf(locator->agentBundlePath + "/Contents/Info.plist"), 0644);
  // The announced version now equals the installed 11, so no update is due.
  handler->remoteAgentVersion = 11;
  EXPECT_FALSE(handler->IsAgentUpdateNeeded());
}
#endif

TEST_F(UpdateHandlerTest, OneChangedByteThreeTimesReplacesNothing) {
  ::mkdir(locator->agentDirectory.c_str(), 0755);
  ::mkdir((locator->agentDirectory + "/Agent.app").c_str(), 0755);
  kobtest::WriteFile(locator->agentDirectory + "/Agent.app/old.txt", "old");
  const std::string marker = "MARKER-0123456789-unique-text";
  std::string path = dir + "/changed.vxp";
  std::string error;
  ASSERT_TRUE(
      kobstandin::WritePackage(path, {{"Agent.app\\data.txt", marker + std::string(5000, 'x')}}, &error, false));
  std::string bytes = kobtest::ReadFile(path);
  // Finds the file's data inside the package. This works only while the text is stored as it is;
  // the assertion below stops the test if it is not.
  size_t at = bytes.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Turns the K of MARKER into k. The manifest is made from the changed bytes, so the download
  // passes and only the check of the extracted file can notice.
  bytes[at + 3] ^= 0x20;
  handler->QueryPatchService("", 1);
  handler->agentManifest = PublishBytes(bytes);
  EXPECT_EQ(ErrorOf([&] { handler->InstallAgent(true); }), 81);
  EXPECT_EQ(kobtest::ReadFile(locator->agentDirectory + "/Agent.app/old.txt"), "old");
  EXPECT_FALSE(PathExists(locator->agentDirectory + "/Agent.app/data.txt"));
  int failures = 0;
  for (const auto& r : Analytics::RecordedReports("ReportErrorString"))
    failures += r.values.at(1) == "Verify File failure";
  // The file is tried three times, each failure is reported, and only then does the install end
  // with 81. The old bundle stays untouched throughout.
  EXPECT_EQ(failures, 3);
}

#ifdef KOB_PACKAGE_SIGNING
// The program's own check: the archive library's strong signature with the
// settings' key (here the default, the test key the builder signs with).
TEST_F(UpdateHandlerTest, SignedPackagesPassTheArchiveCheckAndChangedOnesDoNot) {
  SetSignatureCheck(DefaultSignatureCheck());
  handler->QueryPatchService("", 1);
  std::string path = dir + "/signed.vxp";
  std::string error;
  ASSERT_TRUE(kobstandin::WritePackage(path, AgentPackage(7), &error)) << error;
  ASSERT_TRUE(kobstandin::SignPackage(path, &error)) << error;
  std::string signedBytes = kobtest::ReadFile(path);

  handler->agentManifest = PublishBytes(signedBytes);
  ASSERT_TRUE(handler->InstallAgent(true));
  EXPECT_EQ(locator->FindVersionedBundle(1), 7);

  // One byte of the archive changed after signing: refused before anything
  // is extracted, once (final for the run), with the install error.
  std::filesystem::remove_all(locator->agentDirectory);
  std::string changed = signedBytes;
  // Flips one bit in the middle of the archive. The manifest is again made from the changed bytes,
  // so the fetch succeeds and the signature alone refuses the package.
  changed[changed.size() / 2] ^= 0x01;
  handler->agentManifest = PublishBytes(changed);
  EXPECT_EQ(ErrorOf([&] { handler->InstallAgent(true); }), 81);
  EXPECT_FALSE(PathExists(locator->agentDirectory + "/Agent.app"));
  int refusals = 0;
  for (const auto& r : Analytics::RecordedReports("ReportErrorString"))
    refusals += r.values.at(1) == "Package Signature Failure";
  // One report, where a file that fails its own check is tried three times: a bad signature is not
  // retried.
  EXPECT_EQ(refusals, 1);

  // A key in the settings that is not the signer's refuses the signed package.
  kobtest::WriteFile(dir + "/resources/Settings.json",
                     "{\"BaseSetupName\": \"Corvane Setup\", \"ProductUid\": \"corvane_setup\","
                     " \"SetupProductCode\": \"CVST\", \"ClientProductCode\": \"crvn\", \"DefaultRegion\": \"us\","
                     " \"PackagePublicKey\": \"" +
                         std::string(512, 'b') + ":010001\"}");
  SetBundleResourceFolderForTesting(dir + "/resources");  // read afresh
  // A new handler is needed, as the old one already holds a final refusal and would raise 81
  // whatever the key. The key itself is well formed, 512 hex digits for a 256-byte modulus, so the
  // refusal comes from the mismatch; the same signed bytes were installed above.
  handler = std::make_unique<UpdateHandler>(&controller, locator);
  handler->QueryPatchService("", 1);
  handler->agentManifest = PublishBytes(signedBytes);
  EXPECT_EQ(ErrorOf([&] { handler->InstallAgent(true); }), 81);
  EXPECT_FALSE(PathExists(locator->agentDirectory + "/Agent.app"));
}
#endif
