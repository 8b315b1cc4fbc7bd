/*
 * Saves the changes of a writable archive. PrepareArchiveForChanges comes first: it loads the
 * tables, makes the backup, clears the header magic and installs WriteArchiveChanges as the flush
 * callback. That function packs the blocks, writes the special files, then the tables behind the
 * data, and the header last, so an interrupted save leaves no valid magic over half-written
 * tables. The table writers reserve the uncompressed size at the end and trim what they did not
 * use. Where both locks are held, the archive mutex is taken before writeMutex.
 */
#include "archive/ArchiveWrite.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/ArchiveTables.h"
#include "archive/ArchiveWriteFile.h"
#include "archive/Compression.h"
#include "archive/Errors.h"
#include "archive/FileCreate.h"
#include "archive/FreeSpace.h"
#include "archive/HashString.h"
#include "archive/IOLayer.h"
#include "archive/Listfile.h"
#include "archive/NewFormatTables.h"
#include "archive/LittleEndian.h"
#include "archive/WriteCacheBackup.h"
#include "core/MD5.h"
#include "core/StringFunctors.h"

namespace Kobrinth::Vexpak {
namespace {

constexpr uint32_t kOpenWritable = 0x10;
constexpr uint32_t kNoBlock = 0xFFFFFFFF;

// Known names by name ignoring case, then by block (a null name first).
using KnownNameLess = Kobrinth::String::PairLessNoCase;

// Room at the next write position for a table: the position grows and the
// reserved space shrinks by the length.
uint64_t ReserveAtEnd(Archive* a, uint64_t length) {
  // Taking the position and moving it under one lock keeps reserved ranges apart: at 5000, a
  // length of 64 returns 5000 and leaves 5064 for the next caller.
  std::lock_guard<Core::Mutex> guard(a->writeMutex);
  const uint64_t position = a->nextWritePosition;
  a->nextWritePosition += length;
  a->reservedSpace -= length;
  return position;
}

// Compresses (type 0x02) when the archive's parameters ask for it; a result
// that is not smaller stays stored.
void MaybeCompress(Archive* a, std::vector<uint8_t>* bytes) {
  if (!a->params.hashTableCompressed || bytes->empty()) return;
  // The output buffer is only as large as the input. ReadClassicTable tells a compressed table
  // from a plain one by its size alone, so a compressed one must never go out at the full length.
  std::vector<uint8_t> out(bytes->size());
  uint32_t length = uint32_t(out.size());
  uint8_t flag = 0;
  System_KComp::Step step{KCOMP_TYPE_ZLIB, 0};
  if (System_KComp::Compress(out.data(), &length, &flag, bytes->data(), uint32_t(bytes->size()), 1, &step)) {
    out.resize(length);
    bytes->swap(out);
  }
}

bool Flush(Archive* a) { return SendFileOperation(a->file, System_Vexpak::IO_OP_FLUSH); }

// Writes a created special file whole; true only when its entry ended in use.
bool WriteSpecialFile(Archive* a, const char* name, const uint8_t* bytes, uint32_t size, const char* createText,
                      const char* writeText) {
  HKFILE h = nullptr;
  if (!CreateFileInArchive(a, 0, name, size, KFILE_BLOCK_COMPRESSED, &h) || !h) {
    fputs(createText, stderr);
    return false;
  }
  // Read before the close, after which the handle must not be used.
  const uint32_t block = uint32_t(h->file->entryIndex);
  bool ok = size == 0 || KFileWriteFile(h, bytes, size);
  KFileCloseFile(h);
  // The entry is checked after the close because the file is finished only then; its in-use flag
  // tells whether the data was accepted.
  ok = ok && (GetBlockEntry(a, block).flags & KFILE_BLOCK_IN_USE);
  if (!ok) fputs(writeText, stderr);
  return ok;
}

}  // namespace

bool WriteRegion(HKFILE file, const uint8_t* buffer, uint64_t position, uint32_t size) {
  return size == 0 || WriteFileAt(file, buffer, position, size);
}

// Picks the smallest power of two, at least 4, that keeps the table at most three quarters full:
// 10 blocks want 13 slots and get 16, 100 want 133 and get 256. From 32768 to 65535 blocks the
// size stays at 65536, although 50000 would otherwise get 131072; even 65535 entries leave one
// slot free. The 64-bit product cannot overflow.
uint32_t HashTableSizeFor(uint32_t n) {
  if (n >= 32768 && n <= 65535) return 65536;
  const uint64_t wanted = uint64_t(4) * n / 3;
  uint64_t size = 4;
  while (size < wanted) size *= 2;
  return uint32_t(std::min<uint64_t>(size, 1u << 31));
}

void ResetTablePositions(Archive* a) {
  ArchiveHeader& h = a->header;
  const uint64_t end = a->archiveEnd - a->archiveBase;
  // Both tables start at the archive end, so the gaps from which InitializeTables takes their
  // sizes are zero. Positions count from the header, hence the subtraction of the base.
  h.hashTablePos32 = h.blockTablePos32 = uint32_t(end);
  h.hashTablePosHigh = h.blockTablePosHigh = 0;
  h.extBlockTablePos = 0;
  h.archiveSize64 = end;
}

bool PrepareArchiveForChanges(Archive* a) {
  if (!a || !(a->flags & kOpenWritable)) return false;
  // A set callback marks an archive that is already prepared, so repeated calls cost nothing.
  // Without a file there is nothing to prepare.
  if (!a->file || a->flushCallback) return true;
  std::lock_guard<Core::Mutex> guard(a->mutex);
  if (!InitializeTables(a)) return false;
  // An archive that keeps write-cache backups never starts a save without
  // one made for this save: clearing the magic with nothing to restore
  // from (or with a stale backup left from before) could lose the archive.
  if (CanBackUpWriteCache(a) && !CreateWriteCacheBackup(a)) {
    Fail(KFILE_ERROR_CANNOT_CREATE_COPY_FILE, "PrepareArchiveForChanges - could not make the write-cache backup - %s",
         GetFileName(a->file));
    return false;
  }
  InitWritePosition(a, a->header.headerSize);
  {
    // Without special files the backup keeps nothing of the old tables:
    // new data goes behind the archive end, never over them.
    std::lock_guard<Core::Mutex> write(a->writeMutex);
    if (a->writeCacheBackupMade && a->nextWritePosition < a->backupProtectedStart)
      a->nextWritePosition = a->backupProtectedStart;
  }
  // The names are read before the next line removes the "(listfile)" entry. This use is held until
  // WriteArchiveChanges releases it at its end, since the save needs the names to rebuild the hash
  // table.
  AcquireListfile(a);
  for (const char* special : {"(attributes)", "(signature)", "(listfile)"}) RemoveEntryByName(a, special);
  // The magic stays cleared until the save rewrites the header.
  const uint8_t zeros[4] = {};
  // Position 0 is the start of the archive header. This comes after the backup, which has to hold
  // the magic still in place.
  WriteFileAt(a->file, zeros, 0, 4);
  SaveStep("magic cleared");
  a->flushCallback = WriteArchiveChanges;
  return true;
}

bool RemoveEntryByName(Archive* a, const char* name) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  int32_t slot = FindHashEntry(a, name, true);
  if (slot < 0 || size_t(slot) >= a->hashEntries.size()) return false;
  auto& names = a->knownNames.names;
  // The last name fills the gap and the index stays put, so the moved name is examined too. The
  // order is lost; the save sorts the names again.
  for (size_t i = 0; i < names.size();) {
    if (names[i].first && strcasecmp(names[i].first, name) == 0) {
      names[i] = names.back();
      names.pop_back();
    } else {
      ++i;
    }
  }
  HashTableEntry& he = a->hashEntries[size_t(slot)];
  const uint32_t block = he.blockIndex;
  const size_t n = a->hashEntries.size();
  // A slot can become truly empty only if the probe sequence ends right behind it. With slots 5, 6
  // and 7 in use, freeing 6 must leave a deleted marker, or a name that started at 5 and landed in
  // 7 would no longer be found.
  const bool nextEmpty = a->hashEntries[(size_t(slot) + 1) & (n - 1)].blockIndex == kHashEntryEmpty;
  he = HashTableEntry{};
  he.blockIndex = nextEmpty ? kHashEntryEmpty : kHashEntryDeleted;
  // Without a file entry for the block, removing the slot and the name is all there is to do.
  if (block >= a->fileEntries.size()) return true;
  FileEntry& e = a->fileEntries[block];
  e.flags &= ~KFILE_BLOCK_IN_USE;
  std::lock_guard<Core::Mutex> write(a->writeMutex);
  // UINT64_MAX marks an entry that has no place in the file, so there is no space to give back.
  if (e.position == UINT64_MAX) {
    e.compressedSize = e.fileSize = 0;
    return true;
  }
  TrimDataEnd(a, e.position, e.compressedSize, 0, false);
  // The stored bytes were the last ones and the write position has moved back over them. The sizes
  // become zero, which lets the save drop the block. Otherwise the block keeps its size and is
  // listed as a free range for later data.
  if (a->nextWritePosition == e.position) {
    e.compressedSize = e.fileSize = 0;
  } else if (e.compressedSize > 0) {
    a->freeRanges.emplace(e.compressedSize, block);
  }
  a->md5Index.clear();
  a->md5IndexBuilt = false;
  return true;
}

