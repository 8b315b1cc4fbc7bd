/*
 * Runs the requests to the Agent on one policy thread: a pass drains the queued commands, runs the
 * policies that are due, then waits for the next due time or a wake event. Policies and simple
 * requests end in RunTarget, which drives a message through its states from build to done and
 * keeps the retry counters of that run. What a message learns comes back through the events near
 * the end, which pass it to listeners and install contexts. Separate mutexes guard the command
 * queue, the games and the contexts. Once Stop has run, the thread cannot be started again.
 */
#include "agent/AgentManagerImpl.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>

#include "agent/AgentLaunchException.h"
#include "agent/AgentServer.h"
#include "agent/AgentUpdateOperation.h"
#include "agent/BackfillOperation.h"
#include "agent/CreateShortcutOperation.h"
#include "agent/DeleteInstallResourceOperation.h"
#include "agent/ExecuteOperation.h"
#include "agent/GameListMessage.h"
#include "agent/InstallOperation.h"
#include "agent/JsonTryGet.h"
#include "agent/OperationMessage.h"
#include "agent/Policy.h"
#include "agent/ProductUids.h"
#include "agent/RegisterOperation.h"
#include "agent/RequestPath.h"
#include "agent/SimpleMessage.h"
#include "agent/UninstallOperation.h"
#include "agent/VersionOperation.h"
#include "core/File.h"
#include "json/Elements.h"
#include "json/Writer.h"
#include "log/Message.h"

