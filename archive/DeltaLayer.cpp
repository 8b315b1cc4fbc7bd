/*
 * Presents a file stored as a patch as the finished file: reads fetch the patch from the layers
 * below, apply it to the older version it names and return the result. ReadAndInitializeMetadata
 * recognises the metadata block, swaps the file's IO stack for one with this layer and sends the
 * open that creates the DeltaState shared by the later requests. Links form a chain through each
 * state's source handle, down to a version stored whole, and are applied from there upwards.
 * Writing runs the other way: patch bytes are collected in memory and stored behind a new metadata
 * block at close.
 */
#include "archive/DeltaLayer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/BaseLayers.h"
#include "archive/CoreServices.h"
#include "archive/DataHandler.h"
#include "archive/Errors.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/ArchiveTables.h"
#include "archive/GlobalState.h"
#include "archive/IOStackManager.h"
#include "archive/LittleEndian.h"
#include "archive/Patch.h"
#include "core/MD5.h"

namespace Kobrinth::Vexpak {
namespace {

using System_Vexpak::IOLayer;
using System_Vexpak::IORequest;

constexpr uint32_t kKeepFileObject = 0x10000;
// Archive open flag: with it, reads, writes and sizes concern the stored patch itself, and
// DeltaOpen looks for no source.
constexpr uint32_t kRawDeltas = 0x2000;
constexpr uint32_t kSearchLaterArchives = 0x1000;
// Upper limit of the first read. The block proper is kDeltaMetadataSize bytes, and a file with
// less stored data than this limit is asked only for what it has.
constexpr uint32_t kMetadataReadSize = 256;

// The unnamed last argument is the source entry's CRC32, which PatchLevel passes for replacement
// functions; the built-in patcher does without it.
bool DefaultApply(const void* patch, uint32_t patchLength, void* target, uint32_t targetLength, const void* source,
                  uint32_t sourceLength, uint32_t) {
  return Kobrinth::Patch::Apply(patch, patchLength, target, targetLength, source, sourceLength);
}

// Both hooks are atomic so they can be exchanged while other threads read. PatchLevel loads the
// function anew for each level, so an exchange can take effect in the middle of a chain.
std::atomic<PatchApplyFunction> g_apply{&DefaultApply};
std::atomic<PatchedFileObserver> g_observer{nullptr};

void Fail(uint32_t code, const char* format, const char* function) {
  Report(code, Core::kSeverityArchive, format, function);
}

// Null for a null file as well as for one without delta state, so callers test only the result.
// The state belongs to the file object until FreeState.
DeltaState* StateOf(FileObject* f) { return f ? static_cast<DeltaState*>(f->deltaState) : nullptr; }
bool RawMode(FileObject* f) { return f->archive && (f->archive->flags & kRawDeltas); }
// An all-zero source MD5 marks a state whose MD5 chunk has not been read yet; PrepareSource relies
// on this.
bool AllZero(const uint8_t* p) {
  for (int i = 0; i < 16; ++i)
    if (p[i]) return false;
  return true;
}
bool Md5Matches(const uint8_t* data, size_t length, const uint8_t expected[16]) {
  uint8_t actual[16];
  Kobrinth::MD5::Digest(actual, data, length);
  return std::memcmp(actual, expected, 16) == 0;
}

// Declared early because DeltaLevel recognises this layer by the address in its read slot.
bool DeltaRead(IOLayer* level, IORequest* r);

// The delta layer's level in a file's stack (null when it has none).
IOLayer* DeltaLevel(FileObject* f) {
  for (IOLayer* l = f ? f->ioStack : nullptr; l; l = l->below)
    if (l->slots[System_Vexpak::SlotOf(System_Vexpak::IO_OP_READ)] == &DeltaRead) return l;
  return nullptr;
}

// Reads [offset, offset + count) of the file through the layers below its
// delta layer; true only when every byte came.
bool ReadBelow(IOLayer* level, FileObject* f, uint8_t* buffer, uint64_t offset, uint32_t count) {
  IORequest r;
  r.operation = System_Vexpak::IO_OP_READ;
  r.file = f;
  r.buffer = buffer;
  r.offset = offset;
  r.count = count;
  // The layers below may lower r.count on a short read, so success alone does not prove that the
  // buffer is full.
  return System_Vexpak::Forward(level, &r) && r.count == count;
}

// The "MD5_" chunk of the stored patch, read header by header.
bool ReadMd5ChunkBelow(IOLayer* level, DeltaState* s) {
  uint64_t at = 0;
  // Example: a PTCH chunk at 0 moves on to 16; an MD5 chunk there has its header at 16 and its two
  // digests at 24 to 55, so the patch must hold at least 56 bytes. The step limit bounds the
  // number of small reads a malformed patch can cause.
  for (int steps = 0; steps < 64 && at + 8 <= s->deltaSize; ++steps) {
    uint8_t header[8];
    if (!ReadBelow(level, s->file, header, at, 8)) return false;
    const uint32_t tag = Get32(header), size = Get32(header + 4);
    if (tag == Kobrinth::Patch::kTagMD5) {
      uint8_t md5s[32];
      if (at + 40 > s->deltaSize || !ReadBelow(level, s->file, md5s, at + 8, 32)) return false;
      std::memcpy(s->sourceMD5, md5s, 16);
      std::memcpy(s->targetMD5, md5s + 16, 16);
      return true;
    }
    // The PTCH chunk is stepped over by a fixed 16 bytes, its 8-byte header and two 32-bit sizes.
    // For other chunks the size field gives the whole step, header included, so a zero would never
    // advance.
    if (tag == Kobrinth::Patch::kTagPTCH) {
      at += 16;
    } else {
      if (size == 0) return false;
      at += size;
    }
  }
  return false;
}

// Closing the source also makes the next PrepareSource search for it again, since it opens one
// only while s->source is null.
void ForgetSource(FileObject* f, DeltaState* s) {
  if (s->source) KFileCloseFile(s->source);
  s->source = nullptr;
  f->patchChainComplete = 0;
}

// Finds and opens the version this delta applies to; with walk, also
// initialises every further link down to a version stored whole.
bool PrepareSource(IOLayer* level, FileObject* f, bool walk) {
  DeltaState* s = StateOf(f);
  if (!s) return false;
  if (AllZero(s->sourceMD5)) {
    // Equal source and target digests are refused too: such a patch would name its own result as
    // its source. Clearing both digests puts the state back to "not read", so a later call reads
    // the chunk again.
    if (!ReadMd5ChunkBelow(level, s) || std::memcmp(s->sourceMD5, s->targetMD5, 16) == 0) {
      std::memset(s->sourceMD5, 0, 16);
      std::memset(s->targetMD5, 0, 16);
      f->patchChainComplete = 0;
      Fail(KFILE_ERROR_PATCH_FAILED, "%s - bad MD5 chunk", "OpenSrcFile");
      return false;
    }
  }
  if (!s->source) {
    const HKARCHIVE handle = f->viewHandle ? f->viewHandle : (f->archive ? f->archive->handle : 0);
    HKFILE source = nullptr;
    // The source is looked up by name and by the MD5 its content must have, so that the version
    // opened is the one this patch was made from.
    if (!KFileOpenFileEx(handle, f->name ? f->name : "", s->sourceMD5, kSearchLaterArchives, &source, nullptr, -1) ||
        !source) {
      Fail(KFILE_ERROR_FILE_INVALID, "%s - fail to open ", "OpenSrcFile");
      f->patchChainComplete = 0;
      return false;
    }
    s->source = source;
  }
  if (!walk) return true;
  // Each link's own open has found its source; a link stored whole ends it.
  DeltaState* link = s;
  // The bound ends the walk even if links lead back to one another. Leaving the loop by a break or
  // by the bound means that no whole version was reached; the top source is then dropped so the
  // next read starts over.
  for (int depth = 0; depth < 256; ++depth) {
    FileObject* next = link->source ? link->source->file : nullptr;
    if (!next || !ReadAndInitializeMetadata(next)) break;
    DeltaState* nextState = StateOf(next);
    if (!nextState) return true;
    if (!nextState->source) break;
    link = nextState;
  }
  ForgetSource(f, s);
  return false;
}

// Reads the base of a chain whole and checks it against the level's source MD5.
bool ReadSource(DeltaState* s, uint8_t* buffer, uint32_t size) {
  // At most two attempts, and the second only if CheckPatchChain succeeds on the source. The
  // digest covers the complete content, so a read of the right length with wrong bytes counts as a
  // failure as well.
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint32_t got = 0;
    if (KFileReadFileAt(s->source, buffer, 0, size, &got) && got == size && Md5Matches(buffer, size, s->sourceMD5))
      return true;
    Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "%s - Read source error %u", "ReadSource", size);
    if (attempt == 0 && !CheckPatchChain(s->source)) break;
  }
  return false;
}

