// The analytics object model: the registry, the analytics instance, the
// logger's default and explicit sinks, and the context's printed form.

#include "src/BootstrapperAnalytics/Logger.h"

#include <sstream>

#include <gtest/gtest.h>

#include "src/BootstrapperAnalytics/ProtobufSink.h"
#include "src/BootstrapperAnalytics/SinkBI.h"
#include "src/BootstrapperAnalytics/SinkMP.h"
#include "src/BootstrapperAnalytics/tests/AnalyticsTestSupport.h"

namespace an = cva::analytics;
using analyticstest::LogCapture;
using analyticstest::RecordingProcessor;

namespace {

// A sink that writes what it is told into a shared journal.
class ProbeSink : public an::Sink {
 public:
  ProbeSink(std::string id, std::vector<std::string>* journal) : id(std::move(id)), journal(journal) {}
  void SetFlags(const an::SinkFlags& f) override { Note("flags " + std::to_string(f.enabled)); }
  void SetType(const std::string& t) override { Note("type " + t); }
  void Write(const an::Field<int32_t>& f) override { Note("i32 " + f.name); }
  void Write(const an::Field<int64_t>& f) override { Note("i64 " + f.name); }
  void Write(const an::Field<uint32_t>& f) override { Note("u32 " + f.name); }
  void Write(const an::Field<uint64_t>& f) override { Note("u64 " + f.name); }
  void Write(const an::Field<float>& f) override { Note("f32 " + f.name); }
  void Write(const an::Field<double>& f) override { Note("f64 " + f.name); }
  void Write(const an::Field<bool>& f) override { Note("bool " + f.name); }
  void Write(const an::Field<std::string>& f) override { Note("str " + f.name); }
  void WriteCustomVariables(const an::CustomVariables& v) override { Note("vars " + v.name); }
  void WriteContext(const an::Context& c) override { Note("context " + std::to_string(c.session_id)); }
  void Dispatch(an::RequestProcessor*) override { Note("dispatch"); }

 private:
  void Note(const std::string& what) { journal->push_back(id + ": " + what); }
  std::string id;
  std::vector<std::string>* journal;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    messages = boost::make_shared<an::SinkRegistry>();
    an::InitializeProtobufSinkRegistry("http://bi.test/submit/CRVN_APP", messages);
    auto m = messages;
    registry.Register("BI", [m]() -> boost::shared_ptr<an::Sink> { return boost::make_shared<an::SinkBI>(m); });
    an::SinkMP::Config mp{"UA-1", "example.test", "/APP/bootstrapper", "http://mp.test/collect"};
    registry.Register("GA", [mp]() -> boost::shared_ptr<an::Sink> { return boost::make_shared<an::SinkMP>(mp); });
  }

  void Start(bool enabled = true) {
    an::SinkFlags flags;
    flags.enabled = enabled;
    analytics = std::make_unique<an::Analytics>(&processor, &registry, flags);
  }

  static an::Context SomeContext() {
    an::Context c;
    c.session_id = 77;
    c.version = "1.12.2.2598";
    c.locale = "enUS";
    c.region = "EU";
    c.client_id = "C-1";
    return c;
  }

  LogCapture log;
  RecordingProcessor processor;
  an::SinkRegistry registry;
  boost::shared_ptr<an::SinkRegistry> messages;
  std::unique_ptr<an::Analytics> analytics;
};

