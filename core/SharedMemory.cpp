#include "core/SharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>

#include "core/MD5.h"
#include "core/MD5ToHexString.h"
#include "core/Path.h"

namespace Kobrinth::SharedMemory {
namespace {

void* const kUnmapped = reinterpret_cast<void*>(-1);

uint32_t PageSize() {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<uint32_t>(p) : 4096u;
}

size_t RoundToPages(size_t n) {
    const size_t page = PageSize();
    return (n + page - 1) / page * page;
}

}  // namespace

uint32_t HeaderLength() { return static_cast<uint32_t>(RoundToPages(kHeaderBytes)); }

bool MakeName(const char* base, int32_t number, char* out, uint32_t outSize) {
    if (!out || outSize < 33) return false;
    // The whole base is used: cutting it would give two long paths that
    // share a prefix the same segment.
    std::string text = base ? base : "";
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string normal(text.size() + 1, '\0');
    Kobrinth::Path::NormalizeSeparators(text.c_str(), normal.data(), static_cast<int32_t>(normal.size()));
    normal.resize(std::char_traits<char>::length(normal.c_str()));
    for (char& c : normal)
        if (c == '\\') c = '/';
    normal += std::to_string(number);
    uint8_t digest[16];
    Kobrinth::MD5::Digest(digest, normal.data(), normal.size());
    return Kobrinth::MD5ToHexString(digest, out, outSize);
}

Segment* Open(const char* name, uint32_t size) {
    auto* seg = new Segment{std::string(), size, -1, kUnmapped, kUnmapped};
    const size_t header = HeaderLength();
    seg->descriptor = name ? ::shm_open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
    if (seg->descriptor < 0) {
        Close(seg);
        return nullptr;
    }
    // The name is derived from a path others can know: a segment made first
    // by somebody else, or opened to others, is not ours to share.
    struct stat st {};
    if (::fstat(seg->descriptor, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        Close(seg);
        return nullptr;
    }
    // A failure here shows as a refused mapping below.
    if (::ftruncate(seg->descriptor, static_cast<off_t>(header + size)) != 0) {
    }
    const size_t dataLength = RoundToPages(size);
    if (dataLength > 0) {
        seg->data = ::mmap(nullptr, dataLength, PROT_READ | PROT_WRITE, MAP_SHARED, seg->descriptor,
                           static_cast<off_t>(header));
    }
    if (seg->data == kUnmapped) {
        Close(seg);
        return nullptr;
    }
    seg->header = ::mmap(nullptr, header, PROT_READ | PROT_WRITE, MAP_SHARED, seg->descriptor, 0);
    if (seg->header == kUnmapped) {
        Close(seg);
        return nullptr;
    }
    return seg;
}

void Close(Segment* seg) {
    if (!seg) return;
    if (seg->data != kUnmapped) ::munmap(seg->data, RoundToPages(seg->size));
    if (seg->header != kUnmapped) ::munmap(seg->header, HeaderLength());
    if (seg->descriptor >= 0) ::close(seg->descriptor);
    delete seg;
}

bool Remove(const char* name) { return name && ::shm_unlink(name) == 0; }

}  // namespace Kobrinth::SharedMemory
