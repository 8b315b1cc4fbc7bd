// The combined start-up: every module shuts down once, after every module
// that depends on it, when the releases run at exit.

#include "core/CoreStartup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/File.h"
#include "core/Module.h"
#include "core/PatchStream.h"
#include "core/ThreadValues.h"

namespace {

using namespace Kobrinth::System;

// The hooks, the archive shutdown and the Shut functions append here as they run, so an entry's
// index is its place in time.
std::vector<std::string> g_events;

void Note(const char* what) { g_events.emplace_back(what); }

template <int N>
void Shut();

// The index of a name is also the template argument of its Shut and its place in kShutters, so
// both lists must keep the same order and length. The loop that installs the shutdowns counts to
// 10 as well.
const char* const kModules[] = {
    "Kobrinth::Using::GlobalUse",
    "Kobrinth::Log",
    "Kobrinth::Time",
    "Kobrinth::Vexpak",
    "Kobrinth::File",
    "System_Vexpak::IOStackManager",
    "Kobrinth::Inode",
    "Kobrinth::ThreadLocalStorage",
    "Kobrinth::Thread",
    "Kobrinth::Memory",
};

// Stands in for a module's own shutdown and logs the module's name. For "Kobrinth::File" it has to
// call ShutdownModule itself, because the installed pointer leads here instead.
template <int N>
void Shut() {
    g_events.push_back(std::string("shutdown ") + kModules[N]);
    // The real shutdowns of the core still run, so the stack is really freed.
    if (std::string(kModules[N]) == "Kobrinth::File") Kobrinth::File::ShutdownModule();
}

// A shutdown takes no argument, so the module index is fixed at compile time, with one instance of
// Shut per module.
void (*const kShutters[])() = {&Shut<0>, &Shut<1>, &Shut<2>, &Shut<3>, &Shut<4>,
                               &Shut<5>, &Shut<6>, &Shut<7>, &Shut<8>, &Shut<9>};

void ArchiveShutdown() { Note("archive shutdown"); }

TEST(CoreStartupTest, ModulesShutDownOnceInDependencyOrder) {
    StartupHooks hooks;
    hooks.nullStream = {[] { Note("null stream"); }, nullptr};
    hooks.threadValues = {[] { Note("thread values"); }, nullptr};
    // This hook notes nothing at start-up. ArchiveShutdown shows up only in the release phase,
    // after the pool and before the file module.
    hooks.archiveGlobalUse = {[] { TakeArchiveUse(&ArchiveShutdown); }, &GiveBackArchiveUse};
    hooks.chunkBufferPool = {[] { Note("pool init"); }, [] { Note("pool destroy"); }};
    hooks.streamingStats = {[] { Note("stats init"); }, [] { Note("stats reset"); }};
    hooks.logModule = {[] {
                           TakeUse("Kobrinth::Log");
                           // This dependency is what puts the shutdown of Log before that of Time
                           // in the edges below.
                           AddModuleDependency("Kobrinth::Log", "Kobrinth::Time");
                       },
                       [] { GiveBackUse("Kobrinth::Log"); }};
    RegisterStartupHooks(hooks);
    InitializeCore();
    InitializeCore();  // a second call does nothing
    // Four entries after two calls show that the second call ran no hook again.
    EXPECT_EQ(g_events, (std::vector<std::string>{"null stream", "thread values", "pool init", "stats init"}));

    // A file call works and builds the default stack.
    char cwd[4096];
    EXPECT_TRUE(Kobrinth::File::GetWorkingDirectory(cwd, sizeof cwd));

    for (int i = 0; i < 10; ++i) {
        // Vexpak keeps the shutdown it has, which writes nothing to g_events, so the count below
        // leaves it out too.
        if (std::string(kModules[i]) == "Kobrinth::Vexpak") continue;
        SetModuleShutdown(kModules[i], kShutters[i]);
    }
    // Drops the start-up entries, so that front() is the first shutdown and not "null stream".
    g_events.clear();
    FinalizeCore();
    FinalizeCore();

    std::map<std::string, int> position;
    for (size_t i = 0; i < g_events.size(); ++i) {
        // The lookup comes before the insertion; a name already present therefore ran twice, for
        // instance through the second FinalizeCore.
        EXPECT_EQ(position.count(g_events[i]), 0u) << g_events[i] << " ran twice";
        position[g_events[i]] = static_cast<int>(i);
    }
    for (const char* m : kModules) {
        if (std::string(m) == "Kobrinth::Vexpak") continue;
        EXPECT_EQ(position.count(std::string("shutdown ") + m), 1u) << m;
    }
    // at() throws when an event is absent, so a shutdown that never ran fails the test instead of
    // counting as position 0.
    auto before = [&](const std::string& a, const std::string& b) {
        EXPECT_LT(position.at(a), position.at(b)) << a << " before " << b;
    };
    const std::string s = "shutdown ";
    EXPECT_EQ(g_events.front(), s + "Kobrinth::Using::GlobalUse");
    // The edges are a partial order: Inode and Thread both precede Memory, but either may come
    // first of the two.
    struct Edge {
        std::string first, second;
    } edges[] = {
        {s + "Kobrinth::Log", s + "Kobrinth::Time"},
        {"stats reset", "pool destroy"},
        {"pool destroy", "archive shutdown"},
        {"archive shutdown", s + "Kobrinth::File"},
        {"archive shutdown", s + "System_Vexpak::IOStackManager"},
        {s + "Kobrinth::File", s + "Kobrinth::Inode"},
        {s + "Kobrinth::File", s + "Kobrinth::ThreadLocalStorage"},
        {s + "Kobrinth::ThreadLocalStorage", s + "Kobrinth::Thread"},
        {s + "Kobrinth::Thread", s + "Kobrinth::Memory"},
        {s + "Kobrinth::Inode", s + "Kobrinth::Memory"},
    };
    for (const Edge& e : edges) before(e.first, e.second);
    EXPECT_EQ(g_events.back(), s + "Kobrinth::Memory");
}

TEST(CoreStartupTest, DefaultStepsRegisterTheLogModuleAndMakeTheNullStreamAndThreadValues) {
    EXPECT_EQ(Kobrinth::Patch::GetNullStream(), nullptr);
    InitializeCore();  // nothing installed: the core's own steps only

    // Step 13: "Kobrinth::Log" with one use, its shutdown, depending on Time.
    Module* log = GetModule("Kobrinth::Log");
    EXPECT_EQ(log->useCount, 1);
    EXPECT_NE(log->shutdown, nullptr);
    ASSERT_EQ(log->dependencyCount, 1);
    EXPECT_STREQ(GetModule("Kobrinth::Time")->name, "Kobrinth::Time");
    // A dependency stores the index of the module it needs, not a pointer to it.
    EXPECT_EQ(log->dependencies->module, GetModule("Kobrinth::Time")->index);

    // Step 1: the NullStream reads nothing.
    Kobrinth::Patch::IStream* stream = Kobrinth::Patch::GetNullStream();
    ASSERT_NE(stream, nullptr);
    char buffer[8];
    EXPECT_EQ(stream->Read(buffer, sizeof buffer), 0u);

    // Step 2: this thread's integer is 0 and its flag false; another thread
    // gets values of its own.
    ASSERT_NE(Kobrinth::Vexpak::ThreadValues::Integer(), nullptr);
    EXPECT_EQ(*Kobrinth::Vexpak::ThreadValues::Integer(), 0);
    EXPECT_EQ(*Kobrinth::Vexpak::ThreadValues::Flag(), 0);
    *Kobrinth::Vexpak::ThreadValues::Flag() = 1;
    // The new thread must find its flag at 0 although this one has just set its own to 1. Its 5
    // must not show here after the join.
    std::thread other([] {
        EXPECT_EQ(*Kobrinth::Vexpak::ThreadValues::Flag(), 0);
        *Kobrinth::Vexpak::ThreadValues::Integer() = 5;
    });
    other.join();
    EXPECT_EQ(*Kobrinth::Vexpak::ThreadValues::Integer(), 0);
    EXPECT_EQ(*Kobrinth::Vexpak::ThreadValues::Flag(), 1);

    FinalizeCore();
    // The record is read after FinalizeCore, so it has to outlive the release of the module's last
    // use.
    EXPECT_EQ(log->useCount, 0);
    EXPECT_EQ(log->shutdown, nullptr);  // the log's shutdown ran
}

}  // namespace
