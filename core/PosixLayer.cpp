/*
 * Implements the file operations on POSIX calls and gathers them in PosixOperations, a constant
 * table indexed by slot number. A Request carries the arguments in and the results out; SlotOpen
 * stores a StreamRecord in it, the other slots for open files work on that record, and SlotClose
 * frees it. The record caches size, times and type behind a flag that writes and length changes
 * clear and RefreshRecord sets again. Copy, move and the lock probe go back through the File
 * functions instead of calling their sibling slots directly. Path folding, folder creation and
 * preallocation stand after the table as ordinary functions.
 */
#include "core/PosixLayer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/ErrorContext.h"
#include "core/File.h"
#include "core/FileError.h"
#include "platform/FileControl.h"

namespace Kobrinth::File {
namespace {
// Process-wide switch that SlotOpen reads: while it is set, a file opened with kModeWrite and
// without kModeShared is locked even if the caller did not ask for a lock.
std::atomic<uint8_t> g_lockingEnabled{0};
}

// One atomic exchange stores the new value and returns the old one, so a caller can restore it
// afterwards without losing a change made in between.
uint8_t SetLockingEnabled(uint8_t on) { return g_lockingEnabled.exchange(on ? 1 : 0); }
uint8_t IsLockingEnabled() { return g_lockingEnabled.load(); }

}  // namespace Kobrinth::File

namespace Kobrinth::Posix {

using File::Fail;
using File::FailQuiet;
using File::FailSystem;
using File::FileInfo;
using File::LayerRef;
using File::Request;
using File::StreamRecord;

namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewDirectoryMode = 0755;
constexpr mode_t kOpenDirectoryMode = 01777;
// Bounds both the buffer and a single transfer in SlotCopyFile, so the memory a copy needs does
// not grow with the file.
constexpr uint32_t kCopyChunk = 10485760;  // 10 MiB

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Sets just the fields that stat answers directly; name, attributes and the regular flag stay as
// they were. Both times come from the modification time, and whatever is not a folder counts as a
// file.
void FillFromStat(FileInfo& info, const struct stat& st) {
    info.size = static_cast<uint64_t>(st.st_size);
    info.storedSize = info.size;
    info.time1 = FromPosixTime(st.st_mtime);
    info.time2 = info.time1;
    info.pathType = S_ISDIR(st.st_mode) ? File::kPathDirectory : File::kPathFile;
}

// Whether a record's cached information is current.  Writes on any thread
// (positioned writes from several threads into one shared record are fine)
// mark it stale, so the flag is read and written atomically.
bool IsInfoCurrent(const StreamRecord* r) { return __atomic_load_n(&r->infoValid, __ATOMIC_ACQUIRE) != 0; }
// The release store pairs with the acquire load above: a thread that sees the flag set also sees
// the information written before it.
void SetInfoCurrent(StreamRecord* r, bool current) {
    __atomic_store_n(&r->infoValid, static_cast<uint8_t>(current ? 1 : 0), __ATOMIC_RELEASE);
}

// Refreshes an open record's cached information (see GetFileInfo).
void RefreshRecord(StreamRecord* r) {
    // A record opened with kModeWriteNoLock is read afresh on each call, even when its flag says
    // current.
    if (IsInfoCurrent(r) && !(r->mode & File::kModeWriteNoLock)) return;
    // Cleared before fstat, so a failure leaves the record stale, and SlotGetFileInfo returns that
    // state as its result.
    SetInfoCurrent(r, false);
    struct stat st;
    if (::fstat(r->descriptor, &st) != 0) {
        r->info.pathType = File::kPathNone;
        return;
    }
    const auto* attachment = static_cast<const uintptr_t*>(r->attachment);
    // Saved before FillFromStat overwrites them. When the second word of the attachment is not
    // zero, the sizes already in the record count and fstat supplies just times and type.
    const uint64_t size = r->info.size, stored = r->info.storedSize;
    FillFromStat(r->info, st);
    if (attachment && attachment[1] != 0) {
        r->info.size = size;
        r->info.storedSize = stored;
    }
    SetInfoCurrent(r, true);
}

// ---- slots ---------------------------------------------------------------

bool SlotFalse(LayerRef*, Request*) { return false; }
bool SlotTrue(LayerRef*, Request*) { return true; }

bool SlotReserved(LayerRef*, Request*) {
    FailQuiet(9);
    return false;
}

bool SlotSetWorkingDirectory(LayerRef*, Request* r) {
    if (!r->path) {
        FailQuiet(8);
        return false;
    }
    // This changes the directory of the whole process: relative paths used by other threads
    // resolve differently from here on.
    if (::chdir(ConvertPath(r->path).c_str()) != 0) {
        FailSystem(8, errno, "Posix SetWorkingDirectory (%d) - %s", errno, r->path);
        return false;
    }
    return true;
}

// Closing a null record succeeds. Record and path text are one allocation made in SlotOpen, so a
// single free releases both, and clearing r->file keeps the request from pointing at freed memory.
bool SlotClose(LayerRef*, Request* r) {
    StreamRecord* rec = r->file;
    if (!rec) return true;
    if (rec->descriptor >= 0) ::close(rec->descriptor);
    std::free(rec);
    r->file = nullptr;
    return true;
}

bool SlotGetWorkingDirectory(LayerRef*, Request* r) {
    if (!r->outBuffer || r->outSize < 1) {
        FailQuiet(8);
        return false;
    }
    r->outBuffer[0] = 0;
    if (!::getcwd(r->outBuffer, r->outSize)) {
        // A failed getcwd leaves the buffer's contents undefined, so it is emptied a second time.
        r->outBuffer[0] = 0;
        FailSystem(8, errno, "Posix GetWorkingDirectory (%d)", errno);
        return false;
    }
    return true;
}

// Lists a single folder without descending and hands files and folders to the callback in the
// order readdir yields them. A callback that returns false ends the walk and makes the slot return
// false, with no error recorded here. A nonzero r->mode keeps links from being resolved.
bool SlotProcessDirFast(LayerRef*, Request* r) {
    const std::string dir = ConvertPath(r->path);
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        // Saved at once, because later calls may change errno.
        const int err = errno;
        FailSystem(100 + err, err, "Posix ProcessDirFast (%d) - %s", err, dir.c_str());
        return false;
    }
    r->walkFlag = 0;
    const bool noFollow = r->mode != 0;
    const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
    while (true) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) break;
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool isDir = false;
        switch (e->d_type) {
            case DT_DIR: isDir = true; break;
            case DT_REG: isDir = false; break;
            case DT_LNK: {
                // isDir is still false here, so an unresolved link is reported as a file.
                if (noFollow) break;
                char* resolved = ::realpath((prefix + name).c_str(), nullptr);
                // A link whose target cannot be resolved is left out of the listing; it does not
                // end the walk.
                if (!resolved) continue;
                const uint32_t type = File::GetPathType(resolved);
                std::free(resolved);
                if (type == File::kPathNone) continue;
                isDir = type == File::kPathDirectory;
                break;
            }
            // Some file systems do not fill in d_type, so stat has to decide. Here a failing stat
            // ends the whole walk with an error, and anything that is neither folder nor regular
            // file is skipped.
            case DT_UNKNOWN: {
                const std::string full = prefix + name;
                struct stat st;
                if (::stat(full.c_str(), &st) != 0) {
                    const int err = errno;
                    ::closedir(d);
                    FailSystem(100 + err, err, "Posix ProcessDirFast (%d) - %s", err, full.c_str());
                    return false;
                }
                if (S_ISDIR(st.st_mode))
                    isDir = true;
                else if (S_ISREG(st.st_mode))
                    isDir = false;
                else
                    continue;
                break;
            }
            default: continue;  // devices, fifos, sockets
        }
        // The entry points at dir and at readdir's own storage, which last no longer than this
        // step; a callback has to copy what it wants to keep.
        File::DirectoryEntry entry{dir.c_str(), name, r->context, static_cast<uint8_t>(isDir ? 1 : 0)};
        if (r->callback && !r->callback(&entry)) {
            ::closedir(d);
            return false;
        }
    }
    ::closedir(d);
    return true;
}

