// The Agent client's records: the intrusive handle, policy keys, server
// data equality, game data updates and the small value records.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "agent/AgentErrorData.h"
#include "agent/AgentLaunchException.h"
#include "agent/GameData.h"
#include "agent/GameSession.h"
#include "agent/InstallForm.h"
#include "agent/InstallProgressInfo.h"
#include "agent/InstallType.h"
#include "agent/PolicyKey.h"
#include "agent/Scoped.h"
#include "agent/ServerData.h"

namespace {

using Agent::Scoped;

// Notes its own destruction.
class Tracked : public Kobrinth::Lock::RefCounted {
public:
    // The counter lives outside the object, so it can still be read after the object is gone.
    explicit Tracked(int* deletions) : deletions_(deletions) {}
    ~Tracked() override { ++*deletions_; }

private:
    int* deletions_;
};

// A new object has a count of 0, not 1, so a fresh pointer can go straight into a handle with
// nothing to release afterwards. The count then runs 1, 2, 1 and the object is deleted at 0.
TEST(ScopedTest, FirstHandleTakesTheCountToOneAndTheLastDeletes) {
    int deletions = 0;
    Tracked* raw = new Tracked(&deletions);
    EXPECT_EQ(raw->GetRefCount(), 0);
    {
        Scoped<Tracked> a(raw);
        EXPECT_EQ(raw->GetRefCount(), 1);
        {
            Scoped<Tracked> b(a);
            EXPECT_EQ(raw->GetRefCount(), 2);
        }
        EXPECT_EQ(raw->GetRefCount(), 1);
        EXPECT_EQ(deletions, 0);
    }
    // From here raw points to a deleted object, so only the outside counter is read.
    EXPECT_EQ(deletions, 1);
}

// The count is kept in the object, so two handles made separately from one raw pointer share it.
// Two std::shared_ptr made that way would each delete the object.
TEST(ScopedTest, RecordHandedToTwoHandlesSurvivesEitherOne) {
    int deletions = 0;
    Tracked* raw = new Tracked(&deletions);
    // The handles are on the heap so that the test decides when each one goes.
    auto* first = new Scoped<Tracked>(raw);
    auto* second = new Scoped<Tracked>(raw);
    EXPECT_EQ(raw->GetRefCount(), 2);
    delete first;
    EXPECT_EQ(deletions, 0);
    EXPECT_EQ(raw->GetRefCount(), 1);
    delete second;
    EXPECT_EQ(deletions, 1);
}

// The count is 1, so a release without a matching reference would delete the object while the
// handle still points to it. Both the raw pointer and the handle itself are assigned.
TEST(ScopedTest, AssigningTheHeldPointerKeepsTheCount) {
    int deletions = 0;
    Tracked* raw = new Tracked(&deletions);
    Scoped<Tracked> a(raw);
    a = raw;
    EXPECT_EQ(raw->GetRefCount(), 1);
    Scoped<Tracked>& same = a;
    a = same;  // self-assignment through the handle
    EXPECT_EQ(raw->GetRefCount(), 1);
    EXPECT_EQ(deletions, 0);
}

TEST(ScopedTest, AssigningNullReleasesAndDeletesTheLastReference) {
    int deletions = 0;
    Scoped<Tracked> a(new Tracked(&deletions));
    a = nullptr;
    EXPECT_EQ(deletions, 1);
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), nullptr);
}

// The first object has one reference and dies on assignment. The second is held by a and keep, so
// its count is 2, and a move passes that reference on without changing the count.
TEST(ScopedTest, AssignmentReferencesTheNewObjectBeforeReleasingTheOld) {
    int deletions = 0;
    Tracked* first = new Tracked(&deletions);
    Tracked* second = new Tracked(&deletions);
    Scoped<Tracked> a(first);
    Scoped<Tracked> keep(second);
    a = second;
    EXPECT_EQ(deletions, 1);  // the first, whose only reference went
    EXPECT_EQ(second->GetRefCount(), 2);
    Scoped<Tracked> moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(second->GetRefCount(), 2);
}

// Looks, while it is destroyed, at the handle whose release destroys it.
class WatchingHandle : public Kobrinth::Lock::RefCounted {
public:
    // Takes the address of a pointer, because the object has to exist before the handle that will
    // hold it.
    WatchingHandle(const Scoped<WatchingHandle>* const* handle, bool* heldWhileDestroyed)
        : handle_(handle), held_(heldWhileDestroyed) {}
    // Runs inside the handle's own destructor, so *handle_ has to point at that handle by then.
    ~WatchingHandle() override { *held_ = (*handle_)->get() != nullptr; }

private:
    // The address of the test's own variable, which is filled in only after construction.
    const Scoped<WatchingHandle>* const* handle_;
    bool* held_;
};