namespace Agent {

namespace {

using Guard = std::lock_guard<Kobrinth::Lock::Mutex>;

crvn::log::Source& MainLog() {
    return crvn::log::MainSource();
}

// Decides whether an "error" number in a 2xx reply turns it into an error. Both ends of the range
// count: 2100 and 3003 qualify, 2099 and 3004 do not. Zero does not either, so a reply with
// "error": 0 goes on to OnResponse.
bool IsAgentErrorCode(int code) {
    return (code >= 2100 && code <= 3003) || code == 1 || code == 2;
}

// The text of an exception that escaped, safe for the log.
std::string Describe(const std::exception& error) {
    return LoggableText(error.what() ? error.what() : "");
}

}  // namespace

// The delegated constructor finishes before m_server is assigned, which is harmless since it only
// queues work. The record is kept beside its channel because the version, session and user id
// getters read it directly.
AgentManagerImpl::AgentManagerImpl(const Scoped<AgentServer>& server, PolicyClock clock, PolicyPause pause)
    : AgentManagerImpl(MakeServerChannel(server), clock, pause) {
    m_server = server;
}

// Made this way, the manager has no server record: the version, session and user id getters answer
// empty strings, and a reprobe goes through the channel. An empty `pause` makes Pause sleep for
// real; a given one is called in its place.
AgentManagerImpl::AgentManagerImpl(const Scoped<RequestChannel>& channel, PolicyClock clock, PolicyPause pause)
    : m_channel(channel), m_policyHandler(new PolicyHandler(clock)), m_pause(pause) {
    // The policy thread does not exist yet, so this request is queued and
    // becomes the first thing the thread runs after Start.
    SetBetaOptIn(true);
}

AgentManagerImpl::~AgentManagerImpl() {
    // Has to come first: the policy thread works with the handler and the games that are taken
    // apart below, so it must have ended by then.
    Stop();
    // Operations hold the handler that holds their policies and messages:
    // break those cycles so that everything goes with the manager.
    m_policyHandler->Clear();
    Guard guard(m_gamesMutex);
    m_games.clear();
}

// ---- lifecycle ------------------------------------------------------------

Scoped<BaseMessage> AgentManagerImpl::MakeGameListMessage() {
    return Scoped<BaseMessage>(new GameListMessage(this));
}

// The games list policy is added before the thread is created, so the first pass can already find
// it. Agent-only mode leaves it out and is tested here alone, so SetAgentOnlyMode must be called
// earlier to have that effect. An empty message from MakeGameListMessage leaves the policy out as
// well.
void AgentManagerImpl::Start() {
    if (!m_agentOnly) {
        Scoped<BaseMessage> gameList = MakeGameListMessage();
        if (gameList) {
            Scoped<Policy> policy(new Policy(gameList, kGamesListIntervalMs, m_policyHandler->GetClock()));
            m_policyHandler->Add(PolicyKey(kGamesListPolicy), policy);
        }
    }
    // A repeated Start makes no second thread, and a Start after Stop makes none because m_stop
    // stays true.
    if (!m_thread && !m_stop.load()) {
        Kobrinth::Thread::ThreadRecord* thread = nullptr;
        if (Kobrinth::Thread::Create(&AgentManagerImpl::ThreadEntry, this, &thread, "Policy Handler Thread", 0, 0))
            m_thread = thread;
        else
            CRVN_LOG(MainLog(), crvn::log::kError) << "The Policy Handler Thread could not be started";
    }
}

void AgentManagerImpl::StopThread() {
    // The flag is set before the event. In the other order the thread could wake, still read false
    // and go back to waiting until the next policy is due.
    m_stop.store(true);
    Kobrinth::Lock::EventSet(&m_policyHandler->WakeEvent());
    if (m_thread) {
        // Blocks until ThreadMain has returned. On the policy thread itself this would wait for
        // its own end, which is why a listener callback must not call Stop.
        Kobrinth::Thread::Wait(m_thread);
        Kobrinth::Thread::Close(m_thread);
        m_thread = nullptr;
    }
}

// Ends the thread first, so no request is under way on it when the channel is shut down. A second
// call finds neither thread nor channel and does nothing more; the destructor relies on that when
// the application has already called Stop.
void AgentManagerImpl::Stop() {
    if (m_thread)
        StopThread();
    // No restart after Stop: the thread is never started again.
    m_stop.store(true);
    if (m_channel) {
        // The member is emptied before Shutdown runs, so RunTarget finds no channel from here on,
        // while the local reference keeps the object alive through the call.
        Scoped<RequestChannel> channel = m_channel;
        m_channel = Scoped<RequestChannel>();
        channel->Shutdown();
    }
    m_server = Scoped<AgentServer>();
}

void AgentManagerImpl::PostCommand(const boost::function<void()>& command) {
    {
        Guard guard(m_commands.mutex);
        m_commands.queue.push_back(command);
    }
    // Set after the push, so the thread this wakes finds the command in the queue.
    Kobrinth::Lock::EventSet(&m_policyHandler->WakeEvent());
}

// The pointer is null until ThreadMain or RunPass stores one. Before that the answer is false on
// whichever thread asks, so commands issued before Start are queued.
bool AgentManagerImpl::IsPolicyThread() const {
    Kobrinth::Thread::ThreadRecord* thread = m_policyThread.load();
    return thread != nullptr && Kobrinth::Thread::GetCurrent() == thread;
}

int32_t AgentManagerImpl::ThreadEntry(void* self) {
    static_cast<AgentManagerImpl*>(self)->ThreadMain();
    return 0;
}

void AgentManagerImpl::ThreadMain() {
    m_policyThread.store(Kobrinth::Thread::GetCurrent());
    // A stop requested before the thread got going ends it here, with no command or policy run.
    if (m_stop.load())
        return;
    for (;;) {
        // Commands go first, so a policy that a command makes due can be collected in the same
        // pass.
        RunCommands();
        RunDuePolicies();
        Kobrinth::Lock::EventWaitTimeout(m_policyHandler->NextWaitMs(), &m_policyHandler->WakeEvent());
        // Tested straight after the wait: commands still queued when a stop arrives are not run.
        if (m_stop.load())
            return;
    }
}

// Does one pass on the calling thread and returns without waiting. The caller counts as the policy
// thread meanwhile, so commands issued from callbacks run directly instead of being queued;
// afterwards the earlier entry is put back.
void AgentManagerImpl::RunPass() {
    Kobrinth::Thread::ThreadRecord* before = m_policyThread.exchange(Kobrinth::Thread::GetCurrent());
    RunCommands();
    RunDuePolicies();
    m_policyThread.store(before);
}

void AgentManagerImpl::RunCommands() {
    {
        Guard guard(m_commands.mutex);
        // The whole queue is taken under the lock and run without it, so a command may post
        // another one. With A and B queued and A posting C, this pass runs A and B, and C waits in
        // the queue for the next pass.
        m_commands.queue.swap(m_runningCommands);
    }
    for (boost::function<void()>& command : m_runningCommands) {
        if (command.empty())
            continue;
        // One failing command must not end the thread: every later command
        // and policy would be lost with it.
        try {
            command();
        } catch (const std::exception& error) {
            CRVN_LOG(MainLog(), crvn::log::kError) << "An Agent command failed: " << Describe(error);
        } catch (...) {
            CRVN_LOG(MainLog(), crvn::log::kError) << "An Agent command failed with an unknown exception";
        }
    }
    // The swap depends on this: entries left here would be handed back as the new queue by the
    // next pass and run a second time.
    m_runningCommands.clear();
}

// `due` holds its own references, so a policy that an earlier one removes from the handler stays
// alive until its turn is over. The sort is stable: policies that DueBefore does not tell apart
// keep the order in which they were collected.
void AgentManagerImpl::RunDuePolicies() {
    std::vector<Scoped<Policy>> due;
    m_policyHandler->CollectDue(due);
    if (due.size() > 1)
        std::stable_sort(due.begin(), due.end(), &Policy::DueBefore);
    for (Scoped<Policy>& policy : due) {
        try {
            RunTarget(policy->target.get());
        } catch (const std::exception& error) {
            CRVN_LOG(MainLog(), crvn::log::kError) << "An Agent request failed: " << Describe(error);
        } catch (...) {
            CRVN_LOG(MainLog(), crvn::log::kError) << "An Agent request failed with an unknown exception";
        }
        // Reached after a failure as well as after a success, since both catch blocks fall through
        // to it. One throwing request therefore neither skips this report nor keeps the later
        // policies from running.
        m_policyHandler->OnRun(policy);
    }
}

// ---- commands -------------------------------------------------------------

void AgentManagerImpl::RefreshGameList() {
    if (!IsPolicyThread()) {
        PostCommand([this] { RefreshGameList(); });
        return;
    }
    RefreshGameListNow(100);
}

// `ms` is how recent a run must be to suppress the trigger: with 100, a list that ran 40 ms ago is
// left alone, while one that ran 500 ms ago becomes due.
void AgentManagerImpl::RefreshGameListNow(uint32_t ms) {
    TriggerPolicy(PolicyKey(kGamesListPolicy), ms);
}

void AgentManagerImpl::TriggerPolicy(const PolicyKey& key, uint32_t ms) {
    // The handler wakes the thread when the policy became due.
    m_policyHandler->TriggerUnlessRecent(key, ms);
}

void AgentManagerImpl::SetBetaOptIn(bool optIn) {
    // The flag is set by a result of 0 and not by the sending, so after a failed request a later
    // call tries again. Nothing here repeats the request by itself.
    if (m_betaOptInAccepted.load())
        return;
    json::Object object;
    object["opt_in_feedback"] = json::Boolean(optIn);
    std::string text;
    json::Writer::Write(object, text);
    // The body is never empty here, for instance {"opt_in_feedback":true}, so SendSimpleRequest
    // sends it as a POST.
    SendSimpleRequest("/agent", text, [this](int code) { OnBetaOptInResult(code); });
}

void AgentManagerImpl::OnBetaOptInResult(int code) {
    if (code == 0) {
        CRVN_LOG(MainLog(), crvn::log::kInfo) << "Agent opted into beta successfully";
        m_betaOptInAccepted.exchange(true);
    } else {
        CRVN_LOG(MainLog(), crvn::log::kError) << "Agent beta optin failed: " << code;
    }
}

void AgentManagerImpl::SetAgentOnlyMode(bool agentOnly) {
    m_agentOnly = agentOnly;
}

void AgentManagerImpl::SendSimpleRequest(const std::string& path, const std::string& body,
                                         const boost::function<void(int)>& callback) {
    if (!IsPolicyThread()) {
        // The queued command outlives this call, so it takes its own copies; the caller's
        // references may be gone by the time it runs.
        std::string pathCopy = path;
        std::string bodyCopy = body;
        boost::function<void(int)> callbackCopy = callback;
        PostCommand([this, pathCopy, bodyCopy, callbackCopy] { SendSimpleRequest(pathCopy, bodyCopy, callbackCopy); });
        return;
    }
    Scoped<BaseMessage> message(new SimpleMessage(path, body.empty() ? "GET" : "POST", body, callback));
    // Returns when the run has ended. Called from a listener callback, it nests inside the run
    // that raised the callback.
    RunTarget(message.get());
}

Scoped<GameResource> AgentManagerImpl::GetGameResource(const std::string& uid) {
    Guard guard(m_gamesMutex);
    // Lookup and creation happen under one lock, so two threads asking for the same new uid get
    // the same resource. A new resource takes the agent-only mode as it stands at this moment;
    // existing ones are not told of a later change.
    Scoped<GameResource>& slot = m_games[PolicyKey(uid)];
    if (!slot)
        slot = new GameResource(uid, m_policyHandler, m_agentOnly);
    return slot;
}

Scoped<GameResource> AgentManagerImpl::FindGameResource(const std::string& uid) {
    Guard guard(m_gamesMutex);
    // Uses find, since operator[] would leave an empty slot behind for a uid that was merely asked
    // about.
    auto it = m_games.find(PolicyKey(uid));
    return it == m_games.end() ? Scoped<GameResource>() : it->second;
}

// The games mutex stays held while each game cancels. Client products are passed over, so an
// exclusive update of a game does not break off the client's own.
void AgentManagerImpl::CancelAllGames() {
    Guard guard(m_gamesMutex);
    for (auto& [key, slot] : m_games) {
        Scoped<GameResource> game = slot;
        if (game && !IsClientProduct(game->GetUid()))
            game->CancelAll();
    }
}

// The type names the work that asks for room: updates and installs pass OP_UPDATE, a launch passes
// OP_EXECUTE. Which operations end because of it is left to each game's CancelByType.
void AgentManagerImpl::CancelBackgroundDownloads(AgentOpType type) {
    Guard guard(m_gamesMutex);
    for (auto& [key, slot] : m_games) {
        Scoped<GameResource> game = slot;
        if (game && !IsClientProduct(game->GetUid()))
            game->CancelByType(type);
    }
}

bool AgentManagerImpl::SetGameStatusPath(const std::string& uid, const std::string& path) {
    // GetGameResource makes what is missing, so its result can be used without a test here and in
    // the other forwarding calls.
    return GetGameResource(uid)->SetStatusPath(path);
}

void AgentManagerImpl::ForwardLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) {
    GetGameResource(uid)->SetLocalRequestInfo(info);
}