TEST_F(LoggerTest, RegistryKeepsTheFirstFactoryAndCreatesNothingForUnknownNames) {
  an::SinkRegistry r;
  std::vector<std::string> journal;
  EXPECT_TRUE(r.Register(
      "P", [&]() -> boost::shared_ptr<an::Sink> { return boost::make_shared<ProbeSink>("first", &journal); }));
  EXPECT_FALSE(r.Register(
      "P", [&]() -> boost::shared_ptr<an::Sink> { return boost::make_shared<ProbeSink>("second", &journal); }));
  auto sink = r.Create("P");
  ASSERT_TRUE(sink);
  sink->SetType("x");
  EXPECT_EQ(journal, std::vector<std::string>{"first: type x"});
  EXPECT_FALSE(r.Create("Q"));
  EXPECT_EQ(r.Find("Q"), nullptr);
  EXPECT_EQ(messages->Factories().size(), 5u);
  for (const char* name : {"BootstrapperSelfPatch", "BootstrapperInstallReport", "BootstrapperSession",
                           "BootstrapperError", "SessionGenerate"}) {
    EXPECT_TRUE(messages->Create(name)) << name;
  }
}

TEST_F(LoggerTest, OneBIEventPostsOneJobAndNoneWithThePreferenceOff) {
  for (bool enabled : {true, false}) {
    Start(enabled);
    {
      an::Logger logger;
      logger.SetSinkType("BI")
          .WriteType("BootstrapperError")
          .WriteString({"step", "setup-start"})
          .WriteString({"error_type", "bootstrapper error-invisible"})
          .WriteContext(SomeContext())
          .WriteUInt64({"timestamp", 5});
    }
    EXPECT_EQ(processor.jobs.size(), enabled ? 1u : 0u) << enabled;
    if (enabled) {
      ASSERT_EQ(processor.requests.size(), 1u);
      EXPECT_EQ(processor.requests[0]->url, "http://bi.test/submit/CRVN_APP");
      CRVN::BI::BootstrapperError m;
      ASSERT_TRUE(m.ParseFromString(processor.requests[0]->body));
      EXPECT_EQ(m.session_id(), 77u);
      EXPECT_EQ(m.step(), "setup-start");
      EXPECT_EQ(m.timestamp(), 5u);
    }
    analytics.reset();
    processor.jobs.clear();
    processor.requests.clear();
  }
}

TEST_F(LoggerTest, UnknownSinkTypeIsLoggedAndTheDefaultsStay) {
  Start();
  {
    an::Logger logger;
    logger.SetSinkType("XY");
    EXPECT_EQ(logger.Sinks().size(), 2u);  // the defaults: one per registered type
    logger.WriteType("pageview");
  }
  EXPECT_EQ(log.Count("Unable to set sink type on logger, sink type unknown. type=XY"), 1u);
  // The default BI sink had no message type and the default GA sink had
  // only a pageview without context: neither posts anything.
  EXPECT_TRUE(processor.jobs.empty());
}

TEST_F(LoggerTest, SinksReceiveEveryLaterWriteAndDispatchInOrder) {
  std::vector<std::string> journal;
  int made = 0;
  registry.Register("P1", [&]() -> boost::shared_ptr<an::Sink> {
    return boost::make_shared<ProbeSink>("p1-" + std::to_string(made++), &journal);
  });
  registry.Register("P2",
                    [&]() -> boost::shared_ptr<an::Sink> { return boost::make_shared<ProbeSink>("p2", &journal); });
  Start();
  {
    an::Logger logger;
    size_t defaults = logger.Sinks().size();
    EXPECT_EQ(defaults, 4u);
    journal.clear();
    logger.SetSinkType("P1");
    // The defaults were dispatched (and dropped) when the first explicit sink came.
    size_t dispatched = 0;
    for (const auto& line : journal) dispatched += line.find("dispatch") != std::string::npos;
    EXPECT_EQ(dispatched, 2u);  // the two probe defaults (BI/GA defaults dispatch silently)
    journal.clear();
    logger.SetSinkType("P2");
    logger.WriteType("T").WriteInt32({"a", 1}).WriteBool({"b", true}).WriteString({"c", "x"});
    logger.WriteUInt64({"d", 2}).WriteContext(SomeContext()).WriteCustomVariables({"custom_variables", {}});
  }
  std::vector<std::string> expected = {
      "p2: flags 1",
      "p1-1: type T",
      "p2: type T",
      "p1-1: i32 a",
      "p2: i32 a",
      "p1-1: bool b",
      "p2: bool b",
      "p1-1: str c",
      "p2: str c",
      "p1-1: u64 d",
      "p2: u64 d",
      "p1-1: context 77",
      "p2: context 77",
      "p1-1: vars custom_variables",
      "p2: vars custom_variables",
      "p1-1: dispatch",
      "p2: dispatch",
  };
  EXPECT_EQ(journal, expected);
}

