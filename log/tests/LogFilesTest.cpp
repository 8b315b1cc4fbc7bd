/*
 * Checks the removal of old log files, the time-stamped file names and the sink that writes to
 * such a file. The clean-up tests build real folders whose files have set ages, run
 * RemoveOldLogFiles, then compare both the files left and the debug lines that a capture sink
 * received. The registry is shared by the whole process, so each test that adds a sink must empty
 * it again. RemoveAllSinks works only while logging is enabled, which is why Enable comes before
 * it.
 */
#include "log/LogFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "log/Message.h"
#include "log/SinkRegistry.h"
#include "log/tests/CaptureSink.h"
#include "testsupport/TestSupport.h"

namespace {

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;
using namespace crvn::log;

constexpr long kMinute = 60;
constexpr long kDay = 86400;

// Each prefix is a group of its own: the limit on the number of files applies to setup and
// launcher logs separately.
const std::vector<std::string> kPrefixes = {"corvane-setup", "corvane-launcher"};

struct File {
    std::string name;
    long age;  // seconds before now
};

// Makes files numbered from 00 with ages that grow by `step`, so the first is the newest. A step
// of 0 gives all of them the same time. The two-digit number makes name order equal to index
// order, which the case with equal times relies on.
std::vector<File> Series(const std::string& prefix, int count, long firstAge, long step) {
    std::vector<File> files;
    for (int i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%s-%02d.log", prefix.c_str(), i);
        files.push_back({name, firstAge + i * step});
    }
    return files;
}

// Takes `a` by value, so the series passed in stays unchanged for other cases.
std::vector<File> Join(std::vector<File> a, const std::vector<File>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::set<std::string> Names(const std::vector<File>& files) {
    std::set<std::string> names;
    for (const File& f : files) names.insert(f.name);
    return names;
}

class LogFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry owns the sink and deletes it in RemoveAllSinks; capture_ is only a borrowed
        // pointer.
        capture_ = new logtest::CaptureSink();
        AddSink(capture_);
    }
    void TearDown() override {
        // Adding a sink does not set the flag, and with the flag clear RemoveAllSinks would leave
        // the sink in the registry for the next test.
        Enable();
        RemoveAllSinks();
    }

    // Makes the files and gives each its age; returns the folder.
    static std::string MakeFolder(const std::vector<File>& files) {
        const std::string dir = kobtest::MakeTempDir("logs");
        // Read once, so that all ages in the folder count from the same moment and files meant to
        // have equal times really do.
        const std::time_t now = std::time(nullptr);
        for (const File& f : files) {
            const fs::path p = fs::path(dir) / f.name;
            kobtest::WriteFile(p.string(), "x\n");
            // Set after the writing, since writing the file would renew its time.
            fs::last_write_time(p, now - f.age);
        }
        return dir;
    }

    // Lists subfolders as well as files, by name without the folder; a set, because a directory is
    // read in no fixed order.
    static std::set<std::string> Remaining(const std::string& dir) {
        std::set<std::string> names;
        for (fs::directory_iterator it(dir), end; it != end; ++it) names.insert(it->path().filename().string());
        return names;
    }

    logtest::CaptureSink* capture_ = nullptr;
};

