/*
 * Checks stored bytes against one 16-byte MD5 per block on reads and recomputes those digests on
 * writes. The per-file state hangs on the file object: Open creates it, the reading and writing
 * paths share its digest table and scratch buffer, and Close writes the table behind the data and
 * frees it. Offsets arrive as positions in the archive's data file; the state's base turns them
 * into offsets within the stored data. AttachErrorHandler places such an object between a file's
 * data handler and its former source, and must set the base before reads pass through it.
 */
#include "archive/MD5BlockLayer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "archive/CoreServices.h"
#include "archive/DataHandler.h"
#include "archive/ErrorHandler.h"
#include "archive/Errors.h"
#include "archive/FileOpen.h"
#include "archive/GlobalState.h"
#include "archive/IOStackManager.h"
#include "core/MD5.h"
#include "core/ParallelFor.h"

namespace System_Vexpak {

using Kobrinth::Vexpak::FileObject;
using Kobrinth::Vexpak::Report;
namespace Core = Kobrinth::Vexpak::Core;

namespace {

// The MD5 table of one file is at most this long (16 M blocks).
constexpr uint64_t kMaxTableBytes = 256ull << 20;

// Reads at an offset relative to the stored data through the object's own data handler, not
// through the layers below. A short read counts as failure, so callers may rely on all count
// bytes.
bool RawRead(MD5BlockState* s, uint8_t* buffer, uint64_t offset, uint32_t count) {
  FileObject* c = s->context;
  if (count == 0) return true;
  if (!c->readFunction || !c->dataHandler) return false;
  uint32_t got = count;
  return c->readFunction(c->dataHandler, buffer, offset, &got) && got == count;
}

// Counterpart of RawRead: a partly done write is a failure. A count of zero succeeds even without
// a handler.
bool RawWrite(MD5BlockState* s, const uint8_t* buffer, uint64_t offset, uint32_t count) {
  FileObject* c = s->context;
  if (count == 0) return true;
  if (!c->writeFunction || !c->dataHandler) return false;
  uint32_t done = count;
  return c->writeFunction(c->dataHandler, buffer, offset, &done) && done == count;
}

// Rounds up, so a short last block counts: 10000 bytes in blocks of 4096 give 3. Zero bytes give
// 0; blockSize must not be zero.
uint64_t BlockCountFor(uint64_t size, uint32_t blockSize) { return (size + blockSize - 1) / blockSize; }

// The last block may be short: with 10000 bytes and blocks of 4096, block 2 starts at 8192 and has
// 1808 bytes. A block past the end gives 0.
uint32_t BlockLength(const MD5BlockState* s, uint64_t block) {
  const uint64_t B = uint32_t(s->blockSize);
  uint64_t start = block * B;
  if (start >= s->size) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(B, s->size - start));
}

bool DigestEquals(const uint8_t* data, uint32_t length, const uint8_t* expected) {
  uint8_t digest[16];
  Kobrinth::MD5::Digest(digest, data, length);
  return memcmp(digest, expected, 16) == 0;
}

// Which of the blocks [from, to) of a read, block k at data + (k - from) * B,
// are known to match their digest: the digests of a large read are taken
// several at once, a piece of blocks on each processor.  Empty when the read
// is checked block by block (small reads, one processor); a block not known
// good (a mismatch, a digest past the table, or the open zero digest while
// writing) is left to ValidateBlock, which reports and repairs.
constexpr uint64_t kParallelBlocks = 16;      // blocks of a read before its digests are split
constexpr uint64_t kPieceBytes = 256u << 10;  // bytes of digests one piece takes

// Runs before the serial loop in ValidateRead and only computes digests; it neither reports nor
// repairs, so the pieces share no state that changes except their own entries of the result.
std::vector<uint8_t> PrecheckBlocks(const MD5BlockState* s, const uint8_t* data, uint64_t from, uint64_t to) {
  std::vector<uint8_t> known;
  const uint64_t B = uint32_t(s->blockSize);
  if (to <= from || to - from < kParallelBlocks || B == 0 || Kobrinth::Jobs::ParallelHelperCount() == 0) return known;
  // One whole byte per block lets the pieces write their results concurrently without touching
  // each other's entries; packed bits would share bytes.
  known.assign(static_cast<size_t>(to - from), 0);
  // Blocks of 4096 bytes give 64 blocks a piece, so 100 blocks make 2 pieces. A block larger than
  // a piece still gets one of its own.
  const uint64_t perPiece = std::max<uint64_t>(1, kPieceBytes / B);
  const uint64_t pieces = (to - from + perPiece - 1) / perPiece;
  Kobrinth::Jobs::ParallelFor(static_cast<size_t>(pieces), [&](size_t piece) {
    const uint64_t first = from + piece * perPiece, last = std::min(to, first + perPiece);
    for (uint64_t k = first; k < last; ++k) {
      if (k * 16 + 16 > s->table.size()) break;
      const uint32_t length = BlockLength(s, k);
      if (length == 0) break;
      known[static_cast<size_t>(k - from)] = DigestEquals(data + (k - from) * B, length, s->table.data() + k * 16);
    }
  });
  return known;
}

// An empty vector answers false for every block, which sends each one to ValidateBlock. The first
// test keeps the unsigned subtraction from wrapping.
bool IsKnownGood(const std::vector<uint8_t>& known, uint64_t from, uint64_t block) {
  return block >= from && block - from < known.size() && known[static_cast<size_t>(block - from)];
}

// Compares one block with its digest and, on a mismatch, lets the error handler replace the bytes
// in data, up to three times. *repaired is reset on each call and set only when the handler
// changed the outcome, so a caller that passed a scratch copy must act on it before validating the
// next block.
bool ValidateBlock(MD5BlockState* s, uint8_t* data, uint32_t block, uint32_t length, bool* repaired) {
  *repaired = false;
  if (uint64_t(block) * 16 + 16 > s->table.size()) return false;
  uint8_t* expected = s->table.data() + uint64_t(block) * 16;
  static const uint8_t kZero[16] = {};
  // While writing, an all-zero digest marks a block whose digest has not been computed yet, so
  // there is nothing to compare with.
  if (s->writeMode && memcmp(expected, kZero, 16) == 0) return true;
  if (DigestEquals(data, length, expected)) return true;
  FileObject* c = s->context;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    Kobrinth::Vexpak::VxpPlainErrorHandler* h = Kobrinth::Vexpak::GetErrorHandler(c);
    if (!h) return false;
    // The handler's success is not enough: the bytes are hashed again before they are accepted.
    // Every attempt is reported, including one that succeeds.
    bool matched = h->HandleMD5BlockError(c, data, s->size, block, uint32_t(s->blockSize), length, expected) &&
                   DigestEquals(data, length, expected);
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s - ValidateBlock fail %d %d %d %d", "ValidateBlock",
           static_cast<int>(block), static_cast<int>(length), attempt, matched ? 1 : 0);
    if (matched) {
      *repaired = true;
      return true;
    }
  }
  return false;
}

