// The BI messages and their sinks: encodings and full names, the field
// mapping of the five message sinks, the BI sink's type handling and the
// request a dispatch builds.

#include "src/BootstrapperAnalytics/ProtobufSink.h"

#include <gtest/gtest.h>

#include "src/BootstrapperAnalytics/SinkBI.h"
#include "src/BootstrapperAnalytics/tests/AnalyticsTestSupport.h"

namespace an = cva::analytics;
using analyticstest::LogCapture;
using analyticstest::RecordingProcessor;

namespace {

std::string Hex(const std::string& bytes) {
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

TEST(BIMessageTest, EncodingVectors) {
  CRVN::BI::BootstrapperSelfPatch patch;
  patch.set_session_id(1);
  patch.set_timestamp(2);
  EXPECT_EQ(Hex(patch.SerializeAsString()), "08 01 10 02");

  CRVN::BI::BootstrapperSelfPatch negative;
  negative.set_old_version(-1);
  EXPECT_EQ(Hex(negative.SerializeAsString()), "20 ff ff ff ff ff ff ff ff ff 01");

  CRVN::BI::BootstrapperError empty;
  EXPECT_EQ(empty.ByteSizeLong(), 0u);
  EXPECT_TRUE(empty.IsInitialized());

  CRVN::BI::BootstrapperInstallReport report;
  report.set_step("ab");
  report.set_is_bootstapper_setup(true);
  EXPECT_EQ(Hex(report.SerializeAsString()), "1a 02 61 62 30 01");
}

TEST(BIMessageTest, FullNames) {
  EXPECT_EQ(CRVN::BI::BootstrapperError::descriptor()->full_name(), "CRVN.BI.BootstrapperError");
  EXPECT_EQ(CRVN::BI::BootstrapperSession::descriptor()->full_name(), "CRVN.BI.BootstrapperSession");
  EXPECT_EQ(CRVN::BI::BootstrapperInstallReport::descriptor()->full_name(), "CRVN.BI.BootstrapperInstallReport");
  EXPECT_EQ(CRVN::BI::BootstrapperSelfPatch::descriptor()->full_name(), "CRVN.BI.BootstrapperSelfPatch");
  EXPECT_EQ(CRVN::BI::SessionGenerate::descriptor()->full_name(), "CRVN.BI.SessionGenerate");
}

// Writes one field of every kind the logger can carry, under every name
// that appears in any message, and returns the text form of what the sink
// kept.
template <typename T>
std::string FillEverything(an::ProtobufSink<T>& sink) {
  const char* names[] = {"session_id",
                         "timestamp",
                         "uuid",
                         "mfil_url",
                         "old_version",
                         "new_version",
                         "step",
                         "retail_agent_version",
                         "beta_agent_version",
                         "is_bootstapper_setup",
                         "is_bootstrapper_setup",
                         "game_uid",
                         "game_locale",
                         "bootstrapper_version",
                         "is_igr_mode",
                         "error_type",
                         "error_message",
                         "context",
                         "bootstrapper_state"};
  for (const char* n : names) {
    sink.Write(an::Field<int32_t>{n, 3});
    sink.Write(an::Field<int64_t>{n, 4});
    sink.Write(an::Field<uint32_t>{n, 5});
    sink.Write(an::Field<uint64_t>{n, 6});
    sink.Write(an::Field<float>{n, 7.f});
    sink.Write(an::Field<double>{n, 8.0});
    sink.Write(an::Field<bool>{n, true});
    sink.Write(an::Field<std::string>{n, std::string("s-") + n});
  }
  an::Context context;
  context.session_id = 9;
  sink.WriteContext(context);
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  sink.Message().GetReflection()->ListFields(sink.Message(), &fields);
  std::string out;
  for (const auto* f : fields) out += f->name() + " ";
  return out;
}

TEST(ProtobufSinkTest, FieldMappingOfTheFiveMessages) {
  const std::string url = "http://bi.test/submit/CRVN_APP";
  {
    an::ProtobufSink<CRVN::BI::SessionGenerate> s(url);
    EXPECT_EQ(FillEverything(s), "session_id timestamp uuid ");
    EXPECT_EQ(s.Message().session_id(), 9u);
    EXPECT_EQ(s.Message().timestamp(), 6u);
    EXPECT_EQ(s.Message().uuid(), "s-uuid");
  }
  {
    an::ProtobufSink<CRVN::BI::BootstrapperSelfPatch> s(url);
    EXPECT_EQ(FillEverything(s), "session_id timestamp mfil_url old_version new_version ");
    EXPECT_EQ(s.Message().old_version(), 3);
  }
  {
    an::ProtobufSink<CRVN::BI::BootstrapperInstallReport> s(url);
    EXPECT_EQ(FillEverything(s),
              "session_id timestamp step retail_agent_version beta_agent_version is_bootstapper_setup ");
    EXPECT_TRUE(s.Message().is_bootstapper_setup());
  }
  {
    an::ProtobufSink<CRVN::BI::BootstrapperSession> s(url);
    EXPECT_EQ(FillEverything(s),
              "session_id timestamp step uuid game_uid game_locale bootstrapper_version is_igr_mode ");
    EXPECT_EQ(s.Message().game_locale(), "s-game_locale");
  }
  {
    an::ProtobufSink<CRVN::BI::BootstrapperError> s(url);
    EXPECT_EQ(FillEverything(s),
              "session_id timestamp step error_type error_message context bootstrapper_version "
              "bootstrapper_state ");
    EXPECT_EQ(s.Message().context(), "s-context");
  }
}

TEST(ProtobufSinkTest, InstallReportLeavesAMissingAgentVersionUnset) {
  an::ProtobufSink<CRVN::BI::BootstrapperInstallReport> s("http://x/");
  s.Write(an::Field<int32_t>{"retail_agent_version", -1});
  s.Write(an::Field<int32_t>{"beta_agent_version", 7});
  EXPECT_FALSE(s.Message().has_retail_agent_version());
  EXPECT_EQ(s.Message().beta_agent_version(), 7);
  EXPECT_EQ(Hex(s.Message().SerializeAsString()), "28 07");
  // -1 elsewhere is an ordinary value.
  an::ProtobufSink<CRVN::BI::BootstrapperSelfPatch> p("http://x/");
  p.Write(an::Field<int32_t>{"new_version", -1});
  EXPECT_TRUE(p.Message().has_new_version());
}

TEST(ProtobufSinkTest, LaterWriteOfANameOverwrites) {
  an::ProtobufSink<CRVN::BI::BootstrapperSession> s("http://x/");
  s.Write(an::Field<std::string>{"step", "first"});
  s.Write(an::Field<std::string>{"step", "second"});
  s.Write(an::Field<bool>{"is_bootstrapper_setup", true});
  EXPECT_EQ(s.Message().step(), "second");
  EXPECT_FALSE(s.Message().has_is_igr_mode());
}

class SinkBITest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry = boost::make_shared<an::SinkRegistry>();
    an::InitializeProtobufSinkRegistry("http://bi.test:81/submit/CRVN_APP", registry);
  }
  boost::shared_ptr<an::SinkRegistry> registry;
  RecordingProcessor processor;
  LogCapture log;
};

