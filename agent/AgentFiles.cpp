#include "agent/AgentFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/LaunchTrust.h"
#include "platform/WholeFile.h"

namespace Agent {
bool ReadSmallFile(const std::string& path, size_t cap, std::string& out, FileOwnership* ownership) {
    out.clear();
    struct stat info {};  // st_mode stays 0 when nothing could be opened
    const auto read = Kobrinth::Platform::ReadWholeFile(path, cap, Kobrinth::Platform::Links::kFollow, out, &info);
    if (ownership && info.st_mode != 0) {
        ownership->ownerUid = static_cast<uint32_t>(info.st_uid);
        ownership->mode = static_cast<uint32_t>(info.st_mode & 07777);
        ownership->regular = S_ISREG(info.st_mode);
    }
    // A longer file is cut at the cap.
    return read == Kobrinth::Platform::WholeFile::kRead || read == Kobrinth::Platform::WholeFile::kTooLarge;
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