// The first list alone decides which games are waited for; later calls return at once, so a game
// that appears afterwards does not hold up the report. With "a" already marked and a list of "a"
// and "b", the map becomes a: true, b: false.
void AgentManagerImpl::TrackGames(const std::vector<std::string>& uids) {
    if (m_trackingStarted)
        return;
    m_trackingStarted = true;
    for (const std::string& uid : uids) {
        if (IsAgentOrClientProduct(uid))
            continue;
        m_trackedGames.emplace(uid, false);  // a uid already marked ready keeps its mark
    }
}

// Reports once, when a first list has arrived and no tracked game is still false. A list that is
// empty, or names just the Agent and client products, adds nothing to wait for and so counts as
// ready.
void AgentManagerImpl::CheckGamesReady() {
    if (!m_trackingStarted || m_gamesReadyReported)
        return;
    for (const auto& [uid, ready] : m_trackedGames) {
        if (!ready)
            return;
    }
    // Set before the listeners are told: a callback that marks a game or asks for another check
    // then returns early instead of causing a second report.
    m_gamesReadyReported = true;
    NotifyListeners([](AgentListener* listener) { listener->OnGamesReady(); });
}

void AgentManagerImpl::MarkGameReady(const std::string& uid) {
    if (IsAgentOrClientProduct(uid) || m_gamesReadyReported)
        return;
    // A mark may arrive before the first list. It is stored all the same, and TrackGames keeps it
    // when the list comes.
    m_trackedGames[uid] = true;
    if (m_trackingStarted)
        CheckGamesReady();
}

// The map holds plain pointers and does not own them. The result is used after the mutex is
// released, so a context must stay alive while it is registered and while an event may still be
// calling it.
InstallContext* AgentManagerImpl::FindInstallContext(const std::string& uid) {
    Guard guard(m_contextsMutex);
    auto it = m_installContexts.find(uid);
    return it == m_installContexts.end() ? nullptr : it->second;
}

// ---- per-game commands ----------------------------------------------------

namespace {

// Per-game callbacks leave out the Agent's own update and the client
// products ("corvane", "client").
void NotifyGameListeners(AgentManagerImpl& manager, const std::string& uid,
                         const boost::function<void(AgentListener*)>& function) {
    if (!IsAgentOrClientProduct(uid))
        manager.NotifyListeners(function);
}

// Runs the body now on the policy thread, else queues it there.  The body
// holds copies of every argument.
void RunOrPost(AgentManagerImpl& manager, const boost::function<void()>& body) {
    if (manager.IsPolicyThread())
        body();
    else
        manager.PostCommand(body);
}

}  // namespace

template <typename T>
Scoped<T> AgentManagerImpl::GetOperation(const std::string& uid) {
    // The `true` asks for the operation to be made when the game has none yet, so even a cancel
    // for a new uid gets an object to work on.
    Scoped<Operation> operation = GetGameResource(uid)->GetOrCreateOperation(T::kType, true);
    T* typed = dynamic_cast<T*>(operation.get());
    if (!typed) {
        CRVN_LOG(MainLog(), crvn::log::kError)
            << "The operation of type " << T::kType << " of " << LoggableText(uid) << " is not of its class";
    }
    // Empty when the operation is of another class, so callers test the result before using it.
    // The new reference is taken while `operation` still holds the object.
    return Scoped<T>(typed);
}