// The table directly follows the stored data, so its relative offset is the stored size. A
// non-empty table counts as loaded, which also keeps the one built while writing from being
// replaced.
bool LoadTable(MD5BlockState* s) {
  if (!s->table.empty()) return true;
  uint64_t bytes = uint64_t(s->blockCount) * 16;
  if (bytes == 0) return true;
  if (bytes > kMaxTableBytes) return false;
  // The table must lie inside the archive's data file before room is made for it.
  auto* handler = dynamic_cast<BasicIOHandler*>(s->context->dataHandler);
  if (handler) {
    uint64_t available = Kobrinth::Vexpak::GetFileObjectSize(handler->source);
    uint64_t at = handler->dataOffset + s->size;
    // Testing at against available first keeps the subtraction from wrapping. A size of UINT64_MAX
    // skips the check.
    if (available != UINT64_MAX && (at > available || available - at < bytes)) return false;
  }
  try {
    s->table.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!RawRead(s, s->table.data(), s->size, static_cast<uint32_t>(bytes))) {
    // A partly filled table left here would pass for a loaded one on the next call.
    s->table.clear();
    return false;
  }
  return true;
}

// Growing discards the old contents and may move the buffer, so callers ask for the full size
// before they take pointers into it.
bool EnsureBlockBuffer(MD5BlockState* s, uint64_t bytes) {
  try {
    if (s->block.size() < bytes) s->block.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Reads the bytes, completes partly covered blocks from storage, then validates every block
// touched. *count is cut to the stored data: with 10000 bytes, a request for 4096 at 9000 yields
// 1000, and one at exactly 10000 succeeds with 0.
bool ValidateRead(MD5BlockState* s, uint64_t archiveOffset, uint8_t* buffer, uint32_t* count) {
  const uint32_t B = uint32_t(s->blockSize);
  if (archiveOffset < s->base) return false;
  const uint64_t r = archiveOffset - s->base;
  if (r > s->size) {
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s - InitializeMD5Buffer fail %d %lld", "ValidateRead",
           -1, static_cast<long long>(r));
    return false;
  }
  // Reads stop at the end of the stored data (the MD5 table is not data).
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(*count, s->size - r));
  *count = n;
  if (n == 0) return true;
  int klass = MD5BlockLayer::Classify(s, static_cast<int64_t>(r), n);
  s->requestBuffer = buffer;
  s->requestCount = n;
  const uint64_t firstBlock = r / B, lastBlock = (r + n - 1) / B;
  bool ok = true;
  // Reads of the stored bytes.
  if (klass == 0 || klass == 2) {
    ok = RawRead(s, buffer, r, n);
  }
  uint8_t* head = nullptr;
  uint8_t* tail = nullptr;
  uint32_t tailLength = 0;
  // A digest covers a whole block, so the whole block is read, and the caller's buffer is filled
  // only after it has passed.
  if (ok && klass == 1) {
    uint32_t length = BlockLength(s, firstBlock);
    ok = EnsureBlockBuffer(s, B) && RawRead(s, s->block.data(), firstBlock * B, length);
  } else if (ok && klass == 2) {
    ok = EnsureBlockBuffer(s, uint64_t(B) * 2);
    // Only the bytes outside the request are read in addition. With B 4096, size 10000 and a read
    // of 8000 at 1000, the head takes 1000 bytes from storage and 3096 from the buffer; the tail,
    // block 2, takes 808 from the buffer and 1000 from storage.
    if (ok && s->headPartial) {
      head = s->block.data();
      uint32_t before = static_cast<uint32_t>(r - firstBlock * B);
      ok = RawRead(s, head, firstBlock * B, before);
      if (ok) memcpy(head + before, buffer, B - before);
    }
    if (ok && s->tailPartial) {
      tail = s->block.data() + (s->headPartial ? B : 0);
      tailLength = BlockLength(s, lastBlock);
      uint32_t inside = static_cast<uint32_t>(r + n - lastBlock * B);
      memcpy(tail, buffer + (n - inside), inside);
      ok = RawRead(s, tail + inside, r + n, tailLength - inside);
    }
  }
  if (!ok) return false;
  bool repaired = false;
  bool valid = LoadTable(s);
  if (valid && klass == 0) {
    // The blocks lie in the caller's buffer itself, so a repair needs no copying back.
    const std::vector<uint8_t> known = PrecheckBlocks(s, buffer, 0, s->blockCount);
    for (uint64_t k = 0; valid && k < s->blockCount; ++k)
      valid = IsKnownGood(known, 0, k) ||
              ValidateBlock(s, buffer + k * B, static_cast<uint32_t>(k), BlockLength(s, k), &repaired);
  } else if (valid && klass == 1) {
    valid = ValidateBlock(s, s->block.data(), static_cast<uint32_t>(firstBlock), BlockLength(s, firstBlock), &repaired);
    if (valid) memcpy(buffer, s->block.data() + (r - firstBlock * B), n);
  } else if (valid && klass == 2) {
    if (head) {
      valid = ValidateBlock(s, head, static_cast<uint32_t>(firstBlock), B, &repaired);
      // The repair changed only the scratch copy; the caller's part of the block must be refreshed
      // from it.
      if (valid && repaired) memcpy(buffer, head + (r - firstBlock * B), B - (r - firstBlock * B));
    }
    // The blocks between head and tail are complete in the caller's buffer. In the example of 8000
    // bytes at 1000 that is block 1 alone, at buffer + 3096.
    uint64_t from = head ? firstBlock + 1 : firstBlock;
    uint64_t to = tail ? lastBlock : lastBlock + 1;  // exclusive
    const std::vector<uint8_t> known =
        from < to ? PrecheckBlocks(s, buffer + (from * B - r), from, to) : std::vector<uint8_t>();
    for (uint64_t k = from; valid && k < to; ++k)
      valid = IsKnownGood(known, from, k) ||
              ValidateBlock(s, buffer + (k * B - r), static_cast<uint32_t>(k), BlockLength(s, k), &repaired);
    if (valid && tail) {
      valid = ValidateBlock(s, tail, static_cast<uint32_t>(lastBlock), tailLength, &repaired);
      uint32_t inside = static_cast<uint32_t>(r + n - lastBlock * B);
      if (valid && repaired) memcpy(buffer + (n - inside), tail, inside);
    }
  }
  if (!valid) {
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s - InitializeMD5Buffer fail %d %lld", "ValidateRead",
           klass, static_cast<long long>(r));
    s->table.clear();  // read again next time
    return false;
  }
  return true;
}

