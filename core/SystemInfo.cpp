/*
 * Answers questions about the processor, the machine and the operating system from facts the
 * platform layer reads. The processor queries share one record that Cpu() fills on first use, so
 * they agree with each other and do not change while the program runs. The machine model and the
 * system version are asked of the platform layer at each call. Text answers leave through Copy,
 * which cuts them to the caller's buffer.
 */
#include "core/SystemInfo.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/SystemInfo.h"

namespace Kobrinth::System {

namespace {

const Platform::CpuInfo& Cpu() {
    static Platform::CpuInfo info;
    // Threads that arrive during the first read wait in call_once, so none sees a half-filled
    // record.
    static std::once_flag once;
    std::call_once(once, [] { Platform::ReadCpuInfo(info); });
    return info;
}

// Returns true for cut text too: "GenuineIntel" into 8 bytes gives "Genuine" and the terminator.
// With no buffer, no room or empty text the buffer stays untouched and the result is false.
bool Copy(const std::string& text, char* buffer, uint32_t size, size_t limit = SIZE_MAX) {
    if (!buffer || size == 0 || text.empty()) return false;
    size_t n = std::min({text.size(), static_cast<size_t>(size - 1), limit});
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return true;
}

bool HasFlag(const char* flag) {
    const auto& f = Cpu().flags;
    return std::find(f.begin(), f.end(), flag) != f.end();
}

// Families from 15 up split into a base of 15 and an extended rest: 23 gives 15 and 8.
int32_t BaseFamily() { return Cpu().family >= 15 ? 15 : Cpu().family; }
// Only for these families does the model split into two parts: 0x9E gives base 14 and extended 9,
// while other families report it whole.
bool ModelExtended() { return Cpu().family == 6 || Cpu().family >= 15; }

}  // namespace

uint32_t GetProcessorCount() {
    static const uint32_t count = std::max<uint32_t>(Cpu().processors, 1);
    return count;
}

uint32_t GetProcessorFeatures() {
    static const uint32_t features = [] {
        uint32_t bits = 0;
        if (HasFlag("mmx")) bits |= FEATURE_MMX;
        if (HasFlag("sse")) bits |= FEATURE_SSE;
        if (HasFlag("sse2")) bits |= FEATURE_SSE2;
        if (HasFlag("pni")) bits |= FEATURE_SSE3;  // Linux calls SSE3 "pni"
        if (HasFlag("sse4_1")) bits |= FEATURE_SSE4;
        if (HasFlag("altivec")) bits |= FEATURE_ALTIVEC;
        return bits;
    }();
    return features;
}

uint32_t GetPackageCount() {
    static const uint32_t packages = Cpu().packages ? Cpu().packages : 1;
    return packages;
}

bool GetCpuVendor(char* buffer, uint32_t size) { return Copy(Cpu().vendor, buffer, size); }
bool GetCpuBrand(char* buffer, uint32_t size) { return Copy(Cpu().brand, buffer, size); }
int32_t GetCpuFamily() { return BaseFamily(); }
int32_t GetCpuExtendedFamily() { return Cpu().family - BaseFamily(); }
int32_t GetCpuModel() { return ModelExtended() ? (Cpu().model & 15) : Cpu().model; }
int32_t GetCpuExtendedModel() { return ModelExtended() ? (Cpu().model >> 4) : 0; }
int32_t GetCpuStepping() { return Cpu().stepping; }

// Packs stepping in bits 0-3, model in 4-7, family in 8-11, extended model in 16-19 and extended
// family in 20-27. Family 6, model 0x9E, stepping 10 gives 0x906EA.
uint32_t GetCpuSignature() {
    return static_cast<uint32_t>((GetCpuStepping() & 15) | ((GetCpuModel() & 15) << 4) | ((GetCpuFamily() & 15) << 8) |
                                 ((GetCpuExtendedModel() & 15) << 16) | ((GetCpuExtendedFamily() & 255) << 20));
}

uint64_t GetCpuFrequency() { return Cpu().frequencyHz; }

bool GetMachineModel(char* buffer, uint32_t size) { return Copy(Platform::MachineModel(), buffer, size); }

bool GetMachineMaker(char* buffer, uint32_t size) { return Copy("Apple Computer, Inc.", buffer, size); }

bool GetOSVersion(int32_t* major, int32_t* minor, int32_t* third, char* build, char* product) {
    Platform::OsInfo os;
    // A failed read returns before any output is written, so the caller's values stay as they
    // were.
    if (!Platform::ReadOsInfo(os)) return false;
    if (major) *major = os.major;
    if (minor) *minor = os.minor;
    if (third) *third = os.patch;
    if (build) Copy(os.build, build, 32, 31);
    if (product) Copy(os.product, product, 128, 127);
    return true;
}

}  // namespace Kobrinth::System
