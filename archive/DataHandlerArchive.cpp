// The description of an archive that the data handlers and the repair code
// need, taken from the archive object.
#include <cstring>

#include "archive/DataHandler.h"
#include "archive/ErrorHandler.h"
#include "archive/FileHandle.h"

namespace Kobrinth::Vexpak {

bool GetArchiveDataInfo(Archive* a, ArchiveDataInfo* out) {
  if (!a || !out) return false;
  out->dataFile = a->file ? a->file->file : nullptr;
  out->sectorSize = a->params.sectorSize;
  out->rawChunkSize = a->header.headerSize == 208 ? a->header.rawChunkSize : 0;
  out->basePosition = a->archiveBase;
  out->handle = a->handle;
  out->flags = a->flags;
  return true;
}

std::string ArchiveName(const Archive* archive) {
  if (!archive) return "";
  return std::string(archive->name, strnlen(archive->name, 1023));
}

}  // namespace Kobrinth::Vexpak
