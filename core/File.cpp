/*
 * Turns file calls into Request records and sends them down a stack of layers. A function fills in
 * the fields its operation needs, Run acquires the current stack and dispatches, and the answer is
 * read back from the same record; the OnStack forms use a stack the caller already holds. Larger
 * jobs such as loading a whole file, removing a folder tree, listing and preallocation are
 * composed from these calls. Tree removal and listing carry their state in a walk record passed
 * through the directory callback's context.
 */
#include "core/File.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/FileError.h"
#include "core/PosixLayer.h"

namespace Kobrinth::File {
namespace {

// Acquires the stack anew for each request. A sequence of calls is thus not tied to one stack;
// code that needs that must acquire a LayerRef itself and use the OnStack forms.
bool Run(Request& r) {
    LayerRef stack;
    AcquireStack(stack);
    return Dispatch(&stack, &r);
}

bool RunOn(LayerRef* stack, Request& r) { return Dispatch(stack, &r); }

Request Make(uint32_t op) {
    Request r;
    r.operation = op;
    return r;
}

const FileInfo kFailedInfo = {nullptr, UINT64_MAX, 0, 0, 0, 0, 0, 0, 0};

// One read or write request on stack (null: the current stack). *count is
// the byte count in and the count moved out; a failed transfer leaves it as
// it was.
bool TransferOn(LayerRef* stack, uint32_t op, StreamRecord* file, void* buffer, int64_t offset, uint32_t* count,
                uint32_t flags) {
    Request r = Make(op);
    r.file = file;
    r.buffer = buffer;
    r.count = count ? *count : 0;
    r.offset = offset;
    r.flags = flags;
    const bool ok = stack ? RunOn(stack, r) : Run(r);
    if (ok && count) *count = r.count;
    return ok;
}

// A failed read reports no bytes read.
bool ReadOn(LayerRef* stack, uint32_t op, StreamRecord* file, void* buffer, int64_t offset, uint32_t* count,
            uint32_t flags) {
    const bool ok = TransferOn(stack, op, file, buffer, offset, count, flags);
    // If a read of 512 bytes fails, the caller sees 0 and not the 512 it asked for. WriteOn has no
    // such step, so after a failed write the count still holds the requested size.
    if (!ok && count) *count = 0;
    return ok;
}

bool WriteOn(LayerRef* stack, uint32_t op, StreamRecord* file, const void* buffer, int64_t offset, uint32_t* count,
             uint32_t flags) {
    return TransferOn(stack, op, file, const_cast<void*>(buffer), offset, count, flags);
}

// The information record the stack keeps for an open file; null on failure.
// r is the caller's, so that the answer outlives this call as long as r does.
const FileInfo* QueryFileInfo(StreamRecord* file, Request& r) {
    if (!file) return nullptr;
    r = Make(kOpGetFileInfo);
    r.file = file;
    r.reserved = -1;
    if (!Run(r)) return nullptr;
    return r.info;
}

uint32_t PathTypeBelowStreaming(const char* path) {
    LayerRef below;
    AcquireStackBelowStreaming(below);
    return GetPathTypeOnStack(&below, path);
}

}  // namespace

bool IsSparseSupported(const char* root) {
    Request r = Make(kOpIsSparseSupported);
    r.path = root;
    return Run(r) && r.sparseSupported != 0;
}

bool SetWorkingDirectory(const char* path) {
    Request r = Make(kOpSetWorkingDirectory);
    r.path = path;
    return Run(r);
}

bool Close(StreamRecord* file) {
    if (!file) return false;
    Request r = Make(kOpClose);
    r.file = file;
    return Run(r);
}

bool GetWorkingDirectory(char* buffer, uint32_t size) {
    // Leaves an empty string behind if the request fails without writing, so the buffer is
    // readable either way.
    if (buffer && size > 0) buffer[0] = 0;
    Request r = Make(kOpGetWorkingDirectory);
    r.outBuffer = buffer;
    r.outSize = size;
    return Run(r);
}

bool ProcessDirFast(const char* path, void* context, DirectoryCallback callback, uint8_t noFollowLinks) {
    if (!path) return false;
    Request r = Make(kOpProcessDirFast);
    r.path = path;
    r.context = context;
    r.callback = callback;
    // For this operation the mode field carries the link flag and not an open mode.
    r.mode = noFollowLinks;
    return Run(r);
}

uint32_t GetPathTypeOnStack(LayerRef* stack, const char* path) {
    if (!path) return kPathNone;
    Request r = Make(kOpGetPathType);
    r.path = path;
    // Points into r itself, so r must not be copied or moved after this line: the copy would still
    // point at the old record's data.
    r.info = &r.infoData;
    r.reserved = -1;
    if (!RunOn(stack, r)) return kPathNone;
    return r.info ? r.info->pathType : kPathNone;
}

uint32_t GetPathType(const char* path) {
    if (!path) return kPathNone;
    LayerRef stack;
    AcquireStack(stack);
    return GetPathTypeOnStack(&stack, path);
}

bool FlushOnStack(LayerRef* stack, StreamRecord* file) {
    if (!file) return false;
    Request r = Make(kOpFlush);
    r.file = file;
    return RunOn(stack, r);
}

bool Flush(StreamRecord* file) {
    LayerRef stack;
    AcquireStack(stack);
    return FlushOnStack(&stack, file);
}

bool GetFileInfo(StreamRecord* file, FileInfo* out) {
    Request r;
    const FileInfo* info = QueryFileInfo(file, r);
    if (!info) return false;
    if (out) *out = *info;
    return true;
}

bool GetPathInfoOnStack(LayerRef* stack, const char* path, FileInfo* out) {
    if (!path) return false;
    Request r = Make(kOpGetFileInfo);
    r.path = path;
    r.info = &r.infoData;
    r.reserved = -1;
    if (!RunOn(stack, r) || !r.info) return false;
    if (out) *out = *r.info;
    return true;
}

bool GetPathInfo(const char* path, FileInfo* out) {
    LayerRef stack;
    AcquireStack(stack);
    return GetPathInfoOnStack(&stack, path, out);
}

const FileInfo* GetInfo(StreamRecord* file) {
    Request r;
    const FileInfo* info = QueryFileInfo(file, r);
    return info ? info : &kFailedInfo;
}

uint64_t GetFreeSpace(const char* path) {
    if (!path) return 0;
    Request r = Make(kOpGetFreeSpace);
    r.path = path;
    // The answer comes back in the offset field. A return of 0 can mean a full volume, a null path
    // or a failed request.
    return Run(r) ? static_cast<uint64_t>(r.offset) : 0;
}

bool GetPosition(StreamRecord* file, int64_t* out) {
    if (!file) return false;
    Request r = Make(kOpGetPosition);
    r.file = file;
    if (!Run(r)) return false;
    if (out) *out = r.offset;
    return true;
}

uint32_t GetRootLength(const char* path) {
    if (!path) return 0;
    Request r = Make(kOpGetRootLength);
    r.path = path;
    return Run(r) ? static_cast<uint32_t>(r.offset) : 0;
}

bool IsAbsolutePath(const char* path) {
    if (!path) return false;
    Request r = Make(kOpIsAbsolutePath);
    r.path = path;
    // The request's success is itself the answer, so a failed request reads the same as a relative
    // path.
    return Run(r);
}

bool IsLocked(const char* path) {
    if (!path) return false;
    Request r = Make(kOpIsLocked);
    r.path = path;
    return Run(r);
}

bool GetAbsolutePath(const char* path, char* out, uint32_t size, uint8_t resolveLinks) {
    if (!path || !out || size == 0) return false;
    Request r = Make(kOpGetAbsolutePath);
    r.path = path;
    r.outBuffer = out;
    r.outSize = size;
    r.resolveLinks = resolveLinks;
    // Success with an empty result counts as failure, so true guarantees at least one character in
    // out.
    return Run(r) && out[0] != 0;
}

bool CreateDirectory(const char* path, uint8_t createParents, uint8_t fullPermissions) {
    if (!path) return false;
    Request r = Make(kOpCreateDirectory);
    r.path = path;
    r.createParents = createParents;
    r.fullPermissions = fullPermissions;
    return Run(r);
}

bool Move(const char* from, const char* to) {
    if (!from || !to) return false;
    Request r = Make(kOpMove);
    r.path = from;
    r.path2 = to;
    return Run(r);
}

bool CopyFile(const char* from, const char* to, uint8_t overwrite) {
    if (!from || !to) return false;
    Request r = Make(kOpCopyFile);
    r.path = from;
    r.path2 = to;
    r.overwrite = overwrite;
    return Run(r);
}

bool OpenOnStack(LayerRef* stack, const char* path, uint32_t mode, StreamRecord** out) {
    if (!path) return false;
    Request r = Make(kOpOpen);
    r.path = path;
    r.mode = mode;
    // A success without a file record is refused too. The caller's pointer is written only when
    // the result is true, so callers that test the pointer must set it to null first.
    if (!RunOn(stack, r) || !r.file) return false;
    if (out) *out = r.file;
    return true;
}

bool Open(const char* path, uint32_t mode, StreamRecord** out) {
    LayerRef stack;
    AcquireStack(stack);
    return OpenOnStack(&stack, path, mode, out);
}

bool Read(StreamRecord* file, void* buffer, uint32_t* count) {
    return ReadOn(nullptr, kOpRead, file, buffer, -1, count, 0);
}

bool ReadAt(StreamRecord* file, void* buffer, int64_t offset, uint32_t* count, uint32_t flags) {
    return ReadOn(nullptr, kOpReadAt, file, buffer, offset, count, flags);
}

bool ReadAtOnStack(LayerRef* stack, StreamRecord* file, void* buffer, int64_t offset, uint32_t* count, uint32_t flags) {
    return ReadOn(stack, kOpReadAt, file, buffer, offset, count, flags);
}

bool RemoveDirectory(const char* path) {
    if (!path) return false;
    Request r = Make(kOpRemoveDirectory);
    r.path = path;
    return Run(r);
}

bool SetNoCache(StreamRecord* file, uint32_t mode) {
    if (!file) return false;
    Request r = Make(kOpSetNoCache);
    r.file = file;
    r.mode = mode;
    return Run(r);
}

bool SetEndOfFile(StreamRecord* file, int64_t offset, uint32_t origin) {
    if (!file) return false;
    Request r = Make(kOpSetEndOfFile);
    r.file = file;
    r.offset = offset;
    r.origin = origin;
    return Run(r);
}

bool SetAttributes(const char* path, uint32_t attributes) {
    if (!path) return false;
    Request r = Make(kOpSetAttributes);
    r.path = path;
    r.info = &r.infoData;
    r.infoData.attributes = attributes;
    // The mask tells the layers which field of infoData was filled. SetFileTimes sends the same
    // operation with an open file and another mask bit.
    r.infoMask = kInfoAttributes;
    return Run(r);
}

bool SetFileTimes(StreamRecord* file, Kobrinth::Time::Timestamp time) {
    if (!file) return false;
    Request r = Make(kOpSetAttributes);
    r.file = file;
    r.info = &r.infoData;
    r.infoData.time2 = time;
    r.infoMask = kInfoModificationTime;
    return Run(r);
}

bool SetPosition(StreamRecord* file, int64_t offset, uint32_t origin) {
    if (!file) return false;
    Request r = Make(kOpSetPosition);
    r.file = file;
    r.offset = offset;
    r.origin = origin;
    return Run(r);
}

bool SetSparse(StreamRecord* file, uint8_t sparse) {
    if (!file) return false;
    Request r = Make(kOpSetSparse);
    r.file = file;
    r.sparse = sparse;
    return Run(r);
}

bool ZeroRange(StreamRecord* file, int64_t offset, int64_t length) {
    if (!file) return false;
    Request r = Make(kOpZeroRange);
    r.file = file;
    r.offset = offset;
    r.length = length;
    return Run(r);
}

bool Delete(const char* path) {
    if (!path) return false;
    Request r = Make(kOpDelete);
    r.path = path;
    return Run(r);
}

bool Write(StreamRecord* file, const void* buffer, uint32_t* count) {
    return WriteOn(nullptr, kOpWrite, file, buffer, -1, count, 0);
}

bool WriteAt(StreamRecord* file, const void* buffer, int64_t offset, uint32_t* count, uint32_t flags) {
    return WriteOn(nullptr, kOpWriteAt, file, buffer, offset, count, flags);
}

bool WriteAtOnStack(LayerRef* stack, StreamRecord* file, const void* buffer, int64_t offset, uint32_t* count,
                    uint32_t flags) {
    return WriteOn(stack, kOpWriteAt, file, buffer, offset, count, flags);
}

// ---- composed functions ----------------------------------------------------

bool IsRegularFile(const char* path) { return GetPathType(path) == kPathFile; }
bool IsDirectory(const char* path) { return GetPathType(path) == kPathDirectory; }

bool IsRegularFileBelowStreaming(const char* path) { return PathTypeBelowStreaming(path) == kPathFile; }
bool IsDirectoryBelowStreaming(const char* path) { return PathTypeBelowStreaming(path) == kPathDirectory; }

bool ReadExact(StreamRecord* file, void* buffer, uint32_t count) {
    uint32_t n = count;
    // A short read is a failure: with 60 bytes left, a request for 100 sets n to 60 and returns
    // false, though the buffer may already hold those 60 bytes.
    return Read(file, buffer, &n) && n == count;
}

bool ReadAtExact(StreamRecord* file, void* buffer, int64_t offset, uint32_t count, uint32_t flags) {
    uint32_t n = count;
    return ReadAt(file, buffer, offset, &n, flags) && n == count;
}

bool MakeDirectory(const char* path, uint8_t createParents) { return CreateDirectory(path, createParents, 0); }

bool LoadFile(StreamRecord* file, void** out, uint32_t* outSize) {
    if (!file || !out) return false;
    FileInfo info;
    if (!GetFileInfo(file, &info)) return false;
    // Empty files are refused, and so are sizes from 4294967295 up: the size must fit the 32-bit
    // read count, and one more byte must be addable without wrapping where size_t has 32 bits.
    if (info.size == 0 || info.size >= 0xFFFFFFFFull) return false;
    const uint32_t size = static_cast<uint32_t>(info.size);
    // The extra byte takes a closing zero, so text can be used as a string; it is not counted in
    // outSize. On success the block belongs to the caller, who releases it with free.
    auto* block = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size) + 1));
    if (!block) return false;
    uint32_t n = size;
    if (!ReadAt(file, block, 0, &n) || n != size) {
        std::free(block);
        return false;
    }
    block[size] = 0;
    *out = block;
    if (outSize) *outSize = size;
    return true;
}