// Works on a byte copy, so compressing and scrambling leave the entries in memory alone. The order
// of compress, scramble, write and digest is the one ReadClassicTable undoes.
bool WriteHashTable(Archive* a) {
  const uint64_t count = a->hashEntries.size();
  const uint64_t reserved = count * 16;
  // The compressed size is not known yet, so room for the plain table is taken: 4096 slots reserve
  // 65536 bytes. If 20000 are written, the trim below deals with the other 45536.
  const uint64_t position = ReserveAtEnd(a, reserved);
  std::vector<uint8_t> bytes(static_cast<size_t>(reserved));
  for (size_t i = 0; i < count; ++i) {
    const HashTableEntry& e = a->hashEntries[i];
    uint8_t* p = bytes.data() + i * 16;
    Put32(p, e.hashA);
    Put32(p + 4, e.hashB);
    Put16(p + 8, e.locale);
    p[10] = e.platform;
    p[11] = e.reserved;
    Put32(p + 12, e.blockIndex);
  }
  MaybeCompress(a, &bytes);
  ScrambleBlock(bytes.data(), bytes.size(), HashTableKey());
  if (!WriteRegion(a->file, bytes.data(), position, uint32_t(bytes.size()))) {
    fputs("*** WriteArchiveChanges: writing hash table failed\n", stderr);
    return false;
  }
  ArchiveHeader& h = a->header;
  // Taken over the scrambled bytes as written, since the loader checks them before unscrambling.
  Kobrinth::MD5::Digest(h.hashTableMD5, bytes.data(), bytes.size());
  TrimDataEnd(a, position, reserved, bytes.size(), true);
  // The position is split into 32 low and 16 high bits: 0x180000000 becomes 0x80000000 and 1.
  h.hashTablePos32 = uint32_t(position);
  h.hashTablePosHigh = uint16_t(position >> 32);
  h.hashCount = uint32_t(count);
  h.hashTableSize = bytes.size();
  return true;
}

