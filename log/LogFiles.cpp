/*
 * Opens log files under timestamped names and clears out old ones. RemoveOldLogFiles works in two
 * phases: it first reads the whole directory and sorts matching files into too old and recent per
 * prefix, and only then deletes. An error while reading therefore returns before anything is
 * removed.
 */
#include "log/LogFiles.h"

#include <algorithm>
#include <ctime>
#include <locale>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "log/FileSink.h"
#include "log/Message.h"
#include "log/SinkRegistry.h"

namespace crvn::log {

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

void AddFileSink(const std::string& directory, const std::string& fileName) {
    // RemoveAllSinks does nothing while logging is disabled, so it would not free the sink without
    // this.
    Enable();
    const fs::path joined = fs::path(directory) / fileName;
    AddSink(new FileSink(MakeTimestampedFileName(joined.string()), false));
}

std::string MakeTimestampedFileName(const std::string& name) {
    return MakeTimestampedFileName(name, pt::microsec_clock::universal_time());
}

std::string MakeTimestampedFileName(const std::string& name, const pt::ptime& utc) {
    const std::string stamp = "-" + pt::to_iso_string(utc);
    std::string result = name;
    const size_t dot = result.rfind('.');
    if (dot == std::string::npos) {
        result += stamp;
    } else {
        // "app.log" becomes "app-20140131T100001.123456.log", which still ends in ".log" as the
        // clean-up requires.
        result.insert(dot, stamp);
    }
    return result;
}

void RemoveOldLogFiles(const std::string& directory, const std::vector<std::string>& prefixes) {
    const pt::ptime now = pt::microsec_clock::universal_time();
    const pt::ptime limit = now - pt::seconds(int64_t{kLogFileMaxAgeDays} * 86400);
    const std::locale locale;

    using Recent = std::pair<std::time_t, std::string>;
    std::vector<std::vector<Recent>> recent(prefixes.size());
    std::vector<std::string> removals;

    // Any failure while the directory is read leaves every file in place.
    boost::system::error_code ec;
    fs::directory_iterator it(fs::path(directory), ec);
    if (ec) {
        return;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return;
        }
        const std::string name = it->path().filename().string();
        if (name.size() < 4 || !boost::algorithm::iends_with(name, ".log", locale)) {
            continue;
        }
        // The value prefixes.size() stands for no match.
        size_t kind = prefixes.size();
        for (size_t i = 0; i < prefixes.size(); ++i) {
            if (boost::algorithm::istarts_with(name, prefixes[i], locale)) {
                kind = i;
                break;
            }
        }
        if (kind == prefixes.size()) {
            continue;
        }
        const std::time_t modified = fs::last_write_time(it->path(), ec);
        if (ec) {
            return;
        }
        // A file modified exactly at the limit still counts as recent.
        if (pt::from_time_t(modified) < limit) {
            removals.push_back(name);
        } else {
            recent[kind].emplace_back(modified, name);
        }
    }
    // A failed increment can leave the iterator equal to end, which ends the loop without reaching
    // the check inside it.
    if (ec) {
        return;
    }

    for (auto& files : recent) {
        if (files.size() <= kLogFilesKeptPerKind) {
            continue;
        }
        std::sort(files.begin(), files.end());  // by time, equal times by name
        // Oldest come first, so with 17 files i takes 0 and 1 and the newest 15 stay. Adding on
        // the left avoids an unsigned subtraction that could wrap.
        for (size_t i = 0; i + kLogFilesKeptPerKind < files.size(); ++i) {
            removals.push_back(files[i].second);
        }
    }

    for (const std::string& name : removals) {
        // Logged before the attempt, so the line appears even if the removal then fails.
        CRVN_LOG(MainSource(), kDebug) << "Removing old/extra log file: " << name;
        boost::system::error_code removeError;
        fs::remove(fs::path(directory) / name, removeError);  // a failure skips this file
    }
}

}  // namespace crvn::log
