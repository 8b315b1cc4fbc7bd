// The whole job, from an empty HOME, against the stand-in patch, redirect
// and download services: the setup program (the headless bundle of the
// build tree, whose controller prints instead of drawing) updates itself to
// the published setup build and relaunches it; that run downloads, extracts
// and verifies the Agent package, starts the stand-in Agent it carries,
// follows the Agent's update, registers and installs the desktop app (the
// install answered by itself through the install folder option), updates
// and launches it, and exits.  The stand-in desktop app records the
// arguments it was started with.
//
// Then: a run killed (SIGKILL) in the middle of the Agent's download and
// started again finishes the install without asking the download service
// for bytes it already stored, and a run whose Agent is current downloads
// nothing.  A table of kills at other moments of the road (the package
// complete, the end of its extraction, the Agent started): each time the
// next run on the same HOME finishes, installs the package's files, leaves
// nothing behind and fetches nothing the killed run had recorded.
//
// Every process the test starts, and every one those start, is ended by the
// test; every wait is bounded.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bootstrapper/tests/SetupProgramSupport.h"
#include "standins/agent/AgentScript.h"
#include "standins/agent/ProductFlowScript.h"
#include "standins/download/DownloadService.h"
#include "standins/package/PackageBuilder.h"
#include "standins/patch/PatchService.h"
#include "standins/redirect/RedirectService.h"
#include "streaming/PartialFile.h"
#include "testsupport/TestSupport.h"

namespace {

const std::string kBundles = KOB_BUNDLES_DIR;
const std::string kSetupBundle = kBundles + "/Corvane Setup.app";
const std::string kNextSetupBundle = kBundles + "/next/Corvane Setup.app";
const std::string kAgentBundle = KOB_AGENT_BUNDLE;
constexpr int32_t kAgentVersion = 7;
constexpr int32_t kNextSetupBuild = 2600;
// The stored parts of the published packages: MD5 records and part size.
constexpr int64_t kBlockSize = 16384;
constexpr int64_t kSplitSize = 65536;
const char* const kToken = "e2e0token0not0for0logs0000000001";
// A deadline for one run of the program that a busy machine does not reach
// (the test's own limit is 300 s).
constexpr uint32_t kSlowRunMs = 120000;

using setuptest::IsFile;
using setuptest::MakeDirs;
using setuptest::Walk;

// The processes whose program lies below `folder`.
std::vector<pid_t> ProcessesBelow(const std::string& folder) {
  return setuptest::ProcessesWhere(
      [&](const std::string& executable) { return executable.rfind(folder + "/", 0) == 0; });
}

// Copies a bundle folder (files and folders; modes kept).
void CopyTree(const std::string& from, const std::string& to) {
  MakeDirs(to);
  std::vector<std::string> entries;
  Walk(
      from, [](const std::string&, const struct stat&) { return true; }, entries);
  for (const std::string& path : entries) {
    const std::string target = to + path.substr(from.size());
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      ::mkdir(target.c_str(), 0755);
    } else if (S_ISREG(st.st_mode)) {
      kobtest::WriteFile(target, kobtest::ReadFile(path));
      ::chmod(target.c_str(), st.st_mode & 0755);
    }
  }
}

// Points a bundle's settings at the stand-in redirect service.
void PointAtRedirect(const std::string& bundle, const std::string& redirectUrl) {
  const std::string path = bundle + "/Contents/Resources/Settings.json";
  nlohmann::json settings = nlohmann::json::parse(kobtest::ReadFile(path), nullptr, false);
  ASSERT_TRUE(settings.is_object()) << path;
  settings["RedirectServiceUrl"] = redirectUrl;
  kobtest::WriteFile(path, settings.dump(1, '\t'));
}

// "bytes=a-b" of a request, as (a, b); (-1, -1) without a range.
std::pair<int64_t, int64_t> RangeOf(const kobstandin::RecordedRequest& request) {
  const std::string range = request.Header("Range");
  long long a = -1, b = -1;
  if (std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b) != 2) return {-1, -1};
  return {a, b};
}