// Applies one level: its patch (read below its own delta layer and checked)
// to source, into target of the level's target size.
bool PatchLevel(DeltaState* s, uint8_t* target, const uint8_t* source, uint32_t sourceLength) {
  // The patch is read below the link's own delta level; a read through the full stack would enter
  // DeltaRead again and ask for the patched result.
  IOLayer* level = DeltaLevel(s->file);
  if (!level) return false;
  std::vector<uint8_t> patch;
  try {
    patch.resize(s->deltaSize);
  } catch (...) {
    return false;
  }
  bool ok = false;
  for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
    ok =
        ReadBelow(level, s->file, patch.data(), 0, s->deltaSize) && Md5Matches(patch.data(), patch.size(), s->patchMD5);
    if (!ok) {
      Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "%s - Read delta error %lld %u", "PatchLevel", 0ll,
             s->deltaSize);
      // CheckPatchChain takes a file handle, but the state holds only the file object, so a
      // temporary record on the stack stands in for one.
      HKFILERecord record{s->file};
      if (attempt == 0 && !CheckPatchChain(&record)) break;
    }
  }
  if (!ok) return false;
  const uint32_t crc = s->source && s->source->file ? s->source->file->entry.crc32 : 0;
  if (!g_apply.load()(patch.data(), s->deltaSize, target, uint32_t(s->targetSize), source, sourceLength, crc))
    return false;
  // The apply function's own success is not enough: the result must also have the digest named in
  // the patch, which holds for a replaced function too.
  return Md5Matches(target, size_t(s->targetSize), s->targetMD5);
}

