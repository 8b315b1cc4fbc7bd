// The install context: what it answers by itself, what it shows, and when
// it sends the install answers.

#include "bootstrapper/SimpleInstallContext.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/BootstrapperException.h"
#include "bootstrapper/States.h"
#include "bootstrapper/tests/AgentOrchestrationSupport.h"
#include "testsupport/TestSupport.h"

namespace {

using Bootstrapper::InstallFormInfo;
using Bootstrapper::SimpleInstallContext;

// Leaves game_dir.game_dir and the chosen languages unset and fills in only defaults, which is the
// shape of form the context answers without asking the user. eula stays false, so a true answer
// later can't have been copied from here.
Agent::Scoped<Agent::InstallForm> FirstForm(const std::string& defaultDir) {
  Agent::Scoped<Agent::InstallForm> form(new Agent::InstallForm());
  form->language.default_languages = {"enUS", "deDE"};
  form->game_dir.default_dir = defaultDir;
  form->game_dir.dirname = "Corvane";
  form->eula.eula = false;
  return form;
}

class SimpleInstallContextTest : public ::testing::Test {
 protected:
  SimpleInstallContextTest() {
    // tick has to be filled before a context exists: the reader that Parts() hands over calls it,
    // and calling an empty std::function throws std::bad_function_call.
    tick = clock.Function();
    context = std::make_unique<SimpleInstallContext>(&client, &link, "corvane", "http://patch/corvane", "CRVN", "enUS",
                                                     "eu", "", Parts());
  }

  // The parts of the contexts made here: the clock reads `tick`, the time
  // of the last periodic send is shared, as the agent manager shares it.
  SimpleInstallContext::Parts Parts() {
    // The lambda captures the fixture and looks tick up at each call. A test that assigns a new
    // function to tick therefore also changes the clock of contexts built earlier.
    return {[this] { return tick(); }, &periodicSend};
  }

  // Waits for the install configuration on a clock that moves 2.6 s on at
  // each reading (so each quiet 100 ms step moves it on), until about 12 s
  // have passed; then the user quits.
  void WaitAboutTwelveSeconds() {
    const int64_t start = clock.nowNs;
    tick = [this, start] {
      const int64_t now = clock.nowNs;
      clock.nowNs += 2600000000LL;
      // Counted from start, the readings are 0, 2.6, 5.2, 7.8, 10.4 and 13.0 s. The sixth is the
      // first at or over 12.5 s and raises quit, so two periods of five seconds fit into the wait
      // and a third, at 15 s, does not.
      if (now - start >= 12500000000LL) link.quit = true;
      return now;
    };
    context->WaitForInstallConfiguration(nullptr);
  }