// The chunks a partial file's record (the bitfield before its trailer) holds,
// with the file's size and chunk size; nothing while the file has no valid
// trailer.
std::set<uint64_t> RecordedChunks(const std::string& path, uint64_t& dataSize, uint64_t& chunkSize) {
  std::set<uint64_t> chunks;
  dataSize = chunkSize = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return chunks;
  namespace storage = Kobrinth::Storage;
  struct stat st {};
  uint8_t trailer[storage::kTrailerSize];
  if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof trailer) &&
      ::pread(fd, trailer, sizeof trailer, st.st_size - static_cast<off_t>(sizeof trailer)) ==
          static_cast<ssize_t>(sizeof trailer) &&
      storage::IsValidTrailer(trailer)) {
    const storage::PartialTrailer decoded = storage::DecodeTrailer(trailer);
    dataSize = decoded.dataSize;
    chunkSize = decoded.chunkSize;
    const uint64_t chunkCount = storage::ChunkCount(dataSize, chunkSize);
    std::vector<uint8_t> bits(storage::BitfieldBytes(chunkCount));
    if (!bits.empty() &&
        ::pread(fd, bits.data(), bits.size(), static_cast<off_t>(dataSize)) == static_cast<ssize_t>(bits.size()))
      for (uint64_t c = 0; c < chunkCount; ++c)
        if (bits[c >> 3] >> (c & 7) & 1) chunks.insert(c);
  }
  ::close(fd);
  return chunks;
}

