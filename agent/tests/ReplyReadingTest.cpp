// Reading Agent replies: the typed lookups, the record readers and the two
// request bodies, as tables of reply text and expected result.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/JsonTryGet.h"
#include "agent/ReplyReaders.h"
#include "agent/RequestBodies.h"
#include "json/Reader.h"

namespace {

// Returns the object by value, so a call can stand directly as the argument of the reader being
// tested.
json::Object Parse(const std::string& text) {
    json::Object object;
    json::Reader::Read(object, text);
    return object;
}

// A lookup returns true only for a member of the wanted kind and otherwise leaves the output
// alone. Numbers are cut toward zero, so 12.9 gives 12 and -3.7 gives -3.
TEST(JsonTryGetTest, ScalarLookupsTakeOnlyTheirKind) {
    const json::Object o =
        Parse(R"({"s": "text", "n": null, "b": true, "i": 12.9, "neg": -3.7, "big": 1e12, "huge": 1e300,)"
              R"( "d": 0.25, "dup": "first", "dup2": 1})");
    // The preset value shows whether a failed lookup wrote anything; it is set again after the one
    // that succeeds.
    std::string s = "keep";
    EXPECT_TRUE(Agent::JsonTryGet<std::string>(o, "s", s));
    EXPECT_EQ(s, "text");
    s = "keep";
    EXPECT_FALSE(Agent::JsonTryGet<std::string>(o, "n", s));  // null is another kind
    EXPECT_FALSE(Agent::JsonTryGet<std::string>(o, "b", s));
    EXPECT_FALSE(Agent::JsonTryGet<std::string>(o, "absent", s));
    EXPECT_FALSE(Agent::JsonTryGet<std::string>(o, "S", s));  // names are case-sensitive
    EXPECT_EQ(s, "keep");

    int i = 7;
    EXPECT_TRUE(Agent::JsonTryGet<int>(o, "i", i));
    EXPECT_EQ(i, 12);
    EXPECT_TRUE(Agent::JsonTryGet<int>(o, "neg", i));
    EXPECT_EQ(i, -3);
    // 1e300 is far outside the range of int, where a plain C++ conversion has no defined result.
    EXPECT_TRUE(Agent::JsonTryGet<int>(o, "huge", i));
    EXPECT_EQ(i, INT32_MAX);  // clamped, never undefined
    i = 7;
    EXPECT_FALSE(Agent::JsonTryGet<int>(o, "s", i));
    EXPECT_EQ(i, 7);

    long long ll = 0;
    // 10^12 does not fit in 32 bits, whose signed maximum is 2147483647, so this shows the value
    // does not pass through an int.
    EXPECT_TRUE(Agent::JsonTryGet<long long>(o, "big", ll));
    EXPECT_EQ(ll, 1000000000000LL);

    bool b = false;
    EXPECT_TRUE(Agent::JsonTryGet<bool>(o, "b", b));
    EXPECT_TRUE(b);
    // A number is not accepted as a boolean, not even a non-zero one.
    EXPECT_FALSE(Agent::JsonTryGet<bool>(o, "i", b));

    double d = 0;
    EXPECT_TRUE(Agent::JsonTryGet<double>(o, "d", d));
    EXPECT_EQ(d, 0.25);
    // The text has ten members; the failed lookup of "absent" must not have created an eleventh.
    EXPECT_EQ(o.Size(), 10u);  // lookups never add members
}

// A list is read by emptying the output and adding the elements of the right kind. It succeeds if
// at least one matched or if the list was empty to begin with.
TEST(JsonTryGetTest, ListsKeepTheirKindAndFailOnlyWithoutAnyMatch) {
    struct Case {
        const char* json;
        bool result;
        std::vector<std::string> list;
    };
    // In the first row there was nothing to reject, so it is true. [1, 2] is false, and the output
    // is emptied all the same. A string in place of the list, or no member at all, is also false
    // but keeps "old".
    const Case cases[] = {
        {R"({"l": []})", true, {}},         {R"({"l": ["en", 3, "de"]})", true, {"en", "de"}},
        {R"({"l": [1, 2]})", false, {}},    {R"({"l": [null]})", false, {}},
        {R"({"l": "en"})", false, {"old"}}, {R"({"x": 1})", false, {"old"}},
    };
    for (const Case& c : cases) {
        // The "old" entry separates an output that was emptied from one that was never touched.
        std::vector<std::string> list = {"old"};
        EXPECT_EQ(Agent::JsonTryGet<std::vector<std::string>>(Parse(c.json), "l", list), c.result) << c.json;
        EXPECT_EQ(list, c.list) << c.json;
    }
    std::vector<double> numbers;
    EXPECT_TRUE(Agent::JsonTryGet<std::vector<double>>(Parse(R"({"l": [0.5, "x", 2]})"), "l", numbers));
    // The string between the numbers is skipped, and the integer 2 is taken as a double.
    EXPECT_EQ(numbers, (std::vector<double>{0.5, 2}));
    std::vector<long long> sizes;
    EXPECT_TRUE(Agent::JsonTryGet<std::vector<long long>>(Parse(R"({"l": [5000000000.7, -1.5]})"), "l", sizes));
    // Each element is cut toward zero as a single number would be: 5000000000.7 gives 5000000000,
    // which needs 64 bits, and -1.5 gives -1.
    EXPECT_EQ(sizes, (std::vector<long long>{5000000000LL, -1}));
    EXPECT_FALSE(Agent::JsonTryGet<std::vector<long long>>(Parse(R"({"l": ["a"]})"), "l", sizes));
}

using StringMap = std::map<std::string, std::string>;

// Maps are stricter than lists, which skip a wrong element: the first value that is no string ends
// the reading with false. Here "a" has been stored, "b" stops it and "c" is never reached.
TEST(JsonTryGetTest, StringMapsStopAtTheFirstOtherMember) {
    StringMap map = {{"old", "1"}};
    EXPECT_FALSE(Agent::JsonTryGet<StringMap>(Parse(R"({"m": {"a": "x", "b": 2, "c": "y"}})"), "m", map));
    // The output is emptied first and may be left half filled, so a caller has to go by the
    // returned value and not by the map.
    EXPECT_EQ(map, (StringMap{{"a", "x"}}));
    // An empty object counts as a success and clears what the failed read left behind.
    EXPECT_TRUE(Agent::JsonTryGet<StringMap>(Parse(R"({"m": {}})"), "m", map));
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(Agent::JsonTryGet<StringMap>(Parse(R"({"m": {"filename": "/A", "size": "3"}})"), "m", map));
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map["filename"], "/A");
}