  orchtest::FakeClock clock;
  std::function<int64_t()> tick;  // set on the test's thread between waits
  Bootstrapper::PeriodicSendTime periodicSend;
  orchtest::RecordingLink link;
  orchtest::ScriptedClient client;
  // Declared last and so destroyed first, while client, link, periodicSend and tick, which it
  // reaches through pointers and the clock lambda, still exist.
  std::unique_ptr<SimpleInstallContext> context;
};

TEST_F(SimpleInstallContextTest, TheConstructorSaysWhatToInstall) {
  EXPECT_EQ(context->GetUid(), "corvane");
  EXPECT_EQ(context->GetPatchUrl(), "http://patch/corvane");
  EXPECT_EQ(context->GetProduct(), "CRVN");
  EXPECT_EQ(context->GetDataset(), "enUS");
  EXPECT_EQ(context->GetExtra(), "eu");
  EXPECT_EQ(context->GetInstallType(), Agent::Torrent);
  const Agent::LocalRequestInfo answers = context->GetRequestInfo();
  EXPECT_EQ(answers.shortcut, "all");
  EXPECT_TRUE(answers.game_dir.empty());
  EXPECT_FALSE(answers.finalized);
  EXPECT_FALSE(answers.eula);

  // The eighth argument decides the install type. Empty, as for the fixture's context, it gives
  // Torrent; a path gives Disk and comes back as media_path.
  SimpleInstallContext media(&client, &link, "corvane", "", "CRVN", "enUS", "eu", "/Volumes/Corvane", Parts());
  EXPECT_EQ(media.GetInstallType(), Agent::Disk);
  EXPECT_EQ(media.GetRequestInfo().media_path, "/Volumes/Corvane");
}

TEST_F(SimpleInstallContextTest, AFirstFormIsAnsweredWithoutTheScreen) {
  // The default folder with and without its trailing separator.
  for (const std::string& defaultDir : std::vector<std::string>{"/Applications/", "/Applications"}) {
    // Each round gets a context of its own, so the folder and languages checked below can only
    // come from this round's form.
    SimpleInstallContext fresh(&client, &link, "corvane", "", "CRVN", "enUS", "eu", "", Parts());
    fresh.OnInstallFormRequest(FirstForm(defaultDir));
    EXPECT_TRUE(link.Forms().empty());
    const Agent::LocalRequestInfo answers = fresh.GetRequestInfo();
    EXPECT_EQ(answers.languages, (std::vector<std::string>{"enUS", "deDE"}));
    // The first entry of default_languages becomes the primary language; the others are kept in
    // their order.
    EXPECT_EQ(answers.primary_language, "enUS");
    // Both spellings must be joined with exactly one separator: "/Applications/" and
    // "/Applications" each give "/Applications/Corvane".
    EXPECT_EQ(answers.game_dir, "/Applications/Corvane") << defaultDir;
    // The form came in with eula false, so this true is the context's own answer.
    EXPECT_TRUE(answers.eula);
  }
}

TEST_F(SimpleInstallContextTest, AnAnsweredFormSendsTheAnswersBackAtOnce) {
  std::atomic<int> sends{0};
  client.onCommand = [&](const std::string& command) {
    // Starting the install from inside the first send is what ends the wait: no error pointer is
    // passed and nothing here raises quit. If the answered form left nothing to send, this
    // callback would not run for that reason.
    if (command == "SetLocalRequestInfo corvane" && ++sends == 1) context->OnInstallStarted();
  };
  context->OnInstallFormRequest(FirstForm("/Applications"));
  context->WaitForInstallConfiguration(nullptr);
  ASSERT_EQ(client.SentAnswers().size(), 1u);
  EXPECT_EQ(client.SentAnswers()[0].info.game_dir, "/Applications/Corvane");
  // Leaving the wait because the install started moves the screen on to progress, and that is the
  // one UI state the whole exchange sets.
  EXPECT_EQ(link.UiStates(), std::vector<int32_t>{Bootstrapper::UISTATE_RUNNING_INSTALL_PROGRESS});
  EXPECT_TRUE(context->IsInstallStarted());
}

TEST_F(SimpleInstallContextTest, AFilledFormGoesToTheInstallScreen) {
  Agent::Scoped<Agent::InstallForm> form(new Agent::InstallForm());
  // A folder already in game_dir.game_dir makes this a form for the user, in contrast to
  // FirstForm(), which carries only a default.
  form->game_dir.game_dir = "C:\\Games\\Corvane";
  form->game_dir.dirname = "Corvane";
  form->game_dir.required_space = 1048576;
  form->game_dir.error = 2;
  form->language.language = {"enUS"};
  form->eula.eula = true;
  context->OnInstallFormRequest(form);
  const auto forms = link.Forms();
  ASSERT_EQ(forms.size(), 1u);
  // Backslashes become forward slashes before the path is split, so the location below can be
  // found by its last "/" on this Windows spelling too.
  EXPECT_EQ(forms[0].installPath, "C:/Games/Corvane");
  EXPECT_EQ(forms[0].installLocation, "C:/Games");
  EXPECT_EQ(forms[0].productFolderName, "Corvane");
  EXPECT_EQ(forms[0].requiredSpace, 1048576u);
  // The form's own error number reaches the screen unchanged as the validation code.
  EXPECT_EQ(forms[0].validationCode, 2);
  // A form offering the network source switches to it without answering.
  form->tome_path.tome_torrent = "corvane.torrent";
  context->OnInstallFormRequest(form);
  // The same form object went in twice. The second pass reaches the screen again as well, which is
  // why two forms are recorded rather than one.
  EXPECT_EQ(link.Forms().size(), 2u);
  EXPECT_EQ(context->GetRequestInfo().media_path, "corvane.torrent");
  EXPECT_EQ(context->GetInstallType(), Agent::Torrent);
}

TEST_F(SimpleInstallContextTest, TheInstallLocationDropsOnlyTheProductFolder) {
  struct Case {
    std::string path;
    std::string name;
    std::string location;
  };
  // The last component is cut off only when it equals the folder name as a whole: "MyCorvane" does
  // not match "Corvane", and neither does an earlier "/Corvane" in the path. A trailing separator
  // is ignored for the comparison. Cutting "/Corvane" leaves the root "/", not an empty string,
  // while "Corvane" without any separator has no parent and stays whole. An empty name or path
  // cuts nothing.
  const std::vector<Case> cases = {{"/Applications/Corvane", "Corvane", "/Applications"},
                                   {"/Applications/Corvane/", "Corvane", "/Applications"},
                                   {"/Corvane", "Corvane", "/"},
                                   {"Corvane", "Corvane", "Corvane"},
                                   {"/Users/Corvane/Games/Corvane", "Corvane", "/Users/Corvane/Games"},
                                   {"/Corvane Games/Other", "Corvane", "/Corvane Games/Other"},
                                   {"/Games/MyCorvane", "Corvane", "/Games/MyCorvane"},
                                   {"/Games/Other", "Corvane", "/Games/Other"},
                                   {"/Games/Corvane", "", "/Games/Corvane"},
                                   {"", "Corvane", ""}};
  for (const Case& c : cases) {
    Agent::InstallForm form;
    form.game_dir.game_dir = c.path;
    form.game_dir.dirname = c.name;
    // FromForm() is called without a context, so the rule is tested on the form's two strings
    // alone.
    EXPECT_EQ(InstallFormInfo::FromForm(form).installLocation, c.location) << c.path;
  }
}

TEST_F(SimpleInstallContextTest, ChoicesSendOnlyWhenTheyChange) {
  std::atomic<bool> stop{false};
  client.onCommand = [&](const std::string& command) {
    if (command == "SetLocalRequestInfo corvane") stop = true;
  };
  // Lets the wait run for about 120 ms, just over one quiet step of 100 ms, and then quits. What
  // SentAnswers() gains in that time was pending when the wait began, so its size shows whether a
  // setter marked a change.
  auto waitOneSend = [&] {
    stop = false;
    orchtest::Later quitSoon(120, [&] { link.quit = true; });
    context->WaitForInstallConfiguration(nullptr);
    // Must be lowered again, or the next wait would see the old quit and end before it sends.
    link.quit = false;
  };
  // The constructor's answer is "all", so false is a real change and turns into "none".
  context->SetCreateShortcut(false);
  waitOneSend();
  ASSERT_EQ(client.SentAnswers().size(), 1u);
  EXPECT_EQ(client.SentAnswers()[0].info.shortcut, "none");
  context->SetCreateShortcut(false);  // the same choice: nothing to send
  context->SetInstallFormInfo("/Games/Corvane");
  context->SetInstallFormInfo("/GAMES/corvane");  // equal ignoring case
  waitOneSend();
  ASSERT_EQ(client.SentAnswers().size(), 2u);
  // Two calls led to one send, and it carries the first spelling: the second path counted as the
  // same folder and did not replace it.
  EXPECT_EQ(client.SentAnswers()[1].info.game_dir, "/Games/Corvane");
  // A third wait with no setter call before it must add nothing, which shows that sending clears
  // the pending mark.
  waitOneSend();
  EXPECT_EQ(client.SentAnswers().size(), 2u);
}

TEST_F(SimpleInstallContextTest, UnchangedAnswersAreResentEveryFiveSeconds) {
  WaitAboutTwelveSeconds();
  const auto sent = client.SentAnswers();
  // One send for each five-second period that ends within the 13 s of the wait. Nothing was chosen
  // or confirmed, so there is no immediate send on top.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].info.finalized);
  EXPECT_FALSE(sent[1].info.finalized);
}

TEST_F(SimpleInstallContextTest, AConfirmedInstallStaysConfirmedInThePeriodicResend) {
  context->Finalize();
  WaitAboutTwelveSeconds();
  const auto sent = client.SentAnswers();
  ASSERT_EQ(sent.size(), 3u);  // the confirmation, then two periodic resends
  // The flag is checked on each send, since a resend with finalized false would tell the Agent
  // that the user has not confirmed.
  for (const auto& answers : sent) EXPECT_TRUE(answers.info.finalized);
}

TEST_F(SimpleInstallContextTest, TheAutomaticInstallIsConfirmedAndSentAtOnce) {
  client.onCommand = [&](const std::string& command) {
    if (command == "SetLocalRequestInfo corvane") context->OnInstallStarted();
  };
  // Sets the folder, the shortcut and the confirmation in one call, so the wait has complete
  // answers to send from its start.
  context->ConfigureAutomaticInstall("/Data/Corvane");
  context->WaitForInstallConfiguration(nullptr);
  ASSERT_EQ(client.SentAnswers().size(), 1u);
  EXPECT_EQ(client.SentAnswers()[0].info.game_dir, "/Data/Corvane");
  EXPECT_EQ(client.SentAnswers()[0].info.shortcut, "all");
  EXPECT_TRUE(client.SentAnswers()[0].info.finalized);
}

TEST_F(SimpleInstallContextTest, ConfirmedAnswersTheAgentNeverTakesEndTheWait) {
  context->Finalize();
  // Every quiet step moves the clock on by a minute.
  tick = [&] {
    const int64_t now = clock.nowNs;
    clock.nowNs += 60LL * 1000 * 1000 * 1000;
    return now;
  };
  // No quit is raised and no error pointer is given, so the wait can return only through the
  // context's own limit for confirmed answers that are not taken up.
  context->WaitForInstallConfiguration(nullptr);
  EXPECT_TRUE(context->AgentStoppedAnswering());
  EXPECT_FALSE(context->IsInstallStarted());
  EXPECT_FALSE(link.quit.load());
  // Unconfirmed answers wait for the user, however long.
  SimpleInstallContext unconfirmed(&client, &link, "corvane", "", "CRVN", "enUS", "eu", "", Parts());
  int steps = 0;
  tick = [&] {
    const int64_t now = clock.nowNs;
    clock.nowNs += 60LL * 1000 * 1000 * 1000;
    // The first reading adds no time, so the eighth comes seven minutes after it. The wait above
    // gave up by itself on the same clock; this one has to last until quit.
    if (++steps == 8) link.quit = true;
    return now;
  };
  unconfirmed.WaitForInstallConfiguration(nullptr);
  EXPECT_FALSE(unconfirmed.AgentStoppedAnswering());
}

TEST_F(SimpleInstallContextTest, AnErrorEndsTheWaitInAQuietPeriod) {
  std::atomic<int32_t> error{0};
  // The value is set from outside while the wait is in its first quiet step of 100 ms. A number
  // other than zero ends the wait without an exception, and nothing was pending, so nothing has
  // been sent.
  orchtest::Later fail(30, [&] { error = 2301; });
  context->WaitForInstallConfiguration(&error);
  EXPECT_FALSE(link.quit.load());
  EXPECT_TRUE(client.SentAnswers().empty());
}

TEST_F(SimpleInstallContextTest, QuitEndsTheWaitUnconfirmed) {
  // Quitting must not count as a confirmation: the answers stay unfinalized and the install does
  // not count as started.
  orchtest::Later quit(30, [&] { link.quit = true; });
  context->WaitForInstallConfiguration(nullptr);
  EXPECT_FALSE(context->GetRequestInfo().finalized);
  EXPECT_FALSE(context->IsInstallStarted());
}

TEST_F(SimpleInstallContextTest, LanguagesAreAddedOnceIgnoringCase) {
  Agent::LocalRequestInfo info;
  Bootstrapper::AddLanguage(info, "deDE");
  // Equal to "deDE" but for case, so it is dropped and the first spelling stays. The first
  // language added also becomes the primary one, and later additions leave that alone.
  Bootstrapper::AddLanguage(info, "DEde");
  Bootstrapper::AddLanguage(info, "enUS");
  EXPECT_EQ(info.languages, (std::vector<std::string>{"deDE", "enUS"}));
  EXPECT_EQ(info.primary_language, "deDE");
}

TEST_F(SimpleInstallContextTest, AvailableSpaceOfTheNearestExistingFolder) {
  const std::string dir = kobtest::MakeTempDir("space");
  struct statvfs volume {};
  ASSERT_EQ(statvfs(dir.c_str(), &volume), 0);
  // f_bavail counts blocks of f_frsize bytes that an unprivileged user may still use. The cast
  // widens the count before the multiplication, which could otherwise overflow where these types
  // have 32 bits.
  const uint64_t expected = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  // Neither "not" nor "yet" exists, so the question has to climb two levels to dir.
  const uint64_t answer = Bootstrapper::GetAvailableSpace(dir + "/not/yet");
  // Free space moves a little while other tests run; the same volume is asked.
  EXPECT_GT(answer, 0u);
  // The smaller value is subtracted from the larger because these are unsigned: 5 - 7 would wrap
  // to a huge number and fail the limit of 64 MiB.
  EXPECT_LT(answer > expected ? answer - expected : expected - answer, 64ull * 1024 * 1024);
  EXPECT_EQ(Bootstrapper::GetAvailableSpace("relative/does/not/exist"), 0u);
  EXPECT_EQ(Bootstrapper::GetAvailableSpace(""), 0u);
  // Here the climb ends at "/", which exists. The relative and the empty path above have no such
  // end and give 0.
  EXPECT_GT(Bootstrapper::GetAvailableSpace("/no-such-top-level-folder"), 0u);
}

}  // namespace

