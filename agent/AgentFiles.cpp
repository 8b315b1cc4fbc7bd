#include "agent/AgentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LaunchTrust.h"

namespace Agent {
bool ReadSmallFile(const std::string& path, size_t cap, std::string& out, FileOwnership* ownership) {
    out.clear();
    // O_NONBLOCK: a FIFO at the name must be refused, not waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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

bool IsBundleUnsafeToRunAs(const std::string& bundlePath, uint32_t effectiveUid) {
    // The one launch check of the program (platform/LaunchTrust.h): the
    // bundle's pieces without following links, and every folder on the way.
    return !Kobrinth::Platform::LaunchProblem(bundlePath, effectiveUid).empty();
}

}  // namespace Agent