// Builds the complete result of a chain in output, which must have room for top->targetSize bytes.
// The chain is collected from the newest link to the oldest, so chain.back() is the one whose
// source is stored whole. On failure output may already hold partial data when the chain has a
// single link.
bool PatchIntoBuffer(DeltaState* top, uint8_t* output) {
  std::vector<DeltaState*> chain;
  for (DeltaState* s = top; s; s = s->source ? StateOf(s->source->file) : nullptr) {
    if (!s->source || s->targetSize > UINT32_MAX || chain.size() > 256) return false;
    chain.push_back(s);
  }
  DeltaState* deepest = chain.back();
  const uint64_t baseSize = KFileGetFileSize(deepest->source);
  if (baseSize > UINT32_MAX) return false;
  std::vector<uint8_t> source;
  try {
    source.resize(size_t(baseSize));
  } catch (...) {
    return false;
  }
  if (!ReadSource(deepest, source.data(), uint32_t(baseSize))) return false;
  bool ok = true;
  if (chain.size() == 1) {
    ok = PatchLevel(top, output, source.data(), uint32_t(source.size()));
  } else {
    // The decrement sits in the condition, so for three links the body sees 2, 1, 0: oldest patch
    // first. After each level the swap makes its target the source of the next, and at most two
    // versions are in memory at once.
    for (size_t i = chain.size(); i-- > 0 && ok;) {
      std::vector<uint8_t> target;
      try {
        target.resize(size_t(chain[i]->targetSize));
      } catch (...) {
        return false;
      }
      ok = PatchLevel(chain[i], target.data(), source.data(), uint32_t(source.size()));
      source.swap(target);
    }
    if (ok) {
      if (!source.empty()) std::memcpy(output, source.data(), source.size());
      ok = Md5Matches(output, size_t(top->targetSize), top->targetMD5);
    }
  }
  if (!ok) {
    Fail(KFILE_ERROR_PATCH_FAILED, "%s - PatchLevel error", "PatchIntoBuffer");
    return false;
  }
  if (PatchedFileObserver observer = g_observer.load()) {
    // The extra reference keeps the file object alive while the observer runs. The buffer belongs
    // to the caller of PatchIntoBuffer.
    AddFileRef(top->file);
    observer(output, top->targetSize, top->file, top->targetMD5);
    ReleaseFile(top->file);
  }
  return true;
}