namespace {

// State of one folder level. Each level has its own descriptor and anchor, and a failure is copied
// up into the parent's success, so the top record ends up false if anything below it failed.
struct TreeWalk {
    uint8_t force;
    bool success;
    int dirFd;           // the folder being emptied, opened without following links
    std::string anchor;  // "/proc/self/fd/<dirFd>/": names inside exactly that folder
};

bool RemoveTreeEntry(const DirectoryEntry* e);

// Empties the folder open as dirFd. Every name is reached through the open
// descriptor, never through the path it was found by: a folder that is
// swapped for a link between listing and descent is not followed (openat
// with O_NOFOLLOW refuses it), and a parent swapped meanwhile does not
// redirect the names below it.
bool RemoveTreeBelow(int dirFd, TreeWalk* parent) {
    // With dirFd 7 the anchor is /proc/self/fd/7/ and an entry named a becomes /proc/self/fd/7/a.
    // This depends on a mounted proc file system, and the descriptor must stay open until the
    // listing returns.
    TreeWalk walk{parent->force, true, dirFd, "/proc/self/fd/" + std::to_string(dirFd) + "/"};
    const bool listed = ProcessDirFast(walk.anchor.c_str(), &walk, &RemoveTreeEntry, 1);
    if (!listed || !walk.success) parent->success = false;
    return listed;
}

bool RemoveTreeEntry(const DirectoryEntry* e) {
    auto* walk = static_cast<TreeWalk*>(e->context);
    // Full names are built without a length limit: a cut name would name,
    // and remove, some other file.
    const std::string full = walk->anchor + e->name;
    if (e->isDirectory) {
        const int child = ::openat(walk->dirFd, e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            // A subfolder that cannot be opened is noted and skipped; returning true keeps the
            // listing going so that its siblings are still removed.
            walk->success = false;
            return true;
        }
        RemoveTreeBelow(child, walk);
        ::close(child);
        // Comes after the descent, which should have left the folder empty. The removal is tried
        // even if something inside survived; success is already false by then.
        if (!RemoveDirectory((full + "/").c_str())) walk->success = false;
    } else {
        if (walk->force) SetAttributes(full.c_str(), kAttributeFile);
        if (!Delete(full.c_str())) walk->success = false;
    }
    return true;  // the walk always continues
}

}  // namespace