// The package bytes [first, last] that a ranged request of a stored part
// ("name.N": records of `block` data bytes and their 32-digit MD5, `split`
// data bytes a part) asks for; (-1, -1) for another request.
std::pair<int64_t, int64_t> PackageBytesOf(const kobstandin::RecordedRequest& request, int64_t block, int64_t split) {
  const std::pair<int64_t, int64_t> range = RangeOf(request);
  const size_t dot = request.target.rfind('.');
  if (range.first < 0 || dot == std::string::npos) return {-1, -1};
  const int64_t part = std::atoll(request.target.c_str() + dot + 1);
  const int64_t record = block + 32;
  auto local = [&](int64_t at) { return part * split + at / record * block + std::min(at % record, block - 1); };
  return {local(range.first), local(range.second)};
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a setup run by a non-administrator restarts elevated first";
    ASSERT_TRUE(IsFile(kSetupBundle + "/Contents/MacOS/Corvane Setup")) << "the setup bundle is not built";
    ASSERT_TRUE(IsFile(kAgentBundle + "/Contents/Resources/Corvane.app/Contents/MacOS/Corvane"))
        << "the stand-in Agent does not carry the stand-in desktop app";
    dir = kobtest::MakeTempDir("endtoend");
    cdn = dir + "/cdn";
    MakeDirs(cdn);
    download = std::make_unique<kobstandin::DownloadService>(cdn);
    redirect.SetGeo("EU", "DE");
    PublishAgentPackage();
    PublishSetupPackage();
    // The program as a user downloaded it (a second download of the same
    // name, as browsers name it: the program ends itself when another
    // program of its bundle's name runs, and other suites may run one).
    CopyTree(kSetupBundle, Downloaded());
    PointAtRedirect(Downloaded(), redirect.BaseUrl());
  }

  void TearDown() override {
    if (child > 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      child = -1;
    }
    // What the program started (the relaunched setup program, the Agent,
    // the desktop app) lies below the test's folder.
    if (!dir.empty()) {
      for (pid_t pid : ProcessesBelow(dir)) ::kill(pid, SIGKILL);
    }
  }

  // The Agent's package: the stand-in Agent (which carries the stand-in
  // desktop app) with its flows script, published as "SetupOSX.vxp".
  void PublishAgentPackage() {
    const std::string bundle = dir + "/agent/Agent.app";
    CopyTree(kAgentBundle, bundle);
    kobstandin::ProductFlowScript flows;
    flows.requireFinalized = true;
    flows.products[0].versionAfterInstall = "1.1.0";  // the install is followed by an update
    kobtest::WriteFile(kobstandin::ProductFlowResourcePath(bundle), flows.ToJson());
    // The Agent runs as the user that runs the program, with a token of
    // the test's, to look for in the logs.
    kobstandin::AgentScript script;
    script.token = kToken;
    script.userId = agentUserId.empty() ? std::to_string(::getuid()) : agentUserId;
    script.lifetimeMs = 60000;
    kobtest::WriteFile(kobstandin::AgentScriptResourcePath(bundle), script.ToJson());
    std::vector<kobstandin::PackageEntry> entries;
    std::string error;
    ASSERT_TRUE(kobstandin::CollectAgentPackage(bundle, kAgentVersion, entries, &error)) << error;
    // Enough bytes that the download takes several ranges.
    std::string payload(600000, '\0');
    uint32_t seed = 7;
    for (char& c : payload) {
      seed = seed * 1103515245u + 12345u;
      c = static_cast<char>(seed >> 16);
    }
    entries.push_back({"Agent.app\\Contents\\Resources\\payload.bin", payload});
    agentEntries = entries;
    agentManifest = Publish(entries, "SetupOSX.vxp", "agent");
    patch.SetAgent(agentManifest, kAgentVersion);
    agentOnly.SetAgent(agentManifest, kAgentVersion);
  }

  // The setup program's next build, pointed at the stand-ins as well.
  void PublishSetupPackage() {
    const std::string bundle = dir + "/next/Corvane Setup.app";
    CopyTree(kNextSetupBundle, bundle);
    PointAtRedirect(bundle, redirect.BaseUrl());
    std::vector<kobstandin::PackageEntry> entries;
    std::string error;
    ASSERT_TRUE(kobstandin::CollectFolder(bundle, "Corvane Setup.app", entries, &error)) << error;
    setupEntries = entries;
    setupManifest = Publish(entries, "Setup/corvane/SetupOSX.vxp", "setup");
    patch.SetSetup("CVST", setupManifest, kNextSetupBuild);
  }

  std::string Publish(const std::vector<kobstandin::PackageEntry>& entries, const std::string& name,
                      const std::string& kind) {
    const std::string written = dir + "/" + kind + ".vxp";
    std::string error;
    EXPECT_TRUE(kobstandin::WritePackage(written, entries, &error)) << error;
    if (kobstandin::CanSignPackages()) {
      EXPECT_TRUE(kobstandin::SignPackage(written, &error)) << error;
    }
    kobstandin::PublishOptions options;
    options.outDir = cdn;
    options.name = name;
    options.md5size = kBlockSize;
    options.splitsize = kSplitSize;
    options.servers = {download->BaseUrl()};
    options.manifestPath = cdn + "/" + kind + ".mfil";
    EXPECT_TRUE(kobstandin::PublishPackage(written, options, &error)) << error;
    return options.manifestPath;
  }

  // A name of this test process's own: the program's single-instance check
  // looks at every process of the machine, and other suites run it too.
  std::string Downloaded() const { return dir + "/Downloads/Corvane Setup (" + std::to_string(::getpid()) + ").app"; }

  // The data folder the install folder option names: the product's folder
  // in the shared data folder, where the Agent client looks for the Agent.
  static std::string DataFolder(const std::string& home) { return home + "/.local/share/Shared/Corvane"; }

  // Starts the program of the bundle (the downloaded one by default) with
  // the run's own HOME and folders.
  void Start(const std::string& home, const std::string& patchUrl, std::string bundle = std::string(),
             std::vector<std::string> env = {}) {
    if (bundle.empty()) bundle = Downloaded();
    // Nobody answers the language screen of a first run here: the user chose
    // English before (a run of a HOME that has a choice keeps it).
    if (!IsFile(home + "/.config/net.corvane.plist")) setuptest::SaveLanguageChoice(home, "enUS");
    const std::vector<std::string> run = setuptest::RunEnvironment(home, dir);
    env.insert(env.end(), run.begin(), run.end());
    // Under the sanitizers a memory error still ends the programs; their
    // leaks are their own suites' business.
    env.insert(env.end(),
               {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=1", "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"});
    child = setuptest::Spawn(
        {bundle + "/Contents/MacOS/Corvane Setup", "--patchurl=" + patchUrl, "--crvndir=" + DataFolder(home)}, env,
        dir + "/stdout.txt", true);
    ASSERT_GT(child, 0);
  }

  // Waits (bounded) for the started program to end; its exit status.
  int WaitForExit(uint32_t timeoutMs = kSlowRunMs) { return setuptest::WaitForExit(child, timeoutMs); }

  std::vector<std::string> Logs(const std::string& home) {
    std::vector<std::string> logs;
    Walk(
        home,
        [](const std::string& path, const struct stat& st) {
          return S_ISREG(st.st_mode) && path.find("/corvane-setup") != std::string::npos;
        },
        logs);
    std::sort(logs.begin(), logs.end());
    return logs;
  }

  // Waits (bounded) until the newest log of the HOME is the end of a run
  // that did not hand over to another; all logs, oldest first.
  std::vector<std::string> WaitForTheLastRun(const std::string& home, uint32_t timeoutMs = kSlowRunMs) {
    std::vector<std::string> logs;
    const bool ended = kobtest::WaitFor(
        [&] {
          logs = Logs(home);
          if (logs.empty()) return false;
          const std::string last = kobtest::ReadFile(logs.back());
          // A run that hands over to another logs its restart; one whose
          // restart failed posts the error.
          return last.find("Bootstrapper work completed. Shutting down.") != std::string::npos &&
                 (last.find("Restart triggered") == std::string::npos ||
                  last.find("Posting exception to controller") != std::string::npos);
        },
        std::chrono::milliseconds(timeoutMs), std::chrono::milliseconds(50));
    if (ended) return logs;
    ADD_FAILURE() << "no run ended; logs: " << Logs(home).size() << "\n" << kobtest::ReadFile(dir + "/stdout.txt");
    return Logs(home);
  }

  std::string AllLogs(const std::string& home) {
    std::string text;
    for (const std::string& log : Logs(home)) text += kobtest::ReadFile(log);
    return text;
  }

  // The download requests for one stored package ("SetupOSX.vxp.<p>" below
  // the Agent's or the setup program's storage name).
  std::vector<kobstandin::RecordedRequest> PackageRequests(const std::string& storedName) {
    std::vector<kobstandin::RecordedRequest> out;
    for (const kobstandin::RecordedRequest& request : download->Requests())
      if (request.target.find(storedName) != std::string::npos) out.push_back(request);
    return out;
  }

  void RunTheWholeJob(bool selfUpdate);

  std::string dir, cdn, agentManifest, setupManifest;
  std::vector<kobstandin::PackageEntry> agentEntries, setupEntries;
  std::string agentUserId;             // the user the stand-in Agent reports ("": the test's)
  kobstandin::PatchService patch;      // the Agent and the setup program's next build
  kobstandin::PatchService agentOnly;  // the Agent only
  kobstandin::RedirectService redirect;
  std::unique_ptr<kobstandin::DownloadService> download;
  pid_t child = -1;
};

// The whole job from an empty HOME; with selfUpdate the patch service
// publishes the setup program's next build.  Then a run whose Agent is
// current downloads nothing.
void EndToEndTest::RunTheWholeJob(bool selfUpdate) {
  const std::string home = dir + "/home";
  MakeDirs(home);
  const std::string data = DataFolder(home);
  const std::string patchUrl = selfUpdate ? patch.BaseUrl() : agentOnly.BaseUrl();
  Start(home, patchUrl);
  EXPECT_EQ(WaitForExit(), 0) << kobtest::ReadFile(dir + "/stdout.txt");
  const std::vector<std::string> logs = WaitForTheLastRun(home);
  ASSERT_EQ(logs.size(), selfUpdate ? 2u : 1u) << kobtest::ReadFile(dir + "/stdout.txt");
  const std::string second = kobtest::ReadFile(logs.back());
  if (selfUpdate) {
    // The published build, installed and started once.
    const std::string first = kobtest::ReadFile(logs[0]);
    EXPECT_NE(first.find("Restart triggered"), std::string::npos) << first;
    EXPECT_TRUE(IsFile(data + "/Setup/corvane/Corvane Setup.app/Contents/MacOS/Corvane Setup"));
    EXPECT_NE(second.find("Corvane Setup 1.12.2." + std::to_string(kNextSetupBuild) + " started."), std::string::npos)
        << second;
    EXPECT_NE(second.find("Running from: " + data + "/Setup/corvane/Corvane Setup.app"), std::string::npos);
    EXPECT_EQ(second.find("Restart triggered"), std::string::npos) << "relaunched once";
  }

  // The Agent: downloaded, extracted, verified, started, updated.
  const std::string agentApp = data + "/Agent/Agent.app";
  EXPECT_TRUE(IsFile(agentApp + "/Contents/MacOS/Agent"));
  for (const char* line : {"[BSAgentManager]", "Starting agent", "Tracking agent progress for zone: ZONE_UPDATEAGENT",
                           "Waiting for user to finish installation configuration.",
                           "Tracking agent progress for zone: ZONE_INSTALLCLIENT_WEB", "Launching Pyrrant: arguments={",
                           "Corvane launched successfully.", "Bootstrapper work completed. Shutting down."}) {
    EXPECT_NE(second.find(line), std::string::npos) << line << "\n" << second;
  }
  const std::string requests = kobtest::ReadFile(kobstandin::AgentLogPath(agentApp));
  EXPECT_NE(requests.find("\tPOST\t/install\t"), std::string::npos);
  EXPECT_NE(requests.find("\tPOST\t/install/corvane\t"), std::string::npos);
  EXPECT_NE(requests.find("\tPOST\t/register\t"), std::string::npos) << "the registration";
  EXPECT_NE(requests.find("\tPOST\t/update\t"), std::string::npos) << "the update after the install";
  EXPECT_NE(requests.find("\tPOST\t/gamesession\t"), std::string::npos);
  EXPECT_NE(requests.find("\tDELETE\t/agent\t"), std::string::npos) << "the run ends the Agent it started";
  // The automatic install's answers: the data folder's product folder, final.
  bool finalAnswers = false;
  std::istringstream lines(requests);
  for (std::string line; std::getline(lines, line);) {
    kobstandin::AgentLogEntry entry;
    if (kobstandin::ParseLogLine(line, entry) && entry.method == "POST" && entry.path == "/install/corvane" &&
        entry.body.find("\"finalized\"") != std::string::npos) {
      finalAnswers = true;
      EXPECT_NE(entry.body.find(data + "/Corvane"), std::string::npos) << entry.body;
    }
  }
  EXPECT_TRUE(finalAnswers) << requests;

  // The desktop app: installed and started through the Agent with the
  // arguments of a first start after an install.
  const std::string app = data + "/Corvane/Corvane.app";
  std::string record;
  kobtest::WaitFor([&] { return !(record = kobtest::ReadFile(app + ".arguments")).empty(); }, kobtest::kEventDeadline,
                   std::chrono::milliseconds(20));
  ASSERT_FALSE(record.empty()) << "the desktop app was not started";
  const nlohmann::json arguments = nlohmann::json::parse(record.substr(0, record.find('\n')), nullptr, false);
  ASSERT_TRUE(arguments.is_array()) << record;
  std::set<std::string> given;
  for (const auto& argument : arguments) given.insert(argument.get<std::string>());
  for (const char* expected : {"--install", "--game=corvane", "--installlocale=enUS", "--torrentinstall",
                               "--setlanguage=enUS", "--detected-region=EU", "--detected-country=DE"}) {
    EXPECT_EQ(given.count(expected), 1u) << expected << " in " << record;
  }

  // The Agent's token is in no log; nothing installed is writable by group
  // or others.
  const std::string all = AllLogs(home) + kobtest::ReadFile(dir + "/stdout.txt") + kobtest::ReadFile(agentApp + ".out");
  EXPECT_EQ(all.find(kToken), std::string::npos);
  std::vector<std::string> open;
  for (const std::string& root : {data + "/Agent", data + "/Corvane", data + "/Setup"})
    Walk(
        root,
        [](const std::string& path, const struct stat& st) {
          const bool program = S_ISREG(st.st_mode) || (S_ISDIR(st.st_mode) && path.find(".app") != std::string::npos);
          return program && (st.st_mode & 022) != 0 && path.find(".requests") == std::string::npos;
        },
        open);
  EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);

  // A run whose Agent (and setup program) is current downloads nothing.
  const size_t before = download->RequestCount();
  Start(home, patchUrl);
  EXPECT_EQ(WaitForExit(), 0);
  const std::vector<std::string> again = WaitForTheLastRun(home);
  EXPECT_GT(again.size(), logs.size());
  EXPECT_EQ(download->RequestCount(), before);
  EXPECT_NE(kobtest::ReadFile(again.back()).find("Corvane launched successfully."), std::string::npos);
}

