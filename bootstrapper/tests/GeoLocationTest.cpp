// The geo-location lookup against the stand-in redirect service: the reply
// table, the cache, failures and the time-out.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/GeoLocation.h"
#include "src/BootstrapperAnalytics/Http.h"
#include "standins/redirect/RedirectService.h"

namespace {

// The HTTP time-outs are shared state outside the fixture, so they are saved before a test and put
// back after it. Without that, the 300 ms limit set by the silent-server test would stay in force
// for later tests.
class GeoLocationTest : public ::testing::Test {
 protected:
  void SetUp() override { saved = cva::analytics::http::GetTimeouts(); }
  void TearDown() override { cva::analytics::http::SetTimeouts(saved); }
  // A lookup of the stand-in's endpoint, with an empty cache.
  std::unique_ptr<cva::geoip::Lookup> NewLookup() const {
    return std::make_unique<cva::geoip::Lookup>(service.BaseUrl() + "/geoip");
  }
  kobstandin::RedirectService service;
  cva::analytics::http::Timeouts saved;
};

}  // namespace

// Two lookups are made per row and the requests reaching the service counted: one request means
// the first answer was kept, two mean it was not. An answer without a region is handed out but
// asked for again.
TEST_F(GeoLocationTest, ReplyTable) {
  struct Case {
    const char* name;
    int status;
    kobstandin::HeaderList headers;
    std::string region, country;
    bool cached;
  };
  // Values are trimmed and upper-cased, and SEA becomes SG. A country of CN overrides region US
  // whichever header comes first. A status other than 204 yields US with no country, even when
  // good headers came along.
  const std::vector<Case> cases = {
      {"lower case", 204, {{"X-Geoip-Region", "eu"}, {"X-Geoip-Country", "de"}}, "EU", "DE", true},
      {"blanks around", 204, {{"X-Geoip-Region", "  kr \t"}, {"X-Geoip-Country", " kr"}}, "KR", "KR", true},
      {"SEA is SG", 204, {{"X-Geoip-Region", "SEA"}}, "SG", "", true},
      {"CN after", 204, {{"X-Geoip-Region", "US"}, {"X-Geoip-Country", "CN"}}, "CN", "CN", true},
      {"CN before", 204, {{"X-Geoip-Country", "CN"}, {"X-Geoip-Region", "US"}}, "CN", "CN", true},
      {"names are exact", 204, {{"x-geoip-region", "EU"}, {"X-Geoip-Country", "FR"}}, "", "FR", false},
      {"no region header", 204, {{"X-Geoip-Country", "FR"}}, "", "FR", false},
      {"200 is no answer", 200, {{"X-Geoip-Region", "EU"}, {"X-Geoip-Country", "DE"}}, "US", "", false},
      {"404 is no answer", 404, {}, "US", "", false},
  };
  for (const Case& c : cases) {
    const auto lookup = NewLookup();
    kobstandin::GeoReply reply;
    reply.status = c.status;
    reply.headers = c.headers;
    service.SetGeoReply(reply);
    // The service lives through the whole table, so its counter keeps growing and a row can be
    // judged by the difference alone.
    size_t before = service.GeoRequestCount();
    cva::GeoIpInfo info = lookup->Get();
    EXPECT_EQ(info.first, c.region) << c.name;
    EXPECT_EQ(info.second, c.country) << c.name;
    lookup->Get();
    EXPECT_EQ(service.GeoRequestCount() - before, c.cached ? 1u : 2u) << c.name;
  }
  EXPECT_EQ(service.RejectedCount(), 0u);
}

TEST_F(GeoLocationTest, NoNetworkAnswersUS) {
  service.Stop();
  cva::GeoIpInfo info = NewLookup()->Get();
  EXPECT_EQ(info.first, "US");
  EXPECT_EQ(info.second, "");
}

TEST_F(GeoLocationTest, SilentServerEndsAtTheTimeOut) {
  kobstandin::GeoReply reply;
  reply.silent = true;
  service.SetGeoReply(reply);
  cva::analytics::http::Timeouts t;
  t.connectMs = 200;
  t.totalMs = 300;
  cva::analytics::http::SetTimeouts(t);
  cva::GeoIpInfo info = NewLookup()->Get();
  EXPECT_EQ(info.first, "US");
  EXPECT_EQ(info.second, "");
}

// A block holding a zero byte is refused with 0. The later block has a line without a colon and
// still counts as read in full, so a missing colon is not what causes a refusal.
TEST(GeoHeaderReader, Blocks) {
  cva::GeoIpInfo info;
  char nul[] = {'X', '-', 'G', 0, 'x'};
  EXPECT_EQ(cva::geoip::ReadHeader(nul, 1, sizeof nul, &info), 0u);
  EXPECT_EQ(cva::geoip::ReadHeader(nul, 1, 0, &info), 0u);
  std::string block = "HTTP/1.1 204 No Content\r\nX-Geoip-Region: sea\r\nno colon here\r\n\r\n";
  EXPECT_EQ(cva::geoip::ReadHeader(block.data(), 1, block.size(), &info), block.size());
  EXPECT_EQ(info.first, "SG");
  std::string second = "X-Geoip-Region: EU\r\n";
  cva::geoip::ReadHeader(second.data(), 1, second.size(), &info);
  EXPECT_EQ(info.first, "SG");  // only while still empty
}

// Two or three letters pass in either case; one or four letters, digits, dots, slashes and blanks
// do not.
TEST(GeoRegion, UsableInAHostName) {
  for (const char* good : {"us", "EU", "sea"}) EXPECT_TRUE(cva::geoip::IsUsableRegion(good)) << good;
  for (const char* bad : {"", "u", "abcd", "e1", "eu.", "a/b", "..", "u s"})
    EXPECT_FALSE(cva::geoip::IsUsableRegion(bad)) << bad;
}
