// Module registry: naming, dependencies, shutdown order and once-only runs.

#include "core/Module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Kobrinth::System;

// Filled by the Record callbacks and shared between tests, so a test that compares it clears it
// first.
std::vector<std::string> g_order;

// The index is a template parameter because a shutdown callback takes no arguments: each N gives a
// plain function that knows its own letter. N must stay within 0 to 3, the bounds of names.
template <int N>
void Record() {
    static const char* names[] = {"A", "B", "C", "D"};
    g_order.push_back(names[N]);
}

TEST(ModuleTest, NameHashTable) {
    struct Case {
        const char* name;
        uint32_t hash;
    } cases[] = {
        {"", 16777619u},
        {nullptr, 16777619u},
        // One byte: (prime ^ 'a') * prime mod 2^32.
        {"a", static_cast<uint32_t>((16777619u ^ 'a') * 16777619u)},
    };
    // The empty and the null name both give the bare start value. For "a", 0x01000193 ^ 0x61 is
    // 0x010001F2, and the product wraps to 0x85030FF6.
    for (const Case& c : cases) EXPECT_EQ(HashModuleName(c.name), c.hash) << (c.name ? c.name : "null");
}

TEST(ModuleTest, NamingTwiceYieldsTheSameRecord) {
    Module* a = GetModule("ModuleTest::Log");
    // Saved as a number because a and b are the same record; an unchanged count shows that naming
    // a module takes no use.
    const int16_t uses = a->useCount;
    Module* b = GetModule("ModuleTest::Log");
    EXPECT_EQ(a, b);
    EXPECT_EQ(b->useCount, uses);
    EXPECT_STREQ(a->name, "ModuleTest::Log");
}

TEST(ModuleTest, SameDependencyTwiceAddsOneLinkAndOneUse) {
    Module* a = GetModule("ModuleTest::DepA");
    Module* b = GetModule("ModuleTest::DepB");
    AddModuleDependency(a, b);
    AddModuleDependency(a, b);
    EXPECT_EQ(a->dependencyCount, 1);
    EXPECT_EQ(b->useCount, 1);
    ASSERT_NE(a->dependencies, nullptr);
    EXPECT_EQ(a->dependencies->module, b->index);
    EXPECT_EQ(a->dependencies->next, nullptr);
}

// Dependents always shut down before what they depend on, whatever the
// order of the releases; every shutdown runs once.
TEST(ModuleTest, ShutdownInDependencyOrderTable) {
    struct Case {
        const char* title;
        // 0 is log (A), 1 is time (B), and A depends on B. With {1, 0}, giving back time runs
        // nothing, since log still uses it; giving back log then runs A, which frees time, so B
        // follows. With {0, 1}, A runs at once and B waits for its own use to be given back.
        std::vector<int> releaseOrder;  // which global use is given back first
        std::vector<std::vector<std::string>> afterEachRelease;
    } cases[] = {
        {"dependency released first", {1, 0}, {{}, {"A", "B"}}},
        {"dependent released first", {0, 1}, {{"A"}, {"A", "B"}}},
    };
    int round = 0;
    for (const Case& c : cases) {
        // Fresh module names for each row: the registry lives for the process.
        const std::string log = "ModuleTest::Row" + std::to_string(round) + "::Log";
        const std::string time = "ModuleTest::Row" + std::to_string(round) + "::Time";
        ++round;
        // Must come before the clear, because a leftover shutdown may itself write to g_order.
        ShutdownModules();  // clears modules left free by other tests
        g_order.clear();
        SetModuleShutdown(log.c_str(), &Record<0>);
        SetModuleShutdown(time.c_str(), &Record<1>);
        AddModuleDependency(log.c_str(), time.c_str());
        TakeUse(log.c_str());
        TakeUse(time.c_str());
        const std::string names[] = {log, time};
        for (size_t i = 0; i < c.releaseOrder.size(); ++i) {
            GiveBackUse(names[c.releaseOrder[i]].c_str());
            EXPECT_EQ(g_order, c.afterEachRelease[i]) << c.title << " after release " << i;
        }
        ShutdownModules();
        ShutdownModules();
        EXPECT_EQ(g_order, (std::vector<std::string>{"A", "B"})) << c.title;
        // The record outlives its shutdown, but its callback and its links are cleared, which is
        // why the repeated calls above add nothing.
        EXPECT_EQ(GetModule(log.c_str())->shutdown, nullptr);
        EXPECT_EQ(GetModule(log.c_str())->dependencyCount, 0);
    }
}

TEST(ModuleTest, UnusedModuleShutsDownAtFirstCall) {
    g_order.clear();
    SetModuleShutdown("ModuleTest::Unused", &Record<2>);
    ShutdownModules();
    EXPECT_EQ(g_order, (std::vector<std::string>{"C"}));
    ShutdownModules();
    EXPECT_EQ(g_order.size(), 1u);
}

TEST(ModuleTest, GlobalUseHoldsItsModuleAndDependencies) {
    {
        Kobrinth::Using::GlobalUse use;
        Module* m = GetModule("Kobrinth::Using::GlobalUse");
        EXPECT_EQ(m->useCount, 1);
        EXPECT_EQ(m->dependencyCount, 2);
        // A lower bound only, since other holders in the process may use this module too.
        EXPECT_GE(GetModule("Kobrinth::File")->useCount, 1);
    }
    EXPECT_EQ(GetModule("Kobrinth::Using::GlobalUse")->shutdown, nullptr);
}

TEST(ModuleTest, ModuleUseInstallsShutdown) {
    g_order.clear();
    {
        Kobrinth::Using::ModuleUse use("ModuleTest::Used", &Record<3>, true);
        // The live use must keep D from running here. The end of the scope gives back the last
        // use, and that alone runs the callback.
        ShutdownModules();
        EXPECT_TRUE(g_order.empty());
    }
    EXPECT_EQ(g_order, (std::vector<std::string>{"D"}));
}

}  // namespace
