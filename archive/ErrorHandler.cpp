/*
 * Decides what happens when an archive file's stored data turns out to be damaged. The plain
 * handler reports the error and refuses, the standalone handler gathers bad sector numbers, and
 * the repair-on-demand handler tries to get good bytes into the caller's buffer. That repair marks
 * the damaged range of the stream as remote and reads it again; for files that cannot be streamed,
 * or when RepairFile cannot mark its range, RepairCacheFile removes the file from a cache archive
 * and reads it anew by name. The outcome travels back as the handler's bool, while logs and
 * notifications record the steps.
 */
#include "archive/ErrorHandler.h"

#include <strings.h>

#include <cstring>

#include "archive/CoreServices.h"
#include "archive/DataHandler.h"
#include "archive/Errors.h"
#include "archive/FileCreate.h"
#include "archive/FileOpen.h"
#include "archive/FileRead.h"
#include "archive/MD5BlockLayer.h"
#include "archive/Repair.h"

namespace Kobrinth::Vexpak {

namespace {

// Tested against the archive's flags in RepairCacheFile; without this bit no file is deleted.
constexpr uint32_t kCacheArchiveFlag = 0x10000;

std::string Detail(const char* prefix, const FileObject* file) {
  std::string d = std::string(prefix) + "A-" + ArchiveName(file ? file->archive : nullptr) + ";F-" +
                  ((file && file->name) ? file->name : "") + ";";
  return d.substr(0, 1023);
}

System_Vexpak::BasicIOHandler* DataHandlerOf(FileObject* file) {
  // Gives null for a null file, a missing data handler or one of another type, so callers must
  // test the result before using source or dataOffset.
  return file ? dynamic_cast<System_Vexpak::BasicIOHandler*>(file->dataHandler) : nullptr;
}

}  // namespace

std::string FormatFileName(const FileObject* file) {
  // Gives printable text even for a null file, so log calls can use it before the file has been
  // checked. With an archive the form is "archive # name".
  if (!file) return "<invalid handle>";
  const char* name = file->name ? file->name : "";
  if (file->archive) return ArchiveName(file->archive) + " # " + name;
  return name;
}

std::string FormatArchiveFileName(const FileObject* file) {
  if (!file) return "";
  const char* name = file->name ? file->name : "";
  // Unlike FormatFileName, leaves the archive out when its handle is 0, and gives an empty string
  // for a null file.
  if (file->archive && file->archive->handle != 0) return ArchiveName(file->archive) + " # " + name;
  return name;
}

VxpPlainErrorHandler* GetErrorHandler(FileObject* file) {
  // Null when the file has no handler or one outside the VxpPlainErrorHandler family; callers have
  // to cope with that.
  return file ? dynamic_cast<VxpPlainErrorHandler*>(file->errorHandler) : nullptr;
}

// ---------------------------------------------------------------- plain

bool VxpPlainErrorHandler::Disabled(const char* operation, FileObject* file) {
  // Shared body of most plain handlers: one report naming the operation and the file, then false,
  // with the caller's buffers left untouched.
  Report(KFILE_ERROR_FILE_IO_ERROR, Core::kSeverityArchive, "'%s' error handler disabled for '%s'.", operation,
         FormatFileName(file).c_str());
  return false;
}

bool VxpPlainErrorHandler::HandleInitSectorTableError(FileObject* file, uint32_t*, uint64_t, uint32_t) {
  return Disabled("HandleInitSectorTableError", file);
}
bool VxpPlainErrorHandler::HandleReadChecksumError(FileObject* file) {
  return Disabled("HandleReadChecksumError", file);
}
// Refuses without a report, unlike the handlers that go through Disabled.
bool VxpPlainErrorHandler::HandleTransformError(uint32_t) { return false; }
bool VxpPlainErrorHandler::HandleReadVXPFileError(FileObject* file, uint8_t*, uint64_t, uint32_t*) {
  return Disabled("HandleReadVXPFileError", file);
}
bool VxpPlainErrorHandler::HandleWriteFileError(FileObject* file, const uint8_t*, uint64_t) {
  return Disabled("HandleWriteFileError", file);
}
bool VxpPlainErrorHandler::HandleMD5BlockError(FileObject* file, uint8_t*, uint64_t, uint32_t, uint32_t, uint32_t,
                                               uint8_t*) {
  return Disabled("HandleMD5BlockError", file);
}
bool VxpPlainErrorHandler::HandleNonStreamableFileError(FileObject* file, uint8_t*, uint64_t, uint32_t) {
  return Disabled("HandleNonStreamableFileError", file);
}
// False means that no list is kept; the output vector is left as it was.
bool VxpPlainErrorHandler::GetBadSectors(std::vector<uint32_t>*) { return false; }

// ---------------------------------------------------------------- standalone

bool VxpStandaloneRepairErrorHandler::HandleTransformError(uint32_t sector) {
  // Sectors are kept in the order they are reported, repeats included. Returning true accepts the
  // error, where the plain handler refuses it.
  badSectors_.push_back(sector);
  return true;
}

bool VxpStandaloneRepairErrorHandler::GetBadSectors(std::vector<uint32_t>* out) {
  // Replaces the caller's list with a copy. The result is true even when no sector was bad, so
  // test the list and not the return value for damage.
  if (out) *out = badSectors_;
  return true;
}

// ---------------------------------------------------------------- repair on demand

bool VxpRepairOnDemandErrorHandler::HandleInitSectorTableError(FileObject* file, uint32_t* table, uint64_t offset,
                                                               uint32_t length) {
  // The table's length is in bytes, not entries: 16 bytes cover four 32-bit values.
  return RepairFile(file, table, offset, length);
}

bool VxpRepairOnDemandErrorHandler::HandleNonStreamableFileError(FileObject* file, uint8_t* buffer, uint64_t offset,
                                                                 uint32_t count) {
  // Goes straight to the cache repair, without trying to mark a range of the stream first.
  return RepairCacheFile(file, buffer, offset, count);
}

bool VxpRepairOnDemandErrorHandler::RepairFile(FileObject* file, uint32_t* table, uint64_t offset, uint32_t length) {
  std::string name = FormatFileName(file);
  RepairLog("Detected VXP sector table error: file = %s, offset = %lld, length = %d\n", name.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  ArchiveDataInfo info;
  // The stream position further down is a plain sum, used only where rawChunkSize is 0. Other
  // layouts are refused before the stream is touched.
  if (!file || !file->archive || !GetArchiveDataInfo(file->archive, &info) || !info.dataFile || info.rawChunkSize != 0)
    return false;
  // Marking needs a writable stream; with a read-only one the method gives up here and does not
  // fall back to deleting the file.
  if (!IsStreamedWritable(info.dataFile->stream)) {
    RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", name.c_str());
    return false;
  }
  RepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", name.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  NotifyCorrupted("Section_corrupted", offset, length);
  // Stream offsets are absolute in the data file.
  if (!MarkStreamRangeRemote(info.dataFile->stream, info.dataFile->baseOffset + file->entry.position + offset,
                             length)) {
    RepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", name.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
           "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d", "RepairFile", name.c_str(),
           static_cast<long long>(offset), static_cast<int>(length));
    return RepairCacheFile(file, reinterpret_cast<uint8_t*>(table), offset, length);
  }
  RepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", name.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  std::string detail = Detail("S-", file);
  System_Vexpak::BasicIOHandler* handler = DataHandlerOf(file);
  // Up to three reads are made, and each failed one is logged and reported. The count is set again
  // every time because the read overwrites it, and a short read counts as a failure. Without a
  // usable data handler all three attempts fail.
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t got = length;
    if (handler &&
        ReadFileObjectAt(handler->source, reinterpret_cast<uint8_t*>(table), handler->dataOffset + offset, &got) &&
        got == length) {
      RepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
                static_cast<long long>(offset), static_cast<int>(length));
      NotifyRepaired(detail.c_str(), offset, length);
      return true;
    }
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
           "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d", "RepairFile", name.c_str(),
           static_cast<long long>(offset), static_cast<int>(length));
    RepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
  }
  // Sent once, after the last attempt, while the reports in the loop come once per failure.
  NotifyRepairError(detail.c_str(), offset, length, "read_error");
  return false;
}