// A missing path is an answer and not a failure: the slot returns true with kPathNone. stat
// follows links, so a link to a folder counts as a folder.
bool SlotGetPathType(LayerRef*, Request* r) {
    struct stat st;
    uint32_t type = File::kPathNone;
    if (r->path && ::stat(ConvertPath(r->path).c_str(), &st) == 0)
        type = S_ISDIR(st.st_mode) ? File::kPathDirectory : File::kPathFile;
    if (r->info) r->info->pathType = type;
    return true;
}

bool SlotFlush(LayerRef*, Request* r) {
    if (!r->file) {
        FailQuiet(8);
        return false;
    }
    const int err = Platform::FullSync(r->file->descriptor);
    if (err != 0) {
        FailSystem(8, err, "Posix Flush (%d) - %s", err, r->file->path);
        return false;
    }
    return true;
}

// Has two forms, and the path form wins when both are possible. With path and info it fills the
// caller's structure; with an open file it points r->info at the record's own structure, which is
// gone once the file is closed.
bool SlotGetFileInfo(LayerRef*, Request* r) {
    if (r->path && r->info) {
        struct stat st;
        const std::string p = ConvertPath(r->path);
        if (::stat(p.c_str(), &st) != 0) {
            r->info->pathType = File::kPathNone;
            FailSystem(8, errno, "Posix GetFileInfo (%d) - %s", errno, p.c_str());
            return false;
        }
        FileInfo& info = *r->info;
        // The converted path is a local string that ends with this block, so no pointer to it is
        // handed out.
        info.name = nullptr;
        FillFromStat(info, st);
        info.attributes = File::kAttributeFile + (S_ISDIR(st.st_mode) ? 0x20 : 0);
        info.regular = (st.st_mode & 0x8000) ? 1 : 0;
        return true;
    }
    if (r->file) {
        StreamRecord* rec = r->file;
        RefreshRecord(rec);
        r->info = &rec->info;
        if (!rec->info.name) rec->info.name = rec->path;
        return IsInfoCurrent(rec);
    }
    FailQuiet(8);
    return false;
}

