// The measurement-protocol sink: hit text, checks, custom dimensions and
// metrics, escaping of every value, and the request a dispatch builds.

#include "src/BootstrapperAnalytics/SinkMP.h"

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/BootstrapperAnalytics/tests/AnalyticsTestSupport.h"

namespace an = cva::analytics;
using analyticstest::LogCapture;
using analyticstest::RecordingProcessor;

namespace {

// The values are tracking id, host, application name and collector URL. The host is not sent
// alone: a pageview puts the region before it, so "EU" gives dh=EU.example.test.
const an::SinkMP::Config kConfig{"UA-1", "example.test", "/APP/bootstrapper", "http://mp.test/collect"};

// A complete context without an account id, so hits built from it carry no uid parameter. An empty
// region is the quickest way to make a pageview invalid.
an::Context Ctx(std::string region = "EU") {
  an::Context c;
  c.version = "1.12.2.2598";
  c.locale = "enUS";
  c.region = std::move(region);
  c.client_id = "C-1";
  return c;
}

// The hit text with its counter value replaced by N; the value in *z.
std::string Text(const an::SinkMP& sink, int32_t* z = nullptr) {
  // Serializing takes a new counter value, so two calls on the same sink differ in z. Comparing
  // whole hits is possible because that number is masked below.
  std::ostringstream out;
  sink.Serialize(out);
  std::string s = out.str();
  std::smatch m;
  // The match includes the ampersands on both sides, which is why both are put back: "&z=12&an="
  // becomes "&z=N&an=". Without a match the text is returned unchanged and *z keeps its old value.
  std::regex re("&z=([0-9]+)&");
  if (std::regex_search(s, m, re)) {
    if (z) *z = std::stoi(m[1]);
    s = m.prefix().str() + "&z=N&" + m.suffix().str();
  }
  return s;
}

// Gives a sink that passes Validate when the context is complete, so a test can add or spoil one
// thing and know what caused the result.
an::SinkMP Pageview(const std::string& page, const an::Context& c = Ctx()) {
  an::SinkMP s(kConfig);
  s.SetType("pageview");
  s.Write(an::Field<std::string>{"pageview", page});
  s.WriteContext(c);
  return s;
}

// Whole strings are compared, which fixes the parameter order as well as the values. The pageview
// carries dh and dp, while the event has neither and ends with its category, action and label.
// Spaces become %20 rather than a plus sign, and the ampersand in the label becomes %26.
TEST(SinkMPTest, PageviewAndErrorImpressionHits) {
  an::SinkMP page = Pageview("/setup-start/");
  EXPECT_TRUE(page.Validate());
  EXPECT_EQ(Text(page),
            "v=1&tid=UA-1&cid=C-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.12.2.2598&ul=enUS&t=pageview"
            "&dh=EU.example.test&dp=%2Fsetup-start%2F");

  an::SinkMP error(kConfig);
  error.SetType("event");
  error.Write(an::Field<std::string>{"category", "App_Error"});
  error.Write(an::Field<std::string>{"action", "error-impression"});
  error.Write(an::Field<std::string>{"label", "KOBCRVBTS00000001 x&y"});
  error.WriteContext(Ctx());
  EXPECT_TRUE(error.Validate());
  EXPECT_EQ(Text(error),
            "v=1&tid=UA-1&cid=C-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.12.2.2598&ul=enUS&t=event&ec=App_Error"
            "&ea=error-impression&el=KOBCRVBTS00000001%20x%26y");
}

// The counter is shared by the whole process and other tests advance it too, so the checks use
// differences from a value read here and not fixed numbers.
TEST(SinkMPTest, HitCounterCountsEveryHitAcrossThreads) {
  an::SinkMP page = Pageview("/a/");
  int32_t first = 0, second = 0;
  Text(page, &first);
  Text(page, &second);
  EXPECT_EQ(second, first + 1);

  std::vector<int32_t> seen[2];
  // Both threads serialize the same sink, but each appends to its own vector, so the counter is
  // what they contend for.
  auto work = [&](int t) {
    for (int i = 0; i < 200; ++i) {
      int32_t z = 0;
      Text(page, &z);
      seen[t].push_back(z);
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  std::set<int32_t> all(seen[0].begin(), seen[0].end());
  all.insert(seen[1].begin(), seen[1].end());
  // A number handed out twice would shrink the set below 400. Together with the two bounds this
  // also excludes gaps: if second is 8, the threads must have received exactly 9 to 408.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(*all.begin(), second + 1);
  EXPECT_EQ(*all.rbegin(), second + 400);
}

// Each row starts from a valid pageview, switches to the row's type and then applies one change,
// so a single check is left to fail.
TEST(SinkMPTest, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(an::SinkMP&)> change;
    const char* type;
    std::string warning;  // "" when valid
  } cases[] = {
      {"valid pageview", [](an::SinkMP&) {}, "pageview", ""},
      {"no version",
       [](an::SinkMP& s) {
         // Writing a context again replaces the earlier values, even with empty ones. That is how
         // the header rows remove something Pageview has already set.
         auto c = Ctx();
         c.version = "";
         s.WriteContext(c);
       },
       "pageview", "[Header] missing application version"},
      {"no client id",
       [](an::SinkMP& s) {
         auto c = Ctx();
         c.client_id = "";
         s.WriteContext(c);
       },
       "pageview", "[Header] missing client id"},
      {"no locale",
       [](an::SinkMP& s) {
         auto c = Ctx();
         c.locale = "";
         s.WriteContext(c);
       },
       "pageview", "[Header] missing locale"},
      {"no region", [](an::SinkMP& s) { s.WriteContext(Ctx("")); }, "pageview", "[Pageview] missing region"},
      {"no page",
       [](an::SinkMP& s) {
         s.Write(an::Field<std::string>{"pageview", ""});
       },
       "pageview", "[Pageview] missing page"},
      {"event without category",
       [](an::SinkMP& s) {
         s.Write(an::Field<std::string>{"action", "a"});
       },
       "event", "[Event] missing category"},
      {"event without action",
       [](an::SinkMP& s) {
         s.Write(an::Field<std::string>{"category", "c"});
       },
       "event", "[Event] missing action"},
      {"screenview without screen", [](an::SinkMP&) {}, "screenview", "[Screenview] missing screen"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    an::SinkMP s = Pageview("/p/");
    // The type is set before the change. The event and screenview rows still hold the page and
    // region from Pageview, which does not satisfy the checks of their own type.
    s.SetType(c.type);
    c.change(s);
    EXPECT_EQ(s.Validate(), c.warning.empty()) << c.name;
    if (!c.warning.empty()) {
      EXPECT_EQ(log.Count("Pre-dispatch validation failed: " + c.warning), 1u) << c.name << "\n" << log.All();
      // One failure must give one line, so a missing value does not set off messages from further
      // checks.
      EXPECT_EQ(log.Lines().size(), 1u) << c.name;
      EXPECT_EQ(log.Lines()[0].source, "Main");
      EXPECT_EQ(log.Lines()[0].level, crvn::log::kWarning);
    }
  }
  // The configuration's own checks.
  LogCapture log;
  // This sink and the next also lack a page, so the test below asks whether the header message is
  // present and does not count lines. The third sink has a page, which leaves the host as the
  // missing part.
  an::SinkMP noName({"UA-1", "h", "", "http://x/collect"});
  noName.SetType("pageview");
  noName.WriteContext(Ctx());
  EXPECT_FALSE(noName.Validate());
  an::SinkMP noTracking({"", "h", "/APP/bootstrapper", "http://x/collect"});
  noTracking.SetType("pageview");
  noTracking.WriteContext(Ctx());
  EXPECT_FALSE(noTracking.Validate());
  an::SinkMP noHost({"UA-1", "", "/APP/bootstrapper", "http://x/collect"});
  noHost.SetType("pageview");
  noHost.Write(an::Field<std::string>{"pageview", "/p/"});
  noHost.WriteContext(Ctx());
  EXPECT_FALSE(noHost.Validate());
  EXPECT_TRUE(log.Has("Pre-dispatch validation failed: [Header] missing application name"));
  EXPECT_TRUE(log.Has("Pre-dispatch validation failed: [Header] missing tracking id"));
  EXPECT_TRUE(log.Has("Pre-dispatch validation failed: [Pageview] missing host"));
  // An unknown type name leaves the type unset: no check passes, no message.
  an::SinkMP unknown(kConfig);
  unknown.SetType("transaction");
  EXPECT_EQ(unknown.Type(), an::SinkMP::kNone);
  EXPECT_FALSE(unknown.Validate());
}

TEST(SinkMPTest, OptionalParameters) {
  an::SinkMP e(kConfig);
  e.SetType("event");
  e.Write(an::Field<std::string>{"category", "c"});
  e.Write(an::Field<std::string>{"action", "a"});
  e.WriteContext(Ctx());
  EXPECT_EQ(Text(e).find("&el="), std::string::npos);
  EXPECT_EQ(Text(e).find("&ev="), std::string::npos);
  // Zero is a real value and is sent, so an unset value has to be told apart from 0. With no label
  // written, ev follows directly after ea.
  e.Write(an::Field<int32_t>{"value", 0});
  EXPECT_NE(Text(e).find("&ea=a&ev=0"), std::string::npos) << Text(e);

  an::Context withAccount = Ctx();
  withAccount.crvn_account_id = 42;
  an::SinkMP p = Pageview("/p/", withAccount);
  // Title and user agent are written after the context, yet ua lands in the header before uid and
  // dt lands after dp. The order of the writes does not decide the order in the hit.
  p.Write(an::Field<std::string>{"title", "T t"});
  p.Write(an::Field<std::string>{"user_agent_override", "UA/1 x"});
  EXPECT_EQ(Text(p),
            "v=1&tid=UA-1&cid=C-1&z=N&an=%2FAPP%2Fbootstrapper&av=1.12.2.2598&ul=enUS&ua=UA%2F1%20x&uid=42"
            "&t=pageview&dh=EU.example.test&dp=%2Fp%2F&dt=T%20t");

  an::SinkMP s(kConfig);
  s.SetType("screenview");
  s.Write(an::Field<std::string>{"screen", "Main Screen"});
  s.WriteContext(Ctx());
  EXPECT_TRUE(s.Validate());
  EXPECT_NE(Text(s).find("&t=screenview&cd=Main%20Screen"), std::string::npos) << Text(s);
}

// An unescaped ampersand would let one value add parameters of its own: the client id here would
// bring a second tid. Region and host are escaped too, while the dot that joins them stays, giving
// E%26U.ex%26ample.test.
TEST(SinkMPTest, HeaderValuesAreEscaped) {
  an::Context c = Ctx("E&U");
  c.client_id = "C=1&tid=evil";
  c.locale = "en US";
  an::SinkMP s({"UA-1&x=y", "ex&ample.test", "/APP/bootstrapper", "http://x/collect"});
  s.SetType("pageview");
  s.Write(an::Field<std::string>{"pageview", "/install/agent/"});
  s.WriteContext(c);
  EXPECT_EQ(Text(s),
            "v=1&tid=UA-1%26x%3Dy&cid=C%3D1%26tid%3Devil&z=N&an=%2FAPP%2Fbootstrapper&av=1.12.2.2598&ul=en%20US"
            "&t=pageview&dh=E%26U.ex%26ample.test&dp=%2Finstall%2Fagent%2F");
}

TEST(SinkMPTest, CustomDimensionsAndMetrics) {
  LogCapture log;
  an::SinkMP s = Pageview("/p/");
  // The field name is matched without regard to case, so this becomes cd3, just as METRIC20 below
  // becomes cm20.
  s.Write(an::Field<std::string>{"Dimension3", "a b"});
  // The first value for an index wins. This write changes nothing in the hit and causes the one
  // log line expected below.
  s.Write(an::Field<std::string>{"dimension3", "other"});
  // This name and the next four are refused: an index must start at 1, have no leading zero, have
  // nothing after its digits, be present and not be too large.
  s.Write(an::Field<std::string>{"dimension0", "zero"});
  s.Write(an::Field<std::string>{"dimension012", "leading zero"});
  s.Write(an::Field<std::string>{"dimension5x", "trailing"});
  s.Write(an::Field<std::string>{"dimensions", "no number"});
  s.Write(an::Field<std::string>{"dimension99999999999", "too large"});
  // A boolean is sent as a number, so true gives cd2=1.
  s.Write(an::Field<bool>{"dimension2", true});
  s.Write(an::Field<std::string>{"dimension10", "ten"});
  s.Write(an::Field<int32_t>{"metric4", 7});
  s.Write(an::Field<int32_t>{"METRIC20", -3});
  s.Write(an::Field<int32_t>{"metric0", 1});
  s.Write(an::Field<int32_t>{"metric1x", 1});
  std::string text = Text(s);
  // Splitting at the ampersands lets whole parameters be compared, so cd3=a%20b cannot match as a
  // part of something longer.
  std::set<std::string> params;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, '&');) params.insert(item);
  for (const char* expected : {"cd3=a%20b", "cd2=1", "cd10=ten", "cm4=7", "cm20=-3"}) {
    EXPECT_EQ(params.count(expected), 1u) << expected << " in " << text;
  }
  size_t custom = 0;
  // rfind with position 0 tests for a prefix. The client id does not count, because "cid" starts
  // with neither "cd" nor "cm".
  for (const auto& p : params) custom += (p.rfind("cd", 0) == 0 || p.rfind("cm", 0) == 0) ? 1 : 0;
  // The five are cd3, cd2, cd10, cm4 and cm20, so none of the refused names left a parameter
  // behind.
  EXPECT_EQ(custom, 5u) << text;
  EXPECT_EQ(log.Count("A value is already set for dimension at index 3, keeping existing value. "
                      "existing_value=&cd3=a%20b"),
            1u)
      << log.All();
  // The duplicate accounts for the single line, which means that refused names are dropped without
  // a message.
  EXPECT_EQ(log.Lines().size(), 1u) << log.All();
  // The groups come after the header and before the hit type.
  EXPECT_LT(text.find("&ul="), text.find("&cd"));
  EXPECT_LT(text.find("&cm"), text.find("&t=pageview"));
}

// A custom field's number is read only while it can still be an index: a
// name with a very long number is refused without the reading overflowing
// (the sanitizer build stops on an overflow).
TEST(SinkMPTest, CustomFieldNumbersOfAnyLength) {
  // The rows sit around the limits of the integer types. 2147483647 is the largest 32-bit index
  // and is accepted, and one more is refused. 9999999999 has just as many digits, so counting
  // digits would not be enough. 9223372036854775808 is one past the 64-bit maximum, and the rows
  // of 19 nines and 40 sevens go further still.
  struct Case {
    std::string name;
    std::string expected;  // the parameter in the hit, "" for none
  } cases[] = {
      {"dimension" + std::string(19, '9'), ""},
      {"dimension9223372036854775808", ""},
      {"dimension" + std::string(40, '7'), ""},
      {"metric" + std::string(19, '9'), ""},
      {"dimension9999999999", ""},
      {"dimension2147483648", ""},
      {"dimension2147483647", "cd2147483647=v"},
      {"metric1000000000", "cm1000000000=1"},
      {"dimension7", "cd7=v"},
  };
  for (const auto& c : cases) {
    an::SinkMP s = Pageview("/p/");
    // The name decides the field's type: metrics are written as integers and dimensions as text,
    // which matches the "=1" and "=v" in the expected parameters.
    if (c.name.rfind("metric", 0) == 0) {
      s.Write(an::Field<int32_t>{c.name, 1});
    } else {
      s.Write(an::Field<std::string>{c.name, "v"});
    }
    std::string text = Text(s);
    size_t custom = 0;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, '&');) {
      custom += (item.rfind("cd", 0) == 0 || item.rfind("cm", 0) == 0) ? 1 : 0;
    }
    EXPECT_EQ(custom, c.expected.empty() ? 0u : 1u) << c.name << ": " << text;
    if (!c.expected.empty()) {
      EXPECT_NE(text.find("&" + c.expected), std::string::npos) << c.name << ": " << text;
    }
  }
}

