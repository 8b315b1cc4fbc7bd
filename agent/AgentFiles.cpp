#include "agent/AgentFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Agent {
namespace {

bool WritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// True when the path exists and is writable by group or others; a missing
// optional path counts as fine, any other failure as writable.
bool PathWritableByOthers(const std::string& path, bool optional) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return !(optional && errno == ENOENT);
    return WritableByOthers(info);
}

}  // namespace

bool ReadSmallFile(const std::string& path, size_t cap, std::string& out, FileOwnership* ownership) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        close(fd);
        return false;
    }
    if (ownership) {
        ownership->ownerUid = static_cast<uint32_t>(info.st_uid);
        ownership->mode = static_cast<uint32_t>(info.st_mode & 07777);
        ownership->regular = S_ISREG(info.st_mode);
    }
    if (!S_ISREG(info.st_mode)) {  // a FIFO or device could block or never end
        close(fd);
        return false;
    }
    out.resize(cap);
    size_t used = 0;
    while (used < cap) {
        const ssize_t n = read(fd, out.data() + used, cap - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            out.clear();
            return false;
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
    }
    out.resize(used);
    close(fd);
    return true;
}

bool IsOverrideFileTrusted(const FileOwnership& file, uint32_t effectiveUid) {
    if (effectiveUid == 0)
        return false;  // as root, nobody else's file may choose what we start
    if (!file.regular)
        return false;
    if (file.ownerUid != effectiveUid && file.ownerUid != 0)
        return false;
    return (file.mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsBundleWritableByOthers(const std::string& bundlePath) {
    const std::string contents = bundlePath + "/Contents";
    const std::string macos = contents + "/MacOS";
    if (PathWritableByOthers(bundlePath, false) || PathWritableByOthers(contents, false) ||
        PathWritableByOthers(macos, false) || PathWritableByOthers(contents + "/Info.plist", true))
        return true;
    DIR* dir = opendir(macos.c_str());
    if (!dir)
        return true;
    bool writable = false;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (PathWritableByOthers(macos + "/" + name, false)) {
            writable = true;
            break;
        }
    }
    closedir(dir);
    return writable;
}

}  // namespace Agent
