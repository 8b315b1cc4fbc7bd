#pragma once
// The files that finding the Agent reads, and the checks that decide whether
// they may be trusted:
// - the override file, which can point the client at another Agent, is
//   honoured only when it is owned by the current user or root, is not
//   writable by group or others, and never while the process runs as root
//   (a file that another user can write would otherwise choose the program
//   that gets started, with our rights);
// - an Agent bundle that is about to be started with administrator rights
//   must not be writable by group or others anywhere in its bundle.
//
// Every call blocks only for a small file or a few stat calls; failures come
// back as false.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Agent {

// Owner and permission bits of a file, as fstat gives them.
struct FileOwnership {
    uint32_t ownerUid = 0;
    uint32_t mode = 0;     // permission bits (07777)
    bool regular = false;  // a regular file
};

// Reads at most `cap` bytes of the file into `out` (longer files are cut at
// the cap).  With `ownership`, the opened file's owner and mode are filled
// from the same open descriptor, so the check and the read see one file.
bool ReadSmallFile(const std::string& path, size_t cap, std::string& out, FileOwnership* ownership = nullptr);

// The rule for the override file (see above).
bool IsOverrideFileTrusted(const FileOwnership& file, uint32_t effectiveUid);

// True when the bundle may not be started with the rights of the user
// effectiveUid (root above all): when the bundle directory, its "Contents",
// "Contents/MacOS", "Contents/Info.plist" or any file in "Contents/MacOS" (the
// executable among them) is a link, belongs to somebody other than root or
// that user, is writable by group or others, or cannot be examined, or when
// a folder on the way to it fails the same owner and mode rules
// (Kobrinth::Platform::LaunchProblem).
bool IsBundleUnsafeToRunAs(const std::string& bundlePath, uint32_t effectiveUid);

}  // namespace Agent