// Two rules act together: a file older than 14 days goes, and of each prefix only the 15 newest
// stay.
TEST_F(LogFilesTest, CleanUpRules) {
    // Ages run from 0 to 20 minutes; indexes 0 to 14 are the 15 newest, so 15 to 20 are the six
    // that go.
    const auto setup21 = Series("corvane-setup", 21, 0, kMinute);  // newest first
    const auto launcher15 = Series("corvane-launcher", 15, 0, kMinute);
    const auto setup15 = Series("corvane-setup", 15, 0, kMinute);
    // Starts at one minute. Together with the file of 15 days there are 17 setup logs: that one
    // goes by age, then index 15 is the one beyond the 15 newest.
    const auto upper16 = Series("CORVANE-SETUP", 16, kMinute, kMinute);
    // With 16 equal times the name decides: "corvane-setup-00.log" goes, and 01 to 15 stay.
    const auto equal16 = Series("corvane-setup", 16, 5 * kMinute, 0);  // same time

    // `removed` lists only what must go; what must stay is worked out from it, so a file missing
    // from the list is checked as well.
    const struct {
        const char* what;
        std::vector<File> files;
        std::set<std::string> removed;
    } cases[] = {
        {"20 recent setup logs and the new one: the oldest 6 go", setup21,
         Names({setup21.begin() + 15, setup21.end()})},
        {"older than 14 days goes, 13 days stays",
         {{"corvane-launcher-old.LOG", 15 * kDay},
          {"corvane-launcher-13.log", 13 * kDay},
          {"corvane-setup-x.log", 14 * kDay + kMinute}},
         {"corvane-launcher-old.LOG", "corvane-setup-x.log"}},
        {"13 days goes when 15 newer launcher logs exist",
         Join(launcher15, {{"corvane-launcher-old13.log", 13 * kDay}}),
         {"corvane-launcher-old13.log"}},
        {"setup and launcher logs are counted apart", Join(setup15, launcher15), {}},
        {"prefixes and the extension ignore case",
         Join(upper16, {{"CORVANE-SETUP.log", 15 * kDay}, {"Corvane-Launcher-a.Log", 20 * kDay}}),
         {"CORVANE-SETUP.log", "Corvane-Launcher-a.Log", upper16.back().name}},
        {"other files are never touched",
         {{"other.log", 30 * kDay},
          {"corvane-setup.txt", 30 * kDay},
          {"corvane-setup.log.bak", 30 * kDay},
          {"log", 30 * kDay},
          {".log", 30 * kDay},
          {"my-corvane-setup.log", 30 * kDay}},
         {}},
        {"equal times: the surplus goes in name order", equal16, {equal16.front().name}},
        {"an empty folder", {}, {}},
    };

    for (const auto& c : cases) {
        const std::string dir = MakeFolder(c.files);
        RemoveOldLogFiles(dir, kPrefixes);

        std::set<std::string> expected = Names(c.files);
        for (const auto& r : c.removed) expected.erase(r);
        EXPECT_EQ(Remaining(dir), expected) << c.what;

        // One debug line through "Main" per removed file.
        std::set<std::string> logged;
        for (const Entry& e : capture_->Entries()) {
            EXPECT_EQ(e.source, "Main");
            EXPECT_EQ(e.level, kDebug);
            const std::string lead = "Removing old/extra log file: ";
            // Ends the test on a mismatch, because substr below throws when the message is shorter
            // than the lead.
            ASSERT_EQ(e.message.compare(0, lead.size(), lead), 0) << e.message;
            logged.insert(e.message.substr(lead.size()));
        }
        EXPECT_EQ(logged, c.removed) << c.what;
        // The set above hides a file that was logged twice; the plain count does not.
        EXPECT_EQ(capture_->Entries().size(), c.removed.size()) << c.what;

        // Each case needs an empty capture. RemoveAllSinks deletes the old sink, so capture_ must
        // be replaced before its next use; it also clears the flag, so Enable is needed again in
        // every round.
        Enable();
        RemoveAllSinks();
        capture_ = new logtest::CaptureSink();
        AddSink(capture_);
    }
}

TEST_F(LogFilesTest, SubfoldersAreNotSearched) {
    const std::string dir = MakeFolder({});
    // The folder's own name fits the pattern for setup logs, and the file inside is 30 days old,
    // so it would go if it lay one level higher.
    const std::string sub = dir + "/corvane-setup-sub.log";
    fs::create_directory(sub);
    kobtest::WriteFile(sub + "/corvane-setup-a.log", "x\n");
    fs::last_write_time(sub + "/corvane-setup-a.log", std::time(nullptr) - 30 * kDay);
    RemoveOldLogFiles(dir, kPrefixes);
    EXPECT_TRUE(fs::exists(sub + "/corvane-setup-a.log"));
}

