#pragma once
// The per-thread error context of the core: the file API's last error code,
// the last system error number, and a chain of error records (newest first,
// at most 16) with cumulative report texts.
//
// Nothing here blocks, logs, throws or stops the process; recording an error
// never fails visibly (a failed allocation just drops the report).

#include <cstdint>

namespace Kobrinth::Debug {

// One record of a report chain.
struct ErrorRecord {
    ErrorRecord* next = nullptr;  // the older record, or none
    int32_t depth = 0;            // 0 for the first record of a chain
    char* report = nullptr;       // owned: "[depth] err=code text=...\n" + the older reports, <= 4096 bytes
    char* text = nullptr;         // owned copy of the reporter's text
    int32_t code = 0;
    int32_t severity = 0;
};

// One per thread, created zero-filled on first use, freed with its chain when
// the thread ends.
struct ErrorContext {
    int32_t fileError = 0;         // last file-API failure code (set by the file layers)
    int32_t lastSystemError = 0;   // errno of the failed system call behind it
    ErrorRecord* chain = nullptr;  // newest record, or none
};

inline constexpr int32_t kMaxErrorRecords = 16;
inline constexpr int32_t kMaxReportBytes = 4096;

// The calling thread's context (created on first use); null only when the
// system refuses thread-local storage or memory.
ErrorContext* GetErrorContext();

// Records one failure in the calling thread's context; a null text counts as "".
void ReportError(int32_t code, const char* text, int32_t severity);
// Pushes onto the chain headed by `head` (or starts one); the head keeps its
// address and receives the new values.  Null when recording is off.
ErrorRecord* PushError(ErrorRecord* head, int32_t code, const char* text, int32_t severity);
// Makes `record` the context's chain, freeing the current chain when it differs.
void SetErrorReport(ErrorRecord* record);
// Frees every record from `record` on, with its strings; null does nothing.
void FreeErrorList(ErrorRecord* record);

// The process-wide recording switch (on from start).
void SetRecordingEnabled(bool enabled);
bool IsRecordingEnabled();

}  // namespace Kobrinth::Debug

namespace Kobrinth::File {

// The calling thread's file error (0 when none was recorded).
int32_t GetLastError();
// Stores a file error code in the calling thread's context.
void SetLastError(int32_t code);
// Stores / reads the last system error number of the calling thread.
void SetLastSystemError(int32_t errorNumber);
int32_t GetLastSystemError();

}  // namespace Kobrinth::File
