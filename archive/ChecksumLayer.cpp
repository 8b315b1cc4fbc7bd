/*
 * Computes checksums of file data as it passes through two layers of a per-file stack. In the
 * first, Open attaches a ChecksumState, Read and Write pass bytes to Feed, which hashes them in
 * file order, and Finish stores or compares the result when the hashed position reaches the
 * expected size. Close parks an unfinished verification in the archive, where a later Open picks
 * it up. The second layer reads each written unit back and compares sums before Write reports
 * success. Both keep their state on the FileObject between Open and Close; without it their
 * operations just forward.
 */
#include "archive/ChecksumLayer.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "archive/ArchiveOpen.h"
#include "archive/ArchiveTables.h"
#include "archive/FileObject.h"
#include "archive/GlobalState.h"
#include "archive/IOStackManager.h"
#include "core/File.h"
#include "core/MD5ToHexString.h"

namespace Kobrinth::Vexpak {
namespace {
// Atomic, so one thread may switch it while another reads it; in this layer it only supplies the 1
// or 0 in a broken-file report.
std::atomic<bool> g_streamingEnabled{false};
}
bool IsStreamingEnabled() { return g_streamingEnabled.load(); }
void SetStreamingEnabled(bool enabled) { g_streamingEnabled.store(enabled); }
}  // namespace Kobrinth::Vexpak

