/*
 * Repairs a damaged header or table range by asking the storage for it again and re-reading it
 * until its MD5 holds. Each handler logs the damage, turns away unusable arguments and calls
 * CheckStorageWritable. HandleVXPHeaderError stops there; the other two read up to kAttempts times
 * into a buffer of their own and copy it to the caller only after the digest matches. Reads take
 * the position as given, while the storage check gets it with the file's base added.
 */
#include "archive/TableRepair.h"

#include <cstring>
#include <vector>

#include "archive/ArchiveHeader.h"
#include "archive/CoreServices.h"
#include "archive/ErrorHandler.h"
#include "archive/Errors.h"
#include "archive/LittleEndian.h"
#include "archive/Repair.h"
#include "core/MD5.h"
#include "core/MD5ToHexString.h"

namespace Kobrinth::Vexpak {
namespace {

constexpr int kAttempts = 3;

long long At(uint64_t position) { return static_cast<long long>(position); }

// The storage is asked about file positions.
uint64_t FilePosition(HKFILE file, uint64_t position) {
  // With a base of 512, position 32 becomes 544; without an open file the position passes through
  // unchanged.
  return file && file->file ? position + file->file->baseOffset : position;
}

// A short read counts as a failure, so a digest is never computed over bytes left from an earlier
// attempt.
bool ReadExact(HKFILE file, uint8_t* buffer, uint64_t position, uint32_t count) {
  uint32_t got = 0;
  return KFileReadFileAt(file, buffer, position, count, &got) && got == count;
}

// The digest in bytes 192..207 covers bytes 0..191, so the caller must supply all 208 bytes.
bool HeaderVerifies(const uint8_t* header) {
  uint8_t digest[16];
  Kobrinth::MD5::Digest(digest, header, 192);
  return memcmp(digest, header + 192, 16) == 0;
}

}  // namespace

bool HandleVXPHeaderV3Error(HKFILE file, uint8_t* buffer, uint64_t position, uint32_t length) {
  const std::string name = FormatArchiveFileName(file ? file->file : nullptr);
  RepairLog("Detected Vexpak v3 header error: file = %s, offset = %lld, length = %d\n", name.c_str(), At(position),
            int(length));
  if (!file || !buffer || length < kFullHeaderSize) return false;
  // Asked once for the caller's whole window, before the first read; a refusal ends the repair
  // with the buffer untouched.
  if (!CheckStorageWritable(file->file, FilePosition(file, position), length)) return false;
  // Only the header's own bytes are read again: the caller's buffer holds
  // one header, whatever length the window had.
  uint8_t fresh[kFullHeaderSize];
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const bool read = ReadExact(file, fresh, position, kFullHeaderSize);
    // A 16-bit value below 2 at offset 12, or a size below 208 at offset 4, means these bytes
    // cannot be the full header. The attempt is used up without a report.
    if (read && (Get16(fresh + 12) < 2 || Get32(fresh + 4) < kFullHeaderSize)) continue;
    if (read && HeaderVerifies(fresh)) {
      memcpy(buffer, fresh, kFullHeaderSize);
      RepairLog("Successfully re-read and verify the bad vxp header: file = %s, offset = %lld, length = %d\n",
                name.c_str(), At(position), int(length));
      return true;
    }
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
           "%s - Failed to re-read and verify the bad vxp header: file = %s, offset = %lld, length = %d",
           "HandleVXPHeaderV3Error", name.c_str(), At(position), int(length));
    RepairLog("Failed to re-read and verify the bad vxp header: file = %s, offset = %lld, length = %d\n", name.c_str(),
              At(position), int(length));
  }
  return false;
}

bool HandleVXPHeaderError(HKFILE file, uint64_t position, uint32_t length) {
  const std::string name = FormatArchiveFileName(file ? file->file : nullptr);
  RepairLog("Detected Vexpak header error: file = %s, offset = %lld, length = %d\n", name.c_str(), At(position),
            int(length));
  if (!file || length < 32) return false;
  return CheckStorageWritable(file->file, FilePosition(file, position), length);
}

bool HandleLoadAndVerify(Archive* a, uint8_t* buffer, uint64_t position, uint32_t size, const uint8_t expectedMD5[16]) {
  if (!a || !a->file || !buffer || !expectedMD5) return false;
  HKFILE file = a->file;
  const std::string name = FormatArchiveFileName(file->file);
  RepairLog("Detected Vexpak B/H table error: file = %s, offset = %lld, length = %d\n", name.c_str(), At(position),
            int(size));
  if (!CheckStorageWritable(file->file, FilePosition(file, position), size)) return false;
  // A separate buffer keeps the caller's bytes as they were when no attempt matches.
  std::vector<uint8_t> fresh(size);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (ReadExact(file, fresh.data(), position, size)) {
      uint8_t digest[16];
      Kobrinth::MD5::Digest(digest, fresh.data(), size);
      if (memcmp(digest, expectedMD5, 16) == 0) {
        memcpy(buffer, fresh.data(), size);
        RepairLog("Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                  name.c_str(), At(position), int(size));
        return true;
      }
      // An MD5 is 32 hex digits, plus one byte for the terminator.
      char expected[33], computed[33];
      Kobrinth::MD5ToHexString(expectedMD5, expected, sizeof expected);
      Kobrinth::MD5ToHexString(digest, computed, sizeof computed);
      Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s - fail md5 verification %s %s",
             "HandleLoadAndVerify", expected, computed);
    }
    // Reached after a failed read as well as after a mismatch; only the mismatch also raises a
    // report, since a failed read has no digest to show.
    RepairLog("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
              At(position), int(size));
  }
  return false;
}

}  // namespace Kobrinth::Vexpak
