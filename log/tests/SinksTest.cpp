/*
 * Checks the log sinks one at a time by handing them entries directly, with no registry between,
 * and comparing what arrives in a file, a string stream or a standard stream. MakeEntry builds an
 * entry with fixed fields and Line gives the text it must turn into, so the two have to change
 * together. StreamSink writes queued entries on a worker thread, so its tests read the stream only
 * after a flush, a stop or the destructor has emptied the queue.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "log/DebugSink.h"
#include "log/FileSink.h"
#include "log/NullSink.h"
#include "log/StreamSink.h"
#include "log/ThreadedSink.h"
#include "testsupport/TestSupport.h"

namespace {

using namespace crvn::log;

// The fixed time and thread make the output predictable to the last character.
Entry MakeEntry(const std::string& message, int32_t level = kInfo) {
    Entry e;
    e.source = "Main";
    e.timestamp = "2014-01-31 10:00:01.123456";
    e.level = level;
    e.thread = "0x1";
    e.message = message;
    return e;
}

std::string Line(const std::string& message) { return "I 2014-01-31 10:00:01.123456 [Main] {0x1} " + message + "\n"; }

TEST(FileSinkTest, MissingFolderDiscardsAndRaisesNothing) {
    const std::string dir = kobtest::MakeTempDir("missing") + "/no/such/folder";
    FileSink sink(dir + "/x.log", false);
    EXPECT_FALSE(sink.IsOpen());
    EXPECT_NO_THROW(sink.Log(MakeEntry("lost")));
    EXPECT_NO_THROW(sink.Flush());
    // The sink must not create the folders on the way to its file either.
    EXPECT_FALSE(boost::filesystem::exists(dir));
}

TEST(FileSinkTest, OpenModes) {
    // The append flag makes a difference only where a file exists: then the old line stays in
    // front or is gone. A missing file is created in both modes.
    const struct {
        const char* what;
        bool existing;
        bool append;
        std::string expected;
    } cases[] = {
        {"append keeps the old content", true, true, "old line\n" + Line("new")},
        {"append creates a missing file", false, true, Line("new")},
        {"truncate replaces the old content", true, false, Line("new")},
        {"truncate creates a missing file", false, false, Line("new")},
    };
    for (const auto& c : cases) {
        const std::string path = kobtest::MakeTempDir("modes") + "/run.log";
        if (c.existing) kobtest::WriteFile(path, "old line\n");
        {
            FileSink sink(path, c.append);
            EXPECT_TRUE(sink.IsOpen()) << c.what;
            sink.Log(MakeEntry("new"));
            // The line is in the file as soon as the write returns.
            EXPECT_EQ(kobtest::ReadFile(path), c.expected) << c.what;
        }
        // Read once more after the destructor, which must neither add to the file nor cut it.
        EXPECT_EQ(kobtest::ReadFile(path), c.expected) << c.what;
    }
}

TEST(StreamSinkTest, FlushWritesEverythingBeforeInOrder) {
    std::ostringstream out;
    StreamSink sink(out);
    sink.Start();
    for (int i = 0; i < 100; ++i) sink.Log(MakeEntry("m" + std::to_string(i)));
    // Flush returns only when the 100 entries are in the stream. Without it, out.str() would race
    // the worker and could see a part of them.
    sink.Flush();
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += Line("m" + std::to_string(i));
    EXPECT_EQ(out.str(), expected);

    // Still running after the flush, with a new worker.
    sink.Log(MakeEntry("later"));
    sink.Flush();
    EXPECT_EQ(out.str(), expected + Line("later"));
}

TEST(StreamSinkTest, QuickSuccessionIsWrittenInOrder) {
    std::ostringstream out;
    {
        StreamSink sink(out);
        sink.Start();
        sink.Log(MakeEntry("one"));
        sink.Log(MakeEntry("two"));
        sink.Log(MakeEntry("three"));
        // Stop too has to write what is queued before it returns; the three entries were logged
        // without any wait between them.
        sink.Stop();
    }
    EXPECT_EQ(out.str(), Line("one") + Line("two") + Line("three"));
}

TEST(StreamSinkTest, NeverStartedOrStoppedSinkDropsEntries) {
    std::ostringstream out;
    StreamSink sink(out);
    sink.Stop();  // never started: nothing happens
    // Without a worker the entry is dropped at once and not kept for later: after the Start below
    // the stream gets "kept" alone.
    sink.Log(MakeEntry("dropped"));
    sink.Flush();
    EXPECT_EQ(out.str(), "");

    sink.Start();
    sink.Log(MakeEntry("kept"));
    sink.Stop();
    sink.Log(MakeEntry("after stop"));  // not written, not leaked
    sink.Flush();
    EXPECT_EQ(out.str(), Line("kept"));
}

TEST(StreamSinkTest, DestructorWritesWhatWasQueued) {
    std::ostringstream out;
    {
        // No Flush and no Stop: leaving the scope has to write all ten entries. The stream is
        // declared outside the scope because the sink's destructor still writes to it.
        StreamSink sink(out);
        sink.Start();
        for (int i = 0; i < 10; ++i) sink.Log(MakeEntry(std::to_string(i)));
    }
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += Line(std::to_string(i));
    EXPECT_EQ(out.str(), expected);
}

TEST(StreamSinkTest, StartingARunningSinkKeepsOneWorker) {
    std::ostringstream out;
    StreamSink sink(out);
    sink.Start();
    sink.Log(MakeEntry("a"));
    // A second Start must not lose "a", which may still be queued, nor add a second worker, which
    // could write "b" ahead of it.
    sink.Start();
    sink.Log(MakeEntry("b"));
    sink.Stop();
    EXPECT_EQ(out.str(), Line("a") + Line("b"));
}

TEST(StreamSinkTest, WriteWorksWithoutAWorker) {
    std::ostringstream out;
    StreamSink sink(out);
    // Write works in the calling thread and bypasses the queue, so the text is there at once, with
    // no Start or Flush.
    sink.Write(MakeEntry("direct"));
    EXPECT_EQ(out.str(), Line("direct"));
}

TEST(DebugSinkTest, PrintsEachEntryAsOneLineOnStandardError) {
    DebugSink sink;
    // The capture has to begin before the first Log, or that line would go to the real standard
    // error.
    testing::internal::CaptureStderr();
    sink.Log(MakeEntry("first"));
    sink.Log(MakeEntry("second"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), Line("first") + Line("second"));
}

TEST(NullSinkTest, DiscardsEverything) {
    // Nothing reaches the standard streams or the working folder, whatever
    // the sink is asked to do.
    const std::string dir = kobtest::MakeTempDir("null");
    // The working folder belongs to the whole process, so it is put back below; otherwise later
    // tests would run inside this temporary folder.
    const auto before = boost::filesystem::current_path();
    boost::filesystem::current_path(dir);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The scope puts the destructor inside the capture as well, so output made while the sink
        // is torn down would be noticed.
        NullSink sink;
        sink.Start();
        sink.Log(MakeEntry("x"));
        // The highest-sounding level gets no special treatment here: the entry is discarded like
        // the other one.
        sink.Log(MakeEntry("fatal", kFatal));
        sink.Flush();
        sink.Stop();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    boost::filesystem::current_path(before);
    EXPECT_TRUE(boost::filesystem::is_empty(dir));
}

}  // namespace
