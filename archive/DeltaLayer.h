#pragma once
// Files stored as deltas: a chunked patch (Patch.h) that turns another
// version of the same file (its source, found by name and MD5 in the
// archives that follow in handle order) into this file.  A read applies the
// chain of patches down to a version stored whole.
//
// Stored data of a delta file: a 28-byte metadata block {u16 28, u8 0, u8 0,
// u32 0x80000000, u32 patch length, 16-byte MD5 of the patch}, then the
// patch.  The entry gives the size and MD5 of the patched result.
//
// The metadata layer (0x200) runs ReadAndInitializeMetadata, which installs
// the file's real stack with the delta layer (0x400) in place of the
// metadata layer.  Patched data is used only after the source, the patch and
// the result of every level matched their MD5s; a missing or mismatching
// link clears the file's patch-chain flag.  Every declared size is checked
// against the stored data before use.  With the archive flag 0x2000 (raw
// mode) the file reads as its patch bytes.
//
// Writing a delta: the creator declares the patch's length and writes the
// patch; the first write must hold its "PTCH" and "MD5_" chunks.  The
// layer collects the patch and, at close, stores the metadata block and the
// patch as the file's data, then gives the entry the size and MD5 of the
// patched result and its delta flag.
//
// Reads block while the archive's layers read and while patches are applied
// (in memory: lengths are 32-bit, each level holds a full buffer).  One
// HKFILE is used by one thread at a time.

#include <cstdint>
#include <vector>

#include "archive/FileHandle.h"
#include "archive/FileObject.h"

namespace Kobrinth::Vexpak {

inline constexpr uint32_t kDeltaMetadataSize = 28;
inline constexpr uint32_t kDeltaMetadataMarker = 0x80000000u;

struct DeltaState {
  uint32_t deltaSize = 0;
  uint64_t targetSize = 0;
  uint8_t headerSeen = 0;
  uint8_t* patched = nullptr;
  uint32_t patchedLength = 0;
  FileObject* file = nullptr;
  HKFILE source = nullptr;
  uint64_t position = 0;
  uint32_t patchSourceSize = 0;
  uint32_t patchTargetSize = 0;
  uint8_t sourceMD5[16] = {};
  uint8_t targetMD5[16] = {};
  uint8_t patchMD5[16] = {};
  // Writing: the patch collected until close, and the size the creator declared.
  std::vector<uint8_t> written;
  uint64_t declaredSize = 0;
};

// Reads the file's delta metadata and installs its real stack (the
// metadata layer's initializer); true when there is nothing to do.
bool ReadAndInitializeMetadata(FileObject* file);

// The delta's source and target MD5; false for a file without delta state.
bool GetDeltaFileMD5s(HKFILE file, uint8_t sourceMD5[16], uint8_t targetMD5[16]);

// Applies one patch: (patch, length, target, target length, source, source
// length, source CRC-32).  The default is Kobrinth::Patch::Apply.
using PatchApplyFunction = bool (*)(const void* patch, uint32_t patchLength, void* target, uint32_t targetLength,
                                    const void* source, uint32_t sourceLength, uint32_t sourceCrc);
// Null restores the default.
void SetPatchApplyFunction(PatchApplyFunction function);

// Receives each patched file (bytes, length, the file, its target MD5).
using PatchedFileObserver = void (*)(const uint8_t* bytes, uint64_t length, FileObject* file,
                                     const uint8_t targetMD5[16]);
void SetPatchedFileObserver(PatchedFileObserver observer);

// Installs the delta machinery (the metadata initializer); done once at
// static initialisation of this library, callable again.
void InstallDeltaLayer();

}  // namespace Kobrinth::Vexpak
