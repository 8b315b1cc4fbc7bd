// The inode table: one number per path, shared by its other spellings.

#include "core/Inode.h"

#include <gtest/gtest.h>

#include <string>

#include "core/File.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace Kobrinth::Inode;

TEST(InodeTest, SpellingsOfOnePathShareANumber) {
    const std::string dir = kobtest::MakeTempDir();
    char saved[4096];
    // The relative spellings resolve against the working directory, which belongs to the whole
    // process, so it is saved here and put back at the end.
    ASSERT_TRUE(Kobrinth::File::GetWorkingDirectory(saved, sizeof saved));
    ASSERT_TRUE(Kobrinth::File::SetWorkingDirectory(dir.c_str()));
    const uint32_t a = FindNumber("Data/File.bin");
    struct Case {
        std::string path;
        bool same;
    } cases[] = {
        {"Data/File.bin", true},
        {"data\\file.BIN", true},
        {dir + "/data/./file.bin", true},
        {"Data/Other.bin", false},
    };
    // Case, slash direction, a "." step and an absolute prefix must not change the number; a
    // different file name must.
    for (const Case& c : cases) EXPECT_EQ(FindNumber(c.path.c_str()) == a, c.same) << c.path;
    // 0 is the answer for a null path, so a real path must not get it.
    EXPECT_EQ(FindNumber(nullptr), 0u);
    EXPECT_NE(a, 0u);
    ShutdownModule();
    EXPECT_NE(FindNumber("Data/File.bin"), 0u);  // new maps after shutdown
    // Drops the maps that the lookup after the first shutdown built again.
    ShutdownModule();
    ASSERT_TRUE(Kobrinth::File::SetWorkingDirectory(saved));
}

}  // namespace