namespace System_Vexpak {

using Kobrinth::Vexpak::Archive;
using Kobrinth::Vexpak::FileObject;

namespace {

// Serves twice: as the size of the stack buffer for catch-up reads, and as the gap that is bridged
// whatever the size of the file.
constexpr uint32_t kCatchUpPiece = 1024;

// Null when Open found nothing to compute, so callers test the result before using it.
ChecksumState* StateOf(FileObject* f) { return static_cast<ChecksumState*>(f->checksumState); }

// Builds the key for the signature lookup: at most 259 characters, an empty string for a null
// name, and A to Z lowered by hand so that the locale plays no part.
std::string LowerName(const char* name) {
  std::string n = name ? std::string(name, strnlen(name, 259)) : std::string();
  for (char& c : n)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return n;
}

// The report of a broken file: the MD5 computed, the size and the streaming
// flag, then one line per file of its delta chain.
void ReportBroken(FileObject* f, ChecksumState* s, const uint8_t digest[16]) {
  Kobrinth::Vexpak::GlobalState& state = Kobrinth::Vexpak::GetGlobalState();
  Kobrinth::Vexpak::SignatureCallback callback = state.signatureCallback;
  if (!callback) return;
  char hex[33];
  Kobrinth::MD5ToHexString(digest, hex, sizeof hex);
  std::string text = hex;
  char line[64];
  snprintf(line, sizeof line, " %lld %d\n", static_cast<long long>(s->expectedSize),
           Kobrinth::Vexpak::IsStreamingEnabled() ? 1 : 0);
  text += line;
  char name[1024];
  if (f->viewHandle && KFileGetArchiveFileName(f->viewHandle, name, sizeof name))
    text += name;
  else if (f->archive)
    text += f->archive->name;
  else
    text += "<<Direct File>>";
  text += "\n";
  if (f->deltaState) text += "<<Broken Delta File Found>>\n";
  if (text.size() > 4095) text.resize(4095);
  callback(f->name ? f->name : "", text.c_str());
}

// Feed calls this before it advances s->position, so the position here is still where the last
// chunk began. Digests are finalised on a copy of the context, which keeps the running one usable.
// A match and a reported mismatch both clear the entry's signature flag; the silent first mismatch
// leaves it set.
bool Finish(FileObject* f, ChecksumState* s) {
  if (s->finish == ChecksumState::kStore) {
    if (s->update & 1) f->entry.crc32 = s->crc;
    if (s->update & 4) {
      Kobrinth::MD5::Context copy = s->md5;
      Kobrinth::MD5::Final(&copy, f->entry.md5);
    }
    if (f->archive && f->entryIndex >= 0)
      Kobrinth::Vexpak::SetBlockEntry(f->archive, uint32_t(f->entryIndex), f->entry);
    return true;
  }
  uint8_t digest[16];
  Kobrinth::MD5::Context copy = s->md5;
  Kobrinth::MD5::Final(&copy, digest);
  if (memcmp(digest, s->expectedMD5, 16) == 0) {
    if (f->archive && f->entryIndex >= 0)
      Kobrinth::Vexpak::SetSignatureFlag(f->archive, uint32_t(f->entryIndex), false);
    return true;
  }
  // Position 0 means the whole file arrived in one chunk, so a fresh read can hash it again from
  // the start. When the file came in pieces, earlier ones have already been handed to the caller,
  // and the failure is reported at once.
  if (!f->repaired && s->position == 0) {
    // The first mismatch of a whole read: the reader repairs and reads again.
    Kobrinth::MD5::Init(&s->md5);
    s->position = 0;
    return false;
  }
  ReportBroken(f, s, digest);
  if (f->archive && f->entryIndex >= 0) Kobrinth::Vexpak::SetSignatureFlag(f->archive, uint32_t(f->entryIndex), false);
  return false;
}

// Hashes the part of a chunk that continues at s->position. With position 1000, a chunk of 500
// bytes at 800 skips 200, hashes 300 and moves the position to 1300. A chunk ending at or before
// 1000 adds nothing, and one starting after 1000 is ignored because the gap would break the file
// order; both return true.
bool Feed(FileObject* f, ChecksumState* s, const uint8_t* buffer, uint64_t offset, uint64_t count) {
  if (offset > s->position || offset + count <= s->position) return true;
  const uint64_t skip = s->position - offset;
  const uint8_t* p = buffer + skip;
  const uint64_t n = count - skip;
  if (s->update & 1) {
    uint64_t done = 0;
    while (done < n) {
      // crc32 takes a 32-bit length, so a longer chunk goes through in pieces of at most 1 GiB,
      // each continuing from the previous value.
      const uInt piece = uInt(std::min<uint64_t>(n - done, 1u << 30));
      s->crc = uint32_t(crc32(s->crc, p + done, piece));
      done += piece;
    }
  }
  if (s->update & 4) Kobrinth::MD5::Update(&s->md5, p, size_t(n));
  // Finish runs when the hashed bytes end exactly at expectedSize, so a file being written needs
  // its size set before the last write.
  const bool finishing = s->position + n == s->expectedSize;
  const uint64_t before = s->position;
  bool ok = true;
  if (finishing) {
    // The silent first failure resets the position itself.
    ok = Finish(f, s);
    if (!ok && s->position == 0 && before == 0) return false;
  }
  s->position = before + n;
  return ok;
}

}  // namespace

namespace ChecksumLayer {

bool Open(IOLayer* level, IORequest* r) {
  if (!Forward(level, r)) return false;
  FileObject* f = r->file;
  Archive* a = f->archive;
  auto* s = new ChecksumState;
  Kobrinth::MD5::Init(&s->md5);
  s->expectedSize = f->entry.fileSize;
  // Verification needs the entry's signature flag, the global switch and a request without flag 4,
  // and then uses MD5 alone. Otherwise the archive's flags choose CRC-32 (1), MD5 (4) or both.
  const bool verify = f->entry.signatureFlag && Kobrinth::Vexpak::GetGlobalState().signatureCheck && !(r->flags & 4);
  if (verify) {
    s->finish = ChecksumState::kVerify;
    s->update = 4;
    memcpy(s->expectedMD5, f->entry.md5, 16);
    // A signature registered under the lower-case name takes precedence over the MD5 in the entry,
    // and the entry is brought in line with it.
    if (a && a->fileSignatures.Get(LowerName(f->name).c_str(), s->expectedMD5))
      memcpy(f->entry.md5, s->expectedMD5, 16);
    if (a) {
      std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(a->mutex);
      auto& saved = a->savedChecksumStates;
      // Searched from the newest record back, so the latest state of an entry wins. It is erased
      // once taken, and records of another size are skipped because they cannot be copied into the
      // struct.
      for (size_t i = saved.size(); i-- > 0;) {
        SavedChecksumState record;
        if (saved[i].size() != sizeof record) continue;
        memcpy(&record, saved[i].data(), sizeof record);
        if (record.entryIndex != uint32_t(f->entryIndex)) continue;
        s->position = record.position;
        s->md5 = record.md5;
        s->crc = record.crc;
        saved.erase(saved.begin() + long(i));
        break;
      }
    }
  } else {
    const uint32_t flags = a ? (a->checksumFlags & 0x5) : 0;
    if (flags == 0) {
      delete s;
      return true;  // every operation passes through
    }
    s->update = flags;
  }
  f->checksumState = s;
  return true;
}

bool Close(IOLayer* level, IORequest* r) {
  FileObject* f = r->file;
  if (ChecksumState* s = StateOf(f)) {
    // A verification stopped partway is kept for the next Open of the entry: after 3000 of 9000
    // bytes, hashing resumes at 3000. At position 0 there is nothing to keep, and at full size the
    // result is already settled.
    if (s->finish == ChecksumState::kVerify && s->position > 0 && s->position < s->expectedSize && f->archive) {
      SavedChecksumState record;
      record.entryIndex = uint32_t(f->entryIndex);
      record.position = s->position;
      record.md5 = s->md5;
      record.crc = s->crc;
      std::vector<uint8_t> bytes(sizeof record);
      memcpy(bytes.data(), &record, sizeof record);
      std::lock_guard<Kobrinth::Vexpak::Core::Mutex> guard(f->archive->mutex);
      f->archive->savedChecksumStates.push_back(std::move(bytes));
    }
    delete s;
    f->checksumState = nullptr;
  }
  return Forward(level, r);
}

bool Read(IOLayer* level, IORequest* r) {
  // Taken before Forward, since the layers below may change the request; the count is read
  // afterwards, when it holds the bytes delivered.
  const uint64_t offset = r->offset;
  uint8_t* buffer = r->buffer;
  if (!Forward(level, r)) return false;
  FileObject* f = r->file;
  ChecksumState* s = StateOf(f);
  if (!s) return true;
  const uint32_t got = r->count;
  if (offset > s->position) {
    const uint64_t gap = offset - s->position;
    // A small jump ahead is bridged by reading the skipped bytes. For 50000 bytes hashed up to
    // 10000, a read at 14000 leaves a gap of 4000, within the tenth (5000), and is filled by reads
    // of 1024, 1024, 1024 and 928. A read at 16000 is returned unhashed and the position waits at
    // 10000.
    if (gap <= kCatchUpPiece || int64_t(gap) <= int64_t(s->expectedSize) / 10) {
      uint8_t piece[kCatchUpPiece];
      while (s->position < offset) {
        // Sent to the layers below rather than back through Read, so the caller's buffer stays
        // untouched. A failed or short catch-up read fails the caller's read as well.
        IORequest g;
        g.operation = IO_OP_READ;
        g.file = f;
        g.buffer = piece;
        g.offset = s->position;
        g.count = uint32_t(std::min<uint64_t>(kCatchUpPiece, offset - s->position));
        const uint32_t wanted = g.count;
        if (!Forward(level, &g) || g.count != wanted) return false;
        if (!Feed(f, s, piece, g.offset, g.count)) return false;
      }
    } else {
      return true;
    }
  }
  // The caller's request keeps the count the layers below gave.
  r->offset = offset;
  return Feed(f, s, buffer, offset, got);
}

// Suits writing from front to back: bytes rewritten behind the position are not hashed again, and
// a write beyond it is left out of the checksum.
bool Write(IOLayer* level, IORequest* r) {
  const uint64_t offset = r->offset;
  const uint8_t* buffer = r->buffer;
  if (!Forward(level, r)) return false;
  ChecksumState* s = StateOf(r->file);
  return !s || Feed(r->file, s, buffer, offset, r->count);
}

bool SetSize(IOLayer* level, IORequest* r) {
  if (!Forward(level, r)) return false;
  // For this operation r->offset carries the new size, which moves the point where Feed finishes.
  if (ChecksumState* s = StateOf(r->file)) s->expectedSize = r->offset;
  return true;
}

}  // namespace ChecksumLayer

// ---------------------------------------------------------------- write verify

namespace {

struct WriteVerifyState {
  std::vector<uint32_t> table;  // groups of 33 words: pending bits, then 32 checksums
  uint64_t base = 0;
  uint32_t unit = kWriteVerifyUnit;
  uint64_t size = 0;
};

WriteVerifyState* VerifyStateOf(FileObject* f) { return static_cast<WriteVerifyState*>(f->writeVerifyState); }

// Finds the group of 33 words for a unit, doubling the table until it fits: with 2 groups, group 5
// grows it to 8. New words are zero, meaning nothing pending. A resize may move the table, so a
// pointer from an earlier call must not be kept.
uint32_t* Group(WriteVerifyState* s, uint64_t unitIndex) {
  const uint64_t group = unitIndex / 32;
  uint64_t groups = s->table.size() / 33;
  if (group >= groups) {
    uint64_t grown = std::max<uint64_t>(groups, 1);
    while (grown <= group) grown *= 2;
    s->table.resize(size_t(grown * 33), 0);
  }
  return s->table.data() + group * 33;
}

// Seeded with 0, not the customary 1, so the sums serve for comparing with each other and not with
// standard Adler-32 values.
uint32_t Adler(const uint8_t* p, uint32_t n) { return uint32_t(adler32(0, p, n)); }

}  // namespace

namespace WriteVerifyLayer {

bool Open(IOLayer* level, IORequest* r) {
  if (!Forward(level, r)) return false;
  FileObject* f = r->file;
  Kobrinth::File::FileInfo info{};
  if (!f->stream || !Kobrinth::File::GetFileInfo(f->stream, &info) || info.size == UINT64_MAX) return false;
  auto* s = new WriteVerifyState;
  s->size = info.size;
  f->writeVerifyState = s;
  return true;
}

bool Close(IOLayer* level, IORequest* r) {
  delete VerifyStateOf(r->file);
  r->file->writeVerifyState = nullptr;
  return Forward(level, r);
}

bool Write(IOLayer* level, IORequest* r) {
  WriteVerifyState* s = VerifyStateOf(r->file);
  if (!s) return Forward(level, r);
  const uint64_t offset = r->offset;
  const uint32_t count = r->count;
  const uint8_t* data = r->buffer;
  // Writes must start on a unit boundary and, unless they reach the end of the file, cover whole
  // units, because each checksum stands for a full unit read back.
  if (offset < s->base || (offset - s->base) % s->unit != 0) return false;
  const uint64_t end = offset + count;
  if (end >= s->size) {
    s->size = end;
  } else if (count % s->unit != 0) {
    return false;
  }
  if (!Forward(level, r)) return false;
  std::vector<uint8_t> storage(size_t(s->unit) + 4095);
  // Rounds up to a 4096-byte boundary, which moves the pointer by at most the 4095 spare bytes: an
  // address ending in 0x010 moves by 4080.
  uint8_t* aligned =
      reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(storage.data()) + 4095) & ~uintptr_t(4095));
  uint64_t handled = 0;
  for (uint64_t i = (offset - s->base) / s->unit; handled < count || (count == 0 && handled == 0); ++i) {
    if (count == 0) break;
    const uint32_t length = uint32_t(std::min<uint64_t>(s->unit, count - handled));
    uint32_t* group = Group(s, i);
    group[1 + i % 32] = Adler(data + handled, length);
    // The pending bit is set before the read-back and cleared after a match, so it stays set for a
    // unit that failed. Unit 35 is slot 3 of group 1, with bit 0x10000000 and its checksum in
    // table word 37.
    group[0] |= 0x80000000u >> (i % 32);
    const uint64_t unitStart = s->base + i * s->unit;
    IORequest back;
    back.operation = IO_OP_READ;
    back.file = r->file;
    back.buffer = aligned;
    back.offset = unitStart;
    back.count = uint32_t(std::min<uint64_t>(s->unit, s->size - unitStart));
    const uint32_t wanted = back.count;
    if (!Forward(level, &back) || back.count != wanted) return false;
    if (Adler(aligned, std::min(wanted, length)) != group[1 + i % 32]) return false;
    group[0] &= ~(0x80000000u >> (i % 32));
    handled += length;
  }
  r->offset = offset;
  r->count = count;
  return true;
}

