/*
 * Asks the registered storage query to mark damaged ranges remote and writes the outcome to the
 * repair log. CheckStorageWritable lets only streamed, writable files through to RepairChunk,
 * which works on the file's own stream. MarkOffsetRemote instead translates a data-relative offset
 * into a position in the data handler's source stream. Both paths end in MarkStreamRangeRemote,
 * and RepairChunk also announces its steps through callbacks held in process-wide atomics.
 */
#include "archive/Repair.h"

#include <atomic>
#include <cinttypes>

#include "archive/CoreServices.h"
#include "archive/DataHandler.h"
#include "archive/ErrorHandler.h"
#include "archive/Errors.h"
#include "archive/StorageQuery.h"
#include "core/ChannelLog.h"

namespace Kobrinth::Vexpak {

namespace {
// Atomic because one thread may replace the callbacks while another is repairing. The three are
// stored one by one, so a reader can briefly meet a new callback beside an old one.
std::atomic<RepairCorruptedCallback> g_corrupted{nullptr};
std::atomic<RepairErrorCallback> g_error{nullptr};
std::atomic<RepairRepairedCallback> g_repaired{nullptr};
}  // namespace

// Printing consumes args, so a caller that needs the list again must va_copy it first.
void VWriteRepairLog(uint32_t channel, const char* logFileName, const char* format, va_list args) {
  if (!Kobrinth::Log::Lock(channel)) return;  // the channel log has been shut down
  Kobrinth::Log::VPrint(channel, logFileName, format, args);
  Kobrinth::Log::Unlock();
}

void WriteRepairLog(uint32_t channel, const char* logFileName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VWriteRepairLog(channel, logFileName, format, args);
  va_end(args);
}

void RepairLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VWriteRepairLog(0, kRepairLogName, format, args);
  va_end(args);
}

void SetRepairCallbacks(RepairCorruptedCallback corrupted, RepairErrorCallback error, RepairRepairedCallback repaired) {
  g_corrupted.store(corrupted);
  g_error.store(error);
  g_repaired.store(repaired);
}

void NotifyCorrupted(const char* tag, uint64_t offset, uint32_t length) {
  // The pointer is loaded once into f; testing and calling g_corrupted separately could call null
  // if it were cleared in between.
  if (auto f = g_corrupted.load()) f(tag, offset, length);
}
void NotifyRepairError(const char* detail, uint64_t offset, uint32_t length, const char* tag) {
  if (auto f = g_error.load()) f(detail, offset, length, tag);
}
void NotifyRepaired(const char* detail, uint64_t offset, uint32_t length) {
  if (auto f = g_repaired.load()) f(detail, offset, length);
}

bool IsStreamedWritable(Kobrinth::File::StreamRecord* stream) {
  return stream && GetStorageQuery().IsStreamedWritable(stream);
}

bool MarkStreamRangeRemote(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size) {
  return stream && GetStorageQuery().MarkRangeRemote(stream, offset, size);
}

// A null file or a stream that is not streamed ends in the log line alone: no callback runs and no
// error is reported.
bool CheckStorageWritable(FileObject* file, uint64_t offset, uint32_t length) {
  if (file && IsStreamedWritable(file->stream)) return RepairChunk(file, offset, length);
  RepairLog("Could not repair because the storage file (\"%s\") is readonly.\n", FormatArchiveFileName(file).c_str());
  return false;
}

// The corrupted callback runs before the marking attempt, then exactly one of the repaired and
// error callbacks follows. A null file still goes through logging and notification, and takes the
// failure path.
bool RepairChunk(FileObject* file, uint64_t offset, uint32_t length) {
  std::string name = FormatArchiveFileName(file);
  RepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  NotifyCorrupted("Section_corrupted", offset, length);
  if (file && MarkStreamRangeRemote(file->stream, offset, length)) {
    RepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
              static_cast<long long>(offset), static_cast<int>(length));
    std::string detail = "S-A-" + ArchiveName(file->archive) + ";F-" + (file->name ? file->name : "") + ";";
    // The detail text handed to callbacks is cut to 1023 characters. It belongs to a temporary
    // string, so a callback must copy what it wants to keep.
    NotifyRepaired(detail.substr(0, 1023).c_str(), offset, length);
    return true;
  }
  RepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
            static_cast<long long>(offset), static_cast<int>(length));
  std::string detail =
      "S-A-" + ArchiveName(file ? file->archive : nullptr) + ";F-" + ((file && file->name) ? file->name : "") + ";";
  NotifyRepairError(detail.substr(0, 1023).c_str(), offset, length, "make_remote_error");
  Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
         "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d", "RepairChunk", name.c_str(),
         static_cast<long long>(offset), static_cast<int>(length));
  return false;
}

// The cast gives null for a null handler or one of another type, and both return false without a
// log line or report. The position adds three parts: base 512, data offset 4096 and offset 100
// give 4708, and that sum, not the caller's offset, appears in the messages.
bool MarkOffsetRemote(FileObject* file, uint64_t offset, uint32_t length) {
  auto* handler = file ? dynamic_cast<System_Vexpak::BasicIOHandler*>(file->dataHandler) : nullptr;
  if (!handler || !handler->source || !handler->source->stream) return false;
  // Stream offsets are absolute in the data file.
  uint64_t position = handler->source->baseOffset + handler->dataOffset + offset;
  std::string name = FormatFileName(file);
  if (MarkStreamRangeRemote(handler->source->stream, position, length)) {
    RepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", name.c_str(),
              static_cast<long long>(position), static_cast<int>(length));
    return true;
  }
  RepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", name.c_str(),
            static_cast<long long>(position), static_cast<int>(length));
  Report(KFILE_ERROR_FILE_INVALID, Core::kSeverityArchive,
         "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote", "MarkOffsetRemote", name.c_str(),
         static_cast<long long>(position), static_cast<int>(length));
  return false;
}

}  // namespace Kobrinth::Vexpak
