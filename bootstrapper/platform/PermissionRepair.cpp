#include "bootstrapper/platform/PermissionRepair.h"

#include <strings.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mutex>
#include <vector>

#include "archive/ChecksumLayer.h"
#include "bootstrapper/platform/OSHelpers.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "core/File.h"
#include "log/Message.h"
#include "log/Source.h"
#include "platform/DescriptorWalk.h"
#include "platform/FileStatus.h"
#include "platform/SpecialFolders.h"

namespace Bootstrapper {

namespace {

// Entries are held by descriptors opened without following a link at their
// names (platform's HeldEntry): a link is never followed by the walk, and a
// mode change reaches exactly the file the walk examined, even when a name
// is swapped for a link in between.

using Kobrinth::Platform::EntryKind;
using Kobrinth::Platform::HeldEntry;
using Kobrinth::Platform::HeldStatus;

// The whole path held without following a link at any step (for runs with
// administrator rights). `missing` tells a path that does not exist from
// one that cannot be reached without a link.
HeldEntry OpenNoLinks(const std::string& path, bool& missing) {
  HeldEntry entry;
  missing = entry.OpenWithoutLinks(path) == ENOENT;
  return entry;
}

HeldEntry OpenPath(const std::string& path, bool followLast) {
  HeldEntry entry;
  entry.Open(path, followLast);
  return entry;
}

bool IsHeldFolder(const HeldStatus& st) { return st.kind == EntryKind::kFolder; }
bool IsHeldFile(const HeldStatus& st) { return st.kind == EntryKind::kFile; }

bool StatFd(const HeldEntry& fd, HeldStatus& st) { return fd.Look(st) == 0; }

// The desktop flag word of an entry: the Linux immutable attribute stands
// for both immutable flags. An attribute the file system does not keep, or
// one that cannot be read, counts as absent.
uint32_t FlagsFd(const HeldEntry& fd) {
  HeldStatus st;
  if (!StatFd(fd, st) || !(IsHeldFile(st) || IsHeldFolder(st))) return 0;
  bool immutable = false;
  if (fd.GetImmutable(immutable) != 0) return 0;
  return immutable ? (kUserImmutableFlag | kSystemImmutableFlag) : 0;
}

bool ClearImmutableFd(const HeldEntry& fd) {
  HeldStatus st;
  if (!StatFd(fd, st)) return false;
  if ((FlagsFd(fd) & (kUserImmutableFlag | kSystemImmutableFlag)) == 0) return true;
  return fd.ClearImmutable() == 0;
}

// A mode change of the descriptor's own inode, never of a name that could
// have been replaced.
bool ChmodFd(const HeldEntry& fd, uint32_t mode) { return fd.SetPermissions(mode) == 0; }

bool CheckAllAccessFd(const HeldEntry& fd, int32_t mask) {
  HeldStatus st;
  if (!StatFd(fd, st)) return false;
  if ((mask & kAccessRead) && (st.permissions & 0444) != 0444) return false;
  if (mask & kAccessWrite) {
    if ((st.permissions & 0222) != 0222) return false;
    if (FlagsFd(fd) & (kUserImmutableFlag | kSystemImmutableFlag)) return false;
  }
  if ((mask & kAccessExecute) && (st.permissions & 0111) != 0111) return false;
  return true;
}

bool CheckOwnerAccessFd(const HeldEntry& fd, int32_t mask) {
  HeldStatus st;
  if (!StatFd(fd, st)) return false;
  if ((mask & kAccessRead) && !(st.permissions & 0400)) return false;
  if (mask & kAccessWrite) {
    if (!(st.permissions & 0200)) return false;
    if (FlagsFd(fd) & kUserImmutableFlag) return false;
  }
  if ((mask & kAccessExecute) && !(st.permissions & 0100)) return false;
  return true;
}

constexpr uint32_t kSticky = 01000;
constexpr uint32_t kGroupOrOthersWrite = 0022;

// The mode EnsureAccess applies for the asked one: never set-user-ID or
// set-group-ID, and group and others never get write, except on a folder
// asked for with the sticky bit (the open folders of the permission repair,
// 01777 / 01666), where each user removes or renames only what is that
// user's own.
uint32_t AppliedAccessMode(const HeldStatus& st, uint32_t asked) {
  asked &= 01777;
  if (IsHeldFolder(st) && (asked & kSticky)) return asked;
  return asked & ~kGroupOrOthersWrite;
}

bool EnsureAccessFd(const HeldEntry& fd, uint32_t mode, int32_t mask) {
  if (CheckAllAccessFd(fd, mask)) return true;
  HeldStatus st;
  if (!StatFd(fd, st)) return false;
  if (!ClearImmutableFd(fd) || !ChmodFd(fd, AppliedAccessMode(st, mode))) return false;
  return CheckAllAccessFd(fd, mask);
}

// What an entry must give, by its kind:
//   a folder outside a bundle: read, write, search for everyone, with the
//     sticky bit the core gives every open folder (a user removes or renames
//     only what is the user's own);
//   a folder in a bundle: owner everything, group and others read + search;
//   a regular file: everyone reads, only the owner writes, everyone executes
//     where the owner does.
uint32_t TargetMode(const HeldStatus& st, bool inBundle, bool execute) {
  if (IsHeldFolder(st)) {
    if (inBundle) return 0755;
    return (execute ? 0777 : 0666) | kSticky;
  }
  return (st.permissions & 0100) ? 0755 : 0644;
}

bool MeetsTarget(const HeldEntry& fd, bool inBundle, bool execute) {
  HeldStatus st;
  if (!StatFd(fd, st)) return false;
  if (IsHeldFolder(st) && !inBundle) return CheckAllAccessFd(fd, execute ? 7 : 3) && (st.permissions & kSticky);
  const uint32_t target = TargetMode(st, inBundle, execute);
  if (st.permissions != target) return false;
  return !(FlagsFd(fd) & (kUserImmutableFlag | kSystemImmutableFlag));
}

bool EnsureEntryAccess(const HeldEntry& fd, bool inBundle, bool execute) {
  HeldStatus st;
  if (!StatFd(fd, st)) return false;
  if (MeetsTarget(fd, inBundle, execute)) return true;
  if (!ClearImmutableFd(fd) || !ChmodFd(fd, TargetMode(st, inBundle, execute))) return false;
  return MeetsTarget(fd, inBundle, execute);
}

bool EndsWithApp(const std::string& name) {
  return name.size() > 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".app") == 0;
}

bool PathInBundle(const std::string& path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (EndsWithApp(path.substr(at, end - at))) return true;
    at = end + 1;
  }
  return false;
}