void AgentManagerImpl::UpdateAgent() {
    RunOrPost(*this, [this] {
        // The first call builds the operation and its repeating policy; later calls reach just the
        // trigger below, so the policy is added once.
        if (!m_agentUpdate) {
            Scoped<Operation> operation(new AgentUpdateOperation());
            operation->SetPolicyHandler(m_policyHandler);
            // This closes a circle: the operation holds the handler, the handler the policy, the
            // policy the message and the message the operation. The destructor's Clear is what
            // breaks it.
            Scoped<BaseMessage> message(new OperationMessage(operation));
            m_policyHandler->Add(operation->MakePolicyKey(), Scoped<Policy>(new Policy(message, kAgentUpdateIntervalMs,
                                                                                       m_policyHandler->GetClock())));
            m_agentUpdate = operation;
        }
        m_agentUpdate->TriggerPolicy();
    });
}

void AgentManagerImpl::StartInstall(const std::string& uid) {
    if (Scoped<InstallOperation> install = GetOperation<InstallOperation>(uid))
        install->Start();
}

void AgentManagerImpl::UpdateGame(const std::string& uid, bool exclusive) {
    RunOrPost(*this, [this, uid, exclusive] {
        // Cancelling comes before the start because the loop covers this uid's game too; in the
        // other order an exclusive update would cancel the install it had just started.
        if (exclusive)
            CancelAllGames();
        else
            CancelBackgroundDownloads(OP_UPDATE);
        StartInstall(uid);
    });
}

namespace {

// Policy thread: asks the game's operation of type T to cancel; a cancel
// that needs a request to the Agent runs at once.
template <typename T>
void RequestCancelOf(AgentManagerImpl& manager, const std::string& uid) {
    // Policy thread, like the callers' other work on operations: both helpers change phase and
    // trigger without a lock of their own.
    Scoped<T> operation = manager.GetOperation<T>(uid);
    if (!operation)
        return;
    operation->RequestCancel();
    if (operation->phase == PHASE_CANCEL)
        operation->TriggerPolicy();
}

// Policy thread: stops the game's operation of type T where it stands.
template <typename T>
void StopOf(AgentManagerImpl& manager, const std::string& uid) {
    Scoped<T> operation = manager.GetOperation<T>(uid);
    if (operation && operation->Cancel())
        operation->TriggerPolicy();
}

}  // namespace

void AgentManagerImpl::CancelUpdate(const std::string& uid) {
    RunOrPost(*this, [this, uid] { RequestCancelOf<InstallOperation>(*this, uid); });
}

void AgentManagerImpl::StopUpdate(const std::string& uid) {
    RunOrPost(*this, [this, uid] { StopOf<InstallOperation>(*this, uid); });
}

void AgentManagerImpl::LaunchGame(const std::string& uid) {
    LaunchGame(uid, std::vector<std::string>());
}

void AgentManagerImpl::LaunchGame(const std::string& uid, const std::vector<std::string>& arguments) {
    RunOrPost(*this, [this, uid, arguments] {
        CancelBackgroundDownloads(OP_EXECUTE);
        if (Scoped<ExecuteOperation> execute = GetOperation<ExecuteOperation>(uid)) {
            // Queued first, so that LaunchNext has this launch to take.
            execute->QueueLaunch(arguments, false);
            execute->LaunchNext();
        }
        // Asked for even when no execute operation was obtained; the two steps do not depend on
        // each other.
        if (Scoped<VersionOperation> version = GetOperation<VersionOperation>(uid))
            version->Restart();
    });
}

void AgentManagerImpl::StartBackgroundDownload(const std::string& uid, bool background) {
    RunOrPost(*this, [this, uid, background] {
        if (Scoped<BackfillOperation> backfill = GetOperation<BackfillOperation>(uid))
            backfill->Start(background);
    });
}

void AgentManagerImpl::CancelBackgroundDownload(const std::string& uid) {
    RunOrPost(*this, [this, uid] { RequestCancelOf<BackfillOperation>(*this, uid); });
}

void AgentManagerImpl::StopBackgroundDownload(const std::string& uid) {
    RunOrPost(*this, [this, uid] { StopOf<BackfillOperation>(*this, uid); });
}

void AgentManagerImpl::RefreshVersion(const std::string& uid) {
    RunOrPost(*this, [this, uid] {
        if (Scoped<VersionOperation> version = GetOperation<VersionOperation>(uid))
            version->Restart();
    });
}

void AgentManagerImpl::UninstallGame(const std::string& uid) {
    RunOrPost(*this, [this, uid] {
        if (Scoped<UninstallOperation> uninstall = GetOperation<UninstallOperation>(uid))
            uninstall->Start();
        // Read when the body runs, not when the command was issued, so a mode changed while it sat
        // in the queue counts.
        if (m_agentOnly)
            return;
        if (Scoped<DeleteInstallResourceOperation> remove = GetOperation<DeleteInstallResourceOperation>(uid))
            remove->TriggerPolicy();
    });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    RunOrPost(*this, [this, uid, title] {
        if (Scoped<CreateShortcutOperation> shortcut = GetOperation<CreateShortcutOperation>(uid)) {
            // Stored before the trigger, so the title is in place when the policy builds its
            // request.
            shortcut->title = title;
            shortcut->TriggerPolicy();
        }
    });
}

void AgentManagerImpl::CancelAllOperations(const std::string& uid) {
    RunOrPost(*this, [this, uid] { GetGameResource(uid)->CancelAll(); });
}

void AgentManagerImpl::SetInstallParameters(const std::string& uid, const ParsedData& parameters) {
    RunOrPost(*this, [this, uid, parameters] { ForwardInstallParameters(uid, parameters); });
}

void AgentManagerImpl::ForwardInstallParameters(const std::string& uid, const ParsedData& parameters) {
    GetGameResource(uid)->ParseInstallParameters(parameters);
}

void AgentManagerImpl::SetLocalRequestInfo(const std::string& uid, const Scoped<LocalRequestInfo>& info) {
    // Always queued, even on the policy thread.
    Scoped<LocalRequestInfo> copy = info;
    PostCommand([this, uid, copy] { ForwardLocalRequestInfo(uid, copy); });
}