void FreeState(FileObject* f) {
  DeltaState* s = StateOf(f);
  if (!s) return;
  f->deltaState = nullptr;
  if (s->source) KFileCloseFile(s->source);
  std::free(s->patched);
  delete s;
}

// ---------------------------------------------------------------- layer

bool DeltaOpen(IOLayer* level, IORequest* r) {
  FileObject* f = r->file;
  bool ok = false;
  // A buffer in the open request is the metadata block passed by ReadAndInitializeMetadata,
  // meaning an existing delta is opened for reading. Without one, a new delta is being created.
  if (r->buffer) {
    // ReadAndInitializeMetadata checked the block's size and markers.
    auto* s = new DeltaState;
    s->deltaSize = Get32(r->buffer + 8);
    std::memcpy(s->patchMD5, r->buffer + 12, 16);
    s->targetSize = f->entry.fileSize;
    s->position = f->entry.position;
    s->file = f;
    f->deltaState = s;
    if (s->deltaSize == 0) {
      Fail(KFILE_ERROR_INVALID_PARAMETER, "%s - m_deltaSize is 0", "AdjustHandleBlockEntry");
      Fail(KFILE_ERROR_PATCH_FAILED, "%s - InitializeDeltaData error", "delta_open");
    } else {
      // From here the entry describes the bare patch, so the layers below deliver patch bytes from
      // offset 0. The target size and original position must be saved in the state first, as this
      // overwrites them.
      f->entry.position += kDeltaMetadataSize;
      f->entry.compressedSize -= kDeltaMetadataSize;
      f->entry.fileSize = s->deltaSize;
      uint32_t sectorSize = 0;
      ArchiveDataInfo info;
      if (f->archive && GetArchiveDataInfo(f->archive, &info)) sectorSize = info.sectorSize;
      // Example with 4096-byte sectors: a patch of 9000 bytes for a target of 5000 spans 2 full
      // sectors against 1, so the flag is set; a patch of 5000 for a target of 4500 gives 1
      // against 1 and leaves it clear.
      if (sectorSize && s->deltaSize >= sectorSize && s->targetSize <= UINT32_MAX && s->deltaSize > s->targetSize &&
          s->deltaSize / sectorSize > s->targetSize / sectorSize)
        r->flags |= 0x20000;
      ok = System_Vexpak::Forward(level, r);
      if (ok && info.rawChunkSize > 0 && !f->md5BlockState) ok = AttachErrorHandler(f, info.rawChunkSize, r->flags);
      // Only the direct source is opened here. That open prepares its own source in turn, and the
      // check of the whole chain waits until the first read.
      if (ok && !RawMode(f)) ok = PrepareSource(level, f, false);
    }
  } else {
    ok = System_Vexpak::Forward(level, r);
    if (!ok) {
      Fail(KFILE_ERROR_PATCH_FAILED, "%s - stack open error", "delta_open");
    } else {
      auto* s = new DeltaState;
      s->targetSize = f->entry.fileSize;
      s->position = f->entry.position;
      // Taken before the entry grows below, so the limit in DeltaWrite counts patch bytes only,
      // without the metadata block.
      s->declaredSize = f->entry.fileSize;
      s->file = f;
      f->deltaState = s;
      // Room for the metadata block in front of the patch.
      f->entry.fileSize += kDeltaMetadataSize;
      if (f->entry.compressedSize) f->entry.compressedSize += kDeltaMetadataSize;
      if (f->archive && f->entryIndex >= 0) {
        std::lock_guard<Core::Mutex> guard(f->archive->mutex);
        // The block table gets the same enlargement as the file object's copy, so both agree when
        // StoreWrittenDelta writes block and patch together.
        FileEntry stored = GetBlockEntry(f->archive, uint32_t(f->entryIndex));
        stored.fileSize = f->entry.fileSize;
        if (stored.compressedSize) stored.compressedSize += kDeltaMetadataSize;
        SetBlockEntry(f->archive, uint32_t(f->entryIndex), stored);
      }
    }
  }
  if (ok) return true;
  Fail(KFILE_ERROR_PATCH_FAILED, "%s - error and close", "delta_open");
  // The state goes first, then the close is sent to the layers below only, so DeltaClose does not
  // run for an open that failed.
  FreeState(f);
  IORequest close;
  close.operation = System_Vexpak::IO_OP_CLOSE;
  close.file = f;
  System_Vexpak::Forward(level, &close);
  f->ioStack = System_Vexpak::IOStackManager::GetStack(0);
  return false;
}