// Nothing is owed at this point, since Write has already compared its units.
bool Flush(IOLayer* level, IORequest* r) { return Forward(level, r); }

bool GetSize(IOLayer* level, IORequest* r) {
  WriteVerifyState* s = VerifyStateOf(r->file);
  if (!s) return Forward(level, r);
  r->offset = s->size;
  return true;
}

bool SetSize(IOLayer* level, IORequest* r) {
  WriteVerifyState* s = VerifyStateOf(r->file);
  if (!s) return Forward(level, r);
  if (r->offset == s->size) return true;
  // Groups past the new end are dropped. At 40 MiB with base 0, 40 units need 2 groups, or 66
  // words; the table is not grown here, as Group does that on demand.
  const uint64_t keepUnits = r->offset > s->base ? (r->offset - s->base) / s->unit : 0;
  const uint64_t keepGroups = (keepUnits + 31) / 32;
  if (s->table.size() > keepGroups * 33) s->table.resize(size_t(keepGroups * 33));
  s->size = r->offset;
  return Forward(level, r);
}

}  // namespace WriteVerifyLayer

const IOLayer kChecksumLayer = Descriptor(IO_LAYER_CHECKSUM, {{IO_OP_OPEN, ChecksumLayer::Open},
                                                              {IO_OP_CLOSE, ChecksumLayer::Close},
                                                              {IO_OP_READ, ChecksumLayer::Read},
                                                              {IO_OP_WRITE, ChecksumLayer::Write},
                                                              {IO_OP_SET_SIZE, ChecksumLayer::SetSize}});

// Has no read entry: ordinary reads are not compared, just the read-backs that Write issues
// itself.
const IOLayer kWriteVerifyLayer = Descriptor(IO_LAYER_WRITE_VERIFY, {{IO_OP_OPEN, WriteVerifyLayer::Open},
                                                                     {IO_OP_CLOSE, WriteVerifyLayer::Close},
                                                                     {IO_OP_WRITE, WriteVerifyLayer::Write},
                                                                     {IO_OP_FLUSH, WriteVerifyLayer::Flush},
                                                                     {IO_OP_GET_SIZE, WriteVerifyLayer::GetSize},
                                                                     {IO_OP_SET_SIZE, WriteVerifyLayer::SetSize}});

}  // namespace System_Vexpak