TEST(SinkMPTest, DispatchPostsTheHitAndChecksFirst) {
  // All three blocks share this processor, so its request count carries over: 1 after the first,
  // still 1 after the second and 2 after the third.
  RecordingProcessor processor;
  {
    LogCapture log;
    an::SinkMP s = Pageview("/install/agent/");
    s.Dispatch(&processor);
    ASSERT_EQ(processor.requests.size(), 1u);
    const auto& r = *processor.requests[0];
    EXPECT_EQ(r.url, "http://mp.test/collect");
    EXPECT_EQ(r.method, 1);
    // With default flags the request is already prepared when Dispatch returns. Sending is a
    // separate job that waits in the processor until RunAll.
    EXPECT_EQ(r.prepared, 1);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_NE(r.body.find("&dp=%2Finstall%2Fagent%2F"), std::string::npos);
    ASSERT_EQ(processor.jobs.size(), 1u);
    processor.RunAll();
    EXPECT_EQ(r.executed, 1);
    EXPECT_TRUE(log.Lines().empty()) << log.All();
  }
  {
    LogCapture log;
    an::SinkMP typeless(kConfig);
    typeless.WriteContext(Ctx());
    typeless.Dispatch(&processor);
    // Dispatch reports a missing type itself, whereas Validate alone fails for such a sink without
    // a message.
    EXPECT_EQ(log.Count("Pre-dispatch validation failed: no protocol has not been specified."), 1u);
    an::SinkMP noRegion = Pageview("/setup-start/", Ctx(""));
    noRegion.Dispatch(&processor);
    EXPECT_EQ(log.Count("Pre-dispatch validation failed: [Pageview] missing region"), 1u);
    an::SinkMP disabled = Pageview("/p/");
    an::SinkFlags off;
    off.enabled = false;
    disabled.SetFlags(off);
    disabled.Dispatch(&processor);
    // The two lines come from the typeless sink and the one without a region. The disabled sink is
    // valid, so its silence and the unchanged request count show that the flag alone stops it.
    EXPECT_EQ(log.Lines().size(), 2u) << log.All();
    EXPECT_EQ(processor.requests.size(), 1u);
  }
  {
    LogCapture log;
    an::SinkMP s = Pageview("/p/");
    an::SinkFlags flags;
    flags.logPackets = true;
    flags.logResponses = true;
    s.SetFlags(flags);
    s.Dispatch(&processor);
    ASSERT_EQ(processor.requests.size(), 2u);
    // With both logging flags set, the request is not prepared at dispatch, unlike the one in the
    // first block.
    EXPECT_EQ(processor.requests[1]->prepared, 0);
    // The status has to be set before RunAll, because the response line is logged when the job
    // runs and quotes it.
    processor.requests[1]->status = 302;
    processor.RunAll();
    EXPECT_EQ(log.Count("Analytics response received. result_code=302, url=http://mp.test/collect"), 1u) << log.All();
  }
}

}  // namespace