bool SlotGetFreeSpace(LayerRef*, Request* r) {
    if (!r->path || !*r->path) {
        FailQuiet(8);
        return false;
    }
    std::string p = ConvertPath(r->path);
    struct statvfs sv;
    // Walks up to the nearest existing ancestor.
    while (::statvfs(p.c_str(), &sv) != 0) {
        // Cuts one component per round: "/data/new/x" becomes "/data/new", then "/data". A
        // separator at index 0 leaves "/", and if that fails too, or a relative name has no '/'
        // left, the search gives up.
        const size_t sep = p.find_last_of('/');
        if (sep == std::string::npos || p.size() <= 1) {
            FailQuiet(8);
            return false;
        }
        p.resize(sep == 0 ? 1 : sep);
    }
    // Counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096 give
    // 4096000 bytes. The widening comes before the multiplication so that the product is computed
    // in 64 bits.
    r->offset = static_cast<int64_t>(static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize);
    return true;
}

bool SlotGetPosition(LayerRef*, Request* r) {
    if (!r->file) {
        FailQuiet(8);
        return false;
    }
    // A seek by 0 from the current position moves nothing and returns where the file stands.
    const off_t pos = ::lseek(r->file->descriptor, 0, SEEK_CUR);
    if (pos < 0) {
        FailSystem(8, errno, "Posix GetPosition (%d) - %s", errno, r->file->path);
        return false;
    }
    r->offset = pos;
    return true;
}

bool SlotGetRootLength(LayerRef*, Request* r) {
    r->offset = RootLength(r->path);
    return true;
}

bool SlotIsAbsolutePath(LayerRef*, Request* r) { return r->path && IsSeparator(r->path[0]); }

// Answers by trying: the file counts as locked when opening it for writing fails, whatever the
// cause. kModeExisting keeps the probe from creating a file that vanished after the type check,
// and a probe that succeeds is closed at once.
bool SlotIsLocked(LayerRef*, Request* r) {
    if (File::GetPathType(r->path) != File::kPathFile) {
        FailQuiet(8);
        return false;
    }
    LayerRef below;
    File::AcquireStackBelowStreaming(below);
    StreamRecord* probe = nullptr;
    if (File::OpenOnStack(&below, r->path, File::kModeExisting | File::kModeWriteNoLock | File::kModeWrite, &probe)) {
        File::Close(probe);
        FailQuiet(8);  // it can be opened for writing: not locked
        return false;
    }
    return true;
}

bool SlotGetAbsolutePath(LayerRef*, Request* r) {
    if (!r->path || !r->outBuffer || r->outSize < 1) {
        FailQuiet(8);
        return false;
    }
    std::string text;
    if (!File::IsAbsolutePath(r->path)) {
        char* cwd = ::getcwd(nullptr, 0);
        if (!cwd) {
            FailSystem(8, errno, "Posix GetAbsolutePath (%d) - %s", errno, r->path);
            return false;
        }
        text = cwd;
        std::free(cwd);
        text += '/';
    }
    text += r->path;
    std::replace(text.begin(), text.end(), '\\', '/');
    // Example: in "/home/u" the path "..\x" has become "/home/u/../x" by now and folds to
    // "/home/x".
    FoldPath(text);
    if (r->resolveLinks) {
        std::string built;
        size_t pos = 0;
        // Adds one component per round and replaces the text so far by its resolved form when it
        // exists. Parts that do not exist stay as written, so a file yet to be created works: with
        // "/tmp" linked to "/private/tmp", "/tmp/new/x" becomes "/private/tmp/new/x".
        while (pos < text.size()) {
            size_t end = text.find('/', pos);
            const bool hasSep = end != std::string::npos;
            end = hasSep ? end + 1 : text.size();
            built.append(text, pos, end - pos);
            pos = end;
            if (char* resolved = ::realpath(built.c_str(), nullptr)) {
                built = resolved;
                std::free(resolved);
                // realpath returns no trailing separator; without putting it back, the next
                // component would be glued to this one.
                if (hasSep && (built.empty() || built.back() != '/')) built += '/';
            }
        }
        text = built;
    }
    // A path that does not fit is an error: a cut path would name another file.
    if (text.size() + 1 > r->outSize) {
        Fail(8, "Posix GetAbsolutePath - path does not fit (%zu bytes) - %s", text.size(), r->path);
        return false;
    }
    std::memcpy(r->outBuffer, text.c_str(), text.size() + 1);
    return !text.empty();
}

bool SlotCreateDirectory(LayerRef*, Request* r) {
    if (!r->path) {
        FailQuiet(8);
        return false;
    }
    const std::string p = ConvertPath(r->path);
    const bool full = r->fullPermissions != 0;
    if (r->createParents) {
        // Works from the top down, since mkdir makes one level at a time: for "/a/b" the loop
        // passes "/" and "/a/", and "/a/b" itself follows after it. Levels that exist already pass
        // as long as they are folders.
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i] != '/') continue;
            // Parents made on the way get the ordinary mode: full permissions
            // are for the named folder alone.
            if (!MakeDirectoryLevel(p.substr(0, i + 1), false)) {
                Fail(8, "Posix CreateDirectory - %s", p.substr(0, i + 1).c_str());
                return false;
            }
        }
    }
    if (!MakeDirectoryLevel(p, full)) {
        Fail(8, "Posix CreateDirectory - %s", p.c_str());
        return false;
    }
    return true;
}

