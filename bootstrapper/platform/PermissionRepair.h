#pragma once
// Permission repair of the product's shared folders and the permission
// primitives it is built from.
//
// Permission repair. The data directory and the maker's shared folder must
// stay usable by every user of the computer, because one run may have
// administrator rights and the next not. The repair walks a tree and gives
//   - folders: read, write and search for everyone, with the sticky bit the
//     core gives every open folder (01777), except inside an application
//     bundle ("*.app" and below) or inside the user's HOME (one user's own
//     folders), where group and others get read and search only (0755);
//   - regular files: read for everyone, write for the owner only, and
//     execute for everyone where the owner has execute; group and others
//     never get write on a file.
// The walk never follows symbolic links (links are skipped, modes are
// changed through descriptors opened without following links). In a run
// with administrator rights (the elevated flag, or an effective user id of
// 0) only the product's own default folders (ElevatedRepairRoots: those of
// the user who asked for the elevation) are touched; any other path is
// refused, logged and answered false.
// Files named ".DS_Store", with the extension "log" or (while archives are
// streamed) "lock" are skipped. Every message goes to the "Main" log source.
// The repair runs on the calling thread; its state is local to one call; it
// blocks only on the file system.
//
// Permission masks: 1 read, 2 write, 4 execute. Immutable flags use the
// desktop's flag word: user-immutable 0x2, system-immutable 0x20000; on
// Linux the file's immutable attribute stands for both.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Bootstrapper {

constexpr int32_t kAccessRead = 1;
constexpr int32_t kAccessWrite = 2;
constexpr int32_t kAccessExecute = 4;

constexpr uint32_t kUserImmutableFlag = 0x2;
constexpr uint32_t kSystemImmutableFlag = 0x20000;

using RepairNameFilter = std::function<bool(const char* fileName)>;

struct RepairState {
  int32_t depth = -1;       // folder levels the walk may still descend; -1 unlimited
  bool elevated = false;    // the run has administrator rights
  bool ok = true;           // every repair so far succeeded
  RepairNameFilter filter;  // a file whose name it accepts is skipped
};

// Repairs the permissions of `path` and of its entries down to `depth`
// levels (-1 unlimited; below a folder that needed repair, unlimited). The
// filter defaults to SkipRepairName. True when every repair succeeded.
bool FixPermissions(const std::string& path, int32_t depth, bool elevated,
                    const RepairNameFilter& filter = RepairNameFilter());

// True for a file the repair leaves alone: extension "DS_Store" or "log"
// (any case), or "lock" while archives are served by the streaming layer.
bool SkipRepairName(const char* fileName);

// The folders an elevated repair may touch: the shared data folder joined
// with "Corvane" (the default data directory) and with "Kobrinth".  A run
// with administrator rights that the elevation started for a user (pkexec
// names that user in PKEXEC_UID) takes that user's default folders instead,
// below the home that the user database gives for the user id; never a
// path from its own command line or environment otherwise.  There, every
// entry the repair visits is given back to that user (owner and group),
// and folders get 0755, never the open mode, as in any HOME.
std::vector<std::string> ElevatedRepairRoots();

// One entry of the user database.
struct UserAccount {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string home;
};
// Looks a user id up; false when there is no such user.
using UserAccountLookup = std::function<bool(uint32_t uid, UserAccount& account)>;
// Replaces the lookup (getpwuid_r); an empty function puts it back.  For tests.
void SetUserAccountLookup(UserAccountLookup lookup);
// The user the elevation ran this process for: PKEXEC_UID (decimal digits
// only) looked up in the user database, with an absolute home.  False when
// the process has no administrator rights or names no such user.
bool GetRequestingUser(UserAccount& account);

// Gives `path` and its entries down to eleven levels the modes above
// (`execute` false: folders get 0666-style read/write only). True when every
// entry reached its mode.
bool RepairTreePermissions(const std::string& path, bool execute);

// True when the path meets `mask` for all users; otherwise clears the
// immutable flags, sets `mode` without group and other write and without
// set-user-ID or set-group-ID (0666 gives 0644, 0777 and 04777 give 0755)
// and checks again. Only a folder asked for with the
// sticky bit keeps group and other write (01777 stays 01777), as the
// repair's open folders do. A mask with write can therefore be met only by
// such a folder, or by a path that already gave everyone write.
bool EnsureAccess(const std::string& path, uint32_t mode, int32_t mask);

// Read 0444 / write 0222 and no immutable flag / execute 0111 for all
// users, as the mask asks; false when the path cannot be examined.
bool CheckAllAccess(const std::string& path, int32_t mask);
// The owner's read 0400 / write 0200 and no user-immutable flag / execute
// 0100, as the mask asks; false when the path cannot be examined.
bool CheckOwnerAccess(const std::string& path, int32_t mask);
// True when no immutable flag remains on the path.
bool ClearImmutableFlags(const std::string& path);
// The path's flag word (see above); false when it cannot be examined.
bool GetImmutableFlags(const std::string& path, uint32_t& flags);

// The preferences folder (true) or the maker's shared folder (false):
// repaired when it exists, else created with its parents.
bool RepairSharedFolder(bool preferences);
// That folder is a directory whose owner may read it.
bool IsSharedFolderOwnerReadable(bool preferences);

}  // namespace Bootstrapper
