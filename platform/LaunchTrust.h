#pragma once
// Whether a folder or a program may be taken as this program's own: the one
// owner and mode check behind every launch (setup, relaunch, reporter,
// Agent) and behind the folders the program keeps its data, its Agent and
// its setup in.  Another local user must never get code run by us, or our
// files read or replaced, through a folder or bundle that user controls.
//
// The rules, for a user id `uid` (the effective id of the running process):
//   - the item itself (an own folder; a bundle, its Contents and MacOS
//     folders, its Info.plist and every entry of MacOS; or a plain
//     executable) is no symbolic link, belongs to `uid` or to root and is not
//     writable by group or others;
//   - every folder on the way, from the item's folder up to "/", with links
//     resolved, belongs to `uid` or to root and is not writable by group or
//     others, unless it is open to all with the sticky bit (like /tmp or the
//     product's shared folders), where nobody else may rename or remove what
//     is ours.
// A launch starts the resolved path the check examined, so a link on the
// way that someone swaps afterwards changes nothing.
//
// Pure queries of the file system; they block only on it and never log.
// Each answers "" when the item passes, else a short English reason.

#include <cstdint>
#include <string>

namespace Kobrinth::Platform {

// `folder` as one of the program's own folders.  A folder that does not
// exist yet is judged by its nearest existing parent, under the rules of a
// folder on the way.
std::string OwnFolderProblem(const std::string& folder, uint32_t uid);

// The folders on the way to `path` (the path itself included when it is a
// folder), with links resolved; a missing path is judged by its nearest
// existing parent.
std::string FoldersOnTheWayProblem(const std::string& path, uint32_t uid);

// The program at `target` (a bundle folder or an executable file) as one
// that a process of `uid` starts.  On success `resolved` (when given) holds
// the path to start.
std::string LaunchProblem(const std::string& target, uint32_t uid, std::string* resolved = nullptr);

}  // namespace Kobrinth::Platform