// Lists a folder's entries (not "." or ".."), without following links;
// only folders and regular files are visited.
template <typename Visit>
void ForEachEntry(const HeldEntry& dir, Visit visit) {
  dir.ForEachChild([&](const std::string& name, const HeldEntry& child, const HeldStatus& st) {
    if (!IsHeldFolder(st) && !IsHeldFile(st)) return;  // links, devices, sockets: left alone
    visit(name, child, IsHeldFolder(st));
  });
}

void TreeWalk(const HeldEntry& dir, int32_t remaining, bool inBundle, bool execute, bool& ok) {
  ForEachEntry(dir, [&](const std::string& name, const HeldEntry& fd, bool isDir) {
    if (name == ".DS_Store") return;
    bool childInBundle = inBundle || (isDir && EndsWithApp(name));
    if (!EnsureEntryAccess(fd, childInBundle, execute)) ok = false;
    if (isDir && remaining > 0) TreeWalk(fd, remaining - 1, childInBundle, execute, ok);
  });
}

bool RepairTreeFd(const HeldEntry& fd, bool inBundle, bool execute) {
  HeldStatus st;
  if (!StatFd(fd, st)) return false;
  bool ok = EnsureEntryAccess(fd, inBundle, execute);
  if (IsHeldFolder(st)) TreeWalk(fd, 10, inBundle, execute, ok);
  return ok;
}

crvn::log::Source& Main() { return crvn::log::MainSource(); }