// With allocate set, the table goes to new space and the header fields follow it. Without it, the
// table is written over the old one at the position the header gives.
bool WriteBlockTable(Archive* a, bool* needsExtendedTable, bool allocate) {
  *needsExtendedTable = false;
  const uint64_t count = a->fileEntries.size();
  const uint64_t reserved = count * 16;
  ArchiveHeader& h = a->header;
  const uint64_t position = allocate ? ReserveAtEnd(a, reserved) : h.BlockTablePosition();
  std::vector<uint8_t> bytes(static_cast<size_t>(reserved));
  for (size_t i = 0; i < count; ++i) {
    const FileEntry& e = a->fileEntries[i];
    uint8_t* p = bytes.data() + i * 16;
    // An entry without a place holds UINT64_MAX, whose high half must not call for an extended
    // table.
    if (e.position != UINT64_MAX && (e.position >> 32) != 0) *needsExtendedTable = true;
    Put32(p, uint32_t(e.position));
    Put32(p + 4, uint32_t(e.compressedSize));
    Put32(p + 8, uint32_t(e.fileSize));
    Put32(p + 12, e.flags);
  }
  MaybeCompress(a, &bytes);
  ScrambleBlock(bytes.data(), bytes.size(), BlockTableKey());
  // In place, the table may not grow beyond its old size, or it would overwrite what follows. This
  // is tested before anything is written.
  if (!allocate && bytes.size() > h.blockTableSize) return false;
  if (!WriteRegion(a->file, bytes.data(), position, uint32_t(bytes.size()))) {
    fputs("*** WriteArchiveChanges: writing block table failed\n", stderr);
    return false;
  }
  if (allocate) {
    Kobrinth::MD5::Digest(h.blockTableMD5, bytes.data(), bytes.size());
    TrimDataEnd(a, position, reserved, bytes.size(), true);
    h.blockTablePos32 = uint32_t(position);
    h.blockTablePosHigh = uint16_t(position >> 32);
    h.blockCount = uint32_t(count);
    h.blockTableSize = bytes.size();
    // The archive now ends with this table, which is how the loader finds its stored size. An
    // extended table written afterwards moves the end on.
    h.archiveSize64 = position + bytes.size();
  }
  // Format 0 cannot hold positions of 4 GiB and more. The failure stops the save before the header
  // is written.
  if (*needsExtendedTable && h.version == 0) {
    fputs("*** WriteBlockTable: archive is unable to support 64 bit offsets\n", stderr);
    return false;
  }
  return true;
}