bool SlotMove(LayerRef*, Request* r) {
    if (!r->path || !r->path2) {
        FailQuiet(8);
        return false;
    }
    const std::string from = ConvertPath(r->path), to = ConvertPath(r->path2);
    struct stat st;
    // rename replaces an existing file without a word, so this check is what makes the move refuse
    // one.
    if (::stat(to.c_str(), &st) == 0) {
        Fail(8, "Posix Move - target exists - %s", to.c_str());
        return false;
    }
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    const int err = errno;
    if (err == EXDEV) {
        // Across volumes: the copy is flushed before the source goes.
        if (File::CopyFile(r->path, r->path2, 0)) {
            File::Delete(r->path);
            return true;
        }
        return false;
    }
    FailSystem(8, err, "Posix Move (%d) - %s - %s", err, from.c_str(), to.c_str());
    return false;
}

// A sibling of target that does not exist yet, created exclusively.
bool OpenTemporarySibling(const std::string& target, std::string& tempPath, StreamRecord** out) {
    // Process id and counter together keep threads and processes apart: for target "/d/a" process
    // 41 tries "/d/a.tmp41-0" first. Staying in the target's folder keeps the later rename within
    // one volume.
    static std::atomic<uint32_t> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = target + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
        if (File::Open(tempPath.c_str(), File::kModeCreate | File::kModeCreateNew | File::kModeWrite, out)) return true;
        struct stat st;
        if (::lstat(tempPath.c_str(), &st) != 0) return false;  // not a name clash: give up
    }
    return false;
}

// Copies by absolute offsets in pieces, then flushes, closes and, when overwriting, renames.
// Without overwrite the target is opened with kModeCreateNew, so an existing one makes the copy
// fail before anything is written.
bool SlotCopyFile(LayerRef*, Request* r) {
    if (!r->path || !r->path2) {
        FailQuiet(8);
        return false;
    }
    StreamRecord* src = nullptr;
    if (!File::Open(r->path, File::kModeExisting | File::kModeShared | File::kModeRead, &src)) {
        Fail(2, "Posix CopyFile - source - %s", r->path);
        return false;
    }
    const std::string target = ConvertPath(r->path2);
    std::string tempPath;
    StreamRecord* dst = nullptr;
    bool opened;
    struct stat targetStat;
    const bool targetExists = ::stat(target.c_str(), &targetStat) == 0;
    if (r->overwrite) {
        // An existing target is replaced only by a complete, flushed copy:
        // the copy goes to a temporary sibling that is renamed over it.
        opened = !(targetExists && S_ISDIR(targetStat.st_mode)) && OpenTemporarySibling(target, tempPath, &dst);
    } else {
        opened = File::Open(target.c_str(), File::kModeCreate | File::kModeCreateNew | File::kModeWrite, &dst);
    }
    if (!opened) {
        File::Close(src);
        Fail(4, "Posix CopyFile - target - %s", target.c_str());
        return false;
    }
    // Names the one file this call created: the temporary one if there is one, else the target.
    // The cleanup at the end removes exactly that name.
    const std::string& written = tempPath.empty() ? target : tempPath;

    bool ok = true;
    // Measured once. Bytes added to the source later are not copied, and a source that shrinks
    // gives a short read, which fails the copy.
    const uint64_t size = File::GetInfo(src)->size;
    if (size == UINT64_MAX) ok = false;
    std::vector<uint8_t> buffer;
    // An empty source needs no buffer and skips the loop; the result is an empty file.
    if (ok && size > 0) buffer.resize(static_cast<size_t>(std::min<uint64_t>(size, kCopyChunk)));
    for (uint64_t done = 0; ok && done < size;) {
        // A file of 25 MiB goes over in pieces of 10, 10 and 5 MiB.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size - done, kCopyChunk));
        uint32_t got = n;
        if (!File::ReadAt(src, buffer.data(), static_cast<int64_t>(done), &got) || got != n) {
            ok = false;
            break;
        }
        uint32_t put = got;
        if (!File::WriteAt(dst, buffer.data(), static_cast<int64_t>(done), &put)) {
            ok = false;
            break;
        }
        done += n;
    }
    // Has to come before the rename: otherwise a crash could leave the target's name on data that
    // never reached the disk.
    if (ok && !File::Flush(dst)) ok = false;
    // The temporary file was made with the default mode, so it takes over the permissions of the
    // file it replaces. Doing this before the rename means the target's name never shows the wrong
    // mode.
    if (ok && targetExists && !tempPath.empty()) ::chmod(tempPath.c_str(), targetStat.st_mode & 07777);
    File::Close(src);
    File::Close(dst);
    if (ok && !tempPath.empty() && ::rename(tempPath.c_str(), target.c_str()) != 0) {
        FailSystem(8, errno, "Posix CopyFile - rename (%d) - %s", errno, target.c_str());
        ok = false;
    }
    // Only what this copy created is removed; an existing target stays intact.
    if (!ok) ::unlink(written.c_str());
    // The new name (or the renamed-over one) is durable only once the folder is.
    if (ok) Platform::SyncParentFolder(target.c_str());
    return ok;
}