// Only grows the table. Digests already computed are kept, and new entries are zero, which
// ValidateBlock takes as not yet computed.
bool GrowTable(MD5BlockState* s) {
  uint64_t count = BlockCountFor(s->size, uint32_t(s->blockSize));
  if (count * 16 > kMaxTableBytes) return false;
  s->blockCount = static_cast<uint32_t>(count);
  try {
    if (s->table.size() < count * 16) s->table.resize(count * 16, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Updates the digests first, then fills any gap, then writes the data. This order matters because
// merging a partly covered block reads its old bytes, which the write would overwrite.
bool WriteBlocks(MD5BlockState* s, uint64_t archiveOffset, const uint8_t* buffer, uint32_t n) {
  const uint32_t B = uint32_t(s->blockSize);
  if (archiveOffset < s->base) return false;
  const uint64_t r = archiveOffset - s->base;
  s->writeMode = 1;
  if (s->table.empty() || r + n >= s->size) s->size = std::max(s->size, r + n);
  if (!GrowTable(s)) return false;
  if (n) {
    const uint64_t limit = std::max(s->highWater, r + n);
    for (uint64_t k = r / B; k <= (r + n - 1) / B; ++k) {
      const uint64_t start = k * B;
      // A digest covers just the bytes stored after this write. With B 4096, size 10000 and a
      // first write of 5000 bytes at 0, block 1 ends at 5000 and its digest covers 904 bytes.
      const uint64_t end = std::min({start + B, s->size, limit});
      uint8_t* digest = s->table.data() + k * 16;
      if (r <= start && r + n >= end) {
        Kobrinth::MD5::Digest(digest, buffer + (start - r), end - start);
        continue;
      }
      if (!EnsureBlockBuffer(s, B)) return false;
      uint8_t* block = s->block.data();
      memset(block, 0, B);
      // Old bytes are validated before they are merged; otherwise a new digest would confirm
      // damaged data. If the next 5000 bytes follow at 5000, block 1 has 904 old bytes, takes 3192
      // new ones and is hashed over 4096.
      uint64_t have = s->highWater > start ? std::min<uint64_t>(s->highWater, start + B) - start : 0;
      if (have) {
        bool repaired = false;
        if (!RawRead(s, block, start, static_cast<uint32_t>(have)) ||
            !ValidateBlock(s, block, static_cast<uint32_t>(k), static_cast<uint32_t>(have), &repaired))
          return false;
      }
      uint64_t from = std::max(start, r), to = std::min(start + B, r + n);
      memcpy(block + (from - start), buffer + (from - r), to - from);
      Kobrinth::MD5::Digest(digest, block, end - start);
    }
  }
  if (r > s->highWater) {
    if (!EnsureBlockBuffer(s, B)) return false;
    // The block that held the old end grows by zeros: its digest must cover
    // them too (when r lies in that block, the loop above did it already).
    const uint64_t k = s->highWater / B;
    // With 5000 bytes stored and a write at 12288, block 1 is hashed again over its 904 old bytes
    // and 3192 zeros.
    if (s->highWater % B != 0 && k != r / B) {
      const uint64_t start = k * B;
      const uint32_t have = static_cast<uint32_t>(s->highWater - start);
      uint8_t* block = s->block.data();
      memset(block, 0, B);
      bool repaired = false;
      if (!RawRead(s, block, start, have) || !ValidateBlock(s, block, static_cast<uint32_t>(k), have, &repaired))
        return false;
      Kobrinth::MD5::Digest(s->table.data() + k * 16, block, std::min<uint64_t>(start + B, s->size) - start);
    }
    std::vector<uint8_t> zeros(B, 0);
    while (s->highWater < r) {
      uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(B, r - s->highWater));
      if (!RawWrite(s, zeros.data(), s->highWater, piece)) return false;
      // Advancing with each piece keeps highWater equal to what was really stored if a later piece
      // fails.
      s->highWater += piece;
    }
  }
  if (!RawWrite(s, buffer, r, n)) return false;
  s->highWater = std::max(s->highWater, r + n);
  return true;
}

const IOLayer kMD5BlockDescriptor =
    Descriptor(IO_LAYER_MD5_BLOCK, {{IO_OP_OPEN, MD5BlockLayer::Open},
                                    {IO_OP_CLOSE, MD5BlockLayer::Close},
                                    {IO_OP_READ, MD5BlockLayer::Read},
                                    {IO_OP_WRITE, MD5BlockLayer::Write},
                                    {IO_OP_GET_PHYSICAL_SPAN, MD5BlockLayer::GetPhysicalSpan}});

}  // namespace

MD5BlockState* GetMD5BlockState(FileObject* context) {
  return context ? static_cast<MD5BlockState*>(context->md5BlockState) : nullptr;
}

namespace MD5BlockLayer {

// Clears the flags first, so the whole-file class and the invalid class leave them at zero. An
// empty request inside the data is class 1, unless the data itself is empty, which is class 0.
int Classify(MD5BlockState* s, int64_t r, uint32_t n) {
  const uint64_t B = uint32_t(s->blockSize);
  s->headPartial = s->tailPartial = s->touchesLast = 0;
  if (r < 0 || uint64_t(r) > s->size || B == 0) return -1;
  const uint64_t ur = uint64_t(r);
  if (ur == 0 && n == s->size) return 0;
  s->headPartial = ur % B != 0;
  const uint64_t end = ur + n;
  // The end of a short last block is not a multiple of B. With 10000 bytes and blocks of 4096, a
  // request ending at 10000 has a complete tail, while one ending at 9000 does not.
  if (s->size % B != 0 && s->blockCount > 0 && end > uint64_t(s->blockCount - 1) * B) {
    s->touchesLast = 1;
    s->tailPartial = end != s->size;
  } else {
    s->tailPartial = end % B != 0;
  }
  return (n == 0 || ur / B == (end - 1) / B) ? 1 : 2;
}

// The request's count carries the block size here, and it must fit the signed field of the state.
// Nothing is forwarded to the layers below.
bool Open(IOLayer*, IORequest* r) {
  const auto* source = static_cast<const FileObject*>(r->entrySource);
  if (!source || r->count == 0 || r->count > uint32_t(INT32_MAX)) return false;
  auto* s = new (std::nothrow) MD5BlockState;
  if (!s) return false;
  s->blockSize = static_cast<int32_t>(r->count);
  // A compressed size of zero means the file size is taken as the stored size.
  s->size = source->entry.compressedSize ? source->entry.compressedSize : source->entry.fileSize;
  s->writeMode = (r->flags & 0x4) ? 1 : 0;
  s->context = r->file;
  uint64_t count = BlockCountFor(s->size, r->count);
  if (count * 16 > kMaxTableBytes) {
    delete s;
    return false;
  }
  s->blockCount = static_cast<uint32_t>(count);
  // A table of zeros marks every digest as not yet computed. When reading, the table stays empty,
  // so LoadTable fetches it at the first validated read.
  if (s->writeMode && s->blockCount > 0) {
    try {
      s->table.assign(uint64_t(s->blockCount) * 16, 0);
    } catch (const std::bad_alloc&) {
      delete s;
      return false;
    }
  }
  r->file->md5BlockState = s;
  return true;
}

// The table must go out before the handler and the write function are dropped, because RawWrite
// needs both. A failed write is remembered in result while everything is still released.
bool Close(IOLayer*, IORequest* r) {
  FileObject* c = r->file;
  MD5BlockState* s = GetMD5BlockState(c);
  bool result = true;
  if (s && s->writeMode && !s->table.empty()) {
    // The table goes right behind the bytes really written: 10000 bytes in blocks of 4096 give 48
    // bytes at offset 10000.
    uint64_t bytes = BlockCountFor(s->highWater, uint32_t(s->blockSize)) * 16;
    bytes = std::min<uint64_t>(bytes, s->table.size());
    result = RawWrite(s, s->table.data(), s->highWater, static_cast<uint32_t>(bytes));
  }
  delete s;
  c->md5BlockState = nullptr;
  delete c->dataHandler;
  c->dataHandler = nullptr;
  delete c->errorHandler;
  c->errorHandler = nullptr;
  c->readFunction = nullptr;
  c->writeFunction = nullptr;
  return result;
}

bool Read(IOLayer* level, IORequest* r) {
  // This flag bypasses validation and passes the request down unchanged.
  if (r->flags & 0x1) return Forward(level, r);
  MD5BlockState* s = GetMD5BlockState(r->file);
  if (!s) return false;
  return ValidateRead(s, r->offset, r->buffer, &r->count);
}

bool Write(IOLayer*, IORequest* r) {
  MD5BlockState* s = GetMD5BlockState(r->file);
  return s && WriteBlocks(s, r->offset, r->buffer, r->count);
}

// Widens the request to whole blocks, clipped to the stored data. With base 512, B 4096 and size
// 10000, 100 bytes at 5512 become 4096 bytes at 4608.
bool GetPhysicalSpan(IOLayer*, IORequest* r) {
  MD5BlockState* s = GetMD5BlockState(r->file);
  if (!s || r->offset < s->base) return false;
  const uint64_t B = uint32_t(s->blockSize);
  uint64_t rel = r->offset - s->base;
  uint64_t start = rel / B * B;
  uint64_t end = std::min<uint64_t>((rel + r->count + B - 1) / B * B, s->size);
  // A request past the stored data has its end clipped below its start; it becomes an empty span
  // instead of wrapping.
  if (end < start) end = start;
  r->offset = s->base + start;
  r->count = static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX));
  return true;
}

}  // namespace MD5BlockLayer

