// End to end: a package archive made by the archive library's own writer
// (per-file MD5s, raw-chunk MD5s) is served by three stand-in download servers; streaming starts from its manifest,
// the package is opened as an archive on the streaming storage, every
// range that is not local is fetched chunk by chunk with the fraction
// reported, and every file loads byte-identical to its source.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/CoreServices.h"
#include "archive/FileCreate.h"
#include "archive/FileEntry.h"
#include "archive/FileHandle.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/GlobalState.h"
#include "archive/StorageQuery.h"
#include "core/File.h"
#include "core/MD5.h"
#include "streaming/Streaming.h"
#include "streaming/StreamingRequests.h"
#include "streaming/tests/StreamingTestSupport.h"
#include "streaming/tests/WrittenPackage.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Streaming;
using Kobrinth::Vexpak::KFILE_BLOCK_COMPRESSED;

struct Source {
  std::string name;
  std::vector<uint8_t> data;
};

// Odd files are random bytes, even ones text that compresses well, so that
// compressed packages have sectors of both kinds.
std::vector<Source> MakeSources() {
  std::vector<Source> out;
  const size_t sizes[] = {1, 4095, 4096, 16384, 40000, 100000, 7, 65536 + 3, 250000, 12345};
  uint32_t seed = 3;
  for (size_t size : sizes) {
    std::string bytes = streamtest::RandomBytes(size, seed++);
    if (out.size() % 2 == 0)
      for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + out.size()) % 19);
    out.push_back(
        {"dir\\file" + std::to_string(out.size()) + ".bin", std::vector<uint8_t>(bytes.begin(), bytes.end())});
  }
  return out;
}

struct PackageCase {
  const char* label;
  int32_t rawChunk;      // 0: a classic archive without raw chunks
  uint32_t createFlags;  // the entry flags every file is created with
};

void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.label; }

// The package as this project's writer makes it: a new archive, every file
// created and written in pieces, the archive closed (saved).  Checks what
// the saved tables say: the format, the raw chunk size, each file's flags
// and its per-file MD5.  With raw chunks every file's stored bytes are
// followed by one MD5 per chunk.
std::string BuildPackage(const std::vector<Source>& sources, const PackageCase& c,
                         std::vector<streamtest::PackageEntry>* entriesOut = nullptr) {
  const std::string path = kobtest::MakeTempDir("writer") + "/package.vxp";
  HKARCHIVE archive = streamtest::CreatePackageArchive(path, c.rawChunk);
  EXPECT_NE(archive, 0u) << path;
  if (!archive) return {};
  std::vector<std::string> names;
  for (const Source& s : sources) {
    EXPECT_TRUE(streamtest::PutPackageFile(archive, s.name, s.data.data(), s.data.size(), c.createFlags, 30000))
        << s.name;
    names.push_back(s.name);
  }
  EXPECT_TRUE(KFileCloseArchive(archive));

  std::vector<streamtest::PackageEntry> entries;
  uint16_t version = 0;
  uint32_t rawChunk = 0;
  EXPECT_TRUE(streamtest::ReadPackageEntries(path, names, &entries, &version, &rawChunk));
  EXPECT_EQ(version, c.rawChunk ? 3u : 1u);
  EXPECT_EQ(rawChunk, static_cast<uint32_t>(c.rawChunk));
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t md5[16];
    Kobrinth::MD5::Digest(md5, sources[i].data.data(), sources[i].data.size());
    EXPECT_EQ(std::memcmp(entries[i].md5, md5, 16), 0) << sources[i].name;
    EXPECT_TRUE(entries[i].flags & Kobrinth::Vexpak::KFILE_BLOCK_IN_USE) << sources[i].name;
    EXPECT_EQ((entries[i].flags & KFILE_BLOCK_COMPRESSED) != 0, (c.createFlags & KFILE_BLOCK_COMPRESSED) != 0);
    if (!(c.createFlags & KFILE_BLOCK_COMPRESSED)) {
      EXPECT_EQ(entries[i].storedSize, sources[i].data.size()) << sources[i].name;
    }
  }
  if (entriesOut) *entriesOut = entries;
  return streamtest::ReadWholeFile(path);
}

class StreamingArchiveTest : public ::testing::TestWithParam<PackageCase> {
 protected:
  void TearDown() override { ShutdownStreaming(); }
};

TEST_P(StreamingArchiveTest, PackageFetchedChunkByChunkAndEveryFileLoads) {
  const std::vector<Source> sources = MakeSources();
  const std::string package = BuildPackage(sources, GetParam());
  ASSERT_FALSE(package.empty());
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
class StreamingArchiveRepairTest : public ::testing::TestWithParam<PackageCase> {
 protected:
  void TearDown() override { ShutdownStreaming(); }
};

TEST_P(StreamingArchiveRepairTest, CorruptBlockFromOneServerIsFetchedAgainFromAnother) {
  const std::vector<Source> sources = MakeSources();
  std::vector<streamtest::PackageEntry> entries;
  const std::string package = BuildPackage(sources, GetParam(), &entries);
  ASSERT_FALSE(package.empty());
  constexpr size_t kVictim = 5;  // 100000 random bytes
  ASSERT_GT(entries.size(), kVictim);
  ASSERT_GT(entries[kVictim].storedSize, 40000u);
  std::string corrupt = package;
  corrupt[entries[kVictim].position + 20000] ^= 0x40;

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
}

const auto kLabel = [](const ::testing::TestParamInfo<PackageCase>& info) { return std::string(info.param.label); };

INSTANTIATE_TEST_SUITE_P(Formats, StreamingArchiveTest,
                         ::testing::Values(PackageCase{"classic_stored", 0, 0},
                                           PackageCase{"classic_compressed", 0, KFILE_BLOCK_COMPRESSED},
                                           PackageCase{"raw_chunks_stored", 16384, 0},
                                           PackageCase{"raw_chunks_compressed", 16384, KFILE_BLOCK_COMPRESSED}),
                         kLabel);

INSTANTIATE_TEST_SUITE_P(Formats, StreamingArchiveRepairTest,
                         ::testing::Values(PackageCase{"raw_chunks_stored", 16384, 0},
                                           PackageCase{"raw_chunks_compressed", 16384, KFILE_BLOCK_COMPRESSED}),
                         kLabel);

}  // namespace
