// The stand-in patch and redirect services are strict: what the program
// does not send is refused and counted, so a suite notices a wrong request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bootstrapper/Analytics.h"
#include "bootstrapper/VersionQuery.h"
#include "standins/patch/PatchService.h"
#include "standins/redirect/RedirectService.h"

using namespace Bootstrapper;

TEST(PatchStandin, ReadsOnlyTheVersionQuery) {
  struct Case {
    std::string body;
    bool ok;
    size_t records;
  };
  // A record needs program, component and version in exactly this order, so a missing version and
  // swapped attributes both fail. A query without records is valid, and the closing line break may
  // be absent, but nothing may follow it.
  const std::vector<Case> cases = {
      {"<version program=\"CLNT\"><record program=\"Agnt\" component=\"Mac\" version=\"1\" /></version>\r\n", true, 1},
      {"<version program=\"CLNT\"></version>", true, 0},
      {"<version program=\"CLNT\"><record program=\"Agnt\" component=\"Mac\" /></version>\r\n", false, 0},
      {"<version program=\"CLNT\"><record component=\"Mac\" program=\"Agnt\" version=\"1\" /></version>", false, 0},
      {"<version program=\"CLNT\">", false, 0},
      {"<version program=\"CLNT\"></version>\r\nextra", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::string program;
    std::vector<kobstandin::AskedRecord> records;
    EXPECT_EQ(kobstandin::ParseVersionQuery(c.body, program, records), c.ok) << c.body;
    // The outputs are checked for accepted queries alone; what a refused one leaves in them is not
    // laid down here.
    if (c.ok) {
      EXPECT_EQ(program, "CLNT");
      EXPECT_EQ(records.size(), c.records);
    }
  }
}

TEST(PatchStandin, RefusesAnotherPath) {
  Analytics::StartRecording();
  kobstandin::PatchService service;
  Kobrinth::URL::DownloadResult status = Kobrinth::URL::DOWNLOAD_SUCCESS;
  VersionQuery::ResultMap result;
  VersionQuery::PostOptions options;
  // With a single attempt the service sees one request, so the refusal count below can be exactly
  // 1.
  options.attempts = 1;
  EXPECT_FALSE(
      VersionQuery::Post(status, service.BaseUrl() + "/other", {VersionRecord("Agnt", "Mac", "1")}, result, options));
  EXPECT_EQ(status, Kobrinth::URL::DOWNLOAD_BAD_REQUEST);
  EXPECT_EQ(service.RejectedCount(), 1u);
  Analytics::StopRecording();
}

TEST(PatchStandin, ReplyEscapesValues) {
  kobstandin::PatchService service;
  service.SetRecord("Agnt", "Mac", "a&b<c>");
  // Two records are asked for but only the first is set. The unknown one has to be left out of the
  // reply, not sent with an empty value.
  std::string reply = service.BuildReply({{"Agnt", "Mac", "1"}, {"None", "Mac", "1"}});
  EXPECT_NE(reply.find("<record program=\"Agnt\" component=\"Mac\">a&amp;b&lt;c&gt;</record>"), std::string::npos);
  EXPECT_EQ(reply.find("None"), std::string::npos);
  VersionQuery::ReplyParser parser;
  parser.wanted = {VersionRecord("Agnt", "Mac", "1")};
  ASSERT_TRUE(VersionQuery::ParseReply(parser, reply));
  // The parser undoes the escaping, so the value comes back as it was set.
  EXPECT_EQ(parser.result.begin()->second, "a&b<c>");
}