// Stores the collected patch behind its metadata block (a delta being written).
bool StoreWrittenDelta(IOLayer* level, FileObject* f, DeltaState* s) {
  // The vector starts zeroed, which leaves byte 2 at the 0 that ReadAndInitializeMetadata demands.
  // Layout: block size at 0, marker at 4, patch length at 8, patch MD5 from 12, all read back at
  // the same offsets.
  std::vector<uint8_t> data(kDeltaMetadataSize);
  Put16(data.data(), uint16_t(kDeltaMetadataSize));
  Put32(data.data() + 4, kDeltaMetadataMarker);
  Put32(data.data() + 8, uint32_t(s->written.size()));
  Kobrinth::MD5::Digest(data.data() + 12, s->written.data(), s->written.size());
  data.insert(data.end(), s->written.begin(), s->written.end());
  IORequest w;
  w.operation = System_Vexpak::IO_OP_WRITE;
  w.file = f;
  w.buffer = data.data();
  w.offset = 0;
  w.count = uint32_t(data.size());
  f->position = 0;  // the archive layer writes at the file's position
  return System_Vexpak::Forward(level, &w) && w.count == data.size();
}

// The order matters: the collected patch is stored while the lower layers are still open, the
// values needed later are copied out before FreeState, and the entry is rewritten only after the
// close below succeeded. The added archive reference keeps the archive usable for that last step.
bool DeltaClose(IOLayer* level, IORequest* r) {
  FileObject* f = r->file;
  DeltaState* s = StateOf(f);
  bool stored = false;
  if (s && s->headerSeen) {
    stored = StoreWrittenDelta(level, f, s);
    if (!stored) Fail(KFILE_ERROR_PATCH_FAILED, "%s - fail to store the delta", "delta_close");
  }
  Archive* archive = f->archive;
  const int32_t index = f->entryIndex;
  if (stored && archive) AddArchiveSlotRef(archive);
  uint32_t targetSize = 0;
  uint8_t targetMD5[16] = {};
  const bool writing = s && s->headerSeen;
  if (s) {
    targetSize = s->patchTargetSize;
    std::memcpy(targetMD5, s->targetMD5, 16);
  }
  FreeState(f);
  const bool ok = System_Vexpak::Forward(level, r);
  if (stored && archive) {
    // The entry describes the patched result; its data is block and patch.
    if (ok && index >= 0) {
      std::lock_guard<Core::Mutex> guard(archive->mutex);
      FileEntry e = GetBlockEntry(archive, uint32_t(index));
      if (e.flags & KFILE_BLOCK_IN_USE) {
        e.fileSize = targetSize;
        std::memcpy(e.md5, targetMD5, 16);
        e.deltaFlag = 1;
        SetBlockEntry(archive, uint32_t(index), e);
        SetDeltaFlag(archive, uint32_t(index), true);
        f->entry = e;
      }
    }
    ReleaseArchive(archive);
  }
  // A delta that was being written but could not be stored makes the close fail, even if the
  // layers below closed well.
  return ok && (stored || !writing);
}

bool DeltaWrite(IOLayer* level, IORequest* r) {
  FileObject* f = r->file;
  DeltaState* s = StateOf(f);
  if (!s || RawMode(f)) return System_Vexpak::Forward(level, r);
  // The first write supplies both sizes and both digests; DeltaClose later puts the target size
  // and digest into the block entry.
  if (!s->headerSeen) {
    // The head of the patch must come whole with the first write.
    uint8_t sizes[8], md5s[32];
    if (r->offset != 0 || !Kobrinth::Patch::ReadPtchChunk(r->buffer, r->count, sizes) ||
        !Kobrinth::Patch::ReadMd5Chunk(r->buffer, r->count, md5s)) {
      Fail(KFILE_ERROR_PATCH_FAILED, "%s - not the head of a patch", "delta_write");
      return false;
    }
    s->patchSourceSize = Get32(sizes);
    s->patchTargetSize = Get32(sizes + 4);
    std::memcpy(s->sourceMD5, md5s, 16);
    std::memcpy(s->targetMD5, md5s + 16, 16);
    s->headerSeen = 1;
  }
  // Writes must follow one another without gaps. With 100 bytes declared and 60 collected, the
  // next must start at 60 and bring at most 40.
  if (r->offset != s->written.size() || s->written.size() + r->count > s->declaredSize) {
    Fail(KFILE_ERROR_PATCH_FAILED, "%s - write outside the declared patch", "delta_write");
    return false;
  }
  s->written.insert(s->written.end(), r->buffer, r->buffer + r->count);
  return true;
}

