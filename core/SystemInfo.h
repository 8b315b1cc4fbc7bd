#pragma once
// Queries about the machine: processors and the operating system.  The
// processor count, the feature bits and the package count are read once and
// cached.  Nothing blocks beyond reading small system files; a fact that
// cannot be learnt gives 0, "" or false.

#include <cstdint>

namespace Kobrinth::System {

// Bits of GetProcessorFeatures.  Stable values.
enum ProcessorFeature : uint32_t {
    FEATURE_MMX = 2,
    FEATURE_SSE = 4,
    FEATURE_SSE2 = 16,
    FEATURE_ALTIVEC = 32,
    FEATURE_SSE3 = 128,
    FEATURE_SSE4 = 256,
};

uint32_t GetProcessorCount();
uint32_t GetProcessorFeatures();
// 1 when the system does not tell.
uint32_t GetPackageCount();

bool GetCpuVendor(char* buffer, uint32_t size);
bool GetCpuBrand(char* buffer, uint32_t size);
// The processor's identification in its cpuid form: base family (15 when an
// extended family is added), extended family, base model, extended model,
// stepping, and the signature word that holds them all.
int32_t GetCpuFamily();
int32_t GetCpuExtendedFamily();
int32_t GetCpuModel();
int32_t GetCpuExtendedModel();
int32_t GetCpuStepping();
uint32_t GetCpuSignature();
// Hertz; 0 when unknown.
uint64_t GetCpuFrequency();

bool GetMachineModel(char* buffer, uint32_t size);
// The maker text the system has always reported: "Apple Computer, Inc.".
bool GetMachineMaker(char* buffer, uint32_t size);

// The system's version: three numbers, the build text (up to 31
// characters, `build` of at least 32 bytes) and the product name (up to 127
// characters, `product` of at least 128 bytes); either buffer may be null.
bool GetOSVersion(int32_t* major, int32_t* minor, int32_t* third, char* build, char* product);

}  // namespace Kobrinth::System