// The patch URL is written as given; the other members are left out when empty, so the text shows
// them as absent and not as "".
std::string AgentManagerImpl::MakeRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                                       const std::string& primaryLocaleHint,
                                                       const std::string& patchRegionHint,
                                                       const std::string& installDirectory) {
    // The directory is taken whole, whatever its length.
    std::string directory = installDirectory;
    // Separators are unified first, so the test below catches a trailing backslash too:
    // "C:\Games\Foo\" becomes "C:/Games/Foo". One slash is dropped and no more, so "C:/Games//"
    // ends as "C:/Games/", and a lone "/" becomes empty and is left out of the object.
    std::replace(directory.begin(), directory.end(), '\\', '/');
    if (!directory.empty() && directory.back() == '/')
        directory.pop_back();
    json::Object object;
    object["instructions_patch_url"] = json::String(patchUrl);
    if (!product.empty())
        object["instructions_product"] = json::String(product);
    if (!primaryLocaleHint.empty())
        object["primary_locale_hint"] = json::String(primaryLocaleHint);
    if (!patchRegionHint.empty())
        object["patch_region_hint"] = json::String(patchRegionHint);
    if (!directory.empty())
        object["install_dir"] = json::String(directory);
    std::string text;
    json::Writer::Write(object, text);
    return text;
}

void AgentManagerImpl::SetRegisterInstructions(const std::string& product, const std::string& patchUrl,
                                               const std::string& primaryLocaleHint, const std::string& patchRegionHint,
                                               const std::string& installDirectory, const std::string& uid) {
    if (patchUrl.empty())
        return;
    // Built on the calling thread, so the queued command needs to carry just the uid and one
    // finished text.
    const std::string text =
        MakeRegisterInstructions(product, patchUrl, primaryLocaleHint, patchRegionHint, installDirectory);
    RunOrPost(*this, [this, uid, text] { RegisterStep(uid, text, false); });
}

void AgentManagerImpl::SetRegisterData(const std::string& uid, const std::string& text) {
    RunOrPost(*this, [this, uid, text] { RegisterStep(uid, text, true); });
}

void AgentManagerImpl::RegisterStep(const std::string& uid, const std::string& text, bool includeUid) {
    Scoped<RegisterOperation> registration = GetOperation<RegisterOperation>(uid);
    if (!registration)
        return;
    // Set on each call, because both register commands share the game's one operation; a value
    // left by the other would otherwise apply to this text. It precedes SetInstructions so that
    // the two match when the step goes ahead.
    registration->includeUid = includeUid;
    registration->SetInstructions(REGISTER_DATA, text);
}

bool AgentManagerImpl::AddInstallContext(InstallContext* context) {
    if (!context)
        return false;
    const std::string uid = context->GetUid();
    // Looked up before the contexts mutex is taken: that mutex is a leaf.
    Scoped<GameResource> game = FindGameResource(uid);
    const bool installed = game && game->IsInstalled();
    {
        Guard guard(m_contextsMutex);
        // The test and the insertion share one lock, so of two threads adding a context for the
        // same uid, one gets false.
        if (m_installContexts.count(uid) || installed)
            return false;
        m_installContexts[uid] = context;
    }
    // Runs after the mutex is released, so the context may call the manager from here. It comes
    // before InstallGame, so a context hears of its registration before any event of this install.
    context->OnRegistered();
    // Follows the registration because the install's events look the context up by uid; started
    // earlier, they could find none.
    InstallGame(context->GetUid(), context->GetPatchUrl(), context->GetProduct(), context->GetDataset(),
                context->GetExtra(), context->GetInstallType());
    return true;
}

void AgentManagerImpl::RemoveInstallContext(InstallContext* context) {
    if (!context)
        return;
    const std::string uid = context->GetUid();
    Guard guard(m_contextsMutex);
    auto it = m_installContexts.find(uid);
    // A context refused by AddInstallContext can share its uid with the registered one. Comparing
    // pointers keeps its removal from dropping the other.
    if (it != m_installContexts.end() && it->second == context)
        m_installContexts.erase(it);
}

void AgentManagerImpl::InstallGame(const std::string& uid, const std::string& patchUrl, const std::string& product,
                                   const std::string& dataset, const std::string& extra, InstallType installType) {
    RunOrPost(*this, [this, uid, patchUrl, product, dataset, extra, installType] {
        Scoped<InstallOperation> install = GetOperation<InstallOperation>(uid);
        if (!install)
            return;
        CancelBackgroundDownloads(OP_UPDATE);
        // Started first: a finished install of a product that is not
        // installed is re-armed with an empty patch URL, and the
        // instructions handed in here must survive that, or a retry after a
        // failure could never start.
        install->Start();
        // Empty texts are skipped so that a repeated call without them, such as a retry, keeps
        // what an earlier call supplied.
        if (!patchUrl.empty())
            install->SetInstructions(INSTRUCTIONS_URL, patchUrl, product);
        if (!dataset.empty())
            install->SetDataset(dataset);
        if (!extra.empty())
            install->SetExtra(extra);
        // Unlike the texts, the type has no "keep the earlier one" case: each call replaces it.
        install->installType = installType;
    });
}

// ---- the Agent record -----------------------------------------------------

void AgentManagerImpl::ReprobeForCaller() {
    // Runs on the getter's own thread. With a server record that is probed, otherwise the channel.
    // A launch failure ends here as an OnError, and the getter goes on to answer with whatever the
    // record then holds.
    try {
        if (m_server)
            m_server->Invalidate();
        else if (m_channel)
            m_channel->Invalidate();
    } catch (const AgentLaunchException& exception) {
        ReportAgentNotStarted(exception);
    }
}

void AgentManagerImpl::ReportAgentNotStarted(const AgentLaunchException& exception) {
    AgentErrorData error;
    error.target = "agent";
    // Path type 0 stands for nothing at that path and gives code 1; anything that does exist
    // there, but could not be started or reached, gives code 2. The path goes along under
    // "filename" so a listener can name it.
    error.code = Kobrinth::File::GetPathType(exception.path.c_str()) == 0 ? kAgentErrorMissing : kAgentErrorNotStarted;
    error.details["filename"] = exception.path;
    error.installed = true;
    OnError(error);
}