void RepairEntry(const HeldEntry& fd, const std::string& fullPath, const std::string& name, bool isDir, bool inBundle,
                 RepairState& state) {
  // Files the filter accepts are skipped; folders never are.
  if (!isDir && !name.empty() && state.filter && state.filter(name.c_str())) return;

  HeldStatus st;
  if (!StatFd(fd, st)) return;
  if (isDir ? !IsHeldFolder(st) : !IsHeldFile(st)) return;  // no longer what it was
  const char* kind = isDir ? "folder" : "file";
  const bool wasReadOnly = !isDir && !(st.permissions & 0200);

  bool repaired = false;
  bool needsRepair;
  if (isDir)
    needsRepair = state.elevated || !CheckOwnerAccessFd(fd, 7);
  else
    needsRepair = !MeetsTarget(fd, inBundle, true);
  if (needsRepair) {
    const int32_t ownerMask = isDir ? 7 : (kAccessRead | kAccessWrite);
    if (RepairTreeFd(fd, inBundle, true) && CheckOwnerAccessFd(fd, ownerMask)) {
      repaired = true;
      CRVN_LOG(Main(), crvn::log::kInfo) << "Successfully repaired the " << kind << " permissions of '" << fullPath
                                         << "'";
    } else {
      CRVN_LOG(Main(), crvn::log::kError) << "Failed to fix the " << kind << " permissions of '" << fullPath << "'";
      state.ok = false;
    }
  }

  if (!isDir) {
    // The read-only attribute: on this platform, a file its owner may
    // not write. It is given back as the owner's write bit only.
    HeldStatus now;
    if (!StatFd(fd, now)) {
      CRVN_LOG(Main(), crvn::log::kError) << "Failed to get the file info of '" << fullPath << "'";
    } else if (wasReadOnly || !(now.permissions & 0200)) {
      bool set = (now.permissions & 0200) || ChmodFd(fd, (now.permissions & ~kGroupOrOthersWrite) | 0200);
      if (set) {
        CRVN_LOG(Main(), crvn::log::kInfo) << "Successfully set the file attributes of '" << fullPath << "'";
      } else {
        CRVN_LOG(Main(), crvn::log::kError) << "Failed to set the file attributes of '" << fullPath << "'";
        state.ok = false;
      }
    }
    return;
  }

  // The descent.
  const int32_t saved = state.depth;
  if (repaired) {
    state.depth = -1;  // below a folder that needed repair, everything is visited
  } else if (state.depth == 0) {
    return;
  } else if (state.depth != -1) {
    --state.depth;
  }
  ForEachEntry(fd, [&](const std::string& childName, const HeldEntry& childFd, bool childIsDir) {
    std::string childPath = fullPath;
    if (childPath.empty() || childPath.back() != '/') childPath += '/';
    childPath += childName;
    if (childPath.size() >= 1024) return;  // beyond the platform's path length
    RepairEntry(childFd, childPath, childName, childIsDir, inBundle || (childIsDir && EndsWithApp(childName)), state);
  });
  state.depth = saved;
}

// A textual path without a trailing separator, "." parts or repeated
// separators; "" when it is not absolute or holds "..".
std::string CleanAbsolute(const std::string& path) {
  if (path.empty() || path[0] != '/') return "";
  std::string out;
  size_t at = 1;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return "";
    out += "/" + part;
  }
  return out.empty() ? "/" : out;
}

// The user database, or the lookup a test put in its place.
std::mutex& LookupMutex() {
  static std::mutex mutex;
  return mutex;
}

UserAccountLookup& CurrentLookup() {
  static UserAccountLookup lookup;
  return lookup;
}

bool LookUpUser(uint32_t uid, UserAccount& account) {
  UserAccountLookup lookup;
  {
    std::lock_guard<std::mutex> lock(LookupMutex());
    lookup = CurrentLookup();
  }
  if (lookup) return lookup(uid, account);
  Kobrinth::Platform::UserRecord record;
  if (!Kobrinth::Platform::LookUpUserId(uid, record)) return false;
  account.uid = record.uid;
  account.gid = record.gid;
  account.home = record.home;
  return true;
}

// The default folders of an account, as the shared data folder names them
// for a HOME without XDG variables.
std::string AccountSharedDataFolder(const UserAccount& account) {
  std::string home = account.home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + "/.local/share/Shared";
}

