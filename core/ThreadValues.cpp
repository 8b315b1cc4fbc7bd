#include "core/ThreadValues.h"

#include <atomic>
#include <new>

#include "core/PatchStream.h"
#include "core/Thread.h"

namespace Kobrinth::Vexpak {
namespace {

ThreadLocalStorage::Key g_integerKey;
ThreadLocalStorage::Key g_flagKey;

void* MakeInteger(uintptr_t) { return new (std::nothrow) int32_t(0); }
void FreeInteger(void* value) { delete static_cast<int32_t*>(value); }
void* MakeFlag(uintptr_t) { return new (std::nothrow) uint8_t(0); }
void FreeFlag(void* value) { delete static_cast<uint8_t*>(value); }

}  // namespace

int32_t* ThreadValues::Integer() {
    return static_cast<int32_t*>(ThreadLocalStorage::Get(&g_integerKey, &MakeInteger, 0, &FreeInteger));
}

uint8_t* ThreadValues::Flag() {
    return static_cast<uint8_t*>(ThreadLocalStorage::Get(&g_flagKey, &MakeFlag, 0, &FreeFlag));
}

}  // namespace Kobrinth::Vexpak

namespace Kobrinth::Patch {
namespace {
// Static storage that the start-up constructs the stream in; it is never
// destroyed, so late readers at exit still find it.
alignas(NullStream) unsigned char g_nullStreamStorage[sizeof(NullStream)];
std::atomic<IStream*> g_nullStream{nullptr};
}  // namespace

void ConstructNullStream() {
    if (g_nullStream.load()) return;
    g_nullStream.store(new (g_nullStreamStorage) NullStream);
}

IStream* GetNullStream() { return g_nullStream.load(); }

}  // namespace Kobrinth::Patch