TEST(ScopedTest, AHandleIsEmptyBeforeItsLastReleaseDestroysTheObject) {
    // Starts as true, so the final check passes only if the destructor ran and found the handle
    // empty.
    bool held = true;
    const Scoped<WatchingHandle>* watched = nullptr;
    auto* handle = new Scoped<WatchingHandle>(new WatchingHandle(&watched, &held));
    // Has to come before the delete, or the destructor would follow a null pointer.
    watched = handle;
    delete handle;
    EXPECT_FALSE(held);
}

// FNV-1a 64 of the upper-cased bytes, as a signed value, written out here
// apart from the code under test.
int64_t UpperFnv1a64(const std::string& text) {
    // The standard start value of 64-bit FNV. The multiplication below wraps modulo 2^64, which
    // unsigned arithmetic guarantees.
    uint64_t h = 14695981039346656037ull;
    for (char c : text) {
        // Only a to z are folded, for example 'c' (99) becomes 99 - 97 + 65 = 67, 'C'. The cast
        // keeps a byte above 127 from being sign-extended into the upper bits. The XOR comes
        // before the multiplication, as FNV-1a requires.
        h ^= static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        h *= 1099511628211ull;
    }
    return static_cast<int64_t>(h);
}

// Names that differ only in case are one key: equal, and neither less than the other, so an
// ordered container treats them as the same entry. Each key still keeps its name as written.
TEST(PolicyKeyTest, KeysCompareByTheCaseBlindHashAlone) {
    const Agent::PolicyKey lower("game data corvane");
    const Agent::PolicyKey upper("GAME DATA CORVANE");
    EXPECT_EQ(lower, upper);
    EXPECT_FALSE(lower < upper);
    EXPECT_FALSE(upper < lower);
    EXPECT_EQ(lower.name, "game data corvane");
    EXPECT_EQ(upper.name, "GAME DATA CORVANE");
    EXPECT_NE(lower, Agent::PolicyKey("game data client"));
    // The lower-case key is checked against the hash of the upper-case text, which shows the
    // folding happens before hashing.
    EXPECT_EQ(lower.hash, UpperFnv1a64("GAME DATA CORVANE"));
}

// A uid of 2000 characters has to appear whole in both the name and the hash, with no cut at a
// fixed buffer size.
TEST(GameDataTest, PolicyKeyNamesTheProductAndKeepsLongUidsWhole) {
    EXPECT_EQ(Agent::GameData::MakePolicyKey("corvane").name, "game data corvane");
    const std::string uid(2000, 'u');
    const Agent::PolicyKey key = Agent::GameData::MakePolicyKey(uid);
    EXPECT_EQ(key.name, "game data " + uid);
    // The hash covers every byte: a uid that differs only at its end is
    // another key.
    EXPECT_EQ(key.hash, UpperFnv1a64("game data " + uid));
    // Dropping the first 'u' and adding 'v' keeps the length at 2000, so the two uids differ in
    // the last byte alone.
    EXPECT_NE(key, Agent::GameData::MakePolicyKey(uid.substr(1) + "v"));
}

// Each case changes one field of a default record, which alone has to break equality. A field
// added to the comparison needs a row here.
TEST(ServerDataTest, DefaultsAndEquality) {
    Agent::ServerData a;
    Agent::ServerData b;
    EXPECT_EQ(a.local_version, "0.0.0.0");
    EXPECT_EQ(a.current_version, "0.0.0.0");
    EXPECT_EQ(a.update_method, Agent::Other);
    EXPECT_TRUE(a == b);
    b.loaded = true;
    EXPECT_TRUE(a == b);  // `loaded` plays no part

    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*change)(Agent::ServerData&);
    };
    const Case cases[] = {
        {"installed", [](Agent::ServerData& d) { d.installed = true; }},
        {"playable", [](Agent::ServerData& d) { d.playable = true; }},
        {"needs_rebase", [](Agent::ServerData& d) { d.needs_rebase = true; }},
        {"update_method", [](Agent::ServerData& d) { d.update_method = Agent::ClientUpdate; }},
        {"update_progress", [](Agent::ServerData& d) { d.update_progress = 0.5; }},
        {"install_dir", [](Agent::ServerData& d) { d.install_dir = "/A"; }},
        {"last_played", [](Agent::ServerData& d) { d.last_played = 1; }},
        {"display_locales", [](Agent::ServerData& d) { d.display_locales = {"enUS"}; }},
        {"installed_locales", [](Agent::ServerData& d) { d.installed_locales = {"deDE"}; }},
    };
    for (const Case& c : cases) {
        // A new record for each case, so changes do not add up and hide a field that is not
        // compared.
        Agent::ServerData changed;
        c.change(changed);
        EXPECT_FALSE(changed == a) << c.what;
    }

    Agent::ServerData x;
    Agent::ServerData y;
    x.display_locales = {"enUS", "deDE"};
    y.display_locales = {"enUS", "frFR"};
    EXPECT_FALSE(x == y);  // one element
    y.display_locales = {"deDE", "enUS"};
    EXPECT_FALSE(x == y);  // order
    y.display_locales = {"enUS", "deDE"};
    EXPECT_TRUE(x == y);

    // NaN is unequal even to itself, so a record with a NaN progress counts as changed however
    // often it is compared.
    x.update_progress = y.update_progress = std::nan("");
    EXPECT_FALSE(x == y);  // a NaN is never equal
}