// Opens, locks, truncates, checks and only then fills a record; the failure paths after the open
// close the descriptor, which also gives up the lock. The numeric code tells the stages apart: 4
// for open, lock and truncation, 2 for a folder or a failed fstat, 8 for bad arguments or memory.
bool SlotOpen(LayerRef*, Request* r) {
    const uint32_t mode = r->mode;
    const std::string p = ConvertPath(r->path);
    // kModeShared alone is enough to ask for reading; together with a write flag it gives O_RDWR.
    const bool read = mode & (File::kModeRead | File::kModeShared);
    const bool write = mode & (File::kModeWrite | File::kModeWriteNoLock);
    if (!read && !write) {
        Fail(8, "Posix Open - Bad file mode - %s", p.c_str());
        return false;
    }
    if (!r->path) {
        FailQuiet(8);
        return false;
    }
    int flags = read && write ? O_RDWR : (read ? O_RDONLY : O_WRONLY);
    if (mode & File::kModeCreateNew) flags |= O_EXCL;
    // kModeCreate also empties a file that exists already, just as kModeTruncate does.
    bool truncate = (mode & (File::kModeTruncate | File::kModeCreate)) != 0;
    if (mode & File::kModeCreate) flags |= O_CREAT;
    // Without kModeExisting a missing file is created, even when it is opened for reading alone.
    if (!(mode & File::kModeExisting)) flags |= O_CREAT;
    // Programs started through exec do not inherit the descriptor.
    flags |= O_CLOEXEC;
    // A file opened to be written and possibly created may lie in a folder
    // that others can write to: a link planted at its name is not followed,
    // and it must be our own regular file before anything is truncated.
    const bool owned = write && (flags & O_CREAT);
    // O_TRUNC is passed just for files that are not owned. An owned file is emptied further down,
    // after the lock, so a file that someone else holds locked keeps its contents.
    const int fd = owned ? Platform::OpenOwnedFile(p.c_str(), flags, kNewFileMode)
                         : ::open(p.c_str(), flags | (truncate ? O_TRUNC : 0), kNewFileMode);
    if (fd < 0) {
        const int err = errno;
        FailSystem(4, err, "Posix Open (%d) - %s", err, p.c_str());
        return false;
    }
    const bool lock = (mode & File::kModeLock) ||
                      ((mode & File::kModeWrite) && !(mode & File::kModeShared) && File::IsLockingEnabled());
    if (lock) {
        // LOCK_NB makes a lock held elsewhere an immediate failure instead of a wait.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            File::SetLastSystemError(errno);
            Fail(4, "Posix Open");
            ::close(fd);
            return false;
        }
    }
    if (owned && truncate && ::ftruncate(fd, 0) != 0) {
        const int err = errno;
        FailSystem(4, err, "Posix Open (%d) - %s", err, p.c_str());
        ::close(fd);
        return false;
    }
    // Moves the position once, at opening. O_APPEND is not set, so later seeks and writes at an
    // offset are not forced to the end.
    if (mode & File::kModeAppend) ::lseek(fd, 0, SEEK_END);
    struct stat st;
    const bool statFailed = ::fstat(fd, &st) != 0;
    // open accepts a folder for reading, so it has to be turned away here; it is reported as
    // EISDIR.
    if (statFailed || S_ISDIR(st.st_mode)) {
        const int err = statFailed ? errno : EISDIR;
        FailSystem(2, err, "Posix Read (%d) - File not found - %s", err, p.c_str());
        ::close(fd);
        return false;
    }
    if (mode & File::kModeNoCache) Platform::SetNoCache(fd, true);
    // The name goes now, while the data stays reachable through the descriptor and is freed by the
    // system when the last one closes.
    if (mode & File::kModeDeleteOnClose) ::unlink(p.c_str());
    StreamRecord* rec = r->file;
    // A record passed in by the caller is reused: it keeps its path and mode and gets a new
    // descriptor and fresh information.
    if (!rec) {
        // One block holds the record and, right behind it, the path with its terminator. calloc
        // leaves the remaining fields zero.
        rec = static_cast<StreamRecord*>(std::calloc(1, sizeof(StreamRecord) + p.size() + 1));
        if (!rec) {
            ::close(fd);
            Fail(8, "Posix Open - memory - %s", p.c_str());
            return false;
        }
        rec->path = reinterpret_cast<char*>(rec + 1);
        std::memcpy(rec->path, p.c_str(), p.size() + 1);
        rec->mode = mode;
    }
    rec->descriptor = fd;
    SetInfoCurrent(rec, false);
    rec->info.name = rec->path;
    FillFromStat(rec->info, st);
    SetInfoCurrent(rec, true);
    r->file = rec;
    return true;
}

// Loops until the requested count is reached, since one system call may deliver less. r->count
// goes in as the wish and comes out as the bytes read. The positioned form uses pread, which
// leaves the file position alone.
bool ReadCommon(Request* r, bool positioned) {
    StreamRecord* rec = r->file;
    if (!rec) {
        FailQuiet(8);
        r->count = 0;
        return false;
    }
    if (!r->buffer || r->count == 0) return true;
    uint8_t* out = static_cast<uint8_t*>(r->buffer);
    const uint32_t want = r->count;
    uint32_t done = 0;
    int64_t offset = r->offset;
    while (done < want) {
        const ssize_t n = positioned ? ::pread(rec->descriptor, out + done, want - done, offset)
                                     : ::read(rec->descriptor, out + done, want - done);
        // The end of the file still returns true, although an error is recorded; a caller notices
        // it by the count. Asking for 100 bytes where 60 are left gives true and 60.
        if (n == 0) {
            FailSystem(7, errno, "Posix Read (%d) - End of File - %s", errno, rec->path);
            r->count = done;
            return true;
        }
        if (n < 0) {
            const int err = errno;
            // A signal interrupted the call before it transferred anything, so the same piece is
            // tried again.
            if (err == EINTR) continue;
            FailSystem(100 + err, err, "Posix Read (%d) - %s", err, rec->path);
            r->count = done;
            return false;
        }
        done += static_cast<uint32_t>(n);
        if (positioned) offset += n;
    }
    r->count = done;
    return true;
}