// Holds bits 32 to 47 of each position, two bytes per block in block order. It is neither
// compressed nor scrambled, and the loader reads it that way.
bool WriteExtendedBlockTable(Archive* a, bool allocate) {
  const uint64_t length = uint64_t(a->fileEntries.size()) * 2;
  ArchiveHeader& h = a->header;
  if (!allocate && length > h.extBlockTableSize) return false;
  const uint64_t position = allocate ? ReserveAtEnd(a, length) : h.extBlockTablePos;
  std::vector<uint8_t> bytes(static_cast<size_t>(length));
  for (size_t i = 0; i < a->fileEntries.size(); ++i) {
    const uint64_t p = a->fileEntries[i].position;
    // An entry without a place gets 0, which is why the extended table is not requested for its
    // sake.
    Put16(bytes.data() + i * 2, p == UINT64_MAX ? 0 : uint16_t(p >> 32));
  }
  if (!WriteRegion(a->file, bytes.data(), position, uint32_t(length))) {
    fputs("*** WriteArchiveChanges: writing extended block table failed\n", stderr);
    return false;
  }
  if (allocate) {
    Kobrinth::MD5::Digest(h.extBlockTableMD5, bytes.data(), bytes.size());
    TrimDataEnd(a, position, length, length, true);
    h.extBlockTablePos = position;
    h.extBlockTableSize = length;
    h.archiveSize64 = position + length;
  }
  return true;
}

// Updates the block tables where they lie, without touching the hash table or writing the header.
// It fails if a table no longer fits its old space.
bool WriteArchiveBlockTable(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  bool extended = false;
  if (!WriteBlockTable(a, &extended, false)) return false;
  if (extended && !WriteExtendedBlockTable(a, false)) return false;
  if (!Flush(a)) {
    fputs("*** WriteArchiveBlockTable: flushing archive failed\n", stderr);
    return false;
  }
  return true;
}