// Gives the entry and, for a folder, its entries down to `remaining` more
// levels (links never followed, never entered) to the account.
bool GiveToAccount(const HeldEntry& fd, const UserAccount& account, int32_t remaining) {
  HeldStatus st;
  if (!StatFd(fd, st) || !(IsHeldFolder(st) || IsHeldFile(st))) return false;
  bool ok = true;
  if (st.owner != account.uid || st.group != account.gid) ok = fd.GiveTo(account.uid, account.gid) == 0;
  if (IsHeldFolder(st) && remaining > 0) {
    ForEachEntry(fd, [&](const std::string&, const HeldEntry& child, bool) {
      if (!GiveToAccount(child, account, remaining - 1)) ok = false;
    });
  }
  return ok;
}

bool InsideElevatedRoots(const std::string& path) {
  std::string clean = CleanAbsolute(path);
  if (clean.empty()) return false;
  for (const std::string& root : ElevatedRepairRoots()) {
    std::string r = CleanAbsolute(root);
    if (r.empty() || r == "/") continue;
    if (clean == r || (clean.size() > r.size() && clean.compare(0, r.size(), r) == 0 && clean[r.size()] == '/'))
      return true;
  }
  return false;
}

// Folders inside the user's HOME belong to that user alone: the repair
// gives them 0755, never the open mode (the same rule as in a bundle).
bool InsideFolder(const std::string& clean, const std::string& folder) {
  std::string home = CleanAbsolute(folder);
  if (clean.empty() || home.empty() || home == "/") return false;
  return clean == home ||
         (clean.size() > home.size() && clean.compare(0, home.size(), home) == 0 && clean[home.size()] == '/');
}

bool InsideHome(const std::string& path) {
  std::string clean = CleanAbsolute(path);
  if (InsideFolder(clean, Kobrinth::Platform::HomeFolder())) return true;
  UserAccount requester;
  return GetRequestingUser(requester) && InsideFolder(clean, requester.home);
}

bool ClosedFolders(const std::string& path) { return PathInBundle(path) || InsideHome(path); }

}  // namespace

// ---------------------------------------------------------------------------
// Permission repair

bool SkipRepairName(const char* fileName) {
  if (!fileName) return false;
  const char* extension = "";
  for (const char* p = fileName; *p; ++p) {
    if (*p == '/' || *p == '\\')
      extension = "";
    else if (*p == '.')
      extension = p + 1;
  }
  if (::strcasecmp(extension, "DS_Store") == 0 || ::strcasecmp(extension, "log") == 0) return true;
  return Kobrinth::Vexpak::IsStreamingEnabled() && ::strcasecmp(extension, "lock") == 0;
}

void SetUserAccountLookup(UserAccountLookup lookup) {
  std::lock_guard<std::mutex> lock(LookupMutex());
  CurrentLookup() = std::move(lookup);
}

bool GetRequestingUser(UserAccount& account) {
  if (!IsRoot()) return false;
  const char* text = std::getenv("PKEXEC_UID");
  if (!text || !*text || std::strlen(text) > 10) return false;
  uint64_t uid = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    uid = uid * 10 + static_cast<uint64_t>(*p - '0');
  }
  if (uid > 0xFFFFFFFEu) return false;  // (uid_t)-1 names nobody
  UserAccount found;
  if (!LookUpUser(static_cast<uint32_t>(uid), found) || found.uid != uid) return false;
  if (CleanAbsolute(found.home).empty() || CleanAbsolute(found.home) == "/") return false;
  account = found;
  return true;
}

std::vector<std::string> ElevatedRepairRoots() {
  UserAccount requester;
  if (GetRequestingUser(requester)) {
    const std::string shared = AccountSharedDataFolder(requester);
    return {shared + "/Corvane", shared + "/Kobrinth"};
  }
  std::string shared = FolderPathForSpec(FourCharCode("sdat"), false);
  if (shared.empty()) return {};
  return {shared + "/Corvane", shared + "/Kobrinth"};
}