IOLayer* GetMD5BlockStack() {
  // One stack can serve all validation objects, since this layer keeps its state in the file
  // object and not in the stack.
  static IOLayer top;
  static std::once_flag once;
  std::call_once(once, [] {
    BuildStack(&top, 0);
    PushLayer(&top, kMD5BlockDescriptor);
  });
  return &top;
}

bool OpenMD5BlockContext(const FileObject* entrySource, uint32_t blockSize, uint32_t openFlags, FileObject** out) {
  *out = nullptr;
  FileObject* f = Kobrinth::Vexpak::AllocateFileObject();
  if (!f) return false;
  f->ioStack = GetMD5BlockStack();
  IORequest r;
  r.operation = IO_OP_OPEN;
  r.file = f;
  r.flags = openFlags;
  r.entrySource = entrySource;
  r.count = blockSize;
  if (!SendRequest(f->ioStack, &r)) {
    delete f;
    return false;
  }
  *out = f;
  return true;
}

}  // namespace System_Vexpak

namespace Kobrinth::Vexpak {

// Creates the validation object, finds or builds the file's data handler, and then makes the
// object that handler's source. Fails if the file already has a data handler of another type.
bool AttachErrorHandler(FileObject* file, uint32_t rawChunkSize, uint32_t openFlags) {
  if (!file || rawChunkSize == 0) return false;
  FileObject* view = nullptr;
  if (!System_Vexpak::OpenMD5BlockContext(file, rawChunkSize, openFlags, &view)) return false;
  auto* handler = dynamic_cast<System_Vexpak::BasicIOHandler*>(file->dataHandler);
  if (!handler) {
    ArchiveDataInfo info;
    void* area = GetDataHandlerArea(file);
    if (file->dataHandler || !area || !file->archive || !GetArchiveDataInfo(file->archive, &info)) {
      // The new object has no reference yet, so one is taken for ReleaseFile to drop.
      AddFileRef(view);
      ReleaseFile(view);
      return false;
    }
    handler = new (area) System_Vexpak::BasicIOHandler(file, info.dataFile, file->entry.position);
    file->dataHandler = handler;
  }
  // The old source must be fetched before SetSource below; the view's own handler reads from it,
  // and afterwards it would find the view itself.
  FileObject* source = handler->source;
  view->dataHandler = new (std::nothrow) System_Vexpak::BasicIOHandler(view, source, file->entry.position);
  bool repairDisabled = GetGlobalState().repairDisabled.load() != 0;
  if (repairDisabled)
    view->errorHandler = new (std::nothrow) VxpPlainErrorHandler;
  else
    view->errorHandler = new (std::nothrow) VxpRepairOnDemandErrorHandler;
  view->archive = file->archive;  // not counted: the view dies with the file's data handler
  view->name = file->name;
  if (!view->stream && source) view->stream = source->stream;
  view->entry = file->entry;
  // The file's handler asks for positions in the archive's data file. The layer subtracts this
  // base, and the view's handler adds the same position again for raw reads.
  if (System_Vexpak::MD5BlockState* s = System_Vexpak::GetMD5BlockState(view)) s->base = file->entry.position;
  handler->SetSource(view);  // the handler holds the only reference
  return view->dataHandler && view->errorHandler;
}

}  // namespace Kobrinth::Vexpak