bool DeltaRead(IOLayer* level, IORequest* r) {
  FileObject* f = r->file;
  if (RawMode(f)) return System_Vexpak::Forward(level, r);
  DeltaState* s = StateOf(f);
  if (!s || !PrepareSource(level, f, true)) return false;
  if (r->offset > s->targetSize) return false;
  // A read exactly at the end succeeds with zero bytes, while one beyond it fails. Near the end
  // the count is cut: 200 bytes asked at 900 of a 1000-byte target become 100.
  if (r->offset == s->targetSize) {
    r->count = 0;
    return true;
  }
  if (r->count > s->targetSize - r->offset) r->count = uint32_t(s->targetSize - r->offset);
  if (!s->patched) {
    // A read of the whole file is patched straight into the caller's buffer and nothing is kept. A
    // partial read builds the complete result once and keeps it in the state, so later reads are
    // plain copies until FreeState releases it.
    if (r->offset == 0 && r->count == s->targetSize) {
      if (PatchIntoBuffer(s, r->buffer)) return true;
    } else {
      s->patched = static_cast<uint8_t*>(std::malloc(size_t(s->targetSize ? s->targetSize : 1)));
      if (s->patched && PatchIntoBuffer(s, s->patched)) {
        s->patchedLength = uint32_t(s->targetSize);
      } else {
        std::free(s->patched);
        s->patched = nullptr;
      }
    }
    if (!s->patched) {
      Report(KFILE_ERROR_PATCH_FAILED, Core::kSeverityArchive, "%s - PatchIntoAppliedBuffer error %lld %d %llu", "Read",
             static_cast<long long>(r->offset), int32_t(r->count), static_cast<unsigned long long>(s->targetSize));
      return false;
    }
  }
  std::memcpy(r->buffer, s->patched + r->offset, r->count);
  return true;
}

bool DeltaGetSize(IOLayer*, IORequest* r) {
  DeltaState* s = StateOf(r->file);
  if (!s) return false;
  // The entry's fileSize cannot answer this, as DeltaOpen has replaced it with the patch length
  // for the layers below.
  r->offset = RawMode(r->file) ? s->deltaSize : s->targetSize;
  return true;
}

// The constructor runs during static initialisation, which sets the metadata hook without an
// explicit call.
struct Installer {
  Installer() { InstallDeltaLayer(); }
} g_installer;

}  // namespace