bool RemoveDirectoryTree(const char* path, uint8_t force) {
    // Also catches a null path, for which GetPathType returns kPathNone, so the string below is
    // not built from null.
    if (GetPathType(path) != kPathDirectory) return false;
    // Backslashes become slashes and trailing slashes go, so a\b// becomes a/b, while a lone / is
    // kept. The trimming matters for the open below: with a trailing slash the system would
    // resolve a link at the name despite O_NOFOLLOW.
    std::string dir = path;
    for (char& c : dir)
        if (c == '\\') c = '/';
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // The tree itself is not taken through a link at its name either.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    TreeWalk top{force, true, -1, {}};
    const bool listed = RemoveTreeBelow(fd, &top);
    ::close(fd);
    // A partial failure keeps the top folder with whatever could not be removed; entries already
    // deleted are not restored.
    if (!listed || !top.success) return false;
    return RemoveDirectory((dir + "/").c_str());
}

namespace {

struct ListWalk {
    void* context;
    DirectoryCallback callback;
    std::vector<std::string> directories;
    bool stopped;
};

bool ListEntry(const DirectoryEntry* e) {
    auto* walk = static_cast<ListWalk*>(e->context);
    if (e->isDirectory) {
        walk->directories.emplace_back(e->name);
        return true;
    }
    // The caller gets a fresh entry because e->context points at the ListWalk, while its callback
    // expects its own context.
    DirectoryEntry out{e->directory, e->name, walk->context, 0};
    if (!walk->callback(&out)) {
        walk->stopped = true;
        return false;
    }
    return true;
}

bool CountEntry(const DirectoryEntry* e) {
    *static_cast<bool*>(e->context) = true;
    // One entry settles the question, so false ends the listing early.
    return false;
}

}  // namespace

