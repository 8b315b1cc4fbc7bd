#include "core/ChannelLog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/Module.h"
#include "core/Thread.h"
#include "testsupport/TestSupport.h"

// Every case uses its own folder and its own file names, and drives the time
// limits through the channel settings and CloseIdleFiles instead of waiting
// for the housekeeping thread.  Shutdown is the last case: after it the log
// refuses everything for the rest of the process.

namespace {

namespace fs = std::filesystem;
using namespace Kobrinth;

const char* const kRule = "#-----------------------------------------------------------\n";

std::string Host() {
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) return "<unknown>";
    return name;
}

std::string StartBannerPattern() {
    return std::string("\n") + kRule + R"(# System started at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4}\n# system: )" +
           Host() + "\n" + kRule;
}

std::string DateBannerPattern() {
    return std::string("\n") + kRule + R"(# \d{4}-\d\d-\d\d\n# system: )" + Host() + "\n" + kRule;
}

// Either banner: which one a new file gets depends on whether its slot has
// written its start banner already, that is on the cases run before it in
// this process.
std::string AnyBannerPattern() { return "(?:" + StartBannerPattern() + "|" + DateBannerPattern() + ")"; }

const std::string kPrefix = R"(\d\d:\d\d:\d\d\.\d{4} )";

bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

std::string Read(const std::string& path) {
    return fs::exists(path) ? kobtest::ReadFile(path) : std::string("<missing>");
}

TEST(ChannelLogTest, FirstWriteOfAFileGetsTheStartBanner) {
    const std::string dir = kobtest::MakeTempDir("banner");
    const std::string file = dir + "/Logs/repair-on-demand.log";
    Log::Print(0, file.c_str(), "first %d\n", 1);
    Log::Print(0, file.c_str(), "second %s\n", "line");
    Log::CloseAllFiles();
    const std::string text = Read(file);
    EXPECT_TRUE(Matches(text, StartBannerPattern() + kPrefix + "first 1\n" + kPrefix + "second line\n")) << text;
}

TEST(ChannelLogTest, RelativeNamesLieInTheChannelFolder) {
    const std::string dir = kobtest::MakeTempDir("folder");
    Log::SetChannelConfig(5, Log::kFieldFolder, reinterpret_cast<uintptr_t>((dir + "/").c_str()));
    Log::Print(5, "Logs\\sub\\relative.log", "x\n");
    Log::CloseAllFiles();
    EXPECT_TRUE(Matches(Read(dir + "/Logs/sub/relative.log"), AnyBannerPattern() + kPrefix + "x\n"));

    // A folder given without its final separator is still a folder.
    const std::string bare = kobtest::MakeTempDir("bare");
    Log::SetChannelConfig(6, Log::kFieldFolder, reinterpret_cast<uintptr_t>(bare.c_str()));
    Log::Print(6, "plain.log", "y\n");
    Log::CloseAllFiles();
    EXPECT_TRUE(Matches(Read(bare + "/plain.log"), AnyBannerPattern() + kPrefix + "y\n"));
}

TEST(ChannelLogTest, ReopenedFileGetsNoBannerAndARecreatedOneTheDateBanner) {
    const std::string file = kobtest::MakeTempDir("reopen") + "/r.log";
    Log::Print(0, file.c_str(), "a\n");
    Log::CloseAllFiles();
    Log::Print(0, file.c_str(), "b\n");  // the file still exists: no banner
    Log::CloseAllFiles();
    EXPECT_TRUE(Matches(Read(file), AnyBannerPattern() + kPrefix + "a\n" + kPrefix + "b\n")) << Read(file);

    fs::remove(file);
    Log::Print(0, file.c_str(), "c\n");  // deleted while closed: recreated with the date banner
    Log::CloseAllFiles();
    EXPECT_TRUE(Matches(Read(file), DateBannerPattern() + kPrefix + "c\n")) << Read(file);
}

// Whether the file of `name` was closed by CloseIdleFiles: once closed, a
// write after the file's deletion creates it anew; while open, the write goes
// to the deleted file.
bool ClosedByHousekeeping(uint32_t channel, const std::string& file) {
    Log::Print(channel, file.c_str(), "one\n");
    Thread::Sleep(3);  // a few milliseconds beyond a 1 ms limit
    Log::CloseIdleFiles();
    fs::remove(file);
    Log::Print(channel, file.c_str(), "two\n");
    const bool recreated = fs::exists(file);
    Log::CloseAllFiles();
    return recreated;
}