bool ReadAndInitializeMetadata(FileObject* f) {
  // A stack without the metadata layer means there is nothing to do, which counts as success. The
  // switch below removes that layer, so repeated calls, as in the walk of PrepareSource, end here.
  if (!f || !f->ioStack || !(f->ioStack->flags & System_Vexpak::IO_LAYER_METADATA)) return true;
  uint8_t meta[kMetadataReadSize] = {};
  const uint32_t want =
      uint32_t(f->entry.compressedSize < kMetadataReadSize ? f->entry.compressedSize : kMetadataReadSize);
  uint32_t got = 0;
  // With a data handler the block is read as file content from offset 0; otherwise it is read raw
  // from the archive's data file, at the header position plus the entry's position.
  if (f->readFunction && f->dataHandler) {
    got = want;
    if (!f->readFunction(f->dataHandler, meta, 0, &got)) {
      Fail(KFILE_ERROR_FILE_IO_ERROR, "%s - fail in readFunc ", "ReadAndInitializeMetadata");
      return false;
    }
  } else {
    ArchiveDataInfo info;
    if (!f->archive || !f->archive->file || !GetArchiveDataInfo(f->archive, &info) ||
        !KFileReadFileAt(f->archive->file, meta, info.basePosition + f->entry.position, want, &got)) {
      Fail(KFILE_ERROR_FILE_IO_ERROR, "%s - fail in Read", "ReadAndInitializeMetadata");
      return false;
    }
  }
  // The whole block must be there, and the patch it describes must lie in
  // the stored data: sizes come from downloads.
  if (got < kDeltaMetadataSize) {
    Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "%s - read incomplete %d", "ReadAndInitializeMetadata",
           int32_t(got));
    return false;
  }
  if (meta[2] != 0 || Get32(meta + 4) != kDeltaMetadataMarker) {
    Report(KFILE_ERROR_PATCH_FAILED, Core::kSeverityArchive, "%s - meta corrupted %u %d", "ReadAndInitializeMetadata",
           unsigned(meta[2]), int32_t(Get32(meta + 4)));
    return false;
  }
  // Stored plainly the patch must lie in the stored data; packed, it may
  // expand at most 4096-fold (as stored tables may).
  const uint64_t deltaSize = Get32(meta + 8);
  // The subtraction depends on the length check above, which has already turned away entries too
  // short for the block.
  const uint64_t storedPatch = f->entry.compressedSize - kDeltaMetadataSize;
  const bool packed = (f->entry.flags & KFILE_BLOCK_COMPRESSION_MASK) != 0;
  if (packed ? deltaSize > storedPatch * 4096 : deltaSize > storedPatch) {
    Report(KFILE_ERROR_PATCH_FAILED, Core::kSeverityArchive, "%s - delta size %u beyond stored size %llu",
           "ReadAndInitializeMetadata", Get32(meta + 8), static_cast<unsigned long long>(f->entry.compressedSize));
    return false;
  }
  uint32_t mask = f->ioStack->flags;
  mask &= ~uint32_t(System_Vexpak::IO_LAYER_METADATA);
  mask |= System_Vexpak::IO_LAYER_DELTA;
  // The base-offset layer's flag word is the "no base offset" bit: present
  // in a stack's flags exactly when the layer is there.
  mask ^= System_Vexpak::IO_LAYER_NO_BASE_OFFSET;
  // The stack is replaced first, so the open request passes through DeltaOpen with this same file
  // object. The block lies in a local array, and DeltaOpen copies the patch length and MD5 out of
  // it before returning.
  f->ioStack = System_Vexpak::IOStackManager::GetStack(mask);
  IORequest r;
  r.operation = System_Vexpak::IO_OP_OPEN;
  r.file = f;
  r.name = f->name;
  r.flags = kKeepFileObject;
  r.entrySource = &f->entry;
  r.entryIndex = f->entryIndex;
  r.buffer = meta;
  r.count = got;
  return System_Vexpak::SendRequest(f->ioStack, &r);
}

// False for a file without delta state; either output may be null. In raw mode the digests of a
// delta opened for reading stay zero, since only PrepareSource reads them.
bool GetDeltaFileMD5s(HKFILE file, uint8_t sourceMD5[16], uint8_t targetMD5[16]) {
  DeltaState* s = StateOf(file ? file->file : nullptr);
  if (!s) return false;
  if (sourceMD5) std::memcpy(sourceMD5, s->sourceMD5, 16);
  if (targetMD5) std::memcpy(targetMD5, s->targetMD5, 16);
  return true;
}

// A null function restores the built-in patcher, so the pointer PatchLevel calls is never null. A
// null observer simply turns the notification off.
void SetPatchApplyFunction(PatchApplyFunction function) { g_apply.store(function ? function : &DefaultApply); }
void SetPatchedFileObserver(PatchedFileObserver observer) { g_observer.store(observer); }

void InstallDeltaLayer() { System_Vexpak::SetMetadataInitializer(&ReadAndInitializeMetadata); }

}  // namespace Kobrinth::Vexpak

namespace System_Vexpak {

const IOLayer kDeltaLayer = Descriptor(IO_LAYER_DELTA, {{IO_OP_OPEN, Kobrinth::Vexpak::DeltaOpen},
                                                        {IO_OP_CLOSE, Kobrinth::Vexpak::DeltaClose},
                                                        {IO_OP_READ, Kobrinth::Vexpak::DeltaRead},
                                                        {IO_OP_WRITE, Kobrinth::Vexpak::DeltaWrite},
                                                        {IO_OP_GET_SIZE, Kobrinth::Vexpak::DeltaGetSize}});

}  // namespace System_Vexpak