std::string AgentManagerImpl::GetAgentVersion() {
    ReprobeForCaller();
    return m_server ? m_server->GetVersion() : std::string();
}

std::string AgentManagerImpl::GetAgentSession() {
    ReprobeForCaller();
    return m_server ? m_server->GetSession() : std::string();
}

std::string AgentManagerImpl::GetAgentUserId() {
    return m_server ? m_server->GetUserId() : std::string();
}

// ---- the request machine --------------------------------------------------

void AgentManagerImpl::RunTarget(BaseMessage* raw) {
    // Holds the message for the whole run, even if a callback removes the policy it came from.
    Scoped<BaseMessage> message(raw);
    if (!message || !m_channel)
        return;  // no Agent to talk to (made without a server record, or stopped)
    // A listener may send a simple request from inside a run; each run keeps
    // its own bookkeeping.
    RunState run;
    // Put back on each way out: normal end, launch error and any other exception. Otherwise m_run
    // would point to a local that no longer exists, and an outer run would lose its counters.
    RunState* outer = m_run;
    m_run = &run;
    try {
        while (!m_stop.load()) {
            // `ended` is the second way out, used by GiveUpUnreachable, which leaves the message's
            // state as it is. A stop is noticed between two steps, not within one.
            if (ProcessStep(message) || run.ended)
                break;
        }
    } catch (const AgentLaunchException& error) {
        m_run = outer;
        ReportLaunchError(message, error);
        return;
    } catch (...) {
        m_run = outer;
        throw;
    }
    m_run = outer;
}

void AgentManagerImpl::ReportLaunchError(Scoped<BaseMessage>& message, const AgentLaunchException& exception) {
    // The general error goes out first, then whatever the message itself has to tell, if
    // OnLaunchError says there is something.
    ReportAgentNotStarted(exception);
    if (message->OnLaunchError())
        message->Notify(*this);
}

// Does one step and returns true when the run is over. The usual path is INITIAL, BUILD, SEND,
// PARSE, DISPATCH, NOTIFY, DONE. The next state is kept in the message, set either here or by the
// message's own methods, and a retry simply goes back to MESSAGE_BUILD.
bool AgentManagerImpl::ProcessStep(Scoped<BaseMessage>& message) {
    switch (message->state) {
        case MESSAGE_INITIAL: message->Start(); break;
        case MESSAGE_BUILD:
            // One request object serves all messages, so what the previous one left must go first.
            m_request.Reset();
            message->BuildRequest(m_request);
            if (m_request.method.empty()) {
                // Nothing to send in this phase: the run ends without a request.
                message->state = MESSAGE_DONE;
                break;
            }
            if (!IsAgentPath(m_request.path)) {
                // Also an empty path (an operation asked to poll or cancel
                // before the Agent handed it a URI): it would go to the root.
                CRVN_LOG(MainLog(), crvn::log::kError)
                    << "Agent request refused: \"" << LoggableText(m_request.path) << "\" is not a path on the Agent";
                message->state = MESSAGE_FAILED;
                break;
            }
            // Done on each build, not once per run: after a reprobe the address and token may have
            // changed, and the repeated request must carry the new ones.
            m_channel->FillRequest(m_request);
            if (m_request.host.empty()) {
                // Without a host the transport would take the path for a whole URL.
                CRVN_LOG(MainLog(), crvn::log::kError) << "Agent request refused: no Agent address";
                message->state = MESSAGE_FAILED;
                break;
            }
            m_request.url.clear();
            message->state = MESSAGE_SEND;
            break;
        case MESSAGE_SEND: SendRequest(message, m_request, m_response); break;
        case MESSAGE_PARSE:
            m_reply.Clear();
            // A body that cannot be parsed does not fail the message outright: BadReply chooses
            // between sending again, failing quietly and giving up.
            if (!m_channel->ParseReply(m_response, m_reply))
                BadReply(message, m_response.status, "a reply body that is not a JSON object");
            else
                message->state = MESSAGE_DISPATCH;
            break;
        case MESSAGE_DISPATCH: {
            int code = 0;
            int status = static_cast<int>(m_response.status);
            // An error inside a successful reply takes precedence: status 200 with "error": 2310
            // goes to OnError, and OnResponse is not called. A missing member, or a number outside
            // the accepted codes, counts as a normal reply.
            if (status >= 200 && status <= 299 && JsonTryGet<int>(m_reply.object, "error", code) &&
                IsAgentErrorCode(code)) {
                message->OnError(*this, m_reply);
                // Set after OnError, so a state chosen in there has no effect and the run goes on
                // to its end.
                message->state = MESSAGE_DONE;
                return false;
            }
            // The message has to move its own state on in here; if it stayed in MESSAGE_DISPATCH,
            // the loop would hand it the same reply again.
            message->OnResponse(status, m_reply);
            break;
        }
        case MESSAGE_NOTIFY: NotifyTarget(message); break;
        case MESSAGE_DONE:
            // Failed messages pass through here too, since MESSAGE_FAILED leads to MESSAGE_DONE.
            // IsDone is what tells whether OnDone is due.
            if (message->IsDone())
                message->OnDone();
            return true;
        case MESSAGE_FAILED:
        default: message->state = MESSAGE_DONE; break;
    }
    return false;
}

void AgentManagerImpl::SendRequest(Scoped<BaseMessage>& message, Request& request, Response& response) {
    response.Clear();
    uint32_t result = m_channel->Send(request, response);
    // 1 means that a reply arrived, whatever its status; any other result means this transport did
    // not deliver.
    if (result != 1) {
        // Counts failures in a row. With a limit of N, the first N each switch the transport and
        // try again, and failure N + 1 gives up.
        if (m_run && ++m_run->toggles > kMaxTransportToggles) {
            GiveUpUnreachable(message, "no transport delivered the request");
            return;
        }
        m_channel->ToggleTransport();
        Reprobe();
        // Back to the build step, not straight to sending, so the request is filled from the new
        // probe. If that probe throws AgentLaunchException, RunTarget ends the run.
        message->state = MESSAGE_BUILD;
        return;
    }
    // A delivery ends the row of failures, so trouble later in a long run starts with the full
    // allowance.
    if (m_run)
        m_run->toggles = 0;
    HandleHttpStatus(message, response);
}

