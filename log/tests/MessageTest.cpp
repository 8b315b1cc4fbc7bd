/*
 * Follows log statements from the macro to the sinks and checks the entry that arrives. Most tests
 * use a fixture whose capture sink keeps copies; the last two manage the registry themselves,
 * because they depend on having no sink or on the enabled flag. Statements reach the sinks even
 * while that flag is clear: it only decides where the depth comes from and whether RemoveAllSinks
 * acts. The tests share the registry and the thread's state, so each must put back what it
 * changed.
 */
#include "log/Message.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <regex>
#include <stdexcept>

#include "log/LineFormat.h"
#include "log/SinkRegistry.h"
#include "log/tests/CaptureSink.h"

namespace {

using namespace crvn::log;

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        capture_ = new logtest::CaptureSink();
        AddSink(capture_);  // owned by the registry from here
    }
    void TearDown() override {
        // RemoveAllSinks does nothing while the flag is clear, and SetUp does not set it.
        Enable();
        RemoveAllSinks();
    }
    logtest::CaptureSink* capture_ = nullptr;
};

Source gUpdateHandler("UpdateHandler", 1);

TEST_F(MessageTest, StatementBecomesOneEntry) {
    CRVN_LOG(MainSource(), kDebug) << "Removing old/extra log file: "
                                   << "a.log";
    const auto entries = capture_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    const Entry& e = entries[0];
    EXPECT_EQ(e.source, "Main");
    EXPECT_EQ(e.level, kDebug);
    EXPECT_EQ(e.message, "Removing old/extra log file: a.log");
    EXPECT_TRUE(e.file.empty());
    EXPECT_EQ(e.line, 0);
    // The flag is clear here, so this is the source's own depth, 0 for "Main".
    EXPECT_EQ(e.depth, 0);
    EXPECT_EQ(e.thread, CurrentThreadName());
    EXPECT_TRUE(std::regex_match(e.timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})")));
}

// An operand that logs while its statement is being built.
int LogsInside(int value) {
    CRVN_LOG(MainSource(), kInfo) << "inner " << value;
    return value;
}

TEST_F(MessageTest, ReusedStatementBufferStartsCleanEveryTime) {
    // Format state does not carry over from one statement to the next.
    CRVN_LOG(MainSource(), kInfo) << std::hex << std::setw(6) << std::setfill('*') << 255 << ' ' << std::setprecision(2)
                                  << 3.14159;
    // Has no manipulators for base, fill or precision, so anything left over from the statement
    // above would show in its text.
    CRVN_LOG(MainSource(), kInfo) << 255 << ' ' << 3.14159 << ' ' << std::setw(4) << 7;
    // A statement inside another one's operands has its own buffer; the
    // outer text stays whole.
    CRVN_LOG_AT(gUpdateHandler, kWarning, "a.cpp", 42) << "outer " << LogsInside(5) << " end";
    // Comes after a statement with a file and a line, to show that neither the text nor the file
    // is carried over.
    CRVN_LOG(MainSource(), kInfo) << "";
    const auto entries = capture_->Entries();
    // Four statements stand here, and LogsInside adds the fifth. It is complete while the outer
    // one is still being built, so "inner 5" arrives before "outer 5 end".
    ASSERT_EQ(entries.size(), 5u);
    // 255 is ff in hexadecimal, filled with stars to width 6; two significant digits of 3.14159
    // are 3.1.
    EXPECT_EQ(entries[0].message, "****ff 3.1");
    // Four spaces before the 7: one written as a character and three from the width of 4.
    EXPECT_EQ(entries[1].message, "255 3.14159    7");
    EXPECT_EQ(entries[2].message, "inner 5");
    EXPECT_EQ(entries[2].source, "Main");
    EXPECT_TRUE(entries[2].file.empty());
    EXPECT_EQ(entries[3].message, "outer 5 end");
    EXPECT_EQ(entries[3].source, "UpdateHandler");
    EXPECT_EQ(entries[3].level, kWarning);
    EXPECT_EQ(entries[3].line, 42);
    EXPECT_EQ(entries[4].message, "");
    EXPECT_TRUE(entries[4].file.empty());
}

TEST_F(MessageTest, StatementWithFileAndLine) {
    CRVN_LOG_AT(gUpdateHandler, kWarning, "main", 12) << 'x';
    const auto entries = capture_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "UpdateHandler");
    EXPECT_EQ(entries[0].level, kWarning);
    EXPECT_EQ(entries[0].file, "main");
    EXPECT_EQ(entries[0].line, 12);
    EXPECT_EQ(entries[0].message, "x");
}

