#pragma once
// Repair on demand: the repair log "Logs/repair-on-demand.log", marking
// damaged ranges of a streamed file remote so that the streaming storage
// fetches them again, and the optional repair callbacks.
//
// Calls block while the channel log writes and while the storage marks the
// range.  Failures are false results; RepairChunk and MarkOffsetRemote also
// report (code 1006, severity 4) to the calling thread's error context.

#include <cstdarg>
#include <cstdint>

#include "archive/FileObject.h"
#include "core/FileLayer.h"

namespace Kobrinth::Vexpak {

inline constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

// One message to the repair log (channel 0).  Formats end with "\n".
void RepairLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteRepairLog(uint32_t channel, const char* logFileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void VWriteRepairLog(uint32_t channel, const char* logFileName, const char* format, va_list args);

// When the file's own stream is streamed and writable, RepairChunk; else the
// read-only line and false.
bool CheckStorageWritable(FileObject* file, uint64_t offset, uint32_t length);
// Marks [offset, offset + length) of the file's own stream remote.
bool RepairChunk(FileObject* file, uint64_t offset, uint32_t length);
// Marks [data offset + offset, + length) of the file's data handler source's stream remote.
bool MarkOffsetRemote(FileObject* file, uint64_t offset, uint32_t length);
// Marks a range of a stream remote through the registered storage query.
bool MarkStreamRangeRemote(Kobrinth::File::StreamRecord* stream, uint64_t offset, uint64_t size);
// True when the stream is streamed and its storage can fetch again.
bool IsStreamedWritable(Kobrinth::File::StreamRecord* stream);

using RepairCorruptedCallback = void (*)(const char* tag, uint64_t offset, uint32_t length);
using RepairErrorCallback = void (*)(const char* detail, uint64_t offset, uint32_t length, const char* tag);
using RepairRepairedCallback = void (*)(const char* detail, uint64_t offset, uint32_t length);
void SetRepairCallbacks(RepairCorruptedCallback corrupted, RepairErrorCallback error, RepairRepairedCallback repaired);

// Calls of the callbacks (nothing when unset).
void NotifyCorrupted(const char* tag, uint64_t offset, uint32_t length);
void NotifyRepairError(const char* detail, uint64_t offset, uint32_t length, const char* tag);
void NotifyRepaired(const char* detail, uint64_t offset, uint32_t length);

}  // namespace Kobrinth::Vexpak