// A name that exists keeps its position and gets the new value, and a new name goes to the end.
// The order matters because request bodies are compared as text or by member order.
TEST(JsonTryGetTest, JsonSetReplacesInPlaceOrAppends) {
    json::Object o = Parse(R"({"opt_in_feedback": false, "x": 1})");
    Agent::JsonSet<bool>(o, "opt_in_feedback", true);
    Agent::JsonSet<bool>(o, "y", false);
    // Fatal, since the iterator below steps through three members.
    ASSERT_EQ(o.Size(), 3u);
    auto it = o.begin();
    EXPECT_EQ(it->name, "opt_in_feedback");
    EXPECT_TRUE(it->element.CastTo<json::Boolean>().Value());
    EXPECT_EQ((++it)->name, "x");
    EXPECT_EQ((++it)->name, "y");
}

// The result says whether the value differed, in which case it is stored. Two lists with the same
// elements in another order differ.
TEST(JsonTryGetTest, AssignIfChangedComparesWholeValues) {
    std::vector<std::string> list = {"a", "b"};
    EXPECT_FALSE(Agent::AssignIfChanged(list, std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(Agent::AssignIfChanged(list, std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(list.front(), "b");
    std::map<std::string, std::string> map = {{"k", "v"}};
    EXPECT_TRUE(Agent::AssignIfChanged(map, std::map<std::string, std::string>{{"k", "w"}}));
    double d = 1.0;
    EXPECT_FALSE(Agent::AssignIfChanged(d, 1.0));
}

// One unreadable member does not fail the whole reply: the null "needs_rebase" stays false, and
// the list without strings stays empty, while every other key is still read.
TEST(ServerDataReaderTest, ParseReadsEveryKeyIntoAFreshRecord) {
    Agent::ServerData data;
    EXPECT_TRUE(Agent::ParseServerData(
        Parse(R"({"install_dir": "/Apps/Corvane", "local_version": "1.2", "current_version": "1.3",)"
              R"( "selected_locale": "enUS", "supports_multibox": true, "display_locales": ["enUS", 3, "deDE"],)"
              R"( "installed_locales": [1, 2], "playable": true, "needs_rebase": null, "last_played": 1e12,)"
              R"( "background_download_available": true, "background_download_complete": false,)"
              R"( "update_progress": 0.5, "download_complete": true, "patch_application_complete": true,)"
              R"( "update_method": "client update", "installed": true, "loaded": true})"),
        data));
    EXPECT_EQ(data.install_dir, "/Apps/Corvane");
    EXPECT_EQ(data.local_version, "1.2");
    EXPECT_EQ(data.current_version, "1.3");
    EXPECT_EQ(data.selected_locale, "enUS");
    EXPECT_TRUE(data.supports_multibox);
    // The 3 in the middle is skipped and the strings on both sides are kept in order.
    EXPECT_EQ(data.display_locales, (std::vector<std::string>{"enUS", "deDE"}));
    EXPECT_TRUE(data.installed_locales.empty());
    EXPECT_TRUE(data.playable);
    EXPECT_FALSE(data.needs_rebase);
    EXPECT_EQ(data.last_played, 1000000000000LL);
    EXPECT_TRUE(data.background_download_available);
    EXPECT_EQ(data.update_progress, 0.5);
    EXPECT_TRUE(data.download_complete);
    EXPECT_TRUE(data.patch_application_complete);
    EXPECT_EQ(data.update_method, Agent::ClientUpdate);
    EXPECT_FALSE(data.installed);  // never read from a reply
    EXPECT_FALSE(data.loaded);

    // A method name the reader does not know, here "patch", ends up as Other and is not an error.
    Agent::ServerData other;
    EXPECT_TRUE(Agent::ParseServerData(Parse(R"({"update_method": "patch"})"), other));
    EXPECT_EQ(other.update_method, Agent::Other);
}

// Merging returns true only if a held value really changed. A member that is missing, of the wrong
// kind or equal to the held value leaves the record as it was.
TEST(ServerDataReaderTest, MergeReportsChangesAndKeepsWhatCannotBeRead) {
    Agent::ServerData data;
    data.display_locales = {"enUS"};
    // Not the default, so a lookup that wrongly fell back to Other would be noticed.
    data.update_method = Agent::PatchOnDemand;
    data.local_version = "1.0";

    struct Case {
        const char* json;
        bool changed;
    };
    const Case cases[] = {
        {R"({"local_version": "1.0", "display_locales": ["enUS"]})", false},  // equal values
        {R"({"display_locales": [1, 2]})", false},                            // unreadable list kept
        {R"({"update_method": 5})", false},                                   // not a string
        {R"({"playable": "yes"})", false},
        {R"({})", false},
    };
    // All rows use the same record, and each must leave it unchanged for the next.
    for (const Case& c : cases) {
        EXPECT_EQ(Agent::MergeServerData(Parse(c.json), data), c.changed) << c.json;
        EXPECT_EQ(data.display_locales, std::vector<std::string>{"enUS"});
        EXPECT_EQ(data.update_method, Agent::PatchOnDemand);
    }
    // An unknown string is still a string, so it is read as Other and counts as a change from
    // PatchOnDemand. The number 5 above was not read at all.
    EXPECT_TRUE(Agent::MergeServerData(Parse(R"({"update_method": "sideways"})"), data));
    EXPECT_EQ(data.update_method, Agent::Other);
    // An empty list is readable and replaces the held one, unlike [1, 2], which has no usable
    // element and is ignored.
    EXPECT_TRUE(Agent::MergeServerData(Parse(R"({"display_locales": [], "playable": true})"), data));
    EXPECT_TRUE(data.display_locales.empty());
    EXPECT_TRUE(data.playable);
    EXPECT_EQ(data.local_version, "1.0");  // missing keys keep earlier values
}

// One record takes three replies in turn, as it does when an operation polls. Each parse first
// copies error to previous_error and then reads the members that are present.
TEST(ProgressReaderTest, ReadsInPlaceAndTracksThePreviousError) {
    Agent::InstallProgressInfo p;
    EXPECT_TRUE(Agent::ParseInstallProgress(
        Parse(R"({"state": 1001, "error": 2105.8, "error_details": {"a": "x"}, "progress": 0.25,)"
              R"( "playable_progress": 0.5, "time_playable": 60, "time_complete": 120, "download_rate": 1000,)"
              R"( "download_remaining": 6000000000, "error_message": "disk", "thresholds": [0.1, 0.9],)"
              R"( "paused": true, "update_applied": true, "critical_update": true, "size": 7000000000,)"
              R"( "download_total": [1, 2], "download_current": [1], "update_total": [3], "update_current": []})"),
        p));
    EXPECT_EQ(p.state, 1001);
    // 2105.8 is cut to 2105, by the same rule as a single lookup.
    EXPECT_EQ(p.error, 2105);
    // The record's error was still 0 when this first reply came in.
    EXPECT_EQ(p.previous_error, 0);
    EXPECT_EQ(p.error_details.at("a"), "x");
    EXPECT_EQ(p.progress, 0.25);
    EXPECT_EQ(p.time_complete, 120);
    EXPECT_EQ(p.download_remaining, 6000000000LL);
    EXPECT_EQ(p.error_message, "disk");
    EXPECT_EQ(p.thresholds, (std::vector<double>{0.1, 0.9}));
    EXPECT_TRUE(p.paused && p.update_applied && p.critical_update);
    EXPECT_EQ(p.size, 7000000000LL);
    // Every element here is a whole number within a list that must keep its order.
    EXPECT_EQ(p.download_total, (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(p.update_current.empty());

    // A non-string detail makes the whole key unread: the old map stays.
    EXPECT_TRUE(Agent::ParseInstallProgress(Parse(R"({"error": 0, "error_details": {"a": "y", "b": 2}})"), p));
    // The code from the first reply, kept although this one sets error to 0. A cleared error can
    // be told by comparing the two fields.
    EXPECT_EQ(p.previous_error, 2105);
    EXPECT_EQ(p.error, 0);
    EXPECT_EQ(p.error_details, (std::map<std::string, std::string>{{"a", "x"}}));
    EXPECT_EQ(p.state, 1001);  // missing keys keep earlier values

    // An empty object changes nothing but still copies the error.
    p.error = 5;
    // False although previous_error does change, so the result cannot be used to tell whether that
    // field moved.
    EXPECT_FALSE(Agent::ParseInstallProgress(Parse("{}"), p));
    EXPECT_EQ(p.previous_error, 5);
}

// Missing and malformed sections are treated differently: a missing one is reset to its defaults
// and reading goes on, a malformed one makes the lookup return false with later sections unread.
TEST(InstallFormReaderTest, SectionsReadInOrderAndStopAtTheFirstBadOne) {
    struct Case {
        const char* what;
        const char* json;
        bool result;
        // Each row brings its own checks, because what a failed read leaves in the form depends on
        // where it stopped.
        void (*check)(const Agent::InstallForm&);
    };
    const Case cases[] = {
        {"no sections", R"({"form": {}})", true,
         [](const Agent::InstallForm& f) {
             EXPECT_EQ(f.eula.url, "");  // reset from the stale values below
             EXPECT_EQ(f.game_dir.dirname, "");
             EXPECT_FALSE(f.finalized);
         }},
        {"eula is a string", R"({"form": {"eula": "yes", "finalized": true}})", false,
         [](const Agent::InstallForm& f) {
             // A section that is not an object fails before it is reset, so the old url is still
             // there, and game_dir after it was not reached.
             EXPECT_EQ(f.eula.url, "stale");
             EXPECT_EQ(f.game_dir.dirname, "stale");
             EXPECT_TRUE(f.finalized);  // untouched
         }},
        {"game_dir without required_space",
         R"({"form": {"eula": {"url": "http://e", "eula": true, "error": 3.5}, "tome_path": {"tome_dir": "/T"},)"
         R"( "game_dir": {}, "language": {"list": ["enUS"]}}})",
         false,
         [](const Agent::InstallForm& f) {
             // eula and tome_path come before game_dir in the reading order, so their values are
             // stored although the lookup as a whole fails.
             EXPECT_EQ(f.eula.url, "http://e");
             EXPECT_TRUE(f.eula.eula);
             EXPECT_EQ(f.eula.error, 3);
             EXPECT_EQ(f.tome_path.tome_dir, "/T");
             EXPECT_EQ(f.game_dir.dirname, "");  // reset before the failure
             EXPECT_EQ(f.game_dir.required_space, 0);
             // language comes after the failing section, so it keeps the preset value even though
             // the reply has a list for it.
             EXPECT_EQ(f.language.list, std::vector<std::string>{"stale"});
         }},
        {"language with an empty list", R"({"form": {"language": {"list": []}, "finalized": true}})", true,
         [](const Agent::InstallForm& f) {
             // An empty list is a successful read, so the reader goes on to "finalized".
             EXPECT_TRUE(f.language.list.empty());
             EXPECT_TRUE(f.finalized);
         }},
        {"language list without strings", R"({"form": {"language": {"list": [1]}}})", false,
         [](const Agent::InstallForm& f) { EXPECT_TRUE(f.language.list.empty()); }},
        {"every section",
         R"({"form": {"game_dir": {"required_space": 5000000000.9, "default": "/Apps", "dirname": "Corvane",)"
         R"( "game_dir": "/G", "replace_install": true, "warning": 7, "error": -2.5},)"
         R"( "authentication_key": {"url": ["u1", 2, "u2"], "authentication_key": "K", "error": 1},)"
         R"( "language": {"list": ["enUS", "deDE"], "default": ["enUS"], "language": ["deDE"], "error": 4},)"
         R"( "tome_path": {"error": 9, "tome_path": "/P", "tome_torrent": "/T.torrent"}, "finalized": true}})",
         true,
         [](const Agent::InstallForm& f) {
             // Cut from 5000000000.9, and above the 32-bit range, so the field has to be 64 bits
             // wide.
             EXPECT_EQ(f.game_dir.required_space, 5000000000LL);
             EXPECT_EQ(f.game_dir.default_dir, "/Apps");
             EXPECT_EQ(f.game_dir.dirname, "Corvane");
             EXPECT_EQ(f.game_dir.game_dir, "/G");
             EXPECT_TRUE(f.game_dir.replace_install);
             EXPECT_EQ(f.game_dir.warning, 7);
             // Cut toward zero from -2.5, not rounded down to -3.
             EXPECT_EQ(f.game_dir.error, -2);
             EXPECT_EQ(f.authentication_key.url, (std::vector<std::string>{"u1", "u2"}));
             EXPECT_EQ(f.authentication_key.authentication_key, "K");
             EXPECT_EQ(f.language.default_languages, std::vector<std::string>{"enUS"});
             EXPECT_EQ(f.language.language, std::vector<std::string>{"deDE"});
             EXPECT_EQ(f.language.error, 4);
             EXPECT_EQ(f.tome_path.error, 9);
             EXPECT_EQ(f.tome_path.tome_torrent, "/T.torrent");
             // Despite its name this case leaves out eula, which is therefore reset from "stale".
             EXPECT_EQ(f.eula.url, "");
             EXPECT_TRUE(f.finalized);
         }},
    };
    for (const Case& c : cases) {
        // Names the row in failures reported from inside the check functions, which do not know
        // which case they belong to.
        SCOPED_TRACE(c.what);
        // A new form with the same stale values for every row, so each check can tell reset, read
        // and untouched fields apart.
        Agent::InstallForm form;
        form.eula.url = "stale";
        form.game_dir.dirname = "stale";
        form.language.list = {"stale"};
        form.finalized = true;
        EXPECT_EQ(Agent::JsonTryGet<Agent::InstallForm>(Parse(c.json), "form", form), c.result);
        c.check(form);
    }
    Agent::InstallForm form;
    // A "form" that is an array and one that is missing both fail before any section is looked at.
    EXPECT_FALSE(Agent::JsonTryGet<Agent::InstallForm>(Parse(R"({"form": []})"), "form", form));
    EXPECT_FALSE(Agent::JsonTryGet<Agent::InstallForm>(Parse(R"({})"), "form", form));
}

// Only the pid is required. Without a numeric one the lookup fails and the launch path is not
// stored, even when the reply has it.
TEST(GameSessionReaderTest, SessionsNeedAPid) {
    struct Case {
        const char* json;
        bool result;
        int32_t pid;
        const char* path;
        std::vector<std::string> arguments;
    };
    // launch_arguments is expected as one string and is not split, so "--a --b" becomes a single
    // element. If it is missing or is an array, the list holds one empty string. A failed read
    // leaves the list with no elements at all.
    const Case cases[] = {
        {R"({"s": {"pid": 0}})", true, 0, "", {""}},
        {R"({"s": {"pid": 4242.9, "launch_path": "/G/Corvane", "launch_arguments": "--a --b"}})",
         true,
         4242,
         "/G/Corvane",
         {"--a --b"}},
        {R"({"s": {"pid": 12, "launch_arguments": ["x"]}})", true, 12, "", {""}},
        {R"({"s": {"pid": "12", "launch_path": "/X"}})", false, 0, "", {}},
        {R"({"s": {"launch_path": "/X"}})", false, 0, "", {}},
    };
    for (const Case& c : cases) {
        // New for each row, so the values expected after a failure are the defaults.
        Agent::GameSession session;
        EXPECT_EQ(Agent::JsonTryGet<Agent::GameSession>(Parse(c.json), "s", session), c.result) << c.json;
        EXPECT_EQ(session.pid, c.pid) << c.json;
        EXPECT_EQ(session.launch_path, c.path) << c.json;
        EXPECT_EQ(session.launch_arguments, c.arguments) << c.json;
    }
}

// The members of a written body, in order, read back.
std::vector<std::string> MemberNames(const std::string& text) {
    std::vector<std::string> names;
    // The loop keeps the temporary object from Parse alive until it ends. Names come in the order
    // they were written.
    for (const json::Object::Member& m : Parse(text))
        names.push_back(m.name);
    return names;
}

// Members with nothing set are left out of the body, except the tome member, which depends on
// install_source: tome_torrent for Torrent, tome_path for Disk, neither for any other value.
TEST(RequestBodyTest, InstallFormAnswersCarryOnlyWhatIsSet) {
    // Old text in the output, to show that the writer replaces it and does not append.
    std::string out = "stale";
    Agent::LocalRequestInfo empty;
    empty.install_source = static_cast<Agent::InstallType>(5);  // neither tome member
    Agent::WriteLocalRequestInfo(out, empty);
    EXPECT_EQ(out, "{}");

    Agent::LocalRequestInfo torrent;  // Torrent by default, empty media path
    Agent::WriteLocalRequestInfo(out, torrent);
    // The empty media path is written all the same, since the install source decides whether the
    // member is there.
    EXPECT_EQ(MemberNames(out), std::vector<std::string>{"tome_torrent"});
    EXPECT_EQ(Parse(out)["tome_torrent"].CastTo<json::String>().Value(), "");

    Agent::LocalRequestInfo full;
    // The quotes have to be escaped in the body. Reading it back must give exactly this text
    // again.
    full.game_dir = "/Apps/Corvane \"Beta\"";
    full.expansion_level = 3;
    full.primary_language = "enUS";
    // The second "deDE" must come through as well: languages are written in the given order with
    // duplicates kept.
    full.languages = {"enUS", "deDE", "deDE"};
    full.selected_locale_audio = "deDE";
    full.selected_locale = "enUS";
    full.shortcut = "1";
    full.authentication_key = "KEY-1";
    full.eula = true;
    full.finalized = true;
    full.install_source = Agent::Disk;
    full.media_path = "/Volumes/Disc/Setup.db";
    Agent::WriteLocalRequestInfo(out, full);
    EXPECT_EQ(MemberNames(out),
              (std::vector<std::string>{"game_dir", "eula", "language", "selected_locale_audio", "selected_locale",
                                        "shortcut", "authentication_key", "finalized", "tome_path"}));
    json::Object back = Parse(out);
    EXPECT_EQ(back["game_dir"].CastTo<json::String>().Value(), "/Apps/Corvane \"Beta\"");
    std::vector<std::string> languages;
    // Fatal, as the comparison after it has no meaning without the list.
    ASSERT_TRUE(Agent::JsonTryGet<std::vector<std::string>>(back, "language", languages));
    EXPECT_EQ(languages, (std::vector<std::string>{"enUS", "deDE", "deDE"}));
    EXPECT_TRUE(back["eula"].CastTo<json::Boolean>().Value());
    EXPECT_EQ(back["tome_path"].CastTo<json::String>().Value(), "/Volumes/Disc/Setup.db");
    // expansion_level was set to 3 above, yet no member of the body may carry it.
    EXPECT_EQ(out.find("expansion"), std::string::npos);
}

// The body is built from the URL if there is one, otherwise from the register data. The last
// argument then decides whether the uid is put in.
TEST(RequestBodyTest, RegisterBodies) {
    std::string out;
    // The URL wins: nothing from the register data is copied, not even next to it.
    ASSERT_TRUE(Agent::WriteRegisterBody(out, "http://x/instructions", R"({"ignored": 1})", "corvane", false));
    EXPECT_EQ(MemberNames(out), std::vector<std::string>{"instructions_url"});

    ASSERT_TRUE(Agent::WriteRegisterBody(out, "", R"({"install_dir": "/A"})", "corvane", true));
    EXPECT_EQ(MemberNames(out), (std::vector<std::string>{"install_dir", "uid"}));
    EXPECT_EQ(Parse(out)["uid"].CastTo<json::String>().Value(), "corvane");

    // Data that already has a "uid" gets the product's value in place of "old", at the same
    // position, as JsonSet does.
    ASSERT_TRUE(Agent::WriteRegisterBody(out, "", R"({"uid": "old", "install_dir": "/A"})", "corvane", true));
    EXPECT_EQ(MemberNames(out), (std::vector<std::string>{"uid", "install_dir"}));  // keeps its place
    EXPECT_EQ(Parse(out)["uid"].CastTo<json::String>().Value(), "corvane");

    // The uid is added to a URL body too, after the URL.
    ASSERT_TRUE(Agent::WriteRegisterBody(out, "http://x", "", "client", true));
    EXPECT_EQ(MemberNames(out), (std::vector<std::string>{"instructions_url", "uid"}));

    // With neither a URL nor data there is nothing to register, so the call fails and empties the
    // output, even though a uid was asked for.
    EXPECT_FALSE(Agent::WriteRegisterBody(out, "", "", "corvane", true));
    EXPECT_TRUE(out.empty());
    // An array cannot take members such as the uid, so it is refused just as missing data is.
    EXPECT_FALSE(Agent::WriteRegisterBody(out, "", "[1, 2]", "corvane", true));
}

}  // namespace
