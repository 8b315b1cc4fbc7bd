/*
 * Opens a view by one of three routes, chosen by the kind of parent: a directory archive is
 * reopened on the joined path, a view is replaced by its own parent through recursion, and a file
 * archive gets a new Archive in a free slot. The parent reference is given back on each route
 * except a successful third one.
 */
#include "archive/ArchiveView.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "archive/ArchiveOpen.h"
#include "archive/Errors.h"
#include "archive/FileHandle.h"
#include "archive/GlobalState.h"
#include "core/Path.h"

using namespace Kobrinth::Vexpak;

bool KFileOpenArchiveView(HKARCHIVE parentHandle, const char* subPath, uint32_t priority, HKARCHIVE* out) {
  if (!out) return false;
  *out = 0;
  const char* S = subPath ? subPath : "";
  Archive* p = GetArchivePtr(parentHandle, true);
  if (!p) return false;
  if (!p->file && !p->parent) {
    // A directory archive: the directory of the joined path.
    // The sub-path of a directory archive ends with a separator.
    std::string path = (p->subPath + S).substr(0, 1023);
    for (char& c : path)
      if (c == '\\') c = '/';
    // Copied out first, since the parent may be gone after the release.
    const uint32_t flags = p->flags;
    ReleaseArchive(p);
    return KFileOpenArchive(path.c_str(), priority, flags, out);
  }
  if (p->parent) {
    // The parent's sub-path already ends in a separator: "units\" and "red" join to "units\red".
    const std::string joined = (p->subPath + S).substr(0, 1023);
    const HKARCHIVE grandparent = p->parent;
    ReleaseArchive(p);
    return KFileOpenArchiveView(grandparent, joined.c_str(), priority, out);
  }
  auto* v = new Archive(priority);
  if (!ClaimHandleSlot(GetGlobalState(), v)) {
    delete v;
    Core::SetFileApiError(KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES);
    Report(KFILE_ERROR_OUT_OF_ARCHIVE_HANDLES, Core::kSeverityArchive,
           "KFileOpenArchiveView - Out of Archive Handles - %s / %s", p->name, S);
    ReleaseArchive(p);
    return false;
  }
  v->flags = p->flags;
  // The reference taken above is the view's until its final release.
  snprintf(v->name, sizeof v->name, "%s", p->name);
  v->file = MakeFileRecord(p->file ? p->file->file : nullptr);
  v->parent = parentHandle;
  v->suspension = 0;
  char sub[1024];
  size_t n = 0;
  for (; S[n] && n < 1023; ++n) sub[n] = S[n] == '/' ? '\\' : S[n];
  sub[n] = 0;
  // An empty sub-path stays empty and stands for the whole parent.
  if (n > 0) Kobrinth::Path::AddTrailingSeparator(sub, int32_t(sizeof sub), '\\');
  v->subPath = sub;
  v->openCount.store(1);
  *out = v->handle;
  return true;
}
