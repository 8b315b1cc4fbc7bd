#pragma once
// Shared-memory segments: one object shared between processes, made of a
// header region of H bytes (the smallest whole number of pages holding 264
// bytes) followed by the data region.  The object's length is H + size; the
// data region is mapped from offset H with its length rounded up to pages.
// The header's contents belong to the streaming downloader.
//
// Calls block only for the system calls they make.  Open reports every
// failure as null after releasing what it had acquired.  New objects are
// readable and writable by their owner only (0600).

#include <cstdint>
#include <string>

namespace Kobrinth::SharedMemory {

inline constexpr uint32_t kHeaderBytes = 264;

struct Segment {
    std::string name;
    uint32_t size;       // data length in bytes
    int32_t descriptor;  // -1 when closed
    void* data;          // MAP_FAILED-like -1 when not mapped
    void* header;        // -1 when not mapped
};

// Length of the header region (whole pages).
uint32_t HeaderLength();

// Name of the segment for base (a file's path; null counts as empty) and
// number: the upper-case hexadecimal MD5 of the lower-cased base with
// normalised '/' separators followed by the number in decimal.  out needs at
// least 33 bytes.  Always true (false only for a buffer below 33 bytes).
bool MakeName(const char* base, int32_t number, char* out, uint32_t outSize = 33);

// Opens or creates the object name with room for size data bytes and maps
// both regions; null on failure.  The caller stores the name afterwards.
Segment* Open(const char* name, uint32_t size);

// Unmaps, closes and frees the record; the object itself stays until it is
// removed by name (Remove).
void Close(Segment* segment);

// Removes the object by name; true when it was removed.
bool Remove(const char* name);

}  // namespace Kobrinth::SharedMemory