bool SlotRead(LayerRef*, Request* r) { return ReadCommon(r, false); }
// A negative offset means the current position, so such a request behaves like SlotRead.
bool SlotReadAt(LayerRef*, Request* r) { return ReadCommon(r, r->offset >= 0); }

// Serves both write slots. On success r->count is the full request; on a failure after the first
// check it is the part already written, which stays in the file.
bool WriteCommon(Request* r) {
    StreamRecord* rec = r->file;
    if (!rec) {
        FailQuiet(8);
        return false;
    }
    if (!r->buffer || r->count == 0) return true;
    // Marked stale before the first byte, so that a write that fails halfway also causes the size
    // to be read again.
    SetInfoCurrent(rec, false);
    const uint8_t* in = static_cast<const uint8_t*>(r->buffer);
    const uint32_t want = r->count;
    uint32_t done = 0;
    int64_t offset = r->offset;
    // A nonnegative offset writes there and leaves the file position alone; a negative one writes
    // at the position and advances it.
    const bool positioned = offset >= 0;
    while (done < want) {
        const ssize_t n = positioned ? ::pwrite(rec->descriptor, in + done, want - done, offset)
                                     : ::write(rec->descriptor, in + done, want - done);
        if (n == 0) {
            FailSystem(6, errno, "Posix Write (%d) - %s", errno, rec->path);
            r->count = done;
            return false;
        }
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            FailSystem(100 + err, err, "Posix Write (%d) - %s", err, rec->path);
            r->count = done;
            return false;
        }
        done += static_cast<uint32_t>(n);
        if (positioned) offset += n;
    }
    r->count = want;
    return true;
}

bool SlotRemoveDirectory(LayerRef*, Request* r) {
    if (!r->path) {
        FailQuiet(8);
        return false;
    }
    // rmdir refuses a folder that is not empty, so contents have to be deleted first.
    return ::rmdir(ConvertPath(r->path).c_str()) == 0;
}

bool SlotSetNoCache(LayerRef*, Request* r) {
    if (!r->file) {
        FailQuiet(8);
        return false;
    }
    // Pending data is flushed before the caching mode changes; the result depends on the mode
    // change alone.
    File::Flush(r->file);
    return Platform::SetNoCache(r->file->descriptor, (r->mode & File::kModeNoCache) != 0) == 0;
}

void FailSeek(StreamRecord* rec, int err, const char* what) {
    // A full disk gets a code of its own, so callers can tell it from other failures of seeking or
    // resizing.
    FailSystem(err == ENOSPC ? Kobrinth::File::kErrorNoSpace : 8, err, "Posix %s (%d) - %s", what, err, rec->path);
}

bool SlotSetPosition(LayerRef*, Request* r) {
    if (!r->file) {
        FailQuiet(8);
        return false;
    }
    const int whence = r->origin == 0 ? SEEK_SET : (r->origin == 1 ? SEEK_CUR : SEEK_END);
    if (::lseek(r->file->descriptor, r->offset, whence) < 0) {
        FailSeek(r->file, errno, "SetPosition");
        return false;
    }
    return true;
}

bool SlotSetEndOfFile(LayerRef*, Request* r) {
    if (!r->file) {
        FailQuiet(8);
        return false;
    }
    int64_t pos = 0;
    // Seeking and reading the position back turns offset and origin into an absolute length: -10
    // from the end of a 100-byte file gives 90. The file position stays at the new end.
    if (!File::SetPosition(r->file, r->offset, r->origin) || !File::GetPosition(r->file, &pos)) return false;
    SetInfoCurrent(r->file, false);
    if (::ftruncate(r->file->descriptor, pos) != 0) {
        FailSeek(r->file, errno, "SetEndOfFile");
        return false;
    }
    return true;
}

// Each handled kind of change is cleared from infoMask, and the result is true when nothing is
// left, so an unsupported bit makes it false. Times need an open file, attributes need a path; a
// request for both has to carry both.
bool SlotSetAttributes(LayerRef*, Request* r) {
    if (!r->info) {
        FailQuiet(8);
        return false;
    }
    if (r->infoMask & File::kInfoModificationTime) {
        if (!r->file) {
            FailQuiet(8);
            return false;
        }
        struct timeval tv[2] = {};
        // Sets access and modification time alike, in whole seconds.
        tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(ToPosixTime(r->info->time2));
        if (::futimes(r->file->descriptor, tv) != 0) {
            FailSystem(8, errno, "Posix SetAttributes - times (%d) - %s", errno, r->file->path);
            return false;
        }
        r->file->info.time2 = r->info->time2;
        r->infoMask &= ~File::kInfoModificationTime;
    }
    if (r->infoMask & File::kInfoAttributes) {
        if (!r->path) {
            FailQuiet(8);
            return false;
        }
        const std::string p = ConvertPath(r->path);
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return false;
        // A link is never followed: changing its target's rights would hand
        // out a file that is not ours to change.
        if (S_ISLNK(st.st_mode)) {
            // A link counts as handled without being touched, so this bit does not make the
            // request fail.
            r->infoMask &= ~File::kInfoAttributes;
            return r->infoMask == 0;
        }
        // Leaves the permission bits without the file type. Setting read-only turns 0666 into
        // 0444, and clearing it afterwards gives 0644.
        mode_t m = st.st_mode & 07777;
        // Read-only is the owner's write bit: clearing it must not make the
        // file writable by anyone else.
        m = (r->info->attributes & File::kAttributeReadOnly) ? (m & ~0222) : (m | S_IWUSR);
        if (::chmod(p.c_str(), m) != 0) {
            FailSystem(8, errno, "Posix SetAttributes (%d) - %s", errno, p.c_str());
            return false;
        }
        r->infoMask &= ~File::kInfoAttributes;
    }
    return r->infoMask == 0;
}

