#pragma once
// Adding, renaming, removing and listing the entries of folders.
//
// Each call blocks on the system's answer and returns 0 on success or the
// system error number on failure (lists: empty when the folder cannot be
// read); none of them logs.

#include <cstdint>
#include <string>
#include <vector>

namespace Kobrinth::Platform {

// Creates one folder (not its parents) with exactly `mode`, whatever the
// creation mask. EEXIST when something is at the name already (left as it
// is).
int MakeFolder(const std::string& path, uint32_t mode);

// Gives an entry a new name, replacing what was at the new name (a file,
// or an empty folder when the entry is a folder), within one volume.
int RenameEntry(const std::string& from, const std::string& to);

// Removes a file or a link (never what the link points at).
int RemoveFile(const std::string& path);

// Removes an empty folder.
int RemoveFolder(const std::string& path);

// The names directly inside a folder, without "." and "..", in the order
// the system gives them.
std::vector<std::string> ListFolder(const std::string& path);

}  // namespace Kobrinth::Platform
