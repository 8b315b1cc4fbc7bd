/*
 * Builds the JSON bodies for answering an install form and for registering a product. Each
 * function collects members in a local object and writes it out in one go at the end. Neither
 * sends anything; the caller puts the text into a request.
 */
#include "agent/RequestBodies.h"

#include "json/Reader.h"
#include "json/Writer.h"

namespace Agent {

void WriteLocalRequestInfo(std::string& out, const LocalRequestInfo& info) {
    json::Object body;
    if (!info.game_dir.empty())
        body["game_dir"] = json::String(info.game_dir);
    if (info.eula)
        body["eula"] = json::Boolean(true);
    // The primary language goes first and is not repeated: "deDE" with the list "enUS", "deDE"
    // gives "deDE", "enUS". Without a primary language the other languages are not written either.
    if (!info.primary_language.empty()) {
        json::Array languages;
        languages.Insert(json::String(info.primary_language));
        for (const std::string& language : info.languages) {
            if (language != info.primary_language)
                languages.Insert(json::String(language));
        }
        body["language"] = languages;
    }
    if (!info.selected_locale_audio.empty())
        body["selected_locale_audio"] = json::String(info.selected_locale_audio);
    if (!info.selected_locale.empty())
        body["selected_locale"] = json::String(info.selected_locale);
    if (!info.shortcut.empty())
        body["shortcut"] = json::String(info.shortcut);
    if (!info.authentication_key.empty())
        body["authentication_key"] = json::String(info.authentication_key);
    if (info.finalized)
        body["finalized"] = json::Boolean(true);
    // At most one media key is written, and its path goes in even when empty.
    if (info.install_source == Torrent)
        body["tome_torrent"] = json::String(info.media_path);
    else if (info.install_source == Disk)
        body["tome_path"] = json::String(info.media_path);
    out.clear();
    json::Writer::Write(body, out);
}

bool WriteRegisterBody(std::string& out, const std::string& instructionsUrl, const std::string& registerData,
                       const std::string& uid, bool sendUid) {
    // Emptied before the parse, so the early return leaves no old body behind.
    out.clear();
    json::Object body;
    // The URL wins when both are given; the data text is then not even parsed.
    if (instructionsUrl.empty()) {
        try {
            json::Reader::Read(body, registerData);
        } catch (const json::Exception&) {
            return false;
        }
    } else {
        body["instructions_url"] = json::String(instructionsUrl);
    }
    // Set after the data was read, so this uid replaces one in the data.
    if (sendUid)
        body["uid"] = json::String(uid);
    json::Writer::Write(body, out);
    return true;
}

}  // namespace Agent