bool ForEachFile(const char* path, void* context, DirectoryCallback callback, uint8_t noFollowLinks) {
    if (!path || !callback) return false;
    ListWalk walk{context, callback, {}, false};
    if (!ProcessDirFast(path, &walk, &ListEntry, noFollowLinks)) return false;
    const std::string dir = Posix::ConvertPath(path);
    // Folders are reported after the listing has returned, so a callback may recurse into them
    // without this folder's listing still running. With files a and c and a folder b, the callback
    // sees both files first and then b.
    for (const std::string& name : walk.directories) {
        DirectoryEntry out{dir.c_str(), name.c_str(), context, 1};
        if (!callback(&out)) return false;
    }
    return true;
}

bool IsDirectoryEmpty(const char* path) {
    bool found = false;
    const bool completed = ProcessDirFast(path, &found, &CountEntry, 1);
    // Both tests are needed: a missing or unreadable folder also yields no entries, and must not
    // pass for an empty one.
    return !found && completed;
}

bool PreallocateFast(const char* path, uint32_t mode, PreallocateParams* params) {
    if (!path || !params) return false;
    StreamRecord* file = nullptr;
    if (!Open(path, mode, &file)) {
        Fail(4, "PreallocateFast/Posix - open - %s", path);
        params->status = kPreallocateFailed;
        return false;
    }
    const bool ok = Posix::PreallocateFast(file, params);
    Close(file);
    if (!ok) params->status = kPreallocateFailed;
    return ok;
}

