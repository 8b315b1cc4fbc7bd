#pragma once
// Archive views: a handle that stands for one folder inside another archive.
// It shares the parent's file and name, carries the folder as its sub-path
// (with '\' separators and a trailing '\'), and keeps the parent alive until
// its own last release.  A view of a view is a view of the grandparent; a
// view of a directory archive is the directory archive of the joined path.
//
// Blocks only while a directory archive is opened.  Failures are false with
// the out handle 0: a bad parent handle (last error 6 from the translation)
// or no free slot (thread file-API code 2201 and a report).

#include <cstdint>

#include "archive/Archive.h"

bool KFileOpenArchiveView(HKARCHIVE parent, const char* subPath, uint32_t priority, HKARCHIVE* out);