TEST_F(SinkBITest, DispatchBuildsThePostWithHeadersAndEncodedBody) {
  an::SinkBI sink(registry);
  sink.SetFlags(an::SinkFlags{});
  sink.SetType("BootstrapperError");
  sink.Write(an::Field<std::string>{"error_type", "bootstrapper error-impression"});
  sink.Write(an::Field<int32_t>{"bootstrapper_version", 2598});
  an::Context c;
  c.session_id = 12345;
  sink.WriteContext(c);
  sink.Dispatch(&processor);

  ASSERT_EQ(processor.requests.size(), 1u);
  const auto& r = *processor.requests[0];
  EXPECT_EQ(r.url, "http://bi.test:81/submit/CRVN_APP");
  EXPECT_EQ(r.method, 1);
  EXPECT_EQ(r.prepared, 1);
  EXPECT_EQ(r.redirectsDisabled, 1);
  ASSERT_EQ(r.headers.size(), 3u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"ir-exchange", "BIAPI"}));
  EXPECT_EQ(r.headers[1],
            (std::pair<std::string, std::string>{"irrh-x-proto-message-type", "CRVN.BI.BootstrapperError"}));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Content-Type", "text/plain"}));
  CRVN::BI::BootstrapperError m;
  ASSERT_TRUE(m.ParseFromString(r.body));
  EXPECT_EQ(m.session_id(), 12345u);
  EXPECT_EQ(m.error_type(), "bootstrapper error-impression");
  EXPECT_EQ(m.bootstrapper_version(), 2598);
  EXPECT_EQ(r.executed, 0);  // only the job sends
  ASSERT_EQ(processor.jobs.size(), 1u);
  processor.RunAll();
  EXPECT_EQ(r.executed, 1);
  EXPECT_EQ(log.Count("Analytics request sent. type=CRVN.BI.BootstrapperError"), 1u);
  EXPECT_FALSE(log.Has("packet="));
  EXPECT_FALSE(log.Has("Analytics response received"));
}