TEST_F(LoggerTest, BIThenGAOnOneLoggerSendsBothInThatOrder) {
  Start();
  {
    an::Logger logger;
    logger.SetSinkType("BI");
    logger.SetSinkType("GA");
    logger.WriteType("BootstrapperSession");  // the GA sink ignores this name
    logger.WriteType("pageview");             // and the BI sink now has no message
  }
  // Type names are per sink protocol: the BI sink lost its message with the
  // second type, and the GA pageview lacks its fields.
  EXPECT_TRUE(processor.jobs.empty());
  {
    an::Logger logger;
    logger.SetSinkType("BI").SetSinkType("GA");
    logger.WriteType("BootstrapperSession");
    logger.WriteString({"step", "s"}).WriteString({"pageview", "/setup-start/"}).WriteContext(SomeContext());
    // The GA sink has no type yet: set it alone on that sink.
    logger.Sinks()[1]->SetType("pageview");
  }
  ASSERT_EQ(processor.requests.size(), 2u);
  EXPECT_EQ(processor.requests[0]->url, "http://bi.test/submit/CRVN_APP");
  EXPECT_EQ(processor.requests[1]->url, "http://mp.test/collect");
  EXPECT_EQ(processor.jobs.size(), 2u);
}

TEST_F(LoggerTest, FieldsBeforeTheSinkTypeReachOnlyTheDefaults) {
  Start();
  {
    an::Logger logger;
    logger.WriteString({"step", "early"});
    logger.SetSinkType("BI").WriteType("BootstrapperError").WriteString({"error_type", "late"});
  }
  ASSERT_EQ(processor.requests.size(), 1u);
  CRVN::BI::BootstrapperError m;
  ASSERT_TRUE(m.ParseFromString(processor.requests[0]->body));
  EXPECT_FALSE(m.has_step());
  EXPECT_EQ(m.error_type(), "late");
}

TEST_F(LoggerTest, WithoutAnInstanceNothingIsCollectedOrLogged) {
  {
    an::Logger logger;
    EXPECT_TRUE(logger.Sinks().empty());
    logger.SetSinkType("BI").WriteType("BootstrapperError").WriteString({"error_type", "x"});
    logger.SetSinkType("XY");
  }
  Start();
  analytics.reset();
  {
    an::Logger logger;
    logger.SetSinkType("BI").WriteType("BootstrapperError").WriteString({"error_type", "x"});
  }
  EXPECT_TRUE(processor.jobs.empty());
  EXPECT_TRUE(processor.requests.empty());
  EXPECT_FALSE(log.Has("Unable to set sink type"));
  EXPECT_EQ(an::Analytics::Current(), nullptr);
}

TEST_F(LoggerTest, ASecondInstanceStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Start();
  EXPECT_DEATH({ an::Analytics second(&processor, &registry, an::SinkFlags{}); }, "");
}

TEST(PrintContextTest, PrintsEveryFieldInOrder) {
  an::Context c;
  c.session_id = 7;
  c.crvn_account_id = 0;
  c.rngseed = 5;
  c.version = "1.0";
  c.locale = "enUS";
  c.region = "EU";
  c.igr_mode = false;
  c.screen_width = 800;
  c.screen_height = 600;
  std::ostringstream out;
  an::PrintContext(out, c);
  EXPECT_EQ(out.str(),
            "{session_id:7, crvn_account_id:0, rngseed:5, version:1.0, locale:enUS, region:EU, igr_mode:0, "
            "screen_width:800, screen_height:600}");
}

}  // namespace