// An equal record is not taken over: the call returns false and the held one is marked loaded. A
// different record replaces it, returns true and is itself marked loaded.
TEST(GameDataTest, UpdateServerDataSharesAChangedRecordAndMarksLoaded) {
    Agent::Scoped<Agent::GameData> game(new Agent::GameData("corvane"));
    // Valid only while the game holds that record, so it is not read again after the second
    // update.
    Agent::ServerData* original = game->server.get();

    Agent::Scoped<Agent::ServerData> same(new Agent::ServerData());
    EXPECT_FALSE(game->UpdateServerData(same));
    EXPECT_EQ(game->server.get(), original);  // the held object stays
    EXPECT_TRUE(original->loaded);

    Agent::Scoped<Agent::ServerData> fresh(new Agent::ServerData());
    fresh->playable = true;
    EXPECT_TRUE(game->UpdateServerData(fresh));
    EXPECT_EQ(game->server.get(), fresh.get());  // shared, not copied
    EXPECT_TRUE(fresh->loaded);
}

TEST(GameDataTest, SetPlayableAndSetInstalledReportChanges) {
    // This record is on the stack, so it must not be given to a Scoped handle, whose last release
    // would delete it.
    Agent::GameData game("client");
    EXPECT_TRUE(game.SetPlayable(true));
    EXPECT_FALSE(game.SetPlayable(true));
    // Both setters return true only when the value differs from the held one, so setting false
    // after true counts as a change again.
    EXPECT_TRUE(game.SetInstalled(true));
    EXPECT_FALSE(game.SetInstalled(true));
    EXPECT_TRUE(game.SetInstalled(false));
    // Fatal, because the next line goes through the handle.
    ASSERT_TRUE(game.request);
    EXPECT_TRUE(game.request->game_dir.empty());
}

TEST(RecordDefaultsTest, ValueRecordsStartEmpty) {
    const Agent::AgentErrorData error;
    EXPECT_EQ(error.target, "__system__");
    EXPECT_TRUE(error.details.empty());
    EXPECT_TRUE(error.message.empty());
    EXPECT_TRUE(error.installed);

    EXPECT_STREQ(Agent::InstallTypeName(Agent::Torrent), "torrent");
    EXPECT_STREQ(Agent::InstallTypeName(Agent::Disk), "disk");
    // A value outside the enum gives an empty string and not a null pointer; EXPECT_STREQ tells
    // the two apart.
    EXPECT_STREQ(Agent::InstallTypeName(static_cast<Agent::InstallType>(7)), "");

    const Agent::GameSession session({"--a", "--b"}, true);
    EXPECT_EQ(session.pid, 0);
    EXPECT_TRUE(session.run64bit);
    EXPECT_TRUE(session.launch_path.empty());
    EXPECT_EQ(session.launch_arguments.size(), 2u);
    const Agent::GameSession plain;
    EXPECT_FALSE(plain.run64bit);
    EXPECT_TRUE(plain.launch_arguments.empty());

    const Agent::InstallForm form;
    EXPECT_EQ(form.game_dir.required_space, 0);
    EXPECT_FALSE(form.finalized);
    const Agent::InstallProgressInfo progress;
    EXPECT_EQ(progress.state, 0);
    EXPECT_EQ(progress.previous_error, 0);
}

// The message returned by what() is the path and nothing added to it. It has to survive both a
// copy and a throw.
TEST(AgentLaunchExceptionTest, CarriesThePathOnly) {
    const Agent::AgentLaunchException empty("");
    EXPECT_STREQ(empty.what(), "");
    const Agent::AgentLaunchException e("/Apps/Corvane/Agent/Agent.app");
    const Agent::AgentLaunchException copy(e);
    EXPECT_STREQ(copy.what(), "/Apps/Corvane/Agent/Agent.app");
    EXPECT_EQ(copy.path, e.path);
    try {
        // Throwing makes another copy, which is caught by reference to the base class so that the
        // path is not sliced off.
        throw copy;
    } catch (const std::exception& caught) {
        EXPECT_STREQ(caught.what(), "/Apps/Corvane/Agent/Agent.app");
    }
}

}  // namespace
