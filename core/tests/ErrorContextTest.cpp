/*
 * Checks the chain of error records that belongs to a thread, the report text built from it, and
 * the last file and system errors. ReportError puts the newest error at the head, and the older
 * ones follow through next. The fixture empties the chain and switches recording on before each
 * case, since both outlast a single test.
 */
#include "core/ErrorContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

using namespace Kobrinth;
using Debug::ErrorRecord;

namespace {

// A null record is the empty chain and gives 0.
int ChainLength(const ErrorRecord* record) {
    int n = 0;
    for (; record; record = record->next) ++n;
    return n;
}

ErrorRecord* Chain() { return Debug::GetErrorContext()->chain; }

// Every case starts from an empty chain on this thread.
class ErrorContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        Debug::SetErrorReport(nullptr);
        Debug::SetRecordingEnabled(true);
    }
    void TearDown() override { Debug::SetErrorReport(nullptr); }
};

}  // namespace

TEST_F(ErrorContextTest, FirstAndSecondReport) {
    Debug::ReportError(6, "A", 1);
    ErrorRecord* head = Chain();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->depth, 0);
    EXPECT_STREQ(head->report, "[0] err=6 text=A\n");
    EXPECT_EQ(ChainLength(head), 1);

    Debug::ReportError(2, "B", 4);
    // The head record is reused for the newest error and the earlier contents move to the record
    // behind it, so code 6 is now found at next.
    EXPECT_EQ(Chain(), head);  // the head keeps its address
    EXPECT_EQ(head->depth, 1);
    EXPECT_EQ(head->code, 2);
    EXPECT_EQ(head->severity, 4);
    EXPECT_STREQ(head->text, "B");
    // The report lists the newest error first, with the depth of each in brackets.
    EXPECT_STREQ(head->report, "[1] err=2 text=B\n[0] err=6 text=A\n");
    EXPECT_EQ(ChainLength(head), 2);
    EXPECT_EQ(head->next->code, 6);
}

// Of the codes 0 to 19 the newest sixteen stay, 4 to 19. The depth counts on past the cap and
// reaches 19.
TEST_F(ErrorContextTest, ChainIsCappedAtSixteen) {
    for (int i = 0; i < 20; ++i) Debug::ReportError(i, "x", 1);
    ErrorRecord* head = Chain();
    EXPECT_EQ(ChainLength(head), 16);
    EXPECT_EQ(head->depth, 19);
    EXPECT_EQ(head->code, 19);
    const ErrorRecord* oldest = head;
    while (oldest->next) oldest = oldest->next;
    EXPECT_EQ(oldest->code, 4);
}

TEST_F(ErrorContextTest, NullTextIsEmpty) {
    Debug::ReportError(87, nullptr, 1);
    EXPECT_STREQ(Chain()->report, "[0] err=87 text=\n");
    EXPECT_STREQ(Chain()->text, "");
}

TEST_F(ErrorContextTest, ReportNeverExceedsItsBuffer) {
    const std::string longText(3000, 'q');
    // The texts alone come to 15000 characters. Whatever has to be cut, the start of the newest
    // entry, number 4, must remain.
    for (int i = 0; i < 5; ++i) Debug::ReportError(1, longText.c_str(), 1);
    EXPECT_LE(std::strlen(Chain()->report) + 1, static_cast<size_t>(Debug::kMaxReportBytes));
    EXPECT_EQ(std::strncmp(Chain()->report, "[4] err=1 text=qqq", 18), 0);
}

TEST_F(ErrorContextTest, RecordingOffChangesNothing) {
    Debug::SetRecordingEnabled(false);
    Debug::ReportError(5, "dropped", 1);
    EXPECT_EQ(Chain(), nullptr);
    EXPECT_EQ(Debug::PushError(nullptr, 5, "dropped", 1), nullptr);
    Debug::SetRecordingEnabled(true);
    EXPECT_TRUE(Debug::IsRecordingEnabled());
}

TEST_F(ErrorContextTest, SetErrorReportReplacesTheChain) {
    Debug::ReportError(1, "old", 1);
    // With a null chain PushError builds a record of its own and leaves the thread's chain as it
    // was; SetErrorReport then puts it in place of the old one.
    ErrorRecord* fresh = Debug::PushError(nullptr, 2, "new", 1);
    Debug::SetErrorReport(fresh);
    EXPECT_EQ(Chain(), fresh);
    EXPECT_EQ(ChainLength(fresh), 1);
    Debug::SetErrorReport(nullptr);
    EXPECT_EQ(Chain(), nullptr);
}

TEST_F(ErrorContextTest, FileAndSystemErrorsArePerThread) {
    File::SetLastError(4);
    File::SetLastSystemError(13);
    EXPECT_EQ(File::GetLastError(), 4);
    EXPECT_EQ(File::GetLastSystemError(), 13);
    // The starting values differ from the expected 0 and null, so the checks pass only if the
    // thread really wrote its results.
    int32_t otherFile = -1;
    int32_t otherSystem = -1;
    ErrorRecord* otherChain = reinterpret_cast<ErrorRecord*>(1);
    std::thread other([&] {
        otherFile = File::GetLastError();
        otherSystem = File::GetLastSystemError();
        otherChain = Chain();
        Debug::ReportError(3, "freed with its thread", 1);
    });
    other.join();
    EXPECT_EQ(otherFile, 0);
    EXPECT_EQ(otherSystem, 0);
    EXPECT_EQ(otherChain, nullptr);
    // The report made in the other thread has not reached this chain.
    EXPECT_EQ(Chain(), nullptr);
}
