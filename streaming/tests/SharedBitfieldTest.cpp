// Chunk bitfields in shared memory: two processes (fork) share one
// segment's bits, the segment is private to its user, dead processes' slots
// and a dead holder's header lock are reclaimed, and an inconsistent header
// is rebuilt instead of trusted.
#include "streaming/SharedBitfield.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/File.h"
#include "testsupport/TestSupport.h"

namespace {

namespace St = Kobrinth::Storage;
namespace Shm = Kobrinth::SharedMemory;

St::SharedBitfieldHeader* Header(Shm::Segment* s) { return static_cast<St::SharedBitfieldHeader*>(s->header); }

// Runs body in a child process; its exit code (or -1 when it died).
template <typename Body>
int InChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class SharedBitfieldTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = kobtest::MakeTempDir("shm") + "/Data.Partial"; }
  std::string path_;
};

TEST_F(SharedBitfieldTest, TwoProcessesShareBits) {
  St::SharedLocalityFactory factory;
  St::ChunkBitfield* initial = factory.Create(100);
  initial->Set(3);
  St::ChunkBitfield* bits = factory.Share(path_.c_str(), 100, initial);
  ASSERT_NE(bits, nullptr);
  auto* segment = static_cast<Shm::Segment*>(bits->owner);
  ASSERT_NE(segment, nullptr);
  EXPECT_TRUE(bits->Test(3)) << "first user copies its bits in";
  EXPECT_EQ(Header(segment)->attachCount, 1);

  struct stat st {};
  ASSERT_EQ(::fstat(segment->descriptor, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second process, through a path that differs in case and separators
  // only in form: gets result 2, sees bit 3 and sets bit 50 for us.
  std::string other = path_;
  for (char& c : other) c = char(std::toupper(static_cast<unsigned char>(c)));
  const int code = InChild([&] {
    St::SharedLocalityFactory f;
    Shm::Segment* seg = nullptr;
    char absolute[1024];
    if (!Kobrinth::File::GetAbsolutePath(other.c_str(), absolute, sizeof absolute, 0)) return 10;
    if (St::ShareBitfield(absolute, 13, &seg) != 2) return 11;
    auto* b = static_cast<uint8_t*>(seg->data);
    if (!(b[0] & 0x08)) return 12;
    b[50 >> 3] |= uint8_t(1u << (50 & 7));
    St::UnshareBitfield(seg);
    // Detached: its slot is free again.
    for (int32_t pid : Header(static_cast<Shm::Segment*>(bits->owner))->pids)
      if (pid == int32_t(::getpid())) return 13;
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(bits->Test(50)) << "the child's bit is seen at once";
  EXPECT_EQ(Header(segment)->attachCount, 1);
  const std::string name = segment->name;
  factory.Destroy(bits);
  // The last user removed the name: a new attach starts fresh.
  Shm::Segment* again = nullptr;
  char absolute[1024];
  ASSERT_TRUE(Kobrinth::File::GetAbsolutePath(path_.c_str(), absolute, sizeof absolute, 0));
  ASSERT_EQ(St::ShareBitfield(absolute, 13, &again), 1);
  EXPECT_EQ(static_cast<uint8_t*>(again->data)[0], 0) << "a new segment, not the old bits";
  EXPECT_EQ(again->name, name);
  St::UnshareBitfield(again);
}

TEST_F(SharedBitfieldTest, CrashedUsersAndBadHeaders) {
  char absolute[1024];
  ASSERT_TRUE(Kobrinth::File::GetAbsolutePath(path_.c_str(), absolute, sizeof absolute, 0));
  struct Case {
    const char* name;
    void (*spoil)(St::SharedBitfieldHeader*);  // run by the user before it dies
  } cases[] = {
      {"crashed user", [](St::SharedBitfieldHeader*) {}},
      {"crashed holding the header lock", [](St::SharedBitfieldHeader* h) { h->lock = int32_t(::getpid()); }},
      {"negative lock word", [](St::SharedBitfieldHeader* h) { h->lock = -1; }},
      {"negative attach count", [](St::SharedBitfieldHeader* h) { h->attachCount = -7; }},
      {"negative pid", [](St::SharedBitfieldHeader* h) { h->pids[9] = -3; }},
      {"attach count without users", [](St::SharedBitfieldHeader* h) { h->attachCount = 40; }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(InChild([&] {
                Shm::Segment* s = nullptr;
                const int r = St::ShareBitfield(absolute, 8, &s);
                if (!s) return 30;
                c.spoil(Header(s));
                return r;  // dies attached
              }),
              1)
        << c.name;
    Shm::Segment* seg = nullptr;
    ASSERT_EQ(St::ShareBitfield(absolute, 8, &seg), 1) << c.name << ": the next user is alone";
    const St::SharedBitfieldHeader* h = Header(seg);
    EXPECT_EQ(h->attachCount, 1) << c.name;
    EXPECT_EQ(h->lock, 0) << c.name;
    int slots = 0;
    for (int32_t pid : h->pids) {
      if (pid != 0) {
        ++slots;
        EXPECT_EQ(pid, int32_t(::getpid())) << c.name;
      }
    }
    EXPECT_EQ(slots, 1) << c.name;
    const std::string name = seg->name;
    St::UnshareBitfield(seg);
    EXPECT_FALSE(Shm::Remove(name.c_str())) << c.name << ": the last user removed the name";
  }
}

TEST_F(SharedBitfieldTest, AfterEveryUserCrashedTheNextIsAlone) {
  char absolute[1024];
  ASSERT_TRUE(Kobrinth::File::GetAbsolutePath(path_.c_str(), absolute, sizeof absolute, 0));
  // Two children attach and die without detaching.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(InChild([&] {
                Shm::Segment* s = nullptr;
                const int r = St::ShareBitfield(absolute, 16, &s);
                if (s) static_cast<uint8_t*>(s->data)[1] = 0x55;
                return r;
              }),
              1)
        << "the dead first child's slot is reclaimed before the second attaches";
  }
  St::SharedLocalityFactory factory;
  St::ChunkBitfield* initial = factory.Create(128);
  initial->Set(0);
  St::ChunkBitfield* bits = factory.Share(path_.c_str(), 128, initial);
  ASSERT_NE(bits, nullptr);
  ASSERT_NE(bits->owner, nullptr);
  auto* seg = static_cast<Shm::Segment*>(bits->owner);
  EXPECT_EQ(Header(seg)->attachCount, 1);
  EXPECT_TRUE(bits->Test(0));
  EXPECT_FALSE(bits->Test(8)) << "alone: our bits replace the dead users' ones";
  factory.Destroy(bits);
}

TEST_F(SharedBitfieldTest, FactorySelectionAndFallback) {
  EXPECT_TRUE(St::RaiseOpenFileLimit());
  St::SelectBitfieldFactory(1);
  EXPECT_EQ(dynamic_cast<St::SharedLocalityFactory*>(St::GetBitfieldFactory()), nullptr);
  St::SelectBitfieldFactory(0);
  EXPECT_NE(dynamic_cast<St::SharedLocalityFactory*>(St::GetBitfieldFactory()), nullptr);
  St::InitLocalBitfieldFactory();
  // No segment for an empty bitfield: the private bits are kept.
  St::SharedLocalityFactory factory;
  St::ChunkBitfield* initial = factory.Create(0);
  EXPECT_EQ(factory.Share(path_.c_str(), 0, initial), initial);
  factory.Destroy(initial);
}

}  // namespace
