// The request code's JSON helpers and the fixed product uids.

#include <gtest/gtest.h>

#include <string>

#include "agent/AgentJson.h"
#include "agent/ProductUids.h"
#include "json/Reader.h"

namespace {

// Checks that values written through the JSON helpers come back unchanged after serializing and
// reading, that link and first-member lookups tell a usable value from an absent or wrongly shaped
// one, and that product uids are matched exactly. Parse turns literal text into an object for
// these checks; it reports no failure itself, so text that did not parse would show up in the
// expectations that follow.
json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

TEST(AgentJsonTest, JsonSetRecordsNewNamesOnce) {
    Agent::ParsedData data;
    Agent::JsonSet(data, "opt_in_feedback", true);
    Agent::JsonSet(data, "uid", std::string("corvane"));
    Agent::JsonSet(data, "opt_in_feedback", false);
    // 5000000000 is above 4294967295, the largest 32-bit value, so a helper that narrowed the
    // number would fail the check after the round trip.
    Agent::JsonSet(data, "size", static_cast<uint64_t>(5000000000ull));
    Agent::JsonSet(data, "count", static_cast<uint32_t>(7));
    // The name set twice is listed once and keeps its first position, so the list is in order of
    // first use.
    EXPECT_EQ(data.names, (std::vector<std::string>{"opt_in_feedback", "uid", "size", "count"}));
    std::string text;
    Agent::WriteJson(data.object, text);
    json::Object back = Parse(text);
    // The second set replaced the stored value: true was written first, false is read back.
    EXPECT_FALSE(back["opt_in_feedback"].CastTo<json::Boolean>().Value());
    EXPECT_EQ(back["size"].CastTo<json::Number>().Value(), 5000000000.0);
    // Starts as the opposite of the stored value, so the later check proves that JsonGet wrote to
    // it.
    bool flag = true;
    EXPECT_TRUE(Agent::JsonGet(back, "opt_in_feedback", flag));
    EXPECT_FALSE(flag);
    int32_t count = 0;
    EXPECT_TRUE(Agent::JsonGet(back, "count", count));
    EXPECT_EQ(count, 7);
}

TEST(AgentJsonTest, LinksAndFirstMembers) {
    const json::Object list = Parse(R"({"corvane": {"link": "/game/corvane"}, "client": {"x": 1}, "w": "/p"})");
    std::string link;
    EXPECT_TRUE(Agent::JsonGetLink(list, "corvane", link));
    EXPECT_EQ(link, "/game/corvane");
    EXPECT_FALSE(Agent::JsonGetLink(list, "client", link));  // no link
    EXPECT_FALSE(Agent::JsonGetLink(list, "w", link));       // not an object
    EXPECT_FALSE(Agent::JsonGetLink(list, "none", link));

    std::string name;
    std::string value;
    EXPECT_TRUE(Agent::JsonFirstMember(Parse(R"({"install": "/install/corvane", "x": 1})"), name, value));
    EXPECT_EQ(name, "install");
    EXPECT_EQ(value, "/install/corvane");
    EXPECT_FALSE(Agent::JsonFirstMember(Parse("{}"), name, value));
    // The first member is a number, so the call fails; it does not go on to the string in "b".
    EXPECT_FALSE(Agent::JsonFirstMember(Parse(R"({"a": 1, "b": "s"})"), name, value));
}

TEST(ProductUidsTest, ClientAndAgentProducts) {
    EXPECT_EQ(Agent::ClientProductUid(), "corvane");
    EXPECT_TRUE(Agent::IsClientProduct("corvane"));
    EXPECT_FALSE(Agent::IsClientProduct("client"));
    EXPECT_TRUE(Agent::IsAgentOrClientProduct("client"));
    EXPECT_TRUE(Agent::IsAgentOrClientProduct("corvane"));
    EXPECT_FALSE(Agent::IsAgentOrClientProduct("kobrinth_update_agent"));
    // The match is case sensitive, unlike the manager's lookup of games by uid.
    EXPECT_FALSE(Agent::IsAgentOrClientProduct("Corvane"));
}

}  // namespace