namespace {

// The install folder is looked at without following links before it goes
// to the Agent: a link, somebody else's folder or one open to group or
// others is refused through the error path, and nothing is sent.
TEST_F(SimpleInstallContextTest, AnUnsafeInstallFolderIsRefused) {
  const std::string dir = kobtest::MakeTempDir("install-folder");
  ASSERT_EQ(::mkdir((dir + "/own").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir + "/own").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/group").c_str(), 0775), 0);
  // mkdir() reduces its mode by the process umask: with 022, 0775 becomes 0755 and the folder
  // would be accepted. chmod() sets the exact bits the case needs.
  ASSERT_EQ(::chmod((dir + "/group").c_str(), 0775), 0);
  ASSERT_EQ(::mkdir((dir + "/others").c_str(), 0757), 0);
  // The sticky bit is set as well, and it does not make a folder writable by everyone acceptable.
  ASSERT_EQ(::chmod((dir + "/others").c_str(), 01777), 0);
  // The link points at a folder that is accepted under its own name, so a refusal can only be due
  // to the link.
  ASSERT_EQ(::symlink((dir + "/own").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/foreign").c_str(), 0755), 0);
  // Only root can give a folder away. In other runs "foreign" still belongs to the test's user and
  // is accepted, hence !root in the table.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((dir + "/foreign").c_str(), 65534, 65534), 0);
  }
  struct Case {
    // A folder that does not exist yet is accepted. The spelling with a trailing slash matters for
    // the link: the system follows "link/" to its target, so the slash has to go before the folder
    // is looked at.
    std::string folder;
    bool accepted;
  } cases[] = {
      {dir + "/missing/Corvane", true}, {dir + "/own", true},   {dir + "/own/", true},   {dir + "/group", false},
      {dir + "/others", false},         {dir + "/link", false}, {dir + "/link/", false}, {dir + "/foreign", !root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    std::string problem;
    EXPECT_EQ(Bootstrapper::CheckInstallFolder(c.folder, problem), c.accepted) << problem;
    // The problem text is filled exactly when the folder is refused, so callers can rely on either
    // result.
    EXPECT_EQ(problem.empty(), c.accepted);
  }
  // Through the install: the refused folder never reaches the Agent.
  context->ConfigureAutomaticInstall(dir + "/group");
  try {
    context->WaitForInstallConfiguration(nullptr);
    // ADD_FAILURE() records the failure and carries on, so the check that nothing was sent still
    // runs.
    ADD_FAILURE() << "no error";
  } catch (const Bootstrapper::BootstrapperException& e) {
    EXPECT_EQ(e.code, 15);
    EXPECT_EQ(e.details.at("directory"), dir + "/group");
  }
  EXPECT_TRUE(client.SentAnswers().empty());
}

}  // namespace
