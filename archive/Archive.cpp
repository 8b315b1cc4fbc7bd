#include "archive/Archive.h"

namespace Kobrinth::Vexpak {
namespace {
std::atomic<uint32_t> g_nextSerial{0x80000000u};
}

Archive::Archive(uint32_t priority_)
    : serial(static_cast<int32_t>(g_nextSerial.fetch_add(1))), priority(priority_) {}

Archive::~Archive() = default;

void Archive::TearDown() { delete this; }

}  // namespace Kobrinth::Vexpak