// Fetches the block first and its stored MD5 second, both into the caller's buffers. True means
// only that both were read again in full; no digest is compared here, so the fresh data still has
// to be checked against the fresh MD5.
bool VxpRepairOnDemandErrorHandler::HandleMD5BlockError(FileObject* file, uint8_t* data, uint64_t md5TablePosition,
                                                        uint32_t blockIndex, uint32_t blockSize, uint32_t amount,
                                                        uint8_t* md5) {
  std::string name = FormatFileName(file);
  RepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", name.c_str(), static_cast<int>(blockIndex),
            static_cast<int>(amount));
  NotifyCorrupted("MD5block_corrupted", blockIndex, amount);
  System_Vexpak::BasicIOHandler* handler = DataHandlerOf(file);
  // Both the data and the MD5 are marked through this stream, so a missing source or a read-only
  // stream ends the repair before anything is changed.
  if (!handler || !handler->source || !IsStreamedWritable(handler->source->stream)) return false;
  std::string detail = Detail("M-", file);
  // Widened to 64 bits before multiplying: block size 0x4000 and index 0x40000 give 0x100000000,
  // which a 32-bit product would turn into 0.
  uint64_t offset = uint64_t(blockSize) * blockIndex;
  if (!MarkOffsetRemote(file, offset, amount)) {
    RepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n", name.c_str(),
              static_cast<int>(blockIndex), static_cast<int>(amount));
    NotifyRepairError(detail.c_str(), blockIndex, amount, "make_remote_error");
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
           "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)", "HandleMD5BlockError", name.c_str(),
           static_cast<int>(blockIndex), static_cast<int>(amount));
    return false;
  }
  // The count goes in as the amount wanted and comes back as the amount read. Using amount and not
  // blockSize allows for a block shorter than the rest.
  uint32_t got = amount;
  if (!file->readFunction || !file->readFunction(file->dataHandler, data, offset, &got) || got != amount) {
    RepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", name.c_str(),
              static_cast<long long>(offset), amount);
    NotifyRepairError(detail.c_str(), offset, amount, "read_data_error");
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
           "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)", "HandleMD5BlockError", name.c_str(),
           static_cast<long long>(offset), amount);
    return false;
  }
  RepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", name.c_str(),
            static_cast<long long>(offset), amount);
  NotifyRepaired(detail.c_str(), blockIndex, amount);
  // Each table entry is a 16-byte MD5, so a table at 0x8000 holds the one for block 3 at 0x8030.
  // From here on a failure returns false although the data buffer already holds the newly read
  // bytes.
  uint64_t md5Position = md5TablePosition + uint64_t(blockIndex) * 16;
  if (!MarkOffsetRemote(file, md5Position, 16)) {
    RepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n", name.c_str(),
              static_cast<int>(blockIndex), static_cast<int>(amount));
    NotifyRepairError(detail.c_str(), blockIndex, 16, "make_remote_error");
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
           "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)", "HandleMD5BlockError",
           name.c_str(), static_cast<int>(blockIndex), static_cast<int>(amount));
    return false;
  }
  // The count still holds the data length from the earlier read, so it must be set to the MD5's
  // size.
  got = 16;
  if (file->readFunction(file->dataHandler, md5, md5Position, &got) && got == 16) {
    RepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", name.c_str(),
              static_cast<long long>(md5Position), 16u);
    NotifyRepaired("MD5block_repaired", blockIndex, 16);
    return true;
  }
  RepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", name.c_str(),
            static_cast<long long>(md5Position), 16u);
  NotifyRepairError(detail.c_str(), md5Position, 16, "read_md5_error");
  Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
         "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)", "HandleMD5BlockError", name.c_str(),
         static_cast<long long>(md5Position), 16u);
  return false;
}

