#include "agent/AgentFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/WholeFile.h"

namespace Agent {
namespace {

bool WritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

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
    // Examined with lstat: a link anywhere in the bundle, or at a folder
    // above it, could point at files somebody else controls.
    auto unsafe = [effectiveUid](const std::string& path, bool optional) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0)
            return !(optional && errno == ENOENT);
        if (S_ISLNK(info.st_mode))
            return true;
        if (info.st_uid != 0 && info.st_uid != effectiveUid)
            return true;
        return WritableByOthers(info);
    };
    std::string bundle = bundlePath;
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    const std::string contents = bundle + "/Contents";
    const std::string macos = contents + "/MacOS";
    if (unsafe(bundle, false) || unsafe(contents, false) || unsafe(macos, false) ||
        unsafe(contents + "/Info.plist", true))
        return true;
    // The folders it is installed in: ".../Corvane/Agent/Agent.app".  A
    // folder open to all with the sticky bit (the product's shared data
    // folder) lets nobody else rename or remove what it holds, so it is safe
    // as long as it belongs to root or us.
    auto unsafeFolder = [&unsafe, effectiveUid](const std::string& path) {
        struct stat info;
        if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 &&
            (info.st_uid == 0 || info.st_uid == effectiveUid))
            return false;
        return unsafe(path, false);
    };
    std::string folder = bundle;
    for (int level = 0; level < 2; ++level) {
        const size_t slash = folder.find_last_of('/');
        if (slash == std::string::npos || slash == 0)
            break;
        folder.resize(slash);
        if (unsafeFolder(folder))
            return true;
    }
    DIR* dir = opendir(macos.c_str());
    if (!dir)
        return true;
    bool found = false;
    while (struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (unsafe(macos + "/" + name, false)) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

}  // namespace Agent
