#include "bootstrapper/platform/PermissionRepair.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <mutex>
#include <vector>

#include "archive/ChecksumLayer.h"
#include "bootstrapper/platform/OSHelpers.h"
#include "bootstrapper/platform/PlatformHelpers.h"
#include "core/File.h"
#include "log/Message.h"
#include "log/Source.h"
#include "platform/FileStatus.h"
#include "platform/ImmutableAttribute.h"
#include "platform/SpecialFolders.h"

namespace Bootstrapper {

namespace {

// ---------------------------------------------------------------------------
// Entries are held as descriptors opened with O_PATH | O_NOFOLLOW: a link is
// never followed by the walk, and a mode change reaches exactly the file the
// walk examined, even when a name is swapped for a link in between.

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }
    ~Fd() { Reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Gives the descriptor up without closing it.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The whole path opened without following a link at any step (for runs
// with administrator rights). `missing` tells a path that does not exist
// from one that cannot be reached without a link.
Fd OpenNoLinks(const std::string& path, bool& missing) {
    missing = false;
    if (path.empty() || path[0] != '/') return Fd();
    Fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t at = 1;
    while (current.valid() && at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return Fd();
        struct stat st {};
        if (::fstat(current.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fd();  // a link or a file on the way
        current = Fd(::openat(current.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!current.valid() && errno == ENOENT) missing = true;
    }
    if (!current.valid()) return Fd();
    struct stat st {};
    if (::fstat(current.get(), &st) != 0 || S_ISLNK(st.st_mode)) return Fd();
    return current;
}

Fd OpenPath(const std::string& path, bool followLast) {
    return Fd(::open(path.c_str(), O_PATH | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW)));
}

bool StatFd(int fd, struct stat& st) { return ::fstat(fd, &st) == 0; }

// The desktop flag word of an entry: the Linux immutable attribute stands
// for both immutable flags. An attribute the file system does not keep, or
// one that cannot be read, counts as absent.
uint32_t FlagsFd(int fd) {
    struct stat st {};
    if (!StatFd(fd, st) || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return 0;
    Fd real(::open(ProcPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!real.valid()) return 0;
    bool immutable = false;
    if (Kobrinth::Platform::GetImmutableAttribute(real.get(), immutable) != 0) return 0;
    return immutable ? (kUserImmutableFlag | kSystemImmutableFlag) : 0;
}

bool ClearImmutableFd(int fd) {
    struct stat st {};
    if (!StatFd(fd, st)) return false;
    if ((FlagsFd(fd) & (kUserImmutableFlag | kSystemImmutableFlag)) == 0) return true;
    Fd real(::open(ProcPath(fd).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!real.valid()) return false;
    return Kobrinth::Platform::ClearImmutableAttribute(real.get()) == 0;
}

bool ChmodFd(int fd, mode_t mode) {
    // chmod of the descriptor's own inode; /proc's entry is the inode itself,
    // not a name that could be replaced.
    return ::chmod(ProcPath(fd).c_str(), mode) == 0;
}

bool CheckAllAccessFd(int fd, int32_t mask) {
    struct stat st {};
    if (!StatFd(fd, st)) return false;
    if ((mask & kAccessRead) && (st.st_mode & 0444) != 0444) return false;
    if (mask & kAccessWrite) {
        if ((st.st_mode & 0222) != 0222) return false;
        if (FlagsFd(fd) & (kUserImmutableFlag | kSystemImmutableFlag)) return false;
    }
    if ((mask & kAccessExecute) && (st.st_mode & 0111) != 0111) return false;
    return true;
}

bool CheckOwnerAccessFd(int fd, int32_t mask) {
    struct stat st {};
    if (!StatFd(fd, st)) return false;
    if ((mask & kAccessRead) && !(st.st_mode & 0400)) return false;
    if (mask & kAccessWrite) {
        if (!(st.st_mode & 0200)) return false;
        if (FlagsFd(fd) & kUserImmutableFlag) return false;
    }
    if ((mask & kAccessExecute) && !(st.st_mode & 0100)) return false;
    return true;
}

// The mode EnsureAccess applies for the asked one: never set-user-ID or
// set-group-ID, and group and others never get write, except on a folder
// asked for with the sticky bit (the open folders of the permission repair,
// 01777 / 01666), where each user removes or renames only what is that
// user's own.
mode_t AppliedAccessMode(const struct stat& st, mode_t asked) {
    asked &= 01777;
    if (S_ISDIR(st.st_mode) && (asked & S_ISVTX)) return asked;
    return asked & ~mode_t(0022);
}

bool EnsureAccessFd(int fd, mode_t mode, int32_t mask) {
    if (CheckAllAccessFd(fd, mask)) return true;
    struct stat st {};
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
mode_t TargetMode(const struct stat& st, bool inBundle, bool execute) {
    if (S_ISDIR(st.st_mode)) {
        if (inBundle) return 0755;
        return (execute ? 0777 : 0666) | S_ISVTX;
    }
    return (st.st_mode & 0100) ? 0755 : 0644;
}

bool MeetsTarget(int fd, bool inBundle, bool execute) {
    struct stat st {};
    if (!StatFd(fd, st)) return false;
    if (S_ISDIR(st.st_mode) && !inBundle) return CheckAllAccessFd(fd, execute ? 7 : 3) && (st.st_mode & S_ISVTX);
    mode_t target = TargetMode(st, inBundle, execute);
    if ((st.st_mode & 07777) != target) return false;
    return !(FlagsFd(fd) & (kUserImmutableFlag | kSystemImmutableFlag));
}

bool EnsureEntryAccess(int fd, bool inBundle, bool execute) {
    struct stat st {};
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

// Lists a folder's entries (not "." or ".."), without following links.
template <typename Visit>
void ForEachEntry(int dirFd, Visit visit) {
    Fd listing(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.valid()) {
        // A folder opened as O_PATH can be reopened through /proc.
        listing = Fd(::open(ProcPath(dirFd).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!listing.valid()) return;
    }
    DIR* dir = ::fdopendir(listing.get());
    if (!dir) return;
    listing.Release();  // the listing owns the descriptor now
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        Fd child(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) continue;
        struct stat st {};
        if (!StatFd(child.get(), st)) continue;
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;  // links, devices, sockets: left alone
        visit(name, child.get(), S_ISDIR(st.st_mode));
    }
}

void TreeWalk(int dirFd, int32_t remaining, bool inBundle, bool execute, bool& ok) {
    ForEachEntry(dirFd, [&](const std::string& name, int fd, bool isDir) {
        if (name == ".DS_Store") return;
        bool childInBundle = inBundle || (isDir && EndsWithApp(name));
        if (!EnsureEntryAccess(fd, childInBundle, execute)) ok = false;
        if (isDir && remaining > 0) TreeWalk(fd, remaining - 1, childInBundle, execute, ok);
    });
}

bool RepairTreeFd(int fd, bool inBundle, bool execute) {
    struct stat st {};
    if (!StatFd(fd, st)) return false;
    bool ok = EnsureEntryAccess(fd, inBundle, execute);
    if (S_ISDIR(st.st_mode)) TreeWalk(fd, 10, inBundle, execute, ok);
    return ok;
}

crvn::log::Source& Main() { return crvn::log::MainSource(); }

void RepairEntry(int fd, const std::string& fullPath, const std::string& name, bool isDir, bool inBundle,
                 RepairState& state) {
    // Files the filter accepts are skipped; folders never are.
    if (!isDir && !name.empty() && state.filter && state.filter(name.c_str())) return;

    struct stat st {};
    if (!StatFd(fd, st)) return;
    if (isDir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return;  // no longer what it was
    const char* kind = isDir ? "folder" : "file";
    const bool wasReadOnly = !isDir && !(st.st_mode & 0200);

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
            CRVN_LOG(Main(), crvn::log::kInfo)
                << "Successfully repaired the " << kind << " permissions of '" << fullPath << "'";
        } else {
            CRVN_LOG(Main(), crvn::log::kError)
                << "Failed to fix the " << kind << " permissions of '" << fullPath << "'";
            state.ok = false;
        }
    }

    if (!isDir) {
        // The read-only attribute: on this platform, a file its owner may
        // not write. It is given back as the owner's write bit only.
        struct stat now {};
        if (!StatFd(fd, now)) {
            CRVN_LOG(Main(), crvn::log::kError) << "Failed to get the file info of '" << fullPath << "'";
        } else if (wasReadOnly || !(now.st_mode & 0200)) {
            bool set = (now.st_mode & 0200) || ChmodFd(fd, (now.st_mode & 07777 & ~mode_t(0022)) | 0200);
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
    ForEachEntry(fd, [&](const std::string& childName, int childFd, bool childIsDir) {
        std::string childPath = fullPath;
        if (childPath.empty() || childPath.back() != '/') childPath += '/';
        childPath += childName;
        if (childPath.size() >= 1024) return;  // beyond the platform's path length
        RepairEntry(childFd, childPath, childName, childIsDir, inBundle || (childIsDir && EndsWithApp(childName)),
                    state);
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
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (size_t(1) << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || !found || !found->pw_dir) return false;
        account.uid = static_cast<uint32_t>(found->pw_uid);
        account.gid = static_cast<uint32_t>(found->pw_gid);
        account.home = found->pw_dir;
        return true;
    }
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
bool GiveToAccount(int fd, const UserAccount& account, int32_t remaining) {
    struct stat st {};
    if (!StatFd(fd, st) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return false;
    bool ok = true;
    if (st.st_uid != account.uid || st.st_gid != account.gid)
        ok = ::fchownat(fd, "", account.uid, account.gid, AT_EMPTY_PATH) == 0;
    if (S_ISDIR(st.st_mode) && remaining > 0) {
        ForEachEntry(fd, [&](const std::string&, int child, bool) {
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
    return clean == home || (clean.size() > home.size() && clean.compare(0, home.size(), home) == 0 &&
                             clean[home.size()] == '/');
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
        if (*p == '/' || *p == '\\') extension = "";
        else if (*p == '.') extension = p + 1;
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
    Fd fd;
    if (privileged) {
        fd = OpenNoLinks(fullPath, missing);
    } else {
        fd = OpenPath(fullPath, true);
        missing = !fd.valid();
    }
    if (!fd.valid()) {
        if (missing) return true;  // nothing there: nothing to repair
        CRVN_LOG(Main(), crvn::log::kError) << "Refusing to change the permissions of '" << fullPath
                                            << "' with administrator rights: it is reached through a link";
        return false;
    }
    struct stat st {};
    if (!StatFd(fd.get(), st) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return true;
    UserAccount requester;
    if (privileged && GetRequestingUser(requester)) {
        // The folders are that user's own: an earlier run with administrator
        // rights may have left them to root.
        if (GiveToAccount(fd.get(), requester, 11)) {
            CRVN_LOG(Main(), crvn::log::kInfo) << "Successfully gave '" << fullPath << "' to user " << requester.uid;
        } else {
            CRVN_LOG(Main(), crvn::log::kError) << "Failed to give '" << fullPath << "' to user " << requester.uid;
            state.ok = false;
        }
    }
    RepairEntry(fd.get(), fullPath, "", S_ISDIR(st.st_mode), ClosedFolders(fullPath), state);
    return state.ok;
}

bool RepairTreePermissions(const std::string& path, bool execute) {
    Fd fd = OpenPath(path, false);
    if (!fd.valid()) return false;
    struct stat st {};
    if (!StatFd(fd.get(), st) || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) return false;
    return RepairTreeFd(fd.get(), ClosedFolders(path), execute);
}

bool EnsureAccess(const std::string& path, uint32_t mode, int32_t mask) {
    Fd fd = OpenPath(path, false);
    if (!fd.valid()) return false;
    struct stat st {};
    if (!StatFd(fd.get(), st) || S_ISLNK(st.st_mode)) return false;
    return EnsureAccessFd(fd.get(), static_cast<mode_t>(mode & 07777), mask);
}

bool CheckAllAccess(const std::string& path, int32_t mask) {
    Fd fd = OpenPath(path, true);
    return fd.valid() && CheckAllAccessFd(fd.get(), mask);
}

bool CheckOwnerAccess(const std::string& path, int32_t mask) {
    Fd fd = OpenPath(path, true);
    return fd.valid() && CheckOwnerAccessFd(fd.get(), mask);
}

bool ClearImmutableFlags(const std::string& path) {
    Fd fd = OpenPath(path, false);
    return fd.valid() && ClearImmutableFd(fd.get());
}

bool GetImmutableFlags(const std::string& path, uint32_t& flags) {
    Fd fd = OpenPath(path, false);
    if (!fd.valid()) return false;
    flags = FlagsFd(fd.get());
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