TEST_F(EndToEndTest, FromAnEmptyHomeToTheLaunchedDesktopApp) { RunTheWholeJob(false); }

TEST_F(EndToEndTest, ASelfUpdateFirstThenTheWholeJob) { RunTheWholeJob(true); }

namespace storage = Kobrinth::Storage;

// A partial file writes its record of the chunks it holds back to the disk
// every 28 s and when it is closed; the killed run writes it back at every
// write (the headless runner's test clock), so that what it stored is known
// when it is killed.
TEST_F(EndToEndTest, AKilledDownloadResumesWithoutFetchingStoredBytesAgain) {
  // No self-update here: the started program is the one that downloads.
  // Every reply comes 40 ms late, so that the download takes a while.
  const std::string home = dir + "/home";
  const std::string package = DataFolder(home) + "/Agent/SetupOSX.vxp";
  MakeDirs(home);
  download->SetStallMs(40);
  download->SetFault(kobstandin::DownloadFault::Stall);
  Start(home, agentOnly.BaseUrl(), std::string(), {"KOB_HEADLESS_WRITE_BACK=every-write"});
  // Once a few chunks of the Agent's package are recorded, the service stops
  // answering, and the program is killed in the middle of its download.
  // Deadlines are generous (a busy machine runs the program slowly); each
  // wait ends at its event.
  uint64_t dataSize = 0, chunkSize = 0;
  ASSERT_TRUE(kobtest::WaitFor([&] { return RecordedChunks(package, dataSize, chunkSize).size() >= 4; },
                               std::chrono::milliseconds(kSlowRunMs), std::chrono::milliseconds(2)))
      << "the first run recorded no four chunks\n"
      << kobtest::ReadFile(dir + "/stdout.txt");
  // From now on nothing is answered: once the program has asked for more
  // and waits for it, it is in the middle of its download.
  const size_t beforeStall = download->RequestCount();
  download->SetStallMs(0);
  ASSERT_TRUE(kobtest::WaitFor([&] { return download->RequestCount() > beforeStall; },
                               std::chrono::milliseconds(kSlowRunMs), std::chrono::milliseconds(2)))
      << "the program asked for nothing more";
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  EXPECT_EQ(WaitForExit(), 128 + SIGKILL);
  for (pid_t pid : ProcessesBelow(dir)) ::kill(pid, SIGKILL);
  download->SetFault(kobstandin::DownloadFault::None, 0);
  const std::set<uint64_t> stored = RecordedChunks(package, dataSize, chunkSize);
  ASSERT_GE(stored.size(), 4u);
  ASSERT_LT(stored.size() * chunkSize, dataSize) << "the killed run had the whole package";

  // Started again: the install finishes, and no byte asked again lies in a
  // chunk the first run recorded.
  const size_t seen = download->Requests().size();
  Start(home, agentOnly.BaseUrl());
  EXPECT_EQ(WaitForExit(kSlowRunMs), 0) << kobtest::ReadFile(dir + "/stdout.txt");
  const std::vector<std::string> logs = WaitForTheLastRun(home, kSlowRunMs);
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(kobtest::ReadFile(logs.back()).find("Corvane launched successfully."), std::string::npos);
  const std::vector<kobstandin::RecordedRequest> all = download->Requests();
  uint64_t asked = 0;
  for (size_t i = seen; i < all.size(); ++i) {
    if (all[i].target.find("SetupOSX.vxp") == std::string::npos) continue;
    auto bytes = PackageBytesOf(all[i], kBlockSize, kSplitSize);
    ASSERT_GE(bytes.first, 0) << all[i].target << " asked without a range";
    bytes.second = std::min(bytes.second, static_cast<int64_t>(dataSize) - 1);
    asked += static_cast<uint64_t>(bytes.second - bytes.first + 1);
    for (uint64_t c = static_cast<uint64_t>(bytes.first) / chunkSize;
         c <= static_cast<uint64_t>(bytes.second) / chunkSize; ++c)
      EXPECT_EQ(stored.count(c), 0u) << all[i].target << " asks again for chunk " << c << " the killed run stored";
  }
  // The second run fetched the rest, and only the rest.
  const uint64_t last = (dataSize - 1) / chunkSize;
  const uint64_t storedBytes = stored.size() * chunkSize - (stored.count(last) ? (last + 1) * chunkSize - dataSize : 0);
  EXPECT_EQ(asked + storedBytes, dataSize);
}