bool PreallocateSlow(const char* path, uint32_t mode, PreallocateParams* params) {
    if (!path || !params) return false;
    LayerRef below;
    AcquireStackBelowStreaming(below);
    StreamRecord* file = nullptr;
    if (!OpenOnStack(&below, path, mode, &file)) {
        params->status = kPreallocateFailed;
        return false;
    }
    const bool ok = Posix::PreallocateSlow(file, params);
    Close(file);
    // A cancelled run also returns false, and its status is kept so that the caller can tell it
    // from a failure.
    if (!ok && params->status != kPreallocateCancelled) params->status = kPreallocateFailed;
    return ok;
}

bool Preallocate(const char* path, uint32_t mode, PreallocateParams* params) {
    if (!path || !params) return false;
    bool ok = false;
    bool tried = false;
    if (mode & kModePreallocateFast) {
        tried = true;
        ok = PreallocateFast(path, mode, params);
    }
    // The slow way runs if it was asked for and the fast one failed or was not asked for. With
    // both bits set, a fast failure leaves kPreallocateFailed in the status before the slow
    // attempt starts.
    if ((mode & kModePreallocateSlow) && !ok) {
        tried = true;
        ok = PreallocateSlow(path, mode, params);
    }
    // With neither bit set nothing is opened, and the status is set here because no attempt could
    // set it.
    if (!tried) params->status = kPreallocateFailed;
    return ok;
}

}  // namespace Kobrinth::File