bool SlotDelete(LayerRef*, Request* r) {
    if (!r->path) return false;
    // unlink removes a link itself and not its target. A failure is returned without recording an
    // error.
    return ::unlink(ConvertPath(r->path).c_str()) == 0;
}

bool SlotWrite(LayerRef*, Request* r) { return WriteCommon(r); }

// The index is the contract with the code that dispatches through the table: moving an entry would
// send its calls to another function. Being constexpr lets PosixOperations be built at compile
// time.
constexpr File::OperationTable MakePosixTable() {
    File::OperationTable t{};
    t.slots[0] = &SlotFalse;  // IsSparseSupported
    t.slots[1] = &SlotSetWorkingDirectory;
    t.slots[2] = &SlotClose;
    t.slots[3] = &SlotReserved;
    t.slots[4] = &SlotGetWorkingDirectory;
    t.slots[5] = &SlotProcessDirFast;
    t.slots[6] = &SlotGetPathType;
    t.slots[7] = &SlotFlush;
    t.slots[8] = &SlotGetFileInfo;
    t.slots[9] = &SlotGetFreeSpace;
    t.slots[10] = &SlotGetPosition;
    t.slots[11] = &SlotGetRootLength;
    t.slots[12] = &SlotIsAbsolutePath;
    t.slots[13] = &SlotIsLocked;
    t.slots[14] = &SlotGetAbsolutePath;
    t.slots[15] = &SlotCreateDirectory;
    t.slots[16] = &SlotMove;
    t.slots[17] = &SlotCopyFile;
    t.slots[18] = &SlotOpen;
    t.slots[19] = &SlotRead;
    t.slots[20] = &SlotReadAt;
    t.slots[21] = &SlotRemoveDirectory;
    t.slots[22] = &SlotSetNoCache;
    t.slots[23] = &SlotSetEndOfFile;
    t.slots[24] = &SlotSetAttributes;
    t.slots[25] = &SlotSetPosition;
    t.slots[26] = &SlotFalse;  // SetSparse
    t.slots[27] = &SlotFalse;  // ZeroRange
    t.slots[28] = &SlotDelete;
    t.slots[29] = &SlotWrite;
    t.slots[30] = &SlotWrite;  // WriteAt: the offset says which form
    t.slots[31] = &SlotTrue;   // Shutdown
    return t;
}

}  // namespace