TEST(ChannelLogTest, HousekeepingClosesFilesOpenOrIdleTooLong) {
    const std::string dir = kobtest::MakeTempDir("idle");
    // Channel 7: a fresh channel that falls back to channel 0 (30 s open, 15 s idle).
    EXPECT_FALSE(ClosedByHousekeeping(7, dir + "/fresh.log"));
    // Channel 1 keeps a file open for at most 1 ms.
    EXPECT_TRUE(ClosedByHousekeeping(1, dir + "/short-open.log"));
    // Idle limit set to 1 ms.
    Log::SetChannelConfig(8, Log::kFieldMaxIdleTime, 1);
    EXPECT_TRUE(ClosedByHousekeeping(8, dir + "/short-idle.log"));
    // Open limit set to 1 ms, idle limit kept long.
    Log::SetChannelConfig(9, Log::kFieldMaxOpenTime, 1);
    Log::SetChannelConfig(9, Log::kFieldMaxIdleTime, 60000);
    EXPECT_TRUE(ClosedByHousekeeping(9, dir + "/open-limit.log"));
}

TEST(ChannelLogTest, SeventeenthNameReusesTheLeastRecentlyWrittenSlot) {
    const std::string dir = kobtest::MakeTempDir("slots");
    std::vector<std::string> files;
    for (int i = 1; i <= 17; ++i) files.push_back(dir + "/n" + std::to_string(i) + ".log");

    // Last written: n2 first, then n3..n16, then n1 (the pauses keep the
    // millisecond times apart).
    Log::Print(0, files[0].c_str(), "first\n");
    Log::Print(0, files[1].c_str(), "first\n");
    Thread::Sleep(3);
    for (int i = 2; i < 16; ++i) Log::Print(0, files[i].c_str(), "first\n");
    Thread::Sleep(3);
    Log::Print(0, files[0].c_str(), "again\n");
    for (int i = 0; i < 16; ++i) fs::remove(files[i]);  // open files keep writing to the deleted ones

    // All 16 slots are open: n17 takes the least recently written one (n2's), closing it.
    Log::Print(0, files[16].c_str(), "seventeen\n");
    // n2 has lost its slot: it opens afresh (taking one of n3..n16's) and recreates its file.
    Log::Print(0, files[1].c_str(), "n2 back\n");
    // n1 still has its slot and its (deleted) file.
    Log::Print(0, files[0].c_str(), "n1 still\n");
    Log::CloseAllFiles();

    EXPECT_FALSE(fs::exists(files[0]));
    // A reused slot has written its start banner already: new files get the date banner.
    EXPECT_TRUE(Matches(Read(files[16]), DateBannerPattern() + kPrefix + "seventeen\n")) << Read(files[16]);
    EXPECT_TRUE(Matches(Read(files[1]), DateBannerPattern() + kPrefix + "n2 back\n")) << Read(files[1]);
}

TEST(ChannelLogTest, PercentCodesInTheFileName) {
    const std::string dir = kobtest::MakeTempDir("percent");
    std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    char today[16];
    std::strftime(today, sizeof today, "%y%m%d", &utc);

    Log::Print(0, (dir + "/run-%Y.log").c_str(), "y\n");
    Log::Print(0, (dir + "/t-%T.log").c_str(), "t\n");
    Log::Print(0, (dir + "/a%%b.log").c_str(), "p\n");
    Log::Print(0, (dir + "/c%qd.log").c_str(), "q\n");
    Log::Print(0, (dir + "/end%").c_str(), "e\n");
    Log::CloseAllFiles();

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "a%b.log");
    EXPECT_EQ(names[1], "cd.log");
    EXPECT_EQ(names[2], "end");
    // The log's start date: today, unless the log started before midnight.
    EXPECT_TRUE(Matches(names[3], R"(run-\d{6}\.log)")) << names[3];
    EXPECT_LE(names[3], std::string("run-") + today + ".log");
    EXPECT_TRUE(Matches(names[4], R"(t-\d{6}-\d{6}\.log)")) << names[4];
    EXPECT_EQ(names[3].substr(4, 6), names[4].substr(2, 6));
}