bool WriteAttributeFile(Archive* a) {
  const size_t n = a->fileEntries.size();
  // The CRC, time and MD5 arrays have one row more than there are blocks now, because the
  // attributes file takes a block itself. That row stays zero.
  std::vector<uint8_t> crc((n + 1) * 4), times((n + 1) * 8), md5s((n + 1) * 16), delta((n + 7) / 8);
  uint32_t flags = 0;
  static const uint8_t kZero[16] = {};
  for (size_t i = 0; i < n; ++i) {
    const FileEntry& e = a->fileEntries[i];
    Put32(crc.data() + i * 4, e.crc32);
    Put64(times.data() + i * 8, e.fileTime);
    memcpy(md5s.data() + i * 16, e.md5, 16);
    // The highest bit comes first: block 0 is 0x80 of byte 0, block 9 is 0x40 of byte 1.
    if (e.deltaFlag) delta[i / 8] |= uint8_t(0x80 >> (i % 8));
    // One block with a non-zero value is enough for the whole array to be written; an array of
    // nothing but zeros is left out.
    if (e.crc32) flags |= 1;
    if (e.fileTime) flags |= 2;
    if (memcmp(e.md5, kZero, 16) != 0) flags |= 4;
    if (e.deltaFlag) flags |= 8;
  }
  // With nothing to record no file is made, and that counts as success.
  if (flags == 0) return true;
  std::vector<uint8_t> content(8);
  Put32(content.data(), 100);
  Put32(content.data() + 4, flags);
  if (flags & 1) content.insert(content.end(), crc.begin(), crc.end());
  if (flags & 2) content.insert(content.end(), times.begin(), times.end());
  if (flags & 4) content.insert(content.end(), md5s.begin(), md5s.end());
  if (flags & 8) content.insert(content.end(), delta.begin(), delta.end());
  // The announced size covers every block; the writer records what came.
  const uint64_t announced = 8 + 28 * uint64_t(n + 1) + (n + 7) / 8;
  HKFILE h = nullptr;
  if (announced > UINT32_MAX ||
      !CreateFileInArchive(a, 0, "(attributes)", uint32_t(announced), KFILE_BLOCK_COMPRESSED, &h) || !h) {
    fputs("*** WriteAttributeFile: creating attributes file failed\n", stderr);
    return false;
  }
  const uint32_t block = uint32_t(h->file->entryIndex);
  struct Piece {
    uint32_t flag;
    const uint8_t* bytes;
    size_t size;
    const char* text;
  } pieces[] = {
      {0, content.data(), 8, "*** WriteAttributeFile: writing attributes file header failed\n"},
      {1, crc.data(), crc.size(), "*** WriteAttributeFile: writing attributes file CRC block failed\n"},
      {2, times.data(), times.size(), "*** WriteAttributeFile: writing attributes file time block failed\n"},
      {4, md5s.data(), md5s.size(), "*** WriteAttributeFile: writing attributes file MD5 block failed\n"},
      {8, delta.data(), delta.size(), "*** WriteAttributeFile: writing attributes file deltaFlag block failed\n"},
  };
  bool ok = true;
  for (const Piece& p : pieces) {
    // The first piece has flag 0 and is written whatever the flags say.
    if (p.flag && !(flags & p.flag)) continue;
    if (p.size && !KFileWriteFile(h, p.bytes, uint32_t(p.size))) {
      fputs(p.text, stderr);
      ok = false;
      break;
    }
  }
  // Closed after a failed write as well, so the handle is not leaked.
  KFileCloseFile(h);
  if (ok && !(GetBlockEntry(a, block).flags & KFILE_BLOCK_IN_USE)) {
    fputs("*** WriteAttributeFile: writing attributes file header failed\n", stderr);
    ok = false;
  }
  return ok;
}