std::string ConvertPath(const char* path) {
    // A null path becomes "", which system calls reject as not found; building a string from a
    // null pointer would be undefined.
    std::string s = path ? path : "";
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

Kobrinth::Time::Timestamp FromPosixTime(int64_t seconds) {
    // Shifts between two epochs: Unix second 0 becomes -kUnixToTimestampNs. ToPosixTime adds the
    // same constant back.
    return seconds * 1000000000LL - Kobrinth::Time::kUnixToTimestampNs;
}

int64_t ToPosixTime(Kobrinth::Time::Timestamp value) {
    const int64_t s = (value + Kobrinth::Time::kUnixToTimestampNs) / 1000000000LL;
    // Parts of a second were dropped by the division; times outside the signed 32-bit range are
    // pinned to its ends.
    return std::clamp<int64_t>(s, INT32_MIN, INT32_MAX);
}

// Length of the part that cannot be shortened: 0 for "usr", 1 for "/usr", 14 for "/Volumes/Data/x"
// and 13 for "/Volumes/Data". Plain "/Volumes" gives 1, because index 8 is then the terminator and
// not a separator.
uint32_t RootLength(const char* path) {
    if (!path || !IsSeparator(path[0])) return 0;
    if (strncasecmp(path + 1, "Volumes", 7) == 0 && IsSeparator(path[8])) {
        uint32_t i = 9;
        while (path[i] && !IsSeparator(path[i])) ++i;
        return path[i] ? i + 1 : i;
    }
    return 1;
}

// Folds "." and ".." with a stack of components, so every ".." removes the
// component before it ("/a/b/../../c" is "/c"). A ".." at the root stays at
// the root, as the system resolves it. A path that ends in a folder
// reference ("/x/.", "/a/b/..", "/x/y/") keeps a trailing separator; empty
// components ("//") are dropped.
void FoldPath(std::string& t) {
    if (t.empty()) return;
    const bool absolute = t[0] == '/';
    std::vector<std::string_view> parts;
    size_t kept = 0;  // leading ".." of a relative path that cannot fold
    bool trailingFolder = false;
    // The parts are views into t, so t must stay unchanged until the result has been put together;
    // the swap at the end respects that.
    const std::string_view text(t);
    size_t pos = absolute ? 1 : 0;
    // The <= lets the empty part behind a final '/' be visited, which is how "/a/" sets
    // trailingFolder.
    while (pos <= text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(pos, end - pos);
        if (end == text.size()) trailingFolder = part.empty() || part == "." || part == "..";
        if (part == "..") {
            // Parts below kept are ".." themselves and must not be removed: "../../a/../b" drops
            // just "a" and gives "../../b".
            if (parts.size() > kept) {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
                ++kept;
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = end + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out.append(parts[i]);
    }
    // With no parts left the result is "/" or empty, and neither may get another separator.
    if (trailingFolder && !parts.empty()) out += '/';
    // A relative path that folds away, such as "a/..", means the current folder.
    if (out.empty()) out = ".";
    t.swap(out);
}

// Gives a folder made while running as root to the user of the login session. The group stays as
// it is (-1), and a missing session or account leaves the owner unchanged.
void ChownToLoginUser(const std::string& path) {
    const char* login = ::getlogin();
    if (!login) return;
    struct passwd* pw = ::getpwnam(login);
    if (!pw) return;
    if (::lchown(path.c_str(), pw->pw_uid, static_cast<gid_t>(-1)) != 0) {
        // Leaving the folder to root is not an error of the creation.
    }
}

bool MakeDirectoryLevel(const std::string& path, bool fullPermissions) {
    struct stat st;
    // A folder that exists is accepted as it is, without adjusting its mode; a file of that name
    // makes the call fail.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (::mkdir(path.c_str(), kNewDirectoryMode) != 0) {
        // Another process may have created it meanwhile.
        return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Full permissions are set on this folder alone; the process-wide mask
    // stays as it is, since other threads may be creating files meanwhile.
    // A folder open to every user gets the sticky bit, so that nobody can
    // remove or replace what another user created in it.
    // Either mode is set explicitly and checked: the creation mask neither
    // opens a folder (umask 000) nor takes the search bits from others.
    const mode_t wanted = fullPermissions ? kOpenDirectoryMode : kNewDirectoryMode;
    if (::chmod(path.c_str(), wanted) != 0) return false;
    // lstat looks at the name itself, so a link in the folder's place does not pass, and comparing
    // the mode catches a file system that ignored the chmod.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != wanted) return false;
    if (::geteuid() == 0) ChownToLoginUser(path);
    return true;
}

bool PreallocateFast(StreamRecord* record, File::PreallocateParams* params) {
    if (!record || !params) return false;
    // Runs for root alone; other users get false with no error recorded.
    if (::geteuid() != 0) return false;
    int err = Platform::Preallocate(record->descriptor, params->size, true);
    // A second attempt with the last argument turned off; if it fails as well, its error is the
    // one reported.
    if (err != 0) err = Platform::Preallocate(record->descriptor, params->size, false);
    if (err != 0) {
        FailSystem(100 + err, err, "PreallocateFast/Posix - preallocate - %s", record->path);
        return false;
    }
    SetInfoCurrent(record, false);
    // Sets the file's length to the requested size, which would also shorten a longer file.
    if (::ftruncate(record->descriptor, static_cast<off_t>(params->size)) != 0) {
        err = errno;
        FailSystem(100 + err, err, "PreallocateFast/Posix - truncate - %s", record->path);
        return false;
    }
    params->status = File::kPreallocateReserved;
    return true;
}

// Brings a file to the wanted size by writing zeros after its current end, so existing contents
// stay. From 500000 to 2200000 with the smallest chunk it writes 1000000 and then 700000 bytes. A
// file already at the size is reported as written without a write.
bool PreallocateSlow(StreamRecord* record, File::PreallocateParams* params) {
    if (!record || !params) return false;
    // A chunk size of 0 becomes 1000000, so the loop below always advances.
    const uint32_t chunk = std::clamp<uint32_t>(params->chunkSize, 1000000u, 100000000u);
    std::vector<uint8_t> zeros;
    try {
        zeros.assign(chunk, 0);
    } catch (const std::bad_alloc&) {
        Fail(9, "PreallocateSlow - memory - %s", record->path);
        return false;
    }
    const uint64_t current = File::GetInfo(record)->size;
    const uint64_t target = params->size;
    if (current == UINT64_MAX) {
        Fail(9, "PreallocateSlow - filewrite - %s", record->path);
        return false;
    }
    if (current > target) {
        // A longer file is cut to the target instead; origin 0 counts from the start.
        if (!File::SetEndOfFile(record, static_cast<int64_t>(target), 0)) return false;
        params->status = File::kPreallocateWritten;
        return true;
    }
    for (uint64_t pos = current; pos < target;) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(chunk, target - pos));
        if (!File::WriteAt(record, zeros.data(), static_cast<int64_t>(pos), &n)) {
            Fail(9, "PreallocateSlow - filewrite - %s", record->path);
            return false;
        }
        pos += n;
        // Called after each piece with the new end. Returning false stops the work, and the zeros
        // written so far remain in the file.
        if (params->progress && !params->progress(pos, params->context)) {
            params->status = File::kPreallocateCancelled;
            Fail(9, "PreallocateSlow - canceled - %s", record->path);
            return false;
        }
    }
    params->status = File::kPreallocateWritten;
    return true;
}

}  // namespace Kobrinth::Posix

namespace Kobrinth::File {
// constinit guarantees that the table is complete before any static constructor runs, so its use
// does not depend on initialization order.
constinit const OperationTable PosixOperations = Kobrinth::Posix::MakePosixTable();
}