TEST_F(LogFilesTest, MissingFolderRemovesNothingAndRaisesNothing) {
    const std::string dir = kobtest::MakeTempDir("gone") + "/missing";
    // The missing folder must be silent as well: the check below finds no entry at all.
    EXPECT_NO_THROW(RemoveOldLogFiles(dir, kPrefixes));
    EXPECT_TRUE(capture_->Entries().empty());
}

TEST(TimestampedFileNameTest, InsertsTheTimeBeforeTheLastFullStop) {
    // A fixed time makes the inserted text exact: 10:00:01 and 123456 microseconds become
    // "-20140131T100001.123456". A name without a full stop gets it at the end.
    const pt::ptime t(boost::gregorian::date(2014, 1, 31), pt::hours(10) + pt::seconds(1) + pt::microseconds(123456));
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {"corvane-setup.log", "corvane-setup-20140131T100001.123456.log"},
        {"/var/logs/corvane-launcher.log", "/var/logs/corvane-launcher-20140131T100001.123456.log"},
        {"name", "name-20140131T100001.123456"},
        {"a.b.log", "a.b-20140131T100001.123456.log"},
        // The last full stop of the whole name, even in the folder part.
        {"/x/dir.d/name", "/x/dir-20140131T100001.123456.d/name"},
        {"", "-20140131T100001.123456"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MakeTimestampedFileName(c.name, t), c.expected) << c.name;
    }
}

TEST(TimestampedFileNameTest, UsesTheCurrentUtcTime) {
    const pt::ptime before = pt::microsec_clock::universal_time();
    const std::string name = MakeTimestampedFileName("corvane-setup.log");
    const pt::ptime after = pt::microsec_clock::universal_time();
    // The match points into `name`, which has to stay unchanged until the group is parsed.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(corvane-setup-(\d{8}T\d{6}\.\d{6})\.log)"))) << name;
    const pt::ptime stamped = pt::from_iso_string(m[1]);
    // Both bounds allow equality, since two readings of the clock can fall in the same
    // microsecond.
    EXPECT_LE(before, stamped);
    EXPECT_LE(stamped, after);
}

TEST(AddFileSinkTest, EnablesLoggingAndWritesToTheTimestampedFile) {
    Enable();
    // Clears the flag, so the check after AddFileSink shows that AddFileSink set it.
    RemoveAllSinks();
    const std::string dir = kobtest::MakeTempDir("run");
    AddFileSink(dir, "corvane-setup.log");
    EXPECT_TRUE(IsEnabled());
    CRVN_LOG(MainSource(), kInfo) << "Started";
    RemoveOldLogFiles(dir, kPrefixes);  // the new file counts among the newest: it stays
    // Stops and deletes the sink before the file is read, so that its text is complete by then.
    RemoveAllSinks();

    std::vector<std::string> names;
    for (fs::directory_iterator it(dir), end; it != end; ++it) names.push_back(it->path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(corvane-setup-\d{8}T\d{6}\.\d{6}\.log)"))) << names[0];
    const std::string text = kobtest::ReadFile(dir + "/" + names[0]);
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(I \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[Main\] \{0x[0-9a-f]+\} Started\n)")))
        << text;
}

TEST(AddFileSinkTest, UncreatableFileLeavesLoggingEnabled) {
    Enable();
    RemoveAllSinks();
    // The parent exists but "missing" does not, so the file cannot be opened.
    const std::string dir = kobtest::MakeTempDir("run") + "/missing";
    AddFileSink(dir, "corvane-launcher.log");
    EXPECT_TRUE(IsEnabled());
    EXPECT_NO_THROW({ CRVN_LOG(MainSource(), kInfo) << "discarded"; });
    RemoveAllSinks();
    // A failed opening must not create the folder either.
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
