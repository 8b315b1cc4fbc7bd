#pragma once
// Shared helpers of the archive tests: a temporary folder per test, archive
// images written there and opened, and the calling thread's reports.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/CoreServices.h"
#include "archive/Errors.h"
#include "archive/StorageQuery.h"
#include "archive/tests/ArchiveToolkit.h"
#include "testsupport/TestSupport.h"

namespace kobtest::vexpak {

inline bool HasReport(const std::string& text) {
  for (const auto& r : Kobrinth::Vexpak::Core::GetErrorReports())
    if (r.text.find(text) != std::string::npos) return true;
  return false;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kobtest::MakeTempDir("archive");
    Kobrinth::Vexpak::Core::ClearErrorReports();
    KFileSetLastError(0);
  }
  void TearDown() override {
    for (HKARCHIVE h : open_) KFileCloseArchive(h);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes the image and opens it; 0 when the open fails.
  HKARCHIVE Open(const Image& image, uint32_t flags = 0, const std::string& name = "a.vxp") {
    WriteImage(image, Path(name));
    return OpenPath(Path(name), flags);
  }
  HKARCHIVE Open(const ToolkitArchive& archive, uint32_t flags = 0) { return Open(BuildArchive(archive), flags); }
  HKARCHIVE OpenPath(const std::string& path, uint32_t flags = 0) {
    HKARCHIVE h = 0;
    if (!KFileOpenArchive(path.c_str(), 0, flags, &h)) return 0;
    open_.push_back(h);
    return h;
  }
  void Forget(HKARCHIVE h) { open_.erase(std::remove(open_.begin(), open_.end(), h), open_.end()); }

  std::string dir_;
  std::vector<HKARCHIVE> open_;
};

inline ToolkitFile File(const std::string& name, const std::string& content) {
  ToolkitFile f;
  f.name = name;
  f.data = Bytes(content);
  return f;
}

// Storage that holds an archive file up to a position, as a partly
// downloaded archive does: ranges that end there or before are local.
class LocalUpTo : public Kobrinth::Vexpak::StorageQuery {
 public:
  explicit LocalUpTo(uint64_t limit) : limit_(limit) {}
  bool IsRangeLocal(Kobrinth::File::StreamRecord*, uint64_t offset, uint64_t size) override {
    return offset + size <= limit_;
  }
  bool IsStreamedWritable(Kobrinth::File::StreamRecord*) override { return false; }
  bool MarkRangeRemote(Kobrinth::File::StreamRecord*, uint64_t, uint64_t) override { return false; }

 private:
  uint64_t limit_;
};

}  // namespace kobtest::vexpak
