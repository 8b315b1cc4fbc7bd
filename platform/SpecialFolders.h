#pragma once
// The desktop's special folders, mapped to Linux folders.  Every one lies
// below HOME or an XDG base-directory variable, so a process with its own
// HOME and XDG variables (every test) never touches the real user's files:
//
//   user library ("dlib")            $XDG_DATA_HOME           (~/.local/share)
//   shared user data ("sdat"; the
//     all-users folder)              $XDG_DATA_HOME/Shared
//   user caches ("Library/Caches")   $XDG_CACHE_HOME          (~/.cache)
//   clean-up-at-start-up ("flnt")    $XDG_CACHE_HOME/Cleanup At Startup
//   temporary folder                 $TMPDIR, else /tmp
//
// Nothing here blocks; "" means the folder cannot be named (no HOME).

#include <string>

namespace Kobrinth::Platform {

std::string HomeFolder();
std::string UserLibraryFolder();
std::string SharedDataFolder();
std::string UserCacheFolder();
std::string CleanupFolder();
std::string TemporaryFolder();

// Creates a new file from a template whose trailing "X" characters are
// replaced (exclusive create, mode 0600, retried with fresh names) and
// stores the name made in `pathTemplate`.  False when none could be made.
bool CreateUniqueFile(std::string& pathTemplate);

}  // namespace Kobrinth::Platform
