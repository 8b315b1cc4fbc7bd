/*
 * Decides whether the stored bytes of an open file are already on the local disk. A delta file is
 * first answered by name through the storage query; otherwise the stored range is worked out and
 * checked against the archive's stream or, failing that, the file's own. Without a writable
 * streamed source the answer is true.
 */
#include "archive/FileLocality.h"

#include "archive/DataHandler.h"
#include "archive/DeltaLayer.h"
#include "archive/FileObject.h"
#include "archive/StorageQuery.h"

namespace Kobrinth::Vexpak {

bool IsOpenFileLocal(HKFILE file, bool skipDeltaCheck) {
  FileObject* f = file ? file->file : nullptr;
  if (!f) return true;
  StorageQuery& query = GetStorageQuery();
  if (!skipDeltaCheck && f->entry.deltaFlag) {
    const HKARCHIVE handle = f->viewHandle ? f->viewHandle : (f->archive ? f->archive->handle : 0);
    return query.IsArchiveFileLocal(handle, f->name ? f->name : "") == 1;
  }
  // The leading entry: a delta's stored data starts with its metadata block.
  uint64_t position = f->entry.position;
  uint64_t stored = f->entry.compressedSize;
  // A delta takes its position from its own state, and the metadata block in front lengthens the
  // range.
  if (const auto* s = static_cast<const DeltaState*>(f->deltaState)) {
    position = s->position;
    stored += kDeltaMetadataSize;
  }
  ArchiveDataInfo info;
  Kobrinth::File::StreamRecord* archiveStream =
      f->archive && GetArchiveDataInfo(f->archive, &info) && info.dataFile ? info.dataFile->stream : nullptr;
  if (archiveStream && query.IsStreamedWritable(archiveStream)) {
    const uint64_t c = info.rawChunkSize;
    // Adds 16 bytes for each started chunk: with c = 65536, 100000 stored bytes touch 2 chunks and
    // become 100032.
    if (c && stored) stored += 16 * ((stored + c - 1) / c);
    return IsRangeLocal(archiveStream, info.basePosition + position, stored);
  }
  if (f->stream && query.IsStreamedWritable(f->stream)) return IsRangeLocal(f->stream, position, stored);
  return true;
}

}  // namespace Kobrinth::Vexpak

bool KFileIsLogicalRangeLocal(HKFILE file, uint64_t offset, uint64_t size) {
  return !file || Kobrinth::Vexpak::GetStorageQuery().IsLogicalRangeLocal(file, offset, size);
}