// Kills at moments of the main road, each followed by a run on the same
// HOME.  The headless program holds its driver's thread at a package
// moment when asked (KOB_HEADLESS_HOLD_AT), so that the kill lands exactly
// there; a later moment is met by a line of the log.
TEST_F(EndToEndTest, KilledAtMomentsOfTheMainRoadTheNextRunFinishesTheJob) {
  struct Kill {
    const char* name;
    const char* holdAt;   // a package moment, or null
    const char* logLine;  // else: a line of the killed run's log
    bool everyWrite;      // the chunk record written back at every write
    bool selfUpdate;      // the setup program's next build is published
  };
  const Kill kills[] = {
      {"in the middle of the Agent's download", "ZONE_INSTALLAGENT/fetched/40", nullptr, true, false},
      {"with the Agent's package complete, before its extraction", "ZONE_INSTALLAGENT/stored", nullptr, false, false},
      {"at the end of the Agent's extraction", "ZONE_INSTALLAGENT/extracted", nullptr, false, false},
      {"once the Agent runs", nullptr, "Tracking agent progress for zone: ZONE_UPDATEAGENT", false, false},
      {"with the setup program's package complete, before its extraction", "ZONE_REPLACESETUP/stored", nullptr, false,
       true},
  };
  int round = 0;
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.name);
    const std::string home = dir + "/home" + std::to_string(++round);
    const std::string agent = DataFolder(home) + "/Agent";
    // The package the kill lands in, the folder it installs into, the
    // start of its parts' names and its files.
    const std::string target = kill.selfUpdate ? DataFolder(home) + "/Setup/corvane" : agent;
    const std::string package = target + "/SetupOSX.vxp";
    const std::string parts = kill.selfUpdate ? "/Setup/corvane/SetupOSX.vxp." : "/SetupOSX.vxp.";
    const std::vector<kobstandin::PackageEntry>& entries = kill.selfUpdate ? setupEntries : agentEntries;
    const std::string patchUrl = kill.selfUpdate ? patch.BaseUrl() : agentOnly.BaseUrl();
    MakeDirs(home);
    const std::string out = dir + "/stdout.txt";
    auto output = [&] { return IsFile(out) ? kobtest::ReadFile(out) : std::string(); };
    const size_t held = output().size();
    std::vector<std::string> env;
    if (kill.holdAt) env.push_back(std::string("KOB_HEADLESS_HOLD_AT=") + kill.holdAt);
    if (kill.everyWrite) env.push_back("KOB_HEADLESS_WRITE_BACK=every-write");
    Start(home, patchUrl, std::string(), env);
    const bool reached = kobtest::WaitFor(
        [&] {
          if (kill.holdAt) return output().find("holding at", held) != std::string::npos;
          return AllLogs(home).find(kill.logLine) != std::string::npos;
        },
        kobtest::kEventDeadline, std::chrono::milliseconds(20));
    ASSERT_TRUE(reached) << output().substr(held);
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
    EXPECT_EQ(WaitForExit(), 128 + SIGKILL);
    for (pid_t pid : ProcessesBelow(dir)) ::kill(pid, SIGKILL);
    uint64_t dataSize = 0, chunkSize = 0;
    const std::set<uint64_t> recorded = RecordedChunks(package, dataSize, chunkSize);
    if (kill.holdAt && std::string(kill.holdAt).find("/stored") != std::string::npos) {
      ASSERT_GT(chunkSize, 0u);
      EXPECT_EQ(recorded.size(), storage::ChunkCount(dataSize, chunkSize)) << "the complete package is recorded";
    }

    // The next run on the same HOME.
    const size_t seen = download->Requests().size();
    Start(home, patchUrl);
    EXPECT_EQ(WaitForExit(), 0) << output().substr(held);
    const std::vector<std::string> logs = WaitForTheLastRun(home);
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(kobtest::ReadFile(logs.back()).find("Corvane launched successfully."), std::string::npos);
    // Nothing the killed run had stored and recorded is fetched again.
    const std::vector<kobstandin::RecordedRequest> all = download->Requests();
    for (size_t i = seen; i < all.size(); ++i) {
      if (all[i].target.rfind(parts, 0) != 0) continue;
      const auto bytes = PackageBytesOf(all[i], kBlockSize, kSplitSize);
      ASSERT_GE(bytes.first, 0) << all[i].target;
      ASSERT_GT(chunkSize, 0u) << all[i].target << " fetched, yet the killed run left no record";
      const uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(bytes.second), dataSize - 1);
      for (uint64_t c = static_cast<uint64_t>(bytes.first) / chunkSize; c <= end / chunkSize; ++c)
        EXPECT_EQ(recorded.count(c), 0u) << all[i].target << " asks again for recorded chunk " << c;
    }
    // The package's files, as the package holds them.
    const std::vector<kobstandin::PackageEntry>* agentFiles = &agentEntries;
    for (const std::vector<kobstandin::PackageEntry>* installed : {agentFiles, &entries})
      for (const kobstandin::PackageEntry& entry : *installed) {
        std::string name = entry.name;
        std::replace(name.begin(), name.end(), '\\', '/');
        const std::string path = (installed == agentFiles ? agent : target) + "/" + name;
        EXPECT_TRUE(IsFile(path) && kobtest::ReadFile(path) == entry.data) << path;
      }
    // Nothing left behind: no package, lock or copy of an extraction.
    std::vector<std::string> left;
    for (const std::string& folder : {agent, target}) {
      Walk(
          folder,
          [](const std::string& path, const struct stat&) {
            return path.find("SetupOSX.vxp") != std::string::npos || path.find(".temp") != std::string::npos ||
                   path.find(".trash") != std::string::npos;
          },
          left);
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    for (pid_t pid : ProcessesBelow(dir)) ::kill(pid, SIGKILL);
  }
}