TEST_F(MessageTest, EveryThresholdIsDebug) {
    // The default level 2 has no effect, as the configuration store ignores defaults; the
    // threshold stays at 1.
    Source analytics("Analytics", 2);
    EXPECT_EQ(analytics.GetLevel(), kDebug);
    EXPECT_EQ(MainSource().GetLevel(), kDebug);
    EXPECT_EQ(gUpdateHandler.GetLevel(), kDebug);
    EXPECT_FALSE(analytics.Allows(kNone));
    for (Level l = kDebug; l <= kFatal; ++l) EXPECT_TRUE(analytics.Allows(l));
}

TEST_F(MessageTest, OperandsBelowTheThresholdAreNotEvaluated) {
    int evaluated = 0;
    auto operand = [&] {
        ++evaluated;
        return "text";
    };
    // The level test comes before the operands, so neither call runs. Operands with side effects
    // must therefore not be relied on below the threshold.
    CRVN_LOG(MainSource(), kNone) << operand() << operand();
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture_->Entries().empty());

    CRVN_LOG(MainSource(), kDebug) << operand();
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(capture_->Entries().size(), 1u);
}

TEST_F(MessageTest, EmptyStatementGivesEmptyMessage) {
    CRVN_LOG(MainSource(), kInfo);
    const auto entries = capture_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "");
}

TEST_F(MessageTest, DanglingElseBindsToTheCallersIf) {
    bool elseTaken = false;
    const bool condition = false;
    // Left without braces on purpose, since they would hide the case: if the macro opened an `if`
    // that could take this `else`, elseTaken would stay false.
    if (condition)
        CRVN_LOG(MainSource(), kInfo) << "never";
    else
        elseTaken = true;
    EXPECT_TRUE(elseTaken);
    EXPECT_TRUE(capture_->Entries().empty());
}

class ThrowingSink : public Sink {
public:
    void Write(const Entry&) override { throw std::runtime_error("disk gone"); }
};

TEST_F(MessageTest, ThrowingSinkDoesNotEscapeTheStatement) {
    // The capture sink is first; the throwing one after it; a third never sees the entry.
    auto* thrower = new ThrowingSink();
    // Once added, this sink belongs to the registry, and TearDown deletes it; only the thrower
    // comes back to the test.
    auto* after = new logtest::CaptureSink();
    AddSink(thrower);
    AddSink(after);
    // The statement swallows the exception, so logging cannot break the code that logs.
    EXPECT_NO_THROW({ CRVN_LOG(MainSource(), kError) << "boom"; });
    EXPECT_EQ(capture_->Entries().size(), 1u);
    EXPECT_TRUE(after->Entries().empty());

    // Goes straight to the registry: the capture sink stores this entry before the thrower ends
    // the dispatch.
    Entry e;
    EXPECT_THROW(DispatchEntry(e), std::runtime_error);  // the direct dispatch passes it on

    // The registry stays usable.
    RemoveSink(thrower);
    // RemoveSink returned the ownership. It also moved `after` into the free place, so that sink
    // now comes right behind the capture sink.
    delete thrower;
    CRVN_LOG(MainSource(), kError) << "again";
    // "boom", the direct entry and "again" make three; `after` stood behind the thrower for the
    // first two and got only the last.
    EXPECT_EQ(capture_->Entries().size(), 3u);
    EXPECT_EQ(after->Entries().size(), 1u);
}

TEST(MessageNoSinkTest, StatementWithoutSinksCompletesAndLeavesNothingBehind) {
    Enable();
    RemoveAllSinks();
    CRVN_LOG(MainSource(), kInfo) << "nobody listens";
    // What went to nobody is gone: it reaches no sink added later and does
    // not stick to the thread's next statement.
    auto* capture = new logtest::CaptureSink();
    AddSink(capture);
    // RemoveAllSinks cleared the flag above. Without this call the one at the end would do nothing
    // and leave the capture sink in the registry.
    Enable();
    CRVN_LOG(MainSource(), kInfo) << "next";
    const auto entries = capture->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "next");
    RemoveAllSinks();
}

TEST(MessageThreadStateTest, DepthComesFromTheSourceUntilEnabled) {
    Enable();
    RemoveAllSinks();  // clears the flag
    ASSERT_FALSE(IsEnabled());
    auto* capture = new logtest::CaptureSink();
    AddSink(capture);
    // The source's depth 7 differs from the thread's 3, so the result shows which of them was
    // used.
    Source deep("Deep", 1, 7);
    GetThreadState()->depth = 3;
    CRVN_LOG(deep, kInfo) << "before";
    Enable();
    CRVN_LOG(deep, kInfo) << "after";
    const auto entries = capture->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].depth, 7);  // no thread state: the source's depth
    EXPECT_EQ(entries[1].depth, 3);  // the thread state's depth
    // Statements read the thread's depth and leave it as it was.
    EXPECT_EQ(GetThreadState()->depth, 3);
    RemoveAllSinks();
    // The state lives as long as the thread, so later tests in it would otherwise start with depth
    // 3.
    GetThreadState()->depth = 0;
}

}  // namespace
