/*
 * Fills records from JSON replies in two ways. Product and progress records are driven by tables
 * that pair each JSON key with a read and an assign step; a merge reads into a scratch record
 * first and so can tell whether the target really changed. Install form sections and game sessions
 * are read directly, member by member, and a few required members decide between true and false.
 * The tables are built once and shared by later calls; all other state belongs to the caller.
 */
#include "agent/ReplyReaders.h"

#include <functional>

#include "agent/JsonTryGet.h"

namespace Agent {
namespace {

using StringMap = std::map<std::string, std::string>;

// The keys of a product reply, in reading order, each with the field it
// fills (update_method is handled apart).
template <typename Record>
struct Field {
    const char* key;
    // Reads the member into `scratch`; when that succeeds, assigns it to
    // `target` when it differs and answers whether it did.
    std::function<bool(const json::Object&, Record& scratch)> read;
    // Kept apart from reading, so that a first fill can use `read` alone on the real record, while
    // a merge runs both.
    std::function<bool(const Record& scratch, Record& target)> assign;
};

// Builds one table entry. Both lambdas name the same member, so what is read into the scratch
// record is what gets compared and copied. They capture nothing, because the key is a literal
// pasted into the body.
#define KOB_FIELD(Record, key, member, Type)                                                      \
    Field<Record> {                                                                               \
        key, [](const json::Object& o, Record& s) { return JsonTryGet<Type>(o, key, s.member); }, \
            [](const Record& s, Record& t) { return AssignIfChanged(t.member, s.member); }        \
    }
// The same entry for members read by a function of their own, such as the 64-bit integers and
// their lists, instead of by JsonTryGet with a type.
#define KOB_FIELD_FN(Record, key, member, Fn)                                              \
    Field<Record> {                                                                        \
        key, [](const json::Object& o, Record& s) { return Fn(o, key, s.member); },        \
            [](const Record& s, Record& t) { return AssignIfChanged(t.member, s.member); } \
    }

const std::vector<Field<ServerData>>& ServerDataFields() {
    // Built on the first call and constant afterwards. A new plain member of ServerData needs one
    // line here to be both parsed and merged.
    static const std::vector<Field<ServerData>> fields = {
        KOB_FIELD(ServerData, "install_dir", install_dir, std::string),
        KOB_FIELD(ServerData, "local_version", local_version, std::string),
        KOB_FIELD(ServerData, "current_version", current_version, std::string),
        KOB_FIELD(ServerData, "selected_locale", selected_locale, std::string),
        KOB_FIELD(ServerData, "supports_multibox", supports_multibox, bool),
        KOB_FIELD(ServerData, "display_locales", display_locales, std::vector<std::string>),
        KOB_FIELD(ServerData, "installed_locales", installed_locales, std::vector<std::string>),
        KOB_FIELD(ServerData, "playable", playable, bool),
        KOB_FIELD(ServerData, "needs_rebase", needs_rebase, bool),
        KOB_FIELD_FN(ServerData, "last_played", last_played, JsonTryGetInt64),
        KOB_FIELD(ServerData, "background_download_available", background_download_available, bool),
        KOB_FIELD(ServerData, "background_download_complete", background_download_complete, bool),
        KOB_FIELD(ServerData, "update_progress", update_progress, double),
        KOB_FIELD(ServerData, "download_complete", download_complete, bool),
        KOB_FIELD(ServerData, "patch_application_complete", patch_application_complete, bool),
    };
    return fields;
}

const std::vector<Field<InstallProgressInfo>>& ProgressFields() {
    using P = InstallProgressInfo;
    // Order matters little to the result, since each entry touches one member of its own;
    // previous_error is absent because ParseInstallProgress sets it itself.
    static const std::vector<Field<P>> fields = {
        KOB_FIELD(P, "state", state, int),
        KOB_FIELD(P, "error", error, int),
        KOB_FIELD(P, "error_details", error_details, StringMap),
        KOB_FIELD(P, "progress", progress, double),
        KOB_FIELD(P, "playable_progress", playable_progress, double),
        KOB_FIELD(P, "time_playable", time_playable, int),
        KOB_FIELD(P, "time_complete", time_complete, int),
        KOB_FIELD(P, "download_rate", download_rate, int),
        KOB_FIELD_FN(P, "download_remaining", download_remaining, JsonTryGetInt64),
        KOB_FIELD(P, "error_message", error_message, std::string),
        KOB_FIELD(P, "thresholds", thresholds, std::vector<double>),
        KOB_FIELD(P, "paused", paused, bool),
        KOB_FIELD(P, "update_applied", update_applied, bool),
        KOB_FIELD(P, "critical_update", critical_update, bool),
        KOB_FIELD_FN(P, "size", size, JsonTryGetInt64),
        KOB_FIELD_FN(P, "download_total", download_total, JsonTryGetInt64List),
        KOB_FIELD_FN(P, "download_current", download_current, JsonTryGetInt64List),
        KOB_FIELD_FN(P, "update_total", update_total, JsonTryGetInt64List),
        KOB_FIELD_FN(P, "update_current", update_current, JsonTryGetInt64List),
    };
    return fields;
}

#undef KOB_FIELD
#undef KOB_FIELD_FN

// Reads every key into a scratch default record and applies what was read.
template <typename Record>
bool MergeFields(const json::Object& object, const std::vector<Field<Record>>& fields, Record& target) {
    // Holds what was read until it is compared, so the target keeps its old value until a read has
    // succeeded. With progress at 0.5, a reply of 0.5 reports no change, one of 0.6 is copied and
    // reported, and one without the key never reaches `assign`.
    Record scratch;
    bool changed = false;
    for (const Field<Record>& field : fields) {
        // A failed read skips only its own field; the loop goes on, and one change is enough for
        // the final answer.
        if (field.read(object, scratch) && field.assign(scratch, target))
            changed = true;
    }
    return changed;
}

// The match is exact, including case; text that matches neither name gives Other, not an error.
UpdateMethod UpdateMethodFromText(const std::string& text) {
    if (text == "patch on demand")
        return PatchOnDemand;
    if (text == "client update")
        return ClientUpdate;
    return Other;
}

}  // namespace

bool ParseServerData(const json::Object& object, ServerData& data) {
    // Reads straight into the record and ignores the answers, as nobody asks here what changed.
    for (const Field<ServerData>& field : ServerDataFields())
        field.read(object, data);
    // Read apart from the table because the reply carries text and the record an enum value.
    std::string method;
    if (JsonTryGet<std::string>(object, "update_method", method))
        data.update_method = UpdateMethodFromText(method);
    return true;
}

bool MergeServerData(const json::Object& object, ServerData& data) {
    bool changed = MergeFields(object, ServerDataFields(), data);
    std::string method;
    // Without readable text the method stays as it was. Unknown text does count: a record at
    // PatchOnDemand goes to Other and is reported as changed.
    if (JsonTryGet<std::string>(object, "update_method", method)) {
        const UpdateMethod value = UpdateMethodFromText(method);
        if (value != data.update_method) {
            data.update_method = value;
            changed = true;
        }
    }
    return changed;
}

bool ParseInstallProgress(const json::Object& object, InstallProgressInfo& progress) {
    // Must come before the merge, which may overwrite `error`. Going from error 0 to a reply with
    // 5 leaves previous_error 0 and answers true; the same reply again makes previous_error 5 and,
    // with nothing else new, answers false.
    progress.previous_error = progress.error;  // never counted as a change
    return MergeFields(object, ProgressFields(), progress);
}

bool ParseEulaInfo(const json::Object& object, InstallForm::EulaInfo& out) {
    // Resetting keeps answers of an earlier form from showing through where this reply has no such
    // member.
    out = InstallForm::EulaInfo();
    JsonTryGet<std::string>(object, "url", out.url);
    JsonTryGet<bool>(object, "eula", out.eula);
    JsonTryGet<int>(object, "error", out.error);
    // No member of this section is required, so even an empty object is accepted.
    return true;
}

bool ParseTomeInfo(const json::Object& object, InstallForm::TomeInfo& out) {
    out = InstallForm::TomeInfo();
    JsonTryGet<int>(object, "error", out.error);
    JsonTryGet<std::string>(object, "tome_path", out.tome_path);
    JsonTryGet<std::string>(object, "tome_dir", out.tome_dir);
    JsonTryGet<std::string>(object, "tome_torrent", out.tome_torrent);
    return true;
}

bool ParseGameDirInfo(const json::Object& object, InstallForm::GameDirInfo& out) {
    out = InstallForm::GameDirInfo();
    // The one required member. It is checked after the reset, so a failure has already discarded
    // the section's previous values.
    if (!JsonTryGetInt64(object, "required_space", out.required_space))
        return false;
    JsonTryGet<std::string>(object, "default", out.default_dir);
    JsonTryGet<std::string>(object, "dirname", out.dirname);
    JsonTryGet<std::string>(object, "game_dir", out.game_dir);
    JsonTryGet<bool>(object, "replace_install", out.replace_install);
    JsonTryGet<int>(object, "warning", out.warning);
    JsonTryGet<int>(object, "error", out.error);
    return true;
}

bool ParseLanguageInfo(const json::Object& object, InstallForm::LanguageInfo& out) {
    out = InstallForm::LanguageInfo();
    // A language section is of no use without its list; the defaults and the selection may be
    // missing.
    if (!JsonTryGet<std::vector<std::string>>(object, "list", out.list))
        return false;
    JsonTryGet<std::vector<std::string>>(object, "default", out.default_languages);
    JsonTryGet<std::vector<std::string>>(object, "language", out.language);
    JsonTryGet<int>(object, "error", out.error);
    return true;
}

bool ParseAuthenticationInfo(const json::Object& object, InstallForm::AuthenticationInfo& out) {
    out = InstallForm::AuthenticationInfo();
    // A list of strings here, while the "url" of the eula section is a single string.
    JsonTryGet<std::vector<std::string>>(object, "url", out.url);
    JsonTryGet<std::string>(object, "authentication_key", out.authentication_key);
    JsonTryGet<int>(object, "error", out.error);
    return true;
}

bool ParseInstallForm(const json::Object& form, InstallForm& out) {
    // The sections are stored as they are read, with no rollback: if "game_dir" fails, the eula
    // and tome sections already hold the new reply. A caller that gets false has a mix of old and
    // new.
    if (!JsonTryGet<InstallForm::EulaInfo>(form, "eula", out.eula))
        return false;
    if (!JsonTryGet<InstallForm::TomeInfo>(form, "tome_path", out.tome_path))
        return false;
    if (!JsonTryGet<InstallForm::GameDirInfo>(form, "game_dir", out.game_dir))
        return false;
    if (!JsonTryGet<InstallForm::LanguageInfo>(form, "language", out.language))
        return false;
    if (!JsonTryGet<InstallForm::AuthenticationInfo>(form, "authentication_key", out.authentication_key))
        return false;
    // Set to false first, so a form without the member does not inherit true from the previous
    // one.
    out.finalized = false;
    JsonTryGet<bool>(form, "finalized", out.finalized);
    return true;
}

bool ParseGameSession(const json::Object& session, GameSession& out) {
    // Checked before the rest, so a session without a pid adds no launch arguments.
    if (!JsonTryGet<int>(session, "pid", out.pid))
        return false;
    JsonTryGet<std::string>(session, "launch_path", out.launch_path);
    std::string arguments;
    JsonTryGet<std::string>(session, "launch_arguments", arguments);
    // The whole argument text becomes one element, unsplit, and an empty one when the member is
    // missing. It is appended, so a session that already has arguments keeps them in front.
    out.launch_arguments.push_back(arguments);
    return true;
}

}  // namespace Agent