// The only download server goes down in the middle of the Agent's download
// and comes back: the program asks again with growing pauses and the run
// finishes (before, it failed within a fraction of a second).
TEST_F(EndToEndTest, TheOnlyDownloadServerDownForAWhileTheRunStillFinishes) {
  const std::string home = dir + "/home";
  MakeDirs(home);
  download->SetStallMs(40);  // every reply a little late: the download takes a while
  download->SetFault(kobstandin::DownloadFault::Stall);
  Start(home, agentOnly.BaseUrl());
  ASSERT_TRUE(kobtest::WaitFor([&] { return PackageRequests("SetupOSX.vxp").size() >= 3; }, kobtest::kEventDeadline,
                               std::chrono::milliseconds(2)));
  download->GoDown();
  EXPECT_TRUE(kobtest::WaitFor([&] { return download->DroppedWhileDown() >= 3; }, kobtest::kEventDeadline,
                               std::chrono::milliseconds(5)));
  download->SetFault(kobstandin::DownloadFault::None, 0);
  download->ComeBack();
  EXPECT_EQ(WaitForExit(), 0) << kobtest::ReadFile(dir + "/stdout.txt");
  const std::vector<std::string> logs = WaitForTheLastRun(home);
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(kobtest::ReadFile(logs.back()).find("Corvane launched successfully."), std::string::npos);
  EXPECT_TRUE(IsFile(DataFolder(home) + "/Agent/Agent.app/Contents/MacOS/Agent"));
}

// An Agent that reports another user's id ends the run on the error screen
// that says so (before, the program quit without a word).
TEST_F(EndToEndTest, AnAgentOfAnotherUserEndsTheRunOnItsErrorScreen) {
  agentUserId = std::to_string(::getuid() + 4242);
  PublishAgentPackage();
  const std::string home = dir + "/home";
  MakeDirs(home);
  Start(home, agentOnly.BaseUrl());
  EXPECT_EQ(WaitForExit(), 1);
  const std::string out = kobtest::ReadFile(dir + "/stdout.txt");
  EXPECT_NE(out.find("already being used by another user account"), std::string::npos) << out;
  EXPECT_NE(AllLogs(home).find("Agent is running as another user."), std::string::npos);
}

}  // namespace