void AgentManagerImpl::HandleHttpStatus(Scoped<BaseMessage>& message, Response& response) {
    uint32_t status = response.status;
    // Any other status shows that the token was accepted or not at issue, so just 401 answers in
    // direct succession add up.
    if (status != 401 && m_run)
        m_run->unauthorized = 0;
    if (status >= 200 && status <= 299) {
        message->state = MESSAGE_PARSE;
    } else if (status == 400 || status == 405) {
        ReportRetryExhausted(message);
    } else if (status == 401) {
        // With a limit of N, N refusals each lead to a fresh probe and the next one gives up.
        // Without the limit, an Agent that refuses each new token would keep the policy thread
        // here for good.
        if (m_run && ++m_run->unauthorized > kMaxUnauthorizedReprobes) {
            GiveUpUnreachable(message, "the Agent keeps refusing the token");
            return;
        }
        Reprobe();  // a fresh probe brings a fresh token
        message->state = MESSAGE_BUILD;
    } else if (status == 404) {
        // The message picks its next state. Returning to MESSAGE_INITIAL means starting over, and
        // this is counted for the whole run, without a reset: the restart that reaches the limit
        // is not carried out.
        message->OnNotFound();
        if (message->state == MESSAGE_INITIAL && m_run && ++m_run->notFoundRestarts >= kMaxNotFoundRestarts)
            GiveUpRefused(message, status, "the Agent keeps answering 404 to the first request");
    } else {
        BadReply(message, status, "an unexpected status");
    }
}

void AgentManagerImpl::ReportRetryExhausted(Scoped<BaseMessage>& message) {
    // No counter is kept here. The message's own ShouldRetry must turn false at some point, or a
    // steady 400 would be answered with the same request again and again.
    if (message->ShouldRetry()) {
        message->state = MESSAGE_BUILD;
        return;
    }
    AgentErrorData error;
    error.target = "agent";
    error.code = kAgentErrorNoRetryLeft;
    OnError(error);
    message->state = MESSAGE_DONE;
}

void AgentManagerImpl::NotifyTarget(Scoped<BaseMessage>& message) {
    switch (message->GetCompletionKind()) {
        case COMPLETION_NOTIFY: message->Notify(*this); break;
        case COMPLETION_GAME_LIST: OnGameList(message->GetGameList()); break;
        default: break;
    }
    // Set after the events, so the run ends whatever a completion kind did, including kinds that
    // raise nothing.
    message->state = MESSAGE_DONE;
}

void AgentManagerImpl::Reprobe() {
    // The counter is read before it is raised: the first reprobe of a run happens at once, the
    // second and later ones wait first, so an Agent that is still starting is not flooded.
    if (m_run && m_run->reprobes++ > 0)
        Pause(kReprobePauseMs);
    // A stop may have come during the pause. Probing now could launch the Agent again while the
    // manager is shutting down.
    if (m_stop.load())
        return;
    m_channel->Invalidate();
}

void AgentManagerImpl::Pause(uint32_t ms) {
    if (m_pause) {
        if (!m_stop.load())
            m_pause(ms);
        return;
    }
    // In short steps, so that a stop is not held up.
    uint32_t waited = 0;
    while (waited < ms && !m_stop.load()) {
        // The last step takes what is left: 25 ms are slept as 10, 10 and 5. A stop is thus
        // noticed after about one step.
        uint32_t step = std::min<uint32_t>(10, ms - waited);
        Kobrinth::Thread::Sleep(step);
        waited += step;
    }
}

// Ends the run the way a failed launch does, with the same code, but there is no exception here
// and so no path in the details.
void AgentManagerImpl::GiveUpUnreachable(Scoped<BaseMessage>& message, const char* why) {
    CRVN_LOG(MainLog(), crvn::log::kError)
        << "Agent request to \"" << LoggableText(m_request.path) << "\" given up: " << why;
    // Leaves the loop without passing MESSAGE_DONE, so OnDone is not called for a request that was
    // never answered properly.
    if (m_run)
        m_run->ended = true;
    AgentErrorData error;
    error.target = "agent";
    error.code = kAgentErrorNotStarted;
    error.installed = true;
    OnError(error);
    if (message->OnLaunchError())
        message->Notify(*this);
}

void AgentManagerImpl::GiveUpRefused(Scoped<BaseMessage>& message, uint32_t status, const char* why) {
    CRVN_LOG(MainLog(), crvn::log::kError) << "Agent request to \"" << LoggableText(m_request.path)
                                           << "\" given up after status " << status << ": " << why;
    AgentErrorData error;
    error.target = "agent";
    error.code = kAgentErrorNoRetryLeft;
    error.details["status"] = std::to_string(status);
    error.installed = true;
    OnError(error);
    // The state is left to the message: nothing here sets one or marks the run as ended, so
    // OnGiveUp must choose a state that leads out of the retries.
    message->OnGiveUp();
}

void AgentManagerImpl::BadReply(Scoped<BaseMessage>& message, uint32_t status, const char* why) {
    if (!message->RetriesBadReply()) {
        message->state = MESSAGE_FAILED;  // periodic messages stay quiet and run again later
        return;
    }
    // Counted over the whole run and not reset by a good reply. With a limit of N, the request is
    // sent again N times, and the bad reply after that gives up.
    if (m_run && m_run->badReplies < kMaxBadReplyRetries) {
        ++m_run->badReplies;
        CRVN_LOG(MainLog(), crvn::log::kWarning) << "Agent request to \"" << LoggableText(m_request.path) << "\" got "
                                                 << why << " (status " << status << "); sending again";
        Pause(kReprobePauseMs);
        message->state = MESSAGE_BUILD;
        return;
    }
    GiveUpRefused(message, status, why);
}

