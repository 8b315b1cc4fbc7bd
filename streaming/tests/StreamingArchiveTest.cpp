// End to end: a package archive (per-file MD5s, raw-chunk MD5s) is served
// by three stand-in download servers; streaming starts from its manifest,
// the package is opened as an archive on the streaming storage, every
// range that is not local is fetched chunk by chunk with the fraction
// reported, and every file loads byte-identical to its source.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/CoreServices.h"
#include "archive/FileHandle.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/GlobalState.h"
#include "archive/StorageQuery.h"
#include "archive/tests/ArchiveToolkit.h"
#include "archive/tests/ReadTestSupport.h"
#include "core/File.h"
#include "core/MD5.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingRequests.h"
#include "streaming/tests/StreamingTestSupport.h"

namespace {

using namespace Kobrinth::Streaming;
namespace tk = kobtest::vexpak;

struct Source {
  std::string name;
  std::vector<uint8_t> data;
};

std::vector<Source> MakeSources() {
  std::vector<Source> out;
  const size_t sizes[] = {1, 4095, 4096, 16384, 40000, 100000, 7, 65536 + 3, 250000, 12345};
  uint32_t seed = 3;
  for (size_t size : sizes) {
    const std::string bytes = streamtest::RandomBytes(size, seed++);
    out.push_back({"dir\\file" + std::to_string(out.size()) + ".bin", std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  return out;
}

// The package as this project's toolkit writes it: with raw chunks every
// file's bytes are followed by one MD5 per chunk.
std::string BuildPackage(const std::vector<Source>& sources, uint32_t rawChunk,
                         std::vector<uint64_t>* positions = nullptr) {
  tk::ToolkitArchive spec;
  spec.version = rawChunk ? 3 : 1;
  spec.rawChunkSize = rawChunk;
  spec.attributeFlags = 4;  // per-file MD5s
  for (const Source& s : sources) {
    tk::ToolkitFile f;
    f.name = s.name;
    f.data = rawChunk ? tk::WithMD5Table(s.data, rawChunk) : s.data;
    Kobrinth::MD5::Digest(f.md5, s.data.data(), s.data.size());
    spec.files.push_back(f);
  }
  tk::Image image = tk::BuildArchive(spec);
  if (rawChunk)
    for (uint32_t i = 0; i < sources.size(); ++i) {
      const auto n = static_cast<uint32_t>(sources[i].data.size());
      tk::SetBlock(image, i, n, n, Kobrinth::Vexpak::KFILE_BLOCK_IN_USE);
    }
  if (positions)
    for (uint64_t p : image.layout.filePositions) positions->push_back(image.layout.base + p);
  const std::vector<uint8_t> flat = image.Flat();
  return std::string(flat.begin(), flat.end());
}

class StreamingArchiveTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void TearDown() override { ShutdownStreaming(); }
};

TEST_P(StreamingArchiveTest, PackageFetchedChunkByChunkAndEveryFileLoads) {
  const std::vector<Source> sources = MakeSources();
  const std::string package = BuildPackage(sources, GetParam());
  streamtest::Package pkg(0, 3, "package.vxp");
  pkg.data = package;
  pkg.WriteStoredParts(pkg.serverRoot);
  pkg.WriteManifest();

  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  HKARCHIVE archive = 0;
  ASSERT_TRUE(KFileOpenArchive(pkg.LocalPath().c_str(), 0, 0, &archive));
  HKFILE handle = nullptr;
  ASSERT_TRUE(KFileGetArchiveFileHandle(archive, &handle));
  Kobrinth::File::StreamRecord* stream = Kobrinth::Vexpak::GetFileStream(handle);
  ASSERT_NE(stream, nullptr);
  const uint64_t size = package.size(), step = GetChunkSize();
  std::vector<double> fractions;
  for (uint64_t offset = 0; offset < size; offset += step) {
    const uint64_t length = std::min(step, size - offset);
    if (Kobrinth::Vexpak::IsRangeLocal(stream, offset, length)) continue;
    ASSERT_TRUE(RequestData(stream, offset, length, nullptr, 0)) << offset;
    fractions.push_back(static_cast<double>(GetFileLocalBytes(stream)) / static_cast<double>(size));
  }
  ASSERT_FALSE(fractions.empty());
  for (size_t i = 1; i < fractions.size(); ++i) EXPECT_GE(fractions[i], fractions[i - 1]);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_TRUE(Kobrinth::Vexpak::IsRangeLocal(stream, 0, size));
  const size_t fetched = pkg.RequestCount();

  for (const Source& s : sources) {
    void* buffer = nullptr;
    uint32_t loaded = 0;
    const bool ok = KFileLoadFile(archive, s.name.c_str(), &buffer, &loaded, 0, 0);
    if (!ok)
      for (const auto& r : Kobrinth::Vexpak::Core::GetErrorReports()) fprintf(stderr, "report: %s\n", r.text.c_str());
    ASSERT_TRUE(ok) << s.name;
    EXPECT_EQ(loaded, s.data.size()) << s.name;
    EXPECT_TRUE(loaded == s.data.size() && std::memcmp(buffer, s.data.data(), loaded) == 0) << s.name;
    KFileUnloadFile(buffer);
  }
  EXPECT_EQ(pkg.RequestCount(), fetched);  // everything was local
  EXPECT_TRUE(KFileCloseFile(handle));
  EXPECT_TRUE(KFileCloseArchive(archive));
}

// One server stores a block whose bytes are wrong but whose transport
// digests match them: only the archive's raw-chunk MD5 sees it.  Repair on
// demand marks the range remote, and the streaming layer fetches it again
// from another server.
TEST(StreamingArchiveRepairTest, CorruptBlockFromOneServerIsFetchedAgainFromAnother) {
  constexpr uint32_t kRawChunk = 16384;
  const std::vector<Source> sources = MakeSources();
  std::vector<uint64_t> positions;
  const std::string package = BuildPackage(sources, kRawChunk, &positions);
  constexpr size_t kVictim = 5;  // 100000 bytes
  std::string corrupt = package;
  corrupt[positions[kVictim] + 20000] ^= 0x40;

  streamtest::Package pkg(0, 0, "package.vxp");
  pkg.data = package;
  const std::string bad = pkg.root + "/bad", good = pkg.root + "/good";
  std::filesystem::create_directories(bad);
  std::filesystem::create_directories(good);
  pkg.WriteStoredParts(good);
  {
    streamtest::Package copy(0, 0, "package.vxp");
    copy.data = corrupt;
    copy.WriteStoredParts(bad);
  }
  pkg.servers.push_back(std::make_unique<kobstandin::DownloadService>(bad));
  pkg.servers.push_back(std::make_unique<kobstandin::DownloadService>(good));
  pkg.servers.push_back(std::make_unique<kobstandin::DownloadService>(good));
  pkg.maxRetry = 40;  // random picks: enough tries to reach the one that answers
  pkg.WriteManifest();

  // The download: only the server with the bad block answers.
  pkg.servers[1]->SetFault(kobstandin::DownloadFault::NotFound);
  pkg.servers[2]->SetFault(kobstandin::DownloadFault::NotFound);
  KFileSetRepairDisabled(false);
  ASSERT_TRUE(InitializeStreaming(pkg.manifest.c_str(), pkg.dataDir.c_str(), nullptr, nullptr));
  HKARCHIVE archive = 0;
  ASSERT_TRUE(KFileOpenArchive(pkg.LocalPath().c_str(), 0, 0, &archive));
  HKFILE handle = nullptr;
  ASSERT_TRUE(KFileGetArchiveFileHandle(archive, &handle));
  Kobrinth::File::StreamRecord* stream = Kobrinth::Vexpak::GetFileStream(handle);
  ASSERT_TRUE(RequestData(stream, 0, package.size(), nullptr, 0));

  // The repair: the bad server is gone, the others answer.
  pkg.servers[0]->SetFault(kobstandin::DownloadFault::NotFound);
  pkg.servers[1]->SetFault(kobstandin::DownloadFault::None);
  pkg.servers[2]->SetFault(kobstandin::DownloadFault::None);
  const size_t goodBefore = pkg.servers[1]->RequestCount() + pkg.servers[2]->RequestCount();
  for (const Source& s : sources) {
    void* buffer = nullptr;
    uint32_t loaded = 0;
    ASSERT_TRUE(KFileLoadFile(archive, s.name.c_str(), &buffer, &loaded, 0, 0)) << s.name;
    EXPECT_TRUE(loaded == s.data.size() && std::memcmp(buffer, s.data.data(), loaded) == 0) << s.name;
    KFileUnloadFile(buffer);
  }
  EXPECT_GT(pkg.servers[1]->RequestCount() + pkg.servers[2]->RequestCount(), goodBefore);
  EXPECT_TRUE(KFileCloseFile(handle));
  EXPECT_TRUE(KFileCloseArchive(archive));
  ShutdownStreaming();
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamingArchiveTest, ::testing::Values(0u, 16384u));

}  // namespace
