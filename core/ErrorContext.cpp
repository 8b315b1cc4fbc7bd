/*
 * Keeps error state per thread in one zero-filled block, reached through GetErrorContext.
 * ReportError has PushError extend the thread's chain and SetErrorReport install the result, while
 * the file functions at the end read and write two plain numbers in the same block. Only the
 * recording switch and the storage key are shared between threads.
 */
#include "core/ErrorContext.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "core/Thread.h"

namespace Kobrinth::Debug {

namespace {

std::atomic<bool> g_recording{true};
ThreadLocalStorage::Key g_contextKey;

void* NewContext(uintptr_t) { return calloc(1, sizeof(ErrorContext)); }

void DeleteContext(void* value) {
    ErrorContext* context = static_cast<ErrorContext*>(value);
    FreeErrorList(context->chain);
    free(context);
}

char* CopyText(const char* text) {
    const size_t length = strlen(text);
    char* copy = static_cast<char*>(malloc(length + 1));
    if (copy) memcpy(copy, text, length + 1);
    return copy;
}

void FreeRecord(ErrorRecord* record) {
    free(record->report);
    free(record->text);
    free(record);
}

}  // namespace

ErrorContext* GetErrorContext() {
    return static_cast<ErrorContext*>(ThreadLocalStorage::Get(&g_contextKey, NewContext, 0, DeleteContext));
}

// With recording off, PushError returns null and the chain stays as it is. If an allocation fails
// it returns the old head, which SetErrorReport recognises as the current chain and leaves alone.
void ReportError(int32_t code, const char* text, int32_t severity) {
    ErrorContext* context = GetErrorContext();
    if (!context) return;
    ErrorRecord* record = PushError(context->chain, code, text, severity);
    if (record) SetErrorReport(record);
}

ErrorRecord* PushError(ErrorRecord* head, int32_t code, const char* text, int32_t severity) {
    if (!g_recording.load(std::memory_order_relaxed)) return nullptr;
    if (!text) text = "";
    const int32_t depth = head ? head->depth + 1 : 0;
    const char* previous = head && head->report ? head->report : "";

    // The newest report lists the whole chain, newest first, cut at 4096 bytes.
    const size_t size = std::min(strlen(text) + 101 + strlen(previous), static_cast<size_t>(kMaxReportBytes));
    // The 101 extra bytes cover the fixed wording, two numbers of up to 11 characters each, the
    // line break and the closing zero. At the 4096-byte cap snprintf keeps 4095 characters, so the
    // end, where the oldest reports stand, is lost first.
    char* report = static_cast<char*>(malloc(size));
    char* textCopy = CopyText(text);
    ErrorRecord* record = static_cast<ErrorRecord*>(calloc(1, sizeof(ErrorRecord)));
    if (!report || !textCopy || !record) {
        free(report);
        free(textCopy);
        free(record);
        return head;  // nothing recorded; the chain stays as it was
    }
    snprintf(report, size, "[%d] err=%d text=%s\n%s", depth, code, text, previous);
    record->next = head ? head->next : nullptr;
    record->depth = depth;
    record->report = report;
    record->text = textCopy;
    record->code = code;
    record->severity = severity;
    if (!head) return record;

    // The head keeps its address (callers hold it) and takes the new values;
    // the new allocation takes the former head's values just behind it.
    std::swap(*head, *record);
    // A chain H, N becomes H, record, N: the swap gave record the former head's own link to N, so
    // only the head needs a new one.
    head->next = record;

    // Depths start at 0, so the 17th push has depth 16 and makes the chain one too long; its last
    // record is freed. Depth keeps growing, so each later push drops one as well and the length
    // stays at 16.
    if (head->depth >= kMaxErrorRecords) {
        ErrorRecord* predecessor = head;
        while (predecessor->next && predecessor->next->next) predecessor = predecessor->next;
        if (predecessor->next) {
            FreeRecord(predecessor->next);
            predecessor->next = nullptr;
        }
    }
    return head;
}

void SetErrorReport(ErrorRecord* record) {
    ErrorContext* context = GetErrorContext();
    if (!context) return;
    // PushError returns the address of an existing head, and freeing the chain then would destroy
    // the record being installed. A different record must not be part of the current chain.
    if (record != context->chain) FreeErrorList(context->chain);
    context->chain = record;
}

void FreeErrorList(ErrorRecord* record) {
    while (record) {
        ErrorRecord* next = record->next;
        FreeRecord(record);
        record = next;
    }
}

void SetRecordingEnabled(bool enabled) { g_recording.store(enabled, std::memory_order_relaxed); }

bool IsRecordingEnabled() { return g_recording.load(std::memory_order_relaxed); }

}  // namespace Kobrinth::Debug

namespace Kobrinth::File {

int32_t GetLastError() {
    Debug::ErrorContext* context = Debug::GetErrorContext();
    return context ? context->fileError : 0;
}

void SetLastError(int32_t code) {
    if (Debug::ErrorContext* context = Debug::GetErrorContext()) context->fileError = code;
}

void SetLastSystemError(int32_t errorNumber) {
    if (Debug::ErrorContext* context = Debug::GetErrorContext()) context->lastSystemError = errorNumber;
}

int32_t GetLastSystemError() {
    Debug::ErrorContext* context = Debug::GetErrorContext();
    return context ? context->lastSystemError : 0;
}

}  // namespace Kobrinth::File