bool FixPermissions(const std::string& path, int32_t depth, bool elevated, const RepairNameFilter& filter) {
  RepairState state;
  state.depth = depth;
  state.elevated = elevated;
  state.ok = true;
  state.filter = filter ? filter : RepairNameFilter(&SkipRepairName);

  std::string fullPath = path.substr(0, 1023);
  if (fullPath.size() > 1 && (fullPath.back() == '/' || fullPath.back() == '\\')) fullPath.pop_back();

  // With administrator rights a mode change reaches every file of the
  // computer, so such a run repairs only the product's own folders and
  // never follows a link on the way to them.
  const bool privileged = elevated || IsRoot();
  if (privileged && !InsideElevatedRoots(fullPath)) {
    CRVN_LOG(Main(), crvn::log::kError) << "Refusing to change the permissions of '" << fullPath
                                        << "' with administrator rights: it is not one of the product's folders";
    return false;
  }
  bool missing = true;
  HeldEntry fd;
  if (privileged) {
    fd = OpenNoLinks(fullPath, missing);
  } else {
    fd = OpenPath(fullPath, true);
    missing = !fd.IsOpen();
  }
  if (!fd.IsOpen()) {
    if (missing) return true;  // nothing there: nothing to repair
    CRVN_LOG(Main(), crvn::log::kError) << "Refusing to change the permissions of '" << fullPath
                                        << "' with administrator rights: it is reached through a link";
    return false;
  }
  HeldStatus st;
  if (!StatFd(fd, st) || !(IsHeldFolder(st) || IsHeldFile(st))) return true;
  UserAccount requester;
  if (privileged && GetRequestingUser(requester)) {
    // The folders are that user's own: an earlier run with administrator
    // rights may have left them to root.
    if (GiveToAccount(fd, requester, 11)) {
      CRVN_LOG(Main(), crvn::log::kInfo) << "Successfully gave '" << fullPath << "' to user " << requester.uid;
    } else {
      CRVN_LOG(Main(), crvn::log::kError) << "Failed to give '" << fullPath << "' to user " << requester.uid;
      state.ok = false;
    }
  }
  RepairEntry(fd, fullPath, "", IsHeldFolder(st), ClosedFolders(fullPath), state);
  return state.ok;
}

bool RepairTreePermissions(const std::string& path, bool execute) {
  HeldEntry fd = OpenPath(path, false);
  if (!fd.IsOpen()) return false;
  HeldStatus st;
  if (!StatFd(fd, st) || !(IsHeldFolder(st) || IsHeldFile(st))) return false;
  return RepairTreeFd(fd, ClosedFolders(path), execute);
}

bool EnsureAccess(const std::string& path, uint32_t mode, int32_t mask) {
  HeldEntry fd = OpenPath(path, false);
  if (!fd.IsOpen()) return false;
  HeldStatus st;
  if (!StatFd(fd, st) || st.kind == EntryKind::kLink) return false;
  return EnsureAccessFd(fd, mode & 07777, mask);
}

bool CheckAllAccess(const std::string& path, int32_t mask) {
  HeldEntry fd = OpenPath(path, true);
  return fd.IsOpen() && CheckAllAccessFd(fd, mask);
}

bool CheckOwnerAccess(const std::string& path, int32_t mask) {
  HeldEntry fd = OpenPath(path, true);
  return fd.IsOpen() && CheckOwnerAccessFd(fd, mask);
}

bool ClearImmutableFlags(const std::string& path) {
  HeldEntry fd = OpenPath(path, false);
  return fd.IsOpen() && ClearImmutableFd(fd);
}

bool GetImmutableFlags(const std::string& path, uint32_t& flags) {
  HeldEntry fd = OpenPath(path, false);
  if (!fd.IsOpen()) return false;
  flags = FlagsFd(fd);
  return true;
}

bool RepairSharedFolder(bool preferences) {
  std::string folder = GetPreferencesOrSharedFolder(preferences);
  if (folder.empty()) return false;
  if (Kobrinth::Platform::IsFolder(folder)) return RepairTreePermissions(folder, true);
  // In the user's own HOME: made with the ordinary mode, not opened to all.
  return Kobrinth::File::CreateDirectory(folder.c_str(), 1, ClosedFolders(folder) ? 0 : 1);
}

bool IsSharedFolderOwnerReadable(bool preferences) {
  std::string folder = GetPreferencesOrSharedFolder(preferences);
  Kobrinth::Platform::EntryStatus st;
  return !folder.empty() && Kobrinth::Platform::LookAtTarget(folder, st) == 0 &&
         st.kind == Kobrinth::Platform::EntryKind::kFolder && (st.permissions & 0400);
}

}  // namespace Bootstrapper