// The buffer must hold count bytes. It is filled only after the file has been removed, reopened
// and read, and a failure along the way does not bring the removed file back.
bool VxpRepairOnDemandErrorHandler::RepairCacheFile(FileObject* file, uint8_t* buffer, uint64_t offset,
                                                    uint32_t count) {
  if (!file || !file->archive || !file->name) return false;
  // Deleting is a repair only where the archive is a cache of data that can
  // be loaded again; a file of any other archive is never removed.
  if (!(file->archive->flags & kCacheArchiveFlag)) {
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s - not a cache archive, %s is kept", "RepairCacheFile",
           FormatFileName(file).c_str());
    return false;
  }
  // The name is copied out before the removal; the extension test, the reopening and the messages
  // work from these copies.
  std::string name = file->name;
  std::string formatted = FormatFileName(file);
  bool removed = KFileRemoveFile(file->archive->handle, name.c_str(), 0) != 0;
  // The length test keeps the pointer from starting before the name. Case is ignored, so "A.WAV"
  // matches too. Such a file is deleted but not loaded again, and the result is false even when
  // the deletion worked, because the buffer was not filled.
  if (name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".wav") == 0) {
    if (!removed)
      Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s -  Failed to delete %s", "RepairCacheFile",
             formatted.c_str());
    else
      RepairLog("Deleted and skipped reloading cached WAV file %s\n", formatted.c_str());
    return false;
  }
  std::string detail = Detail("", file);
  if (!removed) {
    RepairLog("Failed to delete %s\n", formatted.c_str());
    NotifyRepairError(detail.c_str(), offset, count, "delete_file_error");
    Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive, "%s -  Error in deleting %s", "RepairCacheFile",
           formatted.c_str());
    return false;
  }
  RepairLog("Successfully deleted %s\n", formatted.c_str());
  HKFILE again = nullptr;
  // Passes 0 as the archive, where the removal passed the archive's own handle, so the file is
  // looked up by name alone.
  if (!KFileOpenFileEx(0, name.c_str(), nullptr, 0, &again, nullptr, -1)) {
    RepairLog("Failed to reopen %s\n", formatted.c_str());
    NotifyRepairError(detail.c_str(), offset, count, "open_file_error");
    return false;
  }
  // An offset that is negative when read as signed, such as 0xFFFFFFFFFFFFFFFF, starts the read at
  // 0.
  KFileSetFilePosition(again, static_cast<int64_t>(offset) < 0 ? 0 : offset);
  uint32_t got = 0;
  // Only a full read counts as a repair. The handle is closed before the result is examined, so
  // success and failure both release it.
  bool ok = KFileReadFile(again, buffer, count, &got) && got == count;
  KFileCloseFile(again);
  if (ok) {
    RepairLog("Successfully reloaded %s\n", formatted.c_str());
    NotifyRepaired(detail.c_str(), offset, count);
    return true;
  }
  RepairLog("Failed to reload %s\n", formatted.c_str());
  NotifyRepairError(detail.c_str(), offset, count, "read_file_error");
  return false;
}

}  // namespace Kobrinth::Vexpak