TEST_F(SinkBITest, EmptyMessageIsStillSent) {
  an::SinkBI sink(registry);
  sink.SetType("SessionGenerate");
  sink.Dispatch(&processor);
  ASSERT_EQ(processor.requests.size(), 1u);
  EXPECT_TRUE(processor.requests[0]->body.empty());
  EXPECT_EQ(processor.requests[0]->Header("irrh-x-proto-message-type"), "CRVN.BI.SessionGenerate");
}

TEST_F(SinkBITest, NoTypeUnknownTypeOrDisabledSendsNothingAndLogsNothing) {
  {
    an::SinkBI typeless(registry);
    typeless.Write(an::Field<std::string>{"step", "x"});
    typeless.Dispatch(&processor);
  }
  {
    an::SinkBI unknown(registry);
    unknown.SetType("pageview");
    unknown.Write(an::Field<std::string>{"step", "x"});
    EXPECT_FALSE(unknown.Inner());
    unknown.Dispatch(&processor);
  }
  {
    an::SinkBI disabled(registry);
    an::SinkFlags off;
    off.enabled = false;
    disabled.SetFlags(off);
    disabled.SetType("BootstrapperError");
    disabled.Dispatch(&processor);
  }
  EXPECT_TRUE(processor.requests.empty());
  EXPECT_TRUE(processor.jobs.empty());
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

TEST_F(SinkBITest, FieldsBeforeTheTypeAreLostAndANewTypeStartsOver) {
  an::SinkBI sink(registry);
  sink.Write(an::Field<std::string>{"step", "early"});
  sink.SetType("BootstrapperSession");
  sink.Write(an::Field<std::string>{"step", "kept"});
  sink.SetType("BootstrapperSession");  // the previous message is dropped unsent
  sink.Write(an::Field<std::string>{"game_uid", "g"});
  sink.Dispatch(&processor);
  ASSERT_EQ(processor.requests.size(), 1u);
  CRVN::BI::BootstrapperSession m;
  ASSERT_TRUE(m.ParseFromString(processor.requests[0]->body));
  EXPECT_FALSE(m.has_step());
  EXPECT_EQ(m.game_uid(), "g");
}

TEST_F(SinkBITest, PacketAndResponseLogging) {
  an::SinkBI sink(registry);
  an::SinkFlags flags;
  flags.logPackets = true;
  flags.logResponses = true;
  sink.SetFlags(flags);
  sink.SetType("BootstrapperSelfPatch");
  sink.Write(an::Field<int32_t>{"new_version", 2600});
  sink.Dispatch(&processor);
  processor.requests[0]->status = 500;
  processor.RunAll();
  EXPECT_TRUE(log.Has("Analytics request sent. type=CRVN.BI.BootstrapperSelfPatch, packet=new_version: 2600"))
      << log.All();
  EXPECT_TRUE(
      log.Has("Analytics response received. result_code=500, type=CRVN.BI.BootstrapperSelfPatch, "
              "url=http://bi.test:81/submit/CRVN_APP"))
      << log.All();
}

}  // namespace