// The numbered steps depend on their order: each writes at the end position its predecessor left,
// and a failure skips the later writes, above all the header, so the magic stays cleared.
bool WriteArchiveChanges(Archive* a) {
  std::lock_guard<Core::Mutex> guard(a->mutex);
  bool ok = true;
  // 1. Special files get CRC-32 only; the free ranges are rebuilt.
  a->locale = 0;
  a->platform = 0;
  a->checksumFlags = 1;
  RebuildFreeSpace(a);

  // 2. Blocks in use or holding bytes are kept, in order, renumbered.
  std::vector<uint32_t> remap(a->fileEntries.size(), kNoBlock);
  std::vector<FileEntry> kept;
  for (size_t i = 0; i < a->fileEntries.size(); ++i) {
    const FileEntry& e = a->fileEntries[i];
    // A removed block that still has stored bytes is kept because it records a free range. With
    // blocks 0 and 2 in use and 1 empty, block 2 becomes 1 and block 1 has no new number.
    if ((e.flags & KFILE_BLOCK_IN_USE) || (e.compressedSize != 0 && e.position != UINT64_MAX)) {
      remap[i] = uint32_t(kept.size());
      kept.push_back(e);
    }
  }
  a->fileEntries.swap(kept);
  // Slots keep their places and only their block numbers change, so lookups go on working until
  // the table is rebuilt.
  for (HashTableEntry& he : a->hashEntries) {
    if (he.blockIndex >= kHashEntryDeleted) continue;
    if (he.blockIndex >= remap.size() || remap[he.blockIndex] == kNoBlock) {
      he = HashTableEntry{};
      he.blockIndex = kHashEntryDeleted;  // its block is gone
    } else {
      he.blockIndex = remap[he.blockIndex];
    }
  }
  auto& names = a->knownNames.names;
  for (size_t i = 0; i < names.size();) {
    uint32_t& b = names[i].second;
    // A name that never had a block stays known; one whose block was dropped goes, and the last
    // name takes its place.
    if (b != kNoBlock && (b >= remap.size() || remap[b] == kNoBlock)) {
      names[i] = names.back();
      names.pop_back();
      continue;
    }
    if (b != kNoBlock) b = remap[b];
    ++i;
  }
  a->header.blockCount = uint32_t(a->fileEntries.size());
  a->md5Index.clear();
  a->md5IndexBuilt = false;
  // Free ranges refer to blocks by number, so they are built again after the renumbering and
  // before the special files ask for space.
  RebuildFreeSpace(a);

  // 3-4. "(listfile)".
  std::sort(names.begin(), names.end(), KnownNameLess());
  // Names without a block stay in memory but are left out of the text.
  std::string text;
  for (const auto& [name, block] : names)
    if (name && block != kNoBlock) text.append(name).append("\r\n");
  ok = WriteSpecialFile(a, "(listfile)", reinterpret_cast<const uint8_t*>(text.data()), uint32_t(text.size()),
                        "*** WriteArchiveChanges: creating listfile failed\n",
                        "*** WriteArchiveChanges: writing listfile failed\n");
  // 5. "(attributes)".
  ok = ok && WriteAttributeFile(a);
  // 6. The hash table grows or shrinks to the block count.
  ok = ok && ResizeHashTable(a, HashTableSizeFor(uint32_t(a->fileEntries.size())));
  // 7. Format 2 and above: the new-format tables, beside the classic ones
  // (which every reader can use).  Made for this save only.
  if (ok) {
    ArchiveHeader& h = a->header;
    // Cleared first, so the header does not go on pointing at the tables of an earlier save when
    // no new ones are made.
    h.hetTablePos = h.betTablePos = h.hetTableSize = h.betTableSize = 0;
    memset(h.hetTableMD5, 0, 16);
    memset(h.betTableMD5, 0, 16);
    h.extBlockTablePos = 0;
    h.extBlockTableSize = 0;
    if (h.version >= 2 && !text.empty()) {
      DestroyNewFormatTables(a);
      // The hash side is built only if the block side succeeded. Failing to build either does not
      // fail the save, but failing to write one does.
      if (BuildBlockEntryTable(a, false)) BuildHashEntryTable(a, text.data(), uint32_t(text.size()), false);
      if (a->hetTable) ok = WriteHashEntryTable(a);
      if (ok && a->betTable) ok = WriteBlockEntryTable(a);
      DestroyNewFormatTables(a);
    }
  }
  // Data reaches the disk before any table that points at it.
  if (ok && !Flush(a)) {
    fputs("*** WriteArchiveChanges: flushing archive failed\n", stderr);
    ok = false;
  }
  if (ok) SaveStep("data flushed");
  // 8-9.
  ok = ok && WriteHashTable(a);
  // Hash table, block table and extended table must lie directly behind one another in this order,
  // because the loader takes the stored sizes from the gaps between their positions.
  bool extended = false;
  ok = ok && WriteBlockTable(a, &extended, true);
  if (ok && extended) ok = WriteExtendedBlockTable(a, true);
  // The tables must be on disk before the header that points at them gets its magic back.
  if (ok && !Flush(a)) {
    fputs("*** WriteArchiveChanges: flushing archive failed\n", stderr);
    ok = false;
  }
  if (ok) SaveStep("tables written");
  // 10. The header, with its magic, last.
  if (ok && !WriteArchiveHeader(a)) {
    fputs("*** WriteArchiveChanges: writing archive header failed\n", stderr);
    ok = false;
  }
  if (ok) SaveStep("header written");
  // 11.
  if (ok && a->params.setFileSize) {
    System_Vexpak::IORequest r;
    r.operation = System_Vexpak::IO_OP_SET_SIZE;
    r.file = a->file->file;
    // The file is never cut below the archive's own end: an archive of 5000 bytes with a minimum
    // of 65536 gives a file of 65536, one of 70000 stays at 70000.
    r.offset = std::max(a->header.archiveSize64, a->params.minimumFileSize);
    if (!r.file || !r.file->ioStack || !System_Vexpak::SendRequest(r.file->ioStack, &r)) ok = false;
  }
  if (ok && !Flush(a)) {
    fputs("*** WriteArchiveChanges: flushing archive failed\n", stderr);
    ok = false;
  }
  if (ok) SaveStep("flushed");
  // 12.
  ReleaseListfile(a);
  // The use taken in PrepareArchiveForChanges has just been given back, so a count above zero
  // means another holder. It is only reported and does not change the result.
  if (a->knownNames.listfileRefs > 0)
    fputs("*** WriteArchiveChanges: listfile was Acquired more than Released\n", stderr);
  return ok;
}

}  // namespace Kobrinth::Vexpak