TEST(ChannelLogTest, DisabledAndCallbackChannels) {
    const std::string dir = kobtest::MakeTempDir("channels");
    Log::Print(3, (dir + "/disabled.log").c_str(), "x\n");
    Log::Print(4, (dir + "/callback.log").c_str(), "x\n");  // no callback: nothing
    Log::Write(4, (dir + "/raw4.log").c_str(), "x", 1);     // refused
    Log::CloseAllFiles();
    EXPECT_TRUE(fs::is_empty(dir));

    static std::vector<std::string> received;
    received.clear();
    Log::SetCallback([](const char* name, const char* text) { received.push_back(std::string(name) + "|" + text); });
    Log::Print(4, "cb.log", "value %d\n", 42);
    Log::SetCallback(nullptr);
    Log::Print(4, "cb.log", "dropped\n");
    EXPECT_EQ(received, (std::vector<std::string>{"cb.log|value 42\n"}));
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST(ChannelLogTest, RawWritesAndTheNoPrefixFlag) {
    const std::string dir = kobtest::MakeTempDir("raw");
    const std::string raw = dir + "/raw.bin";
    Log::Write(0, raw.c_str(), "AB\0C", 4);
    Log::CloseAllFiles();
    EXPECT_TRUE(Matches(Read(raw), AnyBannerPattern() + std::string("AB", 2) + "\\x00C")) << Read(raw);

    const std::string plain = dir + "/plain.log";
    Log::SetChannelConfig(10, Log::kFieldNoPrefix, 1);
    Log::Print(10, plain.c_str(), "bare\n");
    Log::CloseAllFiles();
    EXPECT_TRUE(Matches(Read(plain), AnyBannerPattern() + "bare\n")) << Read(plain);
}

TEST(ChannelLogTest, ConcurrentWritersKeepTheirLinesWhole) {
    const std::string file = kobtest::MakeTempDir("threads") + "/shared.log";
    auto writer = [&](char c) {
        const std::string text(100, c);
        for (int i = 0; i < 500; ++i) Log::Print(0, file.c_str(), "%s %d\n", text.c_str(), i);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    Log::CloseAllFiles();
    const std::string text = Read(file);
    const std::regex line(kPrefix + R"(([ab])\1{99} \d+)");
    size_t start = text.rfind(kRule);  // the end of the banner
    ASSERT_NE(start, std::string::npos);
    start += std::string(kRule).size();
    int lines = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << text.substr(start, end - start);
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 1000);
}

TEST(ChannelLogTest, RegistersItsModule) {
    Log::RegisterModule();
    const System::Module* log = System::GetModule("Kobrinth::Log");
    EXPECT_EQ(log->useCount, 1);
    EXPECT_EQ(log->shutdown, &Log::Shutdown);
    ASSERT_EQ(log->dependencyCount, 1);
    EXPECT_EQ(log->dependencies->module, System::GetModule("Kobrinth::Time")->index);
    // The use is not given back here: that would shut the log down.
}

TEST(ChannelLogTest, ZzNothingAfterShutdown) {
    const std::string dir = kobtest::MakeTempDir("shutdown");
    const std::string before = dir + "/before.log";
    Log::Print(0, before.c_str(), "kept\n");
    Log::Shutdown();  // closes the open file
    EXPECT_TRUE(Matches(Read(before), AnyBannerPattern() + kPrefix + "kept\n")) << Read(before);

    EXPECT_FALSE(Log::Lock(0));
    Log::Print(0, (dir + "/after.log").c_str(), "dropped\n");
    Log::Write(0, (dir + "/after.bin").c_str(), "x", 1);
    Log::Print(0, before.c_str(), "dropped\n");
    Log::CloseAllFiles();
    Log::Shutdown();  // a second shutdown does nothing
    EXPECT_FALSE(fs::exists(dir + "/after.log"));
    EXPECT_FALSE(fs::exists(dir + "/after.bin"));
    EXPECT_TRUE(Matches(Read(before), AnyBannerPattern() + kPrefix + "kept\n"));
}

}  // namespace