// ---- events ---------------------------------------------------------------

void AgentManagerImpl::OnError(const AgentErrorData& error) {
    // This event and those below capture by value, so the function they hand over does not depend
    // on the sender's references staying valid.
    AgentErrorData copy = error;
    NotifyListeners([copy](AgentListener* listener) { listener->OnError(copy); });
}

void AgentManagerImpl::OnOperationMessage(const std::string& uid, int code) {
    NotifyListeners([uid, code](AgentListener* listener) { listener->OnOperationMessage(uid, code); });
}

void AgentManagerImpl::OnErrorCleared(const std::string& uid, int previousCode) {
    NotifyListeners([uid, previousCode](AgentListener* listener) { listener->OnErrorCleared(uid, previousCode); });
}

void AgentManagerImpl::OnInstallProgress(const std::string& uid, const Scoped<InstallProgressInfo>& progress,
                                         bool background) {
    Scoped<InstallProgressInfo> copy = progress;
    if (background)
        NotifyListeners([uid, copy](AgentListener* listener) { listener->OnBackgroundDownloadProgress(uid, copy); });
    else
        NotifyListeners([uid, copy](AgentListener* listener) { listener->OnInstallProgress(uid, copy); });
}

void AgentManagerImpl::OnGameData(const std::string& uid, const Scoped<GameData>& data) {
    Scoped<GameData> copy = data;
    NotifyListeners([uid, copy](AgentListener* listener) { listener->OnGameData(uid, copy); });
}

void AgentManagerImpl::OnPlayableChanged(const std::string& uid) {
    // Reaches listeners for games alone. OnGameData above uses NotifyListeners and passes the
    // Agent and client products on as well.
    NotifyGameListeners(*this, uid, [uid](AgentListener* listener) { listener->OnPlayableChanged(uid); });
}

void AgentManagerImpl::OnNewVersion(const std::string& uid, const std::string& version) {
    NotifyGameListeners(*this, uid, [uid, version](AgentListener* listener) { listener->OnNewVersion(uid, version); });
}

void AgentManagerImpl::OnInstallStarted(const std::string& uid) {
    // The install context, if there is one, hears of the start before the listeners do.
    if (InstallContext* context = FindInstallContext(uid))
        context->OnInstallStarted();
    NotifyListeners([uid](AgentListener* listener) { listener->OnInstallStarted(uid); });
}

void AgentManagerImpl::OnOperationStatus(const std::string& uid, AgentOpType type, OperationStatus status) {
    NotifyListeners([uid, type, status](AgentListener* listener) { listener->OnOperationStatus(uid, type, status); });
}

void AgentManagerImpl::OnDownloadStarted(const std::string& uid, bool newInstall) {
    NotifyGameListeners(*this, uid,
                        [uid, newInstall](AgentListener* listener) { listener->OnDownloadStarted(uid, newInstall); });
}

void AgentManagerImpl::OnInstallComplete(const std::string& uid, const std::string& version, bool newInstall) {
    // A finished client update is told as OnClientUpdated under the one uid from ClientProductUid,
    // whichever client uid came in. This is also the only path on which the version reaches
    // listeners; for games it is dropped.
    if (IsClientProduct(uid)) {
        std::string product = ClientProductUid();
        NotifyListeners([product, version](AgentListener* listener) { listener->OnClientUpdated(product, version); });
        return;
    }
    NotifyGameListeners(*this, uid,
                        [uid, newInstall](AgentListener* listener) { listener->OnInstallComplete(uid, newInstall); });
}

void AgentManagerImpl::OnInstallFailed(const std::string& uid, bool newInstall) {
    // A failed update of the Agent or the client stays silent, while a failed new install of
    // either is still reported. For games both are.
    if (!newInstall && IsAgentOrClientProduct(uid))
        return;
    NotifyListeners([uid, newInstall](AgentListener* listener) { listener->OnInstallFailed(uid, newInstall); });
}

void AgentManagerImpl::OnPlayable(const std::string& uid) {
    NotifyGameListeners(*this, uid, [uid](AgentListener* listener) { listener->OnPlayable(uid); });
}

void AgentManagerImpl::OnNotPlayable(const std::string& uid) {
    NotifyGameListeners(*this, uid, [uid](AgentListener* listener) { listener->OnNotPlayable(uid); });
}

void AgentManagerImpl::OnBackgroundDownloadStarted(const std::string& uid) {
    NotifyGameListeners(*this, uid, [uid](AgentListener* listener) { listener->OnBackgroundDownloadStarted(uid); });
}

void AgentManagerImpl::OnBackgroundDownloadComplete(const std::string& uid) {
    NotifyGameListeners(*this, uid, [uid](AgentListener* listener) { listener->OnBackgroundDownloadComplete(uid); });
}

void AgentManagerImpl::OnInstallFormRequest(const std::string& uid, const Scoped<InstallForm>& form) {
    // The form goes to the registered context and not to the listeners; without a context nobody
    // is asked.
    if (InstallContext* context = FindInstallContext(uid))
        context->OnInstallFormRequest(form);
}

void AgentManagerImpl::OnInstructionsRequired(const std::string& uid) {
    // Goes to the context alone, like the form request above.
    if (InstallContext* context = FindInstallContext(uid))
        context->OnInstructionsRequired();
}

void AgentManagerImpl::OnGameRemoved(const std::string& uid) {
    NotifyListeners([uid](AgentListener* listener) { listener->OnGameRemoved(uid); });
}

void AgentManagerImpl::OnGameList(const std::vector<std::string>& uids) {
    // Tracking starts before the listeners hear the list, and the check follows them. If all games
    // were marked earlier, listeners therefore get the list first and OnGamesReady after it.
    TrackGames(uids);
    std::vector<std::string> copy = uids;
    NotifyListeners([copy](AgentListener* listener) { listener->OnGameList(copy); });
    CheckGamesReady();
}

void AgentManagerImpl::OnGameReady(const std::string& uid) {
    MarkGameReady(uid);
}

}  // namespace Agent
